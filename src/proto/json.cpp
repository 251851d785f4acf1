#include "proto/json.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <utf8proc.h>
#include <boost/json/basic_parser_impl.hpp>

#include "common/text.h"

namespace proto {

// ---------------------------------------------------------------------------------------------
// Encoding

void appendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // The index advances one byte for ASCII and by the decoded rune's length otherwise.
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          // Control characters must be escaped; < > & are escaped too so that a message is
          // safe to embed in HTML.
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    auto r = text::decodeRune(s, i);
    if (r.value < 0) {
      out += "\\ufffd";
    } else if (r.value == 0x2028) {
      out += "\\u2028";
    } else if (r.value == 0x2029) {
      out += "\\u2029";
    } else {
      // A valid multi-byte rune is copied as its original bytes, not escaped.
      out.append(s.data() + i, static_cast<std::size_t>(r.len));
    }
    i += static_cast<std::size_t>(r.len);
  }
  out += '"';
}

namespace {

// Brackets an object: '{' in the constructor, '}' in the destructor, so the writer must be
// destroyed before the string is used; the encode functions scope it in an inner block for this
// reason.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ~ObjectWriter() { out_ += '}'; }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  void text(std::string_view key, std::string_view v) {
    this->key(key);
    appendJsonString(out_, v);
  }
  void textUnlessEmpty(std::string_view key, std::string_view v) {
    if (!v.empty()) text(key, v);
  }
  // 24 characters hold any int64, the longest being INT64_MIN at 20 characters with its sign.
  void integer(std::string_view key, int64_t v) {
    this->key(key);
    std::array<char, 24> buf;
    auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v);
    out_.append(buf.data(), res.ptr);
  }
  void boolean(std::string_view key, bool v) {
    this->key(key);
    out_ += v ? "true" : "false";
  }

 private:
  void key(std::string_view k) {
    // Every key except the first is preceded by a comma.
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += k;  // our keys need no escaping
    out_ += "\":";
  }

  std::string& out_;
  bool first_ = true;
};

template <class T>
std::string encodeLineOf(const T& r, std::string& line) {
  line = encode(r);
  // The limit counts the newline: a 65535-byte encoding fits (65536 with '\n'), while a 65536-byte
  // one is refused and line is left empty.
  if (line.size() + 1 > MaxMessageSize) {
    line.clear();
    return std::string(kErrMessageTooLarge);
  }
  line += '\n';
  return {};
}

}  // namespace

std::string encode(const HandshakeRequest& r) {
  std::string out;
  {
    ObjectWriter w(out);
    // version, token and mode are always written, even when zero or empty; the other texts are
    // omitted when empty.
    w.integer("version", r.Version);
    w.text("token", r.Token);
    w.text("mode", r.Mode);
    w.textUnlessEmpty("subdomain", r.Subdomain);
    w.textUnlessEmpty("host_header", r.HostHeader);
    w.textUnlessEmpty("local_addr", r.LocalAddr);
    w.textUnlessEmpty("client", r.Client);
  }
  return out;
}

std::string encode(const HandshakeResponse& r) {
  std::string out;
  {
    ObjectWriter w(out);
    w.boolean("ok", r.OK);
    w.textUnlessEmpty("error", r.Error);
    w.textUnlessEmpty("hostname", r.Hostname);
    w.textUnlessEmpty("url", r.URL);
    w.textUnlessEmpty("server", r.Server);
    w.textUnlessEmpty("subdomain", r.Subdomain);
  }
  return out;
}

std::string encode(const Event& r) {
  std::string out;
  {
    ObjectWriter w(out);
    // Method, path and the three numbers are always written; only the error text is optional.
    w.text("m", r.Method);
    w.text("p", r.Path);
    w.integer("s", r.Status);
    w.integer("d", r.DurMS);
    w.integer("b", r.Bytes);
    w.textUnlessEmpty("e", r.Err);
  }
  return out;
}

