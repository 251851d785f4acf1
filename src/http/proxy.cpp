/*
 * Forwards one inbound HTTP request to an upstream server over HTTP/1.1 and relays the answer
 * through the ResponseWriter. serve() rewrites the request: it drops hop-by-hop and forwarding
 * headers, normalises the target and query, and lets opts.rewrite adjust the result. It then
 * builds the request head as text and runs attempt() on an idle pooled connection or a freshly
 * dialed one. attempt() sends the head, streams the request body from a separate coroutine
 * coordinated through WriterState, relays interim responses, then copies headers, body and
 * trailers and decides whether the connection goes back to the Pool. A 101 answer is handed to
 * runUpgrade, which splices the client and upstream streams together, while CancelState lets the
 * client's departure close the upstream stream.
 */
#include "http/proxy.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "common/text.h"
#include "net/copy_buffer.h"

namespace web {

namespace {

namespace beast = boost::beast;
using asio::use_awaitable;
// Awaited operations return their error code alongside their results instead of throwing, so every
// failure below is handled inline.
constexpr auto kTuple = asio::as_tuple(use_awaitable);

// Body copies go through one buffer per exchange: it starts at the body's size when that is
// known and small (else at kStartBufSize) and grows to kBufSize once a read fills it.
constexpr std::size_t kBufSize = 128 * 1024;
constexpr std::size_t kStartBufSize = 16 * 1024;

// Examples: a known 300-byte body starts at 300 bytes, a known 0 is clamped to 1, a known 1 MiB
// body starts at kBufSize, and an unknown size starts at kStartBufSize.
net::CopyBuffer copyBuffer(std::optional<std::uint64_t> expected) {
  return net::CopyBuffer(
      expected ? static_cast<std::size_t>(std::clamp<std::uint64_t>(*expected, 1, kBufSize))
               : kStartBufSize,
      kBufSize);
}
// Caps the query pairs kept by rebuildQuery, and with queryNeedsRebuild forces a rebuild for
// queries with that many '&'.
constexpr std::size_t kMaxQueryParams = 10000;
// Interim (1xx) responses beyond this count fail the exchange, so an upstream cannot stream them
// endlessly.
constexpr int kMaxInterim = 16;
// 1 MiB limit on a response head; exceeding it gives the "response header too large" error.
constexpr std::uint32_t kMaxResponseHeader = 1 << 20;

// Removed from the outbound request by removeHopByHop and skipped when response headers are copied
// in attempt().
constexpr std::array<std::string_view, 9> kHopHeaders = {"Connection",
                                                         "Proxy-Connection",
                                                         "Keep-Alive",
                                                         "Proxy-Authenticate",
                                                         "Proxy-Authorization",
                                                         "Te",
                                                         "Trailer",
                                                         "Transfer-Encoding",
                                                         "Upgrade"};
// Erased from the outbound request before opts.rewrite runs, so only the rewrite hook can put them
// back.
constexpr std::array<std::string_view, 4> kForwardingHeaders = {
    "Forwarded", "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto"};

// Strips only spaces and tabs, the optional whitespace allowed around list elements.
std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls f for every non-empty element of the comma-separated values of header `name`.
template <class F>
void forEachToken(const Fields& h, std::string_view name, F&& f) {
  // Every occurrence of the field is walked, so "a, b" in one field and "c" in another yield a, b
  // and c.
  for (auto range = h.equal_range(name); range.first != range.second; ++range.first) {
    std::string_view v = range.first->value();
    while (!v.empty()) {
      auto comma = v.find(',');
      // substr with npos takes the rest for the last element; empty elements such as the middle of
      // "a,,b" are skipped.
      auto tok = trimOws(v.substr(0, comma));
      if (!tok.empty()) f(tok);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
}

bool hasToken(const Fields& h, std::string_view name, std::string_view token) {
  bool found = false;
  // Comparison is case-insensitive, so "Upgrade" matches "upgrade".
  forEachToken(h, name, [&](std::string_view t) { found = found || beast::iequals(t, token); });
  return found;
}

// The protocol a message asks to switch to: its Upgrade value when Connection lists
// "upgrade", else "".
std::string upgradeType(const Fields& h) {
  // "keep-alive, Upgrade" qualifies; an Upgrade field without a matching Connection token yields
  // "".
  if (!hasToken(h, "Connection", "upgrade")) return {};
  return std::string(h["Upgrade"]);
}

void removeHopByHop(Fields& h) {
  // Names are copied out first because the string_views point into fields that the erasures below
  // may remove; Connection itself is erased with kHopHeaders.
  std::vector<std::string> named;
  forEachToken(h, "Connection", [&](std::string_view t) { named.emplace_back(t); });
  for (const auto& n : named) h.erase(n);
  for (auto n : kHopHeaders) h.erase(n);
}

// The tchar set of HTTP tokens; or-ing 0x20 folds upper-case letters to lower case, and no
// non-letter lands in a..z that way.
bool isTokenChar(char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool validToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

// Rejects control bytes other than tab, and DEL, so CR or LF cannot split the head built by
// concatenation; bytes of 0x80 and above pass.
bool validFieldValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

// No spaces or control bytes, so the request line keeps exactly three space-separated parts.
bool validTarget(std::string_view s) {
  return !s.empty() && std::none_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

// --- query strings ---------------------------------------------------------------------

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool validEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Needs two hex digits after each '%': "%4" at the end or "%zz" fails; i += 2 then skips the
    // digits.
    if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

// '+' becomes a space and %XX its byte, so "a%20b+c" gives "a b c"; a bad escape returns nullopt
// and the pair is dropped.
std::optional<std::string> formUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) return std::nullopt;
      out += static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Letters, digits and "-_.~" stay as they are, a space becomes '+', and any other byte becomes
// upper-case %XX, so "a b/c" gives "a+b%2Fc".
void formEscape(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if ((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
}

bool queryNeedsRebuild(std::string_view q) {
  // Only queries with a ';', a malformed escape or at least kMaxQueryParams '&' are rebuilt; every
  // other query passes through byte for byte.
  return q.find(';') != std::string_view::npos || !validEscapes(q) ||
         static_cast<std::size_t>(std::count(q.begin(), q.end(), '&')) >= kMaxQueryParams;
}

// Parses a query into key/value pairs, drops the pairs that cannot be parsed (a ';', a bad
// escape, beyond the parameter limit) and writes the rest back sorted by key.
std::string rebuildQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t seen = 0;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // Empty parts from "&&" or a leading or trailing '&' are skipped without counting toward the
    // limit.
    if (part.empty()) continue;
    // After kMaxQueryParams non-empty parts the rest of the query is discarded.
    if (++seen > kMaxQueryParams) break;
    if (part.find(';') != std::string_view::npos) continue;
    // A part without '=' gets an empty value, so "flag" is written back as "flag=".
    auto eq = part.find('=');
    auto key = formUnescape(part.substr(0, eq));
    auto val =
        formUnescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!key || !val) continue;
    pairs.emplace_back(std::move(*key), std::move(*val));
  }
  // Stable sort keeps repeated keys in their original order: "c=3&a=%zz&b=1&c=1" becomes
  // "b=1&c=3&c=1".
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    formEscape(out, k);
    out += '=';
    formEscape(out, v);
  }
  // An empty result makes serve() drop the '?' entirely.
  return out;
}

// Origin form of a request target: an absolute-form target loses its scheme and authority.
std::string originForm(std::string_view t) {
  if (t.empty()) return "/";
  if (t.front() == '/' || t == "*") return std::string(t);
  auto sep = t.find("://");
  if (sep == std::string_view::npos) return std::string(t);
  auto rest = t.substr(sep + 3);
  auto end = rest.find_first_of("/?");
  if (end == std::string_view::npos) return "/";
  if (rest[end] == '?') return "/" + std::string(rest.substr(end));
  return std::string(rest.substr(end));
}

std::string lowerFirst(std::string s) {
  // Error texts start in lower case so they read well inside the longer messages built from them.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string firstLine(const beast::flat_buffer& fb) {
  std::string_view s(static_cast<const char*>(fb.data().data()), fb.size());
  // At most 128 bytes of the unparsed response's first line; with no newline, find returns npos
  // and the 128 cap applies.
  s = s.substr(0, std::min(s.find('\n'), std::size_t{128}));
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return std::string(s);
}

std::string errorText(const error_code& ec, const beast::flat_buffer* fb = nullptr) {
  if (ec == http::error::end_of_stream || ec == asio::error::eof) return "EOF";
  if (ec == http::error::partial_message) return "unexpected EOF";
  if (ec == asio::error::connection_reset) return "connection reset by peer";
  if (ec == asio::error::broken_pipe) return "broken pipe";
  if (ec == http::error::header_limit) return "response header too large";
  // Any Beast HTTP parse error not matched above shares bad_version's category; given the buffer,
  // the message quotes the offending line.
  if (fb && ec.category() == http::make_error_code(http::error::bad_version).category()) {
    return "malformed HTTP response " + text::quote(firstLine(*fb));
  }
  return lowerFirst(ec.message());
}

// --- connections -----------------------------------------------------------------------

struct Conn {
  net::AnyStreamPtr stream;
  std::string key;
  beast::flat_buffer buf;  // bytes read beyond the last response; empty while idle
  // Set by Pool::take; a failure on a reused connection may be retried on a fresh one.
  bool reused = false;
  // Guarded by the pool mutex. The idle timer stays waiting while the connection is taken
  // and put back (once per request): when it fires it re-aims at the current idle deadline.
  std::chrono::steady_clock::time_point idleUntil;
  bool idleTimerWaiting = false;
  std::optional<asio::steady_timer> idleTimer;
};
using ConnPtr = std::shared_ptr<Conn>;

// Lets the public client's departure close the upstream connection of the exchange.
struct CancelState {
  // fire() comes from the ClientGone callback and attach() from serve's loop; the mutex orders
  // them.
  std::mutex mu;
  bool cancelled = false;
  net::AnyStreamPtr stream;

  void fire() {
    std::lock_guard lock(mu);
    cancelled = true;
    if (stream) stream->close();
  }
  void attach(net::AnyStreamPtr s) {
    std::lock_guard lock(mu);
    stream = std::move(s);
    // Attaching after fire() closes the stream at once, so a departure between dialing and
    // attaching is not lost; attach(nullptr) detaches.
    if (cancelled && stream) stream->close();
  }
  bool isCancelled() {
    std::lock_guard lock(mu);
    return cancelled;
  }
};

// kNone sends no body, kLength sends exactly the declared Content-Length, kChunked re-frames the
// body in chunks.
enum class BodyMode { kNone, kLength, kChunked };

// State shared between the response reader and the request body writer of one exchange.
struct WriterState {
  // Both channels hold one message: try_send succeeds once while the slot is empty, and later
  // sends are dropped.
  explicit WriterState(const asio::any_io_executor& ex) : go(ex, 1), done(ex, 1) {}
  asio::experimental::concurrent_channel<void(error_code, bool)> go;  // 100-continue decision
  asio::experimental::concurrent_channel<void(error_code)> done;
  // Set by the co_spawn completion handler whether the writer returned or threw.
  std::atomic<bool> finished{false};
  // Set before the first body read; once true, the body may be partly consumed and the request is
  // not retried.
  std::atomic<bool> bodyTouched{false};
  // Written by the writer before `done`, read after it.
  bool complete = false;
  std::string bodyError;  // the inbound body failed
};

// Writes the request head and body. Without 100-continue the head goes out together with
// the first piece of the body, so that a small request costs one write, not two.
asio::awaitable<void> writeRequestBody(ConnPtr conn, std::shared_ptr<WriterState> st,
                                       std::string head, BodyReader* body, BodyMode mode,
                                       std::uint64_t length, bool expect,
                                       std::chrono::milliseconds expectTimeout) {
  auto& s = *conn->stream;
  bool headSent = false;
  // With 100-continue the head goes alone, then the writer waits for a go decision or the timeout;
  // on timeout the body is sent anyway.
  if (expect) {
    auto [hec, hn] = co_await asio::async_write(s, asio::buffer(head), kTuple);
    if (hec) {
      s.close();
      co_return;
    }
    headSent = true;
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, expectTimeout);
    auto r = co_await (st->go.async_receive(kTuple) || timer.async_wait(kTuple));
    if (r.index() == 0) {
      auto [ec, proceed] = std::get<0>(r);
      // A channel error or a false decision ends the writer without the body; complete stays
      // false, so attempt() closes the connection.
      if (ec || !proceed) co_return;  // the upstream answered without wanting the body
    }
  }
  auto buf =
      copyBuffer(mode == BodyMode::kLength ? std::optional<std::uint64_t>(length) : std::nullopt);
  std::array<asio::const_buffer, 4> parts;
  std::uint64_t total = 0;
  for (;;) {
    st->bodyTouched = true;
    error_code rec;
    std::size_t n = co_await body->read(buf.buffer(), rec);
    if (rec) {
      st->bodyError = "read request body: " + errorText(rec);
      s.close();
      co_return;
    }
    // A read of 0 bytes without error marks the end of the inbound body.
    if (n == 0) break;
    total += n;
    // A body running past its Content-Length is cut off with an error rather than sent, which
    // would corrupt the upstream framing.
    if (mode == BodyMode::kLength && total > length) {
      st->bodyError = "request body longer than its declared length";
      s.close();
      co_return;
    }
    std::size_t count = 0;
    char size[24];
    // Until something was sent, the head leads the first write.
    if (!headSent) parts[count++] = asio::buffer(head);
    if (mode == BodyMode::kChunked) {
      // Hex chunk-size line: a 4096-byte read gives "1000\r\n".
      int len = std::snprintf(size, sizeof size, "%zx\r\n", n);
      parts[count++] = asio::buffer(size, static_cast<std::size_t>(len));
    }
    parts[count++] = asio::buffer(buf.data(), n);
    if (mode == BodyMode::kChunked) parts[count++] = asio::buffer("\r\n", 2);
    auto [ec, wn] = co_await asio::async_write(
        s, std::span<const asio::const_buffer>(parts.data(), count), kTuple);
    if (ec) {
      s.close();
      co_return;
    }
    headSent = true;
    // Tells the buffer how much of it the read filled, the cue for growing it toward kBufSize.
    buf.used(n);
  }
  // Fewer bytes than declared would leave the upstream waiting for the rest, so the connection is
  // closed.
  if (mode == BodyMode::kLength && total != length) {
    st->bodyError = "request body shorter than its declared length";
    s.close();
    co_return;
  }
  if (mode == BodyMode::kChunked) {
    std::string last = "0\r\n";
    // Trailer fields with an invalid name or value are dropped silently; the rest follow the
    // terminating zero-size chunk.
    for (const auto& f : body->trailers()) {
      if (!validToken(f.name_string()) || !validFieldValue(f.value())) continue;
      last.append(f.name_string()).append(": ").append(f.value()).append("\r\n");
    }
    last += "\r\n";
    std::size_t count = 0;
    // An empty chunked body sends the head and "0\r\n\r\n" in one write.
    if (!headSent) parts[count++] = asio::buffer(head);
    parts[count++] = asio::buffer(last);
    auto [ec, wn] = co_await asio::async_write(
        s, std::span<const asio::const_buffer>(parts.data(), count), kTuple);
    if (ec) {
      s.close();
      co_return;
    }
  }
  st->complete = true;
}

asio::awaitable<void> pump(net::AnyStreamPtr from, net::AnyStreamPtr to) {
  std::unique_ptr<char[]> buf(new char[kBufSize]);
  for (;;) {
    auto [ec, n] = co_await from->async_read_some(asio::buffer(buf.get(), kBufSize), kTuple);
    // Received bytes are written before the read error is checked, so data arriving together with
    // EOF still goes through.
    if (n > 0) {
      auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(buf.get(), n), kTuple);
      if (wec) break;
    }
    if (ec) break;
  }
  // Either side ending ends the whole switched connection.
  from->close();
  to->close();
}

asio::awaitable<void> reportError(const ProxyOptions& opts, ResponseWriter& w, const Request& in,
                                  const std::string& err) {
  // The hook takes over the whole error response; without it a bare 502 is sent, and its write
  // errors are ignored since the exchange already failed.
  if (opts.onError) {
    co_await opts.onError(w, in, err);
    co_return;
  }
  error_code ec;
  co_await w.writeHeader(502, ec);
  co_await w.flush(ec);
}

}  // namespace

