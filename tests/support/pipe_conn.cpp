/*
 * Implements the pipe pair. Both ends share one Shared block holding a mutex, one condition
 * variable and per-end state, and each end's inbox holds the bytes its peer wrote. Read and Write
 * loop under the mutex and recheck closed, reset and deadline before every wait. Every state
 * change calls notify_all, so blocked callers on either end look again. Write first claims its
 * end's writing flag, then moves data into the peer's inbox in pieces that fit capacity, so a
 * write larger than capacity completes only as the reader drains.
 */
#include "support/pipe_conn.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace velkaro::test {

struct PipeConn::Shared {
  struct End {
    bool closed = false;
    bool writing = false;  // a Write of this end is in progress
    net::Deadline read_deadline;
    net::Deadline write_deadline;
    std::deque<char> inbox;  // bytes for this end's reader
    std::string addr;
  };

  // Limit on the bytes queued in one end's inbox; PipePair always sets it to at least 1.
  std::size_t capacity = 1;
  std::mutex mu;
  std::condition_variable cv;
  bool reset = false;
  End ends[2];

  // Waits for a change, at most until `deadline`.
  void Wait(std::unique_lock<std::mutex>& lock, const net::Deadline& deadline) {
    // Callers loop and recheck their conditions after every return, because the wait can end
    // through a notify meant for the other end, a spurious wakeup or the deadline.
    if (deadline) {
      cv.wait_until(lock, *deadline);
    } else {
      cv.wait(lock);
    }
  }
};

namespace {

// An unset deadline never passes.
bool Passed(const net::Deadline& d) { return d && Clock::now() >= *d; }

// Wrapping keeps Is(err, ErrTimeout) or Is(err, ErrClosed) true, while the message becomes "read
// pipe: " or "write pipe: " followed by the cause's text.
Error OpError(std::string_view op, const Error& cause) {
  return Wrapf(cause, "{} pipe: {}", op, cause.Message());
}

Error ResetError(std::string_view op) { return Errorf("{} pipe: connection reset by peer", op); }

}  // namespace

std::pair<PipePtr, PipePtr> PipePair(const PipeOptions& options) {
  auto shared = std::make_shared<PipeConn::Shared>();
  // Clamped because with capacity 0 the room computed in Write would stay 0, and every non-empty
  // Write would wait until its deadline or forever.
  shared->capacity = std::max<std::size_t>(options.capacity, 1);
  shared->ends[0].addr = options.first_addr;
  shared->ends[1].addr = options.second_addr;
  return {std::make_shared<PipeConn>(shared, 0), std::make_shared<PipeConn>(shared, 1)};
}

PipeConn::PipeConn(std::shared_ptr<Shared> shared, int side)
    : shared_(std::move(shared)), side_(side) {}

PipeConn::~PipeConn() { Close(); }

Result<std::size_t> PipeConn::Read(std::span<char> buf) {
  auto& s = *shared_;
  std::unique_lock lock(s.mu);
  auto& self = s.ends[side_];
  const auto& peer = s.ends[1 - side_];
  for (;;) {
    // Order matters: a closed end reports ErrClosed even after Reset, and bytes still in the inbox
    // are returned before the peer's close turns into ErrEOF.
    if (self.closed) return Fail(OpError("read", ErrClosed));
    if (s.reset) return Fail(ResetError("read"));
    if (Passed(self.read_deadline)) return Fail(OpError("read", ErrTimeout));
    // An empty buffer returns 0 without waiting, but only after the error checks.
    if (buf.empty()) return 0;
    if (!self.inbox.empty()) {
      std::size_t n = std::min(buf.size(), self.inbox.size());
      std::copy_n(self.inbox.begin(), n, buf.begin());
      self.inbox.erase(self.inbox.begin(), self.inbox.begin() + static_cast<std::ptrdiff_t>(n));
      // Wakes writers of the peer that wait for room.
      s.cv.notify_all();
      return n;
    }
    if (peer.closed) return Fail(ErrEOF);
    s.Wait(lock, self.read_deadline);
  }
}

Result<void> PipeConn::Write(std::string_view data) {
  auto& s = *shared_;
  std::unique_lock lock(s.mu);
  auto& self = s.ends[side_];
  auto& peer = s.ends[1 - side_];
  // One whole Write at a time per end, so that concurrent writers never interleave.
  for (;;) {
    if (self.closed) return Fail(OpError("write", ErrClosed));
    if (s.reset) return Fail(ResetError("write"));
    if (Passed(self.write_deadline)) return Fail(OpError("write", ErrTimeout));
    // Waits while another Write on this end holds the writing flag.
    if (!self.writing) break;
    s.Wait(lock, self.write_deadline);
  }
  self.writing = true;
  Result<void> result;
  while (!data.empty()) {
    if (self.closed) {
      result = Fail(OpError("write", ErrClosed));
      break;
    }
    if (s.reset) {
      result = Fail(ResetError("write"));
      break;
    }
    if (Passed(self.write_deadline)) {
      result = Fail(OpError("write", ErrTimeout));
      break;
    }
    if (peer.closed) {
      result = Fail("write pipe: broken pipe");
      break;
    }
    // min keeps the subtraction from wrapping. For example, capacity 16 with 10 bytes queued
    // leaves room 6, so a 100-byte write queues 6 bytes now and waits for the rest.
    std::size_t room = s.capacity - std::min(s.capacity, peer.inbox.size());
    if (room == 0) {
      s.Wait(lock, self.write_deadline);
      continue;
    }
    std::size_t n = std::min(room, data.size());
    peer.inbox.insert(peer.inbox.end(), data.begin(),
                      data.begin() + static_cast<std::ptrdiff_t>(n));
    data.remove_prefix(n);
    s.cv.notify_all();
  }
  // Cleared on every exit path, including errors, so the next writer of this end can enter; bytes
  // already queued stay in the peer's inbox.
  self.writing = false;
  s.cv.notify_all();
  return result;
}

void PipeConn::Close() {
  std::lock_guard lock(shared_->mu);
  // Only this end is marked; the peer's Read still drains its inbox before seeing EOF, and the
  // peer's Write fails.
  shared_->ends[side_].closed = true;
  shared_->cv.notify_all();
}

void PipeConn::Reset() {
  std::lock_guard lock(shared_->mu);
  shared_->reset = true;
  shared_->cv.notify_all();
}

bool PipeConn::Closed() const {
  std::lock_guard lock(shared_->mu);
  return shared_->ends[side_].closed;
}

std::size_t PipeConn::Buffered() const {
  std::lock_guard lock(shared_->mu);
  return shared_->ends[side_].inbox.size();
}

void PipeConn::SetReadDeadline(net::Deadline d) {
  std::lock_guard lock(shared_->mu);
  shared_->ends[side_].read_deadline = d;
  shared_->cv.notify_all();
}

void PipeConn::SetWriteDeadline(net::Deadline d) {
  std::lock_guard lock(shared_->mu);
  shared_->ends[side_].write_deadline = d;
  shared_->cv.notify_all();
}

std::string PipeConn::RemoteAddr() const {
  std::lock_guard lock(shared_->mu);
  return shared_->ends[1 - side_].addr;
}

std::string PipeConn::LocalAddr() const {
  std::lock_guard lock(shared_->mu);
  return shared_->ends[side_].addr;
}

}  // namespace velkaro::test
