/*
 * Checks the 12-byte frame header codec against hand-written byte arrays, then header validity by
 * version and type, the text from describe(), and each error code's message and timeout class.
 * Each codec case is encoded and compared byte for byte, then decoded from those same bytes and
 * compared with the header, so a layout mismatch fails in both directions.
 */
#include "mux/frame.h"

#include <gtest/gtest.h>

#include "mux/errors.h"

namespace {

using mux::FrameHeader;
using mux::FrameType;

// A header paired with its expected wire bytes: version, type, two flag bytes, four ID bytes and
// four length bytes, all big-endian.
struct CodecCase {
  FrameHeader h;
  mux::HeaderBytes bytes;
};

TEST(FrameCodec, EncodesBigEndianAndDecodesBack) {
  // Worked case: length 786432 is 0x000C0000, so its bytes are 0, 0x0C, 0, 0. ID 0xFFFFFFFD and
  // length 0x01020304 show each byte position in order. The last case builds the header by fields
  // (version, type, flags, ID, length) with high bits set, bypassing make().
  const CodecCase cases[] = {
      {FrameHeader::make(FrameType::kWindowUpdate, mux::kFlagSyn, 2, 786432),
       {0, 1, 0, 1, 0, 0, 0, 2, 0, 0x0C, 0, 0}},
      {FrameHeader::make(FrameType::kData, 0, 2, 1), {0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 1}},
      {FrameHeader::make(FrameType::kPing, mux::kFlagAck, 0, 7),
       {0, 2, 0, 2, 0, 0, 0, 0, 0, 0, 0, 7}},
      {FrameHeader::make(FrameType::kGoAway, 0, 0, mux::kGoAwayProtocolError),
       {0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {FrameHeader::make(FrameType::kWindowUpdate, mux::kFlagFin | mux::kFlagRst, 0xFFFFFFFD,
                         0x01020304),
       {0, 1, 0, 0x0C, 0xFF, 0xFF, 0xFF, 0xFD, 1, 2, 3, 4}},
      {FrameHeader{0, 0, 0xABCD, 0x80000001, 0xFFFFFFFF},
       {0, 0, 0xAB, 0xCD, 0x80, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    // Labels any failure with the header's description so the failing case can be told apart.
    SCOPED_TRACE(mux::describe(c.h));
    EXPECT_EQ(mux::encodeHeader(c.h), c.bytes);
    // Decodes from a raw byte pointer, the same form a reader passes for received bytes.
    EXPECT_EQ(mux::decodeHeader(c.bytes.data()), c.h);
  }
}

// Only version 0 with types 0 to 3 passes; version 1, type 4 or type 255 fails.
TEST(FrameCodec, ValidOnlyForVersionZeroAndKnownTypes) {
  struct {
    std::uint8_t version, type;
    bool valid;
  } cases[] = {{0, 0, true}, {0, 3, true}, {0, 4, false}, {1, 0, false}, {0, 255, false}};
  for (auto c : cases) {
    FrameHeader h{c.version, c.type, 0, 0, 0};
    EXPECT_EQ(h.valid(), c.valid) << int(c.version) << "/" << int(c.type);
  }
}

TEST(FrameCodec, DescribeNamesTypeFlagsAndFields) {
  EXPECT_EQ(mux::describe(FrameHeader::make(FrameType::kWindowUpdate, mux::kFlagSyn | mux::kFlagAck,
                                            2, 786432)),
            "WindowUpdate flags=SYN|ACK id=2 len=786432");
  // An unknown type is named by its number, and the version is printed here but not in the first
  // expectation, where it is 0.
  EXPECT_EQ(mux::describe(FrameHeader{1, 9, 0, 0, 0}), "type9 version=1 flags=0 id=0 len=0");
}

TEST(Errors, ExactTextsAndTimeouts) {
  struct {
    mux::errc e;
    const char* text;
    bool timeout;
  } cases[] = {
      {mux::errc::kSessionShutdown, "session shutdown", false},
      {mux::errc::kRemoteGoAway, "remote end is not accepting connections", false},
      {mux::errc::kStreamsExhausted, "streams exhausted", false},
      {mux::errc::kConnectionWriteTimeout, "connection write timeout", true},
      {mux::errc::kStreamClosed, "stream closed", false},
      {mux::errc::kConnectionReset, "connection reset", false},
      {mux::errc::kDeadlineReached, "i/o deadline reached", true},
  };
  for (auto c : cases) {
    boost::system::error_code ec = c.e;
    EXPECT_EQ(ec.message(), c.text);
    EXPECT_EQ(mux::isTimeout(ec), c.timeout) << c.text;
    // Only the two timeout codes compare equal to the generic timed_out condition, so callers can
    // test for a timeout without knowing this error category.
    EXPECT_EQ(ec == boost::system::errc::timed_out, c.timeout) << c.text;
  }
}

}  // namespace
