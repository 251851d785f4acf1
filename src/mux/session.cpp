/*
 * Runs a multiplexing session in which many streams share one connection and every frame carries a
 * 12-byte header. readLoop decodes headers, answers pings, records GOAWAY and passes stream frames
 * to handleStreamHeader and their payloads to the streams, while writeLoop drains the frame queue
 * in batches written through gathered buffers. State shared by user calls, both loops and the
 * timers lives under mu_, and the loops, keep-alive and watchdog also run on strand_. Completions
 * of stream reads and writes are collected under the lock and delivered after it is released.
 * shutdown is the one path that sets ended_: it fails the streams, drops queued data and leaves
 * finishShutdown to close the connection.
 */
#include "mux/session.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/strand.h"

namespace mux {

namespace {

using asio::as_tuple;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;
using State = Stream::State;

// Idle sessions read through a small buffer; one that carries bulk data gets a larger one, so
// that a frame costs about one read call.
constexpr std::size_t kReadBufferSize = 4096;
constexpr std::size_t kBulkReadBufferSize = 64 * 1024;
// A payload this large marks the session as carrying bulk data.
constexpr std::size_t kBulkPayload = 1024;
// The first stream ID that is never used.
constexpr std::uint64_t kStreamIdLimit = 0xFFFFFFFE;
// Expiry for timers used as wake-up signals: a wait on them ends only when some other party
// cancels the timer.
constexpr auto kNever = Clock::time_point::max();

}  // namespace

std::shared_ptr<Session> Session::server(net::AnyStreamPtr conn, Config cfg) {
  return std::make_shared<Session>(Token{}, std::move(conn), cfg, false);
}

std::shared_ptr<Session> Session::client(net::AnyStreamPtr conn, Config cfg) {
  return std::make_shared<Session>(Token{}, std::move(conn), cfg, true);
}

// maxWindow_ never falls below the initial window, so a configured 64 KiB still grants 256 KiB.
// nextId_ starts at 1 for clients and 2 for servers and steps by 2, so each side keeps one parity;
// placeTimer_ and acceptTimer_ start at kNever so their waits last until cancelled.
Session::Session(Token, net::AnyStreamPtr conn, Config cfg, bool client)
    : cfg_(cfg),
      isClient_(client),
      maxWindow_(std::max(cfg.maxStreamWindowSize, kInitialWindow)),
      conn_(std::move(conn)),
      ioEx_(conn_->get_executor()),
      strand_(net::makeStrand(ioEx_)),
      remoteAddr_(conn_->remoteAddress()),
      localAddr_(conn_->localAddress()),
      nextId_(client ? 1 : 2),
      writerSignal_(strand_, 1),
      placeTimer_(strand_, kNever),
      acceptTimer_(strand_, kNever),
      kaTimer_(strand_),
      watchdog_(strand_),
      closeTimer_(strand_) {}

Session::~Session() = default;

void Session::start() {
  // A second call does nothing, so neither loop is ever spawned twice.
  if (started_) return;
  started_ = true;
  auto self = shared_from_this();
  // Only an exception escaping a loop ends the session here; a loop that returns normally has
  // already called shutdown or found the session ended.
  auto onDone = [self](std::exception_ptr e) {
    if (e) self->shutdown(errc::kProtocolError);
  };
  asio::co_spawn(strand_, readLoop(), onDone);
  asio::co_spawn(strand_, writeLoop(), onDone);
  if (cfg_.enableKeepAlive) {
    // Posted so that the keep-alive timer is first touched on the strand.
    asio::post(strand_, [self] { self->keepAliveArm(); });
  }
}

void Session::post(std::function<void()> fn) {
  asio::post(strand_, std::move(fn));
}

namespace {

// Invokes the handler through its executor, inline when that executor allows.
void deliver(detail::Completion& c, const asio::any_io_executor& fallback) {
  // The handler's own executor wins over the fallback; the work guard moves into the lambda so the
  // target executor stays busy until the handler has run.
  auto ex = asio::get_associated_executor(c.handler, fallback);
  asio::dispatch(ex, [h = std::move(c.handler), ec = c.ec, n = c.bytes,
                      work = std::move(c.work)]() mutable { std::move(h)(ec, n); });
}

}  // namespace

void Session::complete(detail::Completions& done, bool immediate) {
  for (auto& c : done) {
    if (immediate) {
      // immediate posts each completion to the I/O executor, so no handler runs inside the current
      // call even where dispatch would allow it inline.
      asio::post(ioEx_, [c = std::move(c), ex = ioEx_]() mutable { deliver(c, ex); });
    } else {
      deliver(c, ioEx_);
    }
  }
  done.clear();
}

void Session::wakeWriter() {
  {
    std::lock_guard lk(mu_);
    // Clearing writerIdle_ first stops enqueueLocked from asking for another wake-up while this
    // one is pending.
    writerIdle_ = false;
  }
  // A signal already pending is enough.
  (void)writerSignal_.try_send(error_code{});
}

void Session::wakePlaceWaiters() {
  asio::post(strand_, [self = shared_from_this()] { self->placeTimer_.cancel(); });
}

bool Session::enqueueLocked(OutFrame&& f) {
  // Returns true only for the frame that finds the writer idle; that caller must call wakeWriter
  // after releasing mu_. After the end the frame is discarded and false is returned.
  if (ended_.load(std::memory_order_relaxed)) return false;
  queue_.push_back(std::move(f));
  if (!writerIdle_) return false;
  writerIdle_ = false;
  return true;
}

bool Session::sendControlLocked(FrameType t, std::uint16_t flags, std::uint32_t id,
                                std::uint32_t len, SendWaiter* waiter) {
  OutFrame f;
  f.hdr = encodeHeader(FrameHeader::make(t, flags, id, len));
  f.waiter = waiter;
  // handover starts the frame's write time-out, which armWatchdog and onWatchdog measure from.
  f.handover = Clock::now();
  return enqueueLocked(std::move(f));
}

void Session::removeQueuedDataLocked(const Stream* s) {
  // Erases only the first queued frame that carries s's data.
  auto it = std::find_if(queue_.begin(), queue_.end(),
                         [s](const OutFrame& f) { return f.data.get() == s; });
  if (it != queue_.end()) queue_.erase(it);
}

void Session::forgetLocked(Stream& s) {
  // forgotten_ makes repeated calls harmless, so several end paths may each call this.
  if (s.forgotten_) return;
  s.forgotten_ = true;
  streams_.erase(s.id_);
}

bool Session::releasePlaceLocked(Stream& s) {
  if (!s.holdsPlace_) return false;
  s.holdsPlace_ = false;
  --pendingOpens_;
  // A true result tells the caller to cancel placeTimer_ once mu_ is released, waking openers
  // blocked on the backlog.
  return placeWaiters_ > 0;
}

std::size_t Session::numStreams() const {
  std::lock_guard lk(mu_);
  return streams_.size();
}

error_code Session::closeReason() const {
  std::lock_guard lk(mu_);
  return reason_;
}

void Session::close() {
  shutdown(errc::kSessionShutdown);
}

error_code Session::goAway() {
  bool wake;
  {
    std::lock_guard lk(mu_);
    if (ended_) return errc::kSessionShutdown;
    // From now on a SYN from the peer is answered with RST instead of creating a stream.
    localGoAway_ = true;
    wake = sendControlLocked(FrameType::kGoAway, 0, 0, kGoAwayNormal);
  }
  if (wake) wakeWriter();
  return {};
}

void Session::onClosed(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (!closedFired_) {
      closedCallbacks_.push_back(std::move(fn));
      return;
    }
  }
  // Callbacks registered after the end still run later on the strand, never inside this call.
  post(std::move(fn));
}