// --- idle pool -------------------------------------------------------------------------

struct ReverseProxy::Pool : std::enable_shared_from_this<ReverseProxy::Pool> {
  mutable std::mutex mu;
  // take() scans from the back (most recently used), and put() evicts from the front.
  std::list<ConnPtr> idle;  // least recently used first
  std::size_t maxIdle = 0;
  std::size_t maxIdlePerHost = 0;
  std::chrono::milliseconds idleTimeout{0};

  // For a connection leaving the pool for good.
  static void stopIdle(Conn& c) {
    // Cancelling makes the pending wait complete with an error, which idleTimerFired ignores.
    if (c.idleTimer) c.idleTimer->cancel();
  }

  // Called with mu held. The handler holds only weak pointers, so a pending timer keeps neither
  // the pool nor the connection alive.
  void waitIdle(const ConnPtr& c) {
    c->idleTimerWaiting = true;
    c->idleTimer->expires_at(c->idleUntil);
    c->idleTimer->async_wait([self = weak_from_this(), wc = std::weak_ptr<Conn>(c)](error_code ec) {
      auto pool = self.lock();
      auto conn = wc.lock();
      if (pool && conn) pool->idleTimerFired(conn, ec);
    });
  }

  ConnPtr take(const std::string& key) {
    std::vector<ConnPtr> dead;
    ConnPtr got;
    {
      std::lock_guard lock(mu);
      // Scans backwards for the newest connection with this key; ones whose peer already closed
      // are removed and closed after the lock is released.
      for (auto it = idle.end(); it != idle.begin();) {
        --it;
        if ((*it)->key != key) continue;
        ConnPtr c = *it;
        it = idle.erase(it);
        if (c->stream->peerClosed()) {
          dead.push_back(std::move(c));
          continue;
        }
        got = std::move(c);
        break;
      }
    }
    for (auto& d : dead) d->stream->close();
    if (got) got->reused = true;
    return got;
  }

