/*
 * Opens non-blocking UDP sockets and does datagram reads and writes with deadlines through
 * SocketFd. Bind creates the socket, applies the options, binds, reads back the address actually
 * bound and hands the descriptor to SocketFd::Adopt; Listen parses a host:port text and calls
 * Bind. ReadFrom and WriteTo try the system call without blocking and, on EAGAIN, wait through
 * WaitFor for readiness, the deadline or Close, then try again. The closed state is checked after
 * every system call, so a Close during a call decides its result.
 */
#include "net/udp.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "net/detail/socket.h"

namespace velkaro::net {

using detail::ErrnoText;
using detail::SocketFd;

namespace {

Error SockError(std::string_view op, const SocketAddr& local, int err) {
  return Errorf("listen udp {}: {}: {}", local.String(), op, ErrnoText(err));
}

}  // namespace

Result<std::shared_ptr<UdpSocket>> UdpSocket::Bind(const SocketAddr& local,
                                                   const UdpOptions& options) {
  const bool v6 = !local.ip.Is4();
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SockError("socket", local, errno));
  // errno is saved before close, which may overwrite it.
  auto fail = [&](std::string_view op) {
    int err = errno;
    close(fd);
    return Fail(SockError(op, local, err));
  };
  int one = 1;
  if (options.reuse_addr && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
    return fail("setsockopt");
  }
  if (options.broadcast && setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one)) != 0) {
    return fail("setsockopt");
  }
  if (!options.device.empty() && setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, options.device.data(),
                                            static_cast<socklen_t>(options.device.size())) != 0) {
    return fail("setsockopt");
  }
  if (v6) {
    // 0 makes "::" dual-stack, 1 keeps a specific IPv6 address IPv6-only; the result is not
    // checked, so the system default stays if the call fails.
    int only = local.ip.IsUnspecified() ? 0 : 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof(only));
  }
  sockaddr_storage sa{};
  socklen_t len = detail::ToSockaddr(local, v6, &sa);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) return fail("bind");
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof(bound);
  // Falls back to the requested address if getsockname fails; otherwise a requested port 0 is
  // replaced by the port the kernel chose.
  SocketAddr actual = local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len) == 0) {
    actual = detail::FromSockaddr(bound);
  }
  auto sock = SocketFd::Adopt(fd);
  if (!sock) return Fail(Errorf("listen udp {}: {}", local.String(), sock.error().Message()));
  return std::shared_ptr<UdpSocket>(new UdpSocket(std::move(*sock), actual, v6));
}

Result<std::shared_ptr<UdpSocket>> UdpSocket::Listen(std::string_view address,
                                                     const UdpOptions& options) {
  auto split = SplitHostPort(address);
  if (!split) return Fail(Errorf("listen udp {}: {}", address, split.error().Message()));
  if (split->first.empty()) {
    auto port = ParsePort(split->second);
    if (!port) return Fail(Errorf("listen udp {}: {}", address, port.error().Message()));
    return Bind(SocketAddr{IP::FromV4(0, 0, 0, 0), *port, 0}, options);
  }
  auto local = SocketAddr::Parse(address);
  if (!local) return Fail(Errorf("listen udp {}: {}", address, local.error().Message()));
  return Bind(*local, options);
}

UdpSocket::UdpSocket(std::unique_ptr<SocketFd> sock, SocketAddr local, bool v6)
    : sock_(std::move(sock)), local_(local), local_text_(local.String()), v6_(v6) {}

UdpSocket::~UdpSocket() = default;

Error UdpSocket::OpError(std::string_view op, const Error& cause) const {
  return Wrapf(cause, "{} udp {}: {}", op, local_text_, cause.Message());
}

Result<Datagram> UdpSocket::ReadFrom(std::span<char> buf) {
  auto use = sock_->Enter();
  if (!use) return Fail(OpError("read", ErrClosed));
  for (;;) {
    if (sock_->Closed()) return Fail(OpError("read", ErrClosed));
    if (sock_->Expired(detail::kRead)) return Fail(OpError("read", ErrTimeout));
    sockaddr_storage sa{};
    socklen_t len = sizeof(sa);
    // MSG_TRUNC makes recvfrom return the datagram's full length: a 1500-byte datagram read into
    // 1024 bytes gives n = 1500, reported as 1024, and the rest is lost.
    ssize_t n = recvfrom(sock_->fd(), buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC,
                         reinterpret_cast<sockaddr*>(&sa), &len);
    if (n >= 0) {
      // A datagram received after Close is dropped and the read reports ErrClosed.
      if (sock_->Closed()) return Fail(OpError("read", ErrClosed));
      return Datagram{std::min(static_cast<std::size_t>(n), buf.size()), detail::FromSockaddr(sa)};
    }
    int err = errno;
    if (sock_->Closed()) return Fail(OpError("read", ErrClosed));
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      return Fail(Errorf("read udp {}: recvfrom: {}", local_text_, ErrnoText(err)));
    }
    switch (sock_->WaitFor(detail::kRead, POLLIN)) {
      case SocketFd::Wait::kClosed:
        return Fail(OpError("read", ErrClosed));
      case SocketFd::Wait::kTimeout:
        return Fail(OpError("read", ErrTimeout));
      case SocketFd::Wait::kReady:
        break;
    }
  }
}

Result<void> UdpSocket::WriteTo(std::string_view data, const SocketAddr& to) {
  auto fail_op = [&](const Error& cause) {
    return Fail(Wrapf(cause, "write udp {}->{}: {}", local_text_, to.String(), cause.Message()));
  };
  auto use = sock_->Enter();
  if (!use) return fail_op(ErrClosed);
  // An IPv4 socket cannot reach an IPv6 destination, so the send is refused before any system
  // call.
  if (!v6_ && !to.ip.Is4()) {
    return Fail(Errorf("write udp {}->{}: address family not supported by protocol", local_text_,
                       to.String()));
  }
  sockaddr_storage sa{};
  socklen_t len = detail::ToSockaddr(to, v6_, &sa);
  for (;;) {
    if (sock_->Closed()) return fail_op(ErrClosed);
    if (sock_->Expired(detail::kWrite)) return fail_op(ErrTimeout);
    // MSG_NOSIGNAL turns a broken send into an errno instead of SIGPIPE; a non-negative result
    // means the whole datagram was taken.
    ssize_t n = sendto(sock_->fd(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                       reinterpret_cast<sockaddr*>(&sa), len);
    if (n >= 0) return {};
    int err = errno;
    if (sock_->Closed()) return fail_op(ErrClosed);
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      return Fail(Errorf("write udp {}->{}: sendto: {}", local_text_, to.String(), ErrnoText(err)));
    }
    // The send buffer is full: writers take turns waiting for room.
    std::lock_guard lock(write_mu_);
    // The lock lives only for this loop round, so it is released before sendto is retried.
    switch (sock_->WaitFor(detail::kWrite, POLLOUT)) {
      case SocketFd::Wait::kClosed:
        return fail_op(ErrClosed);
      case SocketFd::Wait::kTimeout:
        return fail_op(ErrTimeout);
      case SocketFd::Wait::kReady:
        break;
    }
  }
}

void UdpSocket::Close() { sock_->Close(); }

bool UdpSocket::Closed() const { return sock_->Closed(); }

void UdpSocket::SetReadDeadline(Deadline d) { sock_->SetDeadline(detail::kRead, d); }

void UdpSocket::SetWriteDeadline(Deadline d) { sock_->SetDeadline(detail::kWrite, d); }

}  // namespace velkaro::net
