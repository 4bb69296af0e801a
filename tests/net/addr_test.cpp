/*
 * Checks that SocketAddr::Parse accepts host:port text with an IPv4 or bracketed IPv6 host and
 * that String prints it in one canonical form. It also checks that a parse error names the
 * rejected text and that ParsePort rejects anything but digits.
 */
#include "net/addr.h"

#include <gtest/gtest.h>

namespace velkaro::net {
namespace {

TEST(SocketAddrTest, ParsesAndPrints) {
  struct Case {
    std::string text;
    // An empty `printed` marks a case that must fail to parse, so no accepted address can be
    // expected to print as empty.
    std::string printed;  // empty: fails to parse
  };
  // Among the accepted cases, the zone index 1 prints as the interface name "lo" and an
  // IPv4-mapped IPv6 address prints as plain IPv4. Rejected are ports outside 0..65535, a missing
  // port, host names, IPv6 without brackets, and a zone on an IPv4 address.
  const Case cases[] = {
      {"127.0.0.1:13400", "127.0.0.1:13400"},
      {"[::1]:13500", "[::1]:13500"},
      {"[::]:0", "[::]:0"},
      {"[fe80::1%1]:6801", "[fe80::1%lo]:6801"},
      {"0.0.0.0:65535", "0.0.0.0:65535"},
      {"[::ffff:10.0.0.1]:1", "10.0.0.1:1"},
      {"127.0.0.1:65536", ""},
      {"127.0.0.1:-1", ""},
      {"127.0.0.1:", ""},
      {"127.0.0.1", ""},
      {"localhost:80", ""},
      {"::1:80", ""},
      {"10.0.0.1%1:80", ""},
  };
  for (const auto& c : cases) {
    auto addr = SocketAddr::Parse(c.text);
    if (c.printed.empty()) {
      EXPECT_FALSE(addr) << c.text;
      continue;
    }
    ASSERT_TRUE(addr) << c.text << ": " << addr.error().Message();
    EXPECT_EQ(addr->String(), c.printed) << c.text;
  }
}

TEST(SocketAddrTest, ParseErrorsNameTheAddress) {
  auto addr = SocketAddr::Parse("127.0.0.1");
  ASSERT_FALSE(addr);
  EXPECT_EQ(addr.error().Message(), "address 127.0.0.1: missing port in address");
  auto port = ParsePort("x1");
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().Message(), "invalid port \"x1\"");
  EXPECT_EQ(ParsePort("13400").value(), 13400);
}

}  // namespace
}  // namespace velkaro::net