std::string encodeLine(const HandshakeRequest& r, std::string& line) {
  return encodeLineOf(r, line);
}
std::string encodeLine(const HandshakeResponse& r, std::string& line) {
  return encodeLineOf(r, line);
}
std::string encodeLine(const Event& r, std::string& line) {
  return encodeLineOf(r, line);
}

// ---------------------------------------------------------------------------------------------
// Syntax check. Boost.JSON's error codes are too coarse to tell a client where its line went
// wrong, so a line is first scanned here, which also gives the familiar wording.

namespace {

// Shared by the scanner and the parser's max_depth, so both refuse at the same nesting level.
constexpr std::size_t kMaxDepth = 10000;
constexpr std::string_view kUnexpectedEnd = "unexpected end of JSON input";

// Renders one byte for an error message in single quotes; the two quote characters are
// special-cased, and other bytes take text::quote's form with its first and last characters
// swapped for single quotes.
std::string quoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string rune;
  // The byte's value is treated as a code point, so a stray byte 0xE9 is shown as the character
  // U+00E9.
  text::appendRune(rune, static_cast<unsigned char>(c));
  auto q = text::quote(rune);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// Validates one line with an explicit stack of open brackets instead of recursion, so deep nesting
// costs heap memory rather than call depth.
class SyntaxScanner {
 public:
  explicit SyntaxScanner(std::string_view s) : s_(s) {}

  // The first syntax error, or "" for one well-formed value with only white space around it.
  std::string run() {
    // Value: any value is expected. ValueOrArrayEnd and KeyOrObjectEnd: just after an opening
    // bracket, where closing is also allowed. Key: after a comma in an object. AfterValue: a
    // comma, a closing bracket or the end of input is expected.
    enum class State { Value, ValueOrArrayEnd, KeyOrObjectEnd, Key, Colon, AfterValue };
    std::vector<char> stack;
    auto state = State::Value;
    for (;;) {
      skipSpace();
      if (i_ == s_.size()) {
        // Input that is empty or only white space, or ends inside an open container, gives
        // "unexpected end of JSON input".
        if (state == State::AfterValue && stack.empty()) return {};
        return std::string(kUnexpectedEnd);
      }
      char c = s_[i_];
      switch (state) {
        // Only right after '{' may '}' close the object; reached through a comma (State::Key), a
        // '}' is refused, so {"a":1,} fails.
        case State::KeyOrObjectEnd:
          if (c == '}') {
            stack.pop_back();
            ++i_;
            state = State::AfterValue;
            continue;
          }
          [[fallthrough]];
        case State::Key:
          if (c != '"') return bad("looking for beginning of object key string");
          if (!scanString()) return err_;
          state = State::Colon;
          continue;
        case State::Colon:
          if (c != ':') return bad("after object key");
          ++i_;
          state = State::Value;
          continue;
        case State::ValueOrArrayEnd:
          if (c == ']') {
            stack.pop_back();
            ++i_;
            state = State::AfterValue;
            continue;
          }
          [[fallthrough]];
        case State::Value:
          if (c == '{' || c == '[') {
            stack.push_back(c);
            // The push happens before the check, so 10001 nested brackets are refused while 10000
            // pass.
            if (stack.size() > kMaxDepth) return bad("exceeded max depth");
            ++i_;
            state = c == '{' ? State::KeyOrObjectEnd : State::ValueOrArrayEnd;
            continue;
          }
          if (c == '"') {
            // Each scan helper leaves i_ just past the value it accepted, or sets err_ and returns
            // false.
            if (!scanString()) return err_;
          } else if (c == '-' || (c >= '0' && c <= '9')) {
            if (!scanNumber()) return err_;
          } else if (c == 't' || c == 'f' || c == 'n') {
            if (!scanLiteral(c == 't' ? "true" : c == 'f' ? "false" : "null")) return err_;
          } else {
            return bad("looking for beginning of value");
          }
          state = State::AfterValue;
          continue;
        case State::AfterValue:
          // A second top-level value is refused: "1 2" gives "invalid character '2' after
          // top-level value".
          if (stack.empty()) return bad("after top-level value");
          if (stack.back() == '{') {
            if (c == ',') {
              state = State::Key;
            } else if (c == '}') {
              stack.pop_back();
            } else {
              return bad("after object key:value pair");
            }
          } else {
            if (c == ',') {
              // After a comma in an array a value must follow, so [1,] fails when ']' reaches the
              // Value state.
              state = State::Value;
            } else if (c == ']') {
              stack.pop_back();
            } else {
              return bad("after array element");
            }
          }
          ++i_;
          continue;
      }
    }
  }

