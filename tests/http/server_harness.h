// A server on 127.0.0.1:0 run by a background thread, and a blocking raw-socket client with
// a receive time-out so that a broken server fails a test instead of hanging it.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/server.h"

namespace webtest {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Upper bound for every blocking wait in these tests: the client's receive time-out, the waits on
// serve()'s result and on diagnostics, and the run of the io_context when a harness is torn down.
inline constexpr auto kWait = 10s;

// An event a handler can await and a test thread can open.
class Gate {
 public:
  // The timer is set to expire at time_point::max, so it never fires on its own; only cancel() in
  // open() ends a pending wait.
  explicit Gate(asio::io_context& ioc) : timer_(ioc, asio::steady_timer::time_point::max()) {}
  // The flag is set and the timer cancelled on the io_context's thread, the same thread on which
  // wait() reads open_. A test thread can therefore call open() without touching either directly.
  void open() {
    asio::post(timer_.get_executor(), [this] {
      open_ = true;
      timer_.cancel();
    });
  }
  // A cancel completes async_wait with operation_aborted, which as_tuple hands back instead of
  // throwing; the loop then re-checks open_. If open() ran before wait(), open_ is already true
  // and no wait starts.
  asio::awaitable<void> wait() {
    while (!open_) co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }

 private:
  asio::steady_timer timer_;
  bool open_ = false;
};

// Takes the acceptor by value so that serve() owns it. The promise gets exactly one value: the
// string serve() returns, which Harness::served() reads.
inline asio::awaitable<void> serveTask(web::Server* s, tcp::acceptor acc,
                                       std::promise<std::string>* done) {
  auto r = co_await s->serve(std::move(acc));
  done->set_value(r);
}

class Harness {
 public:
  // The order of steps matters. The diag default is installed before the options are moved into
  // the Server. The port is read before the acceptor is moved away. The future is taken before the
  // coroutine can set the promise. The thread starts last, so run() already finds the spawned work
  // and does not return at once.
  explicit Harness(web::Handler h, web::ServerOptions o = {}) {
    if (!o.diag) {
      // Runs on the io_context thread; the lock and notify_all let waitDiag on a test thread see
      // each new line.
      o.diag = [this](std::string_view m) {
        std::lock_guard lk(mu_);
        diags_.emplace_back(m);
        cv_.notify_all();
      };
    }
    server_ = std::make_unique<web::Server>(ioc_, std::move(h), std::move(o));
    tcp::acceptor acc(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acc.local_endpoint().port();
    servedResult_ = served_.get_future().share();
    asio::co_spawn(ioc_, serveTask(server_.get(), std::move(acc), &served_), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // Closes the server and waits up to kWait for serve() to return. It then stops the io_context,
  // which abandons handlers still suspended, such as gates never opened or hijacked connections,
  // and joins the thread before any member is destroyed.
  ~Harness() {
    server_->close();
    servedResult_.wait_for(kWait);
    ioc_.stop();
    thread_.join();
  }

  unsigned short port() const { return port_; }
  // Gates live as long as the io_context's handlers may wait on them.
  Gate& makeGate() { return *gates_.emplace_back(std::make_unique<Gate>(ioc_)); }
  asio::io_context& ioc() { return ioc_; }
  web::Server& server() { return *server_; }
  // What serve() returned, once it returned within the wait.
  std::optional<std::string> served() {
    // A shared_future allows get() on every call, so served() can be asked more than once.
    if (servedResult_.wait_for(kWait) != std::future_status::ready) return std::nullopt;
    return servedResult_.get();
  }
  // The first diagnostics line containing `part`, waiting for it up to the deadline.
  std::optional<std::string> waitDiag(std::string_view part, std::chrono::milliseconds d = kWait) {
    std::unique_lock lk(mu_);
    std::optional<std::string> found;
    // The predicate rescans every stored line on each wake-up and returns the first match in
    // arrival order; found stays empty if the deadline passes.
    cv_.wait_for(lk, d, [&] {
      for (auto& l : diags_) {
        if (l.find(part) != std::string::npos) {
          found = l;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<std::string> diags() {
    std::lock_guard lk(mu_);
    // Returns a copy taken under the lock, because the io thread may still append lines.
    return diags_;
  }

 private:
  // Declared first, so it is destroyed last, after the gates' timers and the server that were
  // built on it.
  asio::io_context ioc_;
  std::vector<std::unique_ptr<Gate>> gates_;
  std::unique_ptr<web::Server> server_;
  std::promise<std::string> served_;
  std::shared_future<std::string> servedResult_;
  std::thread thread_;
  unsigned short port_ = 0;
  // Guards diags_; cv_ is notified on each append.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> diags_;
};

class RawClient {
 public:
  explicit RawClient(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // With SO_RCVTIMEO set, recv gives up after kWait seconds with -1 instead of blocking forever.
    timeval tv{static_cast<time_t>(kWait.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // TCP_NODELAY sends small writes at once, without Nagle's delay.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Nothing above is checked for failure; only the result of connect is recorded.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  // Reads the ephemeral port the kernel gave this socket, formatted as ip:port. Tests compare it
  // with the address the server reports for the peer.
  std::string localAddr() const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    return "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  }
  void send(std::string_view s) {
    while (!s.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE. On
      // any error the rest of the data is dropped silently.
      auto n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Half-close: sends FIN while the read side stays open.
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  void close() {
    // Resetting fd_ to -1 makes a second call, such as the one from the destructor, a no-op.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Reads until `marker` was received; returns everything up to and including it ("" when
  // the stream ended or timed out first).
  std::string readUntil(std::string_view marker) {
    for (;;) {
      // Bytes left over from earlier reads are searched first. Anything past the marker stays in
      // pending_ for the next read call.
      if (auto p = pending_.find(marker); p != std::string::npos) {
        auto out = pending_.substr(0, p + marker.size());
        pending_.erase(0, p + marker.size());
        return out;
      }
      // fill() returns 0 on EOF and -1 on time-out or error; pending_ is kept in both cases.
      if (fill() <= 0) return "";
    }
  }
  // Everything until the server closes; `closed` tells whether it did (vs. a time-out).
  std::string readToEof(bool* closed = nullptr) {
    ssize_t n;
    // Stops when the peer closes (0) or on time-out or error (-1).
    while ((n = fill()) > 0) {
    }
    // An orderly close and a reset both count as closed. A receive time-out leaves errno at
    // EAGAIN, so closed is false.
    if (closed) *closed = n == 0 || (n < 0 && errno == ECONNRESET);
    // Returns and empties the buffer, including bytes left over from earlier reads.
    return std::exchange(pending_, {});
  }

  // Parses one response; `head` for a response to HEAD. nullopt on a broken response.
  std::optional<http::response<http::string_body>> readResponse(bool head = false) {
    // skip(head) tells the parser that no body follows, whatever Content-Length says. eager(true)
    // lets put() go on into the body in the same call. Removing the body limit admits the
    // 100000-byte case.
    http::response_parser<http::string_body> p;
    p.skip(head);
    p.eager(true);
    p.body_limit(boost::none);
    for (;;) {
      if (!pending_.empty()) {
        boost::system::error_code ec;
        // The parser may stop after the header with no error. The `continue` feeds it the rest of
        // pending_ before reading more.
        auto used = p.put(asio::buffer(pending_), ec);
        pending_.erase(0, used);
        if (ec && ec != http::error::need_more) return std::nullopt;
        // Bytes after a complete response stay in pending_, so pipelined responses are parsed one
        // per call.
        if (p.is_done()) return p.release();
        if (used > 0 && !ec) continue;
      }
      auto n = fill();
      if (n == 0) {
        boost::system::error_code ec;
        // On EOF, put_eof completes a body that is delimited only by the close, such as an
        // HTTP/1.0 answer without length or chunking.
        p.put_eof(ec);
        if (!ec && p.is_done()) return p.release();
        return std::nullopt;
      }
      if (n < 0) return std::nullopt;
    }
  }

 private:
  ssize_t fill() {
    // At most 8192 bytes per recv; callers loop until they have what they need.
    char buf[8192];
    auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) pending_.append(buf, static_cast<std::size_t>(n));
    return n;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

}  // namespace webtest
