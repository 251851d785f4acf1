// Strands typed for cheap copies.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace net {

namespace asio = boost::asio;

// A new strand over the io_context behind `ex`. A strand of the io_context's own executor fits
// in an any_io_executor's inline storage; a strand of an any_io_executor does not, and every
// copy of it (each timer, each pending operation, each coroutine) would then go to the heap.
inline asio::any_io_executor makeStrand(const asio::any_io_executor& ex) {
  using IoExecutor = asio::io_context::executor_type;
  using TrackedIoExecutor = asio::io_context::basic_executor_type<std::allocator<void>, 4>;
  if (auto* io = ex.target<IoExecutor>()) return asio::make_strand(*io);
  if (auto* io = ex.target<TrackedIoExecutor>())
    return asio::make_strand(io->context().get_executor());
  if (auto* s = ex.target<asio::strand<IoExecutor>>()) {
    return asio::make_strand(s->get_inner_executor());
  }
  return asio::make_strand(ex);
}

}  // namespace net
