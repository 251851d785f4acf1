/*
 * Exercises `proto::WriteJSON` and `proto::ReadJSON` against an in-memory stream and then over a
 * real loopback TCP pair. Writing must emit one newline-terminated line in a single write call and
 * refuse oversized messages before touching the stream. Reading goes through
 * `net::BufferedReader`, which keeps any bytes that arrive after the line so a later consumer can
 * take them over. Both functions report failures as strings: stream errors as the error_code
 * message, decode errors as JSON-style texts, and the size limit as "proto: message too large".
 */
#include "proto/framing.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "net/buffered.h"
#include "net/memory_stream.h"
#include "net/tcp.h"

namespace {

namespace asio = boost::asio;
using nettest::MemoryStream;
using nettest::runAwaitable;

// Pairs `ReadJSON`'s error string with the message it filled, so that one awaitable can return
// both to the test.
template <class T>
struct ReadResult {
  std::string err;
  T msg;
};

// Decodes into `res.msg` in place. On failure the message keeps whatever `ReadJSON` left in it.
template <class T>
asio::awaitable<ReadResult<T>> readMsg(net::BufferedReader& r) {
  ReadResult<T> res;
  res.err = co_await proto::ReadJSON(r, res.msg);
  co_return res;
}

class FramingTest : public ::testing::Test {
 protected:
  // `io` is declared before `stream` because members initialise in declaration order and the
  // stream takes io's executor.
  asio::io_context io;
  MemoryStream stream{io.get_executor()};
};

TEST_F(FramingTest, WriteJSONWritesOneLineInOneCall) {
  proto::HandshakeResponse r;
  r.Error = "relay is at capacity";
  EXPECT_EQ(runAwaitable(io, proto::WriteJSON(stream, r)), "");
  EXPECT_EQ(stream.written, "{\"ok\":false,\"error\":\"relay is at capacity\"}\n");
  // A single write call proves the JSON and its newline leave together, not as two writes.
  EXPECT_EQ(stream.writeCalls, 1);
}

TEST_F(FramingTest, WriteJSONSizeBoundary) {
  proto::Event e;
  const auto base = proto::encode(e).size();
  e.Path.assign(proto::MaxMessageSize - 1 - base, '/');
  ASSERT_EQ(proto::encode(e).size(), proto::MaxMessageSize - 1);
  EXPECT_EQ(runAwaitable(io, proto::WriteJSON(stream, e)), "");
  EXPECT_EQ(stream.written.size(), proto::MaxMessageSize);
  EXPECT_EQ(stream.written.back(), '\n');
  EXPECT_EQ(stream.writeCalls, 1);

  MemoryStream sink(io.get_executor());
  e.Path += '/';
  // A fresh sink shows the oversized message is refused with no write call at all.
  EXPECT_EQ(runAwaitable(io, proto::WriteJSON(sink, e)), "proto: message too large");
  EXPECT_EQ(sink.writeCalls, 0);
  EXPECT_EQ(sink.written, "");
}

TEST_F(FramingTest, WriteJSONReportsTheWriteError) {
  stream.writeError = asio::error::broken_pipe;
  const auto err = runAwaitable(io, proto::WriteJSON(stream, proto::Event{}));
  // The error string is the error_code's own message text.
  EXPECT_EQ(err, net::error_code(asio::error::broken_pipe).message());
  EXPECT_FALSE(err.empty());
}

TEST_F(FramingTest, ReadJSONLeavesFollowingBytesBuffered) {
  stream.addChunk("{\"version\":1,\"tok");
  const std::string second = "en\":\"t\"}\r\n";
  // The request line is split across two chunks and ends in \r\n. The bytes after it include NULs,
  // hence the explicit length of 9.
  stream.addChunk(second + std::string("\x00\x01session", 9));
  net::BufferedReader reader(stream);
  auto res = runAwaitable(io, readMsg<proto::HandshakeRequest>(reader));
  EXPECT_EQ(res.err, "");
  EXPECT_EQ(res.msg.Version, 1);
  EXPECT_EQ(res.msg.Token, "t");
  // The bytes past the newline stay in the reader for whatever takes over the connection.
  EXPECT_EQ(reader.buffered(), std::string("\x00\x01session", 9));
}

TEST_F(FramingTest, ReadJSONTwoLinesInOneRead) {
  stream.addChunk("{\"m\":\"GET\"}\n{\"m\":\"PUT\"}\n");
  net::BufferedReader reader(stream);
  auto a = runAwaitable(io, readMsg<proto::Event>(reader));
  auto b = runAwaitable(io, readMsg<proto::Event>(reader));
  EXPECT_EQ(a.err, "");
  EXPECT_EQ(a.msg.Method, "GET");
  EXPECT_EQ(b.err, "");
  EXPECT_EQ(b.msg.Method, "PUT");
  // Each line is 12 bytes with its newline, so 24 means the second message came from the buffer
  // with no further read.
  EXPECT_EQ(stream.bytesRead, 24u);
}

TEST_F(FramingTest, ReadJSONDropsAPartialLastLine) {
  stream.addChunk("{\"version\":1}");
  net::BufferedReader reader(stream);
  auto res = runAwaitable(io, readMsg<proto::HandshakeRequest>(reader));
  // With no newline before end of stream, the partial line is dropped, "EOF" is returned and the
  // message keeps its default values.
  EXPECT_EQ(res.err, "EOF");
  EXPECT_EQ(res.msg.Version, 0);
}

TEST_F(FramingTest, ReadJSONReportsStreamFailureAndDecodeErrors) {
  stream.addChunk("{\"ver");
  stream.endError = asio::error::connection_reset;
  net::BufferedReader reader(stream);
  auto res = runAwaitable(io, readMsg<proto::HandshakeRequest>(reader));
  // When the stream fails partway through a line, ReadJSON returns that failure's message rather
  // than a decode error.
  EXPECT_EQ(res.err, net::error_code(asio::error::connection_reset).message());

  MemoryStream s2(io.get_executor());
  s2.addChunk("{\"version\":\"1\"}\n\n");
  net::BufferedReader r2(s2);
  auto bad = runAwaitable(io, readMsg<proto::HandshakeRequest>(r2));
  // A JSON string in an integer field is a decode error that names the field and its type.
  EXPECT_EQ(bad.err, "json: cannot unmarshal string into field version of type int64");
  auto empty = runAwaitable(io, readMsg<proto::HandshakeRequest>(r2));
  // The following empty line decodes as empty input, so blank lines are errors and are not
  // skipped.
  EXPECT_EQ(empty.err, "unexpected end of JSON input");
}

TEST_F(FramingTest, ReadJSONSizeBoundary) {
  // {"token":"xxx..."} padded so that the line, newline included, has exactly `len` bytes.
  auto lineOf = [](std::size_t len) {
    const std::string head = "{\"token\":\"", tail = "\"}\n";
    // The head is 10 bytes and the tail is 3, which is why the token length checked below is len -
    // 13.
    return head + std::string(len - head.size() - tail.size(), 'x') + tail;
  };
  for (std::size_t len : {proto::MaxMessageSize - 1, proto::MaxMessageSize}) {
    MemoryStream s(io.get_executor());
    s.addChunk(lineOf(len));
    net::BufferedReader reader(s);
    auto res = runAwaitable(io, readMsg<proto::HandshakeRequest>(reader));
    EXPECT_EQ(res.err, "") << len;
    // Lines of MaxMessageSize - 1 and of exactly MaxMessageSize, newline included, are both
    // accepted.
    EXPECT_EQ(res.msg.Token.size(), len - 13) << len;
  }
  MemoryStream s(io.get_executor());
  s.addChunk(lineOf(proto::MaxMessageSize + 1));
  net::BufferedReader reader(s);
  auto res = runAwaitable(io, readMsg<proto::HandshakeRequest>(reader));
  // One byte more is refused.
  EXPECT_EQ(res.err, "proto: message too large");
}

TEST_F(FramingTest, ReadJSONRefusesALongLineWithoutReadingItAll) {
  stream.addChunk("{\"token\":\"");
  // 4 << 20 is 4 MiB of 'x' with no newline.
  stream.addFill('x', 4 << 20);
  net::BufferedReader reader(stream);
  auto res = runAwaitable(io, readMsg<proto::HandshakeRequest>(reader));
  EXPECT_EQ(res.err, "proto: message too large");
  EXPECT_GT(stream.bytesRead, proto::MaxMessageSize);
  // The reader gives up once it holds more than the limit, having read at most one buffer past it
  // rather than the whole 4 MiB.
  EXPECT_LE(stream.bytesRead, proto::MaxMessageSize + net::BufferedReader::kBufferSize);
}

// Over a real loopback connection: the client sends its request and the first session bytes in
// one write; the relay side answers, then hands the buffered bytes on with the connection.
TEST(FramingTcpTest, HandshakeThenSessionBytesOverLoopback) {
  asio::io_context io;
  // Port 0 lets the OS pick a free port, which is read back from the acceptor.
  auto listened = net::listenTcp(io.get_executor(), "127.0.0.1:0");
  ASSERT_EQ(listened.error, "");
  const auto endpoint = listened.acceptor.local_endpoint();

  std::string relaySaw, clientSaw;
  proto::HandshakeRequest gotRequest;
  proto::HandshakeResponse gotResponse;

  // Accepts one connection, reads the request, answers with the same subdomain, and then reads the
  // rest of the session to EOF.
  auto relay = [&]() -> asio::awaitable<void> {
    auto sock = co_await listened.acceptor.async_accept(asio::use_awaitable);
    auto conn = std::make_shared<net::TcpStream>(std::move(sock));
    net::BufferedReader reader(*conn);
    relaySaw = co_await proto::ReadJSON(reader, gotRequest);
    proto::HandshakeResponse ok;
    ok.OK = true;
    ok.Subdomain = gotRequest.Subdomain;
    co_await proto::WriteJSON(*conn, ok);
    // "AB" may already sit in the reader's buffer beside the request line. Passing those bytes
    // into BufferedStream keeps them in front of what is read next from the socket.
    net::BufferedStream session(conn, std::string(reader.buffered()));
    std::string rest;
    auto [ec, n] = co_await asio::async_read(session, asio::dynamic_buffer(rest),
                                             asio::as_tuple(asio::use_awaitable));
    (void)n;
    // EOF is expected because the client half-closes, so success leaves "|ABCD" after ReadJSON's
    // empty error.
    relaySaw += ec == asio::error::eof ? "|" + rest : "|error " + ec.message();
  };
  auto client = [&]() -> asio::awaitable<void> {
    asio::ip::tcp::socket sock(io);
    co_await sock.async_connect(endpoint, asio::use_awaitable);
    net::TcpStream conn(std::move(sock));
    proto::HandshakeRequest r;
    r.Version = proto::ProtocolVersion;
    r.Subdomain = "demo";
    std::string line;
    EXPECT_EQ(proto::encodeLine(r, line), "");
    // The session bytes go out in the same write as the handshake line, so they can reach the
    // relay in one read.
    line += "AB";
    co_await asio::async_write(conn, asio::buffer(line), asio::use_awaitable);
    net::BufferedReader reader(conn);
    clientSaw = co_await proto::ReadJSON(reader, gotResponse);
    // "CD" is sent only after the response is read, so it arrives after the bytes the relay
    // already buffered.
    co_await asio::async_write(conn, asio::buffer(std::string("CD")), asio::use_awaitable);
    // A half-close gives the relay EOF while the client's receive side stays open.
    conn.shutdownSend();
  };
  using namespace asio::experimental::awaitable_operators;
  runAwaitable(io, [&]() -> asio::awaitable<int> {
    // The && operator runs both coroutines at once and waits for both to finish.
    co_await (relay() && client());
    co_return 0;
  }());

  EXPECT_EQ(relaySaw, "|ABCD");
  EXPECT_EQ(gotRequest.Subdomain, "demo");
  EXPECT_EQ(gotRequest.Version, 1);
  EXPECT_EQ(clientSaw, "");
  EXPECT_TRUE(gotResponse.OK);
  EXPECT_EQ(gotResponse.Subdomain, "demo");
}

}  // namespace
