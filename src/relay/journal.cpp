/*
 * Keeps two journals in memory, events and session records, each loaded at open from a JSON-lines
 * file in a state folder, capped in size, and rewritten whole by a periodic flush task and once
 * more on Close. eventStore folds a repeat of a recent identical event into one entry with a
 * count. sessionStore opens and closes relayed records through begin and finish, and merges
 * per-side client reports into a record found by session hash and start time. Each store guards
 * its list with mu_, while flush takes file_mu_ first and mu_ only to serialize, so writes land in
 * order. An empty folder makes a store memory-only.
 */
#include "relay/journal.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <optional>

#include "backend/fields.h"
#include "backend/text.h"
#include "base/log.h"
#include "base/time.h"
#include "base/utf8.h"
#include "config/config.h"
#include "platform/files.h"

namespace velkaro::relay {

namespace {

// Owner-only permission bits for the journal folder and the files written into it.
constexpr unsigned kDirMode = 0700;
constexpr unsigned kFileMode = 0600;

std::int64_t NowOf(const JournalOptions& options) {
  return options.now ? options.now() : NowMillis();
}

// Lower case for the scripts that occur in vehicle and adapter names: ASCII, Latin-1, Greek and
// Cyrillic. Other characters and invalid bytes stay as they are.
char32_t LowerRune(char32_t r) {
  // Upper case maps to lower by a fixed offset; 0xD7 (×) and 0x3A2 (unassigned) are excluded.
  // Example: Д U+0414 becomes U+0434 д, Ё U+0401 becomes U+0451 ё by +0x50. Every mapped pair has
  // the same UTF-8 length, so LowerText's output is as long as its input.
  if (r >= U'A' && r <= U'Z') return r + 0x20;
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 0x20;
  if (r >= 0x391 && r <= 0x3A9 && r != 0x3A2) return r + 0x20;
  if (r >= 0x400 && r <= 0x40F) return r + 0x50;
  if (r >= 0x410 && r <= 0x42F) return r + 0x20;
  return r;
}

std::string LowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    // An invalid byte is copied alone and decoding resumes at the next byte, so one bad byte never
    // hides the text after it.
    auto [r, len] = DecodeRune(s.substr(i));
    if (r == kInvalidRune) {
      out += s[i];
      i += 1;
      continue;
    }
    AppendUTF8(out, LowerRune(r));
    i += len;
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  // ASCII space plus tab, line feed, vertical tab, form feed and carriage return.
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// `q` must already be lowered, as page does; an empty field never matches.
bool ContainsFolded(std::string_view field, std::string_view q) {
  return !field.empty() && LowerText(field).find(q) != std::string::npos;
}

// Calls `fn` for each line of the file (without its line feed and a carriage return before it).
// A line longer than kMaxJournalLine is skipped without being held in memory, and the lines
// after it are still read; a read error ends the reading with what was read so far.
void ReadLines(const std::string& path, const std::function<void(std::string_view)>& fn) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  // A missing journal file loads nothing, as on a first start.
  if (f == nullptr) return;
  std::string line;
  bool skipping = false;
  std::string buf(64 * 1024, '\0');
  auto emit = [&] {
    std::string_view l = line;
    if (l.ends_with('\r')) l.remove_suffix(1);
    fn(l);
  };
  for (;;) {
    std::size_t n = std::fread(buf.data(), 1, buf.size(), f);
    if (n == 0) break;
    std::string_view chunk(buf.data(), n);
    while (!chunk.empty()) {
      std::size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (!skipping) {
        // Once the line so far plus this piece would pass the limit, the line is dropped and every
        // piece up to its line feed is ignored.
        if (line.size() + part.size() > kMaxJournalLine) {
          skipping = true;
          line.clear();
        } else {
          line.append(part);
        }
      }
      // No line feed left in this read: the line continues in the next chunk.
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      if (!skipping) emit();
      line.clear();
      // Skipping ends at each line feed, so only the overlong line is lost.
      skipping = false;
    }
  }
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  // A last line without a trailing line feed is still delivered, unless the read failed or the
  // line was overlong.
  if (!failed && !skipping && !line.empty()) emit();
}

// Appends `item`, dropping the oldest so that at most `cap` remain.
template <typename T>
void PushCapped(std::deque<T>& list, T item, std::size_t cap) {
  // Used while loading, so memory stays near `cap` entries however large the file is; the newest
  // are the ones kept.
  list.push_back(std::move(item));
  while (list.size() > cap) list.pop_front();
}

std::string JoinPath(const std::string& dir, std::string_view file) {
  if (dir.ends_with('/')) return dir + std::string(file);
  return dir + "/" + std::string(file);
}

// The file path of a journal in `dir`, creating the folder; "" for memory only.
std::string PrepareDir(const std::string& dir, std::string_view file) {
  // An empty folder means a memory-only store: the open functions then skip loading and the flush
  // task, and flush returns at once.
  if (dir.empty()) return "";
  // A folder that cannot be made shows up as a failed write at every flush.
  (void)platform::MkdirAll(dir, kDirMode);
  return JoinPath(dir, file);
}

std::optional<event> DecodeEvent(std::string_view line) {
  auto j = ParseJSON(line);
  if (!j) return std::nullopt;
  event e;
  backend::FieldReader f(*j);
  f.Int("at", e.At);
  f.Int("first", e.First);
  f.Int("count", e.Count);
  f.Text("source", e.Source);
  f.Text("level", e.Level);
  f.Text("kind", e.Kind);
  f.Text("message", e.Message);
  f.Text("ip", e.IP);
  f.Text("version", e.Version);
  f.Text("role", e.Role);
  // A line that fails to parse, has a field of the wrong kind or has no message is dropped.
  if (!f.Ok() || e.Message.empty()) return std::nullopt;
  return e;
}

bool DecodeSide(backend::FieldReader& parent, std::string_view key, sessionSide& s) {
  const Json* v = parent.Member(key);
  // An absent side keeps its defaults; a malformed one marks the parent as failed under `key`.
  if (v == nullptr) return parent.Ok();
  backend::FieldReader f(*v);
  f.Text("ip", s.IP);
  f.Text("instance", s.Instance);
  f.Text("version", s.Version);
  f.Text("vehicle", s.Vehicle);
  f.Text("vin", s.VIN);
  f.Text("vehicleInfo", s.VehicleInfo);
  f.Text("adapter", s.Adapter);
  f.Bool("bridge", s.Bridge);
  f.Real("pingAvg", s.PingAvg);
  f.Real("pingMax", s.PingMax);
  f.HostPings("hosts", s.Hosts);
  f.Int("bytesTx", s.BytesTx);
  f.Int("bytesRx", s.BytesRx);
  f.Text("reason", s.Reason);
  f.Int("lastReport", s.LastReport);
  f.Int("ended", s.Ended);
  if (!f.Ok()) parent.Fail(key);
  return f.Ok();
}

RecordRef DecodeRecord(std::string_view line) {
  auto j = ParseJSON(line);
  if (!j) return nullptr;
  auto r = std::make_shared<sessionRecord>();
  backend::FieldReader f(*j);
  f.Text("id", r->ID);
  f.Text("hash", r->Hash);
  f.Text("via", r->Via);
  f.Int("started", r->Started);
  f.Int("ended", r->Ended);
  f.Int("bytes", r->Bytes);
  if (!DecodeSide(f, "car", r->Car) || !DecodeSide(f, "diag", r->Diag)) return nullptr;
  // A record without an id is dropped as well.
  if (!f.Ok() || r->ID.empty()) return nullptr;
  return r;
}

void WriteJournal(const std::string& path, std::string_view text, std::string_view what) {
  // The whole file is replaced in one write; a failure is only logged.
  if (auto written = platform::WriteFileAtomic(path, text, kFileMode); !written) {
    Log("{}: {}", what, written.error());
  }
}

// A reported VIN is kept only when it is a whole valid VIN; a longer text is not cut down to
// one, since the cut would name another vehicle.
std::optional<std::string> ValidVIN(std::string_view reported) {
  // Cleaned to one more than kVINLength, so an overlong text stays overlong and is refused rather
  // than cut. Lower case is raised and I, O and Q are refused, as in the VIN alphabet.
  std::string vin = backend::CleanText(reported, kVINLength + 1);
  if (vin.size() != kVINLength) return std::nullopt;
  for (char& c : vin) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    bool digit = c >= '0' && c <= '9';
    bool letter = c >= 'A' && c <= 'Z' && c != 'I' && c != 'O' && c != 'Q';
    if (!digit && !letter) return std::nullopt;
  }
  return vin;
}

