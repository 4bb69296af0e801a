/*
 * Finds the executable's location and the user's home, configuration, state, downloads and
 * temporary folders. It uses environment variables, the password database, the user-dirs file and
 * fixed fallbacks. An empty environment variable counts as unset. The home-based folders are
 * missing only when home itself cannot be found, and TempDir always has an answer.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

namespace velkaro::platform {
namespace {

std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// An XDG base folder: the variable when it holds an absolute path, else home + fallback.
std::optional<std::string> XdgDir(const char* var, std::string_view fallback) {
  // A relative value such as "cfg" is ignored in favour of home plus the fallback.
  if (auto v = Env(var); v && !v->empty() && (*v)[0] == '/') return v;
  auto home = HomeDir();
  if (!home) return std::nullopt;
  return (std::filesystem::path(*home) / fallback).string();
}

// The value of XDG_DOWNLOAD_DIR in user-dirs.dirs ("$HOME/Загрузки"), if set.
std::optional<std::string> UserDirsDownload(const std::string& home) {
  auto config = UserConfigDir();
  if (!config) return std::nullopt;
  std::ifstream in(std::filesystem::path(*config) / "user-dirs.dirs");
  std::string line;
  constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
  while (std::getline(in, line)) {
    // Only lines that start with the key count, and the first one found decides.
    if (line.rfind(kKey, 0) != 0) continue;
    std::string v = line.substr(kKey.size());
    // Surrounding double quotes are stripped before the value is read.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (v.rfind("$HOME", 0) == 0) {
      // A leading $HOME is replaced by the home directory; any other value must already be
      // absolute.
      v = home + v.substr(5);
    } else if (v.empty() || v[0] != '/') {
      return std::nullopt;
    }
    // A download folder equal to home means "not configured".
    if (std::filesystem::path(v).lexically_normal() ==
        std::filesystem::path(home).lexically_normal()) {
      // Both paths are normalised before comparing, so a trailing slash or "." part does not hide
      // equality.
      return std::nullopt;
    }
    return v;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p.string();
}

std::optional<std::string> ExecutableDir() {
  auto p = ExecutablePath();
  if (!p) return std::nullopt;
  return std::filesystem::path(*p).parent_path().string();
}

std::optional<std::string> HomeDir() {
  // A non-empty HOME wins over the password database.
  if (auto h = Env("HOME")) return h;
  struct passwd pw;
  struct passwd* result = nullptr;
  char buf[4096];
  // getpwuid_r writes the entry's strings into buf. A buffer that is too small or a missing entry
  // leads to no home.
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && *result->pw_dir != '\0') {
    return std::string(result->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::string> UserConfigDir() { return XdgDir("XDG_CONFIG_HOME", ".config"); }

std::optional<std::string> UserStateDir() { return XdgDir("XDG_STATE_HOME", ".local/state"); }

std::optional<std::string> DownloadsDir() {
  auto home = HomeDir();
  if (!home) return std::nullopt;
  if (auto d = UserDirsDownload(*home)) return d;
  // Without a usable user-dirs entry, the folder is home/Downloads, whether or not it exists.
  return (std::filesystem::path(*home) / "Downloads").string();
}

std::string TempDir() {
  if (auto t = Env("TMPDIR")) return *t;
  return "/tmp";
}

}  // namespace velkaro::platform
