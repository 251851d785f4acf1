/*
 * Splits a request target at its first '?' into path and raw query, and maps a numeric status code
 * to Beast's reason phrase.
 */
#include "http/handler.h"

#include <boost/beast/http/status.hpp>

namespace web {

std::string_view Request::path() const {
  std::string_view t = target;
  auto q = t.find('?');
  return q == std::string_view::npos ? t : t.substr(0, q);
}

std::string_view Request::rawQuery() const {
  std::string_view t = target;
  auto q = t.find('?');
  // With no '?' this is an empty view, so only hasQuery tells an absent query from an empty one
  // such as "/a?".
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

bool Request::hasQuery() const {
  return target.find('?') != std::string::npos;
}

std::string_view statusText(int code) {
  return http::obsolete_reason(static_cast<http::status>(code));
}

}  // namespace web
