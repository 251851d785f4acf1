// Reading without waiting and waiting without reading, on TCP and through a BufferedStream.
#include "net/tcp.h"

#include <array>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include "net/buffered.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using net::error_code;

// Builds a connected loopback pair: a is the TcpStream under test and b is the plain socket acting
// as its peer.
struct Pair {
  asio::io_context io;
  std::shared_ptr<net::TcpStream> a;
  tcp::socket b{io};

  Pair() {
    // Port 0 lets the system pick a free port; the blocking connect can finish before accept
    // because the connection waits in the listen queue.
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket s(io);
    s.connect(acc.local_endpoint());
    b = acc.accept();
    a = std::make_shared<net::TcpStream>(std::move(s));
  }

  // Runs the context until `done` holds a value or a second has passed.
  template <class T>
  void runUntil(const std::optional<T>& done) {
    for (int i = 0; i < 1000 && !done; ++i) {
      io.run_for(std::chrono::milliseconds(1));
      // run_for leaves the context stopped once it runs out of work, so restart is needed before
      // the next pass.
      io.restart();
    }
  }
};

TEST(TcpStream, TryReadSomeTakesOnlyWhatHasArrived) {
  Pair p;
  std::array<char, 16> buf{};
  error_code ec;
  // Nothing has been sent yet, so the call returns at once with would_block instead of waiting.
  EXPECT_EQ(p.a->tryReadSome(asio::buffer(buf), ec), 0u);
  EXPECT_EQ(ec, asio::error::would_block);

  asio::write(p.b, asio::buffer(std::string("hello")));
  std::size_t n = 0;
  // The bytes may not have reached the socket yet, so the read is retried until it returns some.
  for (int i = 0; i < 1000 && (n == 0); ++i) n = p.a->tryReadSome(asio::buffer(buf), ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(std::string(buf.data(), n), "hello");

  p.b.shutdown(tcp::socket::shutdown_send);
  // eof can show up only after a delay; would_block in the meantime just means polling again.
  for (int i = 0; i < 100000; ++i) {
    p.a->tryReadSome(asio::buffer(buf), ec);
    if (ec != asio::error::would_block) break;
  }
  EXPECT_EQ(ec, asio::error::eof);
}

TEST(TcpStream, WaitReadableCompletesOnDataAndReadsNothing) {
  Pair p;
  std::optional<error_code> waited;
  p.a->async_wait_readable([&](error_code ec) { waited = ec; });
  p.io.run_for(std::chrono::milliseconds(20));
  p.io.restart();
  EXPECT_FALSE(waited) << "completed with nothing to read";

  asio::write(p.b, asio::buffer(std::string("x")));
  p.runUntil(waited);
  ASSERT_TRUE(waited);
  EXPECT_FALSE(*waited);
  std::array<char, 4> buf{};
  error_code ec;
  // The byte is still there after the wait completed, so waiting consumed nothing.
  EXPECT_EQ(p.a->tryReadSome(asio::buffer(buf), ec), 1u) << ec.message();
}

TEST(TcpStream, WaitReadableEndsWhenClosed) {
  Pair p;
  std::optional<error_code> waited;
  p.a->async_wait_readable([&](error_code ec) { waited = ec; });
  // Closing while a wait is pending completes that wait with operation_aborted.
  p.a->close();
  p.runUntil(waited);
  ASSERT_TRUE(waited);
  EXPECT_EQ(*waited, asio::error::operation_aborted);
}

TEST(BufferedStream, LeftoverComesFirstThenTheConnection) {
  Pair p;
  auto bs = std::make_shared<net::BufferedStream>(p.a, "abc");
  std::optional<error_code> waited;
  // With leftover bytes held, the wait completes without any data on the socket; the reads then
  // take them 2 and 1 at a time and only then reach the empty socket, which gives would_block.
  bs->async_wait_readable([&](error_code ec) { waited = ec; });
  p.runUntil(waited);
  ASSERT_TRUE(waited) << "leftover bytes are readable at once";

  std::array<char, 2> buf{};
  error_code ec;
  EXPECT_EQ(bs->tryReadSome(asio::buffer(buf), ec), 2u);
  EXPECT_EQ(std::string(buf.data(), 2), "ab");
  EXPECT_EQ(bs->tryReadSome(asio::buffer(buf), ec), 1u);
  EXPECT_EQ(buf[0], 'c');
  EXPECT_EQ(bs->tryReadSome(asio::buffer(buf), ec), 0u);
  EXPECT_EQ(ec, asio::error::would_block);
}

}  // namespace
