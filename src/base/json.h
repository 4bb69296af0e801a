// JSON text as the system writes it: invalid UTF-8 replaced by U+FFFD, and <, >, & (and the
// line separators U+2028, U+2029) escaped, so that JSON embedded in a page cannot end a script.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace velkaro {

using Json = nlohmann::ordered_json;

// Compact when indent < 0, else pretty with that many spaces. No line feed at the end.
std::string DumpJSON(const Json& value, int indent = -1);

// Parses `text`; nullopt on any syntax error.
std::optional<Json> ParseJSON(std::string_view text);

}  // namespace velkaro
