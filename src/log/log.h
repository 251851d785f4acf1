// Structured key=value text logger: one line per record,
//   time=<RFC 3339 ms> level=INFO msg=<msg> <derived attrs> <own attrs>
// written with a single write while a lock shared by all copies of the logger is held.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace logging {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// DEBUG, INFO, WARN, ERROR; levels between them as e.g. "INFO+2", "DEBUG-1".
std::string levelName(Level l);
// Lower-cases (Unicode) without trimming: "debug" -> Debug, "warn"/"warning" -> Warn,
// "error" -> Error, anything else -> Info.
Level levelFromName(std::string_view name);

// Text that stands for an error; written like any text value.
struct ErrorText {
  std::string text;
};

class Attr {
 public:
  using Value = std::variant<std::string, std::int64_t, std::uint64_t, bool,
                             std::chrono::nanoseconds, ErrorText, double>;

  Attr(std::string_view key, std::string_view v) : key(key), value(std::string(v)) {}
  Attr(std::string_view key, const char* v) : key(key), value(std::string(v)) {}
  Attr(std::string_view key, const std::string& v) : key(key), value(v) {}
  Attr(std::string_view key, bool v) : key(key), value(v) {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && std::is_signed_v<T>) Attr(std::string_view key, T v)
      : key(key), value(static_cast<std::int64_t>(v)) {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && std::is_unsigned_v<T>) Attr(std::string_view key, T v)
      : key(key), value(static_cast<std::uint64_t>(v)) {}
  template <std::floating_point T>
  Attr(std::string_view key, T v) : key(key), value(static_cast<double>(v)) {}
  template <class Rep, class Period>
  Attr(std::string_view key, std::chrono::duration<Rep, Period> d)
      : key(key), value(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  Attr(std::string_view key, ErrorText e) : key(key), value(std::move(e)) {}
  // Anything error-like (boost::system::error_code, std::error_code): its message().
  template <class E>
  requires requires(const E& e) {
    { e.message() } -> std::convertible_to<std::string>;
  }
  Attr(std::string_view key, const E& e) : key(key), value(ErrorText{e.message()}) {}
  // Other pointers would silently turn into booleans.
  template <class T>
  requires(!std::same_as<std::remove_cv_t<T>, char>) Attr(std::string_view key, T* v)
  = delete;

  std::string key;
  Value value;
};

// True when a key or text value must be written quoted: empty, or holding a space, "=",
// a double quote, an ASCII control character, invalid UTF-8, or a non-ASCII space or
// non-printable rune.
bool needsQuoting(std::string_view s);
// Appends s bare or quoted (text::quote) as needsQuoting decides.
void appendText(std::string& out, std::string_view s);
// RFC 3339 local time with exactly three fractional digits (truncated) and "Z" or +hh:mm.
std::string formatTime(std::chrono::system_clock::time_point t);

class Logger {
 public:
  using Sink = std::function<void(std::string_view)>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // An empty sink writes to file descriptor 2; an empty clock reads the system clock.
  explicit Logger(Level threshold = Level::Info, Sink sink = nullptr, Clock clock = nullptr);

  // A logger sharing this one's sink, lock and threshold whose records carry attrs after
  // msg (and after the attrs of earlier with() calls), before their own.
  Logger with(std::initializer_list<Attr> attrs) const;

  bool enabled(Level l) const { return static_cast<int>(l) >= static_cast<int>(threshold_); }
  Level threshold() const { return threshold_; }

  void log(Level l, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    log(Level::Debug, msg, attrs);
  }
  void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    log(Level::Info, msg, attrs);
  }
  void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    log(Level::Warn, msg, attrs);
  }
  void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    log(Level::Error, msg, attrs);
  }

  // A logger whose records go nowhere (threshold above every level).
  static Logger discard();

 private:
  struct Core;
  std::shared_ptr<Core> core_;
  Level threshold_;
  std::string prefix_;  // derived attrs, already formatted, each with a leading space
};

// A sink writing each record to fd with one write(2) (retried only on EINTR/short writes).
Logger::Sink fdSink(int fd);

// A fresh INFO logger on standard error, for callers that were handed none.
std::shared_ptr<Logger> defaultLogger();

}  // namespace logging
