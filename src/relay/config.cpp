/*
 * Fills unset relay configuration fields with defaults and checks the result, returning the first
 * failure as text. setDefaults must run before Validate, because an empty TLSMode fails validation
 * as an unknown mode.
 */
#include "relay/config.h"

#include "common/text.h"

namespace relay {

void Config::setDefaults() {
  if (ControlAddr.empty()) ControlAddr = kDefaultControlAddr;
  if (HTTPAddr.empty()) HTTPAddr = kDefaultHTTPAddr;
  if (TLSMode.empty()) TLSMode = "auto";
  // The words off and none disable the HTTPS listener; the :443 default applies only when TLS is
  // not off and no public scheme was given.
  if (HTTPSAddr == "off" || HTTPSAddr == "none") {
    HTTPSAddr.clear();
  } else if (TLSMode != "off" && HTTPSAddr.empty() && PublicScheme.empty()) {
    HTTPSAddr = kDefaultHTTPSAddr;
  }
  if (CertDir.empty()) CertDir = kDefaultCertDir;
  // Only zero is replaced by the default; any other value, negative included, is kept.
  if (MaxTunnels == 0) MaxTunnels = kDefaultMaxTunnels;
  if (!Log) Log = logging::defaultLogger();
}

std::string Config::Validate() const {
  if (Domain.empty()) return std::string("--domain is required (e.g. ") + kDefaultDomain + ")";
  if (Domain.front() == '.' || Domain.find('/') != std::string::npos) {
    return "invalid --domain " + text::quote(Domain);
  }
  if (Tokens.empty() && !AllowAnonymous) {
    return "no --token set: refusing to run an open relay (pass --allow-anonymous to override)";
  }
  if (!PublicScheme.empty() && PublicScheme != "http" && PublicScheme != "https") {
    return "invalid --public-scheme " + text::quote(PublicScheme) + ": want http or https";
  }
  // With off or auto nothing else needs checking; files also needs both paths, and any other mode
  // is rejected.
  if (TLSMode == "off" || TLSMode == "auto") return {};
  if (TLSMode == "files") {
    if (CertFile.empty() || KeyFile.empty()) return "--tls=files requires --tls-cert and --tls-key";
    return {};
  }
  return "invalid --tls " + text::quote(TLSMode) + ": want auto, files or off";
}

// For example ":8080" gives "8080", while ":443", ":80" or an address that does not split gives
// "", so the URL carries no port.
std::string explicitPort(const std::string& addr) {
  auto hp = text::splitHostPort(addr);
  if (!hp) return {};
  if (hp->port == "80" || hp->port == "443" || hp->port.empty()) return {};
  return hp->port;
}

}  // namespace relay
