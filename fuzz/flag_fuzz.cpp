// fuzz-sources: src/flag/flag.cpp src/common/text.cpp
// fuzz-libs: -lutf8proc -lfmt
//
// Splits the input at NUL bytes into an argument vector and parses it against a flag set
// holding every kind of flag; checks the parser's promises on whatever comes in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "flag/flag.h"

namespace {

class ListValue : public flag::Value {
 public:
  std::string set(std::string_view v) override {
    if (v.empty()) return "empty token";
    items.emplace_back(v);
    return {};
  }
  std::string str() const override { return {}; }
  std::vector<std::string> items;
};

void check(bool ok) {
  if (!ok) std::abort();
}

bool startsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string cur;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  if (size > 0) args.push_back(cur);

  std::ostringstream err;
  flag::FlagSet fs("fuzz", err);
  fs.stringVar("s", "", "");
  fs.boolVar("b", false, "");
  fs.int64Var("n", 0, "");
  ListValue list;
  fs.var(list, "token", "");
  int usageCalls = 0;
  fs.setUsage([&] { ++usageCalls; });

  auto res = fs.parse(args);
  const auto& rest = fs.remaining();
  check(rest.size() <= args.size());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    check(rest[i] == args[args.size() - rest.size() + i]);
  }
  switch (res.status) {
    case flag::ParseResult::Ok:
      check(res.message.empty() && err.str().empty() && usageCalls == 0);
      // Parsing stopped at the end, at a non-flag or lone "-", or just after "--".
      if (!rest.empty()) {
        const auto& first = rest.front();
        bool stop = first.size() < 2 || first[0] != '-' ||
                    (rest.size() < args.size() && args[args.size() - rest.size() - 1] == "--");
        check(stop);
      }
      break;
    case flag::ParseResult::Help:
      check(err.str().empty() && usageCalls == 1);
      break;
    case flag::ParseResult::Error:
      check(err.str() == res.message + "\n" && usageCalls == 1);
      check(startsWith(res.message, "flag provided but not defined: -") ||
            startsWith(res.message, "bad flag syntax: ") ||
            startsWith(res.message, "flag needs an argument: -") ||
            startsWith(res.message, "invalid value \"") ||
            startsWith(res.message, "invalid boolean value \""));
      break;
  }
  for (const auto& t : list.items) check(!t.empty());

  // The integer parser agrees with itself: a value it accepts prints back and re-parses.
  if (!args.empty()) {
    std::int64_t v = 0;
    auto reason = flag::parseInt64(args[0], v);
    check(reason.empty() || reason == flag::kParseError || reason == flag::kOutOfRange);
    if (reason.empty()) {
      std::int64_t again = 1;
      check(flag::parseInt64(std::to_string(v), again).empty() && again == v);
    }
  }
  return 0;
}
