// The session's frame header: 12 bytes, big-endian, in front of every frame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace mux {

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::uint8_t kProtocolVersion = 0;
// Both directions of every stream start with this window, before any update.
inline constexpr std::uint32_t kInitialWindow = 256 * 1024;

enum class FrameType : std::uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };
inline constexpr std::uint8_t kMaxFrameType = 3;

inline constexpr std::uint16_t kFlagSyn = 0x1;
inline constexpr std::uint16_t kFlagAck = 0x2;
inline constexpr std::uint16_t kFlagFin = 0x4;
inline constexpr std::uint16_t kFlagRst = 0x8;

inline constexpr std::uint32_t kGoAwayNormal = 0;
inline constexpr std::uint32_t kGoAwayProtocolError = 1;
inline constexpr std::uint32_t kGoAwayInternalError = 2;

struct FrameHeader {
  std::uint8_t version = kProtocolVersion;
  std::uint8_t type = 0;  // raw, so that a reader can reject unknown types
  std::uint16_t flags = 0;
  std::uint32_t streamId = 0;
  std::uint32_t length = 0;

  static FrameHeader make(FrameType t, std::uint16_t flags, std::uint32_t id, std::uint32_t len) {
    return FrameHeader{kProtocolVersion, static_cast<std::uint8_t>(t), flags, id, len};
  }
  FrameType frameType() const { return static_cast<FrameType>(type); }
  bool valid() const { return version == kProtocolVersion && type <= kMaxFrameType; }
  bool has(std::uint16_t flag) const { return (flags & flag) != 0; }
  bool operator==(const FrameHeader&) const = default;
};

using HeaderBytes = std::array<std::uint8_t, kHeaderSize>;

void encodeHeader(const FrameHeader& h, std::uint8_t* out);
HeaderBytes encodeHeader(const FrameHeader& h);
FrameHeader decodeHeader(const std::uint8_t* in);

// "WindowUpdate flags=SYN id=2 len=786432", for test failures and diagnostics.
std::string describe(const FrameHeader& h);

}  // namespace mux
