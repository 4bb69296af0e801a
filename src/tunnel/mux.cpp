/*
 * Implements the multiplexer over one Link. Run is the reader: it sends the file hello, starts the
 * pinger and the ping-echo task, then passes each frame to dispatch, which routes it to the
 * Handler, a stream's queue, the pong handler or file transfer. A stream lives in streams_ from
 * AddStream until closeStream or shutdown removes and shuts it; Attach copies the local connection
 * into the link and starts a writer task that drains the stream's queue into that connection. When
 * reading fails, Run ends transfers and streams, then joins every task.
 */
#include "tunnel/mux.h"

#include <vector>

#include "base/encoding.h"
#include "base/log.h"
#include "base/time.h"

namespace velkaro::tunnel {
namespace {

// Big-endian: bytes 0x1F 0x90 give 8080. Callers check that p holds at least 2 bytes.
std::uint16_t GetU16(std::string_view p) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(p[0]) << 8) |
                                    static_cast<unsigned char>(p[1]));
}

std::string PutU16(std::uint16_t v) {
  return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)};
}

std::int64_t GetI64(std::string_view p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return static_cast<std::int64_t>(v);
}

std::string PutI64(std::int64_t value) {
  auto v = static_cast<std::uint64_t>(value);
  std::string out(8, '\0');
  // Filled from the last byte backwards, so the most significant byte comes first.
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  return out;
}

}  // namespace

std::string hexShort(std::string_view bytes) {
  constexpr std::size_t kShown = 48;
  // A 100-byte input gives the hex of its first 48 bytes, then "... (100 байт)".
  if (bytes.size() <= kShown) return Hex(bytes);
  return Hex(bytes.substr(0, kShown)) + "... (" + std::to_string(bytes.size()) + " байт)";
}

// --- Stream ---

Stream::Stream(std::uint32_t id, std::uint16_t port, std::size_t capacity)
    : id_(id), port_(port), capacity_(capacity), done_(std::make_shared<Event>()) {}

bool Stream::Push(std::string chunk) {
  std::lock_guard lock(mu_);
  // Reported as accepted, so deliver does not treat chunks for an ended stream as overflow.
  if (ended_) return true;
  // capacity_ counts chunks, not bytes.
  if (out_.size() >= capacity_) return false;
  out_.push_back(std::move(chunk));
  cv_.notify_one();
  return true;
}

std::optional<std::string> Stream::Next() {
  std::unique_lock lock(mu_);
  // An ended stream returns nullopt even with chunks queued, which ends the writer task.
  cv_.wait(lock, [this] { return ended_ || !out_.empty(); });
  if (ended_) return std::nullopt;
  std::string chunk = std::move(out_.front());
  out_.pop_front();
  return chunk;
}

void Stream::SetConn(net::ConnPtr conn) {
  std::lock_guard lock(mu_);
  conn_ = std::move(conn);
}

void Stream::shut() {
  net::ConnPtr conn;
  std::deque<std::string> dropped;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    // The queue is freed and the connection closed outside the lock; closing it makes Attach's
    // blocked Read fail.
    dropped.swap(out_);
    conn = conn_;
    cv_.notify_all();
  }
  done_->Fire();
  if (conn) conn->Close();
}

// --- Mux ---

MuxPtr NewMux(LinkPtr link, Handler& handler, MuxOptions options) {
  // The Private tag keeps construction to NewMux, so every Mux is held by a shared_ptr.
  return std::make_shared<Mux>(Mux::Private{}, std::move(link), handler, std::move(options));
}

Mux::Mux(Private, LinkPtr link, Handler& handler, MuxOptions options)
    : link_(std::move(link)),
      h_(handler),
      options_(std::move(options)),
      board_(options_.board != nullptr ? options_.board : &status::Global()),
      files_(std::make_unique<detail::FileState>()) {}

Mux::~Mux() { tasks_.Wait(); }

std::int64_t Mux::nowNanos() const {
  return options_.now_nanos ? options_.now_nanos() : NowNanos();
}