// Session hashes are 16 lower-case hexadecimal digits; anything else is not a report of ours.
bool ValidHash(std::string_view h) {
  return h.size() == 16 && std::ranges::all_of(h, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

// ---- event journal ----

std::string event::key() const {
  std::string k;
  k.reserve(Source.size() + Kind.size() + Message.size() + IP.size() + Version.size() +
            Role.size() + 5);
  // Six fields joined by NUL bytes, so ("ab","c") and ("a","bc") give different keys. Level, At,
  // First and Count are not in the key, so events differing only in level merge.
  for (const std::string* part : {&Source, &Kind, &Message, &IP, &Version, &Role}) {
    if (part != &Source) k += '\0';
    k += *part;
  }
  return k;
}

Json ToJSON(const event& e) {
  Json j = Json::object();
  j["at"] = e.At;
  j["first"] = e.First;
  j["count"] = e.Count;
  j["source"] = e.Source;
  j["level"] = e.Level;
  j["kind"] = e.Kind;
  j["message"] = e.Message;
  // At, first, count and the text fields are always written; the three optional fields only when
  // set.
  if (!e.IP.empty()) j["ip"] = e.IP;
  if (!e.Version.empty()) j["version"] = e.Version;
  if (!e.Role.empty()) j["role"] = e.Role;
  return j;
}

namespace detail {

void FlushTask::Start(Duration interval, std::function<void()> flush) {
  // Flushes once per interval until stop_ fires.
  group_.Spawn([this, interval, flush = std::move(flush)] {
    while (!stop_.WaitFor(interval)) flush();
  });
}

void FlushTask::Stop() {
  // Fires, then joins, so no periodic flush runs once Stop returns.
  stop_.Fire();
  group_.Wait();
}

}  // namespace detail

eventStore::eventStore(std::string path, JournalOptions options)
    : path_(std::move(path)), options_(std::move(options)) {}

eventStore::~eventStore() { Close(); }

std::unique_ptr<eventStore> openEventStore(const std::string& dir, JournalOptions options) {
  std::string path = PrepareDir(dir, kEventsFile);
  std::unique_ptr<eventStore> store(new eventStore(path, std::move(options)));
  if (path.empty()) return store;
  std::deque<event> loaded;
  ReadLines(path, [&](std::string_view line) {
    if (auto e = DecodeEvent(line)) PushCapped(loaded, std::move(*e), kEventsKeep);
  });
  // Only the newest kEventsKeep events of the file are kept.
  store->list_.assign(std::make_move_iterator(loaded.begin()),
                      std::make_move_iterator(loaded.end()));
  // The task holds a raw store pointer; the destructor's Close stops and joins it before the store
  // goes.
  store->task_.Start(store->options_.flush_interval, [s = store.get()] { s->flush(); });
  return store;
}

void eventStore::add(event e) {
  // Cleaning happens before the lock; a message empty after cleaning drops the event.
  e.Message = backend::CleanText(e.Message, kMessageLimit);
  e.Kind = backend::CleanText(e.Kind, kKindLimit);
  e.Version = backend::CleanText(e.Version, kVersionLimit);
  e.Role = backend::CleanText(e.Role, kRoleLimit);
  // Addresses may come from a forwarding header; an address never needs more than this.
  e.IP = backend::CleanText(e.IP, kIPLimit);
  if (e.Message.empty()) return;
  std::int64_t now = NowOf(options_);
  std::string key = e.key();

  std::lock_guard lock(mu_);
  std::size_t looked = 0;
  // Looks back over at most kMergeLookback newest entries and stops at the first older than
  // kMergeWindowMs. Example: the same bad-token event from one address twice inside the window
  // leaves one entry with Count 2, At moved to now and First kept.
  for (auto it = list_.rbegin(); it != list_.rend() && looked < kMergeLookback; ++it, ++looked) {
    if (now - it->At > kMergeWindowMs) break;
    if (it->key() == key) {
      it->Count++;
      it->At = now;
      dirty_ = true;
      return;
    }
  }
  e.At = now;
  e.First = now;
  e.Count = 1;
  list_.push_back(std::move(e));
  if (list_.size() > kEventsMax) {
    // Trimmed in one step to the newest kEventsKeep once kEventsMax is passed, rather than on
    // every add.
    list_ = std::vector<event>(std::make_move_iterator(list_.end() - kEventsKeep),
                               std::make_move_iterator(list_.end()));
  }
  dirty_ = true;
}

std::vector<event> eventStore::recent(std::size_t n) const {
  std::lock_guard lock(mu_);
  std::size_t take = std::min(n, list_.size());
  // Newest first.
  return std::vector<event>(list_.rbegin(), list_.rbegin() + static_cast<std::ptrdiff_t>(take));
}

void eventStore::flush() {
  if (path_.empty()) return;
  // Two flushes at once (the task and a final one) must reach the disk in the order they
  // took their copies, or an older copy could land last.
  std::lock_guard file(file_mu_);
  std::string text;
  {
    std::lock_guard lock(mu_);
    // Nothing changed since the last write: no write at all.
    if (!dirty_) return;
    for (const auto& e : list_) {
      text += DumpJSON(ToJSON(e));
      text += '\n';
    }
    // Cleared before the write, so a later change marks the store dirty again even while the file
    // is being written.
    dirty_ = false;
  }
  WriteJournal(path_, text, "Журнал ошибок");
}

void eventStore::Close() {
  std::call_once(closed_, [this] {
    // The task is stopped first, then a last flush writes what changed since its final run.
    task_.Stop();
    flush();
  });
}

// ---- session journal ----

bool sessionRecord::matches(std::string_view q) const {
  // An empty query matches every record. Instance, ID and hash are never searched.
  if (q.empty()) return true;
  for (const sessionSide* s : {&Car, &Diag}) {
    for (const std::string* field :
         {&s->VIN, &s->VehicleInfo, &s->Vehicle, &s->IP, &s->Adapter, &s->Version}) {
      if (ContainsFolded(*field, q)) return true;
    }
  }
  return false;
}

Json ToJSON(const sessionSide& s) {
  Json j = Json::object();
  if (!s.IP.empty()) j["ip"] = s.IP;
  if (!s.Instance.empty()) j["instance"] = s.Instance;
  if (!s.Version.empty()) j["version"] = s.Version;
  if (!s.Vehicle.empty()) j["vehicle"] = s.Vehicle;
  if (!s.VIN.empty()) j["vin"] = s.VIN;
  if (!s.VehicleInfo.empty()) j["vehicleInfo"] = s.VehicleInfo;
  if (!s.Adapter.empty()) j["adapter"] = s.Adapter;
  if (s.Bridge) j["bridge"] = true;
  // Zero and empty fields are left out; reading such a line back yields the same defaults.
  if (s.PingAvg != 0) j["pingAvg"] = s.PingAvg;
  if (s.PingMax != 0) j["pingMax"] = s.PingMax;
  if (!s.Hosts.empty()) {
    Json hosts = Json::array();
    for (const auto& h : s.Hosts) hosts.push_back(status::ToJSON(h));
    j["hosts"] = std::move(hosts);
  }
  if (s.BytesTx != 0) j["bytesTx"] = s.BytesTx;
  if (s.BytesRx != 0) j["bytesRx"] = s.BytesRx;
  if (!s.Reason.empty()) j["reason"] = s.Reason;
  if (s.LastReport != 0) j["lastReport"] = s.LastReport;
  if (s.Ended != 0) j["ended"] = s.Ended;
  return j;
}

Json ToJSON(const sessionRecord& r) {
  Json j = Json::object();
  j["id"] = r.ID;
  j["hash"] = r.Hash;
  j["via"] = r.Via;
  j["started"] = r.Started;
  if (r.Ended != 0) j["ended"] = r.Ended;
  if (r.Bytes != 0) j["bytes"] = r.Bytes;
  j["car"] = ToJSON(r.Car);
  j["diag"] = ToJSON(r.Diag);
  return j;
}

sessionStore::sessionStore(std::string path, JournalOptions options)
    : path_(std::move(path)), options_(std::move(options)) {}

sessionStore::~sessionStore() { Close(); }

std::int64_t sessionStore::Now() const { return NowOf(options_); }

std::unique_ptr<sessionStore> openSessionStore(const std::string& dir, JournalOptions options) {
  std::string path = PrepareDir(dir, kSessionsFile);
  std::unique_ptr<sessionStore> store(new sessionStore(path, std::move(options)));
  if (path.empty()) return store;
  std::deque<RecordRef> loaded;
  ReadLines(path, [&](std::string_view line) {
    RecordRef r = DecodeRecord(line);
    if (r == nullptr) return;
    // The relay stopped while this session was open: it ended no later than the last sign of
    // life the journal holds.
    if (r->Via == "relay" && r->Ended == 0) {
      // Example: started 1000, car's last report 5000, diag never reported (0): the record ends at
      // 5000.
      r->Ended = std::max({r->Started, r->Car.LastReport, r->Diag.LastReport});
    }
    PushCapped(loaded, std::move(r), kSessionsKeep);
  });
  store->list_.assign(loaded.begin(), loaded.end());
  store->task_.Start(store->options_.flush_interval, [s = store.get()] { s->flush(); });
  return store;
}

void sessionStore::addLocked(RecordRef rec) {
  list_.push_back(std::move(rec));
  if (list_.size() > kSessionsMax) {
    // The same batch trim as the event list, down to kSessionsKeep.
    list_ = std::vector<RecordRef>(list_.end() - kSessionsKeep, list_.end());
  }
}

RecordRef sessionStore::begin(std::string_view name, std::string_view carIP,
                              std::string_view carInstance, std::string_view diagIP,
                              std::string_view diagInstance) {
  auto rec = std::make_shared<sessionRecord>();
  rec->ID = config::NewInstance();
  // Only the session's hash is stored in the record, never its name.
  rec->Hash = backend::SessionHash(name);
  rec->Via = "relay";
  rec->Started = Now();
  rec->Car.IP = std::string(carIP);
  rec->Car.Instance = backend::CleanText(carInstance, kInstanceLimit);
  rec->Diag.IP = std::string(diagIP);
  rec->Diag.Instance = backend::CleanText(diagInstance, kInstanceLimit);
  std::lock_guard lock(mu_);
  addLocked(rec);
  dirty_ = true;
  return rec;
}

void sessionStore::finish(const RecordRef& rec, std::int64_t bytes) {
  // A null reference is ignored.
  if (rec == nullptr) return;
  std::int64_t now = Now();
  std::lock_guard lock(mu_);
  // Changed under the store's lock, since snapshot, page and flush read the shared record under
  // it.
  rec->Ended = now;
  rec->Bytes = bytes;
  dirty_ = true;
}

sessionRecord sessionStore::snapshot(const RecordRef& rec) const {
  if (rec == nullptr) return {};
  std::lock_guard lock(mu_);
  return *rec;
}

void sessionStore::setNewLim(std::shared_ptr<reportLimiter> lim) {
  std::lock_guard lock(mu_);
  newLim_ = std::move(lim);
}

void sessionStore::report(std::string_view addr, const backend::SessionReport& r) {
  // Reports with a malformed hash or an unknown role are ignored.
  if (!ValidHash(r.Session) || (r.Role != "car" && r.Role != "diag")) return;
  std::int64_t now = Now();
  std::int64_t started = r.Started;
  // A start at or below zero, or more than kFutureStartMs ahead, is taken as now.
  if (started < 1 || started > now + kFutureStartMs) started = now;

  // Everything taken from the report is cleaned before the lock.
  std::string ip = backend::CleanText(addr, kIPLimit);
  std::string instance = backend::CleanText(r.Instance, kInstanceLimit);
  std::string version = backend::CleanText(r.Version, kVersionLimit);
  std::string vehicle = backend::CleanText(r.Vehicle, kVehicleLimit);
  std::string info = backend::CleanText(r.VehicleInfo, kVehicleInfoLimit);
  std::string adapter = backend::CleanText(r.Adapter, kAdapterLimit);
  std::optional<std::string> vin = ValidVIN(r.VIN);
  std::optional<std::vector<status::HostPing>> hosts;
  // The host list is replaced only by a report carrying 1 to kMaxHosts entries; otherwise the old
  // list stays.
  if (!r.Hosts.empty() && r.Hosts.size() <= kMaxHosts) {
    hosts.emplace();
    for (const auto& h : r.Hosts) {
      hosts->push_back({backend::CleanText(h.IP, kHostIPLimit), h.MS, false});
    }
  }
  bool end = r.Event == "end";
  std::string reason = end ? backend::CleanText(r.Reason, kReasonLimit) : "";

  std::lock_guard lock(mu_);
  RecordRef rec;
  std::size_t looked = 0;
  // Newest first, over at most kMatchLookback records: same hash and starts within kMatchWindowMs
  // either way. Example: relay record started at 10000, report says 10400, difference 400 matches
  // whenever the window is at least 400.
  for (auto it = list_.rbegin(); it != list_.rend() && looked < kMatchLookback; ++it, ++looked) {
    const sessionRecord& cand = **it;
    std::int64_t diff = cand.Started > started ? cand.Started - started : started - cand.Started;
    if (cand.Hash == r.Session && diff <= kMatchWindowMs) {
      rec = *it;
      break;
    }
  }
  if (rec == nullptr) {
    // The limiter has its own lock, never taken the other way round.
    if (newLim_ != nullptr && !newLim_->allow(ip)) return;
    rec = std::make_shared<sessionRecord>();
    rec->ID = config::NewInstance();
    rec->Hash = r.Session;
    // Any via other than "direct" counts as relayed.
    rec->Via = r.Via == "direct" ? "direct" : "relay";
    rec->Started = started;
    addLocked(rec);
  }

  sessionSide& side = r.Role == "car" ? rec->Car : rec->Diag;
  // A relayed record keeps the address the relay saw on the connection.
  if (side.IP.empty() || rec->Via == "direct") side.IP = ip;
  // The first instance reported for a side is kept.
  if (side.Instance.empty()) side.Instance = instance;
  side.Version = version;
  // Empty values never erase earlier ones; version and bridge are always overwritten.
  if (!vehicle.empty()) side.Vehicle = vehicle;
  if (!info.empty()) side.VehicleInfo = info;
  if (!adapter.empty()) side.Adapter = adapter;
  if (vin) side.VIN = *vin;
  side.Bridge = r.Bridge;
  // A ping average is taken only inside (0, 1000000), and the maximum is raised to at least the
  // average.
  if (r.PingAvg > 0 && r.PingAvg < 1'000'000) {
    side.PingAvg = r.PingAvg;
    side.PingMax = std::max(r.PingMax, r.PingAvg);
  }
  if (hosts) side.Hosts = std::move(*hosts);
  // Byte counts are taken only as a pair and only when both are non-negative.
  if (r.BytesTx >= 0 && r.BytesRx >= 0) {
    side.BytesTx = r.BytesTx;
    side.BytesRx = r.BytesRx;
  }
  side.LastReport = now;
  if (end) {
    side.Ended = now;
    side.Reason = reason;
    // A relayed record is ended only by the relay.
    if (rec->Via == "direct" && rec->Ended == 0) rec->Ended = now;
  }
  dirty_ = true;
}

std::pair<std::vector<sessionRecord>, std::size_t> sessionStore::page(std::string_view q,
                                                                      std::int64_t offset,
                                                                      std::int64_t limit) const {
  // The query is trimmed and lowered once, matching what ContainsFolded expects.
  std::string query = LowerText(TrimSpace(q));
  // Negative values count as zero; a zero limit returns no items but still counts matches.
  // Example: 45 matches, offset 20, limit 10: the 21st to 30th newest records and 45.
  std::size_t from = offset > 0 ? static_cast<std::size_t>(offset) : 0;
  std::size_t take = limit > 0 ? static_cast<std::size_t>(limit) : 0;
  std::vector<sessionRecord> items;
  std::size_t matched = 0;
  std::lock_guard lock(mu_);
  for (auto it = list_.rbegin(); it != list_.rend(); ++it) {
    if (!(*it)->matches(query)) continue;
    if (matched >= from && items.size() < take) items.push_back(**it);
    ++matched;
  }
  return {std::move(items), matched};
}

void sessionStore::flush() {
  if (path_.empty()) return;
  // See eventStore::flush: whole writes in the order their copies were taken.
  std::lock_guard file(file_mu_);
  std::string text;
  {
    std::lock_guard lock(mu_);
    if (!dirty_) return;
    for (const auto& r : list_) {
      text += DumpJSON(ToJSON(*r));
      text += '\n';
    }
    dirty_ = false;
  }
  WriteJournal(path_, text, "Журнал сессий");
}

void sessionStore::Close() {
  std::call_once(closed_, [this] {
    task_.Stop();
    flush();
  });
}

}  // namespace velkaro::relay
