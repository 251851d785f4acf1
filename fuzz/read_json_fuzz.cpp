// fuzz-sources: src/proto/json.cpp src/common/text.cpp
// fuzz-libs: -lutf8proc -lfmt -lboost_json
//
// Untrusted control lines go through decode(); it must never crash, must leave the record alone
// when it fails, and whatever it accepts must survive an encode/decode round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text.h"
#include "proto/json.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void exercise(std::string_view in, const T& seed) {
  T r = seed;
  auto err = proto::decode(in, r);
  if (!err.empty()) {
    check(r == seed);
    return;
  }
  auto enc = proto::encode(r);
  check(enc.find('\n') == std::string::npos);
  check(text::validUtf8(enc));
  T again;
  check(proto::decode(enc, again).empty());
  check(again == r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  exercise(in, proto::HandshakeRequest{});
  exercise(in, proto::HandshakeRequest{1, "t", "http", "s", "h", "l", "c"});
  exercise(in, proto::HandshakeResponse{});
  exercise(in, proto::Event{"GET", "/", 200, 1, 2, ""});
  return 0;
}
