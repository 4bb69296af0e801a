/*
 * Implements the hashing interface over OpenSSL 3: one-shot and streaming SHA-256, HMAC-SHA-256
 * over several parts, constant-time comparison, PBKDF2 and FNV-1a. The SHA-256 and HMAC algorithm
 * objects are fetched once into function-local statics and shared by every call. Every OpenSSL
 * failure goes through Check or Die, which print to stderr and abort, so each function either
 * returns a full result or never returns. Sha256Hasher keeps its OpenSSL context in a heap State,
 * so the header names no OpenSSL types.
 */
#include "crypto/hash.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace velkaro::crypto {
namespace {

// Aborts instead of throwing, so no caller ever sees a partial digest.
[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "velkaro: OpenSSL failed in %s\n", what);
  std::abort();
}

// OpenSSL's EVP calls report success as 1; zero or a negative value is fatal.
void Check(int ok, const char* what) {
  if (ok != 1) Die(what);
}

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Fetched once: fetching looks the algorithm up in the provider tables each time.
const EVP_MD* Sha256Md() {
  // Function-local static initialisation runs once even with concurrent first calls; the fetched
  // object is never freed and lives until exit.
  static EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (m == nullptr) Die("EVP_MD_fetch");
    return m;
  }();
  return md;
}

EVP_MAC* HmacMac() {
  static EVP_MAC* mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (m == nullptr) Die("EVP_MAC_fetch");
    return m;
  }();
  return mac;
}

}  // namespace

std::string Sha256(std::string_view data) {
  std::string out(kSha256Size, '\0');
  unsigned int len = 0;
  Check(EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len,
                   Sha256Md(), nullptr),
        "EVP_Digest");
  return out;
}

struct Sha256Hasher::State {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256Hasher::Sha256Hasher() : state_(new State) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr) Die("EVP_MD_CTX_new");
  Check(EVP_DigestInit_ex2(state_->ctx, Sha256Md(), nullptr), "EVP_DigestInit_ex2");
}

// A moved-from hasher has a null state_ and frees nothing; deleting null is a no-op.
Sha256Hasher::~Sha256Hasher() {
  if (state_ != nullptr) EVP_MD_CTX_free(state_->ctx);
  delete state_;
}

Sha256Hasher::Sha256Hasher(Sha256Hasher&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)) {}

Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&& other) noexcept {
  // Skipping self-assignment keeps the context from being freed before it is taken over.
  if (this != &other) {
    if (state_ != nullptr) EVP_MD_CTX_free(state_->ctx);
    delete state_;
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

// state_ is null after a move, so a moved-from hasher must not be updated.
void Sha256Hasher::Update(std::string_view data) {
  Check(EVP_DigestUpdate(state_->ctx, data.data(), data.size()), "EVP_DigestUpdate");
}

std::string Sha256Hasher::Final() {
  std::string out(kSha256Size, '\0');
  unsigned int len = 0;
  Check(EVP_DigestFinal_ex(state_->ctx, reinterpret_cast<unsigned char*>(out.data()), &len),
        "EVP_DigestFinal_ex");
  // Re-initialising at once resets the context, so the next Update starts a fresh stream.
  Check(EVP_DigestInit_ex2(state_->ctx, Sha256Md(), nullptr), "EVP_DigestInit_ex2");
  return out;
}

// A fresh MAC context per call keeps calls independent across threads; the hash is named through a
// parameter because HMAC is generic over its digest.
std::string HmacSha256(std::string_view key, std::initializer_list<std::string_view> parts) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(HmacMac());
  if (ctx == nullptr) Die("EVP_MAC_CTX_new");
  // A writable array because the parameter constructor takes char*; size 0 lets OpenSSL take the
  // length from the terminating NUL.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  // OpenSSL refuses a null key pointer even for an empty key.
  static const unsigned char kEmpty = 0;
  const unsigned char* key_bytes = key.empty() ? &kEmpty : Bytes(key);
  Check(EVP_MAC_init(ctx, key_bytes, key.size(), params), "EVP_MAC_init");
  for (std::string_view part : parts) {
    Check(EVP_MAC_update(ctx, Bytes(part), part.size()), "EVP_MAC_update");
  }
  std::string out(kSha256Size, '\0');
  std::size_t len = 0;
  Check(EVP_MAC_final(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, out.size()),
        "EVP_MAC_final");
  EVP_MAC_CTX_free(ctx);
  out.resize(len);
  return out;
}

// Two empty views are equal without calling CRYPTO_memcmp; otherwise the comparison covers every
// byte regardless of where they differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Length 0 returns an empty string without calling OpenSSL; password, salt, iteration count and
// length are cast to int, so each must fit in one.
std::string Pbkdf2Sha256(std::string_view password, std::string_view salt, std::uint32_t iterations,
                         std::size_t length) {
  std::string out(length, '\0');
  if (length == 0) return out;
  Check(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), Bytes(salt),
                          static_cast<int>(salt.size()), static_cast<int>(iterations), Sha256Md(),
                          static_cast<int>(length), reinterpret_cast<unsigned char*>(out.data())),
        "PKCS5_PBKDF2_HMAC");
  return out;
}

// XOR each byte into the hash, then multiply by the FNV prime, starting from the offset basis;
// empty input returns 2166136261 unchanged.
std::uint32_t Fnv1a32(std::string_view data) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : data) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

std::uint64_t Fnv1a64(std::string_view data) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace velkaro::crypto
