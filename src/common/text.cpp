/*
 * UTF-8 and formatting helpers built on utf8proc. decodeRune is the single decoder: validUtf8,
 * quote, trimSpace and toLower walk their input rune by rune through it, handle ASCII bytes
 * inline, and treat an invalid byte as a one-byte step. The remaining functions, for durations,
 * HTML escaping, host:port splitting and ASCII checks, work on plain bytes or integers.
 */
#include "common/text.h"

#include <utf8proc.h>

#include <fmt/format.h>

namespace text {

// utf8proc_iterate returns the bytes consumed or a negative error; any result of zero or less
// becomes {-1, 1}, so callers always move forward by at least one byte. Callers must pass i <
// s.size().
Rune decodeRune(std::string_view s, std::size_t i) {
  utf8proc_int32_t r = -1;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &r);
  if (n <= 0) return {-1, 1};
  return {r, static_cast<int>(n)};
}

void appendRune(std::string& out, int32_t r) {
  // Four bytes is the longest a single UTF-8 rune can take.
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(r, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    // Only bytes at or above 0x80 reach the decoder, and one invalid sequence is enough to reject
    // the whole string.
    auto r = decodeRune(s, i);
    if (r.value < 0) return false;
    i += static_cast<std::size_t>(r.len);
  }
  return true;
}

bool isSpace(int32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The default branch covers the run U+2000..U+200A, so for example U+2003 counts as space
      // without its own case.
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool isPrint(int32_t r) {
  if (r < 0) return false;
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  switch (utf8proc_category(r)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

std::string quote(std::string_view s) {
  std::string out;
  // The two extra bytes are the surrounding quotes; escapes can still make the output grow past
  // this size.
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"':
          out += "\\\"";
          // A continue inside the switch moves to the next byte of the for loop, which skips the
          // generic control-byte handling below.
          continue;
        case '\\':
          out += "\\\\";
          continue;
        case '\a':
          out += "\\a";
          continue;
        case '\b':
          out += "\\b";
          continue;
        case '\f':
          out += "\\f";
          continue;
        case '\n':
          out += "\\n";
          continue;
        case '\r':
          out += "\\r";
          continue;
        case '\t':
          out += "\\t";
          continue;
        case '\v':
          out += "\\v";
          continue;
        default:
          break;
      }
      if (c < 0x20 || c == 0x7F) {
        out += fmt::format("\\x{:02x}", c);
      } else {
        out.push_back(static_cast<char>(c));
      }
      continue;
    }
    auto r = decodeRune(s, i);
    if (r.value < 0) {
      // A byte that does not start a valid sequence is printed on its own, for example 0xFF as
      // \xff, and the scan resumes at the next byte.
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    if (isPrint(r.value)) {
      out.append(s.substr(i, static_cast<std::size_t>(r.len)));
    } else if (r.value < 0x10000) {
      out += fmt::format("\\u{:04x}", r.value);
    } else {
      // Runes above U+FFFF take the eight-digit form, for example U+E0001 becomes \U000e0001.
      out += fmt::format("\\U{:08x}", r.value);
    }
    i += static_cast<std::size_t>(r.len);
  }
  out.push_back('"');
  return out;
}

std::string formatDuration(std::chrono::nanoseconds d) {
  // duration_cast drops any fraction of a second and negatives clamp to zero; 3605 s gives h=1,
  // m=0, s=5, so the result is "1h0m5s", with the zero minutes kept because hours are shown.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (secs < 0) secs = 0;
  auto h = secs / 3600;
  auto m = (secs % 3600) / 60;
  auto s = secs % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, s);
  if (m > 0) return fmt::format("{}m{}s", m, s);
  return fmt::format("{}s", s);
}

void appendHtmlEscaped(std::string& out, std::string_view s) {
  // Works byte by byte without decoding, so bytes of multibyte UTF-8 pass through unchanged.
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out.push_back(c);
    }
  }
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendHtmlEscaped(out, s);
  return out;
}

std::optional<HostPort> splitHostPort(std::string_view hp) {
  // The split happens at the last colon. For "[::1]:80" that colon is at index 5 and ']' at index
  // 4, giving host "::1" and port "80". Unbracketed "::1:80" fails because the host part still
  // contains a colon.
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  HostPort out;
  if (!hp.empty() && hp[0] == '[') {
    auto end = hp.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    if (end + 1 == hp.size()) return std::nullopt;  // no port
    if (end + 1 != colon) return std::nullopt;      // something between ] and :
    out.host = std::string(hp.substr(1, end - 1));
    // Rejects extra brackets inside the brackets, as in "[[a]]:1".
    if (out.host.find_first_of("[]") != std::string::npos) return std::nullopt;
  } else {
    out.host = std::string(hp.substr(0, colon));
    if (out.host.find(':') != std::string::npos) return std::nullopt;  // too many colons
    if (out.host.find_first_of("[]") != std::string::npos) return std::nullopt;
  }
  out.port = std::string(hp.substr(colon + 1));
  if (out.port.find_first_of("[]") != std::string::npos) return std::nullopt;
  return out;
}

std::string trimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    // The forward scan stops at the first invalid byte as well as at the first non-space rune.
    auto r = decodeRune(s, start);
    if (r.value < 0 || !isSpace(r.value)) break;
    start += static_cast<std::size_t>(r.len);
  }
  std::size_t end = s.size();
  while (end > start) {
    // step back to the start of the last rune
    std::size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80 && end - b < 4) --b;
    auto r = decodeRune(s, b);
    // Requiring the rune to end exactly at end stops a stray continuation byte from being read as
    // part of an earlier rune.
    if (r.value < 0 || b + static_cast<std::size_t>(r.len) != end || !isSpace(r.value)) break;
    end = b;
  }
  return std::string(s.substr(start, end - start));
}

std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c));
      ++i;
      continue;
    }
    auto r = decodeRune(s, i);
    if (r.value < 0) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // The lower-case rune is re-encoded, so its byte length can differ from the input's.
    appendRune(out, utf8proc_tolower(r.value));
    i += static_cast<std::size_t>(r.len);
  }
  return out;
}

bool isAsciiPrintable(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    // Bytes are checked one at a time, so any non-ASCII byte fails; an empty string passes.
    if (u < 0x20 || u > 0x7E) return false;
  }
  return true;
}

}  // namespace text