Error Mux::Run(const Context& ctx) {
  Error err = ErrClosed;
  {
    // Closing the link makes Recv fail, so cancellation ends the reader like a read error.
    OnCancel stop(ctx, [this] { link_->Close(); });
    fileHello();
    tasks_.Spawn([this] { pinger(); });
    // Pongs leave from this task so the reader never blocks on the link's writer; Recv ends when
    // shutdown closes echoes_.
    tasks_.Spawn([this] {
      while (auto ping = echoes_.Recv(Context::Background())) {
        (void)link_->Send(FramePong, ping->id, ping->payload);
      }
    });
    for (;;) {
      auto frame = link_->Recv();
      if (!frame) {
        err = frame.error();
        break;
      }
      dispatch(std::move(*frame));
    }
    fileShutdown();
    shutdown();
  }
  tasks_.Wait();
  return err;
}

void Mux::dispatch(Frame f) {
  switch (f.type) {
    case FrameOpen:
      if (f.payload.size() < 2) return;
      h_.OnOpen(*this, f.id, GetU16(f.payload));
      return;
    case FrameData:
      deliver(f.id, std::move(f.payload));
      return;
    case FrameClose:
      // The peer sent the close, so none goes back.
      CloseStream(f.id, false);
      return;
    case FrameUDP: {
      if (f.payload.size() < 2) return;
      std::uint16_t port = GetU16(f.payload);
      f.payload.erase(0, 2);
      if (options_.verbose) {
        Log("UDP[{}] <- туннель, порт {}: {}", f.id, port, hexShort(f.payload));
      }
      h_.OnUDP(*this, f.id, port, std::move(f.payload));
      return;
    }
    case FramePing:
      // A peer that floods pings faster than the link drains them loses the surplus echoes
      // rather than growing a queue without bound.
      (void)echoes_.TrySend(std::move(f));
      return;
    case FramePong:
      // Other lengths are ignored, keeping GetI64 within its 8 bytes.
      if (f.payload.size() == 8) onPong(f.payload);
      return;
    case FrameInfo:
      h_.OnInfo(*this, std::move(f.payload));
      return;
    case FrameVehicle: {
      // "a\nb\nc" gives vehicle "a" and info "b\nc"; with no line feed the whole payload is the
      // vehicle and info is empty.
      auto lf = f.payload.find('\n');
      if (lf == std::string::npos) {
        h_.OnVehicle(*this, std::move(f.payload), std::string());
      } else {
        h_.OnVehicle(*this, f.payload.substr(0, lf), f.payload.substr(lf + 1));
      }
      return;
    }
    case FrameEth:
      h_.OnEth(*this, std::move(f.payload));
      return;
    case FrameFile:
      onFile(f.id, std::move(f.payload));
      return;
    default:
      Log("Неизвестный тип кадра {}", f.type);
      return;
  }
}

void Mux::onPong(std::string_view payload) {
  // The payload is our own clock at sending, so the peer's clock does not matter. The peer can
  // still echo any 8 bytes: the difference wraps instead of overflowing.
  auto rtt = static_cast<std::int64_t>(static_cast<std::uint64_t>(nowNanos()) -
                                       static_cast<std::uint64_t>(GetI64(payload)));
  const std::int64_t min_rtt =
      std::chrono::duration_cast<std::chrono::nanoseconds>(kMinPeerPing).count();
  // A round trip below kMinPeerPing, including a negative one from an echoed value ahead of our
  // clock, is raised to it.
  if (rtt < min_rtt) rtt = min_rtt;
  // Truncated to whole microseconds, then shown in milliseconds: 12,345,678 ns becomes 12.345.
  board_->SetPeerPing(static_cast<double>(rtt / 1000) / 1000.0);
}

void Mux::pinger() {
  for (;;) {
    // A failed send means the link is broken; closing it makes the reader's Recv fail too.
    if (!link_->Send(FramePing, 0, PutI64(nowNanos()))) {
      link_->Close();
      // A pong read before the reader noticed could still set a round trip; clear it only once
      // the Mux is down.
      done_.Wait();
      break;
    }
    // WaitFor returns true once shutdown fires done_.
    if (done_.WaitFor(options_.ping_interval)) break;
  }
  board_->SetPeerPing(0);
}

Result<void> Mux::SendInfo(std::string_view text) { return link_->Send(FrameInfo, 0, text); }

Result<void> Mux::SendVehicle(std::string_view vehicle, std::string_view info) {
  return link_->Send(FrameVehicle, 0, vehicle, std::string_view("\n"), info);
}

