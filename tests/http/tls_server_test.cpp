/*
 * Exercises the HTTP server's TLS mode end to end through a Harness started with options from
 * tlsOptions, whose context carries a freshly generated self-signed certificate and an ALPN
 * callback. Some tests drive a real client TlsStream on a private io_context bounded by
 * run_for(kWait), then check values the coroutine captured by reference once the loop stops.
 * Others use RawClient to send bytes that never complete a handshake and match the diagnostic line
 * the server emits for that client's address. The describe handler echoes whether the request came
 * over TLS plus its target, so the body proves which path served it.
 */
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include "http/server.h"
#include "http/server_harness.h"
#include "net/tls.h"

namespace webtest {
namespace {

namespace ssl = asio::ssl;
using error_code = boost::system::error_code;

// A throw-away self-signed P-256 certificate for "localhost".
std::shared_ptr<ssl::context> makeServerContext() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  // A new key is generated on each call, so every Harness gets its own key and certificate and
  // nothing is read from disk.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The version field is zero-based, so 2 selects X.509 v3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Validity runs from one hour before now to one day after, so the certificate is already valid
  // at handshake time even with a little clock difference.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer equals subject, and the certificate is signed with its own key, making it self-signed.
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  // The SSL_CTX takes its own references to the certificate and key, which is why both are freed
  // right after being installed.
  SSL_CTX_use_certificate(ctx->native_handle(), cert);
  SSL_CTX_use_PrivateKey(ctx->native_handle(), key);
  X509_free(cert);
  EVP_PKEY_free(key);
  SSL_CTX_set_alpn_select_cb(
      ctx->native_handle(),
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
         unsigned int inlen, void*) -> int {
        // Server protocol list in ALPN wire format, each name preceded by its length; sizeof minus
        // one drops the literal's trailing NUL.
        static const unsigned char kProtos[] = "\x08http/1.1";
        unsigned char* sel = nullptr;
        // The first server protocol the client also offered is chosen; with no match, NOACK lets
        // the handshake continue without ALPN instead of aborting it.
        if (SSL_select_next_proto(&sel, outlen, kProtos, sizeof kProtos - 1, in, inlen) !=
            OPENSSL_NPN_NEGOTIATED) {
          return SSL_TLSEXT_ERR_NOACK;
        }
        *out = sel;
        return SSL_TLSEXT_ERR_OK;
      },
      nullptr);
  return ctx;
}

web::ServerOptions tlsOptions() {
  web::ServerOptions o;
  o.tls = makeServerContext();
  return o;
}

asio::awaitable<void> describe(web::ResponseWriter& w, web::Request& r) {
  error_code ec;
  // The write error is not inspected; a failed write shows up on the client side as a wrong or
  // missing body.
  co_await w.write(std::string(r.tls ? "tls " : "plain ") + r.target, ec);
}

TEST(HttpServerTls, ServesOverTlsAndClosesWithCloseNotify) {
  Harness h(describe, tlsOptions());
  asio::io_context cio;
  ssl::context cctx(ssl::context::tls_client);
  cctx.set_verify_mode(ssl::verify_none);
  // The client offers h2 first, but the server callback only knows http/1.1, so that is what the
  // test expects to be negotiated.
  static const unsigned char kAlpn[] = "\x02h2\x08http/1.1";
  SSL_CTX_set_alpn_protos(cctx.native_handle(), kAlpn, sizeof kAlpn - 1);

  error_code handshakeErr, readErr, afterErr;
  std::string body, alpn;
  asio::co_spawn(
      cio,
      [&]() -> asio::awaitable<void> {
        tcp::socket s(cio);
        co_await s.async_connect({asio::ip::make_address("127.0.0.1"), h.port()},
                                 asio::as_tuple(asio::use_awaitable));
        net::TlsStream t(std::move(s), cctx);
        t.setServerName("localhost");
        handshakeErr = co_await t.handshake(net::TlsStream::HandshakeType::client);
        // On failure the later captures stay empty, and the ASSERT after run_for reports the
        // handshake error.
        if (handshakeErr) co_return;
        alpn = t.alpnProtocol();
        net::AnyStream& stream = t;  // Asio's traits cannot inspect a final class
        std::string req = "GET /secure HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
        co_await asio::async_write(stream, asio::buffer(req), asio::as_tuple(asio::use_awaitable));
        boost::beast::flat_buffer buf;
        http::response<http::string_body> res;
        std::tie(readErr, std::ignore) =
            co_await http::async_read(stream, buf, res, asio::as_tuple(asio::use_awaitable));
        body = res.body();
        // Connection: close makes the server end the session after responding, so this extra read
        // waits for that ending.
        char more[16];
        std::tie(afterErr, std::ignore) = co_await stream.async_read_some(
            asio::buffer(more), asio::as_tuple(asio::use_awaitable));
      },
      asio::detached);
  // run_for bounds the client coroutine; if it stalls, whatever was captured so far is what gets
  // checked.
  cio.run_for(kWait);
  ASSERT_FALSE(handshakeErr) << handshakeErr.message();
  EXPECT_EQ(alpn, "http/1.1");
  EXPECT_FALSE(readErr) << readErr.message();
  EXPECT_EQ(body, "tls /secure");
  // A clean TLS end (close_notify), not a truncated stream.
  EXPECT_EQ(afterErr, asio::error::eof) << afterErr.message();
  EXPECT_TRUE(h.diags().empty());
}

