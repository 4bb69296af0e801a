/*
 * Implements TCP on non-blocking sockets held by detail::SocketFd. Read, Write, Accept and connect
 * each call Enter first. They then loop on a non-blocking system call and, on EAGAIN, wait with
 * WaitFor on one direction's deadline. A Close from another thread ends that wait as kClosed. Dial
 * splits and checks the address, resolves a host name through a Resolver, then tries each address
 * with DialOne. Each attempt gets a share of the overall deadline, and a cancel hook closes the
 * socket. Listen opens a bound, listening socket, and Accept wraps each new socket with
 * TcpConn::Adopt.
 */
#include "net/tcp.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "base/format.h"
#include "net/detail/socket.h"
#include "net/resolve.h"

namespace velkaro::net {

using detail::ErrnoText;
using detail::SocketFd;

namespace {

// The least time an attempt gets while later addresses remain, unless less than that is left
// overall.
constexpr Duration kMinAttemptShare = std::chrono::seconds(2);

// Unsent bytes the kernel may hold for a connection. Beyond this a writer waits in our code, so
// a small frame (a diagnostic request) queues behind at most this much bulk data (a file)
// instead of the several megabytes an auto-tuned send buffer holds on a slow link. Bytes in
// flight are not limited by it, so throughput stays.
constexpr int kNotSentLowWater = 128 * 1024;

void SetNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  int lowat = kNotSentLowWater;
  setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof(lowat));
}

Result<void> KeepAlive(int fd, Duration period) {
  // Zero or a negative period turns probes off and returns before any timing is set.
  int on = period > Duration::zero() ? 1 : 0;
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0) {
    return Fail(Errorf("setsockopt: {}", ErrnoText(errno)));
  }
  if (!on) return {};
  // Whole seconds, rounded up: the kernel counts in seconds.
  auto secs = std::chrono::ceil<std::chrono::seconds>(period).count();
  // Clamped to at least 1 and at most 32767 seconds. For example, 1500 ms rounds up to 2 and 300
  // ms becomes 1.
  int s = static_cast<int>(std::clamp<long long>(secs, 1, 32767));
  // Idle time and interval take the same value: the first probe comes after s seconds of silence,
  // then one every s seconds.
  if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &s, sizeof(s)) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &s, sizeof(s)) != 0) {
    return Fail(Errorf("setsockopt: {}", ErrnoText(errno)));
  }
  return {};
}

SocketAddr LocalOf(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof(sa);
  // A failed call yields a default SocketAddr instead of an error.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return {};
  return detail::FromSockaddr(sa);
}

SocketAddr RemoteOf(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof(sa);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return {};
  return detail::FromSockaddr(sa);
}

