// Multiplexer figures over loopback TCP: throughput against raw TCP for 1 and 64 streams,
// 1-byte round-trip latency against raw TCP, and memory per idle session.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "mux/session.h"
#include "net/tcp.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;

// Each write and read uses a 64 KiB buffer, so one 512 MiB raw run is 8192 writes; split over 64
// streams it is 8 MiB, or 128 writes, per stream.
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kTotal = std::size_t{512} << 20;  // bytes per throughput run
constexpr int kRoundTrips = 20000;
constexpr int kIdleSessions = 1000;

// Binding port 0 lets the OS pick a free port. The synchronous connect can finish before accept
// runs because the listening socket already queues it. Both ends set no_delay so single-byte
// writes leave at once; without it, Nagle's algorithm would delay them and inflate the round-trip
// figures.
std::pair<tcp::socket, tcp::socket> tcpPair(asio::io_context& ioc) {
  tcp::acceptor acc(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket a(ioc), b(ioc);
  a.connect(acc.local_endpoint());
  acc.accept(b);
  a.set_option(tcp::no_delay(true));
  b.set_option(tcp::no_delay(true));
  return {std::move(a), std::move(b)};
}

// Converts any steady_clock duration to fractional seconds for the MB/s and microsecond figures.
double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Sends `total` bytes in chunks and reads them back on the other end; any stream type that
// Asio can drive.
template <class W>
asio::awaitable<void> sendAll(W& w, std::size_t total) {
  // The total is rounded up to whole chunks; both totals used here (kTotal and kTotal / 64) are
  // exact multiples of kChunk. A write error ends the loop quietly, without throwing.
  std::vector<char> buf(kChunk, 'x');
  for (std::size_t sent = 0; sent < total; sent += kChunk) {
    auto [ec, n] = co_await asio::async_write(w, asio::buffer(buf), as_tuple(use_awaitable));
    if (ec) co_return;
  }
}

// Counts bytes from read_some until `total` has arrived, because reads may return less than a full
// chunk. An error ends the loop quietly, and the caller's timing still assumes `total` bytes.
template <class R>
asio::awaitable<void> receiveAll(R& r, std::size_t total) {
  std::vector<char> buf(kChunk);
  for (std::size_t got = 0; got < total;) {
    auto [ec, n] = co_await r.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
    if (ec) co_return;
    got += n;
  }
}

// Sends `total` bytes in chunks and reads them on the other end; any stream type that Asio
// can drive.
template <class W, class R>
asio::awaitable<void> pump(W& w, R& r, std::size_t total) {
  using namespace asio::experimental::awaitable_operators;
  // Both coroutines are created first and then awaited together with `&&`, so writer and reader
  // run concurrently. This returns only when both have finished.
  auto send = sendAll(w, total);
  auto receive = receiveAll(r, total);
  co_await (std::move(send) && std::move(receive));
}

template <class A, class B>
asio::awaitable<double> pingPong(A& a, B& b, int rounds) {
  // The echo side is spawned detached on the same executor and holds `b` by reference. The caller
  // blocks until this coroutine returns, which keeps both streams alive for the timed rounds.
  auto ex = co_await asio::this_coro::executor;
  auto echo = [&b, rounds]() -> asio::awaitable<void> {
    char c;
    for (int i = 0; i < rounds; ++i) {
      auto [ec, n] = co_await asio::async_read(b, asio::buffer(&c, 1), as_tuple(use_awaitable));
      if (ec) co_return;
      auto [wec, w] = co_await asio::async_write(b, asio::buffer(&c, 1), as_tuple(use_awaitable));
      if (wec) co_return;
    }
  };
  asio::co_spawn(ex, echo(), asio::detached);
  char c = 'p';
  // Timing starts after the echo task is spawned. Each round is one byte out and the same byte
  // back. For example, 20000 rounds in 0.4 s gives 0.4 * 1e6 / 20000 = 20 us per round trip.
  auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    co_await asio::async_write(a, asio::buffer(&c, 1), as_tuple(use_awaitable));
    co_await asio::async_read(a, asio::buffer(&c, 1), as_tuple(use_awaitable));
  }
  co_return seconds(Clock::now() - t0) * 1e6 / rounds;
}

// A work guard keeps ioc.run() from returning while no benchmark is queued between runs. The
// destructor drops the guard, stops the context and joins every thread.
struct Runner {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  explicit Runner(int n) {
    for (int i = 0; i < n; ++i) threads.emplace_back([this] { ioc.run(); });
  }
  ~Runner() {
    work.reset();
    ioc.stop();
    for (auto& t : threads) t.join();
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    // Blocks the calling thread on the future, so run() must be called from outside the io
    // threads, with at least one thread running ioc; otherwise get() never returns.
    return asio::co_spawn(ioc, std::move(a), asio::use_future).get();
  }
};

// Builds a client and a server session over one loopback TCP pair with the same config and starts
// both. Streams opened on it must be finished before the pair is destroyed, because the destructor
// closes both sessions.
struct MuxPair {
  std::shared_ptr<mux::Session> client, server;
  explicit MuxPair(asio::io_context& ioc, mux::Config cfg = {}) {
    auto [a, b] = tcpPair(ioc);
    client = mux::Session::client(std::make_shared<net::TcpStream>(std::move(a)), cfg);
    server = mux::Session::server(std::make_shared<net::TcpStream>(std::move(b)), cfg);
    client->start();
    server->start();
  }
  ~MuxPair() {
    client->close();
    server->close();
  }
};

double rawThroughput(Runner& r) {
  auto [a, b] = tcpPair(r.ioc);
  auto t0 = Clock::now();
  r.run(pump(a, b, kTotal));
  // Decimal MB/s: 536,870,912 bytes in 0.5 s gives about 1074.
  return kTotal / seconds(Clock::now() - t0) / 1e6;
}

