/*
 * Checks `relay::Config::setDefaults` and `Validate`, the public URL that `relay::Server::New`
 * derives from a config, `relay::explicitPort`, and the failure `New` reports when TLS files
 * cannot be loaded. Each case starts from `base()`, applies its edits and calls `setDefaults`
 * before anything reads the config.
 */
#include "relay/config.h"

#include <gtest/gtest.h>

#include "relay/server.h"

namespace {

// The smallest config that passes Validate: a domain and one token.
relay::Config base() {
  relay::Config c;
  c.Domain = "t.example";
  c.Tokens = {"s3cret"};
  return c;
}

// An empty TLS mode behaves like "files" and gets ":443". "off" gets no HTTPS listener. "auto"
// gets ":443" is not shown here; with PublicScheme "https" it gets none. "off" and "none" are
// matched case-sensitively, so "OFF" is kept as an address. An explicit address survives even with
// TLS off.
TEST(ConfigDefaults, HTTPSAddrRules) {
  struct Case {
    std::string tls, https, scheme, want;
  } cases[] = {
      {"", "", "", ":443"},       {"files", "", "", ":443"},   {"off", "", "", ""},
      {"auto", "", "https", ""},  {"auto", "off", "", ""},     {"auto", "none", "", ""},
      {"auto", "OFF", "", "OFF"}, {"off", ":443", "", ":443"}, {"auto", ":8443", "", ":8443"},
  };
  for (const auto& c : cases) {
    auto cfg = base();
    cfg.TLSMode = c.tls;
    cfg.HTTPSAddr = c.https;
    cfg.PublicScheme = c.scheme;
    cfg.setDefaults();
    EXPECT_EQ(cfg.HTTPSAddr, c.want) << c.tls << " " << c.https << " " << c.scheme;
  }
}

// setDefaults fills only unset fields. A negative MaxTunnels is kept, and only the zero value
// becomes 256.
TEST(ConfigDefaults, Fill) {
  relay::Config c;
  c.MaxTunnels = -3;
  c.setDefaults();
  EXPECT_EQ(c.ControlAddr, ":7000");
  EXPECT_EQ(c.HTTPAddr, ":80");
  EXPECT_EQ(c.TLSMode, "auto");
  EXPECT_EQ(c.CertDir, "/var/lib/zedod/certs");
  EXPECT_EQ(c.MaxTunnels, -3);
  EXPECT_TRUE(c.Log);
  relay::Config z;
  z.setDefaults();
  EXPECT_EQ(z.MaxTunnels, 256);
}

// Validate returns only the first failing check, in the order: domain, tokens, public scheme, TLS
// mode, then the files-mode cert and key. The files-mode case without tokens shows the token check
// comes before the cert check.
TEST(ConfigValidate, MessagesInOrder) {
  struct Case {
    std::function<void(relay::Config&)> edit;
    std::string want;
  } cases[] = {
      {[](auto& c) { c.Domain = ""; }, "--domain is required (e.g. tunnel.example.com)"},
      {[](auto& c) { c.Domain = ".x.com"; }, "invalid --domain \".x.com\""},
      {[](auto& c) { c.Domain = "x.com/a"; }, "invalid --domain \"x.com/a\""},
      {[](auto& c) { c.Domain = "x.com:8080"; }, ""},
      {[](auto& c) { c.Tokens.clear(); },
       "no --token set: refusing to run an open relay (pass --allow-anonymous to override)"},
      {[](auto& c) {
         c.Tokens.clear();
         c.AllowAnonymous = true;
       },
       ""},
      {[](auto& c) { c.PublicScheme = "HTTPS"; },
       "invalid --public-scheme \"HTTPS\": want http or https"},
      {[](auto& c) { c.TLSMode = "Auto"; }, "invalid --tls \"Auto\": want auto, files or off"},
      {[](auto& c) {
         c.TLSMode = "files";
         c.CertFile = "c.pem";
       },
       "--tls=files requires --tls-cert and --tls-key"},
      {[](auto& c) {
         c.TLSMode = "files";
         c.Tokens.clear();
       },
       "no --token set: refusing to run an open relay (pass --allow-anonymous to override)"},
      {[](auto& c) {
         c.TLSMode = "files";
         c.CertFile = "c.pem";
         c.KeyFile = "k.pem";
       },
       ""},
  };
  for (const auto& c : cases) {
    auto cfg = base();
    c.edit(cfg);
    cfg.setDefaults();
    EXPECT_EQ(cfg.Validate(), c.want);
  }
}

// The port from HTTPAddr appears in the URL unless it is 80 or 443 or cannot be parsed. Setting
// PublicScheme "https" drops the port. With TLS off, HTTPSAddr does not affect the URL.
TEST(PublicURL, Table) {
  struct Case {
    std::string tls, http, https, scheme, want;
  } cases[] = {
      {"off", ":80", "", "", "http://a.t.example"},
      {"off", ":8080", "", "", "http://a.t.example:8080"},
      {"off", ":443", "", "", "http://a.t.example"},
      {"off", ":8080", "", "https", "https://a.t.example"},
      {"off", "127.0.0.1:9000", ":443", "", "http://a.t.example:9000"},
      {"off", "bad", "", "", "http://a.t.example"},
  };
  for (const auto& c : cases) {
    auto cfg = base();
    cfg.TLSMode = c.tls;
    cfg.HTTPAddr = c.http;
    cfg.HTTPSAddr = c.https;
    cfg.PublicScheme = c.scheme;
    auto [srv, err] = relay::Server::New(cfg);
    ASSERT_EQ(err, "");
    EXPECT_EQ(srv->publicURL("a.t.example"), c.want) << c.http << " " << c.scheme;
  }
}

// Returns the port unless it is 80, 443 or empty, or the address has no port at all.
TEST(ExplicitPort, Table) {
  EXPECT_EQ(relay::explicitPort(":80"), "");
  EXPECT_EQ(relay::explicitPort(":443"), "");
  EXPECT_EQ(relay::explicitPort("[::1]:8443"), "8443");
  EXPECT_EQ(relay::explicitPort("host:"), "");
  EXPECT_EQ(relay::explicitPort("nohost"), "");
  EXPECT_EQ(relay::explicitPort(""), "");
}

// Files mode loads the key pair inside New, so a missing file yields a null server and an error
// that wraps the open failure.
TEST(ServerNew, FilesModeErrors) {
  auto cfg = base();
  cfg.TLSMode = "files";
  cfg.CertFile = "/nonexistent/cert.pem";
  cfg.KeyFile = "/nonexistent/key.pem";
  auto [srv, err] = relay::Server::New(cfg);
  EXPECT_EQ(srv, nullptr);
  EXPECT_EQ(err, "loading TLS keypair: open /nonexistent/cert.pem: no such file or directory");
}

}  // namespace