TEST(HttpServerTls, ClientGoneFiresWhenTlsClientDisconnects) {
  std::promise<void> started, gone;
  // The handler reads gate only after a request arrives, and the client connects only after
  // makeGate below has assigned it.
  Gate* gate = nullptr;
  Harness h(
      [&](web::ResponseWriter&, web::Request& r) -> asio::awaitable<void> {
        // The callback fulfils gone and opens the gate, so the handler's wait ends and the
        // connection can finish.
        r.gone->onGone([&] {
          gone.set_value();
          gate->open();
        });
        started.set_value();
        co_await gate->wait();
      },
      tlsOptions());
  gate = &h.makeGate();
  asio::io_context cio;
  ssl::context cctx(ssl::context::tls_client);
  cctx.set_verify_mode(ssl::verify_none);
  asio::co_spawn(
      cio,
      [&]() -> asio::awaitable<void> {
        tcp::socket s(cio);
        co_await s.async_connect({asio::ip::make_address("127.0.0.1"), h.port()},
                                 asio::as_tuple(asio::use_awaitable));
        net::TlsStream t(std::move(s), cctx);
        if (co_await t.handshake(net::TlsStream::HandshakeType::client)) co_return;
        net::AnyStream& stream = t;
        std::string req = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
        co_await asio::async_write(stream, asio::buffer(req), asio::as_tuple(asio::use_awaitable));
        // Closing without reading a response is what should make the server fire the request's
        // gone callback.
        t.close();
      },
      asio::detached);
  cio.run_for(kWait);
  // started is checked first, so a request that never reached the handler is not mistaken for a
  // missing gone callback.
  ASSERT_EQ(started.get_future().wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(gone.get_future().wait_for(kWait), std::future_status::ready);
}

TEST(HttpServerTls, FailedHandshakesAreReported) {
  struct Case {
    std::string name;
    std::string bytes;   // sent before the client closes its side
    std::string reason;  // expected text after the address; "" = any
  };
  // Each case leaves the handshake unfinished in a different way; only the empty case pins the
  // exact reason text.
  const std::vector<Case> cases = {
      {"closed at once", "", "EOF"},
      {"garbage record",
       std::string("\x16\x03\x01\x00\x04"
                   "abcd",
                   9),
       ""},
      {"not TLS at all", std::string("\x01\x02\x03\x04\x05\x06", 6), ""},
  };
  Harness h(describe, tlsOptions());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(h.port());
    // The diagnostic is keyed by this client's local address, so the right line is found even
    // though earlier cases logged too.
    auto prefix = "http: TLS handshake error from " + c.localAddr() + ": ";
    c.send(tc.bytes);
    // Half-closing tells the server no more bytes are coming; readToEof then waits for the server
    // to close before the diagnostic is awaited.
    c.shutdownWrite();
    c.readToEof();
    auto line = h.waitDiag(prefix);
    ASSERT_TRUE(line);
    auto reason = line->substr(prefix.size());
    EXPECT_FALSE(reason.empty());
    if (!tc.reason.empty()) {
      EXPECT_EQ(reason, tc.reason);
    }
  }
}

TEST(HttpServerTls, HandshakeIsBoundedByHeaderTimeout) {
  auto o = tlsOptions();
  // No bytes are ever sent, so the handshake can only end by this timeout; 150ms keeps the test
  // short.
  o.headerTimeout = 150ms;
  Harness h(describe, o);
  RawClient c(h.port());
  bool closed = false;
  EXPECT_EQ(c.readToEof(&closed), "");
  EXPECT_TRUE(closed);
  auto line = h.waitDiag("i/o timeout");
  ASSERT_TRUE(line);
  // The address pair in the reason runs from the server's address to the client's.
  EXPECT_EQ(*line, "http: TLS handshake error from " + c.localAddr() + ": read tcp 127.0.0.1:" +
                       std::to_string(h.port()) + "->" + c.localAddr() + ": i/o timeout");
}

TEST(HttpServerTls, PlainRequestOnTlsPortGetsAHint) {
  Harness h(describe, tlsOptions());
  RawClient c(h.port());
  // A plaintext request on the TLS port gets a fixed HTTP/1.0 400 with a hint and a close, and it
  // is not reported as a handshake error.
  c.send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
  bool closed = false;
  EXPECT_EQ(c.readToEof(&closed),
            "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
  EXPECT_TRUE(closed);
  EXPECT_TRUE(h.diags().empty());
}

}  // namespace
}  // namespace webtest
