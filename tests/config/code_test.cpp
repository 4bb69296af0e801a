/*
 * Tests turning a Config into a shareable connection code and applying one back. Code emits "VL1-"
 * plus base64url JSON with short keys (r role, s server, n session, t token, k key, b BMW),
 * ApplyCode fills a Config from such a code, and parseCode finds one inside surrounding text. The
 * tests trace which server address a code announces, how a relay code differs from a side's code,
 * which inputs are rejected with which message without touching the Config, and how
 * GuessPublicHost ranks local addresses.
 */
#include "config/code.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace velkaro::config {
namespace {

// Wraps a fixed list in a LocalAddresses callback, so the address Code announces for a listening
// side depends on the test, not on this machine's interfaces; tests pass nullptr where the address
// comes from Server or Public.
LocalAddresses Addresses(std::vector<std::string> list) {
  return [list] { return list; };
}

// A car side that dials a relay; Server has no port on purpose, and the code must carry it
// completed to relay.example:13500.
Config CarViaRelay() {
  Config c = Config::Default();
  c.Mode = "car";
  c.Server = "relay.example";
  c.Session = "s-garage";
  c.Token = "relay-token-0123456789";
  c.Key = "session-key";
  c.BMW = true;
  c.Bridge = false;
  return c;
}

TEST(CodeTest, CarCodeMakesMatchingDiag) {
  std::string code = Code(CarViaRelay(), nullptr);
  ASSERT_EQ(code.rfind("VL1-", 0), 0u);
  // The role is the maker's own, the default port 13500 is appended, and Bridge does not appear in
  // the payload at all.
  EXPECT_EQ(*DecodeBase64URL(code.substr(4)),
            R"({"r":"car","s":"relay.example:13500","n":"s-garage","t":"relay-token-0123456789",)"
            R"("k":"session-key","b":true})");

  // TCPPorts and Listen are set so the test can show that applying a car code clears them.
  Config diag = Config::Default();
  diag.TCPPorts = "1";
  diag.Listen = ":13500";
  // The code says it was made by the car, so the side applying it becomes diag; Bridge ends off
  // here although Default had it on.
  ASSERT_TRUE(ApplyCode(diag, code));
  EXPECT_EQ(diag.Mode, "diag");
  EXPECT_EQ(diag.Server, "relay.example:13500");
  EXPECT_EQ(diag.Session, "s-garage");
  EXPECT_EQ(diag.Token, "relay-token-0123456789");
  EXPECT_EQ(diag.Key, "session-key");
  EXPECT_TRUE(diag.BMW);
  EXPECT_FALSE(diag.Bridge);
  EXPECT_TRUE(diag.FromCode);
  EXPECT_TRUE(diag.Listen.empty());
  EXPECT_TRUE(diag.TCPPorts.empty());

  // A code made from the applied config names diag as its role and keeps the server and key, so
  // codes survive a round trip.
  auto again = parseCode(Code(diag, nullptr));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Role, "diag");
  EXPECT_EQ(again->Server, "relay.example:13500");
  EXPECT_EQ(again->Key, "session-key");
}

TEST(CodeTest, ListeningSideNamesItsAddress) {
  Config c = CarViaRelay();
  c.Server.clear();
  c.Listen = ":13500";
  auto p = parseCode(Code(c, Addresses({"127.0.0.1", "169.254.3.4", "192.168.1.5", "10.1.1.1"})));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Server, "10.1.1.1:13500");
  EXPECT_EQ(p->Session, "s-garage");

  // Public overrides the guessed address; a port in it is kept, and a bare IPv6 address is
  // bracketed and gets the Listen port.
  c.Public = "car.example:4443";
  EXPECT_EQ(parseCode(Code(c, nullptr))->Server, "car.example:4443");
  c.Public = "2001:db8::1";
  EXPECT_EQ(parseCode(Code(c, nullptr))->Server, "[2001:db8::1]:13500");

  c.Public.clear();
  EXPECT_EQ(Code(c, Addresses({"127.0.0.1"})), "");  // nothing to announce
}

