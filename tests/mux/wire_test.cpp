// The server side of a session against a raw peer that reads and writes frame bytes itself:
// what goes on the wire, frame by frame.
#include <gtest/gtest.h>

#include "mux_test_util.h"

namespace {

using namespace muxtest;
using mux::FrameType;
using mux::kFlagAck;
using mux::kFlagFin;
using mux::kFlagRst;
using mux::kFlagSyn;
using StreamPtr = std::shared_ptr<mux::Stream>;

// Turns off keep-alive pings and stream acceptance, so the peer sees only frames the test itself
// causes.
mux::Config quietConfig() {
  mux::Config c;
  c.enableKeepAlive = false;
  c.acceptStreams = false;
  return c;
}

class WireTest : public ::testing::Test {
 protected:
  // The raw peer plays the client; the session under test is the server and so opens even IDs.
  void start(mux::Config cfg = quietConfig()) {
    auto [a, b] = tcpPair(runner_.ioc());
    peer_ = std::make_unique<RawPeer>(std::move(a));
    sess_ = mux::Session::server(std::make_unique<net::TcpStream>(std::move(b)), cfg);
    sess_->start();
  }
  void TearDown() override {
    if (sess_) sess_->close();
    runner_.stop();
  }

  std::pair<error_code, StreamPtr> open() { return runner_.run(sess_->open()); }
  StreamPtr openOk() {
    auto [ec, s] = open();
    EXPECT_FALSE(ec) << ec.message();
    return s;
  }
  // Opens a stream and consumes its opening frame at the peer.
  StreamPtr openSeen() {
    auto s = openOk();
    auto f = peer_->readFrame();
    EXPECT_TRUE(f && f->h.has(kFlagSyn)) << (f ? mux::describe(f->h) : "no frame");
    return s;
  }
  // Compares through describe(), so a mismatch prints both headers in readable form.
  void expectFrame(const mux::FrameHeader& want, const std::string& payload = {}) {
    auto f = peer_->readFrame();
    ASSERT_TRUE(f) << "expected " << mux::describe(want);
    EXPECT_EQ(mux::describe(f->h), mux::describe(want));
    EXPECT_EQ(f->payload, payload);
  }

