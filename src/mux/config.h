// Session settings. Every time-out is a setting so that tests can shrink it.
#pragma once

#include <chrono>
#include <cstdint>

namespace mux {

struct Config {
  // Streams opened here that may await the peer's acknowledgement at once; also the number of
  // streams opened by the peer that are held for accept().
  int acceptBacklog = 256;
  bool enableKeepAlive = true;
  std::chrono::milliseconds keepAliveInterval{20000};
  // Bound on getting one frame written; also the bound on waiting for a keep-alive reply.
  std::chrono::milliseconds connectionWriteTimeout{20000};
  std::chrono::milliseconds streamOpenTimeout{75000};
  std::chrono::milliseconds streamCloseTimeout{300000};
  // Largest receive window granted on one stream; never below the initial 256 KiB.
  std::uint32_t maxStreamWindowSize = 1 << 20;
  // False: streams opened by the peer are held unacknowledged and never read (the relay's
  // server side). True: accept() hands them out and acknowledges them.
  bool acceptStreams = true;
};

}  // namespace mux
