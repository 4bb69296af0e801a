// Cleaning texts from outside, and the session hash.
#include "backend/text.h"

#include <gtest/gtest.h>

#include <string>

#include "buildinfo/buildinfo.h"

namespace velkaro::backend {
namespace {

// Controls below 0x20 become blanks, and each run of invalid UTF-8 becomes a single '?'. ASCII and
// Unicode blanks are trimmed at both ends, then the text is cut to n characters without splitting
// any of them. The trim comes before the cut, so "ab cd" cut to 3 keeps "ab ". The explicit length
// 7 keeps the leading NUL byte in its case.
TEST(CleanText, Table) {
  struct Case {
    const char* name;
    std::string in;
    std::size_t n;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "hello", 10, "hello"},
      {"blanks around", "  hello \t", 10, "hello"},
      {"control characters become blanks",
       "a\x01"
       "b\tc\nd\x1f"
       "e",
       20, "a b c d e"},
      {"controls at the ends are trimmed",
       std::string("\0\x01"
                   "abc\r\n",
                   7),
       20, "abc"},
      {"DEL stays",
       "a\x7f"
       "b",
       10,
       "a\x7f"
       "b"},
      {"invalid bytes only", "\xff\xfe\xfd", 10, "?"},
      {"one run gives one mark",
       "a\xff\xfe"
       "b",
       10, "a?b"},
      {"separate runs",
       "a\xff"
       "b\xfe"
       "c",
       10, "a?b?c"},
      {"truncated sequence", "ab\xe2\x82", 10, "ab?"},
      {"surrogate half", "x\xed\xa0\x80y", 10, "x?y"},
      {"overlong form", "\xc0\xaf", 10, "?"},
      {"unicode blanks trimmed", "\u00a0\u3000x y\u2003", 10, "x y"},
      {"cut by characters", "привет мир", 6, "привет"},
      {"cut never splits a character", "日本語テキスト", 2, "日本"},
      {"four-byte character", "😀😀", 1, "😀"},
      {"blank left by the cut stays", "ab cd", 3, "ab "},
      {"zero limit", "abc", 0, ""},
      {"nothing to keep", " \t\x01 ", 10, ""},
  };
  // The case name is printed on failure to show which row went wrong.
  for (const auto& c : cases) {
    EXPECT_EQ(CleanText(c.in, c.n), c.want) << c.name;
  }
}

// 1000 × "ab\x07" is 3000 characters. The bell becomes a blank, and because everything is ASCII,
// 500 characters are 500 bytes.
TEST(CleanText, LongMessageKeepsItsFirst500Characters) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += "ab\x07";  // 3,000 characters
  std::string got = CleanText(text, 500);
  ASSERT_EQ(got.size(), 500u);
  EXPECT_EQ(got.substr(0, 6), "ab ab ");
  EXPECT_EQ(got.find('\x07'), std::string::npos);

  // 'ж' is two bytes in UTF-8, so 500 characters come to 1000 bytes.
  std::string cyrillic;
  for (int i = 0; i < 3000; ++i) cyrillic += "ж";
  EXPECT_EQ(CleanText(cyrillic, 500).size(), 1000u);  // 500 characters of two bytes
}

// The expected digits depend on the salt compiled in, so the test is skipped under any other salt.
TEST(SessionHash, KnownValuesStayTheSame) {
  if (buildinfo::kSessionSalt != "velkaro-session-v01") {
    GTEST_SKIP() << "built with another session salt";
  }
  // Relay and clients of every version must compute these same digits.
  EXPECT_EQ(SessionHash(""), "3b81d62f73392a67");
  EXPECT_EQ(SessionHash("s-0123456789abcdef"), "5f7d38eefa55c3cc");
  EXPECT_EQ(SessionHash("Velkaro session"), "9c43c41c4050274a");
}

// The result is 16 lowercase hex digits and the same for the same input. A one-letter case change
// alters it, and the 3-byte "a\0b" hashes differently from "a", so an embedded NUL does not end
// the input.
TEST(SessionHash, FormAndSpread) {
  std::string h = SessionHash("s-0123456789abcdef");
  ASSERT_EQ(h.size(), 16u);
  for (char c : h) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << h;
  EXPECT_EQ(SessionHash("s-0123456789abcdef"), h);
  EXPECT_NE(SessionHash("s-0123456789abcdeF"), h);
  EXPECT_NE(SessionHash(std::string("a\0b", 3)), SessionHash("a"));
}

}  // namespace
}  // namespace velkaro::backend
