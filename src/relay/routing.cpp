/*
 * Routes public HTTP requests by their normalized Host: a missing host gets 400, the bare domain
 * or www under it gets the status page or /healthz, a name under the domain is forwarded through
 * its tunnel or gets 404, and anything else gets 404. forward wraps the writer in a recorder so
 * that, after the proxy finishes, one event carries the method, shortened URI, final status,
 * duration and body bytes.
 */
#include "relay/routing.h"

#include <chrono>

#include <fmt/format.h>

#include "common/text.h"
#include "http/proxy.h"
#include "http/server.h"
#include "relay/pages.h"
#include "relay/server.h"

namespace relay {

// For example " Sub.T.Example.COM.:8080 " gives "sub.t.example.com"; a host with no port does not
// split and is kept whole.
std::string hostOnly(std::string_view host) {
  auto h = text::trimSpace(host);
  if (h.empty()) return h;
  if (auto hp = text::splitHostPort(h)) {
    h = hp->host;
  }
  if (!h.empty() && h.back() == '.') h.pop_back();
  return text::toLower(h);
}

std::string truncate(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  std::string out(s.substr(0, n));
  out += "\xE2\x80\xA6";
  return out;
}

std::string requestURI(const web::Request& r) {
  std::string_view path = r.path();
  // An absolute-form target carries scheme and host before the path.
  if (auto p = path.find("://"); p != std::string_view::npos && !path.starts_with("/")) {
    auto slash = path.find('/', p + 3);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  std::string out = path.empty() ? std::string("/") : std::string(path);
  // hasQuery keeps a bare trailing "?" from the target even when the query is empty.
  if (r.hasQuery()) {
    out += '?';
    out += r.rawQuery();
  }
  return out;
}

asio::awaitable<void> recorder::writeHeader(int code, web::error_code& ec) {
  // Informational statuses other than 101 are passed on without being recorded and may repeat;
  // only the final status counts.
  if (code >= 100 && code <= 199 && code != 101) {
    co_await w_.writeHeader(code, ec);
    co_return;
  }
  // A second final status is dropped, so the recorded status always matches the one that was sent.
  if (wroteHeader) co_return;
  wroteHeader = true;
  status = code;
  co_await w_.writeHeader(code, ec);
}

asio::awaitable<std::size_t> recorder::write(asio::const_buffer data, web::error_code& ec) {
  // A body write with no status sent first implicitly sends 200, as the wrapped writer would.
  if (!wroteHeader) co_await writeHeader(200, ec);
  auto n = co_await w_.write(data, ec);
  written += static_cast<std::int64_t>(n);
  co_return n;
}

asio::awaitable<void> recorder::flush(web::error_code& ec) {
  co_await w_.flush(ec);
}

namespace {

class HijackCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "relay"; }
  std::string message(int) const override {
    return "relay: response writer does not support hijacking";
  }
};

const HijackCategory kHijackCategory;

}  // namespace

web::Hijacked recorder::hijack(web::error_code& ec) {
  if (!w_.canHijack()) {
    // Code 1 in its own category only tells the caller that the wrapped writer cannot hand over
    // the connection.
    ec = web::error_code(1, kHijackCategory);
    return {};
  }
  // A hijack with no status written is taken to be a protocol switch, so the event reports 101.
  if (!wroteHeader) status = 101;
  return w_.hijack(ec);
}

asio::awaitable<void> Server::forward(const TunnelPtr& t, web::ResponseWriter& w, web::Request& r) {
  // The request is counted before proxying, so aborted requests are counted even though they
  // produce no event.
  t->requests.fetch_add(1, std::memory_order_relaxed);
  recorder rec(w);
  auto start = std::chrono::steady_clock::now();
  co_await t->proxy->serve(rec, r);  // AbortHandler propagates: no event for that request
  proto::Event ev;
  ev.Method = r.methodText;
  ev.Path = truncate(requestURI(r), kEventPathMax);
  // If the proxy never wrote a status, the recorder's default of 200 is reported.
  ev.Status = rec.status;
  ev.DurMS = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now() - start)
                 .count();
  ev.Bytes = rec.written;
  t->emit(std::move(ev));
}

asio::awaitable<void> Server::serveHTTP(web::ResponseWriter& w, web::Request& r) {
  auto host = hostOnly(r.host);
  if (host.empty()) {
    co_await writeErrorPage(w, 400, "Missing Host header",
                            "The request did not name a host, so it cannot be routed to a tunnel.");
    co_return;
  }
  const auto& d = cfg.Domain;
  if (r.path() == "/healthz" && host == d) {
    co_await serveHealth(w, r);
    co_return;
  }
  if (host == d || (host.size() == d.size() + 4 && host.starts_with("www.") && host.ends_with(d))) {
    co_await serveStatus(w, r);
    co_return;
  }
  // The character before the domain must be a dot, so "evilt.example.com" is not treated as under
  // "t.example.com".
  if (host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.') {
    if (auto t = reg.get(host)) {
      co_await forward(t, w, r);
      co_return;
    }
    // Everything before the domain, which for a nested name such as "a.b" is suggested whole in
    // the 404 hint.
    auto name = host.substr(0, host.size() - d.size() - 1);
    co_await writeErrorPage(
        w, 404, "Tunnel not found",
        fmt::format("No client is currently connected for {}. Start one with: vexo http <port> "
                    "--name {}",
                    host, name));
    co_return;
  }
  co_await writeErrorPage(
      w, 404, "Unknown host",
      fmt::format("{} is not served by this relay. Tunnels live under *.{}.", host, d));
}

web::Handler Server::httpEntrypoint() {
  web::Handler route = [this](web::ResponseWriter& w, web::Request& r) { return serveHTTP(w, r); };
  // With TLS off, or with no HTTPS listener, the plain listener serves tunnels directly; otherwise
  // it only redirects.
  if (cfg.TLSMode == "off") return route;
  if (cfg.HTTPSAddr.empty()) return route;
  web::Handler redirect = [this](web::ResponseWriter& w, web::Request& r) -> asio::awaitable<void> {
    if (r.path() == "/healthz") {
      co_await serveHealth(w, r);
      co_return;
    }
    // The 308 status keeps the method and body on redirect; /healthz is answered in place so
    // health checks do not have to follow it.
    co_await web::redirect(w, r, "https://" + hostOnly(r.host) + requestURI(r), 308);
  };
  // When set, acmeHTTP wraps the redirect handler, presumably to answer certificate challenge
  // requests before they are redirected.
  if (acmeHTTP) return acmeHTTP(redirect);
  return redirect;
}

}  // namespace relay