asio::awaitable<void> Session::waitClosed() {
  auto self = shared_from_this();
  auto init = [this](auto handler) {
    asio::any_completion_handler<void()> h(std::move(handler));
    auto ex = asio::get_associated_executor(h, ioEx_);
    {
      std::lock_guard lk(mu_);
      if (!closedFired_) {
        closedWaiters_.push_back(
            {std::move(h), asio::prefer(ex, asio::execution::outstanding_work.tracked)});
        return;
      }
    }
    // Already closed: the handler still goes through the I/O executor rather than running inside
    // init.
    asio::post(ioEx_, [h = std::move(h), ex]() mutable { asio::dispatch(ex, std::move(h)); });
  };
  auto token = use_awaitable;
  co_await asio::async_initiate<decltype(token), void()>(init, token);
}

void Session::shutdown(error_code reason, int goAwayCode) {
  detail::Completions done;
  std::vector<std::shared_ptr<Stream>> all;
  {
    std::lock_guard lk(mu_);
    // Only the first call has any effect, so reason_ keeps the first reason.
    if (ended_) return;
    ended_.store(true, std::memory_order_release);
    reason_ = reason;
    all.reserve(streams_.size() + acceptQueue_.size());
    for (auto& [id, s] : streams_) all.push_back(s);
    // Accept-queued streams still in streams_ were collected above; only forgotten ones are added
    // here, so none appears twice.
    for (auto& s : acceptQueue_) {
      if (s->forgotten_) all.push_back(s);
    }
    streams_.clear();
    acceptQueue_.clear();
    for (auto& s : all) {
      s->sessionEnded_ = true;
      s->forgotten_ = true;
      // A waiting read has nothing buffered: it sees the end of the stream.
      s->failReadLocked(asio::error::eof, done);
    }
    // Frames not yet on the wire are dropped; their writers learn that the session ended.
    for (auto& f : queue_) {
      if (!f.data) continue;
      auto& op = f.data->wop_;
      op.phase = Stream::WritePhase::kNone;
      ++f.data->writeGen_;
      // Each dropped data frame completes its stream's write with kSessionShutdown and zero bytes;
      // control frames stay queued for finishShutdown to settle their waiters.
      done.push_back({std::move(op.handler), errc::kSessionShutdown, 0, std::move(op.work)});
    }
    std::erase_if(queue_, [](const OutFrame& f) { return f.data != nullptr; });
    for (auto& s : all) s->failWriteLocked(errc::kSessionShutdown, done);
    // A non-negative code queues one last GOAWAY, and flushThenClose_ lets the writer send what is
    // left before the connection closes.
    if (goAwayCode >= 0) {
      flushThenClose_ = true;
      OutFrame f;
      f.hdr = encodeHeader(
          FrameHeader::make(FrameType::kGoAway, 0, 0, static_cast<std::uint32_t>(goAwayCode)));
      f.handover = Clock::now();
      queue_.push_back(std::move(f));
    }
  }
  // Posted rather than dispatched, so no handler runs inside shutdown's caller.
  complete(done, true);
  // Timers belong to the strand, so they are cancelled there in finishShutdown; the collected
  // streams ride along to have their own timers stopped.
  asio::post(strand_, [self = shared_from_this(), all = std::move(all)]() mutable {
    self->finishShutdown(std::move(all));
  });
}

