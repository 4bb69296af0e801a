// Usage figures for the status page, read from the front web server's access log (combined log
// format) and its rotations: installations (addresses that check for updates), program downloads
// and site visitors per day over 14 days, installations of the last 24 hours and 7 days with
// their versions and roles, and downloads per file of the last 7 days.
//
// Access logs are large and come from the internet, so lines are parsed by hand in one pass
// (no regular-expression engine), files are streamed (a line of up to 1 MiB and a 64 KiB chunk
// are the most held of a file at once), and a damaged compressed file gives what could be read
// before the damage. The result is cached for a minute, since the page asks every 5 seconds.
//
// Every function may be called from any thread; usageCache serialises its computations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace velkaro::relay {

inline constexpr int kUsageDays = 14;
// The log itself, L.1, and L.2.gz to L.14.gz.
inline constexpr int kLogRotations = 14;
// Longest line read, its line feed included; a longer one ends the reading of its file.
inline constexpr std::size_t kMaxLogLine = 1 << 20;
inline constexpr std::int64_t kUsageCacheMs = 60'000;
inline constexpr std::int64_t kDayMs = 86'400'000;
inline constexpr std::int64_t kWeekMs = 7 * kDayMs;

// Every installed program asks for this file when it checks for updates.
inline constexpr std::string_view kUpdatePath = "/latest.json";
inline constexpr std::string_view kProgramAgent = "Velkaro/";
// Program versions that did not yet send their own agent sent their HTTP client's default.
inline constexpr std::string_view kOldProgramAgent = "Go-http-client/";
inline constexpr std::string_view kDownloadPrefix = "/velkaro";
inline constexpr std::string_view kDownloadSuffix = ".exe";

inline constexpr std::string_view kUnknownVersion = "до 1.4.1";
inline constexpr std::string_view kUnknownRole = "неизвестно";
inline constexpr std::string_view kNoRole = "роль не выбрана";
inline constexpr std::string_view kLogUnavailable = "журнал недоступен: ";

// One accepted log line.
struct accessHit {
  std::string ip;     // the client address as logged
  std::string path;   // the request path without its query
  std::string agent;  // the User-Agent
  int status = 0;
  std::int64_t at = 0;  // Unix seconds
  int zone = 0;         // the line's zone offset, seconds east of UTC
};

struct countItem {
  std::string name;
  std::int64_t count = 0;
  friend bool operator==(const countItem&, const countItem&) = default;
};

struct dayStats {
  std::string day;  // "2026-09-17"
  std::int64_t installs = 0;
  std::int64_t downloads = 0;
  std::int64_t visitors = 0;
  friend bool operator==(const dayStats&, const dayStats&) = default;
};

// The "usage" member of the status API. Without an access log: not available, no error, zero
// counts and the four lists absent (null).
struct usageStats {
  bool Available = false;
  std::string Error;  // why the log cannot be read; omitted when empty
  std::int64_t Installs1 = 0;
  std::int64_t Installs7 = 0;
  std::optional<std::vector<countItem>> Versions;
  std::optional<std::vector<countItem>> Roles;
  std::optional<std::vector<countItem>> Downloads;
  std::optional<std::vector<dayStats>> Days;  // oldest first
};

// {"available", "error" (when set), "installs24h", "installs7d", "versions", "roles",
// "downloads7d", "days"}; countItem as {"name", "count"}, dayStats as {"day", "installs",
// "downloads", "visitors"}.
Json usageJSON(const usageStats& usage);

// Seconds east of UTC of the zone days are counted in, at a Unix time.
using ZoneOffset = std::function<std::int64_t(std::int64_t unix_seconds)>;
// The relay host's local zone.
std::int64_t LocalZoneOffset(std::int64_t unix_seconds);

// --- Lines ---

// The parts of an access-log line: client address, identity, user, [time], "method path
// protocol", status, size, "referrer", "agent", anything after. The accepted lines, and the parts
// taken from them, are those of the pattern
//   ^(\S+) \S+ \S+ \[([^\]]+)\] "(\S+) (\S+)[^"]*" (\d{3}) \S+ "[^"]*" "([^"]*)"
// with \S any byte but tab, line feed, form feed, carriage return and blank, matched leftmost
// first. nullopt for any other line.
struct accessFields {
  std::string_view ip;
  std::string_view time;
  std::string_view method;
  std::string_view path;  // with its query
  std::string_view status;
  std::string_view agent;
};
std::optional<accessFields> matchAccessLine(std::string_view line);

