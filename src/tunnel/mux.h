// The multiplexer: everything between the two sides over one Link — TCP streams, UDP datagrams,
// Ethernet frames, info texts, vehicle notices, pings and file transfers.
//
// One reader task (Run) dispatches frames by type to the side's Handler; each attached stream
// has a writer task with a bounded queue, so a slow local connection never stalls the reader.
// All tasks belong to the Mux and are joined before Run returns.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "net/conn.h"
#include "status/status.h"
#include "tunnel/files.h"
#include "tunnel/link.h"

namespace velkaro::tunnel {

// The type byte of a link frame.
enum FrameType : std::uint8_t {
  FrameOpen = 1,     // id: new stream; payload: port (2 bytes)
  FrameData = 2,     // id: stream; payload: bytes of the TCP stream
  FrameClose = 3,    // id: stream; no payload
  FrameUDP = 4,      // id: datagram client; payload: port (2 bytes), datagram
  FramePing = 5,     // payload: sender's clock, nanoseconds since 1970 (8 bytes)
  FramePong = 6,     // the ping's id and payload echoed
  FrameInfo = 7,     // payload: UTF-8 text
  FrameVehicle = 8,  // payload: vehicle address, line feed, vehicle summary
  FrameEth = 9,      // payload: one Ethernet frame
  FrameFile = 10,    // id: transfer; payload: file message
};

// How often the pinger measures the round trip. Well inside the link's 15 s frame deadline, so
// pings also keep an idle link alive.
inline constexpr Duration kPingInterval = std::chrono::seconds(3);
// Chunks (one per FrameData) a stream may hold for a slow local connection before it is closed.
inline constexpr std::size_t kStreamQueueChunks = 4096;
inline constexpr std::size_t kStreamReadBuffer = 64 * 1024;
// Round trips below this are shown as this: the clock cannot tell them apart.
inline constexpr Duration kMinPeerPing = std::chrono::microseconds(100);

class Mux;

// The side's reaction to frames. Every call comes from the multiplexer's reader task, one at a
// time, in frame order; the byte strings belong to the handler. A handler that blocks delays
// every other frame (and ping answers), so long work belongs on the handler's own tasks.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void OnEth(Mux& mux, std::string frame) = 0;
  virtual void OnInfo(Mux& mux, std::string text) = 0;
  virtual void OnOpen(Mux& mux, std::uint32_t id, std::uint16_t port) = 0;
  virtual void OnUDP(Mux& mux, std::uint32_t id, std::uint16_t port, std::string datagram) = 0;
  virtual void OnVehicle(Mux& mux, std::string vehicle, std::string info) = 0;
};

struct MuxOptions {
  bool verbose = false;
  Duration ping_interval = kPingInterval;
  std::size_t stream_queue = kStreamQueueChunks;
  // Board to report streams, round trip and transfers on; nullptr: status::Global().
  status::Board* board = nullptr;
  // Wall clock for pings in nanoseconds since 1970; empty: the system clock.
  std::function<std::int64_t()> now_nanos = {};
  FileOptions files = {};
};

// One multiplexed TCP stream. Thread rules: any thread.
class Stream {
 public:
  std::uint32_t Id() const { return id_; }
  std::uint16_t Port() const { return port_; }
  // Fires once the stream has ended, whoever ended it.
  const Signal& Done() const { return done_; }

 private:
  friend class Mux;
  Stream(std::uint32_t id, std::uint16_t port, std::size_t capacity);

  // Queues a chunk without waiting; false when the queue is full. Chunks for an ended stream
  // are dropped.
  bool Push(std::string chunk);
  // The next chunk; nullopt once the stream ended (queued chunks are dropped then).
  std::optional<std::string> Next();
  void SetConn(net::ConnPtr conn);
  // Ends the stream: fires Done, drops the queue, closes the connection.
  void shut();

  const std::uint32_t id_;
  const std::uint16_t port_;
  const std::size_t capacity_;
  const Signal done_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> out_;
  bool ended_ = false;
  net::ConnPtr conn_;
};

using StreamPtr = std::shared_ptr<Stream>;

// Lives for one link: made after the handshake, run once, never reused. Made only by NewMux,
// because file transfer needs a weak reference to it. Callers keep the Mux (and the Handler)
// alive while they use it; the destructor joins the Mux's tasks.
class Mux : public std::enable_shared_from_this<Mux> {
  struct Private {};

