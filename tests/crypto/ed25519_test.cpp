/*
 * Checks Ed25519Verify against two published test vectors and shows that any change to message,
 * signature or key, and any wrong input size, gives false instead of an error.
 */
#include "crypto/ed25519.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace velkaro::crypto {
namespace {

std::string Unhex(std::string_view hex) { return DecodeHex(hex).value(); }

// Raw bytes: 64 hex digits decode to the 32-byte public key and 128 to the 64-byte signature.
struct Vector {
  std::string public_key;
  std::string message;
  std::string signature;
};

// RFC 8032 section 7.1, tests 1 and 2.
Vector Test1() {
  return {Unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"), "",
          Unhex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
                "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b")};
}

Vector Test2() {
  return {Unhex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"), Unhex("72"),
          Unhex("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
                "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00")};
}

TEST(Ed25519Test, Rfc8032VectorsVerify) {
  for (const Vector& v : {Test1(), Test2()}) {
    EXPECT_TRUE(Ed25519Verify(v.public_key, v.message, v.signature));
  }
}

TEST(Ed25519Test, RejectsAlteredInputs) {
  Vector v = Test2();
  // The signed message is the single byte 0x72; 0x73 differs from it by one bit.
  EXPECT_FALSE(Ed25519Verify(v.public_key, "\x73", v.signature));
  std::string sig = v.signature;
  // Flips the lowest bit of byte 10 of the signature.
  sig[10] ^= 1;
  EXPECT_FALSE(Ed25519Verify(v.public_key, v.message, sig));
  // A valid signature checked against the other vector's public key.
  EXPECT_FALSE(Ed25519Verify(Test1().public_key, v.message, v.signature));
  // Wrong sizes are a plain "no".
  EXPECT_FALSE(Ed25519Verify(v.public_key.substr(1), v.message, v.signature));
  EXPECT_FALSE(Ed25519Verify(v.public_key, v.message, v.signature.substr(1)));
  // All three empty is just a mismatch of sizes.
  EXPECT_FALSE(Ed25519Verify("", "", ""));
}

}  // namespace
}  // namespace velkaro::crypto