  void put(ConnPtr c) {
    std::vector<ConnPtr> drop;
    {
      std::lock_guard lock(mu);
      std::size_t perHost = static_cast<std::size_t>(std::count_if(
          idle.begin(), idle.end(), [&](const ConnPtr& o) { return o->key == c->key; }));
      // Dropped when the peer closed, the host already has maxIdlePerHost idle connections, or
      // pooling is off; maxIdlePerHost 0 also drops every connection.
      if (c->stream->peerClosed() || perHost >= maxIdlePerHost || maxIdle == 0) {
        drop.push_back(c);
      } else {
        // Each put moves the deadline; a timer still waiting from an earlier put is not restarted
        // but re-aims when it fires.
        c->idleUntil = std::chrono::steady_clock::now() + idleTimeout;
        if (!c->idleTimer) c->idleTimer.emplace(c->stream->get_executor());
        if (!c->idleTimerWaiting) waitIdle(c);
        idle.push_back(std::move(c));
        // Over maxIdle, the least recently used connections are evicted and closed outside the
        // lock.
        while (idle.size() > maxIdle) {
          stopIdle(*idle.front());
          drop.push_back(std::move(idle.front()));
          idle.pop_front();
        }
      }
    }
    for (auto& d : drop) d->stream->close();
  }

