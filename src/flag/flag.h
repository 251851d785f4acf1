// Command-line flag parsing: a named set of flags, each backed by a Value, parsed from an
// argument vector with one- or two-dash syntax.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace flag {

// What a flag stores. set() returns "" on success, else the reason shown to the user
// ("parse error", "value out of range", ...). A value that collects repeats (a list)
// appends in set(); plain values overwrite, so the last occurrence wins.
class Value {
 public:
  virtual ~Value() = default;
  virtual std::string set(std::string_view v) = 0;
  virtual std::string str() const = 0;
  // A boolean flag takes no separate argument: "-x" alone means set("true").
  virtual bool isBool() const { return false; }
};

// Reasons the built-in values give.
inline constexpr std::string_view kParseError = "parse error";
inline constexpr std::string_view kOutOfRange = "value out of range";

// The parsers behind the built-in values, usable by custom values. Both return "" on
// success, else kParseError or kOutOfRange; out is untouched on failure.
std::string parseBool(std::string_view s, bool& out);
// Signed 64-bit with an optional sign; decimal, or 0x/0X, 0o/0O, 0b/0B prefixes, and a
// leading 0 meaning octal. No underscores.
std::string parseInt64(std::string_view s, std::int64_t& out);

struct Flag {
  std::string name;
  std::string usage;
  std::string defValue;  // str() of the value at registration
  Value* value = nullptr;
};

struct ParseResult {
  enum Status { Ok, Help, Error };
  Status status = Ok;
  std::string message;  // the error text for Error, "flag: help requested" for Help

  bool ok() const { return status == Ok; }
};

class FlagSet {
 public:
  explicit FlagSet(std::string name, std::ostream& errOut);
  explicit FlagSet(std::string name);  // errors to std::cerr
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;
  FlagSet(FlagSet&&) = default;
  FlagSet& operator=(FlagSet&&) = default;
  ~FlagSet();

  const std::string& name() const { return name_; }

  // Called on help and after an error message; the default lists the flags on errOut.
  void setUsage(std::function<void()> usage) { usage_ = std::move(usage); }

  // Registration. The returned references stay valid for the FlagSet's lifetime (also
  // across moves). Registering a name twice aborts: it is a programming error.
  std::string& stringVar(std::string name, std::string def, std::string usage);
  bool& boolVar(std::string name, bool def, std::string usage);
  std::int64_t& int64Var(std::string name, std::int64_t def, std::string usage);
  // The caller keeps ownership of value, which must outlive the FlagSet's parsing.
  void var(Value& value, std::string name, std::string usage);

  // Parses args (without the program name). On Error the message and a newline are
  // written to errOut, then the usage function runs; on Help only the usage function runs.
  ParseResult parse(const std::vector<std::string>& args);

  // The arguments after parsing stopped ("--" itself is consumed, a lone "-" is not).
  const std::vector<std::string>& remaining() const { return remaining_; }
  bool parsed() const { return parsed_; }

  const Flag* lookup(std::string_view name) const;
  // Flags in lexical order of their names.
  void visitAll(const std::function<void(const Flag&)>& fn) const;
  // Writes one entry per flag: "  -name\n    \tusage (default ...)".
  void printDefaults() const;

 private:
  void add(std::string name, std::string usage, Value* value);
  // Parses args[i]; returns false when parsing stops. Sets err on failure.
  bool parseOne(const std::vector<std::string>& args, std::size_t& i, ParseResult& res);
  void defaultUsage() const;

  std::string name_;
  std::ostream* errOut_;
  std::function<void()> usage_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::unique_ptr<Value>> owned_;
  std::vector<std::string> remaining_;
  bool parsed_ = false;
};

}  // namespace flag
