/*
 * Command-line flag parsing around the Value interface, whose set() parses text and returns an
 * empty string on success or a reason. stringVar, boolVar and int64Var create typed values that
 * the set owns and hand back a reference to the stored result; var registers a value the caller
 * owns. parse walks the arguments through parseOne until something stops it, keeps the unconsumed
 * tail for remaining(), and on error or help writes the message if there is one and calls the
 * custom or default usage.
 */
#include "flag/flag.h"

#include <cstdlib>
#include <iostream>
#include <limits>

#include "common/text.h"

namespace flag {

namespace {

class StringValue : public Value {
 public:
  explicit StringValue(std::string def) : v_(std::move(def)) {}
  std::string set(std::string_view v) override {
    v_ = std::string(v);
    return {};
  }
  std::string str() const override { return v_; }
  // The returned reference stays valid after the value is moved into owned_, because the object
  // lives on the heap behind its unique_ptr.
  std::string& ref() { return v_; }

 private:
  std::string v_;
};

class BoolValue : public Value {
 public:
  explicit BoolValue(bool def) : v_(def) {}
  // parseBool writes only when a word matches, so a rejected value leaves the previous setting in
  // place.
  std::string set(std::string_view v) override { return parseBool(v, v_); }
  std::string str() const override { return v_ ? "true" : "false"; }
  bool isBool() const override { return true; }
  bool& ref() { return v_; }

 private:
  bool v_;
};

class Int64Value : public Value {
 public:
  explicit Int64Value(std::int64_t def) : v_(def) {}
  // parseInt64 writes out only on success, so a rejected value leaves the previous setting in
  // place.
  std::string set(std::string_view v) override { return parseInt64(v, v_); }
  std::string str() const override { return std::to_string(v_); }
  std::int64_t& ref() { return v_; }

 private:
  std::int64_t v_;
};

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // 99 is above every base, so any character that is not a letter or digit fails the d >= base
  // check.
  return 99;
}

}  // namespace

std::string parseBool(std::string_view s, bool& out) {
  // Only these exact spellings are accepted: "yes" or "tRuE" return kParseError and leave out
  // unchanged.
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (auto w : kTrue) {
    if (s == w) {
      out = true;
      return {};
    }
  }
  for (auto w : kFalse) {
    if (s == w) {
      out = false;
      return {};
    }
  }
  return std::string(kParseError);
}

// Accepts an optional sign and a 0x, 0o or 0b prefix (any letter case); a leading 0 on its own
// means octal. For example "0x1F" gives 31, "017" gives 15, and "-0x8000000000000000" gives the
// int64 minimum. A lone sign, "0x" or "08" is a parse error.
std::string parseInt64(std::string_view s, std::int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::string(kParseError);
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix is taken only when at least one more character follows it; otherwise "0x" would
    // reach the loop with no digits and read as zero. The | 0x20 lower-cases the letter.
    char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);  // "0" alone leaves nothing: the value zero
    }
  }
  // Digits are checked left to right and the first problem decides the reason, so an
  // overflow before a stray character reads as out of range.
  std::uint64_t n = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : s) {
    auto d = static_cast<unsigned>(digitValue(c));
    if (d >= base) return std::string(kParseError);
    // n * base + d stays within kMax exactly when n <= (kMax - d) / base, so the check comes
    // before the multiply and nothing wraps around.
    if (n > (kMax - d) / base) return std::string(kOutOfRange);
    n = n * base + d;
  }
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if (neg) {
    // A negative value may reach a magnitude of 2^63, which is handled separately because -2^63
    // has no positive int64 that could be negated.
    if (n > kLimit) return std::string(kOutOfRange);
    out = n == kLimit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(n);
  } else {
    if (n >= kLimit) return std::string(kOutOfRange);
    out = static_cast<std::int64_t>(n);
  }
  return {};
}

FlagSet::FlagSet(std::string name, std::ostream& errOut)
    : name_(std::move(name)), errOut_(&errOut) {}
FlagSet::FlagSet(std::string name) : FlagSet(std::move(name), std::cerr) {}
FlagSet::~FlagSet() = default;

void FlagSet::add(std::string name, std::string usage, Value* value) {
  if (flags_.count(name) != 0) {
    // A duplicate registration is a bug in the program, not a user error.
    *errOut_ << name_ << " flag redefined: " << name << std::endl;
    std::abort();
  }
  // The default text is taken from str() now, so later changes to the value do not change what
  // printDefaults shows. The Flag keeps a raw pointer, and ownership stays with owned_ or the
  // caller.
  Flag f{name, std::move(usage), value->str(), value};
  flags_.emplace(std::move(name), std::move(f));
}