void Session::finishShutdown(std::vector<std::shared_ptr<Stream>> streams) {
  std::vector<asio::steady_timer*> wake;
  std::vector<std::function<void()>> callbacks;
  std::vector<ClosedWaiter> waiters;
  {
    std::lock_guard lk(mu_);
    for (auto& f : queue_) {
      // Waiters of control frames not yet written learn of the end and are woken through their
      // timers.
      if (f.waiter) {
        f.waiter->done = true;
        f.waiter->ec = errc::kSessionShutdown;
        wake.push_back(f.waiter->wake);
        f.waiter = nullptr;
      }
    }
    // When flushing, queued control frames stay for the writer to send.
    if (!flushThenClose_) queue_.clear();
    closedFired_ = true;
    callbacks.swap(closedCallbacks_);
    waiters.swap(closedWaiters_);
  }
  for (auto* t : wake) t->cancel();
  // Woken, the writer finds the session ended and finishes once the queue is empty.
  wakeWriter();
  placeTimer_.cancel();
  acceptTimer_.cancel();
  kaTimer_.cancel();
  watchdog_.cancel();
  for (auto& s : streams) s->cancelTimers();
  // With writerExited_ set nothing drains the queue any more, so the connection closes at once.
  if (flushThenClose_ && !writerExited_) {
    // The GOAWAY goes out only as far as the connection takes it within the write time-out.
    closeTimer_.expires_after(cfg_.connectionWriteTimeout);
    closeTimer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->conn_->close();
    });
  } else {
    conn_->close();
  }
  for (auto& cb : callbacks) cb();
  for (auto& w : waiters) {
    auto ex = asio::get_associated_executor(w.handler, ioEx_);
    asio::post(ioEx_, [h = std::move(w.handler), ex, work = std::move(w.work)]() mutable {
      asio::dispatch(ex, std::move(h));
    });
  }
}

// Temporaries that own something are kept out of co_await expressions: g++ 12 may destroy
// them twice.
asio::awaitable<Session::StreamResult> Session::open() {
  // self keeps the session alive while the caller awaits the operation on the strand.
  auto self = shared_from_this();
  auto op = openOnStrand();
  StreamResult r = co_await asio::co_spawn(strand_, std::move(op), use_awaitable);
  co_return r;
}

asio::awaitable<Session::StreamResult> Session::accept() {
  auto self = shared_from_this();
  auto op = acceptOnStrand();
  StreamResult r = co_await asio::co_spawn(strand_, std::move(op), use_awaitable);
  co_return r;
}

asio::awaitable<error_code> Session::waitSent(SendWaiter& w, asio::steady_timer& timer) {
  // The timer only signals: whoever settles w cancels it, and the loop re-checks done after every
  // wake.
  while (!w.done) {
    timer.expires_at(kNever);
    co_await timer.async_wait(as_tuple(use_awaitable));
  }
  co_return w.ec;
}

error_code Session::beginOpenLocked(std::shared_ptr<Stream>& s, SendWaiter* w, bool& mustWait,
                                    bool& wake) {
  mustWait = false;
  // Checks run in order: ended, remote GOAWAY, backlog full, free ID. A full backlog is no error:
  // the caller counts as a place waiter and retries after placeTimer_ is cancelled.
  if (ended_) return errc::kSessionShutdown;
  if (remoteGoAway_) return errc::kRemoteGoAway;
  if (pendingOpens_ >= cfg_.acceptBacklog) {
    ++placeWaiters_;
    mustWait = true;
    return {};
  }
  // The peer may have taken an ID of our parity: pass over it rather than clash.
  while (nextId_ < kStreamIdLimit && streams_.count(static_cast<std::uint32_t>(nextId_)) != 0) {
    nextId_ += 2;
  }
  // nextId_ is 64-bit, so stepping past the limit cannot wrap around to an ID in use.
  if (nextId_ >= kStreamIdLimit) return errc::kStreamsExhausted;
  auto id = static_cast<std::uint32_t>(nextId_);
  nextId_ += 2;
  ++pendingOpens_;
  s = std::make_shared<Stream>(Stream::Token{}, shared_from_this(), id, State::kSynSent);
  s->holdsPlace_ = true;
  streams_.emplace(id, s);
  // The peer may send up to the full window before it needs an update.
  std::uint32_t delta = maxWindow_ - s->recvWindow_;
  s->recvWindow_ = maxWindow_;
  // w is settled when the writer puts this SYN on the wire, when the frame times out, or when the
  // session ends.
  wake = sendControlLocked(FrameType::kWindowUpdate, kFlagSyn, id, delta, w);
  return {};
}