double muxThroughput(Runner& r, int streams) {
  MuxPair p(r.ioc);
  std::vector<std::shared_ptr<mux::Stream>> cs, ss;
  for (int i = 0; i < streams; ++i) {
    // Each open is followed by one accept, so cs[i] and ss[i] are paired by their order of opening
    // and accepting.
    cs.push_back(r.run(p.client->open()).second);
    ss.push_back(r.run(p.server->accept()).second);
  }
  // Only bytes actually sent are counted: each * streams, which equals kTotal when streams divides
  // it, as 1 and 64 do.
  const std::size_t each = kTotal / streams;
  auto t0 = Clock::now();
  std::vector<std::future<void>> runs;
  for (int i = 0; i < streams; ++i) {
    // All pumps run concurrently on the Runner's two threads. The elapsed time covers the slowest
    // stream, since every future is awaited before the clock is read.
    runs.push_back(asio::co_spawn(r.ioc, pump(*cs[i], *ss[i], each), asio::use_future));
  }
  for (auto& f : runs) f.get();
  double mbs = each * streams / seconds(Clock::now() - t0) / 1e6;
  // Streams are closed before MuxPair's destructor closes the sessions under them.
  for (auto& s : cs) s->close();
  for (auto& s : ss) s->close();
  return mbs;
}

double rawLatency(Runner& r) {
  auto [a, b] = tcpPair(r.ioc);
  return r.run(pingPong(a, b, kRoundTrips));
}

double muxLatency(Runner& r) {
  MuxPair p(r.ioc);
  auto c = r.run(p.client->open()).second;
  auto s = r.run(p.server->accept()).second;
  return r.run(pingPong(*c, *s, kRoundTrips));
}

// The second field of /proc/self/statm is the resident set in pages. If the file cannot be read,
// rss stays 0.
long rssBytes() {
  std::ifstream f("/proc/self/statm");
  long size = 0, rss = 0;
  f >> size >> rss;
  return rss * sysconf(_SC_PAGESIZE);
}

// Bytes of memory per idle session, beyond the sockets under it.
double idleSessionBytes(Runner& r) {
  // Raises the soft open-file limit to the hard limit, since the 500 pairs hold 1000 sockets at
  // once; failures of either call are ignored.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  std::vector<std::pair<tcp::socket, tcp::socket>> socks;
  // The sockets are created before the first sample, so their memory is excluded from the
  // per-session figure.
  for (int i = 0; i < kIdleSessions / 2; ++i) socks.push_back(tcpPair(r.ioc));
  std::vector<std::shared_ptr<mux::Session>> sessions;
  // Reserved before the sample, so vector growth is not counted.
  sessions.reserve(kIdleSessions);
  // Warm the allocator so the figure is what sessions take, not first-use growth.
  {
    auto [a, b] = tcpPair(r.ioc);
    auto s = mux::Session::server(std::make_shared<net::TcpStream>(std::move(a)));
    s->start();
    s->close();
  }
  // Gives the warm-up session's tasks time to finish on the io threads before the baseline sample
  // is taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  long before = rssBytes();
  for (auto& [a, b] : socks) {
    // Sessions are created with the default config and are not started until all 1000 exist.
    sessions.push_back(mux::Session::client(std::make_shared<net::TcpStream>(std::move(a))));
    sessions.push_back(mux::Session::server(std::make_shared<net::TcpStream>(std::move(b))));
  }
  for (auto& s : sessions) s->start();
  // Let every reader, writer and keep-alive reach its first wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long after = rssBytes();
  // RSS growth is divided over the 1000 sessions; for example, 8,192,000 bytes of growth gives
  // 8192 bytes each. Because RSS moves in whole pages, the figure is only as fine as the page size
  // divided by 1000.
  double per = double(after - before) / sessions.size();
  for (auto& s : sessions) s->close();
  return per;
}

}  // namespace

int main() {
  // Two io threads carry the work while main blocks on futures.
  Runner r(2);
  // The machine is shared: each figure is the best of a few interleaved runs, so raw TCP and
  // the multiplexer see the same conditions.
  constexpr int kRuns = 3;
  // Throughputs start at 0 and keep the maximum; latencies start at 1e9 us and keep the minimum,
  // giving best-of-three.
  double raw = 0, one = 0, many = 0, rawRtt = 1e9, muxRtt = 1e9;
  for (int i = 0; i < kRuns; ++i) {
    raw = std::max(raw, rawThroughput(r));
    one = std::max(one, muxThroughput(r, 1));
    many = std::max(many, muxThroughput(r, 64));
    rawRtt = std::min(rawRtt, rawLatency(r));
    muxRtt = std::min(muxRtt, muxLatency(r));
  }
  double idle = idleSessionBytes(r);
  std::printf("raw tcp throughput        %8.0f MB/s\n", raw);
  // Reports mux throughput as a percentage of raw; for example, 900 against 1200 MB/s prints 75%.
  std::printf("mux 1 stream              %8.0f MB/s  (%.0f%% of raw)\n", one, 100 * one / raw);
  std::printf("mux 64 streams            %8.0f MB/s  (%.0f%% of raw)\n", many, 100 * many / raw);
  std::printf("raw tcp 1-byte round trip %8.1f us\n", rawRtt);
  // Reports mux latency as a multiple of raw; for example, 30 us against 20 us prints 1.50x.
  std::printf("mux 1-byte round trip     %8.1f us  (%.2fx raw)\n", muxRtt, muxRtt / rawRtt);
  std::printf("idle session              %8.0f bytes (%.1f KiB) per session beyond its socket\n",
              idle, idle / 1024);
  return 0;
}