// An empty Deadline means no limit, so the other one wins.
Deadline EarlierOf(Deadline a, Deadline b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

// ---- TcpConn ----

Result<std::shared_ptr<TcpConn>> TcpConn::Adopt(int fd) {
  auto sock = SocketFd::Adopt(fd);
  if (!sock) return Fail(sock.error());
  return FromSocket(std::move(*sock));
}

std::shared_ptr<TcpConn> TcpConn::FromSocket(std::unique_ptr<SocketFd> sock) {
  // The descriptor is read before sock is moved into the connection.
  int fd = sock->fd();
  SetNoDelay(fd);
  SocketAddr local = LocalOf(fd);
  SocketAddr remote = RemoteOf(fd);
  // Uses new because the constructor is private and make_shared could not reach it.
  return std::shared_ptr<TcpConn>(new TcpConn(std::move(sock), local, remote));
}

TcpConn::TcpConn(std::unique_ptr<SocketFd> sock, SocketAddr local, SocketAddr remote)
    : sock_(std::move(sock)),
      local_(local),
      remote_(remote),
      local_text_(local.String()),
      remote_text_(remote.String()) {}

TcpConn::~TcpConn() = default;

Error TcpConn::OpError(std::string_view op, const Error& cause) const {
  return Wrapf(cause, "{} tcp {}->{}: {}", op, local_text_, remote_text_, cause.Message());
}

Error TcpConn::OpErrno(std::string_view op, int err) const {
  // op appears twice, e.g. "read tcp A->B: read: " followed by the errno text.
  return Errorf("{} tcp {}->{}: {}: {}", op, local_text_, remote_text_, op, ErrnoText(err));
}

Result<std::size_t> TcpConn::Read(std::span<char> buf) {
  // Enter fails once the socket is closed. Holding its result covers the whole call.
  auto use = sock_->Enter();
  if (!use) return Fail(OpError("read", ErrClosed));
  for (;;) {
    if (sock_->Closed()) return Fail(OpError("read", ErrClosed));
    // Checked before each attempt, so a passed deadline fails the read even when data is waiting.
    if (sock_->Expired(detail::kRead)) return Fail(OpError("read", ErrTimeout));
    // An empty buffer returns 0 only after the checks, so 0 never means end of stream.
    if (buf.empty()) return 0;
    ssize_t n = recv(sock_->fd(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) return static_cast<std::size_t>(n);
    int err = errno;
    // Closed is checked before errno, so a Close racing with recv reads as ErrClosed rather than
    // as a system error.
    if (sock_->Closed()) return Fail(OpError("read", ErrClosed));
    // The peer closed its side; ErrEOF is returned bare, not wrapped in the connection text.
    if (n == 0) return Fail(ErrEOF);
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return Fail(OpErrno("read", err));
    // On kReady the loop retries recv.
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

Result<void> TcpConn::Write(std::string_view data) {
  auto use = sock_->Enter();
  if (!use) return Fail(OpError("write", ErrClosed));
  // Held across sends and waits alike, so a second writer starts only after the first has finished
  // its data or failed.
  std::lock_guard lock(write_mu_);
  for (;;) {
    if (sock_->Closed()) return Fail(OpError("write", ErrClosed));
    // Checked on every pass, so a write can time out after part of the data has gone out.
    if (sock_->Expired(detail::kWrite)) return Fail(OpError("write", ErrTimeout));
    if (data.empty()) return {};
    // MSG_NOSIGNAL turns a broken connection into EPIPE instead of a SIGPIPE signal.
    ssize_t n = send(sock_->fd(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      // Partial sends shrink the view. With 300 KB and 128 KB accepted, 172 KB is left for the
      // next pass.
      data.remove_prefix(static_cast<std::size_t>(n));
      // Every byte went out: a Close that came meanwhile does not undo that.
      if (data.empty()) return {};
      continue;
    }
    int err = errno;
    if (sock_->Closed()) return Fail(OpError("write", ErrClosed));
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return Fail(OpErrno("write", err));
    switch (sock_->WaitFor(detail::kWrite, POLLOUT)) {
      case SocketFd::Wait::kClosed:
        return Fail(OpError("write", ErrClosed));
      case SocketFd::Wait::kTimeout:
        return Fail(OpError("write", ErrTimeout));
      case SocketFd::Wait::kReady:
        break;
    }
  }
}

void TcpConn::Close() { sock_->Close(); }

void TcpConn::SetReadDeadline(Deadline d) { sock_->SetDeadline(detail::kRead, d); }

void TcpConn::SetWriteDeadline(Deadline d) { sock_->SetDeadline(detail::kWrite, d); }

Result<void> TcpConn::SetKeepAlive(Duration period) {
  auto use = sock_->Enter();
  if (!use) return Fail(OpError("set", ErrClosed));
  auto r = KeepAlive(sock_->fd(), period);
  // This error names only the local address.
  if (!r) return Fail(Errorf("set tcp {}: {}", local_text_, r.error().Message()));
  return {};
}

// ---- Dial ----

namespace {

Result<std::optional<SocketAddr>> ParseBind(std::string_view bind) {
  if (bind.empty()) return std::optional<SocketAddr>();
  // A bare IP gets port 0, so the system picks the local port.
  if (auto ip = ParseIP(bind)) return std::optional<SocketAddr>(SocketAddr{*ip, 0, 0});
  auto addr = SocketAddr::Parse(bind);
  if (!addr) return Fail(Errorf("local address {}: not an IP address", Quote(bind)));
  return std::optional<SocketAddr>(*addr);
}

// One connection attempt to `to`, ending at `deadline` or when `ctx` is cancelled.
Result<std::shared_ptr<TcpConn>> DialOne(const Context& ctx, const SocketAddr& to,
                                         const std::optional<SocketAddr>& from, Deadline deadline,
                                         const DialOptions& options) {
  const std::string target = to.String();
  auto fail = [&](std::string_view why) { return Fail(Errorf("dial tcp {}: {}", target, why)); };
  auto fail_errno = [&](std::string_view op, int err) {
    return Fail(Errorf("dial tcp {}: {}: {}", target, op, ErrnoText(err)));
  };
  auto fail_timeout = [&] {
    return Fail(Wrapf(ErrTimeout, "dial tcp {}: {}", target, ErrTimeout.Message()));
  };
  auto fail_ctx = [&] {
    // A context that ended by its own deadline reads as a timeout, matching the per-attempt limit.
    if (Is(ctx.Err(), ErrDeadlineExceeded)) return fail_timeout();
    return Fail(Wrapf(ErrCanceled, "dial tcp {}: operation was canceled", target));
  };
  if (ctx.Done()) return fail_ctx();
  if (from && from->ip.Is4() != to.ip.Is4()) return fail("mismatched local address type");

  const bool v6 = !to.ip.Is4();
  // Non-blocking, so connect returns at once and the wait below can honour the deadline and
  // cancellation.
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail_errno("socket", errno);
  // From here sock owns the descriptor and closes it on every early return.
  auto adopted = SocketFd::Adopt(fd);
  if (!adopted) return fail(adopted.error().Message());
  std::unique_ptr<SocketFd> sock = std::move(*adopted);
  {
    // Cancelling closes the attempt, which wakes the wait below at once.
    OnCancel cancel(ctx, [&sock] { sock->Close(); });
    // Fails only when the socket is already closed, which here means the cancel hook ran.
    auto use = sock->Enter();
    if (!use) return fail_ctx();
    if (from) {
      int one = 1;
      // Many outgoing connections from one address (load tests) need no port of their own.
      setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof(one));
      sockaddr_storage sa{};
      socklen_t len = detail::ToSockaddr(*from, v6, &sa);
      if (bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) return fail_errno("bind", errno);
    }
    sockaddr_storage sa{};
    socklen_t len = detail::ToSockaddr(to, v6, &sa);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
      int err = errno;
      // A close by the cancel hook during connect is reported as cancellation, not as the
      // resulting errno.
      if (sock->Closed()) return fail_ctx();
      if (err != EINPROGRESS && err != EINTR) return fail_errno("connect", err);
      // A pending connect completes as writability, so the write direction carries the attempt's
      // deadline.
      sock->SetDeadline(detail::kWrite, deadline);
      switch (sock->WaitFor(detail::kWrite, POLLOUT)) {
        case SocketFd::Wait::kClosed:
          return fail_ctx();
        case SocketFd::Wait::kTimeout:
          return ctx.Done() ? fail_ctx() : fail_timeout();
        case SocketFd::Wait::kReady:
          break;
      }
      // Cleared so that the connection starts with no write deadline.
      sock->SetDeadline(detail::kWrite, std::nullopt);
      int so_error = 0;
      socklen_t so_len = sizeof(so_error);
      // SO_ERROR holds the connect outcome. If getsockopt itself fails, its errno stands in.
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len) != 0) so_error = errno;
      if (sock->Closed()) return fail_ctx();
      if (so_error != 0) return fail_errno("connect", so_error);
    }
    if (options.keep_alive > Duration::zero()) {
      if (auto r = KeepAlive(fd, options.keep_alive); !r) return fail(r.error().Message());
    }
  }
  // The hook is gone; a cancellation that came after the connect no longer matters.
  if (sock->Closed()) return fail_ctx();
  return TcpConn::FromSocket(std::move(sock));
}

}  // namespace

Result<std::shared_ptr<TcpConn>> DialAddr(const Context& ctx, const SocketAddr& address,
                                          const DialOptions& options) {
  auto from = ParseBind(options.bind);
  if (!from) return Fail(Errorf("dial tcp {}: {}", address.String(), from.error().Message()));
  // The attempt ends at connect_timeout from now or the context's deadline, whichever comes first.
  return DialOne(ctx, address, *from,
                 EarlierOf(Clock::now() + options.connect_timeout, ctx.Deadline()), options);
}

Result<std::shared_ptr<TcpConn>> Dial(const Context& ctx, std::string_view address,
                                      const DialOptions& options) {
  auto split = SplitHostPort(address);
  if (!split) return Fail(Errorf("dial tcp {}: {}", address, split.error().Message()));
  auto& [host, port_text] = *split;
  auto port = ParsePort(port_text);
  if (!port) return Fail(Errorf("dial tcp {}: {}", address, port.error().Message()));
  auto parsed_bind = ParseBind(options.bind);
  if (!parsed_bind) {
    return Fail(Errorf("dial tcp {}: {}", address, parsed_bind.error().Message()));
  }
  const std::optional<SocketAddr>& from = *parsed_bind;

  std::vector<SocketAddr> targets;
  if (host.empty()) {
    // As on the usual platform, an empty host means this computer.
    targets.push_back(SocketAddr{IP::FromV4(127, 0, 0, 1), *port, 0});
  } else if (auto literal = SocketAddr::Parse(JoinHostPort(host, port_text))) {
    targets.push_back(*literal);
  } else {
    Resolver& resolver = options.resolver ? *options.resolver : Resolver::Default();
    auto ips = resolver.Lookup(ctx, host, options.resolve_timeout);
    // The resolver's text already names the host, giving "dial tcp: lookup HOST: ...".
    if (!ips) return Fail(Wrapf(ips.error(), "dial tcp: {}", ips.error().Message()));
    for (const IP& ip : *ips) targets.push_back(SocketAddr{ip, *port, 0});
  }

  // The first argument always has a value, so overall is never empty and *overall below is valid.
  const Deadline overall = EarlierOf(Clock::now() + options.connect_timeout, ctx.Deadline());
  std::optional<Error> last;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    // The mismatch error is kept only while nothing else has failed; a later attempt's error
    // replaces it.
    if (from && from->ip.Is4() != targets[i].ip.Is4()) {
      if (!last) last = Errorf("dial tcp {}: mismatched local address type", targets[i].String());
      continue;
    }
    // Each address gets a fair share of the time left, so one that swallows packets does not
    // use up the time of the ones after it.
    Deadline deadline = overall;
    // With 10 s left and 3 addresses, the first attempt gets 3.33 s. With 3 s left and 4
    // addresses, the 0.75 s share is raised to 2 s. The last address gets whatever remains of
    // overall.
    std::size_t left = targets.size() - i;
    if (left > 1) {
      Duration remaining = *overall - Clock::now();
      Duration share = remaining / static_cast<long>(left);
      share = std::max(share, std::min(kMinAttemptShare, remaining));
      deadline = Clock::now() + share;
    }
    auto conn = DialOne(ctx, targets[i], from, deadline, options);
    if (conn) return conn;
    last = conn.error();
    // After cancellation the remaining addresses are not tried.
    if (ctx.Done()) break;
  }
  // Only when targets is empty.
  if (!last) return Fail(Errorf("dial tcp {}: no addresses", address));
  return Fail(*last);
}

