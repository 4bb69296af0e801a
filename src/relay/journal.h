// The relay's journals: notable events (repeats merged) and one record per session.
//
// Both live in memory, are capped, and are rewritten whole as JSON lines in the relay's state
// folder ("events.jsonl", "sessions.jsonl") every 10 s after a change and when closed. A store
// opened without a state folder keeps its list in memory only. Broken journal files never stop
// the relay: bad lines are skipped one by one.
//
// Locking: each store has its own mutex, taken by every method and never held while calling out
// (the file is written outside it). The relay core may call these methods while holding its own
// mutex; nothing here takes the core's locks. All methods may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/records.h"
#include "base/context.h"
#include "base/json.h"
#include "base/sync.h"
#include "relay/limiter.h"
#include "status/status.h"

namespace velkaro::relay {

inline constexpr std::string_view kEventsFile = "events.jsonl";
inline constexpr std::string_view kSessionsFile = "sessions.jsonl";

inline constexpr Duration kFlushInterval = std::chrono::seconds(10);
// Longest journal line read back; longer lines are skipped.
inline constexpr std::size_t kMaxJournalLine = 1 << 20;

// Events: kept after loading, and the size past which an addition trims back to that.
inline constexpr std::size_t kEventsKeep = 3000;
inline constexpr std::size_t kEventsMax = 3300;
// Repeats merge into an entry among the newest kMergeLookback whose latest occurrence is at most
// kMergeWindowMs old.
inline constexpr std::size_t kMergeLookback = 200;
inline constexpr std::int64_t kMergeWindowMs = 600'000;

inline constexpr std::size_t kSessionsKeep = 5000;
inline constexpr std::size_t kSessionsMax = 5500;
// A report joins a record among the newest kMatchLookback with its hash whose start is within
// kMatchWindowMs of the reported start.
inline constexpr std::size_t kMatchLookback = 500;
inline constexpr std::int64_t kMatchWindowMs = 120'000;
// A reported start further ahead than this (or none) is taken as now.
inline constexpr std::int64_t kFutureStartMs = 3'600'000;

// Field limits (characters) of texts from outside.
inline constexpr std::size_t kMessageLimit = 500;
inline constexpr std::size_t kKindLimit = 40;
inline constexpr std::size_t kVersionLimit = 20;
inline constexpr std::size_t kRoleLimit = 20;
inline constexpr std::size_t kIPLimit = 64;
inline constexpr std::size_t kInstanceLimit = 32;
inline constexpr std::size_t kVehicleLimit = 40;
inline constexpr std::size_t kVINLength = 17;
inline constexpr std::size_t kVehicleInfoLimit = 200;
inline constexpr std::size_t kAdapterLimit = 80;
inline constexpr std::size_t kReasonLimit = 200;
inline constexpr std::size_t kHostIPLimit = 40;
inline constexpr std::size_t kMaxHosts = 8;

struct JournalOptions {
  Duration flush_interval = kFlushInterval;
  // Milliseconds since 1970 UTC; empty means the system clock. Tests pass a fake.
  std::function<std::int64_t()> now;
};

class eventStore;
class sessionStore;
// Open the journals in `dir` (created owner-only when missing), loading what the files hold,
// and start their flush tasks. With an empty `dir` the store lives in memory only. Opening
// never fails: an unreadable file starts an empty journal.
std::unique_ptr<eventStore> openEventStore(const std::string& dir, JournalOptions options = {});
std::unique_ptr<sessionStore> openSessionStore(const std::string& dir, JournalOptions options = {});

// One entry of the event journal.
struct event {
  std::int64_t At = 0;     // latest occurrence, ms
  std::int64_t First = 0;  // first occurrence, ms
  std::int64_t Count = 0;
  std::string Source;  // "server" or "client"
  std::string Level;   // "info", "warn" or "error"
  std::string Kind;
  std::string Message;
  std::string IP;
  std::string Version;
  std::string Role;

  // What makes two events repeats of each other: Source, Kind, Message, IP, Version and Role.
  std::string key() const;
};

Json ToJSON(const event& e);

namespace detail {

// Calls a store's flush at an interval until stopped. Stop joins the task; any thread except
// the task itself.
class FlushTask {
 public:
  void Start(Duration interval, std::function<void()> flush);
  void Stop();

 private:
  Event stop_;
  TaskGroup group_;
};

}  // namespace detail

class eventStore {
 public:
  eventStore(const eventStore&) = delete;
  eventStore& operator=(const eventStore&) = delete;
  // Close()s the store.
  ~eventStore();

