/*
 * Tests BufferedReader's line reading, line limit, leftover bytes and readSome, and
 * BufferedStream's replay of leftover bytes ahead of its wrapped stream, all against the scripted
 * MemoryStream. Each test queues chunks, runs one coroutine to completion through runAwaitable,
 * then checks the returned error and data and what is still buffered. Chunk borders matter because
 * one MemoryStream read never crosses a chunk, so they decide what the reader holds after each
 * line.
 */
#include "net/buffered.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "net/memory_stream.h"

namespace {

namespace asio = boost::asio;
using net::BufferedReader;
using net::BufferedStream;
using net::error_code;
using nettest::MemoryStream;
using nettest::runAwaitable;

struct LineResult {
  error_code ec;
  std::string line;
};

asio::awaitable<LineResult> readOneLine(BufferedReader& r, std::size_t limit = SIZE_MAX) {
  LineResult res;
  res.ec = co_await r.readLine(res.line, limit);
  co_return res;
}

// Members are built in declaration order, so io must come before stream, and stream before reader,
// which is constructed from it.
class BufferedReaderTest : public ::testing::Test {
 protected:
  asio::io_context io;
  MemoryStream stream{io.get_executor()};
  BufferedReader reader{stream};
};

// The first read yields only "fir", so the line needs a second read, "st\nsec", and it ends inside
// that chunk. "ond\nthird" then works the same way for the second line.
TEST_F(BufferedReaderTest, LinesAcrossChunksKeepTheRestBuffered) {
  stream.addChunk("fir");
  stream.addChunk("st\nsec");
  stream.addChunk("ond\nthird");
  auto a = runAwaitable(io, readOneLine(reader));
  EXPECT_FALSE(a.ec);
  EXPECT_EQ(a.line, "first\n");
  // Only what one read delivered is buffered: the rest of that chunk.
  EXPECT_EQ(reader.buffered(), "sec");
  auto b = runAwaitable(io, readOneLine(reader));
  EXPECT_FALSE(b.ec);
  EXPECT_EQ(b.line, "second\n");
  EXPECT_EQ(reader.buffered(), "third");
  reader.consume(2);
  EXPECT_EQ(reader.buffered(), "ird");
  reader.consume(100);
  EXPECT_EQ(reader.buffered(), "");
}

// A stream that ends before any newline is reported as eof, yet the text read so far is still
// handed back.
TEST_F(BufferedReaderTest, EndBeforeNewlineReportsEof) {
  stream.addChunk("{\"version\":1}");
  auto r = runAwaitable(io, readOneLine(reader));
  EXPECT_EQ(r.ec, asio::error::eof);
  EXPECT_EQ(r.line, "{\"version\":1}");
}

// The first read delivers "abc" and the second fails; the failure code comes back as it is, not
// turned into eof.
TEST_F(BufferedReaderTest, StreamFailureIsReturned) {
  stream.addChunk("abc");
  stream.endError = asio::error::connection_reset;
  auto r = runAwaitable(io, readOneLine(reader));
  EXPECT_EQ(r.ec, asio::error::connection_reset);
}

// A line is refused once it is known to pass the limit, and no further than needed is read,
// whichever way the stream's reads happen to be cut.
TEST_F(BufferedReaderTest, LineLimitBoundaries) {
  constexpr std::size_t kLimit = 10000;
  struct Case {
    std::size_t lineLen;  // newline included
    std::size_t firstChunk;
    bool ok;
  };
  const Case cases[] = {
      {kLimit, 4096, true},     {kLimit, 100, true},       {kLimit + 1, 4096, false},
      {kLimit + 1, 100, false}, {kLimit + 1, 1808, false}, {1, 4096, true},
      {kLimit - 1, 1, true},    {kLimit * 3, 4096, false}, {kLimit * 3, 7, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("len " + std::to_string(c.lineLen) + " first chunk " +
                 std::to_string(c.firstChunk));
    asio::io_context ctx;
    MemoryStream s(ctx.get_executor());
    // lineLen counts the newline, so a kLimit-byte line (kLimit - 1 'x' plus '\n') is the longest
    // accepted and kLimit + 1 is the shortest refused.
    std::string body(c.lineLen - 1, 'x');
    body += '\n';
    s.addChunk(body.substr(0, c.firstChunk));
    // min keeps substr in range when the first chunk is larger than the line: for lineLen 1 and
    // firstChunk 4096 the whole "\n" goes first, and addChunk drops the empty rest.
    s.addChunk(body.substr(std::min(c.firstChunk, body.size())));
    // A long tail: reading it would show the reader did not stop in time.
    s.addFill('y', 1 << 20);
    BufferedReader r(s);
    auto res = runAwaitable(ctx, readOneLine(r, kLimit));
    if (c.ok) {
      EXPECT_FALSE(res.ec);
      EXPECT_EQ(res.line, body);
    } else {
      EXPECT_EQ(res.ec, asio::error::message_size);
    }
    // The reader may overshoot the limit by at most one buffer fill; with lineLen kLimit * 3 and a
    // megabyte tail behind it, reading on to the newline would pass this bound by far.
    EXPECT_LE(s.bytesRead, kLimit + BufferedReader::kBufferSize);
  }
}

TEST_F(BufferedReaderTest, ReadSomeServesBufferedBytesFirst) {
  stream.addChunk("line\nAB");
  stream.addChunk(std::string(5000, 'z'));
  auto line = runAwaitable(io, readOneLine(reader));
  ASSERT_FALSE(line.ec);
  auto read = [&](std::size_t n) {
    std::string out(n, '\0');
    auto [ec, got] = runAwaitable(io, reader.readSome(asio::buffer(out)));
    EXPECT_FALSE(ec);
    out.resize(got);
    return out;
  };
  EXPECT_EQ(read(1), "A");
  // Only "B" remains buffered, so a ten-byte request returns that one byte rather than topping up
  // from the stream.
  EXPECT_EQ(read(10), "B");
  // An empty buffer and a large read go straight to the stream.
  EXPECT_EQ(read(8000), std::string(5000, 'z'));
  std::string tail(8, '\0');
  auto [ec, got] = runAwaitable(io, reader.readSome(asio::buffer(tail)));
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(got, 0u);
}

// Reads in step-sized pieces until eof; any other error is returned as text, so the failed
// expectation shows its message.
asio::awaitable<std::string> readAll(net::AnyStream& s, std::size_t step) {
  std::string out;
  for (;;) {
    std::string buf(step, '\0');
    auto [ec, n] =
        co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // Bytes are appended before the error is checked, so data that arrives with the final
    // completion is kept.
    out.append(buf.data(), n);
    if (ec == asio::error::eof) co_return out;
    if (ec) co_return "error: " + ec.message();
  }
}

TEST(BufferedStreamTest, LeftoverBytesComeFirstThenTheStream) {
  for (std::size_t step : {1u, 3u, 100u}) {
    SCOPED_TRACE("read size " + std::to_string(step));
    asio::io_context io;
    auto inner = std::make_shared<MemoryStream>(io.get_executor());
    inner->addChunk("DEF");
    inner->addChunk("GH");
    // pending counts leftover bytes not yet handed out: 3 before reading, 0 once readAll has taken
    // them.
    BufferedStream bs(inner, "ABC");
    EXPECT_EQ(bs.pending(), 3u);
    EXPECT_EQ(runAwaitable(io, readAll(bs, step)), "ABCDEFGH");
    EXPECT_EQ(bs.pending(), 0u);
  }
}

TEST(BufferedStreamTest, EmptyLeftoverReadsTheStream) {
  asio::io_context io;
  auto inner = std::make_shared<MemoryStream>(io.get_executor());
  inner->addChunk("xyz");
  BufferedStream bs(inner, "");
  EXPECT_EQ(runAwaitable(io, readAll(bs, 16)), "xyz");
}

asio::awaitable<error_code> writeText(net::AnyStream& s, std::string text) {
  auto [ec, n] =
      co_await asio::async_write(s, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return ec;
}

// Writes, addresses, shutdown and close all go to the inner stream; the address strings are the
// fixed ones MemoryStream returns.
TEST(BufferedStreamTest, EverythingButReadsPassesThrough) {
  asio::io_context io;
  auto inner = std::make_shared<MemoryStream>(io.get_executor());
  BufferedStream bs(inner, "left");
  EXPECT_FALSE(runAwaitable(io, writeText(bs, "hello")));
  EXPECT_EQ(inner->written, "hello");
  EXPECT_EQ(bs.remoteAddress(), "192.0.2.1:4000");
  EXPECT_EQ(bs.localAddress(), "127.0.0.1:7000");
  bs.shutdownSend();
  EXPECT_TRUE(inner->sendShut);
  bs.close();
  EXPECT_TRUE(inner->closed);
  // Leftover bytes are still delivered; they were read before the close.
  EXPECT_EQ(bs.pending(), 4u);
}

}  // namespace
