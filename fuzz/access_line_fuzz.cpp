// Access-log lines from the front web server, which writes whatever clients send. The dedicated
// line parser must accept exactly the lines of the documented pattern and take the same parts
// from them, so every input is also matched with a regular-expression engine and compared.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "relay/usage.h"

namespace {

using velkaro::relay::accessFields;

// The pattern with \S spelled out (any byte but tab, line feed, form feed, carriage return and
// blank) and \d as 0-9, anchored at the start only: what follows the agent is free.
const std::regex& Pattern() {
  static const std::regex re(
      R"re(([^\t\n\f\r ]+) [^\t\n\f\r ]+ [^\t\n\f\r ]+ \[([^\]]+)\] "([^\t\n\f\r ]+) )re"
      R"re(([^\t\n\f\r ]+)[^"]*" ([0-9]{3}) [^\t\n\f\r ]+ "[^"]*" "([^"]*)")re",
      std::regex::ECMAScript | std::regex::optimize);
  return re;
}

[[noreturn]] void Differ(std::string_view what, std::string_view line) {
  std::fprintf(stderr, "access line parser and pattern differ (%.*s) on: %.*s\n",
               static_cast<int>(what.size()), what.data(), static_cast<int>(line.size()),
               line.data());
  std::abort();
}

void CheckAgainstPattern(std::string_view line) {
  std::optional<accessFields> got = velkaro::relay::matchAccessLine(line);
  std::cmatch m;
  bool want = std::regex_search(line.data(), line.data() + line.size(), m, Pattern(),
                                std::regex_constants::match_continuous);
  if (want != got.has_value()) Differ(want ? "pattern accepts" : "pattern refuses", line);
  if (!want) return;
  auto group = [&](int i) { return std::string_view(m[i].first, m[i].second - m[i].first); };
  if (got->ip != group(1)) Differ("address", line);
  if (got->time != group(2)) Differ("time", line);
  if (got->method != group(3)) Differ("method", line);
  if (got->path != group(4)) Differ("path", line);
  if (got->status != group(5)) Differ("status", line);
  if (got->agent != group(6)) Differ("agent", line);
}

bool SameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A parsed time written back in the log's form must give the text it came from (the hour may
// have been written with one digit, the month in any letter case).
void CheckTime(std::string_view text) {
  auto parsed = velkaro::relay::parseAccessTime(text);
  if (!parsed) return;
  auto [unix_seconds, offset] = *parsed;
  std::time_t local = static_cast<std::time_t>(unix_seconds + offset);
  std::tm tm{};
  if (gmtime_r(&local, &tm) == nullptr) std::abort();
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The zone is read as its digits say (+0060 is an hour); the date and time are written back.
  if (text.size() < 6) std::abort();
  std::string_view zone = text.substr(text.size() - 5);
  int digits = ((zone[1] - '0') * 10 + (zone[2] - '0')) * 3600 +
               ((zone[3] - '0') * 10 + (zone[4] - '0')) * 60;
  if ((zone[0] == '-' ? -digits : digits) != offset) std::abort();
  char two[64], one[64];
  std::snprintf(two, sizeof(two), "%02d/%s/%04d:%02d:%02d:%02d", tm.tm_mday, kMonths[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::snprintf(one, sizeof(one), "%02d/%s/%04d:%d:%02d:%02d", tm.tm_mday, kMonths[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string_view when = text.substr(0, text.size() - 6);
  if (!SameLetters(when, two) && !SameLetters(when, one)) {
    std::fprintf(stderr, "time %.*s read as %s\n", static_cast<int>(text.size()), text.data(), two);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  // The engine backtracks recursively; long lines would only measure its stack.
  if (size <= 512) CheckAgainstPattern(line);
  CheckTime(line);
  if (auto fields = velkaro::relay::matchAccessLine(line)) CheckTime(fields->time);
  if (auto hit = velkaro::relay::parseAccessLine(line)) {
    if (hit->path.find('?') != std::string::npos) std::abort();
    if (hit->status < 0 || hit->status > 999) std::abort();
  }
  return 0;
}
