/*
 * Converts frame headers to and from their 12-byte wire form and renders them as text for
 * diagnostics. Bytes 0 and 1 hold version and type, 2-3 the flags, 4-7 the stream ID and 8-11 the
 * length, each most significant byte first. decodeHeader is the exact inverse of encodeHeader and
 * checks nothing, leaving that to FrameHeader::valid.
 */
#include "mux/frame.h"

namespace mux {

void encodeHeader(const FrameHeader& h, std::uint8_t* out) {
  out[0] = h.version;
  out[1] = h.type;
  out[2] = static_cast<std::uint8_t>(h.flags >> 8);
  out[3] = static_cast<std::uint8_t>(h.flags);
  for (int i = 0; i < 4; ++i) {
    // i walks from the top byte down: stream ID 0x01020304 becomes 01 02 03 04 in out[4..7].
    out[4 + i] = static_cast<std::uint8_t>(h.streamId >> (24 - 8 * i));
    out[8 + i] = static_cast<std::uint8_t>(h.length >> (24 - 8 * i));
  }
}

HeaderBytes encodeHeader(const FrameHeader& h) {
  HeaderBytes b;
  encodeHeader(h, b.data());
  return b;
}

namespace {

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

}  // namespace

FrameHeader decodeHeader(const std::uint8_t* in) {
  FrameHeader h;
  h.version = in[0];
  h.type = in[1];
  h.flags = static_cast<std::uint16_t>((in[2] << 8) | in[3]);
  h.streamId = be32(in + 4);
  h.length = be32(in + 8);
  return h;
}

std::string describe(const FrameHeader& h) {
  static const char* const kTypes[] = {"Data", "WindowUpdate", "Ping", "GoAway"};
  // The name table is indexed only after type is checked against kMaxFrameType, which matches its
  // four entries.
  std::string s = h.type <= kMaxFrameType ? kTypes[h.type] : "type" + std::to_string(h.type);
  if (h.version != kProtocolVersion) s += " version=" + std::to_string(h.version);
  s += " flags=";
  static const char* const kFlags[] = {"SYN", "ACK", "FIN", "RST"};
  bool any = false;
  for (int i = 0; i < 4; ++i) {
    if (h.flags & (1u << i)) {
      if (any) s += "|";
      s += kFlags[i];
      any = true;
    }
  }
  if (h.flags & ~0xFu) s += (any ? "|0x" : "0x") + std::to_string(h.flags & ~0xFu), any = true;
  if (!any) s += "0";
  s += " id=" + std::to_string(h.streamId) + " len=" + std::to_string(h.length);
  return s;
}

}  // namespace mux
