// Control connections: the handshake, the tunnel's life and its events stream.
#include <fmt/format.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/text.h"
#include "http/proxy.h"
#include "net/buffered.h"
#include "net/tls.h"
#include "relay/pages.h"
#include "relay/server.h"

namespace relay {

namespace {

// Its 32 characters match the 5-bit index used by randomLabel, so every symbol is equally likely.
constexpr std::string_view kLabelAlphabet = "abcdefghijkmnpqrstuvwxyz23456789";
constexpr int kLabelLength = 8;
constexpr int kLabelAttempts = 8;
// Bytes of queued events written at once by a tunnel's events task.
constexpr std::size_t kEventBatch = 16 * 1024;

}  // namespace

// (label, error)
std::pair<std::string, std::string> randomLabel(int n) {
  // Rounds up to whole bytes: n = 8 needs 40 bits, which is exactly 5 bytes, while n = 3 needs 15
  // bits and gets 2 bytes.
  std::size_t k = (5 * static_cast<std::size_t>(n) + 7) / 8;
  std::vector<unsigned char> raw(k);
  if (RAND_bytes(raw.data(), static_cast<int>(k)) != 1) {
    return {{}, "crypto/rand: random source failed"};
  }
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char b : raw) {
    // Bits above the low `bits` positions are stale and may wrap away; only the low bits, at most
    // 12 of them, are ever read.
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kLabelAlphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // Leftover bits are padded with zeros to make one more symbol: 2 bytes give 3 symbols plus 1
  // spare bit, which becomes a fourth symbol.
  if (bits > 0) out.push_back(kLabelAlphabet[(buffer << (5 - bits)) & 31]);
  // The padded symbol from the rounding is cut, so the label is exactly n characters long (4
  // becomes 3 in the two-byte case).
  if (out.size() > static_cast<std::size_t>(n)) out.resize(static_cast<std::size_t>(n));
  return {out, {}};
}

// A listen address that cannot be split as host and port is parsed whole, so a bare IP still
// works; anything that is not an IP literal counts as not loopback.
bool isLoopback(std::string_view addr) {
  std::string host(addr);
  if (auto hp = text::splitHostPort(addr)) host = hp->host;
  boost::system::error_code ec;
  auto a = asio::ip::make_address(host, ec);
  if (ec) return false;
  if (a.is_v4()) return a.to_v4().is_loopback();
  auto v6 = a.to_v6();
  // A scoped IPv6 address is never treated as loopback.
  if (v6.scope_id() != 0) return false;
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

bool Server::checkToken(std::string_view token) const {
  // Anonymous access applies only when no tokens are configured; once any token is set, every
  // client must present one.
  if (cfg.AllowAnonymous && tokens.empty()) return true;
  Digest d;
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), d.data());
  // Every stored digest is compared in full with no early exit, so the time taken does not depend
  // on which token matches or how far it matches.
  unsigned any = 0;
  for (const auto& want : tokens) {
    unsigned diff = 0;
    for (std::size_t i = 0; i < d.size(); ++i) diff |= static_cast<unsigned>(d[i] ^ want[i]);
    // 1 when diff is zero, without a branch on the data.
    any |= ((diff - 1u) >> 8) & 1u;
  }
  return any != 0;
}