// ---- Listener ----

Listener::Listener(std::unique_ptr<SocketFd> sock, SocketAddr addr)
    : sock_(std::move(sock)), addr_(addr), addr_text_(addr.String()) {}

Listener::~Listener() = default;

void Listener::Close() { sock_->Close(); }

Result<std::shared_ptr<TcpConn>> Listener::Accept() {
  auto closed = [&] {
    return Fail(Wrapf(ErrClosed, "accept tcp {}: {}", addr_text_, ErrClosed.Message()));
  };
  auto use = sock_->Enter();
  if (!use) return closed();
  for (;;) {
    if (sock_->Closed()) return closed();
    // The new socket comes out non-blocking and close-on-exec, as Adopt expects.
    int fd = accept4(sock_->fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      auto conn = TcpConn::Adopt(fd);
      if (!conn) return Fail(Errorf("accept tcp {}: {}", addr_text_, conn.error().Message()));
      return conn;
    }
    int err = errno;
    if (sock_->Closed()) return closed();
    // A connection that was reset before it was taken is simply skipped.
    if (err == EINTR || err == ECONNABORTED) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      return Fail(Errorf("accept tcp {}: accept4: {}", addr_text_, ErrnoText(err)));
    }
    // Several threads may accept; the wait is per direction, so each takes its own turn.
    std::lock_guard lock(accept_mu_);
    // Only kClosed ends the loop; any other result goes back to accept4.
    if (sock_->WaitFor(detail::kRead, POLLIN) == SocketFd::Wait::kClosed) return closed();
  }
}

