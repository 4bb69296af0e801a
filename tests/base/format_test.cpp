#include "base/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"

namespace velkaro {
namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;

struct QuoteCase {
  std::string_view in;
  std::string_view want;
};

TEST(QuoteTest, EscapesWhatIsNotPrintableAndKeepsTheRest) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"car", R"("car")"},
      {"Привет, мир", R"("Привет, мир")"},
      {"\U0001F600", "\"\U0001F600\""},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {"\x01\x1f\x7f", R"("\x01\x1f\x7f")"},
      {"nul\0byte"sv, R"("nul\x00byte")"},
      {"say \"hi\" \\ 'x'", R"("say \"hi\" \\ 'x'")"},
      // Invalid UTF-8: lone bytes, a truncated sequence, an overlong form and a surrogate are
      // shown byte by byte; the valid bytes around them stay as they are.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xc3(", R"("\xc3(")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xd0\xbf\xd0", "\"\xd0\xbf\\xd0\""},
      // Line separators and C1 controls would break a line in a log or a page.
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"\u0085", R"("\u0085")"},
      // Invisible characters are shown, so a quoted name reads as what it holds: a bidi
      // override would otherwise reverse the rest of the line it is logged in.
      {"ab\u202ecd", R"("ab\u202ecd")"},
      {"a\u200bb\u2066", R"("a\u200bb\u2066")"},
      {"\ufeff\u00ad", R"("\ufeff\u00ad")"},
      {"no\u00a0break\u3000", R"("no\u00a0break\u3000")"},
      {"\ue000\U000e0041\U0010fffd", R"("\ue000\U000e0041\U0010fffd")"},
      // Visible punctuation and symbols beyond ASCII stay.
      {"\u2014 \u2026 \u2116 \u20ac \u00ab\u00bb \u00e9",
       "\"\u2014 \u2026 \u2116 \u20ac \u00ab\u00bb \u00e9\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << "input " << Hex(c.in);
  }
}

TEST(QuoteByteTest, OneByteAsCharacterLiteral) {
  const struct {
    std::uint8_t in;
    std::string_view want;
  } cases[] = {
      {'X', "'X'"},          {'C', "'C'"},       {0x00, R"('\x00')"}, {'\'', R"('\'')"},
      {'"', R"('"')"},       {'\\', R"('\\')"},  {'\n', R"('\n')"},   {0x7f, R"('\x7f')"},
      {0x85, R"('\u0085')"}, {0xC3, "'\u00c3'"}, {0xFF, "'\u00ff'"},  {0xA0, R"('\u00a0')"},
      {0xAD, R"('\u00ad')"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteByte(c.in), c.want) << "byte " << static_cast<int>(c.in);
  }
}

TEST(FormatDurationTest, LargestUnitFirstZeroUnitsLeftOut) {
  const struct {
    Duration in;
    std::string_view want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {40us, "40\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {200ms, "200ms"},
      {1500us, "1.5ms"},
      {1s + 500ms, "1.5s"},
      {10s, "10s"},
      {1s + 1ns, "1.000000001s"},
      {60s, "1m0s"},
      {65s, "1m5s"},
      {1h + 2min + 3s, "1h2m3s"},
      {1h, "1h0m0s"},
      {25h + 30s, "25h0m30s"},
      {-200ms, "-200ms"},
      {-(1s + 500ms), "-1.5s"},
      {-(1h + 2min + 3s), "-1h2m3s"},
      {Duration(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {Duration(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.in), c.want) << c.in.count() << "ns";
  }
}

TEST(FormatPortsTest, NumbersInBracketsSeparatedByBlanks) {
  EXPECT_EQ(FormatPorts(std::vector<std::uint16_t>{}), "[]");
  EXPECT_EQ(FormatPorts(std::vector<std::uint16_t>{13400}), "[13400]");
  EXPECT_EQ(FormatPorts(std::vector<std::uint16_t>{13400, 6801, 0, 65535}), "[13400 6801 0 65535]");
}

TEST(ShortenTest, CutsAfterNBytesWithoutSplittingCharacters) {
  const struct {
    std::string_view in;
    std::size_t n;
    std::string_view want;
  } cases[] = {
      {"", 8, ""},
      {"12345678", 8, "12345678"},
      {"123456789", 8, "12345678\u2026"},
      {"a1b2c3d4e5f6", 8, "a1b2c3d4\u2026"},
      // Two-byte letters: 8 bytes are exactly four letters; 7 bytes would split the fourth.
      {"абвгдежз", 8, "абвг\u2026"},
      {"абвгдежз", 7, "абв\u2026"},
      {"абвг", 8, "абвг"},
      // A four-byte character straddling the cut is left out whole.
      {"abcde\U0001F600xyz", 8, "abcde\u2026"},
      {"abc\U0001F600xyz", 7, "abc\U0001F600\u2026"},
      {"аб", 1, "\u2026"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Shorten(c.in, c.n), c.want) << Quote(c.in) << " n=" << c.n;
  }
}

}  // namespace
}  // namespace velkaro