// Coroutines here keep co_await and co_return out of scopes that hold locks or temporaries:
// g++ 12 has destroyed such locals twice.
asio::awaitable<Session::StreamResult> Session::openOnStrand() {
  std::shared_ptr<Stream> s;
  asio::steady_timer timer(strand_);
  SendWaiter w;
  w.wake = &timer;
  bool wake = false, mustWait = false;
  error_code ec;
  for (;;) {
    {
      std::lock_guard lk(mu_);
      ec = beginOpenLocked(s, &w, mustWait, wake);
    }
    if (!mustWait) break;
    // Woken by a released place or by finishShutdown; placeWaiters_ drops before the next attempt
    // re-checks the backlog.
    co_await placeTimer_.async_wait(as_tuple(use_awaitable));
    std::lock_guard lk(mu_);
    --placeWaiters_;
  }
  if (ec) co_return StreamResult{ec, nullptr};
  if (wake) wakeWriter();
  s->armLifeTimer(cfg_.streamOpenTimeout, false);
  // Success means only that the SYN was written; the peer's ACK arrives later through
  // handleStreamHeader.
  ec = co_await waitSent(w, timer);
  if (ec) {
    bool wakePlaces;
    {
      std::lock_guard lk(mu_);
      forgetLocked(*s);
      wakePlaces = releasePlaceLocked(*s);
      s->state_ = State::kClosed;
      s->sessionEnded_ = true;
    }
    s->cancelTimers();
    if (wakePlaces) placeTimer_.cancel();
    s.reset();
  }
  co_return StreamResult{ec, std::move(s)};
}

error_code Session::takeAcceptedLocked(std::shared_ptr<Stream>& s, bool& mustWait, bool& wake) {
  mustWait = false;
  // An empty queue is an error only after the end; otherwise the caller waits on acceptTimer_.
  // backlogUsed_ drops as each stream leaves the queue.
  if (acceptQueue_.empty()) {
    if (ended_) return errc::kSessionShutdown;
    mustWait = true;
    return {};
  }
  s = std::move(acceptQueue_.front());
  acceptQueue_.pop_front();
  --backlogUsed_;
  // Reset or forgotten streams are handed out without an ACK; a stream the peer already closed is
  // still acknowledged.
  if (!s->forgotten_ && (s->state_ == State::kSynReceived || s->state_ == State::kRemoteClose)) {
    if (s->state_ == State::kSynReceived) s->state_ = State::kEstablished;
    // The grant tops buffered bytes plus open window up to maxWindow_: with a 1 MiB maximum, 10
    // KiB buffered and 246 KiB of window left, delta is 768 KiB. The clamp keeps the window from
    // shrinking.
    std::int64_t delta = std::int64_t{maxWindow_} -
                         static_cast<std::int64_t>(s->size_ + s->pending_) - s->recvWindow_;
    if (delta < 0) delta = 0;
    s->recvWindow_ += static_cast<std::uint32_t>(delta);
    wake = sendControlLocked(FrameType::kWindowUpdate, kFlagAck, s->id_,
                             static_cast<std::uint32_t>(delta));
  }
  return {};
}

asio::awaitable<Session::StreamResult> Session::acceptOnStrand() {
  std::shared_ptr<Stream> s;
  error_code ec;
  bool wake = false, mustWait = false;
  // A session that does not accept streams fails every accept without waiting.
  if (!cfg_.acceptStreams) ec = asio::error::operation_not_supported;
  while (!ec) {
    {
      std::lock_guard lk(mu_);
      ec = takeAcceptedLocked(s, mustWait, wake);
    }
    if (!mustWait) break;
    // acceptTimer_ keeps its kNever expiry, so each wait lasts until handleStreamHeader or
    // finishShutdown cancels it, and every woken acceptor retries.
    co_await acceptTimer_.async_wait(as_tuple(use_awaitable));
  }
  if (wake) wakeWriter();
  co_return StreamResult{ec, std::move(s)};
}

