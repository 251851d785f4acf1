// JSON encoding and decoding of the control messages. Encoding is our own compact writer
// because clients compare bytes: keys in a fixed order, empty optional texts left out, and
// <, >, &, U+2028, U+2029 and invalid UTF-8 escaped. Decoding is lenient the way clients expect:
// keys match case-insensitively, unknown keys are ignored, null changes nothing.
#pragma once

#include <string>
#include <string_view>

#include "proto/messages.h"

namespace proto {

// One compact JSON object, without a trailing newline.
std::string encode(const HandshakeRequest& r);
std::string encode(const HandshakeResponse& r);
std::string encode(const Event& r);

// The message line (encoding plus '\n') for callers that write it themselves. Returns
// "proto: message too large" and leaves `line` empty when the line would exceed
// MaxMessageSize; otherwise returns "".
std::string encodeLine(const HandshakeRequest& r, std::string& line);
std::string encodeLine(const HandshakeResponse& r, std::string& line);
std::string encodeLine(const Event& r, std::string& line);

// Decodes one JSON value (surrounding white space allowed) into `r`. Keys match exactly or else
// case-insensitively, unknown keys are ignored, a later duplicate wins. Fields whose key is absent
// or null keep their value (zero in a fresh record); a top-level null changes nothing. Returns
// "" on success, otherwise the decoder's error text, and then `r` is left as it was.
std::string decode(std::string_view json, HandshakeRequest& r);
std::string decode(std::string_view json, HandshakeResponse& r);
std::string decode(std::string_view json, Event& r);

inline constexpr std::string_view kErrMessageTooLarge = "proto: message too large";

// Appends `s` as a JSON string literal with the escaping described above.
void appendJsonString(std::string& out, std::string_view s);

}  // namespace proto
