/*
 * Checks the hashing helpers against known values: one-shot and incremental SHA-256, HMAC-SHA-256
 * with single and split messages, a length-aware constant-time comparison, PBKDF2-HMAC-SHA-256 and
 * 32- and 64-bit FNV-1a.
 */
#include "crypto/hash.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace velkaro::crypto {
namespace {

std::string Unhex(std::string_view hex) { return DecodeHex(hex).value(); }

TEST(Sha256Test, KnownDigests) {
  struct Case {
    std::string input;
    std::string digest;
  };
  // The empty input, one short block and a million bytes spanning many blocks.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(Sha256(c.input)), c.digest);
}

TEST(Sha256Test, HasherMatchesOneShotAndStartsOver) {
  std::string data;
  // The char cast wraps i * 7 modulo 256, giving varied bytes without a random source.
  for (int i = 0; i < 100000; ++i) data.push_back(static_cast<char>(i * 7));
  Sha256Hasher h;
  // Chunks of 4093 bytes are not a multiple of the 64-byte block, so they straddle block edges; 24
  // chunks cover 98232 bytes and substr clamps the last to 1768.
  for (std::size_t off = 0; off < data.size(); off += 4093) {
    h.Update(std::string_view(data).substr(off, 4093));
  }
  EXPECT_EQ(h.Final(), Sha256(data));
  // Final resets the hasher: hashing "abc" afterwards must give the plain "abc" digest.
  h.Update("abc");
  EXPECT_EQ(Hex(h.Final()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The moved-to hasher is in the reset state, so finishing it with no input equals the hash of
  // nothing.
  Sha256Hasher moved = std::move(h);
  EXPECT_EQ(moved.Final(), Sha256(""));
}

// RFC 4231 test cases 1, 2 and 6.
TEST(HmacSha256Test, Rfc4231Vectors) {
  EXPECT_EQ(Hex(HmacSha256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(Hex(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // A 131-byte key is longer than the 64-byte block, so it is hashed before use.
  EXPECT_EQ(Hex(HmacSha256(std::string(131, '\xaa'),
                           "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(HmacSha256Test, PartsAreConcatenated) {
  // Parts are joined in order, and an empty part adds nothing.
  EXPECT_EQ(HmacSha256("Jefe", {"what do ya ", "", "want for nothing?"}),
            HmacSha256("Jefe", "what do ya want for nothing?"));
  // An empty key is a valid key.
  EXPECT_EQ(HmacSha256("", "x").size(), kSha256Size);
}

TEST(ConstantTimeEqualTest, Compares) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
  // Embedded NUL bytes count, so the comparison uses the full lengths rather than C strings.
  EXPECT_FALSE(ConstantTimeEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
}

// PBKDF2-HMAC-SHA-256 vectors of RFC 7914 section 11.
TEST(Pbkdf2Sha256Test, Rfc7914Vectors) {
  // 64 bytes is two 32-byte HMAC blocks; the second vector runs 80000 iterations.
  EXPECT_EQ(Pbkdf2Sha256("passwd", "salt", 1, 64),
            Unhex("55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
                  "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"));
  EXPECT_EQ(Pbkdf2Sha256("Password", "NaCl", 80000, 64),
            Unhex("4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
                  "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"));
  // Asking for 32 bytes yields the first block of the 64-byte result, as each block is derived on
  // its own.
  EXPECT_EQ(Pbkdf2Sha256("passwd", "salt", 1, 32),
            Pbkdf2Sha256("passwd", "salt", 1, 64).substr(0, 32));
}

TEST(Fnv1aTest, KnownValues) {
  // For the empty input each width returns its offset basis unchanged.
  EXPECT_EQ(Fnv1a32(""), 0x811c9dc5u);
  EXPECT_EQ(Fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(Fnv1a32("foobar"), 0xbf9cf968u);
  EXPECT_EQ(Fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(Fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(Fnv1a64("foobar"), 0x85944171f73967e8ull);
}

}  // namespace
}  // namespace velkaro::crypto