std::tuple<std::string, std::string, std::string> Server::authorize(
    const proto::HandshakeRequest& req) {
  if (req.Version != proto::ProtocolVersion) {
    return {{},
            {},
            fmt::format("protocol version mismatch: relay speaks v{}, client speaks v{}",
                        proto::ProtocolVersion, req.Version)};
  }
  if (!checkToken(req.Token)) return {{}, {}, "invalid token"};
  // An empty mode is accepted as http.
  if (!req.Mode.empty() && req.Mode != "http") {
    return {{}, {}, fmt::format("mode {} is not supported by this relay", text::quote(req.Mode))};
  }
  if (!req.Subdomain.empty()) {
    auto [label, err] = proto::ValidateSubdomain(req.Subdomain);
    if (!err.empty()) return {{}, {}, err};
    auto hostname = label + "." + cfg.Domain;
    // The registry check here only gives an early, clearer error; registry::add in handleControl
    // makes the final decision, because another client can take the name in between.
    if (reg.has(hostname)) {
      return {{}, {}, fmt::format("subdomain {} is already in use", text::quote(label))};
    }
    return {hostname, label, {}};
  }
  // A random 40-bit label rarely collides, and after 8 taken names the handshake gives up instead
  // of looping.
  for (int i = 0; i < kLabelAttempts; ++i) {
    auto [label, err] = randomLabel(kLabelLength);
    if (!err.empty()) return {{}, {}, err};
    auto hostname = label + "." + cfg.Domain;
    if (!reg.has(hostname)) return {hostname, label, {}};
  }
  return {{}, {}, "could not allocate a subdomain"};
}

asio::awaitable<std::optional<Server::Accepted>> Server::handshake(net::AnyStreamPtr conn,
                                                                   const logging::Logger& clog) {
  auto ex = co_await asio::this_coro::executor;
  // The handshake window: the TLS handshake, the request and the reply must fit in it.
  asio::steady_timer deadline(ex);
  deadline.expires_after(settings_.handshakeWindow);
  // The handler captures the connection pointer, so the stream stays alive until the timer fires
  // or is cancelled; firing closes it, which makes any pending read or write fail.
  deadline.async_wait([conn](boost::system::error_code ec) {
    if (!ec) conn->close();
  });
  // Every failure path cancels the timer and closes the connection, so neither a pending timer nor
  // an open socket outlives a rejected handshake.
  auto fail = [&] {
    deadline.cancel();
    conn->close();
    return std::optional<Accepted>();
  };

  // Only TLS streams need their handshake driven here, and it counts against the same deadline as
  // the request line.
  if (auto* tls = dynamic_cast<net::TlsStream*>(conn.get())) {
    auto ec = co_await tls->handshake(net::TlsStream::HandshakeType::server);
    if (ec) {
      clog.debug("handshake read failed", {{"err", ec}});
      co_return fail();
    }
  }

  net::BufferedReader reader(*conn);
  Accepted acc;
  if (auto err = co_await proto::ReadJSON(reader, acc.req); !err.empty()) {
    clog.debug("handshake read failed", {{"err", err}});
    co_return fail();
  }

  auto [hostname, label, aerr] = authorize(acc.req);
  if (!aerr.empty()) {
    proto::HandshakeResponse no;
    no.OK = false;
    no.Error = aerr;
    // The refusal is sent before closing so the client sees the reason; its write error is ignored
    // because the connection closes anyway.
    co_await proto::WriteJSON(*conn, no);
    clog.info("handshake rejected", {{"err", aerr}, {"client", acc.req.Client}});
    co_return fail();
  }

  proto::HandshakeResponse ok;
  ok.OK = true;
  ok.Hostname = hostname;
  ok.URL = publicURL(hostname);
  ok.Server = cfg.Domain;
  ok.Subdomain = label;
  if (auto err = co_await proto::WriteJSON(*conn, ok); !err.empty()) co_return fail();
  // Clear the deadline; when it has already fired the connection is closed.
  if (deadline.cancel() == 0) co_return fail();
  acc.hostname = std::move(hostname);
  // Bytes the reader pulled in past the request line already belong to the multiplexed session, so
  // they are handed on and not lost.
  acc.leftover = std::string(reader.buffered());
  co_return acc;
}

