// Small text helpers shared by every module: quoting in the program's message style,
// human durations, HTML escaping, host:port splitting and Unicode case/space handling.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace text {

// Double-quoted literal with backslash escapes: \" and \\; \a \b \f \n \r \t \v; other
// control characters and bytes that are not valid UTF-8 as \xNN (lower-case hex); other
// non-printable runes as \uNNNN (\UNNNNNNNN above U+FFFF); printable runes unchanged.
std::string quote(std::string_view s);

// Whole seconds as hours, minutes, seconds without leading zero units: 0s, 45s, 3m5s, 26h0m9s.
std::string formatDuration(std::chrono::nanoseconds d);

// Replaces & ' < > " by &amp; &#39; &lt; &gt; &#34; in one pass.
std::string htmlEscape(std::string_view s);
void appendHtmlEscaped(std::string& out, std::string_view s);

struct HostPort {
  std::string host;  // brackets of an IPv6 literal removed
  std::string port;
};
// Splits "host:port", "[v6]:port" (host may be empty, port may be empty). Fails on a missing
// port, stray brackets or more than one colon outside brackets.
std::optional<HostPort> splitHostPort(std::string_view hostport);

// Decodes one UTF-8 rune at s[i]; returns the rune and its length, or -1 and length 1 for
// an invalid byte.
struct Rune {
  int32_t value;
  int len;
};
Rune decodeRune(std::string_view s, std::size_t i);
void appendRune(std::string& out, int32_t r);
bool validUtf8(std::string_view s);

// Unicode-aware helpers (invalid bytes are kept as they are).
bool isSpace(int32_t r);  // Unicode White_Space
bool isPrint(int32_t r);  // letters, marks, numbers, punctuation, symbols and U+0020
std::string trimSpace(std::string_view s);
std::string toLower(std::string_view s);    // simple lower-case mapping rune by rune
bool isAsciiPrintable(std::string_view s);  // every byte 0x20..0x7e

}  // namespace text