  void idleTimerFired(const ConnPtr& c, error_code ec) {
    {
      std::lock_guard lock(mu);
      c->idleTimerWaiting = false;
      // An error is the cancellation from stopIdle; the connection is then handled by whoever
      // cancelled it.
      if (ec) return;
      auto it = std::find(idle.begin(), idle.end(), c);
      if (it == idle.end()) return;  // in use; the next put starts the timer again
      // The connection was reused and put back since the timer was set, so it waits again until
      // the new deadline.
      if (std::chrono::steady_clock::now() < c->idleUntil) {
        waitIdle(c);
        return;
      }
      idle.erase(it);
    }
    c->stream->close();
  }

  void closeAll() {
    std::list<ConnPtr> all;
    {
      std::lock_guard lock(mu);
      // Swapping empties the pool under the lock while the closes run outside it.
      all.swap(idle);
      for (auto& c : all) stopIdle(*c);
    }
    for (auto& c : all) c->stream->close();
  }

  std::size_t size() const {
    std::lock_guard lock(mu);
    return idle.size();
  }
};

ReverseProxy::ReverseProxy(ProxyOptions opts)
    : opts_(std::move(opts)), pool_(std::make_shared<Pool>()) {
  pool_->maxIdle = opts_.maxIdle;
  pool_->maxIdlePerHost = opts_.maxIdlePerHost;
  pool_->idleTimeout = opts_.idleTimeout;
}

