/*
 * Runs an HTTP/1.1 server over plain TCP or TLS: an accept loop gives each socket its own strand
 * and spawns a connection coroutine that serves requests one after another through a Beast header
 * parser, a handler call and a response writer. The writer holds small bodies back so it can
 * declare a Content-Length, and otherwise falls back to chunked framing or to closing the
 * connection. Handlers that run past kWatchDelay are queued on a server-wide list; a ticker then
 * posts a notice to each of them, and a one-byte socket peek signals ClientGone if the client
 * drops. Hijacking hands the stream to the handler, wrapped in HandoffStream when a TLS read of
 * the watch is still pending. Server::close posts the closing of every acceptor and connection to
 * its own executor.
 */
#include "http/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
// GCC 12 reports a false "maybe uninitialized" inside boost::optional in Beast's parser.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#pragma GCC diagnostic pop

#include "common/text.h"
#include "net/strand.h"
#include "net/tcp.h"
#include "net/tls.h"

namespace web {

namespace {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Parser = http::request_parser<http::buffer_body>;
// Makes each co_await return an (error, results) tuple instead of throwing, so every caller tests
// the error itself.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Body bytes held back before the header goes out, so that a small response gets a
// Content-Length; also the coalescing size of later writes.
constexpr std::size_t kWriteBuffer = 4096;
// Unread request body the server will still read past to keep a connection alive.
constexpr std::size_t kMaxDrain = 256 * 1024;
// Room prepared in buffer_ for the read that waits for the first bytes of the next request on an
// idle connection.
constexpr std::size_t kReadChunk = 4096;
// Room kept in the read buffer while a request body streams in.
constexpr std::size_t kBodyReadChunk = 32 * 1024;
// How long a handler runs before the server starts watching its client's socket, and how
// often it looks. Most requests are answered well within this, and a watch costs a system
// call per request (Asio tries a read before it queues one), so only the slow ones pay.
constexpr std::chrono::milliseconds kWatchDelay{50};

// Error category for ServerErrc values; any value outside the listed cases gets the generic text.
class ServerCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "web.server"; }
  std::string message(int ev) const override {
    switch (static_cast<ServerErrc>(ev)) {
      case ServerErrc::bodyNotAllowed:
        return "http: request method or response status code does not allow body";
      case ServerErrc::contentLength:
        return "http: wrote more than the declared Content-Length";
      case ServerErrc::hijacked:
        return "http: connection has been hijacked";
      case ServerErrc::alreadyWritten:
        return "http: response already written";
      case ServerErrc::badStatus:
        return "http: invalid status code";
    }
    return "http: unknown error";
  }
};

// 1xx, 204 and 304 responses carry no body; for example 200 and 404 allow one, 204 does not.
bool bodyAllowedForStatus(int code) {
  return !(code >= 100 && code < 200) && code != 204 && code != 304;
}

// Builds, for example, "HTTP/1.1 404 Not Found\r\n". %03d pads the code to three digits, and a
// code with no reason text gets "status code N" instead.
void appendStatusLine(std::string& line, int code) {
  auto text = statusText(code);
  char num[8];
  std::snprintf(num, sizeof num, "%03d", code);
  line += "HTTP/1.1 ";
  line += num;
  line += ' ';
  if (text.empty()) {
    line += "status code ";
    line += std::to_string(code);
  } else {
    line += text;
  }
  line += "\r\n";
}

// The weekday, day of month, month name, four-digit year and time of day, all in UTC. gmtime_r
// writes into the local tm, not into a shared static buffer, so several threads can call this at
// once.
std::string httpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

// Field values must not break the header framing.
void appendFieldValue(std::string& out, std::string_view v) {
  // Each CR or LF becomes a space, so a value can neither end its field line early nor start
  // another field.
  for (char c : v) out += (c == '\r' || c == '\n') ? ' ' : c;
}

