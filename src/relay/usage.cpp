/*
 * Reads web-server access logs in the combined format (the live file, its first rotation and older
 * gzip rotations) and turns each GET line into an accessHit, then tallies the hits into install,
 * download and visitor figures for the status page. Bytes go from readAccessFile, or InflateInto
 * for .gz files, into accessLogParser, which splits them into lines and hands each to
 * parseAccessLine. That function matches the pattern by hand in one pass and converts the
 * bracketed time to Unix seconds. Each hit goes to a sink, usually usageCounter::add, whose day
 * window is fixed from "now" when it is built; result() then gives the usageStats that usageJSON
 * writes out. usageCache keeps one such result per log path behind a mutex and recomputes it once
 * it is older than cache_ms.
 */
#include "relay/usage.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <memory>
#include <utility>

#include "base/time.h"
#include "buildinfo/buildinfo.h"
#include "platform/fileinfo.h"

namespace velkaro::relay {
namespace {

// The size of each disk read and of the inflate output buffer; a log line split across two chunks
// is put back together by accessLogParser.
constexpr std::size_t kReadChunk = 64 * 1024;

// The pattern's \s: blank, tab, line feed, form feed, carriage return (not vertical tab).
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// End of the run of non-space bytes starting at `from`.
std::size_t RunEnd(std::string_view s, std::size_t from) {
  while (from < s.size() && !IsSpace(s[from])) ++from;
  return from;
}

// Bounds-checked, so callers can probe past the end without their own size test; any index past
// the end gives false.
bool At(std::string_view s, std::size_t i, char c) { return i < s.size() && s[i] == c; }

// `\S+ ` at `from`: the end of the run, which must be followed by a blank; npos otherwise.
std::size_t Field(std::string_view s, std::size_t from) {
  std::size_t end = RunEnd(s, from);
  // An empty run, meaning a blank at `from` or two blanks in a row, fails just like a missing
  // blank.
  if (end == from || !At(s, end, ' ')) return std::string_view::npos;
  return end;
}

// The part of the pattern after the request's closing quote at `q`:
// `" (\d{3}) \S+ "[^"]*" "([^"]*)"`. Fills status and agent when it matches.
bool MatchTail(std::string_view s, std::size_t q, accessFields& out) {
  // Example: for the tail `" 200 512 "-" "curl/8"`, i steps over the blank, takes "200", requires
  // a blank, skips the size run "512 ", passes the referrer in quotes, and then takes curl/8 as
  // the agent.
  std::size_t i = q + 1;
  if (!At(s, i, ' ')) return false;
  ++i;
  if (i + 3 > s.size() || !IsDigit(s[i]) || !IsDigit(s[i + 1]) || !IsDigit(s[i + 2])) return false;
  std::string_view status = s.substr(i, 3);
  i += 3;
  if (!At(s, i, ' ')) return false;
  std::size_t size_end = Field(s, i + 1);
  if (size_end == std::string_view::npos) return false;
  i = size_end + 1;
  if (!At(s, i, '"')) return false;
  // The referrer is any run without '"', so the first '"' after its opening quote closes it.
  std::size_t referrer_end = s.find('"', i + 1);
  if (referrer_end == std::string_view::npos) return false;
  i = referrer_end + 1;
  if (!At(s, i, ' ') || !At(s, i + 1, '"')) return false;
  std::size_t agent_start = i + 2;
  std::size_t agent_end = s.find('"', agent_start);
  if (agent_end == std::string_view::npos) return false;
  // Fields are written only after the whole tail has matched, so a failed attempt leaves `out`
  // untouched for the fallback in matchAccessLine.
  out.status = status;
  out.agent = s.substr(agent_start, agent_end - agent_start);
  return true;
}

constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};

int MonthNumber(std::string_view name) {
  // Only three-letter names can match. Case is folded by hand for ASCII only, so "Sep", "SEP" and
  // "sep" all give 9.
  if (name.size() != 3) return 0;
  std::string lower;
  for (char c : name) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  for (int m = 0; m < 12; ++m) {
    if (kMonths[m] == lower) return m + 1;
  }
  return 0;
}

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1..12; the only caller passes a month that MonthNumber accepted.
  return m == 2 && LeapYear(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // The year is shifted to start in March, so the leap day falls at the end. For example,
  // 1970-01-01 gives 0 and 1970-03-01 gives 59 (31 + 28).
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil, with zero-padded fields: 0 gives "1970-01-01". The day count is
// shifted to a March-based epoch and split into 400-year eras of 146097 days.
std::string CivilText(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

// Rounds toward negative infinity, unlike C++ division: FloorDiv(-1, 1000) is -1, not 0, so an
// instant just before a day boundary stays in the earlier day.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Digits of s[i, i+n) as a number; -1 when they are not all digits or run past the end.
int Number(std::string_view s, std::size_t i, std::size_t n) {
  // Reads exactly n digits, with no sign or blanks allowed; for example, Number("17/", 0, 2) is
  // 17.
  if (i + n > s.size()) return -1;
  int v = 0;
  for (std::size_t k = i; k < i + n; ++k) {
    if (!IsDigit(s[k])) return -1;
    v = v * 10 + (s[k] - '0');
  }
  return v;
}

// A case-insensitive search for "bot" anywhere in the agent, so "Googlebot" and "BOT" both count,
// as does any other agent containing those letters.
bool ContainsBot(std::string_view agent) {
  for (std::size_t i = 0; i + 3 <= agent.size(); ++i) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(agent[i]) == 'b' && lower(agent[i + 1]) == 'o' && lower(agent[i + 2]) == 't') {
      return true;
    }
  }
  return false;
}

// Version and role of a program's agent "Velkaro/1.6.0 (car; ...": the pattern
// ^Velkaro/(\d+(?:\.\d+)*) \(([a-z-]+);
std::optional<std::pair<std::string, std::string>> AgentVersionRole(std::string_view agent) {
  // The agent must begin with kProgramAgent, and the version follows it directly. In "1.6. (" the
  // version stops at "1.6", and the match then fails because the next byte is '.' instead of a
  // blank.
  if (!agent.starts_with(kProgramAgent)) return std::nullopt;
  std::size_t i = kProgramAgent.size();
  std::size_t version_start = i;
  if (i >= agent.size() || !IsDigit(agent[i])) return std::nullopt;
  while (i < agent.size() && IsDigit(agent[i])) ++i;
  // A dot joins the version only when a digit follows it.
  while (At(agent, i, '.') && i + 1 < agent.size() && IsDigit(agent[i + 1])) {
    i += 1;
    while (i < agent.size() && IsDigit(agent[i])) ++i;
  }
  std::string_view version = agent.substr(version_start, i - version_start);
  if (!At(agent, i, ' ') || !At(agent, i + 1, '(')) return std::nullopt;
  i += 2;
  std::size_t role_start = i;
  while (i < agent.size() && ((agent[i] >= 'a' && agent[i] <= 'z') || agent[i] == '-')) ++i;
  // The role may hold only lower-case ASCII letters and '-'. An empty role, or any other byte
  // before the ';', fails the match.
  if (i == role_start || !At(agent, i, ';')) return std::nullopt;
  return std::pair(std::string(version), std::string(agent.substr(role_start, i - role_start)));
}

// Program check-ins are requests for kUpdatePath from an agent with either the current or the
// older program prefix. Other requests to that path fall through to add's download and visitor
// tests.
bool FromProgram(const accessHit& hit) {
  return hit.path == kUpdatePath &&
         (hit.agent.starts_with(kProgramAgent) || hit.agent.starts_with(kOldProgramAgent));
}

// An absent list is written as null and an empty list as [], so the two stay distinct in the JSON.
Json CountsJSON(const std::optional<std::vector<countItem>>& items) {
  if (!items) return nullptr;
  Json list = Json::array();
  for (const auto& item : *items) list.push_back(Json{{"name", item.name}, {"count", item.count}});
  return list;
}

// Feeds the content of a gzip file (one or more members) to `parser`. Damage ends the reading;
// what came before it stays, except a line the damage cut short.
void InflateInto(std::ifstream& in, accessLogParser& parser) {
  // 16 + MAX_WBITS makes zlib expect gzip headers and trailers rather than a raw zlib stream.
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return;
  // End frees zlib's state on every return path, including the early ones.
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end{&zs};
  auto in_buf = std::make_unique<char[]>(kReadChunk);
  auto out_buf = std::make_unique<char[]>(kReadChunk);
  // True from the first inflate call of a member until its Z_STREAM_END; it decides whether
  // running out of input counts as a clean end.
  bool in_member = false;
  for (;;) {
    if (zs.avail_in == 0) {
      in.read(in_buf.get(), kReadChunk);
      auto got = static_cast<uInt>(in.gcount());
      // A count of zero means end of file or a read error; both stop the loop.
      if (got == 0) {
        // A clean end falls between members; inside one, the file was cut short.
        if (!in_member) parser.finish();
        return;
      }
      zs.next_in = reinterpret_cast<Bytef*>(in_buf.get());
      zs.avail_in = got;
    }
    zs.next_out = reinterpret_cast<Bytef*>(out_buf.get());
    zs.avail_out = kReadChunk;
    int rc = inflate(&zs, Z_NO_FLUSH);
    // Any inflate call marks a member as begun, even one that consumed only header bytes.
    in_member = true;
    std::size_t produced = kReadChunk - zs.avail_out;
    // feed returns false once the parser has stopped on an overlong line, and reading ends there.
    if (produced > 0 && !parser.feed(std::string_view(out_buf.get(), produced))) return;
    if (rc == Z_STREAM_END) {
      // Another member may follow (files joined with cat).
      in_member = false;
      // inflateReset leaves next_in and avail_in alone, so the next member continues from the
      // bytes already buffered.
      if (inflateReset(&zs) != Z_OK) return;
      continue;
    }
    // Z_BUF_ERROR only means no progress could be made with the current buffers, so the loop goes
    // on and reads more. Any other code ends reading without finish, which drops a partial last
    // line.
    if (rc != Z_OK && rc != Z_BUF_ERROR) return;
  }
}

}  // namespace

