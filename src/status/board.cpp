/*
 * Turns snapshots into the status API's JSON and keeps the board. Every change goes through
 * Update, which edits the snapshot under the mutex and swaps in a fresh change event, firing the
 * old one after unlocking. Get pairs a copy, carrying the live byte counters, with the event that
 * the next change fires. The file list is rebuilt as a new vector on each change, so copies
 * already handed out never see later edits.
 */
#include <cmath>

#include "base/time.h"
#include "status/status.h"

namespace velkaro::status {
namespace {

// Whole numbers go out without a fraction ("12", not "12.0"), as readers of the API expect.
Json NumberJSON(double v) {
  // 9.0e15 lies below 2^53, where every integer is exact in a double, so the int64 conversion
  // keeps the value; e.g. 12.0 goes out as 12, while 12.5 and NaN stay doubles.
  if (std::isfinite(v) && std::floor(v) == v && std::fabs(v) < 9.0e15) {
    return static_cast<std::int64_t>(v);
  }
  return v;
}

template <typename T>
Json ListJSON(const std::shared_ptr<const std::vector<T>>& list) {
  // A list never filled goes out as null, not as an empty array.
  if (!list) return nullptr;
  Json out = Json::array();
  for (const auto& item : *list) out.push_back(ToJSON(item));
  return out;
}

}  // namespace

Json ToJSON(const HostPing& p) {
  Json j = {{"ip", p.IP}, {"ms", p.MS}};
  if (p.Vehicle) j["vehicle"] = true;
  return j;
}

Json ToJSON(const File& f) {
  Json j = {{"key", f.Key},   {"in", f.In},     {"name", f.Name},
            {"size", f.Size}, {"done", f.Done}, {"state", f.State}};
  if (!f.Error.empty()) j["error"] = f.Error;
  return j;
}

Json ToJSON(const Snapshot& s) {
  Json j;
  j["running"] = s.Running;
  j["state"] = s.State;
  j["detail"] = s.Detail;
  j["vehicle"] = s.Vehicle;
  j["vehicleInfo"] = s.VehicleInfo;
  j["streams"] = s.Streams;
  j["bridge"] = s.Bridge;
  j["adapter"] = s.Adapter;
  j["sessions"] = s.Sessions;
  j["waiting"] = s.Waiting;
  j["since"] = s.Since;
  j["bytesTx"] = s.BytesTx;
  j["bytesRx"] = s.BytesRx;
  j["peerPing"] = NumberJSON(s.PeerPing);
  j["pings"] = ListJSON(s.Pings);
  j["peerFiles"] = s.PeerFiles;
  j["files"] = ListJSON(s.Files);
  return j;
}

std::optional<File> FileByKey(const Snapshot& s, std::string_view key) {
  if (!s.Files) return std::nullopt;
  for (const auto& f : *s.Files) {
    if (f.Key == key) return f;
  }
  return std::nullopt;
}

Board::Board(ByteCounters* counters) : counters_(counters), changed_(std::make_shared<Event>()) {}

void Board::Update(const std::function<void(Snapshot&)>& change) {
  Signal fired;
  {
    std::lock_guard lock(mu_);
    change(snap_);
    // The event is replaced inside the lock, so a Get after this change receives the new event,
    // never the one about to fire.
    fired = std::exchange(changed_, std::make_shared<Event>());
  }
  fired->Fire();
}

std::pair<Snapshot, Signal> Board::Get() const {
  std::lock_guard lock(mu_);
  Snapshot copy = snap_;
  // The counters are atomics updated outside the board, so their values are taken at copy time
  // rather than kept in the snapshot.
  copy.BytesTx = counters_->tx.load();
  copy.BytesRx = counters_->rx.load();
  return {std::move(copy), changed_};
}

void Board::SetState(std::string_view state, std::string_view detail) {
  std::int64_t now = NowMillis();
  Update([&](Snapshot& s) {
    // Since moves only when the state name changes; the same state with a new detail keeps its
    // start time.
    if (s.State != state) s.Since = now;
    s.State = state;
    s.Detail = detail;
  });
}

void Board::SetVehicle(std::string_view vehicle, std::string_view info) {
  Update([&](Snapshot& s) {
    s.Vehicle = vehicle;
    s.VehicleInfo = info;
  });
}

void Board::SetFile(std::string_view key, const std::function<void(File&)>& change) {
  Update([&](Snapshot& s) {
    // A fresh vector every time, because snapshots already copied share the old list.
    auto files = s.Files ? std::make_shared<std::vector<File>>(*s.Files)
                         : std::make_shared<std::vector<File>>();
    auto it =
        std::find_if(files->begin(), files->end(), [&](const File& f) { return f.Key == key; });
    if (it != files->end()) {
      change(*it);
    } else {
      File f;
      f.Key = key;
      change(f);
      // Only a new key can grow the list: at kMaxFiles the front (oldest) entry goes first, so it
      // never holds more than 20.
      if (files->size() >= kMaxFiles) files->erase(files->begin());
      files->push_back(std::move(f));
    }
    s.Files = std::move(files);
  });
}

void Board::SetPeerFiles(bool on) {
  Update([&](Snapshot& s) { s.PeerFiles = on; });
}

void Board::SetPeerPing(double ms) {
  Update([&](Snapshot& s) { s.PeerPing = ms; });
}

void Board::AddStreams(std::int64_t delta) {
  Update([&](Snapshot& s) { s.Streams += delta; });
}

void Board::AddSessions(std::int64_t sessions, std::int64_t waiting) {
  Update([&](Snapshot& s) {
    s.Sessions += sessions;
    s.Waiting += waiting;
  });
}

void Board::Touch() {
  Update([](Snapshot&) {});
}

ByteCounters& Counters() {
  static ByteCounters counters;
  return counters;
}

Board& Global() {
  static Board board(&Counters());
  return board;
}

LogRing& Ring() {
  // Every log write wakes board readers through Touch; on_write runs outside the ring's lock, and
  // Touch takes only the board's mutex.
  static LogRing ring({.copy_to_stderr = true, .on_write = [] { Global().Touch(); }});
  return ring;
}

}  // namespace velkaro::status
