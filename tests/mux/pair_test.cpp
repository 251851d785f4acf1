// A client session against a server session over loopback TCP, on two threads.
#include <atomic>

#include <gtest/gtest.h>

#include "mux_test_util.h"

namespace {

using namespace muxtest;
using StreamPtr = std::shared_ptr<mux::Stream>;

// Folds each byte in by xor then multiply, the FNV-1a order. The caller passes the running value,
// so a stream can be hashed piece by piece as it arrives.
std::uint64_t fnv(std::uint64_t h, const char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    h ^= static_cast<unsigned char>(p[i]);
    h *= 1099511628211ull;
  }
  return h;
}
constexpr std::uint64_t kFnvBasis = 14695981039346656037ull;

// A deterministic byte pattern per stream and direction.
std::string pattern(std::uint64_t seed, std::size_t n) {
  std::string s(n, '\0');
  // Xorshift state. The +1 makes seed 0 start from 1, because a zero state stays zero and would
  // yield only zero bytes. Each output byte is the state's low 8 bits.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

// Running result of drain(): bytes seen, their hash, and any error other than end of stream.
struct Digest {
  error_code ec;
  std::size_t len = 0;
  std::uint64_t hash = kFnvBasis;
};

// Reads to the end of the stream, in odd-sized pieces.
asio::awaitable<Digest> drain(StreamPtr s) {
  Digest d;
  // An odd 37 KiB buffer keeps read boundaries out of step with the writers' piece sizes.
  std::vector<char> buf(37 * 1024);
  for (;;) {
    auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
    // Bytes returned along with an error are still counted and hashed before the error ends the
    // loop.
    d.len += n;
    d.hash = fnv(d.hash, buf.data(), n);
    if (ec) {
      // End of stream is the normal finish and leaves ec empty; any other error is kept.
      if (ec != asio::error::eof) d.ec = ec;
      co_return d;
    }
  }
}

// Writes the data in pieces of varying size, then half-closes.
asio::awaitable<error_code> send(StreamPtr s, std::string data) {
  std::size_t off = 0, step = 1000;
  while (off < data.size()) {
    std::size_t n = std::min(step, data.size() - off);
    auto [ec, w] =
        co_await asio::async_write(*s, asio::buffer(data.data() + off, n), as_tuple(use_awaitable));
    if (ec) co_return ec;
    off += n;
    // Piece sizes run 1000, 3001, 9004, 27013, 81040, 243121, then 729363 % 300000 + 1 = 129364,
    // and so on, always between 1 and 300000.
    step = step * 3 % 300000 + 1;
  }
  // Half-closes only after every piece is written; the peer's drain then ends with eof.
  s->shutdownSend();
  co_return error_code{};
}

class PairTest : public ::testing::Test {
 protected:
  // Both sessions get the same config, and start() must run before any open or accept.
  void start(mux::Config cfg = {}) {
    auto [a, b] = tcpPair(runner_.ioc());
    client_ = mux::Session::client(std::make_unique<net::TcpStream>(std::move(a)), cfg);
    server_ = mux::Session::server(std::make_unique<net::TcpStream>(std::move(b)), cfg);
    client_->start();
    server_->start();
  }
  // Both sessions are closed before the runner's threads are stopped and joined.
  void TearDown() override {
    if (client_) client_->close();
    if (server_) server_->close();
    runner_.stop();
  }
  // Opens on the client and accepts on the server.
  std::pair<StreamPtr, StreamPtr> streamPair() {
    // Open and accept run one after the other; the accept returns the stream this open announced.
    auto [ec, c] = runner_.run(client_->open());
    EXPECT_FALSE(ec) << ec.message();
    auto [aec, s] = runner_.run(server_->accept());
    EXPECT_FALSE(aec) << aec.message();
    return {c, s};
  }

  // Two threads, so client and server tasks can run at the same time.
  Runner runner_{2};
  std::shared_ptr<mux::Session> client_, server_;
};

// Each of 32 streams carries just over 2 MiB in both directions at once. The done counter gets
// four ticks per stream: one per drain and one per send on each side.
TEST_F(PairTest, ManyConcurrentStreamsCarryLargeTransfersIntact) {
  start();
  constexpr int kStreams = 32;
  constexpr std::size_t kBytes = 2 * 1024 * 1024 + 12345;
  std::atomic<int> done{0};
  std::vector<Digest> atServer(kStreams), atClient(kStreams);
  // Client send results go at [0, kStreams) and server send results at [kStreams, 2*kStreams),
  // both indexed by stream.
  std::vector<error_code> sendErr(2 * kStreams);
  auto fail = [](std::exception_ptr e) {
    if (e) ADD_FAILURE() << "coroutine threw";
  };
  // The server accepts and runs each stream's two directions as they come.
  asio::co_spawn(
      runner_.ioc(),
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kStreams; ++i) {
          auto [ec, s] = co_await server_->accept();
          if (ec) co_return;
          int idx = static_cast<int>(s->id() / 2);  // client IDs 1, 3, 5...
          asio::co_spawn(
              runner_.ioc(),
              [&, s, idx]() -> asio::awaitable<void> {
                // Each direction runs in its own coroutine, so one stream is read and written at
                // the same time.
                atServer[idx] = co_await drain(s);
                ++done;
              },
              fail);
          asio::co_spawn(
              runner_.ioc(),
              [&, s, idx]() -> asio::awaitable<void> {
                // Seed 1000+idx keeps the server-to-client bytes distinct from the
                // client-to-server bytes of the same stream.
                sendErr[kStreams + idx] = co_await send(s, pattern(1000 + idx, kBytes));
                ++done;
              },
              fail);
        }
      },
      fail);
  for (int i = 0; i < kStreams; ++i) {
    asio::co_spawn(
        runner_.ioc(),
        [&, i]() -> asio::awaitable<void> {
          auto [ec, c] = co_await client_->open();
          if (ec) {
            ADD_FAILURE() << ec.message();
            // Credits the two client-side tasks that will never run for this stream.
            done += 2;
            co_return;
          }
          // Gives the same index the server computes: ID 2*idx+1 divided by 2 is idx.
          int idx = static_cast<int>(c->id() / 2);
          asio::co_spawn(
              runner_.ioc(),
              [&, c, idx]() -> asio::awaitable<void> {
                atClient[idx] = co_await drain(c);
                ++done;
              },
              fail);
          sendErr[idx] = co_await send(c, pattern(idx, kBytes));
          ++done;
        },
        fail);
  }
  // Waits up to 120 s for all 4 * 32 = 128 tasks.
  ASSERT_TRUE(eventually([&] { return done == 4 * kStreams; }, 120s));
  for (int i = 0; i < kStreams; ++i) {
    SCOPED_TRACE(i);
    auto up = pattern(i, kBytes), down = pattern(1000 + i, kBytes);
    EXPECT_FALSE(sendErr[i]) << sendErr[i].message();
    EXPECT_FALSE(sendErr[kStreams + i]) << sendErr[kStreams + i].message();
    EXPECT_FALSE(atServer[i].ec) << atServer[i].ec.message();
    EXPECT_EQ(atServer[i].len, kBytes);
    // Length and hash are checked against a fresh pattern with the same seed, so a lost,
    // duplicated or reordered byte shows up.
    EXPECT_EQ(atServer[i].hash, fnv(kFnvBasis, up.data(), up.size()));
    EXPECT_EQ(atClient[i].len, kBytes);
    EXPECT_EQ(atClient[i].hash, fnv(kFnvBasis, down.data(), down.size()));
  }
  // Both FINs seen on every stream: all are forgotten.
  EXPECT_TRUE(eventually([&] { return client_->numStreams() == 0 && server_->numStreams() == 0; }));
}

