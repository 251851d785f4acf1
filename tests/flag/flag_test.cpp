/*
 * Table-driven tests for the command-line flag parser. The Flags fixture registers string, bool,
 * int64, dashed-name and repeatable custom flags on one FlagSet. That set writes its messages into
 * a string stream and uses a usage callback that only counts its calls. Each case builds a fresh
 * fixture, calls parse, and compares the bound variables, remaining(), the status and message, the
 * error text and the usage count. Separate tests call parseBool and parseInt64 directly and cover
 * the built-in usage listing, lookup, moving a set, redefinition, and a custom value that reports
 * itself as boolean.
 */
#include "flag/flag.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using Args = std::vector<std::string>;

// A repeatable flag: every occurrence appends, an empty value is refused.
class ListValue : public flag::Value {
 public:
  // Returning an empty string means success; any non-empty string is the reason for refusal, which
  // the parser quotes in its error message. Every accepted value is appended, so repeats
  // accumulate in order and duplicates are kept.
  std::string set(std::string_view v) override {
    if (v.empty()) return "empty item";
    items.emplace_back(v);
    return {};
  }
  // Joins the items with commas and puts no separator before the first one, so {"a","b"} gives
  // "a,b" and an empty list gives an empty string.
  std::string str() const override {
    std::string out;
    for (const auto& s : items) out += (out.empty() ? "" : ",") + s;
    return out;
  }
  // Public so the tests can compare exactly what parse appended, in order.
  std::vector<std::string> items;
};

// The flags a typical program registers, with a usage callback that counts its calls.
struct Flags {
  // Declared before fs because members initialize in declaration order, and fs is built with a
  // reference to this stream.
  std::ostringstream err;
  flag::FlagSet fs{"prog", err};
  // Each *Var call returns the reference that parse writes through. The reference starts at the
  // given default, so a case that never names the flag still expects "dflt", false or 7.
  std::string& s = fs.stringVar("s", "dflt", "a text");
  bool& b = fs.boolVar("b", false, "a switch");
  std::int64_t& n = fs.int64Var("n", 7, "a number");
  // The hyphen inside the name checks that only the leading one or two dashes count as a prefix.
  std::string& dashName = fs.stringVar("control-addr", ":7000", "address");
  ListValue list;
  // Stays 0 on success; set to exactly 1 when parse reports an error or a help word.
  int usageCalls = 0;

  Flags() {
    // Registered after the fixed flags; the set stores a link to this member, so parse results
    // show up in list.items.
    fs.var(list, "list", "repeatable");
    // Replacing the usage callback keeps the default listing out of err, so err holds only error
    // messages.
    fs.setUsage([this] { ++usageCalls; });
  }
};

