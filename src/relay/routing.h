// Public request routing helpers: host normal form, event path cut, the response recorder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/handler.h"

namespace relay {

namespace asio = boost::asio;

inline constexpr std::size_t kEventPathMax = 160;

// Trimmed, port removed, one trailing dot removed, lower-cased.
std::string hostOnly(std::string_view host);

// s itself when at most n bytes, else its first n bytes and "…".
std::string truncate(std::string_view s, std::size_t n);

// The request URI as an event shows it: escaped path ("/" when empty), then "?" and the raw
// query when the target had a question mark.
std::string requestURI(const web::Request& r);

// Wraps the public response writer for one forwarded request and notes the final status and
// the body bytes that pass through it.
class recorder final : public web::ResponseWriter {
 public:
  explicit recorder(web::ResponseWriter& w) : w_(w) {}

  web::Fields& header() override { return w_.header(); }
  web::Fields& trailers() override { return w_.trailers(); }
  asio::awaitable<void> writeHeader(int code, web::error_code& ec) override;
  asio::awaitable<std::size_t> write(asio::const_buffer data, web::error_code& ec) override;
  using web::ResponseWriter::write;
  asio::awaitable<void> flush(web::error_code& ec) override;
  web::Hijacked hijack(web::error_code& ec) override;
  bool canHijack() const override { return w_.canHijack(); }
  web::ResponseWriter* unwrap() override { return &w_; }

  int status = 200;
  std::int64_t written = 0;
  bool wroteHeader = false;

 private:
  web::ResponseWriter& w_;
};

}  // namespace relay