namespace {

Result<int> OpenListening(const SocketAddr& addr, bool dual_stack) {
  // Dual stack always uses an IPv6 socket, even for an IPv4 address.
  const bool v6 = dual_stack || !addr.ip.Is4();
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errorf("socket: {}", ErrnoText(errno)));
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (v6) {
    int only = dual_stack ? 0 : 1;
    // With V6ONLY off, one socket takes both IPv4 and IPv6 connections; otherwise it takes IPv6
    // only.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof(only));
  }
  sockaddr_storage sa{};
  socklen_t len = detail::ToSockaddr(addr, v6, &sa);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    int err = errno;
    // No object owns the descriptor yet, so each failure closes it here.
    close(fd);
    return Fail(Errorf("bind: {}", ErrnoText(err)));
  }
  if (listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    close(fd);
    return Fail(Errorf("listen: {}", ErrnoText(err)));
  }
  return fd;
}

}  // namespace

Result<ListenerPtr> Listen(std::string_view address) {
  auto fail = [&](const Error& why) {
    return Fail(Errorf("listen tcp {}: {}", address, why.Message()));
  };
  auto split = SplitHostPort(address);
  if (!split) return fail(split.error());
  auto& [host, port_text] = *split;
  auto port = ParsePort(port_text);
  if (!port) return fail(port.error());

  SocketAddr addr{IP{}, *port, 0};
  // Starts as a failure; every branch below assigns it before it is read.
  Result<int> fd = Fail("no address");
  if (host.empty()) {
    // Tries dual stack first, so IPv4 and IPv6 clients share one socket.
    fd = OpenListening(addr, true);
    if (!fd) {
      // No IPv6 on this computer: every IPv4 address will do.
      addr.ip = IP::FromV4(0, 0, 0, 0);
      fd = OpenListening(addr, false);
    }
  } else {
    if (auto literal = SocketAddr::Parse(JoinHostPort(host, port_text))) {
      addr = *literal;
    } else {
      auto ips = Resolver::Default().Lookup(Context::Background(), host);
      if (!ips) return fail(ips.error());
      // Prefers the first IPv4 address, otherwise takes the first one returned.
      auto v4 = std::find_if(ips->begin(), ips->end(), [](const IP& ip) { return ip.Is4(); });
      addr.ip = v4 != ips->end() ? *v4 : ips->front();
    }
    fd = OpenListening(addr, false);
  }
  if (!fd) return fail(fd.error());
  // Read back after bind, so with port 0 Addr and Port report the port the system chose.
  SocketAddr bound = LocalOf(*fd);
  auto sock = SocketFd::Adopt(*fd);
  if (!sock) return fail(sock.error());
  // Listen is a friend, so it can call the private constructor.
  return ListenerPtr(new Listener(std::move(*sock), bound));
}

}  // namespace velkaro::net
