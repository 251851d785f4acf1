// TLS settings shared by the control listener and the public HTTPS listener.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "common/text.h"
#include "relay/server.h"

namespace relay {

namespace {

// Lowers only the first byte and leaves the rest of the system text as it is, so "Permission
// denied" becomes "permission denied"; the cast to unsigned char keeps the argument to tolower in
// its defined range for bytes above 0x7f.
std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// "open PATH: reason" when the file cannot be read, as a user expects to see it.
std::string checkReadable(const std::string& path) {
  // Opening the file first lets a missing or unreadable path be reported with the system's reason,
  // taken from errno right after the failed open, before OpenSSL is involved.
  std::ifstream f(path, std::ios::binary);
  if (f) return {};
  return "open " + path + ": " + lowerFirst(std::strerror(errno));
}

// Takes the oldest queued OpenSSL error and then clears the queue so no stale entry reaches a
// later call; on an empty queue only the fallback text is returned.
std::string opensslError(const std::string& fallback) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return fallback;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return fallback + " (" + buf + ")";
}

// Server-preference ALPN: the first of our protocols that the client offers.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) {
  // Server order wins: the outer loop walks our list and the inner loop walks the client's
  // length-prefixed list. With in = "\x02h2\x08http/1.1", entry "h2" is skipped (i goes to 3) and
  // "http/1.1" matches, so out points at in + 4.
  const auto* prefs = static_cast<const std::vector<std::string>*>(arg);
  for (const auto& want : *prefs) {
    for (unsigned i = 0; i < inlen;) {
      unsigned len = in[i];
      // A length byte that runs past inlen ends the scan of the client list for this preference.
      if (i + 1 + len > inlen) break;
      if (len == want.size() && std::memcmp(in + i + 1, want.data(), len) == 0) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  // No shared protocol ends the handshake with a fatal alert instead of going on without ALPN.
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// The callback keeps a pointer to this list for as long as the context lives, which static storage
// allows; only http/1.1 is offered.
const std::vector<std::string> kFilesAlpn = {"http/1.1"};

}  // namespace

// Returns "" on success; in "off" mode tlsConf stays null.
std::string Server::setupTLS() {
  if (cfg.TLSMode == "off") return {};
  if (cfg.TLSMode == "files") {
    for (const auto& p : {cfg.CertFile, cfg.KeyFile}) {
      if (auto err = checkReadable(p); !err.empty()) return "loading TLS keypair: " + err;
    }
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    SSL_CTX* raw = ctx->native_handle();
    SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
    SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION);
    // Clearing the queue first means opensslError reports an error from the loading calls below
    // and not from earlier work.
    ERR_clear_error();
    if (SSL_CTX_use_certificate_chain_file(raw, cfg.CertFile.c_str()) != 1) {
      return "loading TLS keypair: " +
             opensslError("tls: failed to find any PEM data in certificate input");
    }
    if (SSL_CTX_use_PrivateKey_file(raw, cfg.KeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      return "loading TLS keypair: " +
             opensslError("tls: failed to find any PEM data in key input");
    }
    if (SSL_CTX_check_private_key(raw) != 1) {
      return "loading TLS keypair: " + opensslError("tls: private key does not match public key");
    }
    SSL_CTX_set_alpn_select_cb(raw, selectAlpn, const_cast<std::vector<std::string>*>(&kFilesAlpn));
    // tlsConf is set only after every step succeeds, so any failure leaves it untouched.
    tlsConf = std::move(ctx);
    return {};
  }
  if (cfg.TLSMode == "auto") {
    return "--tls=auto (ACME certificates) is not available in this build yet: use --tls=files "
           "with a certificate, or --tls=off behind a TLS-terminating proxy";
  }
  return "unknown tls mode " + text::quote(cfg.TLSMode);
}

}  // namespace relay
