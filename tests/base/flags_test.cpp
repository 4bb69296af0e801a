/*
 * Checks FlagSet, which binds named text flags and switches to variables with String and Bool,
 * reads a list of arguments with Parse and leaves what follows the flags in Args. ParseArgs builds
 * a fresh set for each case and routes the usage and error callbacks into Parsed::output, so tests
 * can check what was printed and in what order. Parse returns a Result that is either empty or
 * carries the error, with ErrHelp set apart for help requests.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace velkaro {
namespace {

// A flag set like a role's: two text flags and two switches, recording what it prints.
struct Parsed {
  // The non-empty default lets a case tell an unset flag from one explicitly set to an empty
  // value.
  std::string server = "default";
  std::string token;
  bool verbose = false;
  bool tap = false;
  std::vector<std::string> rest;
  std::vector<std::string> output;  // error texts and "<usage>" in the order they came
  // This holds Parse's outcome, checked with has_value and, on failure, error().
  Result<void> result;
};

Parsed ParseArgs(const std::vector<std::string>& args) {
  Parsed p;
  // The first callback is the usage printer and the second receives each error text.
  FlagSet flags([&] { p.output.push_back("<usage>"); },
                [&](std::string_view text) { p.output.emplace_back(text); });
  flags.String("server", &p.server);
  flags.String("token", &p.token);
  flags.Bool("v", &p.verbose);
  flags.Bool("tap", &p.tap);
  p.result = flags.Parse(args);
  // Args is read after Parse, so it holds whatever followed the point where flag parsing stopped.
  p.rest = flags.Args();
  return p;
}

// A flag may start with one or two dashes and take its value from the next argument or after '='.
// A switch takes only an "=value", such as true, 0, T or f. A lone "-" counts as a non-flag, and a
// "--" ends the flags and is itself dropped.
TEST(FlagSetTest, ParsesValuesSwitchesAndStops) {
  using Args = std::vector<std::string>;
  const struct {
    Args args;
    std::string server;
    std::string token;
    bool verbose;
    bool tap;
    Args rest;
  } cases[] = {
      {{}, "default", "", false, false, {}},
      {{"-server", "h:1"}, "h:1", "", false, false, {}},
      {{"--server", "h:2"}, "h:2", "", false, false, {}},
      {{"-server=h:3"}, "h:3", "", false, false, {}},
      {{"--server=h:4", "-token", "t=1"}, "h:4", "t=1", false, false, {}},
      {{"-server="}, "", "", false, false, {}},
      // A value that looks like a flag is still the value.
      {{"-server", "-v"}, "-v", "", false, false, {}},
      {{"-v"}, "default", "", true, false, {}},
      {{"--tap", "-v"}, "default", "", true, true, {}},
      {{"-v", "-v=false"}, "default", "", false, false, {}},
      {{"-v=0", "-tap=T"}, "default", "", false, true, {}},
      // A switch never takes the next argument: parsing stops at "false".
      {{"-v", "false", "-tap"}, "default", "", true, false, {"false", "-tap"}},
      // The first non-flag ends the flags; what follows is kept, not parsed.
      {{"-token", "t", "run", "-server", "x", "-bogus"},
       "default",
       "t",
       false,
       false,
       {"run", "-server", "x", "-bogus"}},
      {{"-", "-v"}, "default", "", false, false, {"-", "-v"}},
      {{"-v", "--", "-server", "x"}, "default", "", true, false, {"-server", "x"}},
      {{"--", "--"}, "default", "", false, false, {"--"}},
      // The later of two settings wins.
      {{"-server", "a", "--server=b", "-v=true", "-v=f"}, "b", "", false, false, {}},
  };
  for (const auto& c : cases) {
    const std::string label = ::testing::PrintToString(c.args);
    Parsed p = ParseArgs(c.args);
    // The first failing case stops the loop, and the label names its arguments.
    ASSERT_TRUE(p.result.has_value()) << label << ": " << p.result.error().Message();
    EXPECT_EQ(p.server, c.server) << label;
    EXPECT_EQ(p.token, c.token) << label;
    EXPECT_EQ(p.verbose, c.verbose) << label;
    EXPECT_EQ(p.tap, c.tap) << label;
    EXPECT_EQ(p.rest, c.rest) << label;
    // Successful parses print nothing through either callback.
    EXPECT_TRUE(p.output.empty()) << label;
  }
}

// Every failure must yield the message as the error, print that message with a line feed, then
// print the usage, and leave Args empty.
TEST(FlagSetTest, ErrorsArePrintedThenUsage) {
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-v", "-nope", "-server", "s"}, "flag provided but not defined: -nope"},
      {{"-server"}, "flag needs an argument: -server"},
      {{"-v", "--token"}, "flag needs an argument: -token"},
      {{"-v=maybe"}, "invalid boolean value \"maybe\" for -v: parse error"},
      {{"-tap="}, "invalid boolean value \"\" for -tap: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& c : cases) {
    const std::string label = ::testing::PrintToString(c.args);
    Parsed p = ParseArgs(c.args);
    ASSERT_FALSE(p.result.has_value()) << label;
    EXPECT_EQ(p.result.error().Message(), c.error) << label;
    // Ordinary errors must stay distinct from a help request.
    EXPECT_FALSE(Is(p.result.error(), ErrHelp)) << label;
    EXPECT_EQ(p.output, (std::vector<std::string>{c.error + "\n", "<usage>"})) << label;
    EXPECT_TRUE(p.rest.empty()) << label;
  }
}

TEST(FlagSetTest, HelpCallsUsageAndReturnsErrHelp) {
  // All four spellings count as help, even after an already parsed -v.
  for (std::string arg : {"-h", "-help", "--h", "--help"}) {
    Parsed p = ParseArgs({"-v", arg, "-server", "x"});
    ASSERT_FALSE(p.result.has_value()) << arg;
    EXPECT_TRUE(Is(p.result.error(), ErrHelp)) << arg;
    EXPECT_EQ(p.result.error().Message(), "flag: help requested");
    // Usage only: no error line of its own.
    EXPECT_EQ(p.output, std::vector<std::string>{"<usage>"}) << arg;
    // Parsing stops at the help flag, so the -server that follows it is never applied.
    EXPECT_EQ(p.server, "default") << "parsing stops at " << arg;
  }
}

TEST(FlagSetTest, ParseAgainStartsFresh) {
  std::string server;
  // With null callbacks nothing is printed, but Parse still returns errors.
  FlagSet flags(nullptr, nullptr);
  flags.String("server", &server);
  ASSERT_TRUE(flags.Parse(std::vector<std::string>{"-server", "a", "x", "y"}).has_value());
  EXPECT_EQ(flags.Args(), (std::vector<std::string>{"x", "y"}));
  // Without callbacks an error is still returned.
  auto r = flags.Parse(std::vector<std::string>{"-q"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "flag provided but not defined: -q");
  // A failed second Parse does not keep the leftover arguments of the earlier successful one.
  EXPECT_TRUE(flags.Args().empty());
}

}  // namespace
}  // namespace velkaro
