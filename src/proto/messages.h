// What the relay and the tunnel client agree on to the byte: the protocol constants and the
// three records carried as JSON lines on the control connection and the events stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace proto {

// The handshake version the relay speaks; any other version is refused.
inline constexpr int64_t kProtocolVersion = 1;
inline constexpr int64_t ProtocolVersion = kProtocolVersion;

// First byte the relay writes on a stream it opens, telling the client what the stream carries.
inline constexpr unsigned char StreamProxy = 1;   // one proxied HTTP connection
inline constexpr unsigned char StreamEvents = 2;  // Event lines

// Greatest length of a message line, its newline included, that is written or accepted.
inline constexpr std::size_t MaxMessageSize = 65536;

// Client to relay: the first line on a new control connection.
struct HandshakeRequest {
  int64_t Version = 0;
  std::string Token;
  std::string Mode;
  std::string Subdomain;   // empty: the relay picks a label
  std::string HostHeader;  // how forwarded requests get their Host header
  std::string LocalAddr;   // the client's local service, as the client names it
  std::string Client;      // free-form description of the client program

  bool operator==(const HandshakeRequest&) const = default;
};

// Relay to client: the relay's only line before the multiplexed session.
struct HandshakeResponse {
  bool OK = false;
  std::string Error;
  std::string Hostname;
  std::string URL;
  std::string Server;
  std::string Subdomain;

  bool operator==(const HandshakeResponse&) const = default;
};

// Relay to client on the events stream: one per forwarded public request.
struct Event {
  std::string Method;
  std::string Path;
  int64_t Status = 0;
  int64_t DurMS = 0;
  int64_t Bytes = 0;
  std::string Err;  // never filled by the relay

  bool operator==(const Event&) const = default;
};

}  // namespace proto