// "17/Sep/2026:18:19:59 +0300": two-digit day, English month abbreviation (any letter case),
// four-digit year, hour (one or two digits), two-digit minute and second, one blank and the zone
// offset. Gives (Unix seconds, offset seconds); nullopt for anything else or an impossible date.
std::optional<std::pair<std::int64_t, int>> parseAccessTime(std::string_view text);

// A GET line of the pattern above whose time parses; nullopt for every other line.
std::optional<accessHit> parseAccessLine(std::string_view line);

using HitSink = std::function<void(accessHit&&)>;

// Splits one file's bytes into lines and passes the hits on. A trailing carriage return is not
// part of a line. Lines longer than kMaxLogLine (line feed included) end the file.
class accessLogParser {
 public:
  explicit accessLogParser(HitSink sink);
  // False once a line was too long: nothing further of this file is read.
  bool feed(std::string_view bytes);
  // The end of the file: the last line when it has no line feed.
  void finish();

 private:
  void emit(std::string_view line);

  HitSink sink_;
  std::string pending_;
  bool stopped_ = false;
};

// The hits of one file's whole content.
std::vector<accessHit> parseAccessLog(std::string_view content);

// --- Files ---

// Streams the hits of one file, through gzip when its name ends in ".gz". An error only when the
// file cannot be opened. A compressed file with a bad header gives nothing; one that breaks later
// gives the complete lines before the break.
Result<void> readAccessFile(const std::string& path, const HitSink& sink);

// The hits of L, L.1 and L.2.gz to L.`n`.gz in that order. L and L.1 are skipped when they
// cannot be opened; the first compressed file that cannot be opened ends the list, and one with
// a bad header is skipped.
void scanAccessLogs(const std::string& path, int n, const HitSink& sink);
std::vector<accessHit> readAccessLogs(const std::string& path, int n = kLogRotations);

// --- Figures ---

// Counts hits one by one for the figures at `nowMillis`, without keeping the hits.
class usageCounter {
 public:
  // `zone` empty: the host's local zone.
  explicit usageCounter(std::int64_t nowMillis, ZoneOffset zone = {});
  void add(const accessHit& hit);
  usageStats result() const;

 private:
  struct daySets {
    std::set<std::string> installs;
    std::set<std::string> visitors;
    std::int64_t downloads = 0;
  };
  struct seenEntry {
    std::int64_t at = 0;
    std::string version;
    std::string role;
  };
  // Index into days_ of a Unix time, or -1 when its day is not shown.
  int dayIndex(std::int64_t unix_seconds) const;

  std::int64_t now_;
  ZoneOffset zone_;
  std::int64_t firstDay_ = 0;  // day number of days_[0]
  std::vector<daySets> days_;
  std::set<std::string> last24h_;
  std::map<std::string, seenEntry> seen_;
  std::map<std::string, std::int64_t> files_;
};

usageStats computeUsage(const std::vector<accessHit>& hits, std::int64_t nowMillis,
                        ZoneOffset zone = {});

// Count order: higher count first, equal counts by name in byte order. Version order: names of
// two to four dot-separated numbers first, newer before older (equal versions such as 1.6 and
// 1.6.0 by name), then the other names in byte order; counts play no part.
std::vector<countItem> sortedCounts(const std::map<std::string, std::int64_t>& counts,
                                    bool versions);

// "car" -> "машина", "diag" -> "диагност", "relay" -> "сервер", "" and "-" -> "роль не выбрана",
// anything else as it is.
std::string roleTitle(std::string_view role);

// --- The cached figures ---

struct UsageOptions {
  // Milliseconds since 1970 UTC; empty means the system clock.
  std::function<std::int64_t()> now;
  ZoneOffset zone;  // empty: the host's local zone
  std::int64_t cache_ms = kUsageCacheMs;
};

// Reuses the last result for the same log while it is younger than cache_ms. Requests wait for a
// computation that is running. Any thread.
class usageCache {
 public:
  explicit usageCache(UsageOptions options = {});
  // Empty `path`: the empty record. A log that cannot be examined: "available" false and the
  // error "журнал недоступен: " with the reason.
  usageStats get(const std::string& path);

 private:
  const UsageOptions options_;
  std::mutex mu_;
  bool have_ = false;
  std::string path_;
  std::int64_t at_ = 0;
  usageStats result_;
};

// The figures of `path` through the process's cache.
usageStats usageFromLog(const std::string& path);

}  // namespace velkaro::relay
