// An in-memory response writer that records what a handler did.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "http/handler.h"

namespace testutil {

// FakeWriter records interim 1xx codes, the first final status, the body bytes and the number of
// write and flush calls. Interim codes other than 101 go to `interim`. After the first final
// status, later final codes are ignored. A write with no status yet sets it to 200, and hijacking
// always fails with operation_not_supported. `runSync` drives one coroutine to completion on its
// own io_context. `makeRequest` builds a request whose host field and Host header agree and whose
// remote address is fixed.
class FakeWriter : public web::ResponseWriter {
 public:
  web::Fields& header() override { return header_; }
  web::Fields& trailers() override { return trailers_; }
  boost::asio::awaitable<void> writeHeader(int code, web::error_code&) override {
    // 101 counts as a final status here, because it switches protocols rather than preceding
    // another response.
    if (code >= 100 && code < 200 && code != 101) {
      interim.push_back(code);
      co_return;
    }
    if (status == 0) status = code;
    co_return;
  }
  boost::asio::awaitable<std::size_t> write(boost::asio::const_buffer data,
                                            web::error_code&) override {
    // Writing the body before any header implies status 200.
    if (status == 0) status = 200;
    ++writes;
    body.append(static_cast<const char*>(data.data()), data.size());
    co_return data.size();
  }
  using web::ResponseWriter::write;
  boost::asio::awaitable<void> flush(web::error_code&) override {
    ++flushes;
    co_return;
  }
  web::Hijacked hijack(web::error_code& ec) override {
    ec = boost::system::errc::make_error_code(boost::system::errc::operation_not_supported);
    return {};
  }
  bool canHijack() const override { return false; }

  web::Fields header_, trailers_;
  std::vector<int> interim;
  int status = 0;
  int writes = 0;
  int flushes = 0;
  std::string body;
};

// Runs an awaitable to completion on a private io_context.
template <class F>
void runSync(F&& make) {
  boost::asio::io_context ioc;
  // Through the future, fut.get() rethrows any exception the coroutine threw once run() returns.
  auto fut = boost::asio::co_spawn(ioc, make(), boost::asio::use_future);
  ioc.run();
  fut.get();
}

inline web::Request makeRequest(std::string host, std::string target = "/",
                                std::string method = "GET") {
  web::Request r;
  r.methodText = method;
  r.method = boost::beast::http::string_to_verb(method);
  r.target = std::move(target);
  r.host = host;
  r.header.set(boost::beast::http::field::host, host);
  r.remoteAddr = "203.0.113.7:5555";
  return r;
}

}  // namespace testutil
