/*
 * Tests Prepare, which checks a Config and completes it before a run: it picks the public server
 * and public token when none is given, moves a user's token into Key, adds default ports, listen
 * address and instance, and checks its steps in a fixed order so the first failure is the one
 * reported. ParsePorts, WithPort and PortOf, and the token, instance and session generators are
 * tested on their own.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "base/log.h"
#include "buildinfo/buildinfo.h"
#include "support/log_capture.h"

namespace velkaro::config {
namespace {

// Copies of the build constants as std::string, so they compare directly with the Config string
// fields.
const std::string kDefaultServer(buildinfo::kDefaultServer);
const std::string kPublicToken(buildinfo::kPublicToken);

using test::LogCapture;

// A bare Config rather than Config::Default, so each test sets only the fields it checks.
Config Make(std::string mode) {
  Config c;
  c.Mode = std::move(mode);
  return c;
}

// No Server means the shared public relay, where a session named "default" would collide with
// other users' sessions.
TEST(PrepareTest, PublicRelayNeedsUniqueSession) {
  Config c = Make("car");
  c.Session = "default";
  c.Key = "any-key";
  c.Token = "user-token-123456789";
  auto r = Prepare(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "для общего сервера задайте уникальное имя сессии (-session) или используйте код "
            "подключения");
  // Prepare has already filled in the server and public token before it fails, so a caller cannot
  // assume an untouched Config after an error.
  EXPECT_EQ(c.Server, kDefaultServer);
  EXPECT_EQ(c.Token, kPublicToken);
}

// The user's token is moved into Key first, then Token becomes the public token; the
// three-character value is therefore never used as a token and the short-token warning must stay
// silent.
TEST(PrepareTest, UserTokenBecomesKeyBeforePublicTokenReplacesIt) {
  LogCapture log;
  Config c = Make("car");
  c.Session = "workshop-7";
  c.Token = "abc";  // short, but replaced by the public token: no warning
  ASSERT_TRUE(Prepare(c));
  EXPECT_EQ(c.Key, "abc");
  EXPECT_EQ(c.Token, kPublicToken);
  EXPECT_EQ(c.Server, kDefaultServer);
  EXPECT_EQ(c.Instance.size(), 12u);
  // A car side with no port lists gets 13400 for both TCP and UDP, and a generated 12-character
  // instance.
  EXPECT_EQ(c.TCPPorts, "13400");
  EXPECT_EQ(c.UDPPorts, "13400");
  EXPECT_TRUE(log.Lines().empty());
}

// A relay gets the default listen address ":13500" and no instance; a five-character token
// produces exactly one warning line.
TEST(PrepareTest, RelayWithShortTokenWarnsAndListensOnDefaultPort) {
  LogCapture log;
  Config c = Make("relay");
  c.Token = "12345";
  ASSERT_TRUE(Prepare(c));
  EXPECT_EQ(c.Listen, ":13500");
  EXPECT_TRUE(c.Instance.empty());
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ВНИМАНИЕ: короткий токен легко подобрать, используйте velkaro genkey"),
            std::string::npos);
}

// A server without a port gets 13500, bracketed IPv6 stays bracketed, surrounding spaces are
// trimmed, and with no Key given the token becomes the key.
TEST(PrepareTest, ServerGetsDefaultPort) {
  struct Case {
    std::string server, want;
  } cases[] = {
      {"10.0.0.5", "10.0.0.5:13500"},
      {"[fe80::1]", "[fe80::1]:13500"},
      {"relay.example:443", "relay.example:443"},
      {" host ", "host:13500"},
  };
  for (const auto& tc : cases) {
    Config c = Make("diag");
    c.Server = tc.server;
    c.Token = "a-long-enough-token";
    ASSERT_TRUE(Prepare(c)) << tc.server;
    EXPECT_EQ(c.Server, tc.want);
    EXPECT_EQ(c.Key, "a-long-enough-token");
  }
}

// Each case fails at one step; the steps run in a fixed order, so the first failing one wins.
TEST(PrepareTest, ErrorsInStepOrder) {
  struct Case {
    const char* name;
    Config c;
    std::string want;
  };
  // Builds a car config that would pass, then lets the case break one field, so each case shows
  // only the step it targets.
  auto car = [](auto fill) {
    Config c = Make("car");
    c.Server = "10.0.0.5";
    c.Token = "a-long-enough-token";
    fill(c);
    return c;
  };
  std::vector<Case> cases = {
      {"bad tcp list first", car([](Config& c) {
         // Both lists are bad, but the TCP list is checked first, so its "0" is the one reported.
         c.TCPPorts = "0";
         c.UDPPorts = "x";
       }),
       "неверный порт \"0\""},
      {"bad udp list", car([](Config& c) { c.UDPPorts = "13400, +80"; }), "неверный порт \"+80\""},
      {"ports before token", car([](Config& c) {
         // Token is missing too, yet the port error comes first because ports are checked before
         // the token.
         c.Token = "";
         c.TCPPorts = "65536";
       }),
       "неверный порт \"65536\""},
      {"no token", car([](Config& c) { c.Token = ""; }), "не задан ключ доступа (токен)"},
      {"key is public token", car([](Config& c) {
         c.Token = "t";
         // A Key equal to the public token counts as no session key at all.
         c.Key = std::string(buildinfo::kPublicToken);
       }),
       "не задан ключ сессии: вставьте код подключения"},
      {"vehicle ipv6", car([](Config& c) { c.Vehicle = "fe80::1"; }),
       "\"IP автомобиля\" указан неверно: \"fe80::1\""},
      {"bind garbage", car([](Config& c) { c.Bind = "eth0"; }),
       "\"IP сетевой карты\" указан неверно: \"eth0\""},
      {"addr leading zero", car([](Config& c) { c.Addr = "127.0.0.01"; }),
       "\"локальный адрес\" указан неверно: \"127.0.0.01\""},
      {"server and listen", car([](Config& c) { c.Listen = ":13500"; }),
       "укажите адрес сервера (или режим ожидания подключения)"},
      {"unknown mode",
       [] {
         // A mode nobody knows is reported only once Server and Token are valid, so this case sets
         // both.
         Config c = Make("boat");
         c.Server = "h";
         c.Token = "a-long-enough-token";
         return c;
       }(),
       "неизвестный режим \"boat\""},
  };
  for (auto& tc : cases) {
    auto r = Prepare(tc.c);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_EQ(r.error().Message(), tc.want) << tc.name;
  }
}

// A bare port in Listen gets a leading colon, an IPv4-mapped IPv6 vehicle address is accepted, and
// BMW adds 6801 to the TCP list and 6811 to the UDP list after 13400.
TEST(PrepareTest, AcceptsMappedIPv4AndCompletesListen) {
  Config c = Make("car");
  c.Listen = "13500";
  c.Token = "a-long-enough-token";
  c.Vehicle = "::ffff:192.168.0.10";
  c.BMW = true;
  ASSERT_TRUE(Prepare(c));
  EXPECT_EQ(c.Listen, ":13500");
  EXPECT_TRUE(c.Server.empty());
  EXPECT_EQ(c.TCPPorts, "13400,6801");
  EXPECT_EQ(c.UDPPorts, "13400,6811");

  Config d = Make("diag");
  d.Listen = "0.0.0.0:13500";
  d.Token = "a-long-enough-token";
  // A Listen that already has a host is left as given.
  ASSERT_TRUE(Prepare(d));
  EXPECT_EQ(d.Listen, "0.0.0.0:13500");
}

// Spaces and empty items are skipped, duplicates and leading zeros are kept, only 1 to 65535 is
// valid, and signs, other separators and numbers too long for any integer are rejected with the
// offending comma-separated item quoted.
TEST(ParsePortsTest, Table) {
  struct Case {
    std::string text;
    std::vector<std::uint16_t> want;
    std::string error;
  } cases[] = {
      {" 13400 , , 6801", {13400, 6801}, ""},
      {"", {}, ""},
      {"  ,  ", {}, ""},
      {"80,80", {80, 80}, ""},
      {"00080", {80}, ""},
      {"65535", {65535}, ""},
      {"0", {}, "неверный порт \"0\""},
      {"65536", {}, "неверный порт \"65536\""},
      {"+80", {}, "неверный порт \"+80\""},
      {"-1", {}, "неверный порт \"-1\""},
      {"13400;6801", {}, "неверный порт \"13400;6801\""},
      {"99999999999999999999", {}, "неверный порт \"99999999999999999999\""},
  };
  for (const auto& tc : cases) {
    auto r = ParsePorts(tc.text);
    if (tc.error.empty()) {
      ASSERT_TRUE(r) << tc.text;
      EXPECT_EQ(*r, tc.want) << tc.text;
    } else {
      ASSERT_FALSE(r) << tc.text;
      EXPECT_EQ(r.error().Message(), tc.error);
    }
  }
}

// WithPort appends :13500 only when no port is present, bracketing a bare IPv6 address first;
// PortOf returns the text after the port colon, and the input unchanged when there is none, as "h"
// and "::1" show.
TEST(AddressTest, WithPortAndPortOf) {
  struct Case {
    std::string in, with_port, port;
  } cases[] = {
      {"", "", ""},
      {"h", "h:13500", "h"},
      {"h:1", "h:1", "1"},
      {"::1", "[::1]:13500", "::1"},
      {"[::1]", "[::1]:13500", "[::1]"},
      {"[::1]:99", "[::1]:99", "99"},
      {":13500", ":13500", "13500"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(WithPort(tc.in), tc.with_port) << tc.in;
    EXPECT_EQ(PortOf(tc.in), tc.port) << tc.in;
  }
}

// Token and instance use only the URL-safe base64 alphabet; a session is "s-" plus 16 lowercase
// hex digits.
TEST(GeneratorsTest, LengthsAndAlphabet) {
  auto url_safe = [](const std::string& s) {
    return s.find_first_not_of(
               "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
           std::string::npos;
  };
  std::string token = NewToken();
  EXPECT_EQ(token.size(), 32u);
  EXPECT_TRUE(url_safe(token));
  // Two tokens in a row must differ, a coarse check that they are random rather than fixed.
  EXPECT_NE(token, NewToken());
  std::string instance = NewInstance();
  EXPECT_EQ(instance.size(), 12u);
  EXPECT_TRUE(url_safe(instance));
  std::string session = NewSession();
  ASSERT_EQ(session.size(), 18u);
  EXPECT_EQ(session.substr(0, 2), "s-");
  EXPECT_EQ(session.find_first_not_of("0123456789abcdef", 2), std::string::npos);
}

}  // namespace
}  // namespace velkaro::config