// The JSON keys differ from the field names: Installs1 becomes installs24h, Installs7 becomes
// installs7d, and Downloads becomes downloads7d. The error key appears only when an error message
// is set.
Json usageJSON(const usageStats& usage) {
  Json j;
  j["available"] = usage.Available;
  if (!usage.Error.empty()) j["error"] = usage.Error;
  j["installs24h"] = usage.Installs1;
  j["installs7d"] = usage.Installs7;
  j["versions"] = CountsJSON(usage.Versions);
  j["roles"] = CountsJSON(usage.Roles);
  j["downloads7d"] = CountsJSON(usage.Downloads);
  if (usage.Days) {
    Json days = Json::array();
    for (const auto& d : *usage.Days) {
      days.push_back(Json{{"day", d.day},
                          {"installs", d.installs},
                          {"downloads", d.downloads},
                          {"visitors", d.visitors}});
    }
    j["days"] = std::move(days);
  } else {
    j["days"] = nullptr;
  }
  return j;
}

// The local offset east of UTC, in seconds, at that instant, taken from the process's time zone
// through localtime_r and the tm_gmtoff field. usageCounter uses it as its default ZoneOffset.
std::int64_t LocalZoneOffset(std::int64_t unix_seconds) {
  auto t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm.tm_gmtoff;
}