Result<void> Mux::SendUDP(std::uint32_t id, std::uint16_t port, std::string_view datagram) {
  if (options_.verbose) Log("UDP[{}] -> туннель, порт {}: {}", id, port, hexShort(datagram));
  return link_->Send(FrameUDP, id, PutU16(port), datagram);
}

StreamPtr Mux::AddStream(std::uint32_t id, std::uint16_t port) {
  std::lock_guard lock(mu_);
  // Refused after shutdown, so nothing is added to a table nobody will empty; refused for a live
  // id, so an open stream is never replaced.
  if (closed_ || streams_.contains(id)) return nullptr;
  StreamPtr s(new Stream(id, port, options_.stream_queue));
  streams_.emplace(id, s);
  board_->AddStreams(1);
  return s;
}

void Mux::CloseStream(std::uint32_t id, bool tell) { closeStream(id, nullptr, tell); }

void Mux::closeStream(std::uint32_t id, const Stream* expected, bool tell) {
  StreamPtr s;
  bool was_closed = false;
  {
    std::lock_guard lock(mu_);
    auto it = streams_.find(id);
    // A late caller holding an older stream whose id was reused leaves the newer one open.
    if (it == streams_.end() || (expected != nullptr && it->second.get() != expected)) return;
    s = std::move(it->second);
    streams_.erase(it);
    board_->AddStreams(-1);
    // Under mu_, so shutdown, which swaps the table under it, never shuts this stream again.
    s->shut();
    was_closed = closed_;
  }
  // After shutdown the link is closed, so no FrameClose is attempted.
  if (tell && !was_closed) (void)link_->Send(FrameClose, id);
  Log("Поток {} (порт {}) закрыт", id, s->Port());
}

void Mux::deliver(std::uint32_t id, std::string bytes) {
  StreamPtr s;
  {
    std::lock_guard lock(mu_);
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    s = it->second;
  }
  // A full queue closes this stream and tells the peer.
  if (!s->Push(std::move(bytes))) {
    Log("Поток {}: переполнение буфера, закрываю", id);
    closeStream(id, s.get(), true);
  }
}

void Mux::Attach(const StreamPtr& stream, net::ConnPtr conn) {
  const std::uint32_t id = stream->Id();
  {
    std::lock_guard lock(mu_);
    auto it = streams_.find(id);
    // A stream closed or replaced before Attach got here only closes conn and starts no writer.
    if (it == streams_.end() || it->second != stream) {
      conn->Close();
      return;
    }
    stream->SetConn(conn);
    // Started under the lock, so that Run, which takes the table under the same lock before it
    // joins the tasks, never misses a writer.
    tasks_.Spawn([this, stream, conn] {
      while (auto chunk = stream->Next()) {
        if (options_.verbose) {
          Log("TCP[{}] -> {}: {}", stream->Id(), conn->RemoteAddr(), hexShort(*chunk));
        }
        // A failed local write closes the stream and tells the peer.
        if (!conn->Write(*chunk)) {
          closeStream(stream->Id(), stream.get(), true);
          return;
        }
      }
    });
  }

  std::vector<char> buf(kStreamReadBuffer);
  for (;;) {
    // Each read of at most 64 KiB goes out as one FrameData, well under kMaxFramePayload.
    auto n = conn->Read(buf);
    if (!n) break;
    std::string_view data(buf.data(), *n);
    if (options_.verbose) Log("TCP[{}] <- {}: {}", id, conn->RemoteAddr(), hexShort(data));
    if (!link_->Send(FrameData, id, data)) break;
  }
  // Reached on EOF, a read error, a shut stream or a failed send; for a stream already closed the
  // expected check makes it a no-op.
  closeStream(id, stream.get(), true);
}

void Mux::shutdown() {
  link_->Close();
  std::map<std::uint32_t, StreamPtr> taken;
  {
    std::lock_guard lock(mu_);
    // From here AddStream returns nullptr and Attach finds no stream, so no task starts after
    // Run's final join.
    closed_ = true;
    taken.swap(streams_);
  }
  // done_ stops the pinger; closing echoes_ ends the echo task.
  done_.Fire();
  echoes_.Close();
  // Balances the +1 of each AddStream for every stream taken.
  if (!taken.empty()) board_->AddStreams(-static_cast<std::int64_t>(taken.size()));
  for (auto& [id, s] : taken) {
    s->shut();
    Log("Поток {} закрыт (туннель разорван)", id);
  }
}

}  // namespace velkaro::tunnel
