// UTF-8 decoding and encoding for texts that come from outside.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace velkaro {

// Returned by DecodeRune for a byte that does not start a valid sequence.
inline constexpr char32_t kInvalidRune = 0xFFFFFFFF;

// The first character of `s` and its length in bytes. An invalid or truncated sequence gives
// (kInvalidRune, 1); an empty text gives (kInvalidRune, 0).
std::pair<char32_t, std::size_t> DecodeRune(std::string_view s);

void AppendUTF8(std::string& out, char32_t r);

bool ValidUTF8(std::string_view s);

// Unicode's White_Space characters: the ASCII ones, NEL, no-break spaces and the typographic
// spaces and separators.
bool IsUnicodeSpace(char32_t r);

// `s` with every invalid byte replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);

}  // namespace velkaro