// Every case must parse Ok with no message, no usage call and nothing written to err. For example,
// {"-b","false","-s","x"} sets b without consuming "false". That non-flag word ends parsing, so
// "-s","x" stay unparsed in remaining() and s keeps "dflt".
TEST(FlagParse, ValuesAndStopRules) {
  // The expected value of each variable after parsing, plus rest, which remaining() must return
  // once flag parsing stops.
  struct Case {
    Args args;
    std::string s;
    bool b;
    std::int64_t n;
    std::vector<std::string> list;
    Args rest;
  } cases[] = {
      {{}, "dflt", false, 7, {}, {}},
      {{"-s", "x"}, "x", false, 7, {}, {}},
      {{"--s", "x"}, "x", false, 7, {}, {}},
      {{"-s=x"}, "x", false, 7, {}, {}},
      {{"--s=x"}, "x", false, 7, {}, {}},
      {{"--s="}, "", false, 7, {}, {}},
      {{"--s=a=b"}, "a=b", false, 7, {}, {}},  // only the first "=" splits
      {{"-s", "-b"}, "-b", false, 7, {}, {}},  // next argument taken even with a dash
      {{"-s", "--"}, "--", false, 7, {}, {}},
      {{"-s", "a", "-s", "b"}, "b", false, 7, {}, {}},  // last one wins
      {{"-b"}, "dflt", true, 7, {}, {}},
      {{"--b"}, "dflt", true, 7, {}, {}},
      {{"-b", "false"}, "dflt", true, 7, {}, {"false"}},  // a bool never eats the next arg
      {{"-b", "false", "-s", "x"}, "dflt", true, 7, {}, {"false", "-s", "x"}},
      {{"-b=false"}, "dflt", false, 7, {}, {}},
      {{"-b", "-b=0"}, "dflt", false, 7, {}, {}},
      {{"-n", "-5"}, "dflt", false, -5, {}, {}},
      {{"-n=0x10"}, "dflt", false, 16, {}, {}},
      {{"-list", "a", "--list=b", "-list", "a"}, "dflt", false, 7, {"a", "b", "a"}, {}},
      {{"--control-addr", ":1"}, "dflt", false, 7, {}, {}},
      // Stops: "--" is consumed, a lone "-" and a non-flag are not.
      {{"--", "-s", "x"}, "dflt", false, 7, {}, {"-s", "x"}},
      {{"-s", "x", "--", "--"}, "x", false, 7, {}, {"--"}},
      {{"-", "-s", "x"}, "dflt", false, 7, {}, {"-", "-s", "x"}},
      {{"word", "-s", "x"}, "dflt", false, 7, {}, {"word", "-s", "x"}},
      {{"-b", "", "-s", "x"}, "dflt", true, 7, {}, {"", "-s", "x"}},
  };
  for (const auto& c : cases) {
    // A fresh fixture per case, so values and usage counts from one case never carry into the
    // next.
    Flags f;
    // Printed with every failing expectation so the failing argument list is visible.
    std::string label = ::testing::PrintToString(c.args);
    auto res = f.fs.parse(c.args);
    EXPECT_EQ(res.status, flag::ParseResult::Ok) << label << " " << res.message;
    EXPECT_TRUE(res.message.empty()) << label;
    EXPECT_EQ(f.s, c.s) << label;
    EXPECT_EQ(f.b, c.b) << label;
    EXPECT_EQ(f.n, c.n) << label;
    EXPECT_EQ(f.list.items, c.list) << label;
    // Shows where parsing stopped: a consumed "--" is absent, while a lone "-", an empty string or
    // a plain word is kept as the first remaining argument.
    EXPECT_EQ(f.fs.remaining(), c.rest) << label;
    EXPECT_EQ(f.usageCalls, 0) << label;
    EXPECT_EQ(f.err.str(), "") << label;
  }
}

TEST(FlagParse, ControlAddrKeepsDashedName) {
  Flags f;
  // Only the first "=" splits, so a value containing ':' and '.' is taken whole, and the name
  // keeps its inner hyphen.
  ASSERT_TRUE(f.fs.parse({"-control-addr=127.0.0.1:9"}).ok());
  EXPECT_EQ(f.dashName, "127.0.0.1:9");
}

