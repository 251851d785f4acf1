// Small thread-safe waiting primitives for coroutines: a bounded queue with one waiting
// consumer whose producers never wait, and a stop source with callbacks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/container/deque.hpp>

namespace relay {

namespace asio = boost::asio;

// Bounded queue: many producers offer without waiting (a full queue drops), one consumer
// waits for the next item or for the queue to be closed.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

  // Returns false when the queue is full or closed; the item is then dropped.
  bool tryPush(T item) {
    std::optional<Waiter> w;
    {
      std::lock_guard lk(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
      if (!waiter_) return true;
      w = std::exchange(waiter_, std::nullopt);
    }
    complete(std::move(*w));
    return true;
  }

  // Wakes the consumer; pop then yields what is left and nullopt after that.
  void close() {
    std::optional<Waiter> w;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      w = std::exchange(waiter_, std::nullopt);
    }
    if (w) complete(std::move(*w));
  }

  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }

  // The next item if one is queued, without waiting. For the consumer only.
  std::optional<T> tryPop() {
    std::lock_guard lk(mu_);
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    return item;
  }

  // Next item, or nullopt once closed and drained. One consumer at a time.
  template <class Token>
  auto asyncPop(Token&& token) {
    return asio::async_initiate<Token, void(std::optional<T>)>(
        [this](auto handler) {
          std::optional<T> item;
          {
            std::unique_lock lk(mu_);
            if (items_.empty() && !closed_) {
              asio::any_io_executor ex = asio::get_associated_executor(handler);
              waiter_.emplace(Waiter{std::move(ex), Handler(std::move(handler))});
              return;
            }
            if (!items_.empty()) {
              item = std::move(items_.front());
              items_.pop_front();
            }
          }
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, [h = std::move(handler), it = std::move(item)]() mutable {
            std::move(h)(std::move(it));
          });
        },
        token);
  }

 private:
  using Handler = asio::any_completion_handler<void(std::optional<T>)>;
  struct Waiter {
    asio::any_io_executor ex;
    Handler handler;
  };

  void complete(Waiter w) {
    std::optional<T> item;
    {
      std::lock_guard lk(mu_);
      if (!items_.empty()) {
        item = std::move(items_.front());
        items_.pop_front();
      }
    }
    asio::post(w.ex, [h = std::move(w.handler), it = std::move(item)]() mutable {
      std::move(h)(std::move(it));
    });
  }

  mutable std::mutex mu_;
  boost::container::deque<T> items_;  // allocates nothing until the first item
  std::size_t capacity_;
  bool closed_ = false;
  std::optional<Waiter> waiter_;
};

// A one-shot stop signal with callbacks, safe from any thread. Callbacks run outside the lock,
// on the thread that stops it (or at once when added after the stop).
class StopSource {
 public:
  using Id = std::uint64_t;

  void stop() {
    std::map<Id, std::function<void()>> cbs;
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      stopped_ = true;
      cbs.swap(callbacks_);
    }
    for (auto& [id, fn] : cbs) fn();
  }

  bool stopped() const {
    std::lock_guard lk(mu_);
    return stopped_;
  }

  // Returns 0 when already stopped (the callback then ran here).
  Id add(std::function<void()> fn) {
    {
      std::lock_guard lk(mu_);
      if (!stopped_) {
        auto id = ++next_;
        callbacks_.emplace(id, std::move(fn));
        return id;
      }
    }
    fn();
    return 0;
  }

  void remove(Id id) {
    std::lock_guard lk(mu_);
    callbacks_.erase(id);
  }

 private:
  mutable std::mutex mu_;
  bool stopped_ = false;
  Id next_ = 0;
  std::map<Id, std::function<void()>> callbacks_;
};

}  // namespace relay
