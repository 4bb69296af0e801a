// Connection codes: one line of text that carries everything the other side needs to join a
// session ("VL1-" and unpadded URL-safe Base64 of a small JSON object).
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace velkaro::config {

inline constexpr std::string_view kCodePrefix = "VL1-";

struct codePayload {
  std::string Role;  // role of the side that made the code
  std::string Server;
  std::string Session;
  std::string Token;
  std::string Key;
  bool BMW = false;
  bool Bridge = false;
};

// The computer's IPv4 addresses, asked only when a code must name this computer.
using LocalAddresses = std::function<std::vector<std::string>()>;

// The code of `c`, or empty when none can be made (no token, nothing to dial).
std::string Code(const Config& c, const LocalAddresses& local);

// Finds the code in `text` (surrounding words, quotes and brackets are fine) and decodes it.
Result<codePayload> parseCode(std::string_view text);

// Turns `c` into the other side of the code's session; `c` changes only on success.
Result<void> ApplyCode(Config& c, std::string_view text);

// The best address of `local` to announce: public before 10/8 before other private ranges,
// loopback and link-local never; among equals the first in byte order. Empty when none.
std::string GuessPublicHost(std::span<const std::string> local);

}  // namespace velkaro::config