std::string& FlagSet::stringVar(std::string name, std::string def, std::string usage) {
  auto v = std::make_unique<StringValue>(std::move(def));
  // The reference is taken before v is moved into owned_, after which v is empty.
  auto& ref = v->ref();
  add(std::move(name), std::move(usage), v.get());
  owned_.push_back(std::move(v));
  return ref;
}

bool& FlagSet::boolVar(std::string name, bool def, std::string usage) {
  auto v = std::make_unique<BoolValue>(def);
  auto& ref = v->ref();
  add(std::move(name), std::move(usage), v.get());
  owned_.push_back(std::move(v));
  return ref;
}

std::int64_t& FlagSet::int64Var(std::string name, std::int64_t def, std::string usage) {
  auto v = std::make_unique<Int64Value>(def);
  auto& ref = v->ref();
  add(std::move(name), std::move(usage), v.get());
  owned_.push_back(std::move(v));
  return ref;
}

void FlagSet::var(Value& value, std::string name, std::string usage) {
  // The caller keeps ownership, and the value must outlive the set.
  add(std::move(name), std::move(usage), &value);
}

const Flag* FlagSet::lookup(std::string_view name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : &it->second;
}

void FlagSet::visitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [_, f] : flags_) fn(f);
}

void FlagSet::printDefaults() const {
  visitAll([this](const Flag& f) {
    auto& out = *errOut_;
    out << "  -" << f.name;
    if (!f.value->isBool()) out << " value";
    out << "\n    \t" << f.usage;
    // A default is left out only when it is empty or a boolean "false"; an int64 flag with default
    // 0 still prints "(default 0)".
    bool zero = f.defValue.empty() || (f.value->isBool() && f.defValue == "false");
    if (!zero) out << " (default " << f.defValue << ")";
    out << "\n";
  });
}

void FlagSet::defaultUsage() const {
  if (name_.empty()) {
    *errOut_ << "Usage:\n";
  } else {
    *errOut_ << "Usage of " << name_ << ":\n";
  }
  printDefaults();
}

// Returns true when a flag was consumed and parsing should go on. On false, res is set only for an
// error or a help request. Bad syntax leaves i on the argument, so it stays in remaining(); an
// unknown flag has already been stepped past.
bool FlagSet::parseOne(const std::vector<std::string>& args, std::size_t& i, ParseResult& res) {
  if (i >= args.size()) return false;
  const std::string& arg = args[i];
  // A lone "-" and anything not starting with a dash end the flags and stay in remaining().
  if (arg.size() < 2 || arg[0] != '-') return false;
  std::size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--" ends the flags and is consumed
      ++i;
      return false;
    }
  }
  std::string_view name = std::string_view(arg).substr(dashes);
  // Catches "---x", "-=v" and "--=v".
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    res = {ParseResult::Error, "bad flag syntax: " + arg};
    return false;
  }
  ++i;

  bool hasValue = false;
  std::string_view value;
  if (auto eq = name.find('='); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    hasValue = true;
  }

  const Flag* f = lookup(name);
  if (f == nullptr) {
    // Help is reported only when no flag by that name is registered; a registered "h" or "help" is
    // parsed like any other flag.
    if (name == "help" || name == "h") {
      res = {ParseResult::Help, "flag: help requested"};
      return false;
    }
    res = {ParseResult::Error, "flag provided but not defined: -" + std::string(name)};
    return false;
  }

  if (f->value->isBool()) {
    // A boolean never takes the next argument; only "=" gives it a value.
    auto reason = f->value->set(hasValue ? value : std::string_view("true"));
    if (!reason.empty()) {
      res = {ParseResult::Error, "invalid boolean value " + text::quote(hasValue ? value : "true") +
                                     " for -" + std::string(name) + ": " + reason};
      return false;
    }
    return true;
  }

  if (!hasValue) {
    if (i >= args.size()) {
      res = {ParseResult::Error, "flag needs an argument: -" + std::string(name)};
      return false;
    }
    // The next argument is the value even when it starts with a dash.
    value = args[i];
    ++i;
  }
  auto reason = f->value->set(value);
  if (!reason.empty()) {
    res = {ParseResult::Error, "invalid value " + text::quote(value) + " for flag -" +
                                   std::string(name) + ": " + reason};
    return false;
  }
  return true;
}

ParseResult FlagSet::parse(const std::vector<std::string>& args) {
  parsed_ = true;
  ParseResult res;
  std::size_t i = 0;
  while (parseOne(args, i, res)) {
  }
  remaining_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  // Only an error writes its message, followed by a newline; a help request writes just the usage
  // text.
  if (res.status == ParseResult::Error) *errOut_ << res.message << "\n";
  // Both help and error call the usage once: the custom function set with setUsage if there is
  // one, otherwise the default listing.
  if (res.status != ParseResult::Ok) {
    if (usage_) {
      usage_();
    } else {
      defaultUsage();
    }
  }
  return res;
}

}  // namespace flag