// Pending idle timers see the connections closed and, holding only weak pointers, do nothing more
// once the pool is gone.
ReverseProxy::~ReverseProxy() {
  pool_->closeAll();
}

void ReverseProxy::closeIdle() {
  pool_->closeAll();
}

std::size_t ReverseProxy::idleCount() const {
  return pool_->size();
}

namespace {

// Bundles the references into serve()'s frame that an attempt needs; they stay valid for the whole
// retry loop.
struct Exchange {
  const ProxyOptions& opts;
  ResponseWriter& w;
  Request& in;
  OutboundRequest& out;
  CancelState& cancel;
  BodyMode mode;
  std::uint64_t length;
  bool expect;
  bool isHead;
  bool outClose;
  // The complete request head, ending in the blank line.
  std::string head;
};

// kFailed goes to reportError and may be retried; kAbort makes serve() throw AbortHandler because
// a response was already under way.
enum class Outcome { kDone, kFailed, kAbort };
struct AttemptResult {
  Outcome outcome = Outcome::kDone;
  std::string error;
  bool retryable = false;
  // Set only when the response was fully relayed and the connection can carry another request.
  ConnPtr keep;  // connection to return to the pool
};

asio::awaitable<AttemptResult> runUpgrade(Exchange& x, ConnPtr conn,
                                          http::response_parser<http::buffer_body>& p,
                                          const std::string& reqUp) {
  AttemptResult res;
  res.outcome = Outcome::kFailed;
  auto& resp = p.get();
  std::string resUp = upgradeType(resp);
  // The upstream must switch to the protocol the client asked for, compared case-insensitively.
  if (!beast::iequals(reqUp, resUp)) {
    conn->stream->close();
    res.error = "backend tried to switch protocol " + text::quote(resUp) + " when " +
                text::quote(reqUp) + " was requested";
    co_return res;
  }
  if (!text::isAsciiPrintable(resUp)) {
    conn->stream->close();
    res.error = "backend tried to switch to invalid protocol " + text::quote(resUp);
    co_return res;
  }
  ResponseWriter* hw = &x.w;
  while (hw && !hw->canHijack()) hw = hw->unwrap();
  if (!hw) {
    conn->stream->close();
    res.error = "can't switch protocols: the response writer cannot hand over its connection";
    co_return res;
  }
  error_code ec;
  Hijacked hj = hw->hijack(ec);
  if (ec || !hj.conn) {
    conn->stream->close();
    res.error = "hijack failed: " + (ec ? errorText(ec) : std::string("no connection"));
    co_return res;
  }
  // The writer no longer owns a connection after the hijack, so the 101 head is built by hand from
  // its header map plus the upstream's 101 fields.
  for (const auto& f : resp) x.w.header().insert(f.name(), f.name_string(), f.value());
  std::string head = "HTTP/1.1 101 Switching Protocols\r\n";
  for (const auto& f : x.w.header()) {
    head.append(f.name_string()).append(": ").append(f.value()).append("\r\n");
  }
  head += "\r\n";
  auto& fb = conn->buf;
  // Bytes already read from the upstream past the 101 follow the head in the same write.
  std::array<asio::const_buffer, 2> first = {asio::buffer(head), fb.data()};
  auto [wec, wn] = co_await asio::async_write(*hj.conn, first, kTuple);
  fb.clear();
  // Bytes the server had read from the client past the request belong to the new protocol and go
  // upstream.
  if (!wec && !hj.buffered.empty()) {
    auto [uec, un] = co_await asio::async_write(*conn->stream, asio::buffer(hj.buffered), kTuple);
    wec = uec;
  }
  if (wec) {
    conn->stream->close();
    hj.conn->close();
    res.error = "switched connection: " + errorText(wec);
    co_return res;
  }
  {
    using namespace asio::experimental::awaitable_operators;
    // The || operator ends the splice when either direction finishes; each pump closes both
    // streams on its way out.
    co_await (pump(conn->stream, hj.conn) || pump(hj.conn, conn->stream));
  }
  res.outcome = Outcome::kDone;
  co_return res;
}

asio::awaitable<AttemptResult> attempt(Exchange& x, ConnPtr conn) {
  AttemptResult res;
  auto ex = co_await asio::this_coro::executor;
  auto& stream = *conn->stream;
  auto& fb = conn->buf;
  // Clears leftovers so a reused connection parses from a clean buffer.
  fb.clear();

  // The request body goes out from its own coroutine so that a response can be read (and
  // interim responses passed on) while the body is still being sent.
  std::shared_ptr<WriterState> st;
  if (x.mode == BodyMode::kNone) {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(x.head), kTuple);
    if (ec) {
      stream.close();
      res.outcome = Outcome::kFailed;
      res.error = x.cancel.isCancelled() ? "context canceled" : errorText(ec);
      // A write failing on a reused connection may mean the upstream closed it while idle, so the
      // caller may retry.
      res.retryable = conn->reused;
      co_return res;
    }
  } else {
    st = std::make_shared<WriterState>(ex);
    // The completion handler runs whether the writer returned or threw, so finished and the single
    // done message are always delivered.
    asio::co_spawn(ex,
                   writeRequestBody(conn, st, x.head, x.in.body, x.mode, x.length, x.expect,
                                    x.opts.expectContinueTimeout),
                   [st](std::exception_ptr) {
                     st->finished = true;
                     st->done.try_send(error_code{});
                   });
  }
  // Ends the body writer (closing the connection if it still runs) and waits for it.
  auto stopWriter = [&](bool closeConn) -> asio::awaitable<void> {
    if (!st) co_return;
    st->go.try_send(error_code{}, false);
    if (closeConn || !st->finished) stream.close();
    co_await st->done.async_receive(kTuple);
  };

