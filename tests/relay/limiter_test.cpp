// Address keys of the relay's limits and the hourly report limiter.
#include "relay/limiter.h"

#include <gtest/gtest.h>

#include <string>

namespace velkaro::relay {
namespace {

// Each row is a host and the key limitLey must give: IPv6 text is lower-cased and cut to its /64,
// so "2001:db8::1" keeps its first four groups 2001:db8:0:0 and prints as "2001:db8::/64". IPv4,
// IPv4-mapped IPv6, a link-local address with a zone, a name and the empty string all come back
// unchanged.
TEST(LimitKey, IPv6CountsByItsBlockEverythingElseByItself) {
  struct Case {
    const char* host;
    const char* key;
  };
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:DB8:1:2::ff", "2001:db8:1:2::/64"},
      {"2001:db8::1", "2001:db8::/64"},
      {"::1", "::/64"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"example.org", "example.org"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(limitKey(c.host), c.key) << c.host;
}

class LimiterTest : public ::testing::Test {
 protected:
  LimiterOptions Options() {
    LimiterOptions o;
    // The lambda reads now_ through this, so a test moves the limiter's clock by changing now_,
    // and the fixture must outlive the limiter.
    o.now = [this] { return now_; };
    return o;
  }
  std::int64_t now_ = 1'700'000'000'000;
};

TEST_F(LimiterTest, AllowsTheLimitPerHourAndForgetsOldHits) {
  reportLimiter lim(3, Options());
  EXPECT_TRUE(lim.allow("192.0.2.1"));
  now_ += 1000;
  EXPECT_TRUE(lim.allow("192.0.2.1"));
  EXPECT_TRUE(lim.allow("192.0.2.1"));
  EXPECT_FALSE(lim.allow("192.0.2.1"));
  EXPECT_TRUE(lim.allow("192.0.2.2"));  // IPv4 addresses one by one

  // Hits sit at t0, t0+1000 and t0+1000. After this step now is t0+window, so the first hit's age
  // equals the window and it still counts. One more millisecond drops it and frees one place,
  // which the next allow takes back.
  now_ += kLimiterWindowMs - 1000;  // the first hit is exactly one hour old: still counts
  EXPECT_FALSE(lim.allow("192.0.2.1"));
  now_ += 1;
  EXPECT_TRUE(lim.allow("192.0.2.1"));
  EXPECT_FALSE(lim.allow("192.0.2.1"));
}

TEST_F(LimiterTest, RefusedHitsDoNotCount) {
  reportLimiter lim(1, Options());
  EXPECT_TRUE(lim.allow("192.0.2.1"));
  for (int i = 0; i < 10; ++i) {
    now_ += 60'000;
    EXPECT_FALSE(lim.allow("192.0.2.1"));
  }
  // Now is t0+600000 after the ten refusals, so this step puts it at t0+window+1. Only the
  // accepted hit at t0 has left the window; refusals stored as hits would still block here.
  now_ += kLimiterWindowMs - 10 * 60'000 + 1;
  EXPECT_TRUE(lim.allow("192.0.2.1"));
}

TEST_F(LimiterTest, OneIPv6BlockSharesTheLimit) {
  reportLimiter lim(2, Options());
  EXPECT_TRUE(lim.allow("2001:db8:1:2::1"));
  EXPECT_TRUE(lim.allow("2001:db8:1:2::ffff"));
  EXPECT_FALSE(lim.allow("2001:db8:1:2:aaaa::1"));
  EXPECT_TRUE(lim.allow("2001:db8:1:3::1"));
}

TEST_F(LimiterTest, ZeroMeansSixty) {
  reportLimiter lim(0, Options());
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(lim.allow("192.0.2.1")) << i;
  EXPECT_FALSE(lim.allow("192.0.2.1"));
}

TEST_F(LimiterTest, TooManyBlocksWithinTheHourAreRefused) {
  reportLimiter lim(5, Options());
  auto addr = [](int i) {
    return "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
           std::to_string(i % 256);
  };
  for (int i = 0; i < static_cast<int>(kLimiterMaxKeys); ++i) ASSERT_TRUE(lim.allow(addr(i)));
  EXPECT_FALSE(lim.allow(addr(kLimiterMaxKeys)));
  EXPECT_TRUE(lim.allow(addr(0)));  // known blocks go on being counted

  now_ += 30 * 60'000;
  EXPECT_TRUE(lim.allow(addr(1)));  // refreshes one block
  now_ += 30 * 60'000 + 1;          // every other block's hits are now over an hour old
  // Only addr(1) has a hit inside the last hour, so room is found for new keys again.
  EXPECT_TRUE(lim.allow(addr(kLimiterMaxKeys)));
  EXPECT_TRUE(lim.allow(addr(kLimiterMaxKeys + 1)));
}

}  // namespace
}  // namespace velkaro::relay
