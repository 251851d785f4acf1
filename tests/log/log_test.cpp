/*
 * Checks the logging library's text record format, level handling, time formatting and
 * multithreaded output. The LogTest fixture builds loggers on a fixed clock whose sink appends
 * each record to records, and it pins TZ to UTC around every test because formatTime follows the
 * process time zone set through setenv and tzset. Records are compared either verbatim or by
 * splitting them with pairs, which only understands unquoted key=value fields, so tests that use
 * it log only values that need no quoting. The concurrency tests write from several threads
 * through copies of one logger, then check that every line parses whole and each writer/sequence
 * pair appears once.
 */
#include "log/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Splits an unquoted record "k=v k=v\n" into its pairs; empty when the line is malformed.
std::vector<std::pair<std::string, std::string>> pairs(std::string_view line) {
  std::vector<std::pair<std::string, std::string>> out;
  // A record must end in a newline; anything else is treated as malformed.
  if (line.empty() || line.back() != '\n') return {};
  line.remove_suffix(1);
  while (!line.empty()) {
    auto sp = line.find(' ');
    auto field = line.substr(0, sp);
    auto eq = field.find('=');
    // A field with no '=' or an empty key rejects the whole line, e.g. "a b=c\n" fails on the
    // field "a".
    if (eq == std::string_view::npos || eq == 0) return {};
    out.emplace_back(field.substr(0, eq), field.substr(eq + 1));
    // The last field has no trailing space, so sp is npos and the loop ends; a double space yields
    // an empty field that fails the check above.
    line = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
  }
  return out;
}

// 2025-03-01T13:07:09.512Z
constexpr std::int64_t kFixedMs = 1740834429512;
const std::chrono::system_clock::time_point kFixed{std::chrono::milliseconds(kFixedMs)};

// tzset makes the C library reload TZ, so later local-time conversions use the new zone.
void setZone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

// A logger on a fixed clock in UTC whose records land in lines.
class LogTest : public ::testing::Test {
 protected:
  // Setting UTC before and after keeps a zone changed by one test, such as TimeFormat, from
  // leaking into the next.
  void SetUp() override { setZone("UTC0"); }
  void TearDown() override { setZone("UTC0"); }

  // The default Debug threshold lets every level through; the sink stores each record as its own
  // std::string.
  logging::Logger make(logging::Level threshold = logging::Level::Debug) {
    return logging::Logger(
        threshold, [this](std::string_view rec) { records.emplace_back(rec); },
        [] { return kFixed; });
  }

  std::vector<std::string> records;
};

// Shared start of every record from make() at Info with message m; tests append the attributes and
// the newline.
const std::string kPrefix = "time=2025-03-01T13:07:09.512Z level=INFO msg=m ";

TEST_F(LogTest, TextQuoting) {
  struct Case {
    std::string value, want;
  } cases[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"a=b", R"("a=b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {R"(C:\dir)", R"(C:\dir)"},  // a backslash alone stays bare
      {R"(a\ b)", R"("a\\ b")"},   // but is escaped once quoted
      {"line\nbreak", R"("line\nbreak")"},
      {"tab\t", R"("tab\t")"},
      {"cr\r", R"("cr\r")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"bell\x07", R"("bell\a")"},
      {"esc\x1b", R"("esc\x1b")"},
      {"del\x7f", R"("del\x7f")"},
      {"bad\xff", R"("bad\xff")"},          // invalid UTF-8
      {"cut\xe2\x82", R"("cut\xe2\x82")"},  // truncated sequence
      {"h\xc3\xa9llo", "h\xc3\xa9llo"},     // printable non-ASCII stays bare
      {"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},
      {"nb\xc2\xa0sp", R"("nb\u00a0sp")"},            // no-break space is a space
      {"ideo\xe3\x80\x80sp", R"("ideo\u3000sp")"},    // ideographic space
      {"zw\xe2\x80\x8bj", R"("zw\u200bj")"},          // zero-width space: not printable
      {"tag\xf3\xa0\x80\x81", R"("tag\U000e0001")"},  // format rune above U+FFFF
      {"pct%s{}", "pct%s{}"},
      {"-", "-"},
  };
  auto log = make();
  for (const auto& c : cases) {
    // Cleared per case so records[0] is always the current case's record.
    records.clear();
    log.info("m", {{"k", c.value}});
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], kPrefix + "k=" + c.want + "\n") << c.value;
  }
}