// A relay's code announces Public with the default port added and never carries the relay's own
// Session.
TEST(CodeTest, RelayCodeKeepsRoleAndRenewsDefaultSession) {
  Config relay;
  relay.Mode = "relay";
  relay.Token = "relay-token-0123456789";
  relay.Session = "ignored";
  relay.Public = "relay.example";
  std::string code = Code(relay, nullptr);
  auto p = parseCode(code);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Server, "relay.example:13500");
  EXPECT_TRUE(p->Session.empty());

  Config diag = Config::Default();
  diag.Mode = "diag";
  diag.Session = "default";
  diag.BMW = true;
  // Applying a relay code keeps the diag role and replaces the placeholder session "default" with
  // a fresh one of the NewSession form: "s-" plus 16 hex digits, 18 characters.
  ASSERT_TRUE(ApplyCode(diag, code));
  EXPECT_EQ(diag.Mode, "diag");
  EXPECT_EQ(diag.Session.rfind("s-", 0), 0u);
  EXPECT_EQ(diag.Session.size(), 18u);
  EXPECT_FALSE(diag.FromCode);
  EXPECT_TRUE(diag.BMW);  // a relay code leaves the port options alone
  EXPECT_TRUE(diag.Bridge);

  // A record with no mode at all takes "car" from a relay code.
  Config fresh;
  ASSERT_TRUE(ApplyCode(fresh, code));
  EXPECT_EQ(fresh.Mode, "car");
}

// The code is found between Cyrillic words, quotes, angle brackets, a trailing CRLF and tabs.
TEST(CodeTest, FoundInsideText) {
  std::string code = Code(CarViaRelay(), nullptr);
  for (std::string text : {"Вот код: " + code + " — вставь его", "\"" + code + "\"",
                           "<" + code + ">", "'" + code + "'\r\n", "  " + code + "\tпока"}) {
    auto p = parseCode(text);
    ASSERT_TRUE(p) << text;
    EXPECT_EQ(p->Session, "s-garage");
  }
}

TEST(CodeTest, BadCodes) {
  // Wraps arbitrary JSON in a well-formed prefix and base64url, so the cases below reach the JSON
  // checks rather than failing on the encoding.
  auto encode = [](const std::string& json) { return "VL1-" + Base64URL(json); };
  struct Case {
    std::string text, error;
  } cases[] = {
      {"привет", "это не код подключения Velkaro"},
      {"", "это не код подключения Velkaro"},
      {"VL1-", "код повреждён — скопируйте его целиком"},
      {"VL1-!!!!", "код повреждён — скопируйте его целиком"},
      {encode(R"({"r":"car","s":"h:1"})"), "код повреждён — скопируйте его целиком"},
      {encode(R"({"r":"car","t":"x"})"), "код повреждён — скопируйте его целиком"},
      {encode(R"({"r":"car","s":"h:1","t":5})"), "код повреждён — скопируйте его целиком"},
      {encode(R"(["r"])"), "код повреждён — скопируйте его целиком"},
      {encode("not json"), "код повреждён — скопируйте его целиком"},
      {encode(R"({"r":"boat","s":"h:1","t":"x"})"), "неизвестный тип кода"},
  };
  for (const auto& tc : cases) {
    Config c = CarViaRelay();
    Config before = c;
    auto r = ApplyCode(c, tc.text);
    ASSERT_FALSE(r) << tc.text;
    EXPECT_EQ(r.error().Message(), tc.error) << tc.text;
    // A rejected code must leave every field of the Config as it was, not half applied.
    EXPECT_EQ(c, before) << tc.text;
  }
}

// Without a token, or without a server when nothing listens, Code returns an empty string rather
// than an unusable code.
TEST(CodeTest, NoTokenNoCode) {
  Config c = CarViaRelay();
  c.Token.clear();
  EXPECT_EQ(Code(c, nullptr), "");
  c = CarViaRelay();
  c.Server.clear();
  EXPECT_EQ(Code(c, nullptr), "");
}

// Loopback and link-local addresses never count; a public address beats 10/8, which beats
// 172.16/12, which beats 192.168/16, and the case with two public addresses pins which of them
// wins.
TEST(CodeTest, GuessPublicHostScores) {
  struct Case {
    std::vector<std::string> local;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"127.0.0.1", "169.254.1.1"}, ""},
      {{"192.168.0.9", "172.16.0.1"}, "172.16.0.1"},
      {{"192.168.0.9", "10.0.0.2"}, "10.0.0.2"},
      {{"10.0.0.2", "203.0.113.7", "198.51.100.1"}, "198.51.100.1"},
      {{"172.32.0.1", "10.0.0.1"}, "172.32.0.1"},  // outside 172.16/12: public
  };
  for (const auto& tc : cases) EXPECT_EQ(GuessPublicHost(tc.local), tc.want);
}

}  // namespace
}  // namespace velkaro::config
