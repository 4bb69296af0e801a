// UDP sockets: vehicle identification requests, announcements and forwarded datagrams.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "net/addr.h"
#include "net/conn.h"

namespace velkaro::net {

namespace detail {
class SocketFd;
}

struct UdpOptions {
  // SO_REUSEADDR: several sockets may share the port (a listener beside a sender on 13400).
  bool reuse_addr = false;
  // SO_BROADCAST: allows sending to broadcast addresses.
  bool broadcast = false;
  // SO_BINDTODEVICE: only this interface (needs the right to use raw sockets); empty: any.
  std::string device{};
};

struct Datagram {
  std::size_t size = 0;  // bytes placed in the buffer (a longer datagram is cut)
  SocketAddr from;
};

// A bound UDP socket. Thread rules: one reader; any number of writers (each WriteTo sends one
// whole datagram); Close and the deadline setters from any thread, Close unblocking the reader
// at once ("use of closed network connection", wraps ErrClosed).
class UdpSocket {
 public:
  // Binds to `local`. An IPv4 address (also 0.0.0.0) gives an IPv4 socket; an IPv6 address an
  // IPv6 one, dual-stack when it is "::".
  static Result<std::shared_ptr<UdpSocket>> Bind(const SocketAddr& local,
                                                 const UdpOptions& options = {});
  // Binds to "host:port" with an IP literal host; an empty host means 0.0.0.0.
  static Result<std::shared_ptr<UdpSocket>> Listen(std::string_view address,
                                                   const UdpOptions& options = {});
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // The next datagram; errors wrap ErrTimeout past the read deadline, ErrClosed after Close.
  Result<Datagram> ReadFrom(std::span<char> buf);
  // Sends `data` as one datagram to `to`.
  Result<void> WriteTo(std::string_view data, const SocketAddr& to);
  void Close();
  bool Closed() const;
  void SetReadDeadline(Deadline d);
  void SetWriteDeadline(Deadline d);
  const SocketAddr& LocalAddr() const { return local_; }

 private:
  UdpSocket(std::unique_ptr<detail::SocketFd> sock, SocketAddr local, bool v6);
  Error OpError(std::string_view op, const Error& cause) const;

  std::unique_ptr<detail::SocketFd> sock_;
  std::mutex write_mu_;  // one writer waits for room at a time
  SocketAddr local_;
  std::string local_text_;
  bool v6_;
};

using UdpSocketPtr = std::shared_ptr<UdpSocket>;

}  // namespace velkaro::net