// Every failure must return Error, write exactly the message plus a newline to err, and call usage
// once. In {"-b","--n"}, -b takes no argument, so --n is next and nothing follows it.
// "9223372036854775808" is one past the largest int64.
TEST(FlagParse, ErrorMessages) {
  struct Case {
    Args args;
    std::string message;
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-S"}, "flag provided but not defined: -S"},  // names are case-sensitive
      {{"---s"}, "bad flag syntax: ---s"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-="}, "bad flag syntax: -="},
      {{"-s"}, "flag needs an argument: -s"},
      {{"-b", "--n"}, "flag needs an argument: -n"},
      {{"-list"}, "flag needs an argument: -list"},
      {{"-n", "ten"}, R"(invalid value "ten" for flag -n: parse error)"},
      {{"-n="}, R"(invalid value "" for flag -n: parse error)"},
      {{"--n=1_000"}, R"(invalid value "1_000" for flag -n: parse error)"},
      {{"-n", "9223372036854775808"},
       R"(invalid value "9223372036854775808" for flag -n: value out of range)"},
      {{"-n", "-9223372036854775809"},
       R"(invalid value "-9223372036854775809" for flag -n: value out of range)"},
      {{"-n", "a\tb"}, R"(invalid value "a\tb" for flag -n: parse error)"},  // %q escaping
      {{"-list="}, R"(invalid value "" for flag -list: empty item)"},
      {{"-b=yes"}, R"(invalid boolean value "yes" for -b: parse error)"},
      {{"--b="}, R"(invalid boolean value "" for -b: parse error)"},
      {{"-b=\xff"}, R"(invalid boolean value "\xff" for -b: parse error)"},
      // The first failure ends parsing; later errors are not reached.
      {{"-bogus", "-n", "x"}, "flag provided but not defined: -bogus"},
      {{"-s", "v", "-x", "-y"}, "flag provided but not defined: -x"},
  };
  for (const auto& c : cases) {
    Flags f;
    std::string label = ::testing::PrintToString(c.args);
    auto res = f.fs.parse(c.args);
    EXPECT_EQ(res.status, flag::ParseResult::Error) << label;
    EXPECT_EQ(res.message, c.message) << label;
    // The counting usage callback writes nothing, so any other text in err would come from the
    // parser itself.
    EXPECT_EQ(f.err.str(), c.message + "\n") << label;
    EXPECT_EQ(f.usageCalls, 1) << label;
  }
}

// One FlagSet is parsed twice: the refused "x" must leave n at the 5 set by the first parse. A
// refused boolean word must leave b at its default false.
TEST(FlagParse, RefusedValueLeavesVariableUnchanged) {
  Flags f;
  ASSERT_TRUE(f.fs.parse({"-n", "5"}).ok());
  ASSERT_FALSE(f.fs.parse({"-n", "x"}).ok());
  EXPECT_EQ(f.n, 5);
  Flags g;
  ASSERT_FALSE(g.fs.parse({"-b=maybe"}).ok());
  EXPECT_FALSE(g.b);
}

// -h and -help, with one or two dashes, return Help even after a valid flag, with an attached
// value ("--help=1"), or before an undefined flag. The help word ends parsing before the later
// flag is checked.
TEST(FlagParse, HelpWords) {
  for (Args args : {Args{"-h"}, Args{"-help"}, Args{"--h"}, Args{"--help"}, Args{"-s", "x", "-h"},
                    Args{"--help", "--bogus"}, Args{"--help=1"}}) {
    Flags f;
    std::string label = ::testing::PrintToString(args);
    auto res = f.fs.parse(args);
    EXPECT_EQ(res.status, flag::ParseResult::Help) << label;
    EXPECT_EQ(f.usageCalls, 1) << label;
    EXPECT_EQ(f.err.str(), "") << label;  // help prints no message, only the usage
  }
  // A flag before the help word is still refused first.
  Flags f;
  // Flags are handled left to right and the first failure ends parsing, so the undefined flag is
  // reported as an error before the help word is reached.
  auto res = f.fs.parse({"--bogus", "--help"});
  EXPECT_EQ(res.status, flag::ParseResult::Error);
  // After the end of flags the help word is just an argument.
  Flags g;
  // After "--", "-h" is just an argument left in remaining(), so parse succeeds and usage never
  // runs.
  EXPECT_TRUE(g.fs.parse({"--", "-h"}).ok());
  EXPECT_EQ(g.usageCalls, 0);
}

// Once h and help are registered they are ordinary flags. -h sets the bool, --help takes "topic"
// as its string value, and usage never runs.
TEST(FlagParse, DefinedHelpFlagIsAFlag) {
  std::ostringstream err;
  flag::FlagSet fs("prog", err);
  bool& h = fs.boolVar("h", false, "own meaning");
  std::string& help = fs.stringVar("help", "", "own meaning");
  int usageCalls = 0;
  fs.setUsage([&] { ++usageCalls; });
  auto res = fs.parse({"-h", "--help", "topic"});
  EXPECT_TRUE(res.ok()) << res.message;
  EXPECT_TRUE(h);
  EXPECT_EQ(help, "topic");
  EXPECT_EQ(usageCalls, 0);
}

TEST(FlagParse, BooleanWords) {
  struct Case {
    std::string word;
    bool want;
  } cases[] = {{"1", true},    {"t", true},      {"T", true},      {"true", true},
               {"TRUE", true}, {"True", true},   {"0", false},     {"f", false},
               {"F", false},   {"false", false}, {"FALSE", false}, {"False", false}};
  for (const auto& c : cases) {
    // Each word is tried with both starting values, so a word that simply left b unchanged could
    // not pass by accident.
    for (bool start : {false, true}) {
      std::ostringstream err;
      flag::FlagSet fs("prog", err);
      bool& b = fs.boolVar("b", start, "");
      ASSERT_TRUE(fs.parse({"-b=" + c.word}).ok()) << c.word;
      EXPECT_EQ(b, c.want) << c.word;
    }
  }
  // Mixed case such as "tRUE", surrounding spaces and other words are refused. out starts true, so
  // a refused "no" also proves parseBool never wrote to it.
  for (std::string bad : {"yes", "no", "tRUE", "fALSE", "2", " true", "true ", "on", "Y"}) {
    bool out = true;
    EXPECT_EQ(flag::parseBool(bad, out), "parse error") << bad;
    EXPECT_TRUE(out) << bad;
  }
}

// parseInt64 accepts an optional sign and the prefixes 0x, 0o and 0b in either case. A bare
// leading 0 means octal: "017" is 1*8+7 = 15, so "08" is refused. "-0x8000000000000000" fits
// because a negative value may reach INT64_MIN. In "99999999999999999999x", the overflow is
// reported before the trailing letter is reached.
TEST(FlagParse, Integers) {
  struct Case {
    std::string in;
    std::string reason;
    std::int64_t want;
  } cases[] = {
      {"0", "", 0},
      {"-0", "", 0},
      {"+42", "", 42},
      {"-42", "", -42},
      {"0x1F", "", 31},
      {"0X1f", "", 31},
      {"-0x10", "", -16},
      {"0o17", "", 15},
      {"0O17", "", 15},
      {"017", "", 15},  // leading zero: octal
      {"0b101", "", 5},
      {"0B101", "", 5},
      {"00", "", 0},
      {"9223372036854775807", "", INT64_MAX},
      {"-9223372036854775808", "", INT64_MIN},
      {"0x7fffffffffffffff", "", INT64_MAX},
      {"-0x8000000000000000", "", INT64_MIN},
      {"9223372036854775808", "value out of range", 0},
      {"-9223372036854775809", "value out of range", 0},
      {"0x8000000000000000", "value out of range", 0},
      {"18446744073709551615", "value out of range", 0},
      {"99999999999999999999", "value out of range", 0},
      {"99999999999999999999x", "value out of range", 0},  // overflow seen first
      {"9x99999999999999999999", "parse error", 0},
      {"", "parse error", 0},
      {"+", "parse error", 0},
      {"-", "parse error", 0},
      {"+-1", "parse error", 0},
      {"0x", "parse error", 0},
      {"0b", "parse error", 0},
      {"0x_1", "parse error", 0},
      {"1_000", "parse error", 0},
      {"08", "parse error", 0},
      {"0o8", "parse error", 0},
      {"0b2", "parse error", 0},
      {"0xg", "parse error", 0},
      {"1.5", "parse error", 0},
      {"1e3", "parse error", 0},
      {" 1", "parse error", 0},
      {"1 ", "parse error", 0},
      {"ten", "parse error", 0},
  };
  for (const auto& c : cases) {
    // A sentinel that no success case produces, so a failure that wrote to out would be caught.
    std::int64_t out = 12345;
    EXPECT_EQ(flag::parseInt64(c.in, out), c.reason) << c.in;
    // out must equal want on success and still hold the sentinel after any failure.
    EXPECT_EQ(out, c.reason.empty() ? c.want : 12345) << c.in;
  }
}

// No setUsage here, so the built-in usage runs after the error line. It lists flags sorted by name
// (count, name, v), adds "value" after flags that take an argument, and shows "(default 0)" for
// count but no default for the bool v whose default is false.
TEST(FlagSet, DefaultUsageListsFlags) {
  std::ostringstream err;
  flag::FlagSet fs("prog", err);
  fs.stringVar("name", "bob", "who to greet");
  fs.boolVar("v", false, "verbose");
  fs.int64Var("count", 0, "how many");
  auto res = fs.parse({"-x"});
  ASSERT_EQ(res.status, flag::ParseResult::Error);
  EXPECT_EQ(err.str(),
            "flag provided but not defined: -x\n"
            "Usage of prog:\n"
            "  -count value\n    \thow many (default 0)\n"
            "  -name value\n    \twho to greet (default bob)\n"
            "  -v\n    \tverbose\n");
}

TEST(FlagSet, LookupReportsDefaultsAndValues) {
  Flags f;
  ASSERT_TRUE(f.fs.parse({"-n", "9"}).ok());
  // lookup gives the registered Flag, or nullptr for an unknown name.
  const flag::Flag* n = f.fs.lookup("n");
  ASSERT_NE(n, nullptr);
  // defValue keeps the default's text "7" even after parse set the value to 9, while value->str()
  // reports the current value.
  EXPECT_EQ(n->defValue, "7");
  EXPECT_EQ(n->value->str(), "9");
  EXPECT_EQ(n->usage, "a number");
  EXPECT_EQ(f.fs.lookup("nope"), nullptr);
  EXPECT_TRUE(f.fs.parsed());
}

TEST(FlagSet, ReferencesSurviveMove) {
  std::ostringstream err;
  flag::FlagSet a("prog", err);
  // The reference is taken from a before the move.
  std::string& s = a.stringVar("s", "", "");
  flag::FlagSet b = std::move(a);
  ASSERT_TRUE(b.parse({"-s", "moved"}).ok());
  // The value parsed through b reaches the reference obtained from a, so moving the set must not
  // relocate the bound variables.
  EXPECT_EQ(s, "moved");
}

TEST(FlagSetDeathTest, RedefinitionAborts) {
  // Registering a name twice, even with a different type, must end the process with "flag
  // redefined: dup" in its output.
  EXPECT_DEATH(
      {
        flag::FlagSet fs("prog", std::cerr);
        fs.stringVar("dup", "", "");
        fs.boolVar("dup", false, "");
      },
      "flag redefined: dup");
}

}  // namespace

