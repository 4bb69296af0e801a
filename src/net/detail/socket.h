// Internals of src/net shared by its TCP and UDP code; no other folder includes this.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/addr.h"
#include "net/conn.h"

namespace velkaro::net::detail {

// The text of an errno value as the callers expect it: "connection refused", "broken pipe".
std::string ErrnoText(int err);

// A socket address in the form the kernel takes; `v6_socket` maps IPv4 addresses into an
// AF_INET6 socket's space.
socklen_t ToSockaddr(const SocketAddr& addr, bool v6_socket, sockaddr_storage* out);
SocketAddr FromSockaddr(const sockaddr_storage& sa);

enum Direction { kRead = 0, kWrite = 1 };

// A non-blocking socket descriptor used by concurrent calls and closed from any thread.
//
// Every call that uses the descriptor holds a Use; Close marks the socket closed, shuts it down
// and wakes every waiting call through a wake-up descriptor per direction, and the descriptor is
// released only when the last Use ends, so a number the kernel hands out again is never touched.
// Deadlines live here too, so a deadline set while a call waits takes effect at once.
class SocketFd {
 public:
  // Takes ownership of `fd` (non-blocking, close-on-exec). Fails when the wake-up descriptors
  // cannot be made; `fd` is closed then.
  static Result<std::unique_ptr<SocketFd>> Adopt(int fd);
  ~SocketFd();
  SocketFd(const SocketFd&) = delete;
  SocketFd& operator=(const SocketFd&) = delete;

  class Use {
   public:
    explicit Use(SocketFd* s) : s_(s) {}
    Use(Use&& other) noexcept : s_(std::exchange(other.s_, nullptr)) {}
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    ~Use() {
      if (s_ != nullptr) s_->Leave();
    }
    explicit operator bool() const { return s_ != nullptr; }

   private:
    SocketFd* s_;
  };

  // A Use, or an empty one when the socket is closed (then the caller reports ErrClosed).
  Use Enter();
  // The descriptor; only while a Use is held.
  int fd() const { return fd_; }

  // Idempotent, any thread. True for the call that closed it.
  bool Close();
  bool Closed() const { return closed_.load(); }

  void SetDeadline(Direction dir, Deadline d);
  // True when the deadline of `dir` has passed.
  bool Expired(Direction dir) const;

  enum class Wait { kReady, kTimeout, kClosed };
  // Waits (with a Use held) until the socket has `events` (POLLIN/POLLOUT), the deadline of
  // `dir` passes or the socket is closed. One waiter per direction at a time.
  Wait WaitFor(Direction dir, short events);

 private:
  SocketFd(int fd, int wake_read, int wake_write);
  void Leave();
  void ReleaseLocked();
  void Wake(Direction dir);

  static constexpr std::int64_t kNoDeadline = INT64_MAX;

  int fd_;
  int wake_[2];
  std::atomic<bool> closed_{false};
  std::atomic<std::int64_t> deadline_[2] = {kNoDeadline, kNoDeadline};
  std::atomic<bool> waiting_[2] = {false, false};
  std::mutex mu_;  // guards users_ and the release
  int users_ = 0;
  bool released_ = false;
};

}  // namespace velkaro::net::detail
