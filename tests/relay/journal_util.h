// Helpers of the journal tests: a scratch folder, a hand-driven clock, file reads.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/random.h"
#include "relay/journal.h"

namespace velkaro::relay::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    path_ = std::filesystem::temp_directory_path() /
            ("velkaro-journal-test-" + std::to_string(RandomUint64()));
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string str() const { return path_.string(); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Milliseconds since 1970 that the test sets by hand.
class ManualClock {
 public:
  explicit ManualClock(std::int64_t start = 1'700'000'000'000) : now_(start) {}
  std::int64_t Now() const { return now_.load(); }
  void Set(std::int64_t t) { now_.store(t); }
  void Advance(std::int64_t ms) { now_.fetch_add(ms); }

  // Options of a store on this clock whose flush task stays out of the way.
  JournalOptions Options() const {
    JournalOptions o;
    o.flush_interval = std::chrono::hours(1);
    o.now = [this] { return Now(); };
    return o;
  }

 private:
  std::atomic<std::int64_t> now_;
};

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

inline unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace velkaro::relay::testing