  Runner runner_;
  std::unique_ptr<RawPeer> peer_;
  std::shared_ptr<mux::Session> sess_;
};

TEST_F(WireTest, FirstFramesOfAFreshSession) {
  start();
  auto s = openOk();
  // The server's first stream ID is 2.
  ASSERT_EQ(s->id(), 2u);
  auto [ec, n] = runner_.run(writeAll(*s, std::string(1, '\x02')));
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(n, 1u);
  // The opening frame is a SYN window update carrying 786432 in its length field, and it comes
  // before the data.
  expectFrame(mux::FrameHeader::make(FrameType::kWindowUpdate, kFlagSyn, 2, 786432));
  expectFrame(mux::FrameHeader::make(FrameType::kData, 0, 2, 1), "\x02");
  for (std::uint32_t want : {4u, 6u, 8u}) {
    auto next = openOk();
    EXPECT_EQ(next->id(), want);
    // Each open sends its SYN right away, without any data written.
    expectFrame(mux::FrameHeader::make(FrameType::kWindowUpdate, kFlagSyn, want, 786432));
  }
  // Streams 2, 4, 6 and 8 are all still tracked.
  EXPECT_EQ(sess_->numStreams(), 4u);
}

TEST_F(WireTest, PingIsAnsweredWithTheSameValue) {
  start();
  // Zero and the largest value come back unchanged.
  for (std::uint32_t v : {7u, 0u, 0xFFFFFFFFu}) {
    peer_->send(FrameType::kPing, kFlagSyn, 0, v);
    expectFrame(mux::FrameHeader::make(FrameType::kPing, kFlagAck, 0, v));
  }
}

TEST_F(WireTest, GoAwayZeroRefusesOpensButKeepsStreams) {
  start();
  auto s = openSeen();
  // Code 0, the normal GOAWAY, as opposed to the protocol-error code 1.
  peer_->send(FrameType::kGoAway, 0, 0, mux::kGoAwayNormal);
  // The ping answer proves the GOAWAY was read before the next open.
  peer_->send(FrameType::kPing, kFlagSyn, 0, 1);
  expectFrame(mux::FrameHeader::make(FrameType::kPing, kFlagAck, 0, 1));
  auto [ec, none] = open();
  EXPECT_EQ(ec.message(), "remote end is not accepting connections");
  EXPECT_EQ(none, nullptr);
  EXPECT_FALSE(sess_->isClosed());
  auto [wec, n] = runner_.run(writeAll(*s, "still here"));
  EXPECT_FALSE(wec) << wec.message();
  // A 10-byte data frame on stream 2 with no flags.
  expectFrame(mux::FrameHeader::make(FrameType::kData, 0, 2, 10), "still here");
}

// Frames that end the session; `goAway` is the code sent first, or -1 for none.
struct EndCase {
  const char* name;
  std::vector<std::pair<mux::FrameHeader, std::string>> frames;
  // 1 matches kGoAwayProtocolError, which the frame tests encode as length 1.
  int goAway;
};

class SessionEnd : public WireTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(SessionEnd, ByPeerFrames) {
  start();
  const auto& c = GetParam();
  // All frames are written before anything is read back.
  for (const auto& [h, p] : c.frames) peer_->send(h, p);
  if (c.goAway >= 0) {
    expectFrame(
        mux::FrameHeader::make(FrameType::kGoAway, 0, 0, static_cast<std::uint32_t>(c.goAway)));
  }
  // Fails if more bytes arrive than the expected GOAWAY, or if the connection stays open.
  EXPECT_TRUE(peer_->readsEof()) << "connection not closed, or more frames";
  EXPECT_TRUE(eventually([&] { return sess_->isClosed(); }));
  auto [ec, s] = open();
  EXPECT_EQ(ec.message(), "session shutdown");
}

mux::FrameHeader hdr(FrameType t, std::uint16_t flags, std::uint32_t id, std::uint32_t len) {
  return mux::FrameHeader::make(t, flags, id, len);
}

// Session-ending inputs: a bad version, an unknown type, a GOAWAY from the peer with error code 1,
// data past the window (262145 bytes in one header with no payload, or 200000 + 62145 = 262145
// over two frames), a data frame with FIN after the stream's FIN, and a second SYN for live ID 5.
INSTANTIATE_TEST_SUITE_P(
    Wire, SessionEnd,
    ::testing::Values(EndCase{"Version1", {{mux::FrameHeader{1, 2, kFlagSyn, 0, 7}, ""}}, -1},
                      EndCase{"UnknownType", {{mux::FrameHeader{0, 4, 0, 0, 0}, ""}}, -1},
                      EndCase{"GoAwayProtocolError", {{hdr(FrameType::kGoAway, 0, 0, 1), ""}}, -1},
                      EndCase{"DataOverInitialWindow",
                              {{hdr(FrameType::kWindowUpdate, kFlagSyn, 1, 0), ""},
                               {hdr(FrameType::kData, 0, 1, 262145), ""}},
                              1},
                      EndCase{"DataOverWindowInTwoFrames",
                              {{hdr(FrameType::kWindowUpdate, kFlagSyn, 1, 0), ""},
                               {hdr(FrameType::kData, 0, 1, 200000), std::string(200000, 'x')},
                               {hdr(FrameType::kData, 0, 1, 62145), ""}},
                              1},
                      EndCase{"FinInRemoteClose",
                              {{hdr(FrameType::kWindowUpdate, kFlagSyn, 1, 0), ""},
                               {hdr(FrameType::kWindowUpdate, kFlagFin, 1, 0), ""},
                               {hdr(FrameType::kData, kFlagFin, 1, 0), ""}},
                              1},
                      EndCase{"SynForLiveId",
                              {{hdr(FrameType::kWindowUpdate, kFlagSyn, 5, 0), ""},
                               {hdr(FrameType::kData, kFlagSyn, 5, 0), ""}},
                              1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WireTest, DataOverTheOpenedWindowIsAProtocolError) {
  start();
  auto s = openSeen();
  // Acknowledges the stream with a window increment of zero.
  peer_->send(FrameType::kWindowUpdate, kFlagAck, 2, 0);
  // Declares (1 << 20) + 1 = 1048577 bytes in the header alone, with no payload sent.
  peer_->send(FrameType::kData, 0, 2, (1u << 20) + 1);
  expectFrame(mux::FrameHeader::make(FrameType::kGoAway, 0, 0, 1));
  EXPECT_TRUE(peer_->readsEof());
  // Reads see the end of the stream, writes that the stream is closed.
  auto [rec, data] = runner_.run(readSome(*s));
  EXPECT_EQ(rec, asio::error::eof);
  auto [wec, n] = runner_.run(writeAll(*s, "x"));
  EXPECT_EQ(wec.message(), "stream closed");
}

TEST_F(WireTest, HeldStreamsAreNeverAnsweredAndThe257thIsReset) {
  start();
  // Opens IDs 1, 3, ... 511: 256 streams held without acknowledgement, since acceptStreams is off.
  for (std::uint32_t i = 0; i < 256; ++i) {
    peer_->send(FrameType::kWindowUpdate, kFlagSyn, 1 + 2 * i, 0);
  }
  // Data on a held stream is buffered, not read: no window update comes back.
  peer_->send(FrameType::kData, 0, 1, 100000, std::string(100000, 'd'));
  // ID 513 is the 257th and is refused with RST.
  peer_->send(FrameType::kWindowUpdate, kFlagSyn, 513, 0);
  expectFrame(mux::FrameHeader::make(FrameType::kWindowUpdate, kFlagRst, 513, 0));
  // A SYN carried on a data frame is refused the same way.
  peer_->send(FrameType::kData, kFlagSyn, 515, 5, "hello");
  expectFrame(mux::FrameHeader::make(FrameType::kWindowUpdate, kFlagRst, 515, 0));
  // The two refused IDs are not tracked and the session stays up.
  EXPECT_EQ(sess_->numStreams(), 256u);
  EXPECT_FALSE(sess_->isClosed());
}

// Disabled: the session does not yet skip an even ID that the peer opened first; the fix is
// pending (the open collides instead of passing over the taken ID).
TEST_F(WireTest, OpenPassesOverAnIdThePeerTook) {
  start();
  peer_->send(FrameType::kWindowUpdate, kFlagSyn, 2, 0);
  // The ping answer shows the peer's SYN for ID 2 was processed before the open.
  peer_->send(FrameType::kPing, kFlagSyn, 0, 1);
  expectFrame(hdr(FrameType::kPing, kFlagAck, 0, 1));
  auto s = openOk();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->id(), 4u);
  expectFrame(hdr(FrameType::kWindowUpdate, kFlagSyn, 4, 786432));
  EXPECT_EQ(sess_->numStreams(), 2u);
}

TEST_F(WireTest, SynAfterOurGoAwayIsReset) {
  start();
  // goAway() returns an empty error code and sends a GOAWAY with code 0.
  ASSERT_FALSE(sess_->goAway());
  expectFrame(mux::FrameHeader::make(FrameType::kGoAway, 0, 0, 0));
  peer_->send(FrameType::kWindowUpdate, kFlagSyn, 1, 0);
  expectFrame(mux::FrameHeader::make(FrameType::kWindowUpdate, kFlagRst, 1, 0));
  EXPECT_EQ(sess_->numStreams(), 0u);
}

TEST_F(WireTest, KeepAlive) {
  // Each round calls start(), which replaces both peer_ and sess_.
  for (bool answer : {true, false}) {
    SCOPED_TRACE(answer ? "peer answers" : "peer is silent");
    auto cfg = quietConfig();
    cfg.enableKeepAlive = true;
    cfg.keepAliveInterval = 20ms;
    cfg.connectionWriteTimeout = 150ms;
    start(cfg);
    auto isPing = [](const Frame& f) { return f.h.frameType() == FrameType::kPing; };
    // readUntil skips any non-ping frames.
    auto f = peer_->readUntil(isPing);
    ASSERT_TRUE(f);
    EXPECT_EQ(mux::describe(f->h), mux::describe(hdr(FrameType::kPing, kFlagSyn, 0, 0)));
    if (answer) {
      for (std::uint32_t v = 0; v < 3; ++v) {
        // Answering ping v makes the next keep-alive ping carry v + 1; the values count up from 0.
        peer_->send(FrameType::kPing, kFlagAck, 0, v);
        auto next = peer_->readUntil(isPing);
        ASSERT_TRUE(next);
        EXPECT_EQ(mux::describe(next->h), mux::describe(hdr(FrameType::kPing, kFlagSyn, 0, v + 1)));
      }
      EXPECT_FALSE(sess_->isClosed());
    } else {
      // With no answer within connectionWriteTimeout, the session drops the connection and records
      // kKeepAliveTimeout.
      EXPECT_TRUE(peer_->readsEof());
      EXPECT_TRUE(sess_->isClosed());
      EXPECT_EQ(sess_->closeReason(), mux::errc::kKeepAliveTimeout);
    }
    // Closes this round's session before the next start().
    sess_->close();
  }
}

TEST_F(WireTest, UnacknowledgedStreamEndsTheSessionAfterTheOpenTimeout) {
  auto cfg = quietConfig();
  cfg.streamOpenTimeout = 100ms;
  start(cfg);
  auto s = openSeen();
  // With no acknowledgement of the SYN, the session ends itself after 100 ms.
  EXPECT_TRUE(peer_->readsEof());
  EXPECT_TRUE(sess_->isClosed());
  EXPECT_EQ(sess_->closeReason(), mux::errc::kStreamOpenTimeout);
}

TEST_F(WireTest, AcknowledgedStreamOutlivesTheOpenTimeout) {
  auto cfg = quietConfig();
  cfg.streamOpenTimeout = 50ms;
  start(cfg);
  auto s = openSeen();
  // Acknowledges the stream, which stops the 50 ms open timer.
  peer_->send(FrameType::kWindowUpdate, kFlagAck, 2, 0);
  // Pings answered well past the time-out show the session is still up.
  auto until = std::chrono::steady_clock::now() + 200ms;
  // Each ping is answered before the next one is sent, for about 200 ms.
  for (std::uint32_t v = 0; std::chrono::steady_clock::now() < until; ++v) {
    peer_->send(FrameType::kPing, kFlagSyn, 0, v);
    expectFrame(hdr(FrameType::kPing, kFlagAck, 0, v));
  }
  EXPECT_FALSE(sess_->isClosed());
}

TEST_F(WireTest, CloseSendsFinAndForgetsOnPeerFin) {
  start();
  auto s = openSeen();
  peer_->send(FrameType::kWindowUpdate, kFlagAck, 2, 0);
  s->close();
  // Stream close sends FIN as a zero-length window update.
  expectFrame(hdr(FrameType::kWindowUpdate, kFlagFin, 2, 0));
  EXPECT_EQ(s->state(), mux::Stream::State::kLocalClose);
  s->close();  // nothing more is sent
  auto [wec, n] = runner_.run(writeAll(*s, "late"));
  EXPECT_EQ(wec.message(), "stream closed");
  peer_->send(FrameType::kWindowUpdate, kFlagFin, 2, 0);
  // The peer's FIN completes the close, and the stream is forgotten.
  EXPECT_TRUE(eventually([&] { return sess_->numStreams() == 0; }));
  EXPECT_EQ(s->state(), mux::Stream::State::kClosed);
  // A frame for the forgotten ID is ignored: the next frame is the ping answer.
  peer_->send(FrameType::kWindowUpdate, kFlagFin, 2, 0);
  peer_->send(FrameType::kPing, kFlagSyn, 0, 3);
  // Any frame sent for the second close or the stale FIN would show up here instead of the ping
  // answer.
  expectFrame(hdr(FrameType::kPing, kFlagAck, 0, 3));
}

TEST_F(WireTest, CloseTimeoutResetsTheStream) {
  auto cfg = quietConfig();
  cfg.streamCloseTimeout = 50ms;
  start(cfg);
  auto s = openSeen();
  peer_->send(FrameType::kWindowUpdate, kFlagAck, 2, 0);
  s->close();
  expectFrame(hdr(FrameType::kWindowUpdate, kFlagFin, 2, 0));
  // With no peer FIN within 50 ms, the stream is reset and forgotten.
  expectFrame(hdr(FrameType::kWindowUpdate, kFlagRst, 2, 0));
  EXPECT_EQ(sess_->numStreams(), 0u);
}

TEST_F(WireTest, PeerFinThenCloseSendsFin) {
  start();
  auto s = openSeen();
  // A single frame acknowledges, carries 3 bytes and ends the peer's direction.
  peer_->send(FrameType::kData, kFlagAck | kFlagFin, 2, 3, "bye");
  auto [ec, data] = runner_.run(readN(*s, 10));
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(data, "bye");
  EXPECT_TRUE(s->peerClosed());
  s->close();
  expectFrame(hdr(FrameType::kWindowUpdate, kFlagFin, 2, 0));
  // Both FINs have now been seen, so the stream is forgotten at once.
  EXPECT_EQ(sess_->numStreams(), 0u);
}

TEST_F(WireTest, ResetFromPeerFailsReadsAndWrites) {
  start();
  auto s = openSeen();
  // The read is started before the reset, so the reset must wake a waiting read.
  auto pending = runner_.spawn(readSome(*s));
  peer_->send(FrameType::kWindowUpdate, kFlagRst, 2, 0);
  ASSERT_EQ(pending.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(pending.get().first.message(), "connection reset");
  auto [wec, n] = runner_.run(writeAll(*s, "x"));
  EXPECT_EQ(wec.message(), "connection reset");
  EXPECT_EQ(sess_->numStreams(), 0u);
  s->close();  // nothing is sent for a reset stream
  peer_->send(FrameType::kPing, kFlagSyn, 0, 9);
  // The ping answer being the next frame shows nothing was sent for close().
  expectFrame(hdr(FrameType::kPing, kFlagAck, 0, 9));
}

TEST_F(WireTest, WindowUpdateOnlyAfterHalfTheWindowIsRead) {
  start();
  auto s = openSeen();
  // Half is 524288 bytes.
  const std::size_t half = 512 * 1024;
  std::string payload(half, 'p');
  // First all but one byte: reading them earns no update yet.
  peer_->send(FrameType::kData, kFlagAck, 2, half - 1, payload.substr(1));
  auto [ec1, d1] = runner_.run(readN(*s, half - 1));
  ASSERT_FALSE(ec1);
  peer_->send(FrameType::kPing, kFlagSyn, 0, 1);
  // The ping answer arrives with no window update before it, so none was sent.
  expectFrame(hdr(FrameType::kPing, kFlagAck, 0, 1));
  peer_->send(FrameType::kData, 0, 2, 1, "q");
  auto [ec2, d2] = runner_.run(readN(*s, 1));
  ASSERT_FALSE(ec2);
  EXPECT_EQ(d2, "q");
  // The update carries exactly the half that was read, with no flags.
  expectFrame(hdr(FrameType::kWindowUpdate, 0, 2, half));
}

TEST_F(WireTest, WriterWaitsForWindowUpdates) {
  start();
  auto s = openSeen();
  peer_->send(FrameType::kWindowUpdate, kFlagAck, 2, 0);
  std::string data(300000, '\0');
  // Byte i is i * 7, so dropped or reordered bytes change the comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  auto w = runner_.spawn(writeAll(*s, data));
  std::string got;
  while (got.size() < mux::kInitialWindow) {
    auto f = peer_->readFrame();
    ASSERT_TRUE(f);
    ASSERT_EQ(f->h.frameType(), FrameType::kData);
    EXPECT_EQ(f->h.flags, 0);
    got += f->payload;
  }
  EXPECT_EQ(got.size(), mux::kInitialWindow);
  // After a full window, the writer must be blocked.
  EXPECT_NE(w.wait_for(50ms), std::future_status::ready);
  // Grants 40000 more bytes so the rest of the write can go out.
  peer_->send(FrameType::kWindowUpdate, 0, 2, 40000);
  while (got.size() < data.size()) {
    auto f = peer_->readFrame();
    ASSERT_TRUE(f);
    got += f->payload;
  }
  EXPECT_EQ(got, data);
  ASSERT_EQ(w.wait_for(kWait), std::future_status::ready);
  auto [ec, n] = w.get();
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(n, data.size());
}

TEST_F(WireTest, WriteDeadlineWhileWaitingForWindow) {
  start();
  auto s = openSeen();
  peer_->send(FrameType::kWindowUpdate, kFlagAck, 2, 0);
  s->setWriteDeadline(std::chrono::steady_clock::now() + 100ms);
  // Asks for 10 bytes more than the window; only the window goes out before the 100 ms deadline.
  auto [ec, n] = runner_.run(writeAll(*s, std::string(mux::kInitialWindow + 10, 'w')));
  EXPECT_EQ(ec.message(), "i/o deadline reached");
  EXPECT_TRUE(mux::isTimeout(ec));
  // The write reports the bytes it sent before the deadline.
  EXPECT_EQ(n, mux::kInitialWindow);
}

TEST_F(WireTest, AcceptAcknowledgesWithTheExtraWindow) {
  auto cfg = quietConfig();
  cfg.acceptStreams = true;
  start(cfg);
  peer_->send(FrameType::kWindowUpdate, kFlagSyn, 1, 0);
  // Data sent before accept() is buffered for the stream.
  peer_->send(FrameType::kData, 0, 1, 2, "hi");
  auto [ec, s] = runner_.run(sess_->accept());
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(s->id(), 1u);
  // accept() acknowledges with 786432 in the length field.
  expectFrame(hdr(FrameType::kWindowUpdate, kFlagAck, 1, 786432));
  auto [rec, data] = runner_.run(readN(*s, 2));
  EXPECT_EQ(data, "hi");
  auto [wec, n] = runner_.run(writeAll(*s, "yo"));
  EXPECT_FALSE(wec);
  expectFrame(hdr(FrameType::kData, 0, 1, 2), "yo");
}

TEST_F(WireTest, CloseEndsTheConnectionWithoutFrames) {
  start();
  auto s = openSeen();
  auto pending = runner_.spawn(readSome(*s));
  std::atomic<bool> called{false};
  // The callback is registered before close() so it can observe it.
  sess_->onClosed([&] { called = true; });
  sess_->close();
  // The connection ends with no frame sent first.
  EXPECT_TRUE(peer_->readsEof());
  ASSERT_EQ(pending.wait_for(kWait), std::future_status::ready);
  // A waiting read sees end of stream, not an error.
  EXPECT_EQ(pending.get().first, asio::error::eof);
  runner_.run(sess_->waitClosed());
  EXPECT_TRUE(eventually([&] { return called.load(); }));
  auto [wec, n] = runner_.run(writeAll(*s, "x"));
  EXPECT_EQ(wec.message(), "stream closed");
}

}  // namespace

namespace {

// A session whose peer is gone before its tasks first run must still end at once: nothing
// (the keep-alive timer included) may hold its io_context for an interval. Starting it from
// the connection's own strand lets its reader run inline and see the end before start()
// has spawned the other tasks.
TEST(SessionLifetime, EndingBeforeTheTasksRunLeavesNoWork) {
  // Five rounds, each on a fresh io_context.
  for (int i = 0; i < 5; ++i) {
    asio::io_context ioc;
    auto [a, b] = tcpPair(ioc);
    // The peer is gone before the session exists.
    b.close();
    auto strand = asio::make_strand(ioc);
    tcp::socket onStrand(strand);
    // The descriptor moves to a socket on the strand, so the session's I/O runs on it.
    onStrand.assign(tcp::v4(), a.release());
    mux::Config cfg;
    cfg.enableKeepAlive = true;
    cfg.keepAliveInterval = std::chrono::seconds(60);
    asio::post(strand, [&] {
      auto sess = mux::Session::client(std::make_shared<net::TcpStream>(std::move(onStrand)), cfg);
      sess->start();
    });
    // run_for returns early when the context runs out of work. stopped() is then true only if
    // nothing was left pending, such as the 60 s keep-alive timer.
    ioc.run_for(kWait);
    EXPECT_TRUE(ioc.stopped()) << "work left after the session ended (round " << i << ")";
  }
}

}  // namespace