asio::awaitable<void> Session::writeLoop() {
  auto self = shared_from_this();
  for (;;) {
    bool idle = false, finish = false;
    {
      std::lock_guard lk(mu_);
      if (queue_.empty()) {
        if (ended_) {
          finish = true;
        } else {
          // writerIdle_ makes the next enqueueLocked return true, so its caller sends the wake-up
          // signal.
          writerIdle_ = true;
          idle = true;
        }
      } else {
        // Swapping leaves queue_ empty for producers while batch_ is written; batch_ was cleared
        // at the end of the previous round.
        std::swap(queue_, batch_);
        for (auto& f : batch_) {
          // kInFlight tells completeBatch and onWatchdog that the frame's bytes now belong to this
          // write.
          if (f.data) f.data->wop_.phase = Stream::WritePhase::kInFlight;
        }
      }
    }
    if (finish) {
      writerExited_ = true;
      // The final queue, GOAWAY included, has been written, so the connection can close now.
      if (flushThenClose_) conn_->close();
      closeTimer_.cancel();
      watchdog_.cancel();
      co_return;
    }
    if (idle) {
      // The signal waits in a channel, not in the session, so an io_context that is torn
      // down first still frees this coroutine.
      co_await writerSignal_.async_receive(as_tuple(use_awaitable));
      continue;
    }
    gather_.clear();
    for (auto& f : batch_) {
      gather_.push_back(asio::buffer(f.hdr));
      // Each data frame takes only its payload's bytes from the stream's buffers; gatherEnd
      // records where its buffers end in gather_, e.g. 1 for a control frame first in the batch.
      std::size_t left = f.payload;
      const auto& bufs = f.data ? f.data->wop_.bufs : net::ConstBuffers{};
      for (std::size_t i = 0; i < bufs.count && left > 0; ++i) {
        std::size_t k = std::min(left, bufs.bufs[i].size());
        gather_.push_back(asio::buffer(bufs.bufs[i].data(), k));
        left -= k;
      }
      f.gatherEnd = gather_.size();
    }
    writing_ = true;
    armWatchdog();
    auto ec = co_await writeGather();
    writing_ = false;
    // SIZE_MAX settles every frame not already settled during the write, with ec if the write
    // failed.
    completeBatch(SIZE_MAX, ec);
    batch_.clear();
    batchDone_ = 0;
    if (ec) {
      writerExited_ = true;
      shutdown(ec);
      closeTimer_.cancel();
      watchdog_.cancel();
      co_return;
    }
  }
}

void Session::completeBatch(std::size_t upTo, error_code ec) {
  detail::Completions done;
  std::vector<asio::steady_timer*> wake;
  {
    std::lock_guard lk(mu_);
    // batchDone_ persists across calls, so each frame is settled once even though writeGather
    // calls this after every partial write.
    for (; batchDone_ < batch_.size() && batch_[batchDone_].gatherEnd <= upTo; ++batchDone_) {
      auto& f = batch_[batchDone_];
      f.completed = true;
      if (f.data) {
        auto& op = f.data->wop_;
        if (op.phase == Stream::WritePhase::kInFlight) {
          error_code res;
          // On failure the writer learns whether the watchdog had already timed the frame out.
          if (ec) res = op.timedOut ? errc::kConnectionWriteTimeout : errc::kSessionShutdown;
          done.push_back({std::move(op.handler), res, ec ? 0 : op.frameLen, std::move(op.work)});
          op.phase = Stream::WritePhase::kNone;
        }
      }
      // A waiter the watchdog already settled keeps its time-out error.
      if (f.waiter && !f.timedOut) {
        f.waiter->done = true;
        if (ec) f.waiter->ec = errc::kSessionShutdown;
        wake.push_back(f.waiter->wake);
      }
    }
  }
  for (auto* t : wake) t->cancel();
  complete(done);
}

asio::awaitable<error_code> Session::writeGather() {
  std::size_t next = 0;
  while (next < gather_.size()) {
    // The buffer list lives in the session until the write completes, so the connection
    // may keep referring to it.
    wbufs_.count = 0;
    // At most kMaxGather buffers go into one writeSome; the rest wait for the next round.
    for (std::size_t i = next; i < gather_.size() && wbufs_.count < net::kMaxGather; ++i) {
      wbufs_.bufs[wbufs_.count++] = gather_[i];
    }
    auto token = as_tuple(use_awaitable);
    auto [ec, n] = co_await asio::async_initiate<decltype(token), void(error_code, std::size_t)>(
        [this](auto handler) { conn_->writeSome(wbufs_, net::IoHandler(std::move(handler))); },
        token);
    if (ec) co_return ec;
    // Consumes n written bytes across the buffers: with sizes 12, 100, 12 and n = 50, next becomes
    // 1 and that buffer keeps its last 62 bytes.
    while (n > 0 && next < gather_.size()) {
      auto& b = gather_[next];
      if (n >= b.size()) {
        n -= b.size();
        ++next;
      } else {
        b += n;
        n = 0;
      }
    }
    while (next < gather_.size() && gather_[next].size() == 0) ++next;
    // Frames already on the wire complete now, so their writers refill while the rest of a
    // large batch goes out.
    completeBatch(next, {});
  }
  co_return error_code{};
}

void Session::armWatchdog() {
  // Once the session has ended, the close timer bounds the last write instead.
  if (watchdogArmed_ || batch_.empty() || ended_) return;
  watchdogArmed_ = true;
  // The deadline comes from the first frame of the batch.
  watchdog_.expires_at(batch_.front().handover + cfg_.connectionWriteTimeout);
  watchdog_.async_wait([self = shared_from_this()](error_code ec) {
    self->watchdogArmed_ = false;
    if (!ec) self->onWatchdog();
  });
}