TEST_F(PairTest, HalfCloseLetsTheOtherSideAnswer) {
  start();
  auto [c, s] = streamPair();
  ASSERT_TRUE(c && s);
  runner_.run(writeAll(*c, "ping"));
  // Ends only the client-to-server direction; the server can still write.
  c->shutdownSend();
  // Asks for 100 bytes; async_read stops at the end of the stream with the 4 bytes and eof.
  auto [ec, got] = runner_.run(readN(*s, 100));
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(got, "ping");
  EXPECT_TRUE(s->peerClosed());
  // Writing is still allowed after the peer's FIN.
  auto [wec, n] = runner_.run(writeAll(*s, "pong"));
  EXPECT_FALSE(wec) << wec.message();
  // With both directions closed, each session drops the stream.
  s->close();
  auto [cec, back] = runner_.run(readN(*c, 100));
  EXPECT_EQ(cec, asio::error::eof);
  EXPECT_EQ(back, "pong");
  EXPECT_TRUE(eventually([&] { return client_->numStreams() == 0 && server_->numStreams() == 0; }));
}

TEST_F(PairTest, ReadDeadline) {
  start();
  auto [c, s] = streamPair();
  ASSERT_TRUE(c && s);
  // A deadline that passes while the read waits.
  c->setReadDeadline(std::chrono::steady_clock::now() + 50ms);
  auto [ec, data] = runner_.run(readSome(*c));
  EXPECT_EQ(ec.message(), "i/o deadline reached");
  // The deadline error also matches the generic timed_out condition.
  EXPECT_TRUE(ec == boost::system::errc::timed_out);
  // A passed deadline fails at once, even with nothing to wait for.
  auto [ec2, d2] = runner_.run(readSome(*c));
  EXPECT_EQ(ec2, mux::errc::kDeadlineReached);
  // Cleared, the read waits for data again; a deadline set while it waits applies.
  c->setReadDeadline(std::chrono::steady_clock::time_point::max());
  auto pending = runner_.spawn(readSome(*c));
  // After 30 ms with no data, the read must still be pending.
  EXPECT_NE(pending.wait_for(30ms), std::future_status::ready);
  // setDeadline also moves the read deadline, which ends the read already waiting.
  c->setDeadline(std::chrono::steady_clock::now() + 20ms);
  ASSERT_EQ(pending.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(pending.get().first, mux::errc::kDeadlineReached);
  // Cleared before new data arrives; a deadline left in the past would fail the next read at once.
  c->setDeadline(std::chrono::steady_clock::time_point::max());
  runner_.run(writeAll(*s, "late"));
  auto [ec3, d3] = runner_.run(readN(*c, 4));
  EXPECT_FALSE(ec3);
  EXPECT_EQ(d3, "late");
}

TEST_F(PairTest, ClosingOneSessionEndsTheOther) {
  start();
  auto [c, s] = streamPair();
  ASSERT_TRUE(c && s);
  runner_.run(writeAll(*c, "left"));
  client_->close();
  // Closing the client ends the TCP connection, and the server session closes when it sees that.
  runner_.run(server_->waitClosed());
  EXPECT_TRUE(server_->isClosed());
  // Buffered bytes are still read, then the end of the stream.
  auto [ec, data] = runner_.run(readN(*s, 10));
  EXPECT_EQ(data, "left");
  EXPECT_EQ(ec, asio::error::eof);
  // After shutdown, open and accept both fail with the shutdown error.
  auto [oec, none] = runner_.run(server_->open());
  EXPECT_EQ(oec.message(), "session shutdown");
  auto [aec, none2] = runner_.run(server_->accept());
  EXPECT_EQ(aec.message(), "session shutdown");
}

TEST_F(PairTest, OpensBeyondTheBacklogWaitForAcknowledgements) {
  mux::Config cfg;
  // At most two opened streams may wait unacknowledged.
  cfg.acceptBacklog = 2;
  start(cfg);
  // The server's accept() acknowledges; until then a third open waits.
  auto [e1, c1] = runner_.run(client_->open());
  auto [e2, c2] = runner_.run(client_->open());
  ASSERT_FALSE(e1 || e2);
  auto third = runner_.spawn(client_->open());
  EXPECT_NE(third.wait_for(50ms), std::future_status::ready);
  // Accepting ID 1 acknowledges it, which leaves only ID 3 unacknowledged and frees a place.
  auto [aec, s1] = runner_.run(server_->accept());
  ASSERT_FALSE(aec);
  ASSERT_EQ(third.wait_for(kWait), std::future_status::ready);
  auto [e3, c3] = third.get();
  EXPECT_FALSE(e3) << e3.message();
  // Client IDs run 1, 3, 5.
  EXPECT_EQ(c3->id(), 5u);
  // An open waiting for a place fails when the session ends.
  auto fourth = runner_.spawn(client_->open());
  // IDs 3 and 5 are still unacknowledged, so the fourth open waits again.
  EXPECT_NE(fourth.wait_for(20ms), std::future_status::ready);
  client_->close();
  ASSERT_EQ(fourth.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(fourth.get().first.message(), "session shutdown");
}

}  // namespace