  std::optional<http::response_parser<http::buffer_body>> p;
  int interim = 0;
  for (;;) {
    // A fresh parser for each response, since every interim response is a complete message.
    p.emplace();
    p->header_limit(kMaxResponseHeader);
    p->body_limit(boost::none);
    // A HEAD response has no body whatever its Content-Length says.
    if (x.isHead) p->skip(true);
    auto [ec, n] = co_await http::async_read_header(stream, fb, *p, kTuple);
    if (ec) {
      bool gotSome = interim > 0 || p->got_some() || fb.size() > 0;
      co_await stopWriter(true);
      res.outcome = Outcome::kFailed;
      if (x.cancel.isCancelled()) {
        res.error = "context canceled";
      } else if (st && !st->bodyError.empty()) {
        res.error = st->bodyError;
      } else {
        res.error = errorText(ec, &fb);
      }
      // Retry only on a reused connection where nothing came back and no body byte was read.
      res.retryable = conn->reused && !gotSome && !(st && st->bodyTouched);
      co_return res;
    }
    int code = p->get().result_int();
    if (code >= 100 && code < 200 && code != 101) {
      // A 100 releases a writer waiting on Expect.
      if (code == 100 && st) st->go.try_send(error_code{}, true);
      if (++interim > kMaxInterim) {
        co_await stopWriter(true);
        res.outcome = Outcome::kFailed;
        res.error = "too many interim responses";
        co_return res;
      }
      // Interim headers go out with the interim status only.
      Fields saved = x.w.header();
      for (const auto& f : p->get()) x.w.header().insert(f.name(), f.name_string(), f.value());
      error_code wec;
      co_await x.w.writeHeader(code, wec);
      x.w.header() = std::move(saved);
      continue;
    }
    break;
  }
  auto& resp = p->get();
  int code = resp.result_int();
  // For a writer still waiting on 100-continue, a 2xx final status lets the body go and anything
  // else withholds it.
  if (st) st->go.try_send(error_code{}, code < 300);

  if (code == 101) {
    // Waits for the writer without closing the stream, which the upgrade still needs; reqUp comes
    // from the outbound header, after rewrite.
    co_await stopWriter(false);
    std::string reqUp = upgradeType(x.out.header);
    co_return co_await runUpgrade(x, conn, *p, reqUp);
  }

  // Announce the response's trailers, and copy the end-to-end headers.
  std::string trailerNames;
  // Trailer is hop-by-hop and skipped by the copy below, so its tokens are joined here and
  // re-added; e.g. "Trailer: Grpc-Status" reaches the client.
  forEachToken(resp, "Trailer", [&](std::string_view t) {
    if (!trailerNames.empty()) trailerNames += ", ";
    trailerNames.append(t);
  });
  // Fields counted before the body is parsed; the parser appends trailers after these, which the
  // loop near the end relies on.
  std::size_t headFields = static_cast<std::size_t>(std::distance(resp.begin(), resp.end()));
  {
    std::vector<std::string> named;
    // Fields named in Connection are hop-by-hop too and are not copied.
    forEachToken(resp, "Connection", [&](std::string_view t) { named.emplace_back(t); });
    auto& wh = x.w.header();
    for (const auto& f : resp) {
      auto name = f.name_string();
      bool hop = std::any_of(kHopHeaders.begin(), kHopHeaders.end(),
                             [&](std::string_view h) { return beast::iequals(h, name); }) ||
                 std::any_of(named.begin(), named.end(),
                             [&](const std::string& h) { return beast::iequals(h, name); });
      if (!hop) wh.insert(f.name(), name, f.value());
    }
    if (!trailerNames.empty()) wh.insert(http::field::trailer, trailerNames);
  }

