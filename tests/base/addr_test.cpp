/*
 * Table-driven tests for host:port handling and IP address text. SplitHostPort is checked for its
 * parts and its exact error messages, and JoinHostPort output must split back into its inputs.
 * ParseIP is checked for which texts it accepts or refuses and for the canonical String() form,
 * which must parse back to an equal address. The last tests compare FromV4 and V4 with parsed
 * values and check the loopback, link-local, private and unspecified predicates over boundary
 * addresses.
 */
#include "base/addr.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace velkaro {
namespace {

// Errors read "address <input>: <reason>". Hosts containing ':' need brackets, and the host or the
// port may be empty. After ']' only ':' may follow, so "[::1]x:80" reports a missing port. A '['
// that is not first, or a stray ']', is reported as unexpected.
TEST(SplitHostPortTest, SplitsOrNamesTheFault) {
  const struct {
    std::string_view in;
    std::string_view host;
    std::string_view port;
    std::string_view error;  // empty: no error
  } cases[] = {
      {"host:port", "host", "port", ""},
      {"127.0.0.1:13500", "127.0.0.1", "13500", ""},
      {"[::1]:13500", "::1", "13500", ""},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", ""},
      {":13500", "", "13500", ""},
      {"host:", "host", "", ""},
      {"[]:1", "", "1", ""},
      {"host", "", "", "address host: missing port in address"},
      {"", "", "", "address : missing port in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"::1:13500", "", "", "address ::1:13500: too many colons in address"},
      {"a:b:c", "", "", "address a:b:c: too many colons in address"},
      {"[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
      {"[::1:13500", "", "", "address [::1:13500: missing ']' in address"},
      {"a[b]:80", "", "", "address a[b]:80: unexpected '[' in address"},
      {"[a[b]:80", "", "", "address [a[b]:80: unexpected '[' in address"},
      {"a]:80", "", "", "address a]:80: unexpected ']' in address"},
      {"[a]:8]0", "", "", "address [a]:8]0: unexpected ']' in address"},
  };
  // Successful rows check both parts; failing rows check the exact message.
  for (const auto& c : cases) {
    auto got = SplitHostPort(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
      EXPECT_EQ(got->first, c.host) << c.in;
      EXPECT_EQ(got->second, c.port) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

// Only hosts containing ':' get brackets, zone included. An empty host gives ":13500". Each joined
// text must split back into the same host and port.
TEST(JoinHostPortTest, BracketsHostsWithColonsAndSplitsBack) {
  const struct {
    std::string_view host;
    std::string_view port;
    std::string_view want;
  } cases[] = {
      {"relay.example", "13500", "relay.example:13500"},
      {"10.0.0.1", "80", "10.0.0.1:80"},
      {"::1", "13500", "[::1]:13500"},
      {"fe80::1%eth0", "6801", "[fe80::1%eth0]:6801"},
      {"", "13500", ":13500"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JoinHostPort(c.host, c.port), c.want);
    auto back = SplitHostPort(c.want);
    ASSERT_TRUE(back.has_value()) << c.want;
    EXPECT_EQ(back->first, c.host);
    EXPECT_EQ(back->second, c.port);
  }
}

// `canonical` is the String() of the parsed address; empty means the text is rejected.
struct ParseCase {
  std::string_view in;
  std::string_view canonical;
  bool is4 = false;
};

TEST(ParseIPTest, AcceptsAddressesAndGivesTheirCanonicalForm) {
  const ParseCase cases[] = {
      {"0.0.0.0", "0.0.0.0", true},
      {"192.168.0.10", "192.168.0.10", true},
      {"255.255.255.255", "255.255.255.255", true},
      {"169.254.19.1", "169.254.19.1", true},
      {"::", "::"},
      {"::1", "::1"},
      {"fe80::1", "fe80::1"},
      {"FE80::0001", "fe80::1"},
      {"1::", "1::"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      // The longest run of zero groups is shortened; of two equal runs the first; never one group.
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},
      {"0:0:1:0:0:0:0:0", "0:0:1::"},
      // IPv4-mapped addresses are IPv4; other embedded IPv4 forms are IPv6.
      {"::ffff:10.0.0.1", "10.0.0.1", true},
      {"::ffff:a00:1", "10.0.0.1", true},
      {"0:0:0:0:0:ffff:192.168.0.1", "192.168.0.1", true},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"::1.2.3.4", "::102:304"},
  };
  for (const auto& c : cases) {
    auto ip = ParseIP(c.in);
    ASSERT_TRUE(ip.has_value()) << c.in;
    EXPECT_EQ(ip->String(), c.canonical) << c.in;
    EXPECT_EQ(ip->Is4(), c.is4) << c.in;
    // For every accepted text, IsIPv4Text must agree with Is4(), mapped forms included.
    EXPECT_EQ(IsIPv4Text(c.in), c.is4) << c.in;
    // The canonical form reads back as the same address.
    EXPECT_EQ(ParseIP(ip->String()), ip) << c.in;
  }
}

// Refused here: IPv4 parts with leading zeros, values above 255, anything other than four parts,
// surrounding blanks, and names. For IPv6, a "::" that stands for no group, IPv4 digits outside
// the last 32 bits, zones and brackets are refused, although SplitHostPort keeps zones and
// brackets. IsIPv4Text is false for all of them.
TEST(ParseIPTest, RejectsMalformedTextAndZones) {
  for (std::string_view bad : {
           "",                       // empty
           "192.168.00.1",           // leading zeros read as octal elsewhere
           "01.2.3.4",               //
           "256.1.1.1",              // out of range
           "1.2.3.999",              //
           "1234.1.1.1",             //
           "1.2.3",                  // too few parts
           "1.2.3.4.5",              // too many parts
           "1..2.3",                 //
           "1.2.3.4 ",               // trailing blank
           " 1.2.3.4",               //
           "1.2.3.-4",               //
           "localhost",              //
           ":::",                    // malformed IPv6
           "1:::2",                  //
           "1::2::3",                //
           ":1",                     //
           "1:",                     //
           "12345::",                //
           "g::1",                   //
           "1:2:3:4:5:6:7",          // too few groups
           "1:2:3:4:5:6:7:8:9",      // too many groups
           "::1:2:3:4:5:6:7:8",      // "::" standing for nothing
           "1:2:3:4:5:6:7:8::",      //
           "1:2:3:4:5:6:7:1.2.3.4",  // embedded IPv4 not in the last 32 bits
           "::ffff:1.2.3",           //
           "::ffff:1.2.3.4.5",       //
           "::ffff:256.1.1.1",       //
           "::ffff:01.2.3.4",        //
           "::1.2.3.4:1",            //
           "fe80::1%eth0",           // zones
           "fe80::1%1",              //
           "[::1]",                  // brackets belong to host:port
       }) {
    EXPECT_EQ(ParseIP(bad), std::nullopt) << "\"" << bad << "\"";
    EXPECT_FALSE(IsIPv4Text(bad)) << bad;
  }
}

// FromV4 and parsing give equal values, V4() returns the four bytes in order, and the mapped form
// equals the plain IPv4 address.
TEST(IPTest, FromV4MatchesParsedForm) {
  auto ip = ParseIP("169.254.15.118");
  ASSERT_TRUE(ip.has_value());
  EXPECT_EQ(*ip, IP::FromV4(169, 254, 15, 118));
  EXPECT_EQ(ip->V4(), (std::array<std::uint8_t, 4>{169, 254, 15, 118}));
  EXPECT_EQ(ParseIP("::ffff:169.254.15.118"), ip);
}

TEST(IPTest, AddressClasses) {
  const struct {
    std::string_view in;
    bool loopback;
    bool link_local;
    bool is_private;
    bool unspecified;
  } cases[] = {
      {"127.0.0.1", true, false, false, false},
      {"127.255.0.9", true, false, false, false},
      {"::ffff:127.0.0.1", true, false, false, false},
      {"::1", true, false, false, false},
      {"::2", false, false, false, false},
      {"169.254.19.1", false, true, false, false},
      {"169.253.0.1", false, false, false, false},
      {"fe80::1", false, true, false, false},
      {"febf::1", false, true, false, false},
      {"fec0::1", false, false, false, false},
      {"10.0.0.1", false, false, true, false},
      {"172.16.0.1", false, false, true, false},
      {"172.31.255.255", false, false, true, false},
      {"172.15.0.1", false, false, false, false},
      {"172.32.0.1", false, false, false, false},
      {"192.168.1.1", false, false, true, false},
      {"192.169.0.1", false, false, false, false},
      {"fc00::1", false, false, true, false},
      {"fdff::1", false, false, true, false},
      {"fe00::1", false, false, false, false},
      {"8.8.8.8", false, false, false, false},
      {"0.0.0.0", false, false, false, true},
      {"::", false, false, false, true},
  };
  // Every address is checked against all four predicates, so each row also shows which predicates
  // must stay false.
  for (const auto& c : cases) {
    auto ip = ParseIP(c.in);
    ASSERT_TRUE(ip.has_value()) << c.in;
    EXPECT_EQ(ip->IsLoopback(), c.loopback) << c.in;
    EXPECT_EQ(ip->IsLinkLocalUnicast(), c.link_local) << c.in;
    EXPECT_EQ(ip->IsPrivate(), c.is_private) << c.in;
    EXPECT_EQ(ip->IsUnspecified(), c.unspecified) << c.in;
  }
}

}  // namespace
}  // namespace velkaro
