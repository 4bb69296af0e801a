// The journals as the relay reads them back at start: the input is written as both
// "events.jsonl" and "sessions.jsonl" of a state folder and the stores are opened on it. What
// was loaded, written the way the stores write it and read again, must come back unchanged;
// every written line must be one line with <, > and & escaped.
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.h"
#include "relay/journal.h"

namespace {

using namespace velkaro;
using namespace velkaro::relay;

std::string MakeDir(const char* name) {
  std::string tmpl = std::string("/tmp/velkaro-journal-fuzz-") + name + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

struct Dirs {
  std::string first = MakeDir("a");
  std::string second = MakeDir("b");
  ~Dirs() {
    std::error_code ec;
    std::filesystem::remove_all(first, ec);
    std::filesystem::remove_all(second, ec);
  }
};

const Dirs& Folders() {
  static const Dirs dirs;
  return dirs;
}

void WriteFile(const std::string& path, std::string_view bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
  std::fclose(f);
}

JournalOptions Options() {
  JournalOptions o;
  o.flush_interval = std::chrono::hours(1);
  o.now = [] { return std::int64_t{1'790'000'000'000}; };
  return o;
}

void CheckLine(const std::string& line) {
  if (line.find_first_of("<>&\n\r") != std::string::npos) {
    std::fprintf(stderr, "journal line not escaped: %s\n", line.c_str());
    std::abort();
  }
}

std::string EventsText(const eventStore& s) {
  auto list = s.recent(kEventsMax + 1);
  std::string text;
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    std::string line = DumpJSON(ToJSON(*it));
    CheckLine(line);
    text += line;
    text += '\n';
  }
  return text;
}

std::string SessionsText(const sessionStore& s) {
  auto [list, total] = s.page("", 0, kSessionsMax + 1);
  if (total != list.size()) std::abort();
  std::string text;
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    std::string line = DumpJSON(ToJSON(*it));
    CheckLine(line);
    text += line;
    text += '\n';
  }
  return text;
}

void Differ(const char* what, const std::string& a, const std::string& b) {
  std::fprintf(stderr, "%s changed on a round trip:\n%s---\n%s", what, a.c_str(), b.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const Dirs& dirs = Folders();
  WriteFile(dirs.first + "/" + std::string(kEventsFile), bytes);
  WriteFile(dirs.first + "/" + std::string(kSessionsFile), bytes);

  std::string events, sessions;
  {
    auto ev = openEventStore(dirs.first, Options());
    auto ss = openSessionStore(dirs.first, Options());
    events = EventsText(*ev);
    sessions = SessionsText(*ss);
    // A search by any text: its count is that of the records it gives.
    std::string_view q = bytes.substr(0, std::min<std::size_t>(bytes.size(), 24));
    auto [found, total] = ss->page(q, 0, kSessionsMax + 1);
    if (found.size() != total) std::abort();
  }
  WriteFile(dirs.second + "/" + std::string(kEventsFile), events);
  WriteFile(dirs.second + "/" + std::string(kSessionsFile), sessions);
  auto ev = openEventStore(dirs.second, Options());
  auto ss = openSessionStore(dirs.second, Options());
  if (auto again = EventsText(*ev); again != events) Differ("events", events, again);
  if (auto again = SessionsText(*ss); again != sessions) Differ("sessions", sessions, again);
  return 0;
}
