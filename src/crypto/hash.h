// Hashes, message authentication and password derivation.
//
// Rule of src/crypto: thin wrappers over OpenSSL 3's EVP interfaces. Depends on src/base only;
// any folder above may use it. Byte strings are std::string / std::string_view, as elsewhere.
// Every function is safe from any thread; a Sha256Hasher object belongs to one thread at a time.
// OpenSSL fails these calls only when memory runs out; the process then stops rather than hand
// out a wrong digest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace velkaro::crypto {

inline constexpr std::size_t kSha256Size = 32;

// SHA-256 of `data`: 32 bytes.
std::string Sha256(std::string_view data);

// SHA-256 of a stream fed piece by piece (files of many megabytes).
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&& other) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&& other) noexcept;
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void Update(std::string_view data);
  // The digest of everything fed since construction or the last Final; starts over afterwards.
  std::string Final();

 private:
  struct State;
  State* state_;
};

// HMAC-SHA-256 (RFC 2104) keyed with `key` over the concatenation of `parts`: 32 bytes.
std::string HmacSha256(std::string_view key, std::initializer_list<std::string_view> parts);
inline std::string HmacSha256(std::string_view key, std::string_view data) {
  return HmacSha256(key, {data});
}

// True when `a` and `b` are equal; the time taken does not depend on where they differ.
// Different lengths compare unequal (the lengths themselves are not secret).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// PBKDF2 (RFC 8018) with HMAC-SHA-256: `length` bytes.
std::string Pbkdf2Sha256(std::string_view password, std::string_view salt, std::uint32_t iterations,
                         std::size_t length);

// FNV-1a of `data`, 32 and 64 bits.
std::uint32_t Fnv1a32(std::string_view data);
std::uint64_t Fnv1a64(std::string_view data);

}  // namespace velkaro::crypto