  bool aborted = false;
  error_code wec;
  co_await x.w.writeHeader(code, wec);
  // The head goes out at once, unless body bytes already arrived with it: then it leaves
  // together with them in one write a moment later, never held back for the network.
  const bool bodyBuffered = !p->is_done() && fb.size() > 0;
  if (!wec && !bodyBuffered) co_await x.w.flush(wec);
  // A failure to send the header means the client is gone or broken; nothing more can be reported,
  // so the exchange aborts.
  if (wec) aborted = true;

  if (!aborted && !p->is_done()) {
    std::optional<std::uint64_t> expected;
    if (auto len = p->content_length()) expected = *len;
    auto buf = copyBuffer(expected);
    while (!p->is_done()) {
      // The parser reads through `fb`, whose free space sets the size of each read: a buffer
      // left small by the head would cut the body into tiny reads and as many flushed writes.
      if (fb.capacity() - fb.size() < buf.size()) fb.reserve(fb.size() + buf.size());
      resp.body().data = buf.data();
      resp.body().size = buf.size();
      auto [rec, rn] = co_await http::async_read_some(stream, fb, *p, kTuple);
      // need_buffer means the body buffer was filled, not a failure.
      if (rec == http::error::need_buffer) rec = {};
      // The parser lowers body().size by what it stored, so the difference is the byte count:
      // 16384 offered and 10000 left gives 6384.
      std::size_t got = buf.size() - resp.body().size;
      if (got > 0) {
        co_await x.w.write(asio::const_buffer(buf.data(), got), wec);
        // Each piece is flushed at once so streamed responses reach the client without delay.
        if (!wec) co_await x.w.flush(wec);
        if (wec) {
          aborted = true;
          break;
        }
        buf.used(got);
      }
      // A read error after the status went out cannot be reported as a 502, so the client
      // connection is dropped.
      if (rec) {
        aborted = true;
        break;
      }
    }
  }
  if (aborted) {
    co_await stopWriter(true);
    res.outcome = Outcome::kAbort;
    co_return res;
  }

  // Fields the parser added after the head are the trailers.
  std::size_t i = 0;
  for (const auto& f : resp) {
    if (i++ < headFields) continue;
    x.w.trailers().insert(f.name(), f.name_string(), f.value());
  }

  // Reuse needs keep-alive from the upstream, no Connection: close in the request, and no
  // unexplained bytes left in the buffer.
  bool reuse = p->keep_alive() && !x.outClose && fb.size() == 0;
  if (st) {
    co_await stopWriter(false);
    reuse = reuse && st->complete;
  }
  // A cancelled exchange's connection may already be closed by CancelState, so it is never pooled.
  if (reuse && !x.cancel.isCancelled()) {
    res.keep = std::move(conn);
  } else {
    stream.close();
  }
  co_return res;
}

}  // namespace

