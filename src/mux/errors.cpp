/*
 * Defines the "mux" error category, which gives each errc its message text and maps the two
 * deadline-style codes to the generic timed_out condition. muxCategory returns one function-local
 * static instance, so every code from make_error_code refers to the same category object.
 * isTimeout relies on that mapping: comparing a code with errc::timed_out consults
 * default_error_condition.
 */
#include "mux/errors.h"

#include <string>

namespace mux {

namespace {

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "mux"; }

  std::string message(int ev) const override {
    switch (static_cast<errc>(ev)) {
      case errc::kSessionShutdown:
        return "session shutdown";
      case errc::kRemoteGoAway:
        return "remote end is not accepting connections";
      case errc::kStreamsExhausted:
        return "streams exhausted";
      case errc::kConnectionWriteTimeout:
        return "connection write timeout";
      case errc::kStreamClosed:
        return "stream closed";
      case errc::kConnectionReset:
        return "connection reset";
      case errc::kDeadlineReached:
        return "i/o deadline reached";
      case errc::kProtocolError:
        return "protocol error";
      case errc::kKeepAliveTimeout:
        return "keepalive timeout";
      case errc::kStreamOpenTimeout:
        return "stream open timeout";
      case errc::kRemoteGoAwayError:
        return "remote end sent goaway";
    }
    // Values outside the enumeration fall through the switch, e.g. 42 gives "mux error 42".
    return "mux error " + std::to_string(ev);
  }

  boost::system::error_condition default_error_condition(int ev) const noexcept override {
    auto e = static_cast<errc>(ev);
    if (e == errc::kDeadlineReached || e == errc::kConnectionWriteTimeout) {
      return boost::system::errc::make_error_condition(boost::system::errc::timed_out);
    }
    // Every other code stays its own condition in this category, so it never equals timed_out.
    return {ev, *this};
  }
};

}  // namespace

const boost::system::error_category& muxCategory() {
  static const Category cat;
  return cat;
}

error_code make_error_code(errc e) {
  return {static_cast<int>(e), muxCategory()};
}

bool isTimeout(const error_code& ec) {
  return ec == boost::system::errc::timed_out;
}

}  // namespace mux