 private:
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }
  static bool isHex(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  void skipSpace() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }
  // Reads s_[i_], so callers use it only while i_ is inside the input.
  std::string bad(std::string_view context) const {
    return "invalid character " + quoteChar(s_[i_]) + " " + std::string(context);
  }
  bool fail(std::string msg) {
    err_ = std::move(msg);
    return false;
  }
  // True, with the end-of-input error stored, when no byte is left; callers return false straight
  // away.
  bool atEnd() { return i_ == s_.size() && !fail(std::string(kUnexpectedEnd)); }

  bool scanString() {
    ++i_;  // opening quote
    for (;;) {
      if (atEnd()) return false;
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      // Raw bytes at or above 0x80 pass unchecked here; only control bytes are refused inside a
      // string.
      if (c < 0x20) return fail(bad("in string literal"));
      ++i_;
      if (c != '\\') continue;
      if (atEnd()) return false;
      char e = s_[i_];
      if (e == 'u') {
        // Offset of the backslash, which is where noteSurrogate and the later rewrite expect the
        // escape to start.
        const std::size_t escape = i_ - 1;
        ++i_;
        for (int k = 0; k < 4; ++k, ++i_) {
          if (atEnd()) return false;
          if (!isHex(s_[i_])) return fail(bad("in \\u hexadecimal character escape"));
        }
        noteSurrogate(escape);
        continue;
      }
      if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return fail(bad("in string escape code"));
      }
      ++i_;
    }
  }

  // JSON number grammar: optional minus, then 0 or a run of digits, optional fraction and
  // exponent. "01" stops after the 0, and the '1' is then refused by the AfterValue state.
  bool scanNumber() {
    // A lone "-" ends with unexpected end, or with an invalid character when another byte follows.
    if (s_[i_] == '-') ++i_;
    if (atEnd()) return false;
    if (s_[i_] == '0') {
      ++i_;
    } else if (isDigit(s_[i_])) {
      while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
    } else {
      return fail(bad("in numeric literal"));
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (atEnd()) return false;
      if (!isDigit(s_[i_])) return fail(bad("after decimal point in numeric literal"));
      while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (atEnd()) return false;
      if (!isDigit(s_[i_])) return fail(bad("in exponent of numeric literal"));
      while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
    }
    return true;
  }

  bool scanLiteral(std::string_view word) {
    ++i_;  // first letter chose the word
    for (std::size_t k = 1; k < word.size(); ++k, ++i_) {
      if (atEnd()) return false;
      // For example "trux" gives "invalid character 'x' in literal true (expecting 'e')", while
      // "tru" at the end of input gives unexpected end.
      if (s_[i_] != word[k]) {
        return fail(
            bad("in literal " + std::string(word) + " (expecting " + quoteChar(word[k]) + ")"));
      }
    }
    return true;
  }

  static int hexValue(char c) {
    if (c <= '9') return c - '0';
    // Callers pass only hex digits; OR-ing 0x20 lowercases a letter, so 'B' and 'b' both give 11.
    return (c | 0x20) - 'a' + 10;
  }
  // The UTF-16 code unit of the complete \\uXXXX escape at `at`, or -1.
  int escapeUnit(std::size_t at) const {
    // Returns -1 unless a whole backslash-u escape with four hex digits starts at at.
    if (at + 6 > s_.size() || s_[at] != '\\' || s_[at + 1] != 'u') return -1;
    int v = 0;
    for (std::size_t k = at + 2; k < at + 6; ++k) {
      if (!isHex(s_[k])) return -1;
      v = v * 16 + hexValue(s_[k]);
    }
    return v;
  }
  // A surrogate escape that is not the first half of a well-formed pair stands for U+FFFD (the
  // parser would refuse it); the second half of a pair is skipped along with the first.
  void noteSurrogate(std::size_t at) {
    // The second escape of a pair already accepted is not judged again as a lone low surrogate.
    if (at == pairEnd_) return;
    int u = escapeUnit(at);
    // Non-surrogates, including the -1 for no escape, need nothing.
    if (u < 0xD800 || u > 0xDFFF) return;
    if (u <= 0xDBFF) {
      int lo = escapeUnit(at + 6);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        pairEnd_ = at + 6;
        return;
      }
    }
    loneSurrogates_.push_back(at);
  }

 public:
  // Offsets of the \\u escapes of lone surrogates found by run().
  const std::vector<std::size_t>& loneSurrogates() const { return loneSurrogates_; }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
  std::string err_;
  std::size_t pairEnd_ = std::string_view::npos;  // offset of a pair's second escape
  std::vector<std::size_t> loneSurrogates_;
};