TEST_F(LogTest, KeysAndMessageFollowTheSameQuoting) {
  auto log = make();
  // Keys are quoted by the same rules as values: a space, an empty key and an '=' each force
  // quotes, while a printable non-ASCII key stays bare.
  log.info("zedod starting", {{"a key", "v"}, {"", "v"}, {"k=1", "v"}, {"\xc3\xa9t\xc3\xa9", "v"}});
  // An empty message is still written as msg="" and an empty attribute list adds nothing after it.
  log.info("", {});
  log.info("line\nbreak");
  EXPECT_EQ(records,
            (std::vector<std::string>{
                "time=2025-03-01T13:07:09.512Z level=INFO msg=\"zedod starting\" \"a key\"=v "
                "\"\"=v \"k=1\"=v \xc3\xa9t\xc3\xa9=v\n",
                "time=2025-03-01T13:07:09.512Z level=INFO msg=\"\"\n",
                "time=2025-03-01T13:07:09.512Z level=INFO msg=\"line\\nbreak\"\n",
            }));
}

TEST_F(LogTest, ValueKinds) {
  auto log = make();
  const std::string addr = ":7000";
  std::string_view view = "sv";
  // The expected err field shows a value with a message() member logged as that message, quoted
  // here because it contains spaces.
  struct ErrorLike {
    std::string message() const { return "connection refused"; }
  };
  log.info("m", {
                    {"addr", addr},
                    {"view", view},
                    {"tls", true},
                    {"anon", false},
                    {"total", 3},
                    {"neg", -42},
                    {"big", std::numeric_limits<std::uint64_t>::max()},
                    {"min", std::numeric_limits<std::int64_t>::min()},
                    {"short", static_cast<short>(-7)},
                    {"uptime", std::chrono::seconds(185)},
                    {"day", 26h + 9s},
                    {"sub", 999ms},
                    {"err", ErrorLike{}},
                    {"ec", std::make_error_code(std::errc::timed_out)},
                    {"etext", logging::ErrorText{"no tokens"}},
                    {"ratio", 0.5},
                });
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], kPrefix +
                            "addr=:7000 view=sv tls=true anon=false total=3 neg=-42 "
                            "big=18446744073709551615 min=-9223372036854775808 short=-7 "
                            "uptime=3m5s day=26h0m9s sub=0s err=\"connection refused\" "
                            "ec=\"Connection timed out\" etext=\"no tokens\" ratio=0.5\n");
}

TEST_F(LogTest, LevelFiltering) {
  using logging::Level;
  struct Case {
    Level threshold;
    std::vector<std::string> levels;
  } cases[] = {
      {Level::Debug, {"DEBUG", "INFO", "WARN", "ERROR"}},
      {Level::Info, {"INFO", "WARN", "ERROR"}},
      {Level::Warn, {"WARN", "ERROR"}},
      {Level::Error, {"ERROR"}},
  };
  for (const auto& c : cases) {
    records.clear();
    auto log = make(c.threshold);
    log.debug("m");
    log.info("m");
    log.warn("m");
    log.error("m");
    std::vector<std::string> got;
    for (const auto& r : records) {
      auto p = pairs(r);
      // Unquoted records split into time, level and msg, so index 1 holds the level name and index
      // 2 the message.
      ASSERT_EQ(p.size(), 3u) << r;
      EXPECT_EQ(p[2].second, "m");
      got.push_back(p[1].second);
    }
    EXPECT_EQ(got, c.levels) << static_cast<int>(c.threshold);
    for (Level l : {Level::Debug, Level::Info, Level::Warn, Level::Error}) {
      // A level is enabled when its integer value is at or above the threshold's.
      EXPECT_EQ(log.enabled(l), static_cast<int>(l) >= static_cast<int>(c.threshold));
    }
    // A derived logger keeps the threshold.
    EXPECT_EQ(log.with({{"a", 1}}).enabled(Level::Info), log.enabled(Level::Info));
  }
  // The discard logger reports even Error as disabled.
  EXPECT_FALSE(logging::Logger::discard().enabled(Level::Error));
}

