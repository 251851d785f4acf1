// Helpers for the end-to-end tests: free loopback ports, child processes with their output
// in files, a relay fixture, blocking raw sockets with time-outs, and an in-process local web
// service that echoes what it receives.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/server.h"

extern "C" char** environ;

namespace e2e {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr auto kWait = 10s;
inline const std::string kRelayBin = ZEDOD_BINARY_DIR "/zedod";
inline const std::string kClientBin = ZEDOD_BINARY_DIR "/zedod-client";
inline const std::string kDomain = "tunnel.example.com";

// A loopback port that was free a moment ago (bind to 0, read it, close).
inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return 0;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline std::string addr(int port) {
  return "127.0.0.1:" + std::to_string(port);
}

inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Polls `pred` every few milliseconds until it holds or the deadline passes.
inline bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = kWait) {
  auto end = Clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
}

inline std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto nl = s.find('\n', pos);
    if (nl == std::string::npos) nl = s.size();
    out.push_back(s.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

inline int countOf(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// A temporary folder removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> seq{0};
    path_ = std::filesystem::temp_directory_path() /
            ("zedod-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(seq++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  std::string write(const std::string& name, const std::string& content) const {
    auto p = file(name);
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  std::filesystem::path path_;
};

// A child process with stdout and stderr in files. The destructor kills and reaps it if the
// test did not.
class Process {
 public:
  // `env` sets variables; a value of nullopt removes one. Every ZEDOD_* variable of the
  // test's own environment is dropped so the outside cannot change the results.
  Process(const std::string& bin, const std::vector<std::string>& args, const TempDir& dir,
          const std::map<std::string, std::optional<std::string>>& env = {}) {
    static std::atomic<int> seq{0};
    int n = seq++;
    outPath_ = dir.file("out" + std::to_string(n));
    errPath_ = dir.file("err" + std::to_string(n));
    std::vector<std::string> argv{bin};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      auto name = kv.substr(0, kv.find('='));
      if (name.rfind("ZEDOD_", 0) == 0 || env.count(name)) continue;
      envs.push_back(kv);
    }
    // Leaks would make the exit status of a stopped relay depend on the sanitizer.
    envs.push_back("ASAN_OPTIONS=detect_leaks=0");
    for (auto& [k, v] : env) {
      if (v) envs.push_back(k + "=" + *v);
    }
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : envs) ev.push_back(e.data());
    ev.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) pid_ = -1;
  }
  ~Process() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const { return readFile(outPath_); }
  std::string err() const { return readFile(errPath_); }
  bool running() const { return pid_ > 0 && !status_; }
  void signal(int sig) const {
    if (running()) ::kill(pid_, sig);
  }

  // Reaps the child if it has ended. Returns true once it has.
  bool poll() {
    if (status_) return true;
    if (pid_ <= 0) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
    return status_.has_value();
  }
  // Exit status (or 128+signal), or -1 when the child is still running at the deadline.
  int wait(std::chrono::milliseconds limit = kWait) {
    if (!waitUntil([&] { return poll(); }, limit)) return -1;
    if (WIFEXITED(*status_)) return WEXITSTATUS(*status_);
    if (WIFSIGNALED(*status_)) return 128 + WTERMSIG(*status_);
    return -2;
  }
  bool waitErr(const std::string& needle, std::chrono::milliseconds limit = kWait) {
    return waitUntil([&] { return err().find(needle) != std::string::npos; }, limit);
  }
  bool waitOut(const std::string& needle, std::chrono::milliseconds limit = kWait) {
    return waitUntil([&] { return out().find(needle) != std::string::npos; }, limit);
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string outPath_, errPath_;
};

struct RunResult {
  int code = -1;
  std::string out, err;
};

// Runs the relay to its end (for invocations that exit by themselves).
inline RunResult runRelay(const std::vector<std::string>& args,
                          const std::map<std::string, std::optional<std::string>>& env = {}) {
  TempDir dir;
  Process p(kRelayBin, args, dir, env);
  RunResult r;
  r.code = p.wait();
  r.out = p.out();
  r.err = p.err();
  return r;
}