  // Cleans the texts from outside and appends the event, or counts it into a recent repeat.
  // An event whose message is empty after cleaning is dropped.
  void add(event e);
  // At most `n` events, newest first.
  std::vector<event> recent(std::size_t n) const;
  // Writes the file when something changed since the last write.
  void flush();
  // Stops the flush task and writes a last time; later changes reach the file only through an
  // explicit flush().
  void Close();

 private:
  friend std::unique_ptr<eventStore> openEventStore(const std::string& dir, JournalOptions options);
  eventStore(std::string path, JournalOptions options);

  const std::string path_;
  const JournalOptions options_;
  std::mutex file_mu_;  // serialises whole writes; taken before mu_
  mutable std::mutex mu_;
  std::vector<event> list_;  // oldest first
  bool dirty_ = false;
  std::once_flag closed_;
  detail::FlushTask task_;
};

// What the relay knows of one side of a session.
struct sessionSide {
  std::string IP;
  std::string Instance;
  std::string Version;
  std::string Vehicle;
  std::string VIN;
  std::string VehicleInfo;
  std::string Adapter;
  bool Bridge = false;
  double PingAvg = 0;
  double PingMax = 0;
  std::vector<status::HostPing> Hosts;
  std::int64_t BytesTx = 0;
  std::int64_t BytesRx = 0;
  std::string Reason;
  std::int64_t LastReport = 0;  // ms
  std::int64_t Ended = 0;       // ms, when this side reported the end
};

// One session, relayed or direct.
struct sessionRecord {
  std::string ID;
  std::string Hash;  // SessionHash of the session name
  std::string Via;   // "relay" or "direct"
  std::int64_t Started = 0;
  std::int64_t Ended = 0;  // 0 while open
  std::int64_t Bytes = 0;  // forwarded by the relay, both directions
  sessionSide Car;
  sessionSide Diag;

  // True when `q` (already trimmed and in lower case) occurs in a side's VIN, vehicle
  // description, vehicle, address, adapter or version in any letter case.
  bool matches(std::string_view q) const;
};

Json ToJSON(const sessionSide& s);
Json ToJSON(const sessionRecord& r);

// A record as the store holds it. The relay core keeps it from begin() to finish(); only the
// store's methods touch the record behind it.
using RecordRef = std::shared_ptr<sessionRecord>;

class sessionStore {
 public:
  sessionStore(const sessionStore&) = delete;
  sessionStore& operator=(const sessionStore&) = delete;
  // Close()s the store.
  ~sessionStore();

  // Opens the record of a session the relay paired.
  RecordRef begin(std::string_view name, std::string_view carIP, std::string_view carInstance,
                  std::string_view diagIP, std::string_view diagInstance);
  // Ends a relayed record with the bytes forwarded. Does nothing for nullptr.
  void finish(const RecordRef& rec, std::int64_t bytes);
  // A copy taken under the store's lock; an empty record for nullptr.
  sessionRecord snapshot(const RecordRef& rec) const;
  // Takes in a session report of the program at `addr`; malformed ones are dropped silently.
  void report(std::string_view addr, const backend::SessionReport& r);
  // Records matching `q` (any letter case; empty matches all), newest first, from the match
  // numbered `offset` on, at most `limit` of them; and the number of all matches.
  std::pair<std::vector<sessionRecord>, std::size_t> page(std::string_view q, std::int64_t offset,
                                                          std::int64_t limit) const;
  // Limits the records that reports create; nullptr means no limit.
  void setNewLim(std::shared_ptr<reportLimiter> lim);
  // Writes the file when something changed since the last write.
  void flush();
  // Stops the flush task and writes a last time; later changes reach the file only through an
  // explicit flush().
  void Close();

 private:
  friend std::unique_ptr<sessionStore> openSessionStore(const std::string& dir,
                                                        JournalOptions options);
  sessionStore(std::string path, JournalOptions options);
  void addLocked(RecordRef rec);
  std::int64_t Now() const;

  const std::string path_;
  const JournalOptions options_;
  std::mutex file_mu_;  // serialises whole writes; taken before mu_
  mutable std::mutex mu_;
  std::vector<RecordRef> list_;  // oldest first
  bool dirty_ = false;
  std::shared_ptr<reportLimiter> newLim_;
  std::once_flag closed_;
  detail::FlushTask task_;
};

}  // namespace velkaro::relay
