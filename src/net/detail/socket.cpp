#include "net/detail/socket.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace velkaro::net::detail {

std::string ErrnoText(int err) {
  const char* desc = strerrordesc_np(err);
  std::string text = desc != nullptr ? desc : "errno " + std::to_string(err);
  // The C library capitalises; the words callers look for are lower case.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

socklen_t ToSockaddr(const SocketAddr& addr, bool v6_socket, sockaddr_storage* out) {
  std::memset(out, 0, sizeof(*out));
  if (!v6_socket && addr.ip.Is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(addr.port);
    std::memcpy(&sin->sin_addr, addr.ip.bytes.data() + 12, 4);
    return sizeof(sockaddr_in);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(out);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(addr.port);
  std::memcpy(&sin6->sin6_addr, addr.ip.bytes.data(), 16);
  sin6->sin6_scope_id = addr.scope_id;
  return sizeof(sockaddr_in6);
}

SocketAddr FromSockaddr(const sockaddr_storage& sa) {
  SocketAddr addr;
  if (sa.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&sa);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&sin->sin_addr);
    addr.ip = IP::FromV4(b[0], b[1], b[2], b[3]);
    addr.port = ntohs(sin->sin_port);
  } else if (sa.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    std::memcpy(addr.ip.bytes.data(), &sin6->sin6_addr, 16);
    addr.port = ntohs(sin6->sin6_port);
    if (!addr.ip.Is4()) addr.scope_id = sin6->sin6_scope_id;
  }
  return addr;
}

Result<std::unique_ptr<SocketFd>> SocketFd::Adopt(int fd) {
  int r = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  int w = r >= 0 ? eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC) : -1;
  if (r < 0 || w < 0) {
    int err = errno;
    if (r >= 0) close(r);
    close(fd);
    return Fail(Errorf("eventfd: {}", ErrnoText(err)));
  }
  return std::unique_ptr<SocketFd>(new SocketFd(fd, r, w));
}

SocketFd::SocketFd(int fd, int wake_read, int wake_write) : fd_(fd), wake_{wake_read, wake_write} {}

SocketFd::~SocketFd() {
  std::lock_guard lock(mu_);
  ReleaseLocked();
}

SocketFd::Use SocketFd::Enter() {
  std::lock_guard lock(mu_);
  if (closed_.load()) return Use(nullptr);
  ++users_;
  return Use(this);
}

void SocketFd::Leave() {
  std::lock_guard lock(mu_);
  if (--users_ == 0 && closed_.load()) ReleaseLocked();
}

void SocketFd::ReleaseLocked() {
  if (released_) return;
  released_ = true;
  close(fd_);
  close(wake_[kRead]);
  close(wake_[kWrite]);
}

bool SocketFd::Close() {
  std::lock_guard lock(mu_);
  if (closed_.exchange(true)) return false;
  if (users_ == 0) {
    ReleaseLocked();
    return true;
  }
  // Calls are inside: wake them; the last one to leave releases the descriptors. Shutting down
  // also makes the peer see the end at once rather than when the last call leaves.
  shutdown(fd_, SHUT_RDWR);
  Wake(kRead);
  Wake(kWrite);
  return true;
}

void SocketFd::Wake(Direction dir) {
  std::uint64_t one = 1;
  // A full counter still reads as "readable", so a failed write loses nothing.
  [[maybe_unused]] auto n = write(wake_[dir], &one, sizeof(one));
}

namespace {
std::int64_t ToNanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
}  // namespace

void SocketFd::SetDeadline(Direction dir, Deadline d) {
  deadline_[dir].store(d ? ToNanos(*d) : kNoDeadline);
  // A waiter that read the old deadline is woken to read the new one. Both atomics are
  // sequentially consistent: either the waiter sees the new deadline or this sees it waiting.
  if (waiting_[dir].load()) {
    std::lock_guard lock(mu_);
    if (!released_) Wake(dir);
  }
}

bool SocketFd::Expired(Direction dir) const {
  std::int64_t d = deadline_[dir].load();
  return d != kNoDeadline && ToNanos(Clock::now()) >= d;
}

SocketFd::Wait SocketFd::WaitFor(Direction dir, short events) {
  for (;;) {
    waiting_[dir].store(true);
    if (closed_.load()) {
      waiting_[dir].store(false);
      return Wait::kClosed;
    }
    std::int64_t d = deadline_[dir].load();
    timespec ts{};
    timespec* timeout = nullptr;
    if (d != kNoDeadline) {
      std::int64_t left = d - ToNanos(Clock::now());
      if (left <= 0) {
        waiting_[dir].store(false);
        return Wait::kTimeout;
      }
      ts.tv_sec = static_cast<time_t>(left / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(left % 1'000'000'000);
      timeout = &ts;
    }
    pollfd fds[2] = {{fd_, events, 0}, {wake_[dir], POLLIN, 0}};
    int n = ppoll(fds, 2, timeout, nullptr);
    waiting_[dir].store(false);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wait::kReady;  // the next socket call reports the failure
    }
    if (fds[1].revents != 0) {
      if (closed_.load()) return Wait::kClosed;
      std::uint64_t count = 0;
      [[maybe_unused]] auto r = read(wake_[dir], &count, sizeof(count));
      continue;  // a deadline changed: look again
    }
    if (fds[0].revents != 0) return Wait::kReady;
  }
}

}  // namespace velkaro::net::detail