TEST_F(LogTest, DerivedAttributesOrder) {
  auto base = make();
  // with returns a new logger whose attributes come after msg and before the call's own; base is
  // unchanged, as its ERROR record shows.
  auto conn = base.with({{"remote", "127.0.0.1:5"}, {"id", 1}});
  // Derived attributes accumulate: sub carries conn's remote and id, then its own host.
  auto sub = conn.with({{"host", "a b"}});
  sub.warn("m", {{"own", true}});
  conn.info("m", {{"own", 2}});
  base.error("m");
  EXPECT_EQ(records, (std::vector<std::string>{
                         "time=2025-03-01T13:07:09.512Z level=WARN msg=m remote=127.0.0.1:5 id=1 "
                         "host=\"a b\" own=true\n",
                         "time=2025-03-01T13:07:09.512Z level=INFO msg=m remote=127.0.0.1:5 id=1 "
                         "own=2\n",
                         "time=2025-03-01T13:07:09.512Z level=ERROR msg=m\n",
                     }));
}

TEST_F(LogTest, TimeFormat) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  using std::chrono::system_clock;
  struct Case {
    const char* tz;
    system_clock::time_point t;
    std::string want;
  } cases[] = {
      {"UTC0", kFixed, "2025-03-01T13:07:09.512Z"},
      {"UTC0", system_clock::time_point(nanoseconds(kFixedMs * 1000000 + 999999)),
       "2025-03-01T13:07:09.512Z"},  // truncated, not rounded
      {"UTC0", system_clock::time_point(milliseconds(0)), "1970-01-01T00:00:00.000Z"},
      {"CET-1", kFixed, "2025-03-01T14:07:09.512+01:00"},
      {"IST-5:30", kFixed, "2025-03-01T18:37:09.512+05:30"},
      {"NST+3:30", kFixed, "2025-03-01T09:37:09.512-03:30"},
      {"XST+11", kFixed, "2025-03-01T02:07:09.512-11:00"},
      {"XST-14", kFixed, "2025-03-02T03:07:09.512+14:00"},  // crosses the date
      {"GMT0", kFixed, "2025-03-01T13:07:09.512Z"},         // zero offset is always Z
  };
  for (const auto& c : cases) {
    setZone(c.tz);
    EXPECT_EQ(logging::formatTime(c.t), c.want) << c.tz;
  }
  // The record carries the local time of the zone in force.
  setZone("IST-5:30");
  // The logger is built after setZone, and its record shows the offset of the zone in force when
  // the record is formatted.
  make().info("m");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], "time=2025-03-01T18:37:09.512+05:30 level=INFO msg=m\n");
}

TEST(LogLevel, FromName) {
  using logging::Level;
  struct Case {
    std::string in;
    Level want;
  } cases[] = {
      {"debug", Level::Debug},
      {"DEBUG", Level::Debug},
      {"DeBuG", Level::Debug},
      {"warn", Level::Warn},
      {"WARNING", Level::Warn},
      {"Warn", Level::Warn},
      {"error", Level::Error},
      {"ERROR", Level::Error},
      {"info", Level::Info},
      {"INFO", Level::Info},
      {"verbose", Level::Info},
      {" debug", Level::Info},
      {"debug ", Level::Info},
      {"", Level::Info},
      {"err", Level::Info},
      {"warnings", Level::Info},
      {"WARN\xc4\xb0NG", Level::Warn},  // U+0130 lower-cases to i
  };
  for (const auto& c : cases) EXPECT_EQ(logging::levelFromName(c.in), c.want) << c.in;
}