asio::awaitable<void> Server::handleControl(net::AnyStreamPtr conn) {
  const auto remote = conn->remoteAddress();
  auto clog = log->with({{"remote", remote}});
  try {
    // The handshake runs in its own coroutine so that its buffers are gone before the
    // tunnel's long wait below: an idle tunnel keeps only what it needs.
    auto accepted = co_await handshake(conn, clog);
    if (!accepted) co_return;
    const auto& hostname = accepted->hostname;
    const auto& req = accepted->req;

    // The session reads the leftover bytes first and then the raw connection.
    auto buffered = std::make_shared<net::BufferedStream>(conn, std::move(accepted->leftover));
    auto sess = mux::Session::server(buffered, settings_.session);
    auto t = newTunnel(hostname, sess, req, remote, scheme);

    // Registration happens before the session's tasks start, so that a refusal line is the
    // only thing on the wire after the reply.
    if (const auto& err = reg.add(hostname, t); !err.empty()) {
      proto::HandshakeResponse no;
      no.OK = false;
      no.Error = err;
      co_await proto::WriteJSON(*conn, no);
      sess->close();
      conn->close();
      co_return;
    }
    sess->start();

    clog.info("tunnel open", {{"hostname", hostname},
                              {"local", req.LocalAddr},
                              {"client", req.Client},
                              {"total", static_cast<std::int64_t>(reg.count())}});
    asio::co_spawn(co_await asio::this_coro::executor, pumpEvents(t), asio::detached);

    // A run-wide stop closes this session, which ends the wait below; the hook is removed
    // afterwards so a later stop does not touch a finished session.
    auto stopId = runStop_.add([sess] { sess->close(); });
    co_await sess->waitClosed();
    runStop_.remove(stopId);

    // Removal passes the tunnel pointer, so a newer tunnel that has since registered the same
    // hostname is left in place.
    reg.remove(hostname, t.get());
    // Closing the tunnel's event queue ends pumpEvents, whose asyncPop then returns empty.
    t->closeDone();
    clog.info("tunnel closed", {{"hostname", hostname},
                                {"requests", t->requests.load()},
                                {"uptime", std::chrono::duration_cast<std::chrono::seconds>(
                                               std::chrono::steady_clock::now() - t->Created)}});
  } catch (const std::exception& e) {
    clog.error("control handler panic", {{"panic", std::string(e.what())}});
    conn->close();
  }
}

namespace {

// Opens a stream on the session and writes its kind byte, the first byte every stream the relay
// opens carries. On failure the stream is closed and the error returned.
asio::awaitable<std::pair<boost::system::error_code, std::shared_ptr<mux::Stream>>> openKindStream(
    mux::Session& sess, unsigned char kind) {
  auto [ec, stream] = co_await sess.open();
  if (ec || !stream) co_return std::pair{ec, nullptr};
  auto [wec, n] = co_await asio::async_write(*stream, asio::buffer(&kind, 1),
                                             asio::as_tuple(asio::use_awaitable));
  if (wec) {
    stream->close();
    co_return std::pair{wec, nullptr};
  }
  co_return std::pair{boost::system::error_code(), std::move(stream)};
}

}  // namespace

asio::awaitable<void> Server::pumpEvents(TunnelPtr t) {
  // If the events stream cannot be opened, the tunnel runs without events and nothing is queued
  // for it.
  auto [ec, stream] = co_await openKindStream(*t->sess, proto::StreamEvents);
  if (ec) co_return;
  std::string line, batch;  // reused: their capacity carries over from event to event
  for (;;) {
    auto ev = co_await t->events.asyncPop(asio::use_awaitable);
    if (!ev) break;
    // Events that queued up while the last write was under way leave together, as one write.
    // One that cannot be encoded within the line limit is dropped like one the full queue
    // turned away.
    batch.clear();
    do {
      // encodeLine returns an empty string on success; a line that fails to encode is skipped.
      if (proto::encodeLine(*ev, line).empty()) batch += line;
    } while (batch.size() < kEventBatch && (ev = t->events.tryPop()));
    // If every event in the round failed to encode, there is nothing to write and the loop waits
    // for the next event.
    if (batch.empty()) continue;
    auto [wec, n] = co_await asio::async_write(*stream, asio::buffer(batch),
                                               asio::as_tuple(asio::use_awaitable));
    (void)n;
    // A failed write means the client's end is gone; the loop stops and the stream is closed
    // below.
    if (wec) break;
  }
  stream->close();
}