// Every part of the pattern but the request's closing quote is fixed by the parts before it, so
// the lines are decided in one pass. The quote is the first '"' after the path's run of
// non-space bytes (the greedy choice), or else a '"' ending that run (`"GET /x" 200`); a '"'
// inside the run cannot be it, since the pattern needs a blank right after the quote.
std::optional<accessFields> matchAccessLine(std::string_view s) {
  accessFields out;
  constexpr auto npos = std::string_view::npos;
  // The address, ident and user fields are each a non-space run followed by one blank; only the
  // address is kept.
  std::size_t ip_end = Field(s, 0);
  if (ip_end == npos) return std::nullopt;
  std::size_t ident_end = Field(s, ip_end + 1);
  if (ident_end == npos) return std::nullopt;
  std::size_t user_end = Field(s, ident_end + 1);
  if (user_end == npos) return std::nullopt;
  std::size_t open = user_end + 1;
  if (!At(s, open, '[')) return std::nullopt;
  // The time is everything up to the first ']'. It must not be empty and must be followed by a
  // blank and '"'.
  std::size_t close = s.find(']', open + 1);
  if (close == npos || close == open + 1) return std::nullopt;
  if (!At(s, close + 1, ' ') || !At(s, close + 2, '"')) return std::nullopt;
  std::size_t method_start = close + 3;
  std::size_t method_end = Field(s, method_start);
  if (method_end == npos) return std::nullopt;
  std::size_t path_start = method_end + 1;
  std::size_t path_end = RunEnd(s, path_start);
  if (path_end == path_start) return std::nullopt;

  // Usual case: in `"GET /a HTTP/1.1" 200 …` the first quote after the path run closes the
  // request, and the path is "/a". Fallback case: in `"GET /a" 200 5 "-" "x"` the first quote
  // found opens the referrer, so MatchTail fails. The quote at the end of the run `/a"` then
  // matches, and the path becomes "/a".
  std::size_t quote = s.find('"', path_end);
  if (quote == npos || !MatchTail(s, quote, out)) {
    quote = path_end - 1;
    // A run made of a single '"' would leave an empty path, so that case fails.
    if (quote == path_start || s[quote] != '"' || !MatchTail(s, quote, out)) return std::nullopt;
    path_end = quote;
  }
  out.ip = s.substr(0, ip_end);
  out.time = s.substr(open + 1, close - open - 1);
  out.method = s.substr(method_start, method_end - method_start);
  out.path = s.substr(path_start, path_end - path_start);
  return out;
}