TEST(LogLevel, Names) {
  using logging::Level;
  EXPECT_EQ(logging::levelName(Level::Debug), "DEBUG");
  EXPECT_EQ(logging::levelName(Level::Info), "INFO");
  EXPECT_EQ(logging::levelName(Level::Warn), "WARN");
  EXPECT_EQ(logging::levelName(Level::Error), "ERROR");
  // Values between named levels print relative to a named level; by these expectations Info is 0,
  // Debug -4 and Error 8, so 2 is INFO+2, -5 is DEBUG-1 and 9 is ERROR+1.
  EXPECT_EQ(logging::levelName(static_cast<Level>(2)), "INFO+2");
  EXPECT_EQ(logging::levelName(static_cast<Level>(-5)), "DEBUG-1");
  EXPECT_EQ(logging::levelName(static_cast<Level>(9)), "ERROR+1");
}

// Four threads of 200 records each give the 800 distinct pairs expectWholeLines requires.
constexpr int kThreads = 4;
constexpr int kPerThread = 200;

// Every record is one whole line: the writer and sequence number it carries are intact and
// each (writer, sequence) pair appears exactly once.
void expectWholeLines(const std::string& out) {
  // Must equal the pad writeConcurrently logs with each record.
  const std::string pad(100, 'x');
  std::set<std::pair<int, int>> seen;
  std::size_t start = 0;
  while (start < out.size()) {
    auto nl = out.find('\n', start);
    ASSERT_NE(nl, std::string::npos) << "unterminated tail";
    std::string line = out.substr(start, nl + 1 - start);
    auto p = pairs(line);
    ASSERT_EQ(p.size(), 6u) << line;
    EXPECT_EQ(p[0].first, "time");
    EXPECT_EQ(p[1].first + "=" + p[1].second, "level=INFO") << line;
    EXPECT_EQ(p[2].first + "=" + p[2].second, "msg=rec") << line;
    ASSERT_EQ(p[3].first, "w") << line;
    ASSERT_EQ(p[4].first, "i") << line;
    EXPECT_EQ(p[5].first + "=" + p[5].second, "pad=" + pad) << line;
    // emplace reports false on a duplicate pair, flagging a record written twice.
    EXPECT_TRUE(seen.emplace(std::stoi(p[3].second), std::stoi(p[4].second)).second) << line;
    start = nl + 1;
  }
  // Together with the duplicate check, the count shows no record was lost.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

void writeConcurrently(const logging::Logger& log) {
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; ++w) {
    // Each thread uses its own copy, as tasks do.
    threads.emplace_back([log, w] {
      for (int i = 0; i < kPerThread; ++i) {
        log.info("rec", {{"w", w}, {"i", i}, {"pad", std::string(100, 'x')}});
      }
    });
  }
  for (auto& t : threads) t.join();
}

TEST(LogConcurrency, RecordsNeverInterleave) {
  // A sink that copies byte by byte and yields in between would interleave without the
  // logger's lock.
  std::string out;
  // No clock is passed, so records carry real times; expectWholeLines only checks the time key,
  // not its value.
  logging::Logger log(logging::Level::Info, [&out](std::string_view rec) {
    for (char c : rec) {
      out.push_back(c);
      // Yielding at each space lets other threads run in the middle of a record.
      if (c == ' ') std::this_thread::yield();
    }
  });
  writeConcurrently(log);
  expectWholeLines(out);
}

TEST(LogConcurrency, FileDescriptorSinkWritesWholeRecords) {
  char path[] = "/tmp/zedod-log-XXXXXX";
  // mkstemp replaces the X's with a unique name and opens the file; unlinking at once leaves the
  // open descriptor usable and nothing behind on disk.
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  // All four threads write through fdSink to the same descriptor, whose offset is then rewound to
  // read everything back.
  writeConcurrently(logging::Logger(logging::Level::Info, logging::fdSink(fd)));
  std::string out;
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  char buf[65536];
  // Reads until read returns 0 at end of file or a negative value on error.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  expectWholeLines(out);
}

}  // namespace
