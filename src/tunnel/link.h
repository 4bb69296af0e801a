// The tunnel: framed link, session set-up, multiplexer and file transfer between the car side
// and the diag side.
//
// Rule of src/tunnel: depends on src/base, src/crypto, src/net, src/platform, src/config and
// src/status; used by the vehicle endpoints and the desktop application. Nothing here knows what
// a vehicle is: the sides plug in through tunnel::Handler.
//
// This header: the Link, a framed, buffered wrapper around an end-to-end connection. Frame on
// the wire (big-endian): type (1 byte), channel id (4 bytes), payload length (4 bytes, at most
// 1 MiB), payload.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/conn.h"
#include "status/status.h"

namespace velkaro::tunnel {

inline constexpr std::size_t kFrameHeaderSize = 9;
// Largest payload of one frame. It bounds what a peer can make us allocate for one frame.
inline constexpr std::size_t kMaxFramePayload = 1 << 20;
// Each frame must arrive (or leave) within this time. The multiplexer pings every 3 s, so a
// live but idle peer never gets near it.
inline constexpr Duration kFrameTimeout = std::chrono::seconds(15);
// Size of the read and write buffers.
inline constexpr std::size_t kLinkBufferSize = 64 * 1024;

// "frame too large": a payload above kMaxFramePayload, on either side.
extern const Error ErrFrameTooLarge;

struct LinkOptions {
  Duration read_timeout = kFrameTimeout;
  Duration write_timeout = kFrameTimeout;
  // Payload byte counters to feed; nullptr means the process's (status::Counters()).
  status::ByteCounters* counters = nullptr;
};

struct Frame {
  std::uint8_t type = 0;
  std::uint32_t id = 0;
  // A buffer of its own: the caller may keep it.
  std::string payload;
};

// Thread rules: Send from any thread (whole frames are serialised); Recv from one reader task
// only; Close from any thread at any time (it makes a blocked Send or Recv fail).
class Link {
 public:
  explicit Link(net::ConnPtr conn, LinkOptions options = {});
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Sends one frame whose payload is the concatenation of `parts`, without joining them first.
  // ErrFrameTooLarge sends nothing. After a write error every later Send fails with it: a frame
  // may have been cut, so the stream is no longer usable.
  template <typename... Parts>
  Result<void> Send(std::uint8_t type, std::uint32_t id, const Parts&... parts) {
    const std::array<std::string_view, sizeof...(Parts)> views{std::string_view(parts)...};
    return SendParts(type, id, views);
  }
  Result<void> SendParts(std::uint8_t type, std::uint32_t id,
                         std::span<const std::string_view> parts);

  // The next frame. A header announcing more than kMaxFramePayload fails with ErrFrameTooLarge
  // before anything is allocated. Any error is final: later calls return it again, since the
  // reader may have stopped inside a frame.
  Result<Frame> Recv();

  void Close();

  net::Conn& Conn() const { return *conn_; }

 private:
  Result<void> ReadFull(char* dst, std::size_t n);
  void WriteBuffered(std::string_view data);
  Result<void> Flush();

  const net::ConnPtr conn_;
  const LinkOptions options_;
  status::ByteCounters* const counters_;

  // Reader side: Recv's task only.
  std::vector<char> rbuf_;
  std::size_t rpos_ = 0;
  std::size_t rend_ = 0;
  std::optional<Error> rerr_;

  std::mutex wmu_;  // one whole frame at a time
  std::string wbuf_;
  std::optional<Error> werr_;
};

using LinkPtr = std::shared_ptr<Link>;

inline LinkPtr NewLink(net::ConnPtr conn, LinkOptions options = {}) {
  return std::make_shared<Link>(std::move(conn), options);
}

}  // namespace velkaro::tunnel