// ---------------------------------------------------------------------------------------------
// Decoding into a record

enum class FieldType { Int, Text, Bool };

// target points at an int64_t, std::string or bool according to type; RecordHandler casts it back.
struct Field {
  std::string_view key;
  FieldType type;
  void* target;
};

std::string_view typeName(FieldType t) {
  switch (t) {
    case FieldType::Int:
      return "int64";
    case FieldType::Text:
      return "string";
    case FieldType::Bool:
      return "bool";
  }
  return "";
}

// Unicode simple case folding is enough for key matching: runes fold together when their
// lower-then-upper mappings agree (this puts the Kelvin sign with k and long s with s).
int32_t foldRune(int32_t r) {
  return utf8proc_toupper(utf8proc_tolower(r));
}

bool foldEqual(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    auto ra = text::decodeRune(a, i);
    auto rb = text::decodeRune(b, j);
    // Invalid bytes fold to nothing and match only byte for byte.
    if (ra.value < 0 || rb.value < 0) {
      if (ra.len != rb.len || a.substr(i, ra.len) != b.substr(j, rb.len)) return false;
    } else if (ra.value != rb.value && foldRune(ra.value) != foldRune(rb.value)) {
      return false;
    }
    i += static_cast<std::size_t>(ra.len);
    j += static_cast<std::size_t>(rb.len);
  }
  // Both sides must be used up, so a key that is a prefix of the other does not match.
  return i == a.size() && j == b.size();
}

std::string replaceInvalidUtf8(std::string_view s) {
  // Valid input is copied unchanged; otherwise each invalid sequence becomes one U+FFFD.
  if (text::validUtf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    auto r = text::decodeRune(s, i);
    if (r.value < 0) {
      text::appendRune(out, 0xFFFD);
    } else {
      out.append(s.data() + i, static_cast<std::size_t>(r.len));
    }
    i += static_cast<std::size_t>(r.len);
  }
  return out;
}

namespace json = boost::json;

// Receives the parser's events and stores the values of the record's fields. Type mismatches
// are remembered (the first one is reported) but parsing goes on, so a syntax error later in
// the line still takes precedence.
class RecordHandler {
 public:
  // basic_parser reads these limits from its handler; the largest size_t leaves length limits to
  // the 65536-byte line cap.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  RecordHandler(std::span<const Field> fields, std::string_view recordName)
      : fields_(fields), recordName_(recordName) {}