namespace {

// A boolean-like value that only accepts "=" forms it knows, so "-x" alone is refused.
class OnlyOff : public flag::Value {
 public:
  // Accepts only "off"; every other text, including the "true" used for a bare flag, is refused
  // with "only off".
  std::string set(std::string_view v) override { return v == "off" ? "" : "only off"; }
  std::string str() const override { return "off"; }
  // Marks the flag as needing no argument, so a bare -x never consumes the next word and is set
  // with "true" instead.
  bool isBool() const override { return true; }
};

// "-x=off" succeeds and leaves "next" unparsed. Both failures are reported as boolean errors
// quoting the text that was set: "true" for a bare -x, "on" for -x=on.
TEST(FlagParse, CustomBooleanValue) {
  struct Case {
    Args args;
    std::string message;
  } cases[] = {
      {{"-x=off", "next"}, ""},
      {{"-x"}, R"(invalid boolean value "true" for -x: only off)"},
      {{"-x=on"}, R"(invalid boolean value "on" for -x: only off)"},
  };
  for (const auto& c : cases) {
    std::ostringstream err;
    flag::FlagSet fs("prog", err);
    OnlyOff v;
    fs.var(v, "x", "");
    // An empty callback keeps the default listing from being printed to err.
    fs.setUsage([] {});
    auto res = fs.parse(c.args);
    EXPECT_EQ(res.message, c.message) << ::testing::PrintToString(c.args);
    EXPECT_EQ(res.ok(), c.message.empty());
  }
}

}  // namespace
