#include "base/encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace velkaro {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// RFC 4648 section 10, plus bytes that hit the two alphabet-specific digits.
TEST(Base64Test, KnownVectorsInBothAlphabets) {
  const struct {
    std::string_view bytes;
    std::string_view std_form;
    std::string_view url_form;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8"},
      {"\x00\x00\x00"sv, "AAAA", "AAAA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Std(c.bytes), c.std_form);
    EXPECT_EQ(Base64URL(c.bytes), c.url_form);
    EXPECT_EQ(DecodeBase64Std(c.std_form), std::string(c.bytes)) << c.std_form;
    EXPECT_EQ(DecodeBase64URL(c.url_form), std::string(c.bytes)) << c.url_form;
  }
}

TEST(Base64Test, RoundTripsEveryShortLength) {
  // Every length of the last group, with high bits set so sign mistakes show.
  const std::string pool = "\xff\x00\xfe\x80\x7f\x01"s;
  for (std::size_t len = 0; len <= pool.size(); ++len) {
    const std::string bytes = pool.substr(0, len);
    EXPECT_EQ(DecodeBase64Std(Base64Std(bytes)), bytes) << "length " << len;
    EXPECT_EQ(DecodeBase64URL(Base64URL(bytes)), bytes) << "length " << len;
  }
}

TEST(Base64Test, StdDecodeRejectsMalformedText) {
  for (std::string_view bad : {
           "Zg"sv,         // padding missing
           "Zg="sv,        // padding short
           "Zg==="sv,      // padding long
           "Z==="sv,       // a single digit cannot hold a byte
           "===="sv,       //
           "Zg==Zg=="sv,   // padding inside
           "Zm9v YmFy"sv,  // blank
           "Zm9v\n"sv,     //
           "-_8="sv,       // URL alphabet
           "Zh=="sv,       // non-zero bits after the last byte
           "Zm9="sv,       //
           "Zm\x00v"sv,
       }) {
    EXPECT_EQ(DecodeBase64Std(bad), std::nullopt) << bad;
  }
}

TEST(Base64Test, URLDecodeRejectsMalformedText) {
  for (std::string_view bad : {
           "Zg=="sv,   // padding is not allowed
           "Zm8="sv,   //
           "+/8"sv,    // standard alphabet
           "Z"sv,      // a single digit cannot hold a byte
           "Zm9vY"sv,  //
           "Zh"sv,     // non-zero bits after the last byte
           "Zm9"sv,    //
           "Zm 9v"sv,
       }) {
    EXPECT_EQ(DecodeBase64URL(bad), std::nullopt) << bad;
  }
}

TEST(HexTest, RoundTripsEveryByte) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::string text = Hex(all);
  ASSERT_EQ(text.size(), 512u);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  EXPECT_EQ(text.substr(504), "fcfdfeff");
  EXPECT_EQ(DecodeHex(text), all);
  EXPECT_EQ(Hex(""), "");
  EXPECT_EQ(DecodeHex(""), "");
  EXPECT_EQ(DecodeHex("00FFaB"), "\x00\xff\xab"s);
}

TEST(HexTest, DecodeRejectsBadText) {
  for (std::string_view bad : {"0"sv, "abc"sv, "0g"sv, "zz"sv, " 0"sv, "0x00"sv, "00 "sv, "-1"sv}) {
    EXPECT_EQ(DecodeHex(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace velkaro
