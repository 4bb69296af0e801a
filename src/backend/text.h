// Texts that come from outside, and the session hash.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velkaro::backend {

// A text safe to store and show: each run of invalid UTF-8 bytes becomes "?", each character
// below U+0020 a blank, white space around it is trimmed, and then it is cut to at most `n`
// characters (never inside a character).
std::string CleanText(std::string_view text, std::size_t n);

// The first 8 bytes of SHA-256 over the build's session salt, a zero byte and the name, as 16
// lower-case hexadecimal digits. The relay hashes the sessions it pairs the same way, so the
// value must not change between copies of the program.
std::string SessionHash(std::string_view session);

}  // namespace velkaro::backend