  const std::string& typeError() const { return typeErr_; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) {
    // Only the outermost object becomes the record; a nested object is a value for the current
    // key.
    if (depth_ == 0) {
      topIsObject_ = true;
    } else {
      onValue("object");
    }
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(json::error_code&) {
    if (depth_ == 0) {
      // A top-level array is a type error, but parsing continues so that a later syntax error can
      // still take precedence.
      topLevelMismatch("array");
    } else {
      onValue("array");
    }
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    --depth_;
    return true;
  }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    // A key can arrive in several parts; they are joined in acc_ until on_key delivers the last
    // one.
    acc_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    acc_.append(s.data(), s.size());
    // Only keys directly inside the top-level object are looked up; keys in nested objects are
    // dropped. A repeated key selects its field again, so the later value overwrites the earlier
    // one.
    if (inRecord()) current_ = lookup(acc_);
    acc_.clear();
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    acc_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    acc_.append(s.data(), s.size());
    if (depth_ == 0) {
      // A bare string line such as "x" gives "json: cannot unmarshal string into value of type
      // proto.Event".
      topLevelMismatch("string");
    } else if (auto* f = onValue("string", FieldType::Text)) {
      *static_cast<std::string*>(f->target) = replaceInvalidUtf8(acc_);
    }
    acc_.clear();
    return true;
  }

  bool on_number_part(json::string_view s, json::error_code&) {
    acc_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t, json::string_view s, json::error_code&) { return number(s); }
  bool on_uint64(uint64_t, json::string_view s, json::error_code&) { return number(s); }
  bool on_double(double, json::string_view s, json::error_code&) { return number(s); }

  bool on_bool(bool b, json::error_code&) {
    if (depth_ == 0) {
      topLevelMismatch("bool");
    } else if (auto* f = onValue("bool", FieldType::Bool)) {
      *static_cast<bool*>(f->target) = b;
    }
    return true;
  }
  bool on_null(json::error_code&) {
    // null leaves the field, or at top level the whole record, as it was.
    if (depth_ > 0) current_ = nullptr;
    return true;
  }

  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  // True only while directly inside the top-level object.
  bool inRecord() const { return topIsObject_ && depth_ == 1; }

  const Field* lookup(std::string_view key) const {
    // Exact matches are tried before folded ones, so "TOKEN" reaches token only through the second
    // loop.
    for (const auto& f : fields_) {
      if (f.key == key) return &f;
    }
    for (const auto& f : fields_) {
      if (foldEqual(f.key, key)) return &f;
    }
    return nullptr;
  }

  // A value of JSON kind `kind` arrived; returns the field to store it in when the kinds match.
  const Field* onValue(std::string_view kind, std::optional<FieldType> as = std::nullopt) {
    // current_ is cleared once a value is taken, so each key supplies at most one value.
    if (!inRecord() || current_ == nullptr) return nullptr;
    const Field* f = current_;
    current_ = nullptr;
    // Calls that pass no FieldType, such as objects, arrays and numbers on the non-integer path,
    // always end in a mismatch for a known key.
    if (as && *as == f->type) return f;
    // For example "ok":"yes" gives "json: cannot unmarshal string into field ok of type bool".
    mismatch(kind, *f);
    return nullptr;
  }

  bool number(json::string_view last) {
    // Earlier parts came through on_number_part, and the parser passes the last part here, so acc_
    // now holds the literal text.
    acc_.append(last.data(), last.size());
    if (depth_ == 0) {
      topLevelMismatch("number");
    } else if (inRecord() && current_ != nullptr && current_->type == FieldType::Int) {
      const Field* f = current_;
      current_ = nullptr;
      // Only a plain integer literal that fits is taken: 1.0, 1e2 and out-of-range numbers
      // are refused rather than rounded.
      int64_t v = 0;
      // from_chars parses the literal text rather than the parser's value. For "version":1.5 it
      // stops at '.', and 9223372036854775808 reports result_out_of_range; both lead to
      // mismatch("number 1.5", ...) or the like.
      auto res = std::from_chars(acc_.data(), acc_.data() + acc_.size(), v);
      if (res.ec == std::errc() && res.ptr == acc_.data() + acc_.size()) {
        *static_cast<int64_t*>(f->target) = v;
      } else {
        mismatch("number " + acc_, *f);
      }
    } else {
      // A number for a text or bool field is a mismatch; a number for an unknown key or a nested
      // value is ignored.
      onValue("number");
    }
    acc_.clear();
    return true;
  }