void Session::onWatchdog() {
  // Between writes the watchdog stops; armWatchdog starts it again with the next batch.
  if (!writing_) return;
  const auto limit = cfg_.connectionWriteTimeout;
  const auto now = Clock::now();
  auto next = kNever;
  detail::Completions done;
  std::vector<asio::steady_timer*> wake;
  {
    std::lock_guard lk(mu_);
    auto expire = [&](OutFrame& f, bool onWire) {
      // With a 20 s limit, a frame handed over at 0 s has expired at 21 s, and one handed over at
      // 5 s sets the next check to 25 s.
      if (f.handover + limit > now) {
        next = std::min(next, f.handover + limit);
        return false;
      }
      f.timedOut = true;
      if (f.waiter) {
        f.waiter->done = true;
        f.waiter->ec = errc::kConnectionWriteTimeout;
        wake.push_back(f.waiter->wake);
      }
      if (f.data) {
        auto& op = f.data->wop_;
        if (onWire) {
          // The connection still references the caller's bytes: it completes when the
          // write ends (the keep-alive ends a stuck session).
          op.timedOut = true;
        } else {
          // A still-queued frame is removed by the erase_if below, and its writer completes now.
          op.phase = Stream::WritePhase::kNone;
          done.push_back(
              {std::move(op.handler), errc::kConnectionWriteTimeout, 0, std::move(op.work)});
        }
      }
      return true;
    };
    for (auto& f : batch_) {
      if (!f.timedOut && !f.completed) expire(f, true);
    }
    std::erase_if(queue_, [&](OutFrame& f) { return expire(f, false); });
  }
  for (auto* t : wake) t->cancel();
  complete(done);
  // With nothing left to watch, the next check is one full limit away.
  if (next == kNever) next = now + limit;
  watchdogArmed_ = true;
  watchdog_.expires_at(next);
  watchdog_.async_wait([self = shared_from_this()](error_code ec) {
    self->watchdogArmed_ = false;
    if (!ec) self->onWatchdog();
  });
}

bool Session::sendPing(SendWaiter* w) {
  bool wake;
  {
    std::lock_guard lk(mu_);
    if (ended_) return false;
    // Each ping carries a fresh counter value in its length field; only an answer echoing it
    // counts.
    pingOutstanding_ = pingCounter_++;
    pingAcked_ = false;
    pingWaiting_ = true;
    wake = sendControlLocked(FrameType::kPing, kFlagSyn, 0, pingOutstanding_, w);
  }
  if (wake) wakeWriter();
  return true;
}

// The keep-alive runs on callbacks of its one timer rather than as a task: every idle session
// has one, and a suspended task costs several times the memory of a pending timer wait.
// Each round waits an interval, sends a ping, waits for the writer to report it sent, then
// waits up to the write time-out for the answer.
void Session::keepAliveArm() {
  // The end cancels the timer from the strand; a session that ended before this first ran
  // would otherwise keep the timer (and its io_context) for a whole interval.
  if (ended_) return;
  kaPhase_ = KeepAlivePhase::kIdle;
  kaTimer_.expires_after(cfg_.keepAliveInterval);
  keepAliveWait();
}

void Session::keepAliveWait() {
  kaTimer_.async_wait([self = shared_from_this()](error_code) { self->keepAliveWoken(); });
}

void Session::keepAliveWoken() {
  if (ended_) return;
  switch (kaPhase_) {
    case KeepAlivePhase::kIdle:
      kaWaiter_ = SendWaiter{};
      kaWaiter_.wake = &kaTimer_;
      // sendPing fails only after the end, and then the keep-alive stops.
      if (!sendPing(&kaWaiter_)) return;
      kaPhase_ = KeepAlivePhase::kSending;
      kaTimer_.expires_at(kNever);  // woken by the writer (or by the answer)
      keepAliveWait();
      return;
    case KeepAlivePhase::kSending:
      // Woken before the writer reported the ping sent, e.g. by an early answer: wait again.
      if (!kaWaiter_.done) {
        kaTimer_.expires_at(kNever);
        keepAliveWait();
        return;
      }
      // Sent and not yet answered: allow up to the write time-out for the answer.
      if (!kaWaiter_.ec && !pingAcked_) {
        kaPhase_ = KeepAlivePhase::kAwaitingAnswer;
        kaTimer_.expires_after(cfg_.connectionWriteTimeout);  // cut short by the answer
        keepAliveWait();
        return;
      }
      break;
    case KeepAlivePhase::kAwaitingAnswer:
      // Woken by the answer's cancel or by the time-out; pingAcked_ below tells which.
      break;
  }
  pingWaiting_ = false;
  // A ping that failed to go out or got no answer ends the session.
  if (kaWaiter_.ec || !pingAcked_) {
    shutdown(errc::kKeepAliveTimeout);
    return;
  }
  keepAliveArm();
}