asio::awaitable<void> ReverseProxy::serve(ResponseWriter& w, Request& in) {
  auto cancel = std::make_shared<CancelState>();
  struct GoneGuard {
    ClientGone* gone;
    // Clears the callback on every exit so ClientGone never calls into a finished exchange; the
    // lambda's copy of cancel keeps it alive meanwhile.
    ~GoneGuard() {
      if (gone) gone->onGone(nullptr);
    }
  } guard{in.gone};
  if (in.gone) in.gone->onGone([cancel] { cancel->fire(); });

  // Error texts are built into this named string before the hook is awaited: g++ 12
  // mishandles temporaries inside co_await expressions.
  std::string failure;

  std::string reqUp = upgradeType(in.header);
  if (!text::isAsciiPrintable(reqUp)) {
    failure = "client tried to switch to invalid protocol " + text::quote(reqUp);
    co_await reportError(opts_, w, in, failure);
    co_return;
  }

  OutboundRequest out;
  // The method text as received wins, so extension methods pass through unchanged.
  out.method = in.methodText.empty() ? std::string(http::to_string(in.method)) : in.methodText;
  out.target = originForm(in.target);
  out.urlHost = in.host;
  out.host = in.host;
  for (const auto& f : in.header) {
    // Host is left out here and written as the head's first field from out.host.
    if (f.name() != http::field::host) out.header.insert(f.name(), f.name_string(), f.value());
  }
  removeHopByHop(out.header);
  // TE is hop-by-hop, but "trailers" is passed on so the upstream may still send trailers.
  if (hasToken(in.header, "Te", "trailers")) out.header.set(http::field::te, "trailers");
  if (!reqUp.empty()) {
    // Upgrade and Connection were removed as hop-by-hop and are re-added only for a requested
    // protocol switch.
    out.header.set(http::field::connection, "Upgrade");
    out.header.set(http::field::upgrade, reqUp);
  }
  for (auto n : kForwardingHeaders) out.header.erase(n);
  if (auto q = out.target.find('?'); q != std::string::npos) {
    std::string_view query = std::string_view(out.target).substr(q + 1);
    if (queryNeedsRebuild(query)) {
      std::string rebuilt = rebuildQuery(query);
      out.target.resize(q);
      if (!rebuilt.empty()) out.target += "?" + rebuilt;
    }
  }
  // Runs after all defaults, so the hook can change method, target, hosts, scheme and headers.
  if (opts_.rewrite) opts_.rewrite(in, out);

  // The request head.
  Exchange x{opts_, w, in, out, *cancel, BodyMode::kNone, 0, false, false, false, {}};
  if (in.body) {
    if (in.body->chunked()) {
      x.mode = BodyMode::kChunked;
    } else if (auto n = in.body->contentLength(); n && *n > 0) {
      x.mode = BodyMode::kLength;
      x.length = *n;
    }
  }
  const std::string host = out.host.empty() ? out.urlHost : out.host;
  if (out.target.empty()) out.target = "/";
  // The first problem found is reported; the field loop below still runs but records a new problem
  // only while none is set.
  std::string bad;
  if (!validToken(out.method)) {
    bad = "invalid method " + text::quote(out.method);
  } else if (!validTarget(out.target)) {
    bad = "invalid request target " + text::quote(out.target);
  } else if (host.empty()) {
    bad = "no Host in request URL";
  } else if (!validFieldValue(host) || host.find(' ') != std::string::npos) {
    bad = "invalid Host header " + text::quote(host);
  }
  std::string& head = x.head;
  head.reserve(256);
  head.append(out.method).append(" ").append(out.target).append(" HTTP/1.1\r\nHost: ");
  head.append(host).append("\r\n");
  for (const auto& f : out.header) {
    auto name = f.name_string();
    // Framing fields are regenerated below from the body mode, so the client's values are never
    // forwarded.
    if (beast::iequals(name, "Host") || beast::iequals(name, "Content-Length") ||
        beast::iequals(name, "Transfer-Encoding") || beast::iequals(name, "Trailer")) {
      continue;
    }
    if (bad.empty() && !validToken(name)) bad = "invalid header field name " + text::quote(name);
    if (bad.empty() && !validFieldValue(f.value())) {
      bad = "invalid header field value for " + text::quote(name);
    }
    head.append(name).append(": ").append(f.value()).append("\r\n");
  }
  if (!bad.empty()) {
    failure = bad;
    co_await reportError(opts_, w, in, failure);
    co_return;
  }
  if (x.mode == BodyMode::kLength) {
    head.append("Content-Length: ").append(std::to_string(x.length)).append("\r\n");
  } else if (x.mode == BodyMode::kChunked) {
    head.append("Transfer-Encoding: chunked\r\n");
    std::string announce;
    // Chunked requests announce the client's own Trailer tokens, matching what writeRequestBody
    // sends.
    forEachToken(in.header, "Trailer", [&](std::string_view t) {
      if (!announce.empty()) announce += ", ";
      announce.append(t);
    });
    if (!announce.empty()) head.append("Trailer: ").append(announce).append("\r\n");
  } else if (out.method == "POST" || out.method == "PUT" || out.method == "PATCH") {
    // These methods carry content, so an empty one is declared rather than left implied.
    head.append("Content-Length: 0\r\n");
  }
  head.append("\r\n");

  // Expect is only honoured when there is a body to hold back.
  x.expect = x.mode != BodyMode::kNone && beast::iequals(out.header["Expect"], "100-continue");
  x.isHead = out.method == "HEAD";
  x.outClose = hasToken(out.header, "Connection", "close");
  const bool idempotent = out.method == "GET" || out.method == "HEAD" || out.method == "OPTIONS" ||
                          out.method == "TRACE";
  // Pool key from scheme and URL host; the Host header value does not affect it.
  const std::string key = out.scheme + "://" + out.urlHost;

  // At most two rounds: the continue below only happens in round 0, and round 1 always dials a new
  // connection.
  for (int round = 0;; ++round) {
    if (cancel->isCancelled()) {
      failure = "context canceled";
      co_await reportError(opts_, w, in, failure);
      co_return;
    }
    ConnPtr conn = round == 0 ? pool_->take(key) : nullptr;
    if (!conn) {
      if (!opts_.dial) {
        failure = "no dialer";
        co_await reportError(opts_, w, in, failure);
        co_return;
      }
      auto [err, s] = co_await opts_.dial();
      // A stream returned with an error is closed before the failure is reported.
      if (!err.empty() || !s) {
        if (s) s->close();
        failure = err.empty() ? "dial failed" : err;
        co_await reportError(opts_, w, in, failure);
        co_return;
      }
      conn = std::make_shared<Conn>();
      conn->stream = std::move(s);
      conn->key = key;
    }
    cancel->attach(conn->stream);
    AttemptResult r = co_await attempt(x, conn);
    // Drops this frame's reference, so the connection lives on only through r.keep.
    conn.reset();
    // Detached so a client leaving later cannot close a connection that went back to the pool.
    cancel->attach(nullptr);
    switch (r.outcome) {
      case Outcome::kDone:
        if (r.keep) pool_->put(std::move(r.keep));
        co_return;
      case Outcome::kAbort:
        // The response was already started, so the server drops the client connection instead of
        // writing an error.
        throw AbortHandler();
      case Outcome::kFailed:
        // A kept connection may have been closed by the upstream just as it was reused:
        // try once more on a new one when nothing was received and no body was consumed.
        if (r.retryable && round == 0 && (idempotent || x.mode == BodyMode::kNone) &&
            !cancel->isCancelled()) {
          continue;
        }
        failure = r.error;
        co_await reportError(opts_, w, in, failure);
        co_return;
    }
  }
}

}  // namespace web
