// Base64 and hexadecimal forms of byte strings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velkaro {

// Standard alphabet with padding (RFC 4648 section 4).
std::string Base64Std(std::string_view bytes);
std::optional<std::string> DecodeBase64Std(std::string_view text);

// URL-safe alphabet without padding (RFC 4648 section 5).
std::string Base64URL(std::string_view bytes);
// Rejects padding, other alphabets and non-zero trailing bits.
std::optional<std::string> DecodeBase64URL(std::string_view text);

// Lower-case hexadecimal, two digits per byte.
std::string Hex(std::string_view bytes);
std::optional<std::string> DecodeHex(std::string_view text);

}  // namespace velkaro