std::optional<std::pair<std::int64_t, int>> parseAccessTime(std::string_view t) {
  // 17/Sep/2026:18:19:59 +0300
  int day = Number(t, 0, 2);
  // Fixed positions: two day digits, '/', a three-letter month, '/', four year digits, then ':'.
  // Only the hour has a variable width.
  if (day < 0 || !At(t, 2, '/')) return std::nullopt;
  int month = MonthNumber(t.substr(3, 3));
  if (month == 0 || !At(t, 6, '/')) return std::nullopt;
  int year = Number(t, 7, 4);
  if (year < 0 || !At(t, 11, ':')) return std::nullopt;
  std::size_t i = 12;
  // The hour may have one digit or two, and a second digit is taken whenever one follows, so
  // "9:05" and "09:05" both read as hour 9.
  std::size_t hour_digits = (i + 1 < t.size() && IsDigit(t[i + 1])) ? 2 : 1;
  int hour = Number(t, i, hour_digits);
  i += hour_digits;
  if (hour < 0 || !At(t, i, ':')) return std::nullopt;
  int minute = Number(t, i + 1, 2);
  if (minute < 0 || !At(t, i + 3, ':')) return std::nullopt;
  int second = Number(t, i + 4, 2);
  if (second < 0 || !At(t, i + 6, ' ')) return std::nullopt;
  i += 7;
  // Exactly five bytes must remain, a sign and four digits, with nothing after them.
  if (i + 5 != t.size() || (t[i] != '+' && t[i] != '-')) return std::nullopt;
  int zone_hours = Number(t, i + 1, 2);
  int zone_minutes = Number(t, i + 3, 2);
  if (zone_hours < 0 || zone_minutes < 0) return std::nullopt;
  if (day < 1 || day > DaysInMonth(year, month) || hour > 23 || minute > 59 || second > 59 ||
      zone_hours > 24 || zone_minutes > 60) {
    return std::nullopt;
  }
  // Example: +0300 gives 10800 and -0130 gives -5400.
  int offset = (zone_hours * 60 + zone_minutes) * 60 * (t[i] == '-' ? -1 : 1);
  std::int64_t local =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second;
  // The result pairs the UTC instant with the zone offset, both in seconds. Subtracting the offset
  // turns the wall-clock reading into UTC, so with +0300 an 18:19:59 reading becomes 15:19:59 UTC.
  return std::pair(local - offset, offset);
}

