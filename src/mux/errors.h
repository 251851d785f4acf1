// Errors that session and stream operations report; ec.message() gives the exact text the
// peer's users see.
#pragma once

#include <type_traits>

#include <boost/system/error_code.hpp>

namespace mux {

using error_code = boost::system::error_code;

enum class errc {
  kSessionShutdown = 1,
  kRemoteGoAway,
  kStreamsExhausted,
  kConnectionWriteTimeout,
  kStreamClosed,
  kConnectionReset,
  kDeadlineReached,
  // Reasons a session ends; never reported by stream operations.
  kProtocolError,
  kKeepAliveTimeout,
  kStreamOpenTimeout,
  kRemoteGoAwayError,
};

const boost::system::error_category& muxCategory();
error_code make_error_code(errc e);

// True for "i/o deadline reached" and "connection write timeout" (both compare equal to
// std::errc::timed_out as well).
bool isTimeout(const error_code& ec);

}  // namespace mux

template <>
struct boost::system::is_error_code_enum<mux::errc> : std::true_type {};