 public:
  Mux(Private, LinkPtr link, Handler& handler, MuxOptions options);
  ~Mux();
  Mux(const Mux&) = delete;
  Mux& operator=(const Mux&) = delete;

  // Serves the link until reading fails or `ctx` is cancelled (which closes the link), then
  // ends transfers and streams and joins every task. Returns the error that ended the reading.
  // Call once, from the task that owns the Mux.
  Error Run(const Context& ctx);

  // Frames from any thread; the link serialises them.
  template <typename... Parts>
  Result<void> Send(std::uint8_t type, std::uint32_t id, const Parts&... parts) {
    return link_->Send(type, id, parts...);
  }
  Result<void> SendInfo(std::string_view text);
  // `vehicle` empty and `info` empty is the notice that no vehicle is known.
  Result<void> SendVehicle(std::string_view vehicle, std::string_view info);
  Result<void> SendUDP(std::uint32_t id, std::uint16_t port, std::string_view datagram);

  // Registers a stream; nullptr when the Mux has shut down or the id is taken. Any thread.
  StreamPtr AddStream(std::uint32_t id, std::uint16_t port);
  // Ends stream `id` if it is open; with `tell` the peer gets FrameClose. Any thread.
  void CloseStream(std::uint32_t id, bool tell);
  // Copies `conn` into the stream and the stream into `conn` until the connection's read side
  // ends, then closes the stream. Runs on the caller's task; a stream that was closed meanwhile
  // only closes `conn`.
  void Attach(const StreamPtr& stream, net::ConnPtr conn);

  bool Verbose() const { return options_.verbose; }
  status::Board& Board() const { return *board_; }

  // True once the other side announced that it takes files. Any thread.
  bool PeerFiles() const;
  // Sends a PDF to the other side; blocks until the receiver answered. Any thread except this
  // Mux's own tasks (not from Handler calls).
  Result<void> SendFile(const Context& ctx, std::string_view name, std::int64_t size,
                        std::istream& reader);

 private:
  friend std::shared_ptr<Mux> NewMux(LinkPtr link, Handler& handler, MuxOptions options);

  void dispatch(Frame frame);
  void deliver(std::uint32_t id, std::string bytes);
  void onPong(std::string_view payload);
  // Closes `stream` if the table still holds this very stream: a writer or reader that ends
  // late must not close a newer stream that reuses the id.
  void closeStream(std::uint32_t id, const Stream* expected, bool tell);
  void pinger();
  void shutdown();
  std::int64_t nowNanos() const;

  // File transfer (files.cpp).
  void fileHello();
  void onFile(std::uint32_t id, std::string payload);
  void fileShutdown();
  void fileStart(std::uint32_t id, std::string_view rest);
  void fileChunk(std::uint32_t id, std::string_view rest);
  void fileEnd(std::uint32_t id, std::string_view rest);
  void fileCancel(std::uint32_t id);
  void fileAnswer(std::uint32_t id, bool accepted, std::string_view rest);
  void fileReject(std::uint32_t id, const std::string& reason);
  void fileRefuse(std::uint32_t id, const std::string& key, const std::string& reason);
  Result<void> sendFile(const Context& ctx, std::uint32_t id, const std::string& key,
                        std::int64_t size, const std::string& name, std::istream& reader);
  bool isCurrentFileMux() const;

  const LinkPtr link_;
  Handler& h_;
  const MuxOptions options_;
  status::Board* const board_;
  const std::unique_ptr<detail::FileState> files_;

  std::mutex mu_;
  bool closed_ = false;
  std::map<std::uint32_t, StreamPtr> streams_;

  Event done_;
  // Ping answers wait here for the echo task, so the reader never waits on the link's writer.
  Channel<Frame> echoes_{16};
  TaskGroup tasks_;
};

using MuxPtr = std::shared_ptr<Mux>;

// The Mux for one link; `handler` must outlive it.
MuxPtr NewMux(LinkPtr link, Handler& handler, MuxOptions options = {});

// Lowercase hexadecimal of up to 48 bytes; longer inputs give the first 48 bytes' digits, then
// "... (<length> байт)". For verbose traffic logs.
std::string hexShort(std::string_view bytes);

}  // namespace velkaro::tunnel