std::optional<accessHit> parseAccessLine(std::string_view line) {
  auto fields = matchAccessLine(line);
  // Only GET lines count; HEAD and other methods are dropped, as are lines whose time cannot be
  // read.
  if (!fields || fields->method != "GET") return std::nullopt;
  auto when = parseAccessTime(fields->time);
  if (!when) return std::nullopt;
  accessHit hit;
  hit.ip = std::string(fields->ip);
  // The query string is cut off, so "/x?y" and "/x" compare equal in usageCounter.
  hit.path = std::string(fields->path.substr(0, fields->path.find('?')));
  hit.agent = std::string(fields->agent);
  hit.status =
      (fields->status[0] - '0') * 100 + (fields->status[1] - '0') * 10 + (fields->status[2] - '0');
  hit.at = when->first;
  hit.zone = when->second;
  return hit;
}

accessLogParser::accessLogParser(HitSink sink) : sink_(std::move(sink)) {}

void accessLogParser::emit(std::string_view line) {
  // Only one trailing carriage return is removed. Lines that do not parse are skipped without
  // notice, so the sink receives only hits.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (auto hit = parseAccessLine(line)) sink_(std::move(*hit));
}

// A partial line is kept in pending_ across calls until its line feed arrives. A line whose bytes,
// counting the line feed, go over kMaxLogLine stops the parser for good and drops all later input;
// false tells the caller to stop reading.
bool accessLogParser::feed(std::string_view bytes) {
  while (!stopped_ && !bytes.empty()) {
    std::size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      // Without its line feed the line already fills the limit.
      if (pending_.size() + bytes.size() >= kMaxLogLine) {
        stopped_ = true;
        pending_ = std::string();
        break;
      }
      pending_.append(bytes);
      return true;
    }
    if (pending_.size() + nl + 1 > kMaxLogLine) {
      stopped_ = true;
      pending_ = std::string();
      break;
    }
    // With nothing pending, the line is emitted straight from the input with no copy.
    if (pending_.empty()) {
      emit(bytes.substr(0, nl));
    } else {
      pending_.append(bytes.substr(0, nl));
      emit(pending_);
      pending_.clear();
    }
    bytes.remove_prefix(nl + 1);
  }
  return !stopped_;
}

// Emits a last line that had no line feed, then stops the parser, so later feed calls return false
// at once.
void accessLogParser::finish() {
  if (!stopped_ && !pending_.empty()) emit(pending_);
  pending_ = std::string();
  stopped_ = true;
}

std::vector<accessHit> parseAccessLog(std::string_view content) {
  std::vector<accessHit> hits;
  accessLogParser parser([&](accessHit&& hit) { hits.push_back(std::move(hit)); });
  parser.feed(content);
  parser.finish();
  return hits;
}

// Fails only when the file cannot be opened. Read and decompression errors still return success,
// with whatever hits were emitted before them.
Result<void> readAccessFile(const std::string& path, const HitSink& sink) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("open " + path);
  accessLogParser parser(sink);
  if (path.ends_with(".gz")) {
    InflateInto(in, parser);
    return {};
  }
  auto buf = std::make_unique<char[]>(kReadChunk);
  for (;;) {
    in.read(buf.get(), kReadChunk);
    auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    if (!parser.feed(std::string_view(buf.get(), got))) return {};
  }
  // A read error (not the end) leaves a line it may have cut short.
  if (!in.bad()) parser.finish();
  return {};
}

// Reads path, then path.1, then path.2.gz through path.n.gz, in that order. A missing or
// unreadable plain file is skipped, but the first .gz file that cannot be opened ends the scan.
// When n is below 2, only the first two files are read.
void scanAccessLogs(const std::string& path, int n, const HitSink& sink) {
  (void)readAccessFile(path, sink);
  (void)readAccessFile(path + ".1", sink);
  for (int i = 2; i <= n; ++i) {
    if (!readAccessFile(fmt::format("{}.{}.gz", path, i), sink)) break;
  }
}