// The status line, the fields and the blank line that ends a response head, built in one
// string sized up front.
std::string headText(int code, const Fields& f) {
  // 64 bytes is room for the status line and the closing blank line. Each field adds its name, its
  // value and the four bytes of ": " and CRLF; replacing CR and LF keeps the value's length
  // unchanged.
  std::size_t size = 64;
  for (const auto& field : f) size += field.name_string().size() + field.value().size() + 4;
  std::string out;
  out.reserve(size);
  appendStatusLine(out, code);
  for (const auto& field : f) {
    out += field.name_string();
    out += ": ";
    appendFieldValue(out, field.value());
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

// Strings of different lengths never match. The cast to unsigned char keeps tolower defined for
// bytes above 0x7F.
bool asciiIEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Calls fn for each comma-separated, trimmed token of every value of a field.
template <class Fn>
void forEachToken(const Fields& f, http::field name, Fn fn) {
  // For example, the two values "keep-alive, Upgrade" and " close" give the tokens keep-alive,
  // Upgrade and close; empty pieces such as the one between ",," are skipped.
  auto range = f.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view v = it->value();
    while (!v.empty()) {
      auto comma = v.find(',');
      auto tok = v.substr(0, comma);
      while (!tok.empty() && (tok.front() == ' ' || tok.front() == '\t')) tok.remove_prefix(1);
      while (!tok.empty() && (tok.back() == ' ' || tok.back() == '\t')) tok.remove_suffix(1);
      if (!tok.empty()) fn(tok);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
}

bool hasToken(const Fields& f, http::field name, std::string_view token) {
  bool found = false;
  // Once found is true it stays true; the remaining tokens are still visited.
  forEachToken(f, name, [&](std::string_view t) { found = found || asciiIEquals(t, token); });
  return found;
}

// Only one Content-Length made purely of digits counts; a duplicate, an empty value, a sign or a
// space gives nullopt. The 19-digit cap keeps n*10 within uint64_t: the largest allowed value,
// nineteen nines, is about 1e19, below 2^64 (about 1.8e19).
std::optional<std::uint64_t> parseContentLength(const Fields& f) {
  if (f.count(http::field::content_length) != 1) return std::nullopt;
  std::string_view v = f[http::field::content_length];
  if (v.empty() || v.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// All of Beast's HTTP errors share one category, so end_of_stream and partial_message also count
// here; callers exclude those two themselves.
bool isParseError(const error_code& ec) {
  return ec.category() == beast::http::make_error_code(http::error::bad_target).category();
}

// A first TLS record that reads like an HTTP request line.
bool looksLikeHttp(std::string_view head) {
  // Only the first five bytes are compared, which is why the caller requires at least five bytes
  // read.
  static constexpr std::string_view kStarts[] = {"GET /", "HEAD ", "POST ", "PUT /", "OPTIO"};
  for (auto s : kStarts) {
    if (head.substr(0, 5) == s) return true;
  }
  return false;
}

// The handler is posted rather than called inline, so a readSome never completes inside the call
// that started it.
void completeLater(net::IoHandler h, const net::AnyStream::executor_type& fallback, error_code ec,
                   std::size_t n) {
  asio::post(fallback, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
}

}  // namespace

// The function-local static gives a single category object, and error_code compares categories by
// that object.
const boost::system::error_category& serverCategory() {
  static const ServerCategory cat;
  return cat;
}

error_code make_error_code(ServerErrc e) {
  return error_code(static_cast<int>(e), serverCategory());
}

// Writes a local-time stamp in year/month/day hour:minute:second form, then the message, to
// standard error (fd 2).
void writeDiagLine(std::string_view msg) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[80];  // room for any int the format could print
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line = stamp;
  line += msg;
  line += '\n';
  // One write so that lines from several threads do not interleave.
  auto r = ::write(2, line.data(), line.size());
  (void)r;
}

namespace detail {

// Watches the client's socket while the handler works, to learn when the client goes away.
// It waits for readability (which can be cancelled) and peeks: end of stream or an error
// means gone; plain bytes stay in the socket for the next request. Over TLS a record must be
// read to tell a close_notify from data, so it then reads once through TLS; bytes it gets
// belong to the next request.
struct BgRead {
  // True while the peek or the TLS read of a watch is outstanding; waitBg loops until it clears.
  bool inFlight = false;
  bool reading = false;  // the TLS read, which cannot be taken back, is running
  // Set by stopBg before it cancels, so the peek's completion is treated as stopped even when it
  // was already queued.
  bool stopped = false;
  asio::cancellation_signal cancel;
  // Target of the one-byte peek; with message_peek the byte stays in the socket.
  char probe = 0;
  // Bytes from the TLS read: n received and pos already passed on, so left() is what remains.
  std::array<char, 1024> buf{};
  std::size_t n = 0;
  std::size_t pos = 0;
  // Eof or a socket error here means the client went away; after a TLS read it holds that read's
  // result.
  error_code ec;
  // Run on the strand when a watch ends. Conn::run points it at bgFinished; a HandoffStream
  // replaces it after a hand-over.
  std::function<void()> onDone;
  // Used once the connection was handed over: a read waiting for this one to end, and the
  // stream kept alive until the read completes.
  asio::mutable_buffer waitBuf;
  // optional: Asio 1.81's any_completion_handler move assignment recurses without end, so
  // handlers are only ever move-constructed.
  std::optional<net::IoHandler> waiter;
  net::AnyStreamPtr keepAlive;
  std::size_t left() const { return n - pos; }
};

// A hijacked connection whose background read was still running: reads first return what
// that read gets, then go to the stream.
class HandoffStream final : public net::AnyStream {
 public:
  // The new onDone runs when the pending TLS read ends. A stream parked in keepAlive is destroyed
  // in a posted task, after that read's completion has returned, and a readSome waiting meanwhile
  // gets its bytes or error.
  HandoffStream(net::AnyStreamPtr inner, std::shared_ptr<BgRead> bg)
      : inner_(std::move(inner)), bg_(std::move(bg)) {
    BgRead* b = bg_.get();
    auto ex = inner_->get_executor();
    bg_->onDone = [b, ex] {
      if (b->keepAlive) {
        asio::post(ex, [p = std::move(b->keepAlive)] {});
      }
      if (!b->waiter) return;
      net::IoHandler h(std::move(*b->waiter));
      b->waiter.reset();
      deliver(*b, b->waitBuf, std::move(h), ex);
    };
  }
  ~HandoffStream() override {
    if (bg_->inFlight) {
      // The pending read still uses the stream: close it and let the read's completion
      // release it.
      inner_->close();
      bg_->keepAlive = std::move(inner_);
      // Clearing waiter means onDone will not complete a reader of this destroyed object.
      bg_->waiter.reset();
    }
  }

  executor_type get_executor() override { return inner_->get_executor(); }
  // While the read runs, the caller's handler is parked. Afterwards leftover bytes come first,
  // then the stored error once, then the inner stream.
  void readSome(asio::mutable_buffer buf, net::IoHandler handler) override {
    if (bg_->inFlight) {
      bg_->waitBuf = buf;
      bg_->waiter.emplace(std::move(handler));
      return;
    }
    // Example: 10 bytes left and eof stored. The first read gets the 10 bytes; the second, with
    // none left, sets ecDelivered_ and gets eof; the third goes to the inner stream.
    if (bg_->left() > 0 || (bg_->ec && !ecDelivered_)) {
      if (bg_->left() == 0) ecDelivered_ = true;
      deliver(*bg_, buf, std::move(handler), inner_->get_executor());
      return;
    }
    inner_->readSome(buf, std::move(handler));
  }
  void writeSome(const net::ConstBuffers& bufs, net::IoHandler handler) override {
    inner_->writeSome(bufs, std::move(handler));
  }
  void shutdownSend() override { inner_->shutdownSend(); }
  void close() override { inner_->close(); }
  bool peerClosed() const override { return inner_->peerClosed(); }
  std::string remoteAddress() const override { return inner_->remoteAddress(); }
  std::string localAddress() const override { return inner_->localAddress(); }

 private:
  // Copies as many stored bytes as fit in buf. With none left it reports the stored error, or eof
  // when the read ended without one.
  static void deliver(BgRead& b, asio::mutable_buffer buf, net::IoHandler h,
                      const executor_type& ex) {
    if (b.left() > 0) {
      auto k = std::min(b.left(), buf.size());
      std::memcpy(buf.data(), b.buf.data() + b.pos, k);
      b.pos += k;
      completeLater(std::move(h), ex, {}, k);
      return;
    }
    completeLater(std::move(h), ex, b.ec ? b.ec : asio::error::eof, 0);
  }

  net::AnyStreamPtr inner_;
  std::shared_ptr<BgRead> bg_;
  bool ecDelivered_ = false;
};

// One accepted connection, working only on its own strand. run drives loop, which serves requests
// one at a time until an error, a close or a hand-over. Writer and Body route the handler's calls
// back to the members here.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  using Strand = asio::any_io_executor;  // a strand

  Conn(std::shared_ptr<Server::Impl> srv, Strand strand, tcp::socket sock);
  ~Conn();

  static asio::awaitable<void> run(std::shared_ptr<Conn> self);
  void closeNow();
  const Strand& strand() const { return strand_; }

 private:
  // The ResponseWriter passed to the handler. header() and trailers() are the connection's own
  // fields, which serveOne clears before each request.
  class Writer final : public ResponseWriter {
   public:
    explicit Writer(Conn& c) : c_(c) {}
    Fields& header() override { return c_.respHeader_; }
    Fields& trailers() override { return c_.respTrailers_; }
    asio::awaitable<void> writeHeader(int code, error_code& ec) override {
      return c_.writeHeader(code, ec);
    }
    asio::awaitable<std::size_t> write(asio::const_buffer data, error_code& ec) override {
      return c_.writeBody(data, ec);
    }
    asio::awaitable<void> flush(error_code& ec) override { return c_.flush(ec); }
    Hijacked hijack(error_code& ec) override { return c_.hijack(ec); }
    using ResponseWriter::write;

   private:
    Conn& c_;
  };

  // The request body as the handler sees it; contentLength and chunked report what the parser
  // found in the head.
  class Body final : public BodyReader {
   public:
    explicit Body(Conn& c) : c_(c) {}
    asio::awaitable<std::size_t> read(asio::mutable_buffer buf, error_code& ec) override {
      return c_.readBody(buf, ec);
    }
    std::optional<std::uint64_t> contentLength() const override {
      auto cl = c_.parser_->content_length();
      return cl ? std::optional<std::uint64_t>(*cl) : std::nullopt;
    }
    bool chunked() const override { return c_.parser_->chunked(); }
    const Fields& trailers() const override { return c_.reqTrailers_; }

   private:
    Conn& c_;
  };

  asio::awaitable<void> loop();
  asio::awaitable<bool> tlsHandshake();
  asio::awaitable<bool> serveOne();
  asio::awaitable<void> writeError(int code, std::string_view detail);
  asio::awaitable<bool> drainBody();
  asio::awaitable<void> closeConn();

  asio::awaitable<void> writeHeader(int code, error_code& ec);
  asio::awaitable<std::size_t> writeBody(asio::const_buffer data, error_code& ec);
  asio::awaitable<void> flush(error_code& ec);
  asio::awaitable<void> finishResponse();
  asio::awaitable<void> output(bool final, asio::const_buffer extra, error_code& ec);
  asio::awaitable<void> writeRaw(std::span<const asio::const_buffer> bufs, error_code& ec);
  std::string buildHeader(bool final, std::size_t pendingLen);
  std::string trailerText() const;
  Hijacked hijack(error_code& ec);
  asio::awaitable<std::size_t> readBody(asio::mutable_buffer buf, error_code& ec);
  void collectTrailers();

  void arm(std::chrono::milliseconds d);
  void disarm();
  void waitDeadline();
  void startBg();
  void watchDue(std::uint64_t seq);
  void bgReadable();
  void stopBg();
  void bgFinished();
  asio::awaitable<void> waitBg();
  void takeBgData();
  void fireGone();
  void forget();

  std::shared_ptr<Server::Impl> srv_;
  Strand strand_;
  net::AnyStreamPtr stream_;
  // Non-owning pointers into stream_: tls_ serves the handshake and the TLS shutdown, rawSock_ the
  // raw peeks.
  net::TlsStream* tls_ = nullptr;
  tcp::socket* rawSock_ = nullptr;
  bool tlsUp_ = false;
  std::string remote_;
  std::string local_;
  // The connection's one deadline. The timer is left waiting when the deadline moves later
  // (each request moves it several times) and re-aimed when it fires early.
  asio::steady_timer deadline_;
  // time_point::max() means no deadline; the timer, when it fires, then does nothing.
  std::chrono::steady_clock::time_point deadlineAt_ = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point timerAt_;  // where the waiting timer is aimed
  bool timerWaiting_ = false;
  // Set once the deadline has closed the stream; it picks the handshake error text and makes
  // closeConn skip lingering.
  bool timedOut_ = false;
  // Never fires on time: waitBg waits on it at time max, and bgFinished cancels it to wake the
  // waiter.
  asio::steady_timer bgWake_;
  // Shared with the watch's completion handlers and with a HandoffStream, so it outlives the
  // connection while a read is pending.
  std::shared_ptr<BgRead> bg_ = std::make_shared<BgRead>();
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  // The number of fields in the request head; collectTrailers treats every field after these as a
  // trailer.
  std::size_t headerFieldCount_ = 0;

  // Links in the server's list of handlers not yet watched (guarded by the server's mutex).
  friend struct Server::Impl;
  Conn* watchPrev_ = nullptr;
  Conn* watchNext_ = nullptr;
  bool watchLinked_ = false;
  // When the link was made; tick compares it with now minus kWatchDelay.
  std::chrono::steady_clock::time_point watchSince_;
  std::uint64_t watchSeq_ = 0;  // the request the link stands for; written under the lock
  bool watchDue_ = false;       // the current handler has run long enough to be watched

  bool serverClosed_ = false;
  bool hard_ = false;  // close without lingering
  bool handlerRunning_ = false;
  bool hijacked_ = false;
  // Set while the response is built or finished when the connection cannot carry another request;
  // serveOne then ends the loop.
  bool closeAfter_ = false;

  // The request being served.
  unsigned version_ = 11;
  bool isHead_ = false;
  bool wantClose_ = false;
  // The client sent Expect: 100-continue and its body was not yet parsed.
  bool expectContinue_ = false;
  bool continueSent_ = false;
  // The first failure of a body read; later reads return it, and drainBody gives up at once.
  error_code bodyErr_;
  Fields reqTrailers_;
  // A new one for each request; fireGone signals it while the handler runs.
  std::unique_ptr<ClientGone> gone_;

  // Its response.
  Fields respHeader_;
  Fields respTrailers_;
  // 0 until a final status is chosen; the first write, flush or the end of the handler makes it
  // 200.
  int status_ = 0;
  bool headerSent_ = false;
  bool bodyAllowed_ = true;
  bool chunked_ = false;
  // The Content-Length the head declared; writeBody checks accepted_ against it.
  std::optional<std::uint64_t> declaredLen_;
  std::uint64_t accepted_ = 0;
  // Body bytes held back, up to kWriteBuffer, before the next write goes out.
  std::string pending_;
  // Set by the first failed write; later writes fail at once, and the connection then closes hard.
  error_code writeErr_;

  Writer writer_{*this};
  Body body_{*this};
};

}  // namespace detail

// State shared by the server, its accept loops and its connections. mu guards closed, listeners,
// conns and the links of the watch list.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  asio::any_io_executor ex;
  Handler handler;
  ServerOptions opt;
  std::mutex mu;
  bool closed = false;
  std::vector<std::shared_ptr<tcp::acceptor>> listeners;
  // Weak pointers, so the map does not keep a connection alive; close locks each to reach its
  // strand.
  std::map<detail::Conn*, std::weak_ptr<detail::Conn>> conns;

  // Handlers waiting to be watched, oldest first (their start times only grow), and the one
  // timer that walks them while any are waiting.
  detail::Conn* watchHead = nullptr;
  detail::Conn* watchTail = nullptr;
  bool tickerArmed = false;
  std::optional<asio::any_io_executor> tickerStrand;  // set by the constructor
  // Touched only on tickerStrand.
  std::optional<asio::steady_timer> ticker;

  void watchLater(detail::Conn* c);  // on the connection's strand
  void unwatch(detail::Conn* c);     // on the connection's strand, or from its destructor
  void unlinkLocked(detail::Conn* c);
  void armTicker();  // on the ticker's strand
  void tick();       // on the ticker's strand

  void diag(std::string_view msg) {
    if (opt.diag) {
      opt.diag(msg);
    } else {
      writeDiagLine(msg);
    }
  }
};

// Appends c at the tail with the current time and a new sequence number. If c was already linked
// it moves to the tail.
void Server::Impl::watchLater(detail::Conn* c) {
  bool arm = false;
  {
    std::lock_guard lk(mu);
    if (c->watchLinked_) unlinkLocked(c);
    ++c->watchSeq_;  // written under the lock: the ticker reads it
    c->watchSince_ = std::chrono::steady_clock::now();
    c->watchLinked_ = true;
    c->watchPrev_ = watchTail;
    c->watchNext_ = nullptr;
    (watchTail ? watchTail->watchNext_ : watchHead) = c;
    watchTail = c;
    // The arm flag is decided under the lock, so only one caller posts armTicker when several
    // connections add themselves at once; the ticker itself is touched only on its strand.
    if (!tickerArmed) arm = tickerArmed = true;
  }
  if (arm) {
    asio::post(*tickerStrand, [w = weak_from_this()] {
      if (auto self = w.lock()) self->armTicker();
    });
  }
}

void Server::Impl::unwatch(detail::Conn* c) {
  std::lock_guard lk(mu);
  if (c->watchLinked_) unlinkLocked(c);
}

// The caller holds mu. A null neighbour means c sat at that end, so the list's head or tail moves
// instead.
void Server::Impl::unlinkLocked(detail::Conn* c) {
  (c->watchPrev_ ? c->watchPrev_->watchNext_ : watchHead) = c->watchNext_;
  (c->watchNext_ ? c->watchNext_->watchPrev_ : watchTail) = c->watchPrev_;
  c->watchPrev_ = c->watchNext_ = nullptr;
  c->watchLinked_ = false;
}

// The wait holds only a weak pointer, so a firing after the server is gone does nothing, and so
// does a cancelled wait.
void Server::Impl::armTicker() {
  ticker->expires_after(kWatchDelay);
  ticker->async_wait([w = weak_from_this()](error_code ec) {
    if (ec) return;
    if (auto self = w.lock()) self->tick();
  });
}

// Pops every entry at least kWatchDelay old. For example, with a 50 ms delay and entries queued 70
// ms and 30 ms ago, the first is due; the loop stops at the second, since every later entry is
// younger. The ticker re-arms while entries remain.
void Server::Impl::tick() {
  const auto cutoff = std::chrono::steady_clock::now() - kWatchDelay;
  std::vector<std::pair<std::shared_ptr<detail::Conn>, std::uint64_t>> due;
  bool more = false;
  {
    std::lock_guard lk(mu);
    while (watchHead && watchHead->watchSince_ <= cutoff) {
      auto* c = watchHead;
      unlinkLocked(c);
      // A connection being destroyed waits on the lock to unlink itself; it needs no watch.
      if (auto sp = c->weak_from_this().lock()) due.emplace_back(std::move(sp), c->watchSeq_);
    }
    more = watchHead != nullptr;
    tickerArmed = more;
  }
  if (more) armTicker();
  // watchDue gets the sequence read under the lock. If the connection has since begun another
  // request, the numbers differ and the notice is dropped.
  for (auto& [c, seq] : due) {
    auto strand = c->strand();
    asio::post(strand, [c = std::move(c), seq = seq] { c->watchDue(seq); });
  }
}

namespace detail {

// Takes itself off the watch list, under the lock, before its memory goes.
Conn::~Conn() {
  srv_->unwatch(this);
}

// The endpoints are read before the socket moves into the stream; a failure leaves that text
// empty. With TLS options the stream is a TlsStream, otherwise a TcpStream, and rawSock_ points at
// the socket inside either one.
Conn::Conn(std::shared_ptr<Server::Impl> srv, Strand strand, tcp::socket sock)
    : srv_(std::move(srv)), strand_(std::move(strand)), deadline_(strand_), bgWake_(strand_) {
  error_code ec;
  auto rep = sock.remote_endpoint(ec);
  if (!ec) remote_ = net::formatEndpoint(rep);
  auto lep = sock.local_endpoint(ec);
  if (!ec) local_ = net::formatEndpoint(lep);
  if (srv_->opt.tls) {
    auto t = std::make_unique<net::TlsStream>(std::move(sock), *srv_->opt.tls);
    tls_ = t.get();
    rawSock_ = &t->socket();
    stream_ = std::move(t);
  } else {
    auto t = std::make_unique<net::TcpStream>(std::move(sock));
    rawSock_ = &t->socket();
    stream_ = std::move(t);
  }
}

// onDone holds a weak pointer because bg_ can outlive the connection through its pending handlers.
// An exception from loop counts as a hard close. closeConn runs in every case, then forget drops
// the connection from the server's map.
asio::awaitable<void> Conn::run(std::shared_ptr<Conn> self) {
  self->bg_->onDone = [w = std::weak_ptr<Conn>(self)] {
    if (auto c = w.lock()) c->bgFinished();
  };
  try {
    co_await self->loop();
  } catch (const std::exception& e) {
    self->srv_->diag(std::string("http: connection error from ") + self->remote_ + ": " + e.what());
    self->hard_ = true;
  }
  co_await self->closeConn();
  self->forget();
}

void Conn::forget() {
  std::lock_guard lk(srv_->mu);
  srv_->conns.erase(this);
}

// Runs on the strand for Server::close. It tells a running handler its client is gone and closes
// the stream, which makes pending reads and writes fail.
void Conn::closeNow() {
  serverClosed_ = true;
  fireGone();
  if (stream_) stream_->close();
}

// Acts only while a handler runs on a connection that still owns its stream.
void Conn::fireGone() {
  if (handlerRunning_ && !hijacked_ && gone_) gone_->fire();
}

// Example: the timer waits at now+5s and the new deadline is now+60s, so the timer stays. When it
// fires at 5s it finds the deadline later and re-aims at 60s. A deadline before the aim, say
// now+2s, re-aims right away.
void Conn::arm(std::chrono::milliseconds d) {
  deadlineAt_ = std::chrono::steady_clock::now() + d;
  // A waiting timer aimed no later than the new deadline wakes in time to re-aim itself.
  if (timerWaiting_ && timerAt_ <= deadlineAt_) return;
  waitDeadline();
}

// Leaves the timer waiting; when it fires it finds max and stops.
void Conn::disarm() {
  deadlineAt_ = std::chrono::steady_clock::time_point::max();
}

void Conn::waitDeadline() {
  timerAt_ = deadlineAt_;
  timerWaiting_ = true;
  deadline_.expires_at(timerAt_);  // cancels an earlier wait, whose handler then does nothing
  deadline_.async_wait([w = weak_from_this(), at = timerAt_](error_code ec) {
    auto c = w.lock();
    // The wait is stale if a later waitDeadline re-aimed the timer; only the newest wait acts.
    if (!c || c->timerAt_ != at || !c->timerWaiting_) return;
    c->timerWaiting_ = false;
    // Aborted, or disarmed meanwhile: the connection goes on with no deadline.
    if (ec || c->deadlineAt_ == std::chrono::steady_clock::time_point::max()) return;
    // The timer fired early because the deadline moved later, so it aims again.
    if (std::chrono::steady_clock::now() < c->deadlineAt_) {
      c->waitDeadline();
      return;
    }
    c->timedOut_ = true;
    if (c->stream_) c->stream_->close();
  });
}

// Drops a notice for an earlier request or for a finished handler. While the body is still
// unparsed the watch waits; readBody starts it once the parser is done, because reading the socket
// now would take body bytes.
void Conn::watchDue(std::uint64_t seq) {
  if (!handlerRunning_ || seq != watchSeq_) return;
  watchDue_ = true;
  if (parser_->is_done()) startBg();
}

void Conn::startBg() {
  // With bytes of a next request already buffered the client has not gone, and a read here
  // could not be taken back before that request is served.
  if (!stream_ || hijacked_ || bg_->inFlight || serverClosed_ || buffer_.size() > 0) return;
  // Fresh state for this watch; results from an earlier one are discarded.
  bg_->inFlight = true;
  bg_->reading = false;
  bg_->stopped = false;
  bg_->n = bg_->pos = 0;
  bg_->ec = {};
  // A one-byte peek, not a readiness wait: a wait re-arms the descriptor (epoll_ctl) each time
  // it is queued; the peek leaves the bytes of a next request in the socket.
  rawSock_->async_receive(
      asio::buffer(&bg_->probe, 1), tcp::socket::message_peek,
      asio::bind_cancellation_slot(
          bg_->cancel.slot(), asio::bind_executor(strand_, [st = bg_, w = weak_from_this()](
                                                               error_code ec, std::size_t) {
            // Cancelled, stopped, or the connection is gone: the watch ends without a verdict. ec
            // stays empty, so bgFinished signals nothing.
            auto c = w.lock();
            if (ec == asio::error::operation_aborted || st->stopped || !c) {
              st->inFlight = false;
              if (st->onDone) st->onDone();
              return;
            }
            // Data, the end or a failure: bgReadable tells which.
            c->bgReadable();
          })));
}

// The async peek only wakes this. A fresh non-blocking peek tells the cases apart: would block
// means a spurious wake, so watch again; 0 means end of stream; negative means a socket error.
// Bytes on plain TCP belong to the next request, so the watch ends with no error.
void Conn::bgReadable() {
  char probe;
  auto n = ::recv(rawSock_->native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    bg_->inFlight = false;
    startBg();  // woken without data: watch again
    return;
  }
  if (n <= 0) {
    bg_->inFlight = false;
    bg_->ec =
        n == 0 ? error_code(asio::error::eof) : error_code(errno, boost::system::system_category());
    if (bg_->onDone) bg_->onDone();
    return;
  }
  if (!tls_) {
    bg_->inFlight = false;
    if (bg_->onDone) bg_->onDone();
    return;
  }
  // From here stopBg no longer cancels, and the bytes the read decrypts land in bg_->buf.
  bg_->reading = true;
  stream_->async_read_some(asio::buffer(bg_->buf),
                           asio::bind_executor(strand_, [st = bg_](error_code ec, std::size_t n) {
                             st->inFlight = false;
                             st->reading = false;
                             st->ec = ec;
                             st->n = n;
                             st->pos = 0;
                             if (st->onDone) st->onDone();
                           }));
}

// A TLS read already under way is left to complete, and takeBgData later keeps its bytes.
void Conn::stopBg() {
  if (bg_->inFlight && !bg_->reading && !bg_->stopped) {
    bg_->stopped = true;
    bg_->cancel.emit(asio::cancellation_type::terminal);
  }
}

// An error from the watch means the client is gone. Cancelling bgWake_ wakes waitBg so it checks
// inFlight again.
void Conn::bgFinished() {
  if (bg_->ec) fireGone();
  bgWake_.cancel();
}

// Loops until inFlight clears; each wake comes from bgFinished cancelling the timer.
asio::awaitable<void> Conn::waitBg() {
  while (bg_->inFlight) {
    bgWake_.expires_at(asio::steady_timer::time_point::max());
    co_await bgWake_.async_wait(kTuple);
  }
}

// Moves bytes that a finished TLS read took ahead of the next request into buffer_, where the
// parser reads first; setting pos to n marks them used.
void Conn::takeBgData() {
  if (bg_->left() == 0) return;
  auto mb = buffer_.prepare(bg_->left());
  std::memcpy(mb.data(), bg_->buf.data() + bg_->pos, bg_->left());
  buffer_.commit(bg_->left());
  bg_->pos = bg_->n;
}

asio::awaitable<void> Conn::loop() {
  // A new connection gets the header time-out for the handshake and its first request.
  arm(srv_->opt.headerTimeout);
  if (tls_) {
    if (!co_await tlsHandshake()) co_return;
  }
  bool first = true;
  for (;;) {
    // Before each later request an empty buffer waits for a first byte under the idle time-out;
    // once bytes are there, the header time-out covers the rest of the head. Bytes left from the
    // previous read skip that wait.
    if (!first) {
      if (buffer_.size() == 0) {
        arm(srv_->opt.idleTimeout);
        auto [ec, n] = co_await stream_->async_read_some(buffer_.prepare(kReadChunk), kTuple);
        if (ec) {
          // A read error, a time-out or the client closing ends the connection without lingering.
          hard_ = true;
          co_return;
        }
        buffer_.commit(n);
      }
      arm(srv_->opt.headerTimeout);
    }
    first = false;
    if (!co_await serveOne()) co_return;
  }
}

asio::awaitable<bool> Conn::tlsHandshake() {
  // Peek at the first bytes: a plain HTTP request gets a readable answer instead of a
  // handshake failure.
  std::array<char, 576> first{};
  // Reads raw TCP first. The bytes are then passed to the handshake as input it has already
  // received, so none are lost.
  auto [ec, n] = co_await tls_->socket().async_read_some(asio::buffer(first), kTuple);
  std::string why;
  if (!ec && n >= 5 && looksLikeHttp(std::string_view(first.data(), n))) {
    static constexpr std::string_view kReply =
        "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
    co_await asio::async_write(tls_->socket(), asio::buffer(kReply), kTuple);
    error_code ignored;
    tls_->socket().shutdown(tcp::socket::shutdown_send, ignored);
    // The reply has been sent; the connection closes without lingering.
    hard_ = true;
    co_return false;
  }
  if (!ec)
    ec = co_await tls_->handshake(net::TlsStream::HandshakeType::server,
                                  asio::buffer(first.data(), n));
  if (!ec) {
    tlsUp_ = true;
    co_return true;
  }
  hard_ = true;
  // A close by the server is not logged.
  if (serverClosed_) co_return false;
  if (timedOut_) {
    why = "read tcp " + local_ + "->" + remote_ + ": i/o timeout";
  } else {
    why = net::tlsErrorText(ec);
  }
  srv_->diag("http: TLS handshake error from " + remote_ + ": " + why);
  co_return false;
}

// Writes a plain-text answer with Connection: close; for example 431 with no detail gives the body
// "431 Request Header Fields Too Large". No Content-Length is sent, so the body ends with the
// connection.
asio::awaitable<void> Conn::writeError(int code, std::string_view detail) {
  std::string text = std::to_string(code) + " " + std::string(statusText(code));
  std::string out;
  appendStatusLine(out, code);
  out += "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + text;
  if (!detail.empty()) {
    out += ": ";
    out += detail;
  }
  // The header time-out still running from the read would otherwise close the stream during this
  // write.
  disarm();
  auto [ec, n] = co_await asio::async_write(*stream_, asio::buffer(out), kTuple);
  (void)n;
  if (ec) hard_ = true;
}

// Serves one request: parses its head, checks the version, Host and Expect, runs the handler,
// finishes the response and decides whether the connection can carry another request. False ends
// the loop.
asio::awaitable<bool> Conn::serveOne() {
  // A new parser for each request. There is no body limit, since the handler streams the body
  // itself and drainBody caps what is skipped.
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(srv_->opt.maxHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
  parser_->body_limit(boost::none);
  {
    auto [ec, n] = co_await http::async_read_header(*stream_, buffer_, *parser_, kTuple);
    (void)n;
    if (ec) {
      // 431 for too large a head and 400 for a malformed one. end_of_stream and partial_message
      // mean the client stopped sending, so the connection just closes hard.
      if (ec == http::error::header_limit) {
        co_await writeError(431, "");
      } else if (isParseError(ec) && ec != http::error::end_of_stream &&
                 ec != http::error::partial_message) {
        co_await writeError(400, "");
      } else {
        hard_ = true;
      }
      co_return false;
    }
  }
  disarm();

  auto& msg = parser_->get();
  unsigned ver = msg.version();
  // Beast gives the version as 10 or 11 for HTTP/1.x; any other major version, such as 20, gets
  // 505.
  if (ver / 10 != 1) {
    co_await writeError(505, "unsupported protocol version");
    co_return false;
  }
  version_ = ver >= 11 ? 11 : 10;
  auto hosts = msg.count(http::field::host);
  // HTTP/1.0 may leave out Host; two Host fields get 400 in any version.
  if (hosts == 0 && version_ >= 11) {
    co_await writeError(400, "missing required Host header");
    co_return false;
  }
  if (hosts > 1) {
    co_await writeError(400, "too many Host headers");
    co_return false;
  }
  expectContinue_ = false;
  continueSent_ = false;
  // Expect is ignored for HTTP/1.0, and any other value gets 417. If the body is already complete,
  // for example Content-Length: 0, no 100 Continue is needed.
  if (auto expect = msg[http::field::expect]; !expect.empty() && version_ >= 11) {
    if (!asciiIEquals(expect, "100-continue")) {
      co_await writeError(417, "");
      co_return false;
    }
    expectContinue_ = !parser_->is_done();
  }

  Request req;
  req.method = msg.method();
  req.methodText = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.version = version_;
  req.header = static_cast<const Fields&>(msg);
  req.host = std::string(msg[http::field::host]);
  req.remoteAddr = remote_;
  req.tls = tls_ != nullptr;
  req.body = &body_;
  // A new ClientGone, so a signal from the previous request does not carry over.
  gone_ = std::make_unique<ClientGone>();
  req.gone = gone_.get();
  headerFieldCount_ = static_cast<std::size_t>(std::distance(msg.begin(), msg.end()));

  isHead_ = req.method == http::verb::head;
  wantClose_ = !msg.keep_alive();
  // Per-response state is reset here because the Writer and Body reuse the same objects for every
  // request.
  bodyErr_ = {};
  reqTrailers_.clear();
  respHeader_.clear();
  respTrailers_.clear();
  status_ = 0;
  headerSent_ = false;
  bodyAllowed_ = true;
  chunked_ = false;
  declaredLen_.reset();
  accepted_ = 0;
  pending_.clear();
  writeErr_ = {};
  closeAfter_ = false;

  // handlerRunning_ lets fireGone and watchDue act. watchLater queues this request under a new
  // sequence, so a late notice for the previous one is dropped.
  handlerRunning_ = true;
  watchDue_ = false;
  srv_->watchLater(this);
  bool aborted = false;
  try {
    co_await srv_->handler(writer_, req);
  } catch (const AbortHandler&) {
    aborted = true;
  } catch (const std::exception& e) {
    aborted = true;
    srv_->diag("http: panic serving " + remote_ + ": " + e.what());
  } catch (...) {
    aborted = true;
    srv_->diag("http: panic serving " + remote_ + ": unknown exception");
  }
  handlerRunning_ = false;
  watchDue_ = false;
  srv_->unwatch(this);
  // The stream belongs to the handler now; the loop ends and closeConn finds no stream.
  if (hijacked_) co_return false;
  // After an abort or a server close the response cannot be completed, so the connection closes
  // without lingering.
  if (aborted || serverClosed_) {
    hard_ = true;
    co_return false;
  }
  co_await finishResponse();
  if (writeErr_) {
    hard_ = true;
    co_return false;
  }
  if (closeAfter_) co_return false;
  // Unread body bytes would be parsed as the next request, so they are read past first.
  if (!parser_->is_done() && !co_await drainBody()) {
    hard_ = true;
    co_return false;
  }
  // The watch must end before the next request is parsed: a peek is cancelled and a TLS read is
  // awaited. An error found meanwhile means the client is gone; bytes a TLS read took become the
  // start of the next request.
  stopBg();
  arm(srv_->opt.idleTimeout);  // bounds a TLS read that is already under way
  co_await waitBg();
  if (bg_->ec) {
    hard_ = true;
    co_return false;
  }
  takeBgData();
  co_return true;
}

// Body bytes land in scratch, 8192 at a time, and the count is the scratch size minus what the
// parser left free. For a chunked body, whose size is unknown up front, this count is the only
// cap: past 256 KiB the connection closes instead.
asio::awaitable<bool> Conn::drainBody() {
  if (bodyErr_) co_return false;
  arm(srv_->opt.idleTimeout);
  std::array<char, 8192> scratch{};
  std::size_t total = 0;
  if (buffer_.capacity() < kBodyReadChunk) buffer_.reserve(kBodyReadChunk);
  while (!parser_->is_done()) {
    auto& b = parser_->get().body();
    b.data = scratch.data();
    b.size = scratch.size();
    b.more = true;
    auto [ec, n] = co_await http::async_read_some(*stream_, buffer_, *parser_, kTuple);
    (void)n;
    // need_buffer only means scratch is full.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return false;
    total += scratch.size() - parser_->get().body().size;
    if (total > kMaxDrain) co_return false;
  }
  disarm();
  co_return true;
}

asio::awaitable<void> Conn::closeConn() {
  disarm();
  if (!stream_) co_return;  // handed over
  if (!hard_ && !serverClosed_ && !timedOut_) {
    // Let the client read the end of the response before the socket goes: closing with
    // unread input would reset the connection and could destroy what is still in flight.
    arm(srv_->opt.lingerTimeout);
    // A TLS read under way is not awaited here; the loop below waits for it, bounded by the linger
    // deadline.
    stopBg();
    if (!bg_->reading) co_await waitBg();
    // The TLS close alert is sent only when no TLS read of the watch is pending on the stream.
    if (tls_ && tlsUp_ && !bg_->inFlight) {
      co_await tls_->shutdownTls();
    } else {
      // Half-closes, then reads and discards until the client closes, an error, the linger
      // deadline or kMaxDrain bytes. A pending TLS read is awaited and its bytes are counted.
      stream_->shutdownSend();
      std::array<char, 4096> scratch{};
      std::size_t total = 0;
      while (total < kMaxDrain) {
        if (bg_->inFlight) {
          co_await waitBg();
          if (bg_->ec) break;
          total += bg_->n;
          continue;
        }
        auto [ec, n] = co_await stream_->async_read_some(asio::buffer(scratch), kTuple);
        if (ec) break;
        total += n;
      }
    }
    disarm();
  }
  // waitBg keeps this coroutine alive until the watch's handlers have run on the closed stream.
  stopBg();
  stream_->close();
  co_await waitBg();
}

// --- response writer ---

asio::awaitable<void> Conn::writeRaw(std::span<const asio::const_buffer> bufs, error_code& ec) {
  // After a hand-over there is no stream. A failed write is kept in writeErr_ and tells a running
  // handler that its client is gone.
  if (!stream_) {
    ec = ServerErrc::hijacked;
    co_return;
  }
  auto [e, n] = co_await asio::async_write(*stream_, bufs, kTuple);
  (void)n;
  if (e) {
    ec = e;
    writeErr_ = e;
    fireGone();
  }
}

// Records the final status only; the head goes out with the first flushed body bytes, a flush or
// the end of the handler, so the framing can still be chosen. A second final status is ignored.
asio::awaitable<void> Conn::writeHeader(int code, error_code& ec) {
  ec = {};
  if (hijacked_) {
    ec = ServerErrc::hijacked;
    co_return;
  }
  // A code must have three digits to fit the status line.
  if (code < 100 || code > 999) {
    ec = ServerErrc::badStatus;
    co_return;
  }
  if (headerSent_ || status_ != 0) co_return;
  // An informational code other than 101 is written at once with the current header fields, and
  // status_ stays 0 so a final status can follow.
  if (code < 200 && code != 101) {
    if (writeErr_) {
      ec = writeErr_;
      co_return;
    }
    if (code == 100) continueSent_ = true;
    std::string out = headText(code, respHeader_);
    asio::const_buffer b(out.data(), out.size());
    co_await writeRaw({&b, 1}, ec);
    co_return;
  }
  status_ = code;
}

// Example with kWriteBuffer 4096: writes of 1000 and 2000 bytes are held in pending_. A further
// 2000 bytes would make 5000, so output sends the head, the held bytes and this data in one write.
asio::awaitable<std::size_t> Conn::writeBody(asio::const_buffer data, error_code& ec) {
  ec = {};
  if (hijacked_) {
    ec = ServerErrc::hijacked;
    co_return 0;
  }
  if (writeErr_) {
    ec = writeErr_;
    co_return 0;
  }
  if (status_ == 0) status_ = 200;
  if (!bodyAllowedForStatus(status_)) {
    ec = ServerErrc::bodyNotAllowed;
    co_return 0;
  }
  std::size_t n = data.size();
  if (n == 0) co_return 0;
  // Before the head goes out the handler's own Content-Length is the limit, afterwards the one the
  // head declared.
  auto limit = headerSent_ ? declaredLen_ : parseContentLength(respHeader_);
  if (limit && accepted_ + n > *limit) {
    ec = ServerErrc::contentLength;
    co_return 0;
  }
  // For HEAD once the head is out, bytes are counted against the length and dropped; before that
  // they are held so the head can state their length.
  if (headerSent_ && isHead_) {
    accepted_ += n;
    co_return n;
  }
  if (pending_.size() + n <= kWriteBuffer) {
    pending_.append(static_cast<const char*>(data.data()), n);
    accepted_ += n;
    co_return n;
  }
  co_await output(false, data, ec);
  if (ec) co_return 0;
  accepted_ += n;
  co_return n;
}

// Sends the head if it is not out yet, and any held bytes; when both are done there is nothing to
// send.
asio::awaitable<void> Conn::flush(error_code& ec) {
  ec = {};
  if (hijacked_) {
    ec = ServerErrc::hijacked;
    co_return;
  }
  if (writeErr_) {
    ec = writeErr_;
    co_return;
  }
  if (status_ == 0) status_ = 200;
  if (headerSent_ && pending_.empty()) co_return;
  co_await output(false, {}, ec);
}

// Sends what remains with final set: the head if it is still unsent, the held bytes, and for
// chunked framing the terminator with trailers.
asio::awaitable<void> Conn::finishResponse() {
  if (hijacked_ || !stream_ || writeErr_) co_return;
  if (status_ == 0) status_ = 200;
  error_code ec;
  co_await output(true, {}, ec);
  // A body shorter than its declared length leaves the client waiting for bytes that will
  // not come on this connection.
  if (declaredLen_ && accepted_ < *declaredLen_ && !isHead_ && bodyAllowed_) closeAfter_ = true;
  // After 101 the connection no longer carries HTTP requests here.
  if (status_ == 101) closeAfter_ = true;
}

// Gathers the head, a chunk size line, the held bytes, the extra data, and the chunk end or
// terminator into one write. Example, chunked with 10 held and 5000 extra bytes: "1392\r\n", the
// 5010 bytes, then "\r\n".
asio::awaitable<void> Conn::output(bool final, asio::const_buffer extra, error_code& ec) {
  std::string head;
  if (!headerSent_) {
    head = buildHeader(final, pending_.size() + extra.size());
    headerSent_ = true;
  }
  bool sendBody = !isHead_ && bodyAllowed_;
  std::size_t len = sendBody ? pending_.size() + extra.size() : 0;
  std::array<asio::const_buffer, 5> bufs;
  std::size_t nb = 0;
  std::string chunkHead, tail;
  if (!head.empty()) bufs[nb++] = asio::buffer(head);
  if (len > 0) {
    if (chunked_) {
      char hex[24];
      std::snprintf(hex, sizeof hex, "%zx\r\n", len);
      chunkHead = hex;
      bufs[nb++] = asio::buffer(chunkHead);
    }
    if (!pending_.empty()) bufs[nb++] = asio::buffer(pending_);
    if (extra.size() > 0) bufs[nb++] = extra;
    if (chunked_) tail = "\r\n";
  }
  if (final && chunked_) {
    tail += "0\r\n";
    tail += trailerText();
    tail += "\r\n";
  }
  if (!tail.empty()) bufs[nb++] = asio::buffer(tail);
  if (nb > 0) co_await writeRaw({bufs.data(), nb}, ec);
  // Held bytes are cleared even when none were sent, as for HEAD.
  pending_.clear();
}

// Chooses the framing once, when the head first goes out. No body allowed: no Transfer-Encoding. A
// valid handler Content-Length wins. A response that finished inside the buffer gets the length of
// its held bytes, so "hello" gives 5. A Trailer field rules that out. HEAD otherwise gets none,
// HTTP/1.1 goes chunked, and HTTP/1.0 ends the body by closing.
std::string Conn::buildHeader(bool final, std::size_t pendingLen) {
  auto& h = respHeader_;
  bodyAllowed_ = bodyAllowedForStatus(status_);
  bool hasTrailers = h.count(http::field::trailer) > 0;
  auto cl = parseContentLength(h);
  // An invalid or repeated Content-Length is dropped rather than sent.
  if (!cl) h.erase(http::field::content_length);
  declaredLen_.reset();
  chunked_ = false;
  if (!bodyAllowed_) {
    h.erase(http::field::transfer_encoding);
    // 304 keeps a Content-Length; 1xx and 204 lose it.
    if (status_ < 200 || status_ == 204) h.erase(http::field::content_length);
  } else if (cl) {
    declaredLen_ = cl;
    h.erase(http::field::transfer_encoding);
  } else if (final && !hasTrailers && (!isHead_ || pendingLen > 0)) {
    h.set(http::field::content_length, std::to_string(pendingLen));
    declaredLen_ = pendingLen;
  } else if (isHead_) {
    // A HEAD answer announces no framing it will not send.
  } else if (version_ >= 11) {
    chunked_ = true;
    h.set(http::field::transfer_encoding, "chunked");
  } else {
    closeAfter_ = true;  // HTTP/1.0: the body ends with the connection
  }

  if (!parser_->is_done()) {
    // An unread body the client may not even send (it waits for 100 Continue), or one
    // too large to read past, ends the connection after this response.
    auto remaining = parser_->content_length_remaining();
    if ((expectContinue_ && !continueSent_) || (remaining && *remaining > kMaxDrain)) {
      closeAfter_ = true;
    }
  }
  // A close wanted by either side is announced with Connection: close for HTTP/1.1. HTTP/1.0 just
  // loses its Connection field, and gets keep-alive when the connection stays open.
  if (wantClose_ || hasToken(h, http::field::connection, "close")) closeAfter_ = true;
  if (closeAfter_) {
    if (!hasToken(h, http::field::connection, "close")) {
      h.erase(http::field::connection);
      if (version_ >= 11) h.set(http::field::connection, "close");
    }
  } else if (version_ == 10) {
    h.set(http::field::connection, "keep-alive");
  }
  if (h.count(http::field::date) == 0) h.set(http::field::date, httpDate());
  return headText(status_, h);
}

// Only trailers named in the Trailer field are sent, in that field's order. With Trailer: X-Sum
// and trailers X-Sum and X-Other, only X-Sum goes out.
std::string Conn::trailerText() const {
  std::string out;
  forEachToken(respHeader_, http::field::trailer, [&](std::string_view name) {
    auto range = respTrailers_.equal_range(name);
    for (auto it = range.first; it != range.second; ++it) {
      out += it->name_string();
      out += ": ";
      appendFieldValue(out, it->value());
      out += "\r\n";
    }
  });
  return out;
}

// Fails once the head is out. Otherwise it clears the deadline, leaves the server's map so close
// no longer reaches the connection, and returns the buffered request bytes with the stream. A
// running TLS read of the watch makes the stream a HandoffStream so that read's bytes still reach
// the new owner; otherwise leftover watch bytes join buffered.
Hijacked Conn::hijack(error_code& ec) {
  ec = {};
  if (hijacked_ || !stream_) {
    ec = ServerErrc::hijacked;
    return {};
  }
  if (headerSent_) {
    ec = ServerErrc::alreadyWritten;
    return {};
  }
  hijacked_ = true;
  disarm();
  forget();
  Hijacked h;
  h.buffered = beast::buffers_to_string(buffer_.data());
  buffer_.consume(buffer_.size());
  stopBg();  // a stopped watch touches nothing once it completes
  if (bg_->reading) {
    h.conn = std::make_unique<HandoffStream>(std::move(stream_), bg_);
  } else {
    if (bg_->left() > 0) {
      h.buffered.append(bg_->buf.data() + bg_->pos, bg_->left());
      bg_->pos = bg_->n;
    }
    h.conn = std::move(stream_);
  }
  // From now on the stream is the new owner's.
  tls_ = nullptr;
  return h;
}

// --- request body ---

asio::awaitable<std::size_t> Conn::readBody(asio::mutable_buffer out, error_code& ec) {
  ec = {};
  if (hijacked_ || !stream_) {
    ec = ServerErrc::hijacked;
    co_return 0;
  }
  if (bodyErr_) {
    ec = bodyErr_;
    co_return 0;
  }
  if (parser_->is_done()) co_return 0;
  if (expectContinue_ && !continueSent_) {
    continueSent_ = true;
    if (!headerSent_) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::const_buffer b(kContinue.data(), kContinue.size());
      co_await writeRaw({&b, 1}, ec);
      if (ec) co_return 0;
    }
  }
  if (out.size() == 0) co_return 0;
  // The parser reads through buffer_, whose free space sets the size of each read.
  if (buffer_.capacity() < kBodyReadChunk) buffer_.reserve(kBodyReadChunk);
  std::size_t got = 0;
  // Loops until at least one byte lands in out, since, for example, a chunk header alone fills
  // nothing. need_buffer means out is full.
  while (!parser_->is_done()) {
    auto& b = parser_->get().body();
    b.data = out.data();
    b.size = out.size();
    b.more = true;
    auto [e, n] = co_await http::async_read_some(*stream_, buffer_, *parser_, kTuple);
    (void)n;
    got = out.size() - parser_->get().body().size;
    if (e == http::error::need_buffer) e = {};
    if (e) {
      bodyErr_ = e;
      ec = e;
      // Socket errors and a body cut short mean the client is gone; a malformed body does not.
      if (!isParseError(e) || e == http::error::partial_message) fireGone();
      co_return got;
    }
    if (got > 0) break;
  }
  // With the body complete, trailers are collected, and a watch that fell due while the body was
  // unread starts now.
  if (parser_->is_done()) {
    collectTrailers();
    if (handlerRunning_ && watchDue_) startBg();
  }
  co_return got;
}

void Conn::collectTrailers() {
  const auto& msg = parser_->get();
  std::size_t i = 0;
  for (const auto& f : msg) {
    // Fields after the head's count are the ones added after the body.
    if (i++ >= headerFieldCount_) reqTrailers_.insert(f.name_string(), f.value());
  }
}

}  // namespace detail

// --- server ---

Server::Server(asio::any_io_executor ex, Handler handler, ServerOptions opts)
    : impl_(std::make_shared<Impl>()) {
  impl_->ex = std::move(ex);
  // The ticker gets its own strand because connections on many strands post to it.
  impl_->tickerStrand.emplace(net::makeStrand(impl_->ex));
  impl_->ticker.emplace(*impl_->tickerStrand);
  impl_->handler = std::move(handler);
  impl_->opt = std::move(opts);
}

Server::Server(asio::io_context& ioc, Handler handler, ServerOptions opts)
    : Server(ioc.get_executor(), std::move(handler), std::move(opts)) {}

Server::~Server() {
  close();
}

// Returns the listen error text, or whatever serve returns.
asio::awaitable<std::string> Server::listenAndServe(std::string addr) {
  auto res = net::listenTcp(impl_->ex, addr);
  if (!res.error.empty()) co_return res.error;
  co_return co_await serve(std::move(res.acceptor));
}

asio::awaitable<std::string> Server::serve(tcp::acceptor acceptor) {
  auto impl = impl_;
  auto acc = std::make_shared<tcp::acceptor>(std::move(acceptor));
  {
    std::lock_guard lk(impl->mu);
    // Already closed: the acceptor is closed and serve returns at once.
    if (impl->closed) {
      error_code ec;
      acc->close(ec);
      co_return "";
    }
    impl->listeners.push_back(acc);
  }
  auto isClosed = [&] {
    std::lock_guard lk(impl->mu);
    return impl->closed;
  };
  std::chrono::milliseconds backoff{0};
  for (;;) {
    auto strand = net::makeStrand(impl->ex);
    // Each socket is accepted onto a new strand, which then runs its connection.
    auto [ec, sock] = co_await acc->async_accept(strand, kTuple);
    if (ec) {
      if (isClosed()) co_return "";
      // Resource shortages are retried after a back-off of 5 ms that doubles up to 1000 ms, for
      // example 5, 10, 20 ms; a successful accept resets it. Any other error ends this accept
      // loop.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
          ec.value() == ENFILE) {
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        impl->diag("http: Accept error: " + ec.message() + "; retrying in " +
                   text::formatDuration(backoff));
        asio::steady_timer t(co_await asio::this_coro::executor, backoff);
        co_await t.async_wait(kTuple);
        continue;
      }
      {
        std::lock_guard lk(impl->mu);
        std::erase(impl->listeners, acc);
      }
      co_return ec.message();
    }
    backoff = std::chrono::milliseconds(0);
    // Responses are written as soon as they are ready; Nagle's algorithm would hold a small
    // final write back until the client acknowledged the previous one.
    boost::system::error_code nec;
    sock.set_option(tcp::no_delay(true), nec);
    auto conn = std::make_shared<detail::Conn>(impl, strand, std::move(sock));
    {
      std::lock_guard lk(impl->mu);
      if (impl->closed) continue;  // the socket closes with conn
      impl->conns.emplace(conn.get(), conn);
    }
    asio::co_spawn(strand, detail::Conn::run(std::move(conn)), asio::detached);
  }
}

// Collects under the lock, then acts outside it: each acceptor is closed on its own executor,
// which fails its pending accept, and closeNow runs on each connection's strand. It does not wait
// for them to finish.
void Server::close() {
  std::vector<std::shared_ptr<tcp::acceptor>> listeners;
  std::vector<std::shared_ptr<detail::Conn>> conns;
  {
    std::lock_guard lk(impl_->mu);
    impl_->closed = true;
    listeners.swap(impl_->listeners);
    for (auto& [p, w] : impl_->conns) {
      if (auto c = w.lock()) conns.push_back(std::move(c));
    }
  }
  for (auto& a : listeners) {
    asio::post(a->get_executor(), [a] {
      error_code ec;
      a->close(ec);
    });
  }
  for (auto& c : conns) {
    asio::post(c->strand(), [c] { c->closeNow(); });
  }
}

// --- redirect ---

asio::awaitable<void> redirect(ResponseWriter& w, const Request& r, std::string url, int code) {
  // Bytes at or above 0x80 are percent-encoded with upper-case hex, for example byte 0xC3 becomes
  // "%C3"; ASCII, spaces included, passes unchanged.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string location;
  for (char ch : url) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      location += '%';
      location += kHex[c >> 4];
      location += kHex[c & 15];
    } else {
      location += ch;
    }
  }
  auto& h = w.header();
  // Content-Type and the short HTML body are added only when the handler set no Content-Type; HEAD
  // gets the type but no body.
  bool hadType = h.count(http::field::content_type) > 0;
  h.set(http::field::location, location);
  if (!hadType && (r.method == http::verb::get || r.method == http::verb::head)) {
    h.set(http::field::content_type, "text/html; charset=utf-8");
  }
  error_code ec;
  co_await w.writeHeader(code, ec);
  if (!hadType && r.method == http::verb::get) {
    std::string body =
        "<a href=\"" + text::htmlEscape(url) + "\">" + std::string(statusText(code)) + "</a>.\n\n";
    co_await w.write(body, ec);
  }
}

}  // namespace web
