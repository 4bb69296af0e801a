#include "buildinfo/buildinfo.h"

#include <gtest/gtest.h>

#include <string_view>

namespace velkaro::buildinfo {
namespace {

TEST(NewerTest, ComparesDottedNumbersFromTheLeft) {
  const struct {
    std::string_view a;
    std::string_view b;
    bool a_newer;
    bool b_newer;
  } cases[] = {
      {"1.6.0", "1.6.0", false, false},
      // A missing part counts as 0, so these are equal both ways.
      {"1.6", "1.6.0", false, false},
      {"1.6.0.0", "1.6", false, false},
      // Numbers, not texts: 10 > 9.
      {"1.10.0", "1.9.9", true, false},
      {"2.0", "1.99.99.99", true, false},
      {"1.6.1", "1.6.0", true, false},
      {"1.7", "1.6.9", true, false},
      {"01.6", "1.6", false, false},
      // An extra part decides only when it is not zero.
      {"1.6.0.1", "1.6.0", true, false},
      {"1.6.1", "1.6", true, false},
      // A part that is not a number counts as 0.
      {"1.x", "1.0", false, false},
      {"1.x.1", "1.0", true, false},
      {"1.6.beta", "1.6", false, false},
      {"1.6.0", "1.6.0-rc1", false, false},
      {"1.6.1", "1.6.1-rc1", true, false},
      {"v2.0", "1.0", false, true},
      {"1..2", "1.0.2", false, false},
      {"", "0", false, false},
      {"", "0.0.1", false, true},
      // Numbers too large for any integer type do not wrap around.
      {"99999999999999999999999.0", "1.0", true, false},
      {"1.99999999999999999999999", "1.2", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Newer(c.a, c.b), c.a_newer) << c.a << " vs " << c.b;
    EXPECT_EQ(Newer(c.b, c.a), c.b_newer) << c.b << " vs " << c.a;
  }
}

TEST(ValidVersionTest, TwoToFourDecimalNumbers) {
  const struct {
    std::string_view v;
    bool valid;
  } cases[] = {
      {"1.6.0", true},       {"1.6", true},    {"1.2.3.4", true},    {"0.0", true},
      {"01.002", true},      {"1", false},     {"1.2.3.4.5", false}, {"1.a", false},
      {"1..2", false},       {"", false},      {".", false},         {"1.2.", false},
      {".1.2", false},       {"1.2\n", false}, {" 1.2", false},      {"1.2 ", false},
      {"1.-2", false},       {"1.+2", false},  {"v1.2", false},      {"1,2", false},
      {"\xd9\xa1.2", false},  // an Arabic-Indic digit is not a decimal digit here
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidVersion(c.v), c.valid) << "\"" << c.v << "\"";
  }
}

TEST(BuildValuesTest, VersionAndPublicToken) {
  EXPECT_EQ(kVersion, "1.6.0");
  EXPECT_TRUE(ValidVersion(kVersion));
  EXPECT_EQ(kPublicToken.size(), 24u);
}

}  // namespace
}  // namespace velkaro::buildinfo