std::vector<accessHit> readAccessLogs(const std::string& path, int n) {
  std::vector<accessHit> hits;
  scanAccessLogs(path, n, [&](accessHit&& hit) { hits.push_back(std::move(hit)); });
  return hits;
}

// now_ is in milliseconds while hits carry seconds. firstDay_ is set so that index kUsageDays - 1
// is today's local day; if kUsageDays were 14 and today were day 20000, firstDay_ would be 19987.
usageCounter::usageCounter(std::int64_t nowMillis, ZoneOffset zone)
    : now_(nowMillis), zone_(zone ? std::move(zone) : ZoneOffset(LocalZoneOffset)) {
  std::int64_t now_seconds = FloorDiv(now_, 1000);
  std::int64_t today = FloorDiv(now_seconds + zone_(now_seconds), 86400);
  firstDay_ = today - (kUsageDays - 1);
  days_.resize(kUsageDays);
}

// Uses the zone offset at the hit's own instant, so a change of offset inside the window still
// puts each hit on its local day. Days before firstDay_ or after today give -1.
int usageCounter::dayIndex(std::int64_t unix_seconds) const {
  std::int64_t day = FloorDiv(unix_seconds + zone_(unix_seconds), 86400);
  std::int64_t index = day - firstDay_;
  return index >= 0 && index < kUsageDays ? static_cast<int>(index) : -1;
}

// Counts only 2xx and 3xx answers. The per-day sets count distinct addresses on the local-day
// grid, while last24h_ and seen_ use the rolling kDayMs and kWeekMs windows measured back from
// now_. Hits may arrive in any order.
void usageCounter::add(const accessHit& hit) {
  if (hit.status < 200 || hit.status > 399) return;
  std::int64_t age = now_ - hit.at * 1000;
  int index = dayIndex(hit.at);
  daySets* day = index >= 0 ? &days_[static_cast<std::size_t>(index)] : nullptr;

  if (FromProgram(hit)) {
    if (day) day->installs.insert(hit.ip);
    if (age <= kDayMs) last24h_.insert(hit.ip);
    if (age <= kWeekMs) {
      auto it = seen_.find(hit.ip);
      if (it == seen_.end() || hit.at > it->second.at) {
        auto parsed = AgentVersionRole(hit.agent);
        seenEntry entry;
        entry.at = hit.at;
        // seen_ keeps, for each address, the newest program hit in the week; an agent that does
        // not match the version pattern is recorded as kUnknownVersion and kUnknownRole.
        entry.version = parsed ? parsed->first : std::string(kUnknownVersion);
        entry.role = parsed ? parsed->second : std::string(kUnknownRole);
        seen_[hit.ip] = std::move(entry);
      }
    }
  } else if (hit.path.starts_with(kDownloadPrefix) && hit.path.ends_with(kDownloadSuffix) &&
             hit.status != 206) {
    // A 206 is one piece of a download that another request began.
    if (day) ++day->downloads;
    // The keys of files_ drop the path's leading '/'.
    if (age <= kWeekMs) ++files_[hit.path.substr(1)];
  } else if ((hit.path == "/" || hit.path == "/index.html") && !ContainsBot(hit.agent) && day) {
    day->visitors.insert(hit.ip);
  }
}

