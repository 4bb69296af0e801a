// An in-memory connected pair of Conns, for unit tests of code that talks over a Conn.
//
// Behaves like a TCP connection on loopback: bytes written on one end are read on the other in
// order; a bounded buffer per direction makes a writer wait while the peer does not read;
// deadlines give errors wrapping ErrTimeout; Close gives ErrClosed on this end and EOF on the
// other (after the buffered bytes); Reset makes both ends fail with "connection reset by peer".
// Thread rules: like TcpConn — one reader and any number of writers per end (whole writes are
// serialised, so concurrent Writes never interleave), Close, Reset and the deadline setters from
// any thread at any time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "net/conn.h"

namespace velkaro::test {

struct PipeOptions {
  // Bytes one direction holds before a Write waits for the reader (at least 1).
  std::size_t capacity = 1 << 20;
  // Address texts of the first and the second end.
  std::string first_addr = "pipe:1";
  std::string second_addr = "pipe:2";
};

class PipeConn : public net::Conn {
 public:
  struct Shared;
  PipeConn(std::shared_ptr<Shared> shared, int side);
  ~PipeConn() override;  // closes this end
  PipeConn(const PipeConn&) = delete;
  PipeConn& operator=(const PipeConn&) = delete;

  Result<std::size_t> Read(std::span<char> buf) override;
  Result<void> Write(std::string_view data) override;
  void Close() override;
  void SetReadDeadline(net::Deadline d) override;
  void SetWriteDeadline(net::Deadline d) override;
  std::string RemoteAddr() const override;
  std::string LocalAddr() const override;

  // Breaks the connection for both ends: pending and later calls on either end fail with
  // "connection reset by peer" (a call on an end that was closed still reports ErrClosed).
  void Reset();
  // True once Close was called on this end.
  bool Closed() const;
  // Bytes written by the peer that this end has not read yet.
  std::size_t Buffered() const;

 private:
  std::shared_ptr<Shared> shared_;
  int side_;  // 0 or 1
};

using PipePtr = std::shared_ptr<PipeConn>;

// Two connected ends: what the first writes, the second reads, and the other way round.
std::pair<PipePtr, PipePtr> PipePair(const PipeOptions& options = {});

}  // namespace velkaro::test