void Session::handlePing(const FrameHeader& h) {
  // A SYN ping is answered with an ACK echoing its length; an ACK counts only while a ping is
  // awaited and its length matches the one sent.
  if (h.has(kFlagSyn)) {
    bool wake;
    {
      std::lock_guard lk(mu_);
      wake = sendControlLocked(FrameType::kPing, kFlagAck, 0, h.length);
    }
    if (wake) wakeWriter();
  } else if (pingWaiting_ && !pingAcked_ && h.length == pingOutstanding_) {
    pingAcked_ = true;
    kaTimer_.cancel();
  }
}

bool Session::handleStreamHeader(const FrameHeader& h, std::shared_ptr<Stream>& target) {
  detail::Completions done;
  bool wake = false, wakePlaces = false, wakeAccept = false, stopTimers = false, ok = true;
  std::shared_ptr<Stream> s;
  {
    std::lock_guard lk(mu_);
    if (ended_) return true;
    const bool data = h.frameType() == FrameType::kData;
    auto it = streams_.find(h.streamId);
    if (h.has(kFlagSyn)) {
      // A SYN for an ID already in use is a protocol error.
      if (it != streams_.end()) return false;
      if (localGoAway_ || backlogUsed_ >= cfg_.acceptBacklog) {
        // A refused SYN creates no stream, so later frames with this ID find none and their
        // payload is dropped.
        wake = sendControlLocked(FrameType::kWindowUpdate, kFlagRst, h.streamId, 0);
      } else {
        auto ns = std::make_shared<Stream>(Stream::Token{}, shared_from_this(), h.streamId,
                                           State::kSynReceived);
        it = streams_.emplace(h.streamId, ns).first;
        ++backlogUsed_;
        // Without acceptStreams the stream stays in the table and keeps its backlog place, but is
        // never queued for accept().
        if (cfg_.acceptStreams) {
          acceptQueue_.push_back(std::move(ns));
          wakeAccept = true;
        }
      }
    }
    if (it != streams_.end()) s = it->second;
    [&] {
      if (!s) return;
      if (h.has(kFlagAck) && s->state_ == State::kSynSent) {
        s->state_ = State::kEstablished;
        wakePlaces |= releasePlaceLocked(*s);
      }
      if (h.has(kFlagFin)) {
        switch (s->state_) {
          case State::kSynSent:
            wakePlaces |= releasePlaceLocked(*s);
            [[fallthrough]];
          case State::kSynReceived:
          case State::kEstablished:
            s->state_ = State::kRemoteClose;
            break;
          case State::kLocalClose:
            s->state_ = State::kClosed;
            forgetLocked(*s);
            stopTimers = true;
            break;
          case State::kRemoteClose:
            // A second FIN on a stream the peer already closed is a protocol error.
            ok = false;
            return;
          default:
            break;
        }
        // A payload in this frame still comes before the end of the stream.
        if ((!data || h.length == 0) && s->size_ == 0) s->failReadLocked(asio::error::eof, done);
      }
      if (h.has(kFlagRst)) {
        wakePlaces |= releasePlaceLocked(*s);
        s->state_ = State::kReset;
        forgetLocked(*s);
        stopTimers = true;
        s->failReadLocked(errc::kConnectionReset, done);
        s->failWriteLocked(errc::kConnectionReset, done);
      }
      if (!data) {
        if (s->state_ == State::kReset) return;
        // No upper bound on the send window, beyond what the counter holds.
        std::uint64_t w = std::uint64_t{s->sendWindow_} + h.length;
        // Saturates instead of wrapping: 4294967000 plus 1000 gives UINT32_MAX.
        s->sendWindow_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(w, UINT32_MAX));
        // A write parked for lack of window is queued again as soon as any window opens.
        if (s->sendWindow_ > 0 && s->wop_.phase == Stream::WritePhase::kWaitWindow) {
          s->queueDataLocked(wake);
        }
        return;
      }
      // Data beyond the granted receive window is a protocol error.
      if (h.length > s->recvWindow_) {
        ok = false;
        return;
      }
      s->recvWindow_ -= h.length;
      // target stays empty when the payload will be dropped.
      if (h.length > 0 && s->state_ != State::kReset && !s->readClosed_) {
        s->reserveLocked(h.length);
        target = s;
      }
    }();
  }
  complete(done);
  if (wake) wakeWriter();
  if (wakePlaces) placeTimer_.cancel();
  if (wakeAccept) acceptTimer_.cancel();
  if (stopTimers && s) {
    s->cancelTimers();
  } else if (wakePlaces && s) {
    // Acknowledged or closed by the peer: the open time-out no longer applies.
    std::lock_guard lk(mu_);
    ++s->lifeGen_;
  }
  return ok;
}

