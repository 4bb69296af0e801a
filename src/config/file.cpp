/*
 * Maps Config to and from its JSON file form through one table that pairs each file key with a
 * member pointer to a text or a flag field. ToJSON walks the table in order; FromJSON walks the
 * object's keys and looks each up in the table, exactly first and then ignoring ASCII case. Path
 * picks the file location, Load reads and decodes it over Config::Default(), and Save writes it
 * back. Relay-only members have no row, so neither direction touches them.
 */
#include <filesystem>

#include "config/config.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace velkaro::config {
namespace {

// How one field appears in the file.
struct Field {
  const char* key;
  // Each row sets exactly one of text and flag; ToJSON and FromJSON choose their branch by which
  // is non-null.
  std::string Config::*text = nullptr;
  bool Config::*flag = nullptr;
  bool always = false;  // written even when empty or false
};

// A Config member without a row here is neither saved nor loaded.
const Field kFields[] = {
    {"mode", &Config::Mode, nullptr, true},
    {"server", &Config::Server},
    {"listen", &Config::Listen},
    {"public", &Config::Public},
    {"session", &Config::Session},
    {"token", &Config::Token, nullptr, true},
    {"key", &Config::Key},
    {"from_code", nullptr, &Config::FromCode},
    {"vehicle", &Config::Vehicle},
    {"bind", &Config::Bind},
    {"addr", &Config::Addr},
    {"tcp_ports", &Config::TCPPorts},
    {"udp_ports", &Config::UDPPorts},
    {"bmw", nullptr, &Config::BMW},
    {"bridge", nullptr, &Config::Bridge, true},
    {"adapter", &Config::Adapter},
    {"verbose", nullptr, &Config::Verbose},
    {"autostart", nullptr, &Config::AutoStart},
    {"instance", &Config::Instance},
};

// Folds only ASCII A–Z, so any other byte must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A key names its field exactly or, failing that, without regard to case.
const Field* FindField(std::string_view key) {
  for (const auto& f : kFields) {
    if (key == f.key) return &f;
  }
  // Reached only when no key matches exactly, e.g. for "Mode" or "TCP_PORTS".
  for (const auto& f : kFields) {
    if (EqualFold(key, f.key)) return &f;
  }
  return nullptr;
}

const char* KindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    // Any other JSON type is reported as "number"; callers never pass null here, since both call
    // sites test for null first.
    default:
      return "number";
  }
}

}  // namespace

Json ToJSON(const Config& c) {
  Json j = Json::object();
  for (const auto& f : kFields) {
    if (f.text) {
      const std::string& v = c.*f.text;
      // Always-written fields appear even when empty, so a blank token is saved as "token": "".
      if (f.always || !v.empty()) j[f.key] = v;
    } else {
      bool v = c.*f.flag;
      if (f.always || v) j[f.key] = v;
    }
  }
  return j;
}

// A null document changes nothing and succeeds. Each known key with a value of the right type is
// assigned at once, so a mismatch does not undo earlier keys; only the first mismatch is reported,
// yet the loop still applies the good keys after it.
Result<void> FromJSON(const Json& j, Config& c) {
  if (j.is_null()) return {};
  if (!j.is_object()) {
    return Fail(Errorf("json: cannot unmarshal {} into a configuration", KindName(j)));
  }
  std::optional<Error> first_error;
  for (const auto& [key, value] : j.items()) {
    const Field* f = FindField(key);
    // A JSON null keeps the current value, the same as an absent key.
    if (f == nullptr || value.is_null()) continue;
    if (f->text && value.is_string()) {
      c.*f->text = value.get<std::string>();
    } else if (f->flag && value.is_boolean()) {
      c.*f->flag = value.get<bool>();
    } else if (!first_error) {
      first_error = Errorf("json: cannot unmarshal {} into field {} of type {}", KindName(value),
                           f->key, f->text ? "string" : "bool");
    }
  }
  if (first_error) return Fail(*first_error);
  return {};
}

std::string Path() {
  // An empty VELKARO_CONFIG is treated as unset.
  if (const char* env = std::getenv("VELKARO_CONFIG"); env != nullptr && *env != '\0') return env;
  if (auto dir = platform::ExecutableDir()) {
    auto portable = std::filesystem::path(*dir) / "velkaro.json";
    std::error_code ec;
    // The file beside the executable wins only if it already exists as a regular file; an error
    // from the check counts as absent.
    if (std::filesystem::is_regular_file(portable, ec)) return portable.string();
  }
  if (auto dir = platform::UserConfigDir()) {
    return (std::filesystem::path(*dir) / "Velkaro" / "config.json").string();
  }
  // A relative path, so it resolves against the working directory.
  return "velkaro.json";
}

Result<Config> Load(const std::string& path) {
  auto data = platform::ReadFile(path);
  if (!data) return Fail(data.error());
  Json j;
  try {
    j = Json::parse(*data);
  } catch (const Json::parse_error& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto close = what.find("] "); what.rfind("[json.", 0) == 0 && close != std::string::npos) {
      what.erase(0, close + 2);
    }
    return Fail(Error(what));
  }
  // Decoding over the defaults means absent keys keep them, e.g. Bridge stays true.
  Config c = Config::Default();
  if (auto r = FromJSON(j, c); !r) return Fail(r.error());
  return c;
}

Result<void> Save(const std::string& path, const Config& c) {
  auto dir = std::filesystem::path(path).parent_path();
  // The folder result is discarded; only WriteFile's result is returned.
  if (!dir.empty()) (void)platform::MkdirAll(dir.string(), 0700);
  return platform::WriteFile(path, DumpJSON(ToJSON(c), 2), 0600);
}

}  // namespace velkaro::config
