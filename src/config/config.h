// The configuration record of every role, its defaults, validation and file.
//
// Rule of src/config: depends on src/base, src/buildinfo and src/platform; used by the entry,
// the tunnel, the vehicle endpoints, the relay and the desktop application.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace velkaro::config {

struct Config {
  std::string Mode;  // "car", "diag" or "relay"
  std::string Server;
  std::string Listen;
  std::string Public;
  std::string Session;
  std::string Token;
  std::string Key;
  bool FromCode = false;
  std::string Vehicle;
  std::string Bind;
  std::string Addr;
  std::string TCPPorts;
  std::string UDPPorts;
  bool BMW = false;
  bool Bridge = false;
  std::string Adapter;
  bool Verbose = false;
  bool AutoStart = false;
  std::string Instance;
  // Relay settings from the command line only; never in the file.
  std::string Admin;
  std::string AccessLog;
  std::string WWW;
  std::string StateDir;

  // The record a new installation starts from: the adapter bridge on, everything else empty.
  static Config Default();

  friend bool operator==(const Config&, const Config&) = default;
};

// Port used when an address names none.
inline constexpr std::string_view kDefaultPort = "13500";
inline constexpr std::string_view kDefaultTCPPorts = "13400";
inline constexpr std::string_view kDefaultUDPPorts = "13400";
inline constexpr std::string_view kBMWTCPPorts = "13400,6801";
inline constexpr std::string_view kBMWUDPPorts = "13400,6811";
inline constexpr std::string_view kDefaultListen = ":13500";

// Completes the record with defaults and rejects combinations that cannot work. The user-facing
// texts of the errors are shown as they are.
Result<void> Prepare(Config& c);

// "host" -> "host:13500", "::1" -> "[::1]:13500"; an address with a port stays as it is.
std::string WithPort(std::string_view addr);
// The port of a host:port text, else the whole text.
std::string PortOf(std::string_view addr);
// "13400, 6801" -> {13400, 6801}; "неверный порт %q" for a bad item.
Result<std::vector<std::uint16_t>> ParsePorts(std::string_view text);

// 24 random bytes, unpadded URL-safe Base64 (32 characters).
std::string NewToken();
// 9 random bytes, unpadded URL-safe Base64 (12 characters).
std::string NewInstance();
// "s-" and 8 random bytes in hexadecimal (18 characters).
std::string NewSession();

// The file form: keys in field order, empty texts and false flags left out (but "mode",
// "token" and "bridge" always written); the relay-only settings never.
Json ToJSON(const Config& c);
// Reads the file form over `c`: unknown keys are ignored, absent keys keep their values.
Result<void> FromJSON(const Json& j, Config& c);

// Where the configuration file lives: $VELKARO_CONFIG, else velkaro.json beside the executable
// when it exists, else <user config folder>/Velkaro/config.json, else velkaro.json here.
std::string Path();
// The file decoded over Config::Default(). A missing file fails with an error that wraps
// platform::ErrNotExist.
Result<Config> Load(const std::string& path);
// Writes the file in place (0600), creating its folder (0700) when missing.
Result<void> Save(const std::string& path, const Config& c);

}  // namespace velkaro::config