// A blocking loopback TCP connection whose reads give up after a time-out.
class Conn {
 public:
  explicit Conn(int port, std::chrono::milliseconds recvTimeout = kWait) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    timeval tv{};
    tv.tv_sec = recvTimeout.count() / 1000;
    tv.tv_usec = (recvTimeout.count() % 1000) * 1000;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool send(std::string_view data) {
    while (!data.empty()) {
      auto n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // One line without its "\n"; nullopt on EOF, error or time-out before a full line.
  std::optional<std::string> readLine() {
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        auto l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      if (!fill()) return std::nullopt;
    }
  }
  // Everything up to EOF. `eof` tells whether EOF (rather than a time-out) ended it.
  std::string readAll(bool* eof = nullptr) {
    while (fill()) {
    }
    if (eof) *eof = eof_;
    return std::exchange(buf_, {});
  }
  // True when the peer closed (EOF or reset) before the time-out.
  bool waitClosed() {
    readAll();
    return eof_;
  }
  const std::string& buffered() const { return buf_; }

 private:
  bool fill() {
    char tmp[4096];
    auto n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n > 0) {
      buf_.append(tmp, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0 || (n < 0 && errno == ECONNRESET)) eof_ = true;
    return false;
  }
  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

struct HttpReply {
  int status = 0;
  std::string head;
  std::string body;
};

// Sends one request with "Connection: close" and reads the whole answer.
inline HttpReply httpGet(int port, const std::string& host, const std::string& target = "/",
                         const std::string& extraHeaders = "") {
  Conn c(port);
  HttpReply r;
  if (!c.ok()) return r;
  c.send("GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extraHeaders +
         "Connection: close\r\n\r\n");
  auto all = c.readAll();
  auto sep = all.find("\r\n\r\n");
  r.head = all.substr(0, sep);
  if (sep != std::string::npos) r.body = all.substr(sep + 4);
  if (all.rfind("HTTP/1.1 ", 0) == 0) r.status = std::atoi(all.c_str() + 9);
  return r;
}

// The value of a "name: value" line in an echo body ("" when absent).
inline std::string echoed(const std::string& body, const std::string& name) {
  for (auto& l : lines(body)) {
    if (l.rfind(name + ": ", 0) == 0) return l.substr(name.size() + 2);
  }
  return {};
}

// The local web service behind a tunnel: answers every request with 200 and a body of
// "method: M", "target: T" and one "name: value" line per request header.
class EchoService {
 public:
  EchoService()
      : server_(ioc_, [](web::ResponseWriter& w, web::Request& r) -> asio::awaitable<void> {
          std::string body = "method: " + r.methodText + "\ntarget: " + r.target + "\n";
          for (auto& f : r.header) {
            body += std::string(f.name_string()) + ": " + std::string(f.value()) + "\n";
          }
          w.header().set("Content-Type", "text/plain");
          error_code ec;
          co_await w.write(body, ec);
        }) {
    asio::ip::tcp::acceptor acc(ioc_, {asio::ip::make_address("127.0.0.1"), 0});
    port_ = acc.local_endpoint().port();
    asio::co_spawn(
        ioc_,
        [this, a = std::move(acc)]() mutable -> asio::awaitable<void> {
          co_await server_.serve(std::move(a));
        },
        asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~EchoService() {
    server_.close();
    ioc_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  using error_code = boost::system::error_code;
  asio::io_context ioc_;
  web::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// A running relay on loopback ports of its own, TLS off, stopped with SIGTERM at the end.
class Relay {
 public:
  Relay(const TempDir& dir, std::vector<std::string> extra,
        const std::map<std::string, std::optional<std::string>>& env = {})
      : controlPort(freePort()), httpPort(freePort()) {
    std::vector<std::string> args{"--control-addr", addr(controlPort), "--http-addr",
                                  addr(httpPort),   "--tls",           "off"};
    args.insert(args.end(), extra.begin(), extra.end());
    proc = std::make_unique<Process>(kRelayBin, args, dir, env);
  }
  // Waits for the HTTP listener record, then for the port to accept (the record comes
  // before the bind).
  ::testing::AssertionResult up() {
    if (!proc->waitErr("http listener up"))
      return ::testing::AssertionFailure() << "relay did not start: " << proc->err();
    if (!waitUntil([&] { return Conn(httpPort, 1s).ok(); }))
      return ::testing::AssertionFailure() << "http port not open: " << proc->err();
    return ::testing::AssertionSuccess();
  }
  ~Relay() {
    if (proc->running()) {
      proc->signal(SIGTERM);
      proc->wait(5s);
    }
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // SIGTERM and the exit status.
  int stop() {
    proc->signal(SIGTERM);
    return proc->wait();
  }
  std::string err() const { return proc->err(); }
  bool waitErr(const std::string& s, std::chrono::milliseconds l = kWait) {
    return proc->waitErr(s, l);
  }

  int controlPort;
  int httpPort;
  std::unique_ptr<Process> proc;
};

// The handshake request line for a raw control connection.
inline std::string handshake(const std::string& fields) {
  return "{" + fields + "}\n";
}

}  // namespace e2e
