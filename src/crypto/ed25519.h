// Ed25519 signature verification (release descriptions). Any thread.
#pragma once

#include <string_view>

namespace velkaro::crypto {

// True when `signature` (64 bytes) is a valid plain Ed25519 signature (RFC 8032: no context, no
// pre-hash) of `message` under `public_key` (32 bytes). Wrong sizes give false.
bool Ed25519Verify(std::string_view public_key, std::string_view message,
                   std::string_view signature);

}  // namespace velkaro::crypto