  void mismatch(std::string_view what, const Field& f) {
    // Only the first type error is kept.
    if (typeErr_.empty()) {
      typeErr_ = "json: cannot unmarshal " + std::string(what) + " into field " +
                 std::string(f.key) + " of type " + std::string(typeName(f.type));
    }
  }
  void topLevelMismatch(std::string_view what) {
    if (typeErr_.empty()) {
      typeErr_ = "json: cannot unmarshal " + std::string(what) + " into value of type " +
                 std::string(recordName_);
    }
  }

  std::span<const Field> fields_;
  std::string_view recordName_;
  std::size_t depth_ = 0;
  bool topIsObject_ = false;
  const Field* current_ = nullptr;
  std::string acc_;
  std::string typeErr_;
};

std::string decodeFields(std::string_view in, std::span<const Field> fields,
                         std::string_view recordName) {
  SyntaxScanner scanner(in);
  // Syntax errors are checked first and take precedence over any type error.
  if (auto err = scanner.run(); !err.empty()) return err;
  std::string patched;
  if (!scanner.loneSurrogates().empty()) {
    // Same length, so offsets stay valid.
    patched.assign(in);
    for (auto at : scanner.loneSurrogates()) patched.replace(at, 6, "\\ufffd");
    in = patched;
  }
  json::parse_options opts;
  opts.max_depth = kMaxDepth;
  opts.allow_invalid_utf8 = true;  // such bytes become U+FFFD in the stored text
  json::basic_parser<RecordHandler> parser(opts, fields, recordName);
  json::error_code ec;
  // more=false treats the buffer as the whole document.
  parser.write_some(false, in.data(), in.size(), ec);
  // The scanner accepted the line, so what is left are limits of the parser itself (an
  // exponent beyond 32 bits).
  if (ec) return "json: " + ec.message();
  // "" when every value matched its field's type.
  return parser.handler().typeError();
}

}  // namespace

// Each decode works on a copy so that a failed call leaves the record as it was.

std::string decode(std::string_view json, HandshakeRequest& r) {
  // The Field table points into this copy, so the caller's record is untouched until success.
  HandshakeRequest s = r;
  const std::array<Field, 7> fields{{
      {"version", FieldType::Int, &s.Version},
      {"token", FieldType::Text, &s.Token},
      {"mode", FieldType::Text, &s.Mode},
      {"subdomain", FieldType::Text, &s.Subdomain},
      {"host_header", FieldType::Text, &s.HostHeader},
      {"local_addr", FieldType::Text, &s.LocalAddr},
      {"client", FieldType::Text, &s.Client},
  }};
  auto err = decodeFields(json, fields, "proto.HandshakeRequest");
  // On any error the copy is dropped along with the values already written into it.
  if (err.empty()) r = std::move(s);
  return err;
}

std::string decode(std::string_view json, HandshakeResponse& r) {
  HandshakeResponse s = r;
  const std::array<Field, 6> fields{{
      {"ok", FieldType::Bool, &s.OK},
      {"error", FieldType::Text, &s.Error},
      {"hostname", FieldType::Text, &s.Hostname},
      {"url", FieldType::Text, &s.URL},
      {"server", FieldType::Text, &s.Server},
      {"subdomain", FieldType::Text, &s.Subdomain},
  }};
  auto err = decodeFields(json, fields, "proto.HandshakeResponse");
  if (err.empty()) r = std::move(s);
  return err;
}

std::string decode(std::string_view json, Event& r) {
  Event s = r;
  const std::array<Field, 6> fields{{
      {"m", FieldType::Text, &s.Method},
      {"p", FieldType::Text, &s.Path},
      {"s", FieldType::Int, &s.Status},
      {"d", FieldType::Int, &s.DurMS},
      {"b", FieldType::Int, &s.Bytes},
      {"e", FieldType::Text, &s.Err},
  }};
  auto err = decodeFields(json, fields, "proto.Event");
  if (err.empty()) r = std::move(s);
  return err;
}

}  // namespace proto
