// Connections: the one interface every byte stream of the program goes through.
//
// Rule of src/net: sockets, addresses, name resolution and TLS. Depends on src/base and
// src/crypto only; used by the tunnel, the vehicle endpoints, the relay and the desktop
// application. Only this folder includes socket headers.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace velkaro::net {

using Deadline = std::optional<Clock::time_point>;  // nullopt: no deadline

// A byte stream. Thread rules: one task reads while any number of tasks write (writes are
// serialised by the caller or by the implementation, see the concrete class); Close and the
// deadline setters may be called from any thread at any time.
class Conn {
 public:
  virtual ~Conn() = default;

  // Reads at least one byte into `buf`. Errors: ErrEOF at the end of the stream, an error that
  // wraps ErrTimeout once the read deadline passed, one that wraps ErrClosed after Close.
  virtual Result<std::size_t> Read(std::span<char> buf) = 0;
  // Writes every byte or fails (ErrTimeout past the write deadline, ErrClosed after Close).
  virtual Result<void> Write(std::string_view data) = 0;
  // Idempotent; unblocks a pending Read or Write at once.
  virtual void Close() = 0;

  virtual void SetReadDeadline(Deadline d) = 0;
  virtual void SetWriteDeadline(Deadline d) = 0;
  void SetDeadline(Deadline d) {
    SetReadDeadline(d);
    SetWriteDeadline(d);
  }

  // host:port texts ("127.0.0.1:13400", "[::1]:13500"); empty when there is none.
  virtual std::string RemoteAddr() const = 0;
  virtual std::string LocalAddr() const = 0;
};

using ConnPtr = std::shared_ptr<Conn>;

// Fills `buf` completely. ErrEOF when the stream ended before the first byte, ErrUnexpectedEOF
// when it ended after some bytes, otherwise the read error.
Result<void> ReadFull(Conn& conn, std::span<char> buf);

}  // namespace velkaro::net
