/*
 * Formats log records as single key=value text lines and hands each finished line to a sink. Level
 * names, quoting rules and timestamps come from the free functions here, and appendAttr renders
 * one attribute through them. Copies of a Logger share one Core holding the sink, the clock and a
 * mutex, while each copy keeps its own threshold and its own pre-rendered prefix of attributes
 * from with(). log() builds the whole line without the lock and takes it only around the sink
 * call, so lines from concurrent copies never interleave.
 */
#include "log/log.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "common/text.h"

namespace logging {

std::string levelName(Level l) {
  auto v = static_cast<int>(l);
  auto name = [](const char* base, int delta) {
    return delta == 0 ? std::string(base) : fmt::format("{}{:+d}", base, delta);
  };
  // Picks the nearest named level at or below v and appends the signed distance from it: value 2
  // gives "INFO+2", -5 gives "DEBUG-1", 10 gives "ERROR+2".
  if (v < static_cast<int>(Level::Info)) return name("DEBUG", v - static_cast<int>(Level::Debug));
  if (v < static_cast<int>(Level::Warn)) return name("INFO", v - static_cast<int>(Level::Info));
  if (v < static_cast<int>(Level::Error)) return name("WARN", v - static_cast<int>(Level::Warn));
  return name("ERROR", v - static_cast<int>(Level::Error));
}

Level levelFromName(std::string_view name) {
  auto s = text::toLower(name);
  if (s == "debug") return Level::Debug;
  if (s == "warn" || s == "warning") return Level::Warn;
  if (s == "error") return Level::Error;
  return Level::Info;
}

bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // A backslash alone stays bare; DEL counts as a control character.
      if (c <= 0x20 || c == '=' || c == '"' || c == 0x7F) return true;
      ++i;
      continue;
    }
    // ASCII bytes are tested directly and advance one byte; a byte from 0x80 up starts a
    // multi-byte rune that is decoded and skipped by its reported length, and a negative decoded
    // value forces quoting.
    auto r = text::decodeRune(s, i);
    if (r.value < 0 || text::isSpace(r.value) || !text::isPrint(r.value)) return true;
    i += static_cast<std::size_t>(r.len);
  }
  return false;
}

void appendText(std::string& out, std::string_view s) {
  if (needsQuoting(s)) {
    out += text::quote(s);
  } else {
    out += s;
  }
}

std::string formatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ms = floor<milliseconds>(t.time_since_epoch()).count();
  // Rounds toward negative infinity so the fraction stays in 0..999: 1 ms before the epoch gives
  // secs -1 and frac 999 rather than 0 and -1.
  auto secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  auto frac = static_cast<int>(ms - static_cast<long long>(secs) * 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string out =
      fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  // tm_gmtoff is the offset east of UTC in seconds, filled in by localtime_r; -19800 prints as
  // -05:30.
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

namespace {

void appendAttr(std::string& out, const Attr& a) {
  // Each attribute brings its own leading space, so it can follow msg or the prefix directly;
  // integers and doubles fall to the last branch and are printed by fmt.
  out += ' ';
  appendText(out, a.key);
  out += '=';
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          appendText(out, v);
        } else if constexpr (std::is_same_v<T, ErrorText>) {
          appendText(out, v.text);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          out += text::formatDuration(v);
        } else {
          out += fmt::format("{}", v);
        }
      },
      a.value);
}

}  // namespace

struct Logger::Core {
  Sink sink;
  Clock clock;
  std::mutex mu;
};

Logger::Sink fdSink(int fd) {
  return [fd](std::string_view rec) {
    // Loops so that a short write goes on with the unwritten rest; an error other than EINTR drops
    // the rest of the record.
    while (!rec.empty()) {
      auto n = ::write(fd, rec.data(), rec.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // nowhere left to report a failing log stream
      }
      rec.remove_prefix(static_cast<std::size_t>(n));
    }
  };
}

Logger::Logger(Level threshold, Sink sink, Clock clock)
    : core_(std::make_shared<Core>()), threshold_(threshold) {
  // Defaults are filled in here so every Core holds a callable sink and clock, which log() calls
  // without checking.
  core_->sink = sink ? std::move(sink) : fdSink(2);
  core_->clock = clock ? std::move(clock) : [] { return std::chrono::system_clock::now(); };
}

Logger Logger::with(std::initializer_list<Attr> attrs) const {
  // The copy shares core_ and threshold_; only its own prefix_ grows.
  Logger l = *this;
  for (const auto& a : attrs) appendAttr(l.prefix_, a);
  return l;
}

void Logger::log(Level l, std::string_view msg, std::initializer_list<Attr> attrs) const {
  // Disabled levels return before the clock is read or any text is formatted.
  if (!enabled(l)) return;
  std::string rec;
  rec.reserve(64 + msg.size() + prefix_.size() + attrs.size() * 24);
  rec += "time=";
  rec += formatTime(core_->clock());
  rec += " level=";
  rec += levelName(l);
  rec += " msg=";
  appendText(rec, msg);
  rec += prefix_;
  for (const auto& a : attrs) appendAttr(rec, a);
  rec += '\n';
  std::lock_guard lock(core_->mu);
  core_->sink(rec);
}

Logger Logger::discard() {
  // No named level comes near INT_MAX, so enabled() is false for each of them and log() returns at
  // once.
  return Logger(static_cast<Level>(INT_MAX), [](std::string_view) {});
}

std::shared_ptr<Logger> defaultLogger() {
  // Each call builds a new Logger with its own Core, so two default loggers do not share a lock.
  return std::make_shared<Logger>();
}

}  // namespace logging