// Installs7 is the number of distinct addresses seen in the week. Versions and roles count each
// address once, using its newest agent. Days lists every day of the window, oldest first,
// including days with no hits.
usageStats usageCounter::result() const {
  usageStats out;
  out.Available = true;
  out.Installs1 = static_cast<std::int64_t>(last24h_.size());
  out.Installs7 = static_cast<std::int64_t>(seen_.size());
  std::map<std::string, std::int64_t> versions;
  std::map<std::string, std::int64_t> roles;
  for (const auto& [ip, entry] : seen_) {
    ++versions[entry.version];
    ++roles[roleTitle(entry.role)];
  }
  out.Versions = sortedCounts(versions, true);
  out.Roles = sortedCounts(roles, false);
  out.Downloads = sortedCounts(files_, false);
  out.Days.emplace();
  for (int i = 0; i < kUsageDays; ++i) {
    const auto& sets = days_[static_cast<std::size_t>(i)];
    dayStats d;
    // Each day is labelled with its local date in YYYY-MM-DD form.
    d.day = CivilText(firstDay_ + i);
    d.installs = static_cast<std::int64_t>(sets.installs.size());
    d.downloads = sets.downloads;
    d.visitors = static_cast<std::int64_t>(sets.visitors.size());
    out.Days->push_back(std::move(d));
  }
  return out;
}

usageStats computeUsage(const std::vector<accessHit>& hits, std::int64_t nowMillis,
                        ZoneOffset zone) {
  usageCounter counter(nowMillis, std::move(zone));
  for (const auto& hit : hits) counter.add(hit);
  return counter.result();
}

// With versions set, valid version strings come first, newest first by buildinfo::Newer, and ties
// or invalid names fall back to name order. Otherwise the largest count comes first, and equal
// counts are ordered by name, which keeps the order stable.
std::vector<countItem> sortedCounts(const std::map<std::string, std::int64_t>& counts,
                                    bool versions) {
  std::vector<countItem> items;
  items.reserve(counts.size());
  for (const auto& [name, count] : counts) items.push_back({name, count});
  if (versions) {
    std::ranges::sort(items, [](const countItem& a, const countItem& b) {
      bool va = buildinfo::ValidVersion(a.name);
      bool vb = buildinfo::ValidVersion(b.name);
      if (va != vb) return va;
      if (va) {
        if (buildinfo::Newer(a.name, b.name)) return true;
        if (buildinfo::Newer(b.name, a.name)) return false;
      }
      return a.name < b.name;
    });
  } else {
    std::ranges::sort(items, [](const countItem& a, const countItem& b) {
      if (a.count != b.count) return a.count > b.count;
      return a.name < b.name;
    });
  }
  return items;
}

// Maps a role code from the agent to the Russian label the page shows. An empty role or "-" gives
// kNoRole, and unknown codes pass through unchanged.
std::string roleTitle(std::string_view role) {
  if (role == "car") return "машина";
  if (role == "diag") return "диагност";
  if (role == "relay") return "сервер";
  if (role.empty() || role == "-") return std::string(kNoRole);
  return std::string(role);
}

usageCache::usageCache(UsageOptions options) : options_(std::move(options)) {}

// An empty path returns a default-constructed usageStats. Otherwise one result is cached for the
// last path asked for; a different path, or an entry older than cache_ms, is recomputed while
// holding the mutex, so concurrent callers wait for that single scan.
usageStats usageCache::get(const std::string& path) {
  if (path.empty()) return usageStats{};
  auto now = [this] { return options_.now ? options_.now() : NowMillis(); };
  std::lock_guard lock(mu_);
  std::int64_t start = now();
  if (have_ && path_ == path && start - at_ < options_.cache_ms) return result_;

  usageStats result;
  // A log that cannot be stat'ed yields only an error message, with Available not set, and that
  // outcome is cached just like a success.
  if (auto info = platform::Stat(path); !info) {
    result.Error = std::string(kLogUnavailable) + info.error().Message();
  } else {
    usageCounter counter(start, options_.zone);
    // kLogRotations sets how many rotations scanAccessLogs walks through.
    scanAccessLogs(path, kLogRotations, [&](accessHit&& hit) { counter.add(hit); });
    result = counter.result();
  }
  have_ = true;
  path_ = path;
  // From the end of the computation, so a slow read of large logs is not repeated back to back.
  at_ = now();
  result_ = result;
  return result;
}

// A single process-wide cache with default options; a function-local static is initialised once
// even when threads race, and get's mutex serialises the callers after that.
usageStats usageFromLog(const std::string& path) {
  static usageCache cache;
  return cache.get(path);
}

}  // namespace velkaro::relay
