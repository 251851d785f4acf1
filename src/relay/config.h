// The relay's configuration record, its defaults, its validation and the public URL rules.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "log/log.h"

namespace relay {

inline constexpr const char* kDefaultDomain = "tunnel.example.com";
inline constexpr const char* kDefaultControlAddr = ":7000";
inline constexpr const char* kDefaultHTTPAddr = ":80";
inline constexpr const char* kDefaultHTTPSAddr = ":443";
inline constexpr const char* kDefaultCertDir = "/var/lib/zedod/certs";
inline constexpr std::int64_t kDefaultMaxTunnels = 256;

struct Config {
  std::string Domain;
  std::string ControlAddr;
  std::string HTTPAddr;
  std::string HTTPSAddr;
  std::vector<std::string> Tokens;
  bool AllowAnonymous = false;
  std::string TLSMode;
  std::string CertFile;
  std::string KeyFile;
  std::string CertDir;
  std::string Email;
  std::int64_t MaxTunnels = 0;
  std::shared_ptr<logging::Logger> Log;
  std::string PublicScheme;

  void setDefaults();
  // Empty on success, else the first failing check's message.
  std::string Validate() const;
};

// The port to show in a URL for a listen address, or "" (unsplittable, 80, 443 or empty).
std::string explicitPort(const std::string& addr);

}  // namespace relay
