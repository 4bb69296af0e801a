// The process-wide status board and log ring.
//
// Rule of src/status: depends on src/base only; every folder above may write to the board and
// read copies. The board's mutex is the innermost lock of the program: a change function takes
// no other lock, calls nothing on the board and never logs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/sync.h"

namespace velkaro::status {

struct HostPing {
  std::string IP;
  std::int64_t MS = 0;
  bool Vehicle = false;
};

struct File {
  std::string Key;
  bool In = false;
  std::string Name;
  std::int64_t Size = 0;
  std::int64_t Done = 0;
  std::string State;  // "active", "done" or "error"
  std::string Error;
  std::string Path;  // full path of a saved file; never sent as JSON
};

// Lists are shared between copies and never changed in place: a writer replaces the whole list.
// nullptr is a list that was never filled.
using HostPingList = std::shared_ptr<const std::vector<HostPing>>;
using FileList = std::shared_ptr<const std::vector<File>>;

struct Snapshot {
  bool Running = false;
  std::string State;
  std::string Detail;
  std::string Vehicle;
  std::string VehicleInfo;
  std::int64_t Streams = 0;
  bool Bridge = false;
  std::string Adapter;
  std::int64_t Sessions = 0;
  std::int64_t Waiting = 0;
  std::int64_t Since = 0;
  std::int64_t BytesTx = 0;
  std::int64_t BytesRx = 0;
  double PeerPing = 0;
  HostPingList Pings;
  bool PeerFiles = false;
  FileList Files;
};

Json ToJSON(const Snapshot& s);
Json ToJSON(const File& f);
Json ToJSON(const HostPing& p);

// The newest entry with `key` in the snapshot's files; nullopt when there is none.
std::optional<File> FileByKey(const Snapshot& s, std::string_view key);

// Payload bytes sent and received on tunnel links. Any thread.
struct ByteCounters {
  std::atomic<std::int64_t> tx{0};
  std::atomic<std::int64_t> rx{0};
};

// The board. One instance serves the process (Global()); tests make their own. Any thread.
class Board {
 public:
  explicit Board(ByteCounters* counters);

  // Runs `change` under the board's mutex, then fires the change signal and replaces it.
  void Update(const std::function<void(Snapshot&)>& change);
  // A copy with the byte counters of this moment, and the signal that fires at the next Update.
  std::pair<Snapshot, Signal> Get() const;

  void SetState(std::string_view state, std::string_view detail);
  void SetVehicle(std::string_view vehicle, std::string_view info);
  void SetFile(std::string_view key, const std::function<void(File&)>& change);
  void SetPeerFiles(bool on);
  void SetPeerPing(double ms);
  void AddStreams(std::int64_t delta);
  void AddSessions(std::int64_t sessions, std::int64_t waiting);
  // Wakes every reader without changing anything.
  void Touch();

  // At most this many transfers are kept; the oldest goes first.
  static constexpr std::size_t kMaxFiles = 20;

 private:
  ByteCounters* counters_;
  mutable std::mutex mu_;
  Snapshot snap_;
  Signal changed_;
};

struct LogLine {
  std::int64_t Seq = 0;
  std::string Text;
};

// The in-memory log: every line the process logger writes, numbered from 1. Any thread.
class LogRing {
 public:
  struct Options {
    bool copy_to_stderr = true;
    // Called after every write, outside the ring's lock (the process ring wakes the board).
    std::function<void()> on_write;
  };
  explicit LogRing(Options options);

  // Takes raw logger output: complete lines become entries, the rest waits for its line feed.
  void Write(std::string_view bytes);
  // Copies of the lines numbered above `after`, oldest first; 0 gives all lines held.
  std::vector<LogLine> LogLines(std::int64_t after) const;

  // Past kMaxLines the ring keeps only the newest kKeepLines.
  static constexpr std::size_t kMaxLines = 1000;
  static constexpr std::size_t kKeepLines = 500;

 private:
  Options options_;
  mutable std::mutex mu_;
  std::vector<LogLine> lines_;
  std::int64_t seq_ = 0;
  std::string partial_;
};

// The process's instances.
ByteCounters& Counters();
Board& Global();
LogRing& Ring();

// Shorthands for the process board and ring.
inline std::pair<Snapshot, Signal> Get() { return Global().Get(); }
inline void Update(const std::function<void(Snapshot&)>& change) { Global().Update(change); }
inline void SetState(std::string_view state, std::string_view detail) {
  Global().SetState(state, detail);
}
inline void SetVehicle(std::string_view vehicle, std::string_view info) {
  Global().SetVehicle(vehicle, info);
}
inline void SetFile(std::string_view key, const std::function<void(File&)>& change) {
  Global().SetFile(key, change);
}
inline void SetPeerFiles(bool on) { Global().SetPeerFiles(on); }
inline void SetPeerPing(double ms) { Global().SetPeerPing(ms); }
inline void AddStreams(std::int64_t delta) { Global().AddStreams(delta); }
inline void AddSessions(std::int64_t sessions, std::int64_t waiting) {
  Global().AddSessions(sessions, waiting);
}
inline std::vector<LogLine> LogLines(std::int64_t after) { return Ring().LogLines(after); }

}  // namespace velkaro::status