Tunnel::Tunnel() = default;
Tunnel::~Tunnel() = default;

asio::awaitable<std::pair<std::string, net::AnyStreamPtr>> Tunnel::openProxyStream() {
  auto [ec, stream] = co_await openKindStream(*sess, proto::StreamProxy);
  // The proxy's dial hook reports failures as text, so the error code is turned into its message
  // here.
  if (ec) co_return std::pair<std::string, net::AnyStreamPtr>{ec.message(), nullptr};
  co_return std::pair<std::string, net::AnyStreamPtr>{{}, std::move(stream)};
}

TunnelPtr Server::newTunnel(const std::string& hostname, std::shared_ptr<mux::Session> sess,
                            const proto::HandshakeRequest& req, const std::string& remote,
                            const std::string& fwdScheme) {
  auto t = std::make_shared<Tunnel>();
  t->Hostname = hostname;
  // For "abc.t.example.com" this gives "abc", the part before the first dot.
  t->Subdomain = hostname.substr(0, hostname.find('.'));
  t->LocalAddr = req.LocalAddr;
  t->HostHeader = req.HostHeader;
  t->Client = req.Client;
  t->RemoteAddr = remote;
  t->Created = std::chrono::steady_clock::now();
  t->sess = std::move(sess);

  // The hooks hold the tunnel by plain pointer: the proxy lives inside the tunnel, and every
  // request that uses it holds the tunnel.
  Tunnel* tp = t.get();
  web::ProxyOptions opts;
  opts.dial = [tp] { return tp->openProxyStream(); };
  opts.rewrite = [tp, fwdScheme](const web::Request& in, web::OutboundRequest& out) {
    out.scheme = "http";
    out.urlHost = "tunnel";
    std::string xff, xfp;
    if (auto it = in.header.find("X-Forwarded-For"); it != in.header.end()) xff = it->value();
    if (auto it = in.header.find("X-Forwarded-Proto"); it != in.header.end()) xfp = it->value();
    // Forwarded headers from the incoming request are trusted only when the direct peer is a
    // loopback address; otherwise X-Forwarded-For becomes the peer's own host and any claimed
    // value is dropped.
    const bool local = isLoopback(in.remoteAddr);
    if (auto hp = text::splitHostPort(in.remoteAddr)) {
      out.header.set("X-Forwarded-For", hp->host);
    } else {
      // If the peer address cannot be split, no client address is forwarded at all.
      out.header.erase("X-Forwarded-For");
    }
    if (local && !xff.empty()) out.header.set("X-Forwarded-For", xff);
    std::string proto = fwdScheme;
    // The public scheme captured at tunnel creation is used unless a loopback peer names another
    // one.
    if (local && !xfp.empty()) proto = xfp;
    out.header.set("X-Forwarded-Host", in.host);
    out.header.set("X-Forwarded-Proto", proto);
    // An empty value or "preserve" keeps the public Host, "rewrite" uses the client's local
    // address, and any other value is sent literally as the Host.
    if (tp->HostHeader.empty() || tp->HostHeader == "preserve") {
      out.host = in.host;
    } else if (tp->HostHeader == "rewrite") {
      out.host = tp->LocalAddr;
    } else {
      out.host = tp->HostHeader;
    }
  };
  // Reached when the local side cannot be reached through the tunnel; the 502 page names both the
  // public hostname and the local address it failed to reach.
  opts.onError = [tp](web::ResponseWriter& w, const web::Request&,
                      const std::string& err) -> asio::awaitable<void> {
    co_await writeErrorPage(w, 502, "Tunnel could not reach the local service",
                            fmt::format("{} is connected, but forwarding to {} failed: {}",
                                        tp->Hostname, tp->LocalAddr, err));
  };
  t->proxy = std::make_unique<web::ReverseProxy>(std::move(opts));
  return t;
}

}  // namespace relay
