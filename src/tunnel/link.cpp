/*
 * Carries framed messages over one connection. Each frame is a type byte, a 4-byte big-endian id
 * and a 4-byte big-endian payload length, followed by the payload. SendParts writes a frame under
 * wmu_ through the wbuf_ buffer. The first write error is kept in werr_ and fails every later
 * send. Recv reads through rbuf_ via ReadFull, and its first error, kept in rerr_, fails every
 * later receive the same way.
 */
#include "tunnel/link.h"

#include <algorithm>
#include <cstring>

namespace velkaro::tunnel {

const Error ErrFrameTooLarge = Error::New("frame too large");

namespace {

void PutU32(char* p, std::uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

std::uint32_t GetU32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) |
         std::uint32_t{u[3]};
}

}  // namespace

// Without counters in the options, traffic is added to the process-wide status counters.
Link::Link(net::ConnPtr conn, LinkOptions options)
    : conn_(std::move(conn)),
      options_(options),
      counters_(options.counters != nullptr ? options.counters : &status::Counters()),
      rbuf_(kLinkBufferSize) {
  wbuf_.reserve(kLinkBufferSize);
}

Result<void> Link::SendParts(std::uint8_t type, std::uint32_t id,
                             std::span<const std::string_view> parts) {
  // The size is checked while summing, so an oversized frame fails before any byte is written.
  std::size_t total = 0;
  for (auto part : parts) {
    total += part.size();
    if (total > kMaxFramePayload) return Fail(ErrFrameTooLarge);
  }
  char header[kFrameHeaderSize];
  header[0] = static_cast<char>(type);
  PutU32(header + 1, id);
  PutU32(header + 5, static_cast<std::uint32_t>(total));

  // The header and all parts go out under one lock, so frames from different threads never
  // interleave.
  std::lock_guard lock(wmu_);
  conn_->SetWriteDeadline(Clock::now() + options_.write_timeout);
  WriteBuffered(std::string_view(header, sizeof header));
  for (auto part : parts) WriteBuffered(part);
  // Counted whatever the flush gives: the figure is what the tunnel was asked to carry.
  counters_->tx.fetch_add(static_cast<std::int64_t>(total), std::memory_order_relaxed);
  return Flush();
}

void Link::WriteBuffered(std::string_view data) {
  while (!data.empty() && !werr_) {
    // A block at least as large as the buffer goes out directly instead of through a copy.
    if (wbuf_.empty() && data.size() >= kLinkBufferSize) {
      if (auto r = conn_->Write(data); !r) werr_ = r.error();
      return;
    }
    std::size_t n = std::min(kLinkBufferSize - wbuf_.size(), data.size());
    wbuf_.append(data.substr(0, n));
    data.remove_prefix(n);
    // The result is ignored here because a failure sets werr_. That ends this loop, and SendParts'
    // final Flush returns the error.
    if (wbuf_.size() == kLinkBufferSize) (void)Flush();
  }
}

Result<void> Link::Flush() {
  if (werr_) return Fail(*werr_);
  if (wbuf_.empty()) return {};
  auto r = conn_->Write(wbuf_);
  // The buffer is emptied even when the write fails; the error stays in werr_.
  wbuf_.clear();
  if (!r) {
    werr_ = r.error();
    return Fail(*werr_);
  }
  return {};
}

Result<void> Link::ReadFull(char* dst, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    if (rpos_ < rend_) {
      std::size_t take = std::min(rend_ - rpos_, n - got);
      std::memcpy(dst + got, rbuf_.data() + rpos_, take);
      rpos_ += take;
      got += take;
      continue;
    }
    // Large remainders are read straight into the destination.
    std::span<char> into =
        (n - got >= rbuf_.size()) ? std::span<char>(dst + got, n - got) : std::span<char>(rbuf_);
    auto r = conn_->Read(into);
    if (!r) {
      // EOF after some bytes of this read becomes ErrUnexpectedEOF. EOF before any byte stays
      // ErrEOF.
      if (got > 0 && Is(r.error(), ErrEOF)) return Fail(ErrUnexpectedEOF);
      return Fail(r.error());
    }
    // The span's address tells whether the read went into rbuf_ or straight into the destination.
    if (into.data() == rbuf_.data()) {
      rpos_ = 0;
      rend_ = *r;
    } else {
      got += *r;
    }
  }
  return {};
}

Result<Frame> Link::Recv() {
  if (rerr_) return Fail(*rerr_);
  conn_->SetReadDeadline(Clock::now() + options_.read_timeout);
  char header[kFrameHeaderSize];
  if (auto r = ReadFull(header, sizeof header); !r) {
    rerr_ = r.error();
    return Fail(*rerr_);
  }
  Frame f;
  f.type = static_cast<std::uint8_t>(header[0]);
  f.id = GetU32(header + 1);
  std::uint32_t length = GetU32(header + 5);
  // Checked before allocation, so the length field can never make Recv allocate more than
  // kMaxFramePayload bytes.
  if (length > kMaxFramePayload) {
    rerr_ = ErrFrameTooLarge;
    return Fail(*rerr_);
  }
  Result<void> read;
  // Filled straight from the connection, without zeroing it first. The operation uses `length`
  // rather than its size argument: GCC 12's library may pass a larger, rounded-up size there.
  f.payload.resize_and_overwrite(length, [&](char* p, std::size_t) -> std::size_t {
    read = ReadFull(p, length);
    // On a failed read the payload is left empty, and the saved error is returned below.
    return read ? length : 0;
  });
  if (!read) {
    rerr_ = read.error();
    return Fail(*rerr_);
  }
  // Only complete frames are counted.
  counters_->rx.fetch_add(length, std::memory_order_relaxed);
  return f;
}

void Link::Close() { conn_->Close(); }

}  // namespace velkaro::tunnel
