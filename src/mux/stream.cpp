/*
 * Implements one multiplexed stream's receive ring buffer, its single pending read and single
 * pending write, half-close and deadlines, all guarded by the session's mutex. Incoming payload is
 * first counted with reserveLocked, then copied in and committed, which can complete a waiting
 * read at once. Reads drain the ring and grant window back to the peer. Writes become one queued
 * Data frame sized by the send window, or wait for window. Handlers are gathered into a
 * Completions list while locked and run after unlocking; strand timers use generation counters so
 * stale waits do nothing.
 */
#include "mux/stream.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <boost/asio/post.hpp>

#include "mux/session.h"

namespace mux {

namespace {

// bit_ceil keeps every capacity a power of two, so the ring indexes wrap with `& (cap_ - 1)`.
constexpr std::size_t kMinBuffer = 4096;
// Upper bound on one Data frame, so that streams sharing a session take turns.
constexpr std::size_t kMaxDataFrame = 256 * 1024;

// Uses the handler's associated executor (the strand if it has none), with outstanding work
// tracked so its context keeps running while the operation is pending.
asio::any_completion_executor trackedWork(const net::IoHandler& h,
                                          const asio::any_io_executor& ex) {
  return asio::prefer(asio::get_associated_executor(h, ex),
                      asio::execution::outstanding_work.tracked);
}

}  // namespace

Stream::Stream(Token, std::shared_ptr<Session> sess, std::uint32_t id, State st)
    : sess_(std::move(sess)),
      id_(id),
      state_(st),
      readTimer_(sess_->strand_),
      writeTimer_(sess_->strand_),
      lifeTimer_(sess_->strand_) {}

Stream::~Stream() = default;

Stream::State Stream::state() const {
  std::lock_guard lk(sess_->mu_);
  return state_;
}

Stream::executor_type Stream::get_executor() {
  return sess_->strand_;
}

std::string Stream::remoteAddress() const {
  return sess_->remoteAddress();
}
std::string Stream::localAddress() const {
  return sess_->localAddress();
}

// True once the peer will send no more data: it sent FIN, or the session ended.
bool Stream::remoteDoneLocked() const {
  return state_ == State::kRemoteClose || state_ == State::kClosed || sessionEnded_;
}

bool Stream::peerClosed() const {
  std::lock_guard lk(sess_->mu_);
  return remoteDoneLocked() || state_ == State::kReset;
}

// No-op without a pending read; bumping readGen_ makes an already-armed read timer ignore its
// firing.
void Stream::failReadLocked(error_code ec, detail::Completions& done) {
  if (!rop_.active) return;
  rop_.active = false;
  ++readGen_;
  done.push_back({std::move(rop_.handler), ec, 0, std::move(rop_.work)});
}

// A frame still in the session queue is taken out before completing; once on the wire only the
// writer may complete the handler.
void Stream::failWriteLocked(error_code ec, detail::Completions& done) {
  if (wop_.phase == WritePhase::kQueued) {
    sess_->removeQueuedDataLocked(this);
  } else if (wop_.phase != WritePhase::kWaitWindow) {
    return;  // none, or on the wire: the writer completes it
  }
  wop_.phase = WritePhase::kNone;
  ++writeGen_;
  done.push_back({std::move(wop_.handler), ec, 0, std::move(wop_.work)});
}

// Copies in at most two pieces when the data wraps: cap_ 4096, head_ 4000, n 200 copies 96 bytes
// from the end and 104 from the start, leaving head_ at 104.
std::size_t Stream::takeLocked(asio::mutable_buffer buf, bool& wake) {
  std::size_t n = std::min(buf.size(), size_);
  if (n == 0) return 0;
  auto* out = static_cast<std::uint8_t*>(buf.data());
  std::size_t first = std::min(n, cap_ - head_);
  std::memcpy(out, buf_.get() + head_, first);
  if (n > first) std::memcpy(out + first, buf_.get(), n - first);
  head_ = (head_ + n) & (cap_ - 1);
  size_ -= n;
  // With nothing buffered or reserved, restarting at 0 lets the next payload land contiguously.
  if (size_ == 0 && pending_ == 0) head_ = 0;
  if (!forgotten_ && !sessionEnded_ && state_ != State::kReset) {
    // Grant back what the reader has taken, but only in large steps, so small reads cause
    // no frames.
    const std::int64_t max = sess_->maxWindow();
    // delta makes recvWindow_ equal max minus held bytes. With max 262144, nothing held and
    // recvWindow_ 100000, delta is 162144 >= 131072, so an update is sent; with recvWindow_
    // 150000, delta 112144 sends nothing.
    std::int64_t delta = max - static_cast<std::int64_t>(size_ + pending_) - recvWindow_;
    if (delta >= max / 2) {
      recvWindow_ += static_cast<std::uint32_t>(delta);
      wake |= sess_->sendControlLocked(FrameType::kWindowUpdate, 0, id_,
                                       static_cast<std::uint32_t>(delta));
    }
  }
  return n;
}

// Room must cover buffered bytes, bytes already reserved and n; need 5000 grows the ring to 8192.
// Buffered data is unwrapped to the start of the new buffer.
void Stream::reserveLocked(std::size_t n) {
  std::size_t need = size_ + pending_ + n;
  if (need > cap_) {
    std::size_t ncap = std::bit_ceil(std::max(need, kMinBuffer));
    auto nb = std::make_unique_for_overwrite<std::uint8_t[]>(ncap);
    if (size_ > 0) {
      std::size_t first = std::min(size_, cap_ - head_);
      std::memcpy(nb.get(), buf_.get() + head_, first);
      std::memcpy(nb.get() + first, buf_.get(), size_ - first);
    }
    buf_ = std::move(nb);
    cap_ = ncap;
    head_ = 0;
  }
  pending_ += n;
}

// Only the contiguous free part after the tail, stopping at the buffer's end; a wrapping copy
// needs a second call.
asio::mutable_buffer Stream::freeRegionLocked(std::size_t n) {
  std::size_t tail = (head_ + size_) & (cap_ - 1);
  return asio::buffer(buf_.get() + tail, std::min(n, cap_ - tail));
}

// pending_ drops even when the bytes are thrown away after close or reset; otherwise they become
// readable and fill a waiting read directly.
void Stream::commitLocked(std::size_t n, bool& wake, detail::Completions& done) {
  pending_ -= n;
  if (readClosed_ || state_ == State::kReset) return;
  size_ += n;
  if (rop_.active) {
    std::size_t got = takeLocked(rop_.buf, wake);
    rop_.active = false;
    ++readGen_;
    done.push_back({std::move(rop_.handler), {}, got, std::move(rop_.work)});
  }
}

// Needs a prior reserveLocked(n). size_ is raised per piece so freeRegionLocked sees the new tail,
// then lowered so commitLocked adds n once.
void Stream::appendLocked(const std::uint8_t* p, std::size_t n, bool& wake,
                          detail::Completions& done) {
  if (!readClosed_ && state_ != State::kReset) {
    std::size_t off = 0;
    while (off < n) {
      auto region = freeRegionLocked(n - off);
      std::memcpy(region.data(), p + off, region.size());
      off += region.size();
      size_ += region.size();  // advance the tail for the next region
    }
    size_ -= n;
  }
  commitLocked(n, wake, done);
}

// Buffered bytes are checked before EOF and the deadline, so data received before FIN or an
// expired deadline is still delivered; an empty buffer completes with 0 and no error.
void Stream::readSome(asio::mutable_buffer buf, net::IoHandler handler) {
  Session& s = *sess_;
  detail::Completions done;
  bool wake = false, arm = false;
  {
    std::lock_guard lk(s.mu_);
    error_code ec;
    std::size_t n = 0;
    bool finish = true;
    if (rop_.active) {
      ec = asio::error::in_progress;
    } else if (state_ == State::kReset) {
      ec = errc::kConnectionReset;
    } else if (readClosed_) {
      ec = errc::kStreamClosed;
    } else if (buf.size() == 0) {
    } else if (size_ > 0) {
      n = takeLocked(buf, wake);
    } else if (remoteDoneLocked()) {
      ec = asio::error::eof;
    } else if (readDeadline_ != Clock::time_point::max() && readDeadline_ <= Clock::now()) {
      ec = errc::kDeadlineReached;
    } else {
      finish = false;
      rop_.active = true;
      rop_.buf = buf;
      rop_.work = trackedWork(handler, s.strand_);
      rop_.handler.swap(handler);  // move assignment recurses in this Asio version
      arm = readDeadline_ != Clock::time_point::max();
    }
    // Completed with immediate set, so the handler never runs inside this call.
    if (finish) done.push_back({std::move(handler), ec, n, {}});
  }
  if (wake) s.wakeWriter();
  s.complete(done, true);
  // Timers belong to the strand, so arming is posted there.
  if (arm) s.post([self = shared_from_this()] { self->armReadTimer(); });
}

void Stream::queueDataLocked(bool& wake) {
  std::size_t n = std::min({wop_.bufs.totalSize(), std::size_t{sendWindow_}, kMaxDataFrame});
  sendWindow_ -= static_cast<std::uint32_t>(n);
  wop_.frameLen = n;
  wop_.phase = WritePhase::kQueued;
  Session::OutFrame f;
  f.hdr = encodeHeader(FrameHeader::make(FrameType::kData, 0, id_, static_cast<std::uint32_t>(n)));
  f.payload = static_cast<std::uint32_t>(n);
  f.data = shared_from_this();
  f.handover = Clock::now();
  wake |= sess_->enqueueLocked(std::move(f));
}

// One write is allowed at a time; with no send window it parks in kWaitWindow, where only the
// write deadline can fail it from here.
void Stream::writeSome(const net::ConstBuffers& bufs, net::IoHandler handler) {
  Session& s = *sess_;
  detail::Completions done;
  bool wake = false, arm = false;
  {
    std::lock_guard lk(s.mu_);
    error_code ec;
    bool finish = true;
    if (wop_.phase != WritePhase::kNone) {
      ec = asio::error::in_progress;
    } else if (state_ == State::kReset) {
      ec = errc::kConnectionReset;
    } else if (sessionEnded_ || state_ == State::kLocalClose || state_ == State::kClosed) {
      ec = errc::kStreamClosed;
    } else if (bufs.totalSize() == 0) {
    } else if (writeDeadline_ != Clock::time_point::max() && writeDeadline_ <= Clock::now()) {
      ec = errc::kDeadlineReached;
    } else {
      finish = false;
      wop_.bufs = bufs;
      wop_.timedOut = false;
      wop_.work = trackedWork(handler, s.strand_);
      wop_.handler.swap(handler);
      if (sendWindow_ > 0) {
        queueDataLocked(wake);
      } else {
        wop_.phase = WritePhase::kWaitWindow;
        arm = writeDeadline_ != Clock::time_point::max();
      }
    }
    if (finish) done.push_back({std::move(handler), ec, 0, {}});
  }
  if (wake) s.wakeWriter();
  s.complete(done, true);
  if (arm) s.post([self = shared_from_this()] { self->armWriteTimer(); });
}

// FIN goes out once per stream: kSynSent also frees its unacknowledged-open place, then closes
// like an open stream with a close timer; kRemoteClose finishes the stream and drops it from the
// session; other states send nothing.
void Stream::sendFinLocked(bool& wake, bool& startCloseTimer, bool& release) {
  switch (state_) {
    case State::kSynSent:
      release = sess_->releasePlaceLocked(*this);
      [[fallthrough]];
    case State::kSynReceived:
    case State::kEstablished:
      state_ = State::kLocalClose;
      startCloseTimer = true;
      wake |= sess_->sendControlLocked(FrameType::kWindowUpdate, kFlagFin, id_, 0);
      break;
    case State::kRemoteClose:
      state_ = State::kClosed;
      wake |= sess_->sendControlLocked(FrameType::kWindowUpdate, kFlagFin, id_, 0);
      sess_->forgetLocked(*this);
      break;
    default:
      break;
  }
}

// A pending write fails with kStreamClosed even when no FIN is sent; timer and place work is
// posted to the strand.
void Stream::shutdownSend() {
  Session& s = *sess_;
  detail::Completions done;
  bool wake = false, startClose = false, release = false, forgotten = false;
  {
    std::lock_guard lk(s.mu_);
    if (!sessionEnded_ && !forgotten_) {
      sendFinLocked(wake, startClose, release);
      // Read after sendFinLocked, since the kRemoteClose path forgets the stream.
      forgotten = forgotten_;
    }
    failWriteLocked(errc::kStreamClosed, done);
  }
  if (wake) s.wakeWriter();
  s.complete(done, true);
  if (startClose || release || forgotten) {
    s.post([self = shared_from_this(), startClose, release, forgotten] {
      self->onLocalClose(startClose, release, forgotten);
    });
  }
}

// The read side closes first so a pending read fails with kStreamClosed rather than waiting for
// data.
void Stream::close() {
  {
    Session& s = *sess_;
    detail::Completions done;
    {
      std::lock_guard lk(s.mu_);
      if (!readClosed_) {
        readClosed_ = true;
        failReadLocked(errc::kStreamClosed, done);
        // Unread bytes are dropped; the reader may still be writing a payload at the tail,
        // so the memory stays until the stream goes.
        head_ = (head_ + size_) & (cap_ == 0 ? 0 : cap_ - 1);
        size_ = 0;
      }
    }
    s.complete(done, true);
  }
  shutdownSend();
}

// Cancelling placeTimer_ wakes waiting opens to recheck for a free place; a forgotten stream needs
// no close timeout.
void Stream::onLocalClose(bool startCloseTimer, bool release, bool forgotten) {
  if (release) sess_->placeTimer_.cancel();
  if (forgotten) {
    cancelTimers();
  } else if (startCloseTimer) {
    armLifeTimer(sess_->cfg_.streamCloseTimeout, true);
  }
}

// Only a pending read needs rearming; otherwise readSome checks the deadline on the next call.
void Stream::setReadDeadline(Clock::time_point tp) {
  bool arm;
  {
    std::lock_guard lk(sess_->mu_);
    readDeadline_ = tp;
    arm = rop_.active;
  }
  if (arm) sess_->post([self = shared_from_this()] { self->armReadTimer(); });
}

void Stream::setWriteDeadline(Clock::time_point tp) {
  bool arm;
  {
    std::lock_guard lk(sess_->mu_);
    writeDeadline_ = tp;
    arm = wop_.phase == WritePhase::kWaitWindow;
  }
  if (arm) sess_->post([self = shared_from_this()] { self->armWriteTimer(); });
}

// Bumping readGen_ invalidates earlier waits; no pending read or no deadline just cancels the
// timer.
void Stream::armReadTimer() {
  Clock::time_point dl;
  std::uint64_t gen;
  {
    std::lock_guard lk(sess_->mu_);
    gen = ++readGen_;
    dl = rop_.active ? readDeadline_ : Clock::time_point::max();
  }
  if (dl == Clock::time_point::max()) {
    readTimer_.cancel();
    return;
  }
  readTimer_.expires_at(dl);
  readTimer_.async_wait([w = weak_from_this(), gen](error_code ec) {
    auto self = w.lock();
    if (ec || !self) return;
    detail::Completions done;
    bool rearm = false;
    {
      std::lock_guard lk(self->sess_->mu_);
      if (gen != self->readGen_ || !self->rop_.active) return;
      // The deadline may have moved later since arming, so an early firing rearms instead of
      // failing.
      if (self->readDeadline_ <= Clock::now()) {
        self->failReadLocked(errc::kDeadlineReached, done);
      } else {
        rearm = true;
      }
    }
    self->sess_->complete(done);
    if (rearm) self->armReadTimer();
  });
}

// Same scheme as the read timer, but only a write waiting for window can time out.
void Stream::armWriteTimer() {
  Clock::time_point dl;
  std::uint64_t gen;
  {
    std::lock_guard lk(sess_->mu_);
    gen = ++writeGen_;
    dl = wop_.phase == WritePhase::kWaitWindow ? writeDeadline_ : Clock::time_point::max();
  }
  if (dl == Clock::time_point::max()) {
    writeTimer_.cancel();
    return;
  }
  writeTimer_.expires_at(dl);
  writeTimer_.async_wait([w = weak_from_this(), gen](error_code ec) {
    auto self = w.lock();
    if (ec || !self) return;
    detail::Completions done;
    bool rearm = false;
    {
      std::lock_guard lk(self->sess_->mu_);
      if (gen != self->writeGen_ || self->wop_.phase != WritePhase::kWaitWindow) return;
      if (self->writeDeadline_ <= Clock::now()) {
        self->failWriteLocked(errc::kDeadlineReached, done);
      } else {
        rearm = true;
      }
    }
    self->sess_->complete(done);
    if (rearm) self->armWriteTimer();
  });
}

// Two uses: with closeTimeout false it is the open timeout, and a stream still in kSynSent ends
// the whole session with kStreamOpenTimeout; with true, a stream still in kLocalClose is reset and
// forgotten.
void Stream::armLifeTimer(std::chrono::milliseconds after, bool closeTimeout) {
  std::uint64_t gen;
  {
    std::lock_guard lk(sess_->mu_);
    if (sessionEnded_ || forgotten_) return;
    gen = ++lifeGen_;
  }
  lifeTimer_.expires_after(after);
  lifeTimer_.async_wait([w = weak_from_this(), gen, closeTimeout](error_code ec) {
    auto self = w.lock();
    if (ec || !self) return;
    Session& s = *self->sess_;
    detail::Completions done;
    bool wake = false, endSession = false;
    {
      std::lock_guard lk(s.mu_);
      if (gen != self->lifeGen_ || self->sessionEnded_ || self->forgotten_) return;
      if (!closeTimeout) {
        endSession = self->state_ == State::kSynSent;
      } else if (self->state_ == State::kLocalClose) {
        // The peer never closed its side: close by force.
        self->state_ = State::kClosed;
        s.forgetLocked(*self);
        wake = s.sendControlLocked(FrameType::kWindowUpdate, kFlagRst, self->id_, 0);
        // A waiting read gets EOF only when nothing is left buffered.
        if (self->size_ == 0) self->failReadLocked(asio::error::eof, done);
      }
    }
    if (wake) s.wakeWriter();
    s.complete(done);
    if (endSession) s.shutdown(errc::kStreamOpenTimeout);
  });
}

// Bumping generations also stops callbacks already queued before cancel from acting.
void Stream::cancelTimers() {
  {
    std::lock_guard lk(sess_->mu_);
    ++readGen_;
    ++writeGen_;
    ++lifeGen_;
  }
  readTimer_.cancel();
  writeTimer_.cancel();
  lifeTimer_.cancel();
}

}  // namespace mux