asio::awaitable<bool> Session::fill(std::size_t n) {
  // Unread bytes move to the front first, so n counts from rpos_ = 0.
  if (rpos_ > 0) {
    std::memmove(rbuf_.get(), rbuf_.get() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
  }
  while (rend_ < n) {
    if (rend_ == 0) {
      // Nothing buffered: take what has already arrived without waiting; otherwise wait
      // without holding the read buffer, so that an idle session keeps none.
      error_code tec;
      const std::size_t got = conn_->tryReadSome(asio::buffer(rbuf_.get(), rcap_), tec);
      if (!tec) {
        rend_ += got;
        continue;
      }
      if (tec != asio::error::would_block) {
        shutdown(tec);
        co_return false;
      }
      rbuf_.reset();
      auto [wec] = co_await conn_->async_wait_readable(as_tuple(use_awaitable));
      if (wec) {
        shutdown(wec);
        co_return false;
      }
      // A bulk-sized buffer is not kept across idle time either.
      rcap_ = kReadBufferSize;
      rbuf_ = std::make_unique_for_overwrite<std::uint8_t[]>(rcap_);
    }
    auto [ec, got] = co_await conn_->async_read_some(
        asio::buffer(rbuf_.get() + rend_, rcap_ - rend_), as_tuple(use_awaitable));
    if (ec) {
      shutdown(ec);
      co_return false;
    }
    rend_ += got;
  }
  co_return true;
}

asio::awaitable<bool> Session::receivePayload(Stream* s, std::uint32_t len) {
  // A null s still consumes len bytes, dropping them.
  std::size_t remaining = len;
  while (remaining > 0) {
    // Bytes already buffered go to the stream first.
    if (rend_ > rpos_) {
      std::size_t n = std::min(rend_ - rpos_, remaining);
      if (s) {
        detail::Completions done;
        bool wake = false;
        {
          std::lock_guard lk(mu_);
          s->appendLocked(rbuf_.get() + rpos_, n, wake, done);
        }
        if (wake) wakeWriter();
        complete(done);
      }
      rpos_ += n;
      remaining -= n;
      continue;
    }
    rpos_ = rend_ = 0;
    // With 100000 bytes left and a 4 KiB buffer, the buffer grows to 64 KiB, and since 100000 >=
    // 65536 the next read goes straight into the stream's free region.
    if (remaining >= kBulkPayload && rcap_ < kBulkReadBufferSize) {
      rbuf_ = std::make_unique_for_overwrite<std::uint8_t[]>(kBulkReadBufferSize);
      rcap_ = kBulkReadBufferSize;
    }
    if (s && remaining >= rcap_) {
      asio::mutable_buffer region;
      {
        std::lock_guard lk(mu_);
        // The region may be shorter than remaining; commitLocked then takes only the bytes
        // actually read.
        region = s->freeRegionLocked(remaining);
      }
      auto [ec, got] = co_await conn_->async_read_some(region, as_tuple(use_awaitable));
      if (ec) {
        shutdown(ec);
        co_return false;
      }
      detail::Completions done;
      bool wake = false;
      {
        std::lock_guard lk(mu_);
        s->commitLocked(got, wake, done);
      }
      if (wake) wakeWriter();
      complete(done);
      remaining -= got;
    } else {
      auto [ec, got] = co_await conn_->async_read_some(asio::buffer(rbuf_.get(), rcap_),
                                                       as_tuple(use_awaitable));
      if (ec) {
        shutdown(ec);
        co_return false;
      }
      rend_ = got;
    }
  }
  co_return true;
}

asio::awaitable<void> Session::readLoop() {
  auto self = shared_from_this();
  rbuf_ = std::make_unique_for_overwrite<std::uint8_t[]>(kReadBufferSize);
  rcap_ = kReadBufferSize;
  // Kept out of conditions and switch statements: g++ 12 mishandles some co_await placements.
  std::shared_ptr<Stream> target;
  for (;;) {
    // A header may span reads; fill keeps what is buffered and reads until 12 bytes are there.
    if (rend_ - rpos_ < kHeaderSize) {
      bool ok = co_await fill(kHeaderSize);
      if (!ok) co_return;
    }
    const FrameHeader h = decodeHeader(rbuf_.get() + rpos_);
    rpos_ += kHeaderSize;
    if (!h.valid()) {
      // Not our protocol: no GOAWAY, just hang up.
      shutdown(errc::kProtocolError);
      co_return;
    }
    const FrameType type = h.frameType();
    if (type == FrameType::kPing) {
      handlePing(h);
      continue;
    }
    if (type == FrameType::kGoAway) {
      // Any GOAWAY code other than normal ends the session; a normal one only stops new opens
      // through remoteGoAway_.
      if (h.length != kGoAwayNormal) {
        shutdown(errc::kRemoteGoAwayError);
        co_return;
      }
      std::lock_guard lk(mu_);
      remoteGoAway_ = true;
      continue;
    }
    target.reset();
    if (!handleStreamHeader(h, target)) {
      // A frame that breaks the protocol ends the session with a GOAWAY carrying the
      // protocol-error code.
      shutdown(errc::kProtocolError, static_cast<int>(kGoAwayProtocolError));
      co_return;
    }
    // The payload is read even without a target, so the next header is found at the right offset.
    if (type == FrameType::kData && h.length > 0) {
      bool ok = co_await receivePayload(target.get(), h.length);
      if (!ok) co_return;
    }
  }
}

}  // namespace mux
