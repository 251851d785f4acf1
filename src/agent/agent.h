// The client side of a tunnel's streams: what runs beside the local service. Proxy streams
// are piped byte for byte to a local TCP address (so keep-alive and protocol switches pass
// untouched); event streams are split into lines and handed to a callback.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "net/any_stream.h"

namespace mux {
class Stream;
}

namespace agent {

namespace asio = boost::asio;

struct Options {
  std::string local = "127.0.0.1:8080";  // the local HTTP service, host:port
  // Called with each event line (without its newline); may be empty.
  std::function<void(std::string_view)> onEvent;
};

// Copies `from` to `to` until `from` ends or a write fails, then half-closes `to`.
asio::awaitable<void> pipe(net::AnyStreamPtr from, net::AnyStreamPtr to);

// Serves one stream the relay opened: reads its kind byte and forwards or reads events.
// Returns once the stream's work was started (proxy pipes run on their own).
asio::awaitable<void> serveStream(std::shared_ptr<mux::Stream> s, const Options& o);

}  // namespace agent
