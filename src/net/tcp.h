// TCP connections, dialing and listening.
//
// Texts of errors keep the words callers look for: "dial tcp 127.0.0.1:1: connect: connection
// refused", "read tcp 127.0.0.1:5->127.0.0.1:6: i/o timeout" (wraps ErrTimeout), "... use of
// closed network connection" (wraps ErrClosed), ErrEOF itself at the end of a stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/addr.h"
#include "net/conn.h"

namespace velkaro::net {

namespace detail {
class SocketFd;
}

class Resolver;

inline constexpr Duration kDefaultConnectTimeout = std::chrono::seconds(10);
// Keep-alive period of dialed connections unless the caller says otherwise, the common default
// of dialers on this kind of network.
inline constexpr Duration kDefaultKeepAlive = std::chrono::seconds(15);

// A TCP connection. Nagle's algorithm is off (request/response traffic would stall ~40 ms).
// Thread rules: one reader, any number of writers (whole Writes are serialised, never
// interleaved), Close / deadline setters / SetKeepAlive from any thread at any time.
class TcpConn final : public Conn {
 public:
  // Takes a connected socket (made non-blocking and close-on-exec by the caller).
  static Result<std::shared_ptr<TcpConn>> Adopt(int fd);
  // Inside src/net: takes a connected socket already wrapped.
  static std::shared_ptr<TcpConn> FromSocket(std::unique_ptr<detail::SocketFd> sock);
  ~TcpConn() override;

  Result<std::size_t> Read(std::span<char> buf) override;
  Result<void> Write(std::string_view data) override;
  void Close() override;
  void SetReadDeadline(Deadline d) override;
  void SetWriteDeadline(Deadline d) override;
  std::string RemoteAddr() const override { return remote_text_; }
  std::string LocalAddr() const override { return local_text_; }

  const SocketAddr& RemoteSocketAddr() const { return remote_; }
  const SocketAddr& LocalSocketAddr() const { return local_; }

  // TCP keep-alive probes after `period` of silence and then every `period`; zero or less
  // turns them off.
  Result<void> SetKeepAlive(Duration period);

 private:
  TcpConn(std::unique_ptr<detail::SocketFd> sock, SocketAddr local, SocketAddr remote);
  Error OpError(std::string_view op, const Error& cause) const;
  Error OpErrno(std::string_view op, int err) const;

  std::unique_ptr<detail::SocketFd> sock_;
  std::mutex write_mu_;  // one whole Write at a time
  SocketAddr local_, remote_;
  std::string local_text_, remote_text_;
};

struct DialOptions {
  // Limit for each connection attempt (the context's deadline also applies). With several
  // addresses each attempt gets a share of the time left, at least 2 s.
  Duration connect_timeout = kDefaultConnectTimeout;
  // Keep-alive period; zero or less: off.
  Duration keep_alive = kDefaultKeepAlive;
  // Limit for resolving a host name.
  Duration resolve_timeout = std::chrono::seconds(5);
  // Local address to connect from: an IP literal, optionally with a port ("192.168.1.5",
  // "127.0.1.7:0"); empty: the system chooses.
  std::string bind{};
  // Resolver for host names; null: Resolver::Default().
  Resolver* resolver = nullptr;
};

// Connects to "host:port" ("127.0.0.1:13400", "[::1]:13500", "relay.example:13500"). A host
// name is resolved and its addresses are tried in order. Cancelling `ctx` ends the attempt at
// once ("operation was canceled", wraps ErrCanceled). Any thread.
Result<std::shared_ptr<TcpConn>> Dial(const Context& ctx, std::string_view address,
                                      const DialOptions& options = {});
// Connects to one address.
Result<std::shared_ptr<TcpConn>> DialAddr(const Context& ctx, const SocketAddr& address,
                                          const DialOptions& options = {});

// A listening TCP socket. Accept from one or more threads; Close from any thread unblocks
// them ("use of closed network connection", wraps ErrClosed).
class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The next connection (Nagle off, no keep-alive unless the caller sets it).
  Result<std::shared_ptr<TcpConn>> Accept();
  void Close();
  // "[::]:13500", "127.0.0.1:40123".
  std::string Addr() const { return addr_text_; }
  const SocketAddr& SocketAddress() const { return addr_; }
  std::uint16_t Port() const { return addr_.port; }

 private:
  friend Result<std::shared_ptr<Listener>> Listen(std::string_view address);
  Listener(std::unique_ptr<detail::SocketFd> sock, SocketAddr addr);

  std::unique_ptr<detail::SocketFd> sock_;
  std::mutex accept_mu_;  // one waiter at a time
  SocketAddr addr_;
  std::string addr_text_;
};

using ListenerPtr = std::shared_ptr<Listener>;

// Listens on "host:port". An empty host (":13500") means every address, IPv6 and IPv4 alike
// where the system has IPv6; port 0 picks a free port. A host name is resolved (IPv4 first).
// SO_REUSEADDR is set, so a restarted program takes its port back at once.
Result<ListenerPtr> Listen(std::string_view address);

}  // namespace velkaro::net
