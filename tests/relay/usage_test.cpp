// Usage figures from the web server's access logs: the line parser, rotated and compressed files,
// the figures and their orderings, and the one-minute cache.
// GCC 12 warns about std::function inside <regex> once it inlines under the sanitizers, a known
// false positive; the pattern below is the reference the parser is checked against.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "relay/usage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <random>
#include <regex>

#include "base/sync.h"
#include "relay/journal_util.h"

namespace velkaro::relay {
namespace {

using testing::ManualClock;
using testing::ReadText;
using testing::ScratchDir;
using testing::WriteText;

// The figures are counted in a zone three hours east of UTC, whatever the machine's zone.
std::int64_t Moscow(std::int64_t) { return 3 * 3600; }

// 2026-09-17 12:00:00 +0300.
constexpr std::int64_t kNowSeconds = 1'789'635'600;
// The same instant in milliseconds, the unit that computeUsage and ManualClock take.
constexpr std::int64_t kNowMillis = kNowSeconds * 1000;

std::string Line(std::string_view ip, std::string_view time, std::string_view path,
                 std::string_view agent, int status = 200, std::string_view method = "GET") {
  return fmt::format("{} - - [{}] \"{} {} HTTP/1.1\" {} 512 \"-\" \"{}\"\n", ip, time, method, path,
                     status, agent);
}

std::string Gzip(std::string_view data) {
  // Zero-initialised, so zalloc, zfree and opaque are null and zlib falls back to its default
  // allocator.
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of a zlib
  // wrapper, so the result reads like a rotated .gz file.
  EXPECT_EQ(
      deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY),
      Z_OK);
  // deflateBound plus some slack leaves room for the whole stream, so the single deflate call with
  // Z_FINISH below can reach Z_STREAM_END. With a smaller buffer it would stop early and that
  // check would fail.
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  // zlib's input pointer is not const, but deflate only reads through it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  // Trims the buffer to the bytes deflate actually produced.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Keeps the hits' paths in their order, so a comparison catches lost hits as well as reordered
// ones.
std::vector<std::string> Paths(const std::vector<accessHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.path);
  return out;
}

// --- Lines ---

// The pattern as a backtracking engine runs it, with the classes spelled out as the parser reads
// them (\s is blank, tab, line feed, form feed and carriage return; \d is 0-9).
const std::regex& Oracle() {
  // Static, so the pattern is compiled once for the thousands of lines checked below. The groups
  // are: 1 address, 2 time inside the brackets, 3 method, 4 path, 5 three-digit status, 6 agent.
  // The ident, user and size fields must be non-blank runs. The [^"]* after the path lets words, a
  // protocol or nothing follow the path inside the request quotes.
  static const std::regex re(
      R"re(([^\t\n\f\r ]+) [^\t\n\f\r ]+ [^\t\n\f\r ]+ \[([^\]]+)\] "([^\t\n\f\r ]+) ([^\t\n\f\r ]+)[^"]*" ([0-9]{3}) [^\t\n\f\r ]+ "[^"]*" "([^"]*)")re");
  return re;
}

// Compares the parser with the oracle on one line; returns the parser's verdict.
bool SameAsOracle(const std::string& line) {
  std::smatch m;
  // match_continuous anchors the match at the first byte but not at the end. So text after the
  // agent's closing quote is allowed, while a leading blank is not.
  bool expected = std::regex_search(line, m, Oracle(), std::regex_constants::match_continuous);
  auto got = matchAccessLine(line);
  // PrintToString escapes the control bytes of a mutated line in the failure message.
  EXPECT_EQ(got.has_value(), expected) << ::testing::PrintToString(line);
  // Fields are compared only when both sides matched; a disagreement on matching itself was
  // already reported above.
  if (got && expected) {
    EXPECT_EQ(got->ip, m.str(1)) << line;
    EXPECT_EQ(got->time, m.str(2)) << line;
    EXPECT_EQ(got->method, m.str(3)) << line;
    EXPECT_EQ(got->path, m.str(4)) << line;
    EXPECT_EQ(got->status, m.str(5)) << line;
    EXPECT_EQ(got->agent, m.str(6)) << line;
  }
  // Returns the parser's verdict rather than the oracle's, so callers count what the parser
  // accepted.
  return got.has_value();
}

// Unlike Line, kStd has no trailing line feed, so tests append whatever ending they need.
const std::string kStd =
    "203.0.113.7 - - [17/Sep/2026:18:19:59 +0300] \"GET /latest.json HTTP/1.1\" 200 512 \"-\" "
    "\"Velkaro/1.6.0 (car; windows)\"";

// Every row is also run against the oracle. The expected path and agent are checked only on rows
// that should match.
TEST(AccessLineTest, AcceptsExactlyThePatternsLines) {
  struct Case {
    std::string name;
    std::string line;
    bool match;
    std::string path;  // when it matches
    std::string agent;
  } cases[] = {
      {"combined format", kStd, true, "/latest.json", "Velkaro/1.6.0 (car; windows)"},
      {"text after the agent", kStd + " rt=0.012 \"x\"", true, "/latest.json",
       "Velkaro/1.6.0 (car; windows)"},
      {"no protocol", "1.2.3.4 - - [t] \"GET /\" 200 0 \"-\" \"a\"", true, "/", "a"},
      {"words after the path", "1.2.3.4 - - [t] \"GET /a b c\" 200 0 \"-\" \"a\"", true, "/a", "a"},
      {"quote inside the path", "1.2.3.4 - - [t] \"GET /a\"b HTTP/1.1\" 200 0 \"-\" \"a\"", true,
       "/a\"b", "a"},
      {"empty referrer and agent", "1.2.3.4 - - [t] \"GET /x HTTP/1.0\" 304 - \"\" \"\"", true,
       "/x", ""},
      {"referrer with blanks", "::1 ident user [t t] \"GET /x H\" 999 1 \"a b c\" \"ag ent\"", true,
       "/x", "ag ent"},
      {"vertical tab is no blank", "1.2.3.4 - - [t] \"GET /a\vb H\" 200 0 \"-\" \"a\"", true,
       "/a\vb", "a"},
      {"bytes above ASCII", "1.2.3.4 - - [t] \"GET /\xd0\xb9 H\" 200 0 \"-\" \"\xff\"", true,
       "/\xd0\xb9", "\xff"},
      {"other method", "1.2.3.4 - - [t] \"HEAD /x H\" 200 0 \"-\" \"a\"", true, "/x", "a"},
      {"empty", "", false, "", ""},
      {"leading blank", " " + kStd, false, "", ""},
      {"tab between fields", "1.2.3.4\t- - [t] \"GET /x H\" 200 0 \"-\" \"a\"", false, "", ""},
      {"two blanks", "1.2.3.4  - - [t] \"GET /x H\" 200 0 \"-\" \"a\"", false, "", ""},
      {"empty brackets", "1.2.3.4 - - [] \"GET /x H\" 200 0 \"-\" \"a\"", false, "", ""},
      {"no blank after bracket", "1.2.3.4 - - [t]\"GET /x H\" 200 0 \"-\" \"a\"", false, "", ""},
      {"request without path", "1.2.3.4 - - [t] \"GET\" 200 0 \"-\" \"a\"", false, "", ""},
      {"path is a carriage return", "1.2.3.4 - - [t] \"GET \r H\" 200 0 \"-\" \"a\"", false, "",
       ""},
      {"two-digit status", "1.2.3.4 - - [t] \"GET /x H\" 20 0 \"-\" \"a\"", false, "", ""},
      {"four-digit status", "1.2.3.4 - - [t] \"GET /x H\" 2000 0 \"-\" \"a\"", false, "", ""},
      {"no size", "1.2.3.4 - - [t] \"GET /x H\" 200  \"-\" \"a\"", false, "", ""},
      {"unclosed agent", "1.2.3.4 - - [t] \"GET /x H\" 200 0 \"-\" \"a", false, "", ""},
      {"no agent", "1.2.3.4 - - [t] \"GET /x H\" 200 0 \"-\"", false, "", ""},
      {"common format", "1.2.3.4 - - [t] \"GET /x H\" 200 0", false, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SameAsOracle(c.line), c.match) << c.name;
    // Rows that should not match leave path and agent empty, so the fields are compared only when
    // both the parser and the row say the line matches.
    if (auto f = matchAccessLine(c.line); f && c.match) {
      EXPECT_EQ(f->path, c.path) << c.name;
      EXPECT_EQ(f->agent, c.agent) << c.name;
    }
  }
}

// Lines a few edits away from real ones, where a hand-written parser and the pattern would part.
TEST(AccessLineTest, AgreesWithThePatternOnMutatedLines) {
  // Besides real-looking lines, one seed has a quote right after the path and extra quoted fields
  // after the agent. Another has no address-like fields at all. On these, backtracking through
  // [^"]* or the agent's quotes decides the outcome.
  const std::string seeds[] = {
      kStd,
      "1.2.3.4 - - [t] \"GET /a\" 200 0 \"r\" \"a\"",
      "1.2.3.4 - - [t] \"GET /a\"\" 200 0 \"\" \"\" 404 1 \"x\" \"y\"",
      "a b c [d] \"e f\" 123 g \"h\" \"i\"",
  };
  // The alphabet holds bytes on both sides of the blank class: blank, tab, form feed and carriage
  // return are blanks, vertical tab is not, and 0xC3 is a byte above ASCII.
  const char alphabet[] = {' ', '\t', '"', '[', ']', 'a', '1', '-', '\v', '\f', '\r', '/', '\xc3'};
  // A fixed seed makes the 10000 mutated lines the same on every run, so a failure can be
  // reproduced.
  std::mt19937 rng(20260917);
  int matched = 0;
  for (int i = 0; i < 10000; ++i) {
    std::string line = seeds[i % std::size(seeds)];
    // One to three edits per line; each edit inserts, deletes or replaces one byte at a random
    // position.
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      // pos may equal the line's size. There only an insert applies, which appends the byte;
      // delete and replace skip that position.
      std::size_t pos = rng() % (line.size() + 1);
      char c = alphabet[rng() % std::size(alphabet)];
      switch (rng() % 3) {
        case 0:
          line.insert(pos, 1, c);
          break;
        case 1:
          if (pos < line.size()) line.erase(pos, 1);
          break;
        default:
          if (pos < line.size()) line[pos] = c;
      }
    }
    if (SameAsOracle(line)) ++matched;
    // Stops at the first disagreement, so one wrong rule reports once instead of thousands of
    // times.
    if (::testing::Test::HasFailure()) break;
  }
  // Both outcomes were exercised.
  EXPECT_GT(matched, 100);
  // More than 100 and fewer than 9900 of the 10000 lines matched, so neither verdict took over the
  // run.
  EXPECT_LT(matched, 9900);
}

// want is the UTC epoch second and the offset in seconds. Worked case: 18:19:59 +0300 on 17 Sep is
// 15:19:59 UTC, 22799 s after kNowSeconds, giving 1'789'658'399. The -0130 row is 4 h 30 min
// (16200 s) later in UTC, with an offset of -5400. A one-digit hour is accepted but a one-digit
// day is not, month case is ignored, and dates are checked against the calendar.
TEST(AccessLineTest, Times) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::int64_t, int>> want;
  } cases[] = {
      {"17/Sep/2026:18:19:59 +0300", std::pair<std::int64_t, int>(1'789'658'399, 10800)},
      {"17/sep/2026:18:19:59 +0300", std::pair<std::int64_t, int>(1'789'658'399, 10800)},
      {"17/Sep/2026:18:19:59 -0130", std::pair<std::int64_t, int>(1'789'674'599, -5400)},
      {"17/Sep/2026:8:19:59 +0300", std::pair<std::int64_t, int>(1'789'658'399 - 36000, 10800)},
      {"29/Feb/2024:00:00:00 +0000", std::pair<std::int64_t, int>(1'709'164'800, 0)},
      {"29/Feb/2023:00:00:00 +0000", std::nullopt},
      {"31/Apr/2026:00:00:00 +0000", std::nullopt},
      {"00/Sep/2026:00:00:00 +0000", std::nullopt},
      {"7/Sep/2026:18:19:59 +0300", std::nullopt},
      {"17/Sept/2026:18:19:59 +0300", std::nullopt},
      {"17/Sep/26:18:19:59 +0300", std::nullopt},
      {"17/Sep/2026:24:00:00 +0300", std::nullopt},
      {"17/Sep/2026:18:60:00 +0300", std::nullopt},
      {"17/Sep/2026:18:19:60 +0300", std::nullopt},
      {"17/Sep/2026:18:19:59", std::nullopt},
      {"17/Sep/2026:18:19:59 +03:00", std::nullopt},
      {"17/Sep/2026:18:19:59 0300", std::nullopt},
      {"17/Sep/2026:18:19:59  +0300", std::nullopt},
      {"17/Sep/2026:18:19:59.123 +0300", std::nullopt},
      {"17/Sep/2026 18:19:59 +0300", std::nullopt},
      {"17/Sep/2026:18:19:59 +0300 x", std::nullopt},
      {"", std::nullopt},
  };
  // Rejected text gives nullopt, so comparing the whole optional covers both outcomes in one
  // check.
  for (const auto& c : cases) EXPECT_EQ(parseAccessTime(c.text), c.want) << c.text;
}

// The address field is any non-blank run, so an IPv6 address passes. The query after '?' is cut
// from the path, the status becomes an int, and the time becomes epoch seconds plus a zone offset.
TEST(AccessLineTest, HitsAreGetLinesWithATime) {
  auto hit = parseAccessLine(
      "2001:db8::7 - - [17/Sep/2026:18:19:59 +0300] \"GET /index.html?x=1&y=2 HTTP/2.0\" 304 0 "
      "\"-\" \"Mozilla/5.0\"");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->ip, "2001:db8::7");
  EXPECT_EQ(hit->path, "/index.html");
  EXPECT_EQ(hit->agent, "Mozilla/5.0");
  EXPECT_EQ(hit->status, 304);
  EXPECT_EQ(hit->at, 1'789'658'399);
  EXPECT_EQ(hit->zone, 10800);

  // HEAD and lower-case get lines match the pattern but are not hits, and neither is a line whose
  // time does not parse.
  EXPECT_FALSE(
      parseAccessLine(Line("1.2.3.4", "17/Sep/2026:18:19:59 +0300", "/", "a", 200, "HEAD")));
  EXPECT_FALSE(
      parseAccessLine(Line("1.2.3.4", "17/Sep/2026:18:19:59 +0300", "/", "a", 200, "get")));
  EXPECT_FALSE(parseAccessLine(Line("1.2.3.4", "yesterday", "/", "a")));

  // Carriage returns of CRLF files are not part of the line.
  auto hits = parseAccessLog(Line("1.2.3.4", "17/Sep/2026:18:19:59 +0300", "/a", "x\r") + kStd +
                             "\r\n" + kStd + "\r");
  // The last kStd ends in a carriage return with no line feed after it, and it still yields a hit.
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].agent, "x\r");  // inside the quotes it stays
  EXPECT_EQ(hits[2].path, "/latest.json");
}

TEST(AccessLineTest, LinesUpToOneMebibyte) {
  const std::string time = "17/Sep/2026:18:19:59 +0300";
  // This base length includes the line feed. with_size pads the agent with 'a' so the whole line
  // is exactly total bytes. A longer path takes its extra length off the agent; 5 is the length of
  // "/long".
  const std::size_t base = Line("1.2.3.4", time, "/long", "").size();  // with its line feed
  auto with_size = [&](std::size_t total, std::string_view path) {
    return Line("1.2.3.4", time, path, std::string(total - base - (path.size() - 5), 'a'));
  };
  // fits is exactly kMaxLogLine bytes including its line feed; too_long is one byte more.
  const std::string fits = with_size(kMaxLogLine, "/long");
  ASSERT_EQ(fits.size(), kMaxLogLine);
  const std::string too_long = with_size(kMaxLogLine + 1, "/long");
  const std::string after = Line("1.2.3.4", time, "/after", "a");

  // Without its line feed, fits is kMaxLogLine - 1 bytes and is still read at finish. Once a line
  // is longer than the limit, nothing after it in that content is read, so the trailing /after is
  // lost.
  struct Case {
    std::string name;
    std::string content;
    std::vector<std::string> paths;
  } cases[] = {
      {"longest line", fits + after, {"/long", "/after"}},
      {"longest last line without line feed",
       after + fits.substr(0, fits.size() - 1),
       {"/after", "/long"}},
      {"longer line ends the file", after + too_long + after, {"/after"}},
      {"longer last line", after + too_long.substr(0, too_long.size() - 1), {"/after"}},
  };
  for (const auto& c : cases) {
    // Fed in pieces, as files are read.
    for (std::size_t piece : {std::size_t{7001}, c.content.size()}) {
      std::vector<accessHit> hits;
      // The callback receives each hit as its line completes, so hits arrive in file order.
      accessLogParser parser([&](accessHit&& h) { hits.push_back(std::move(h)); });
      for (std::size_t i = 0; i < c.content.size(); i += piece) {
        parser.feed(std::string_view(c.content).substr(i, piece));
      }
      // finish handles a last line with no line feed; without it the "without line feed" case
      // would lose /long.
      parser.finish();
      EXPECT_EQ(Paths(hits), c.paths) << c.name << " in pieces of " << piece;
    }
  }
}

// --- Files ---

class AccessFilesTest : public ::testing::Test {
 protected:
  // Each test gets a fresh scratch directory. Log() is the base name from which the rotations .1,
  // .2.gz and so on are formed.
  std::string Log() const { return dir_.file("access.log"); }
  static std::string Hit(std::string_view path) {
    return Line("1.2.3.4", "17/Sep/2026:18:19:59 +0300", path, "a");
  }
  ScratchDir dir_;
};

TEST_F(AccessFilesTest, RotationsInOrderUntilTheFirstMissingCompressedFile) {
  WriteText(Log(), Hit("/0"));
  WriteText(Log() + ".1", Hit("/1"));
  for (int i = 2; i <= 5; ++i)
    WriteText(fmt::format("{}.{}.gz", Log(), i), Gzip(Hit(fmt::format("/{}", i))));
  // .6.gz is absent, so .7.gz is never read: the list stops at the first missing compressed
  // rotation.
  WriteText(Log() + ".7.gz", Gzip(Hit("/7")));
  EXPECT_THAT(Paths(readAccessLogs(Log())),
              ::testing::ElementsAre("/0", "/1", "/2", "/3", "/4", "/5"));

  // The plain files may be missing without ending the list.
  std::filesystem::remove(Log());
  std::filesystem::remove(Log() + ".1");
  // With the plain files gone the .gz rotations are still read. With a limit of 3 below, nothing
  // numbered above 3 is read, leaving /2 and /3.
  EXPECT_THAT(Paths(readAccessLogs(Log())), ::testing::ElementsAre("/2", "/3", "/4", "/5"));

  // No more than n rotations.
  EXPECT_THAT(Paths(readAccessLogs(Log(), 3)), ::testing::ElementsAre("/2", "/3"));
}

TEST_F(AccessFilesTest, DamagedCompressedFiles) {
  std::string lines;
  std::vector<std::string> all;
  // 3000 lines make the compressed stream long enough that cutting or scrambling its middle still
  // leaves whole lines before the damage.
  for (int i = 0; i < 3000; ++i) {
    all.push_back(fmt::format("/p{}", i));
    lines += Hit(all.back());
  }
  const std::string gz = Gzip(lines);
  std::string bad_crc = gz;
  // A gzip trailer is a 4-byte CRC-32 followed by a 4-byte length, so size - 6 lands inside the
  // checksum. The deflate data stays intact and every line is still kept.
  bad_crc[bad_crc.size() - 6] ^= 0x55;
  std::string scrambled = gz;
  // XOR with 0xA5 over 40 bytes in the middle corrupts the deflate data itself.
  for (std::size_t i = gz.size() / 2; i < gz.size() / 2 + 40; ++i) scrambled[i] ^= 0xA5;

  struct Case {
    std::string name;
    std::string file;
    // nullopt: some prefix of the lines, never a line the damage cut.
    std::optional<std::size_t> count;
  } cases[] = {
      {"whole", gz, all.size()},
      {"two members", Gzip(Hit("/a")) + Gzip(Hit("/b")), 2},
      {"garbage after the member", gz + "garbage", all.size()},
      {"bad checksum", bad_crc, all.size()},
      {"not gzip", lines, 0},
      {"empty", "", 0},
      {"header only", gz.substr(0, 10), 0},
      {"cut in the middle", gz.substr(0, gz.size() / 2), std::nullopt},
      {"scrambled in the middle", scrambled, std::nullopt},
  };
  // Each case rewrites all three files. A plain line before and a sound .3.gz after bracket the
  // damaged .2.gz; the 10-byte "header only" case is gzip's fixed header with no data.
  for (const auto& c : cases) {
    WriteText(Log(), Hit("/plain"));
    WriteText(Log() + ".2.gz", c.file);
    WriteText(Log() + ".3.gz", Gzip(Hit("/next")));
    auto paths = Paths(readAccessLogs(Log()));
    ASSERT_GE(paths.size(), 2u) << c.name;
    EXPECT_EQ(paths.front(), "/plain") << c.name;
    // A damaged file never stops the next one.
    EXPECT_EQ(paths.back(), "/next") << c.name;
    // Dropping the first and last paths leaves exactly what .2.gz yielded.
    std::vector<std::string> middle(paths.begin() + 1, paths.end() - 1);
    // Two gzip members back to back are read as one file, giving /a then /b. This case is checked
    // by name because its lines are not taken from all.
    if (c.name == "two members") {
      EXPECT_THAT(middle, ::testing::ElementsAre("/a", "/b"));
    } else if (c.count) {
      EXPECT_EQ(middle.size(), *c.count) << c.name;
    } else {
      // For cut and scrambled files the count is only bounded: at least one line and fewer than
      // all 3000.
      EXPECT_GT(middle.size(), 0u) << c.name;
      EXPECT_LT(middle.size(), all.size()) << c.name;
    }
    // What a cut file gives is exactly its first lines. (Scrambled data may decode into
    // anything before zlib notices, so only its bounds are checked.)
    if (c.name != "two members" && c.name != "scrambled in the middle") {
      // ASSERT stops at the first mismatch, so a shifted sequence reports once.
      for (std::size_t i = 0; i < middle.size(); ++i) {
        ASSERT_EQ(middle[i], all[i]) << c.name;
      }
    }
  }
}

TEST_F(AccessFilesTest, EndlessLineInACompressedFileStopsThatFileOnly) {
  // 16 MiB without a line feed compress to a few KiB; reading gives up after the first MiB.
  WriteText(Log(), Hit("/plain"));
  // 16 << 20 is 16 MiB of 'x'. /before, ahead of the long line, is kept, but /x after it is lost
  // along with the rest of .2.gz.
  WriteText(Log() + ".2.gz", Gzip(Hit("/before") + std::string(16 << 20, 'x') + "\n" + Hit("/x")));
  WriteText(Log() + ".3.gz", Gzip(Hit("/next")));
  EXPECT_THAT(Paths(readAccessLogs(Log())), ::testing::ElementsAre("/plain", "/before", "/next"));
}

// --- Figures ---

TEST(UsageFiguresTest, CountsInstallsDownloadsAndVisitors) {
  // This agent gives version 1.6.0 and role car.
  const std::string car = "Velkaro/1.6.0 (car; windows 10)";
  std::string log;
  auto add = [&](std::string_view ip, std::string_view time, std::string_view path,
                 std::string_view agent, int status = 200, std::string_view method = "GET") {
    log += Line(ip, time, path, agent, status, method);
  };
  // One address checks three times today, the latest check (not the last line) decides.
  add("10.0.0.1", "17/Sep/2026:08:00:00 +0300", "/latest.json", "Velkaro/1.5.2 (car; windows)");
  add("10.0.0.1", "17/Sep/2026:09:00:00 +0300", "/latest.json", "Velkaro/1.6.0 (diag; windows)");
  add("10.0.0.1", "17/Sep/2026:07:00:00 +0300", "/latest.json", "Velkaro/1.4.0 (relay; linux)");
  // Programs without their own agent.
  add("10.0.0.2", "15/Sep/2026:10:00:00 +0300", "/latest.json?t=1", "Go-http-client/1.1");
  // Role "-" gives the no-role title. 13:00 on the 16th is 23 hours before now, so it is inside
  // Installs1.
  add("10.0.0.3", "16/Sep/2026:13:00:00 +0300", "/latest.json", "Velkaro/1.10.0 (-; windows)");
  // Days are the relay's: 23:30 UTC on the 16th is the 17th here, 20:59 UTC still the 16th.
  add("10.0.0.6", "16/Sep/2026:23:30:00 +0000", "/latest.json", car);
  // 20:59:59 UTC is 23:59:59 on the 16th locally, 12 h 0 min 1 s before now. It counts in
  // Installs1 but on day 16; the 23:30 UTC line is 02:30 on the 17th.
  add("10.0.0.7", "16/Sep/2026:20:59:59 +0000", "/latest.json", car);
  add("10.0.0.10", "14/Sep/2026:12:00:00 +0300", "/latest.json", "Velkaro/1.5.2 (car; x)");
  add("10.0.0.4", "08/Sep/2026:12:00:00 +0300", "/latest.json", car);  // shown, not in 7 days
  add("10.0.0.5", "01/Sep/2026:12:00:00 +0300", "/latest.json", car);  // too old for anything
  // Not update checks.
  add("10.0.0.11", "17/Sep/2026:10:00:00 +0300", "/latest.json", car, 404);
  add("10.0.0.12", "17/Sep/2026:10:00:00 +0300", "/latest.json", car, 200, "HEAD");
  add("10.0.0.13", "17/Sep/2026:10:00:00 +0300", "/latest.json", "curl/8.0");
  add("10.0.0.14", "17/Sep/2026:10:00:00 +0300", "/latest.jsonx", car);
  // Downloads.
  add("10.0.1.1", "17/Sep/2026:10:00:00 +0300", "/velkaro-setup.exe", "Mozilla");
  add("10.0.1.1", "17/Sep/2026:10:00:01 +0300", "/velkaro-setup.exe", "Mozilla", 206);
  add("10.0.1.2", "16/Sep/2026:10:00:00 +0300", "/velkaro-setup.exe?mirror", "Mozilla", 304);
  add("10.0.1.3", "12/Sep/2026:10:00:00 +0300", "/velkaro-portable.exe", "Mozilla");
  // Twelve days back is inside the 14-day table but outside the 7-day Downloads list; fifteen days
  // is outside both. other.exe and velkaro.zip are never counted.
  add("10.0.1.4", "05/Sep/2026:10:00:00 +0300", "/velkaro.exe", "Mozilla");  // 12 days ago
  add("10.0.1.5", "02/Sep/2026:10:00:00 +0300", "/velkaro.exe", "Mozilla");  // 15 days ago
  add("10.0.1.6", "17/Sep/2026:10:00:00 +0300", "/other.exe", "Mozilla");
  add("10.0.1.7", "17/Sep/2026:10:00:00 +0300", "/velkaro.zip", "Mozilla");
  // Visits.
  add("10.0.2.1", "17/Sep/2026:10:00:00 +0300", "/", "Mozilla/5.0");
  add("10.0.2.1", "17/Sep/2026:11:00:00 +0300", "/", "Mozilla/5.0");
  add("10.0.2.2", "17/Sep/2026:10:00:00 +0300", "/index.html?x=1", "Mozilla/5.0");
  add("10.0.2.3", "17/Sep/2026:10:00:00 +0300", "/", "Mozilla/5.0 (compatible; Googlebot/2.1)");
  add("10.0.2.4", "17/Sep/2026:10:00:00 +0300", "/", "BOTTLE");
  add("10.0.2.5", "17/Sep/2026:10:00:00 +0300", "/about.html", "Mozilla/5.0");
  add("10.0.2.6", "17/Sep/2026:10:00:00 +0300", "/", "Mozilla/5.0", 500);
  add("10.0.2.7", "10/Sep/2026:10:00:00 +0300", "/", "Mozilla/5.0");
  add("10.0.2.8", "31/Aug/2026:10:00:00 +0300", "/", "Mozilla/5.0");

  // Takes the hits, now in milliseconds and the zone function that places days in +0300.
  auto usage = computeUsage(parseAccessLog(log), kNowMillis, Moscow);
  EXPECT_TRUE(usage.Available);
  EXPECT_EQ(usage.Error, "");
  EXPECT_EQ(usage.Installs1, 4);  // .1, .3 (23 hours ago), .6, .7
  EXPECT_EQ(usage.Installs7, 6);  // and .2, .10
  EXPECT_EQ(usage.Versions,
            (std::vector<countItem>{{"1.10.0", 1}, {"1.6.0", 3}, {"1.5.2", 1}, {"до 1.4.1", 1}}));
  EXPECT_EQ(usage.Roles,
            (std::vector<countItem>{
                {"машина", 3}, {"диагност", 1}, {"неизвестно", 1}, {"роль не выбрана", 1}}));
  EXPECT_EQ(usage.Downloads,
            (std::vector<countItem>{{"velkaro-setup.exe", 2}, {"velkaro-portable.exe", 1}}));

  std::vector<dayStats> days;
  // The table runs over 14 days, 4 to 17 Sep, starting all zero. dayStats fields are day,
  // installs, downloads and visitors.
  for (int d = 4; d <= 17; ++d) days.push_back({fmt::format("2026-09-{:02}", d), 0, 0, 0});
  auto day = [&](int d) -> dayStats& { return days[static_cast<std::size_t>(d - 4)]; };
  day(17) = {"2026-09-17", 2, 1, 2};
  day(16) = {"2026-09-16", 2, 1, 0};
  day(15).installs = 1;
  day(14).installs = 1;
  day(12).downloads = 1;
  day(10).visitors = 1;
  day(8).installs = 1;
  day(5).downloads = 1;
  EXPECT_EQ(usage.Days, days);
}

TEST(UsageFiguresTest, DaysFollowTheCalendar) {
  // Just after midnight on 1 March of a leap year, the days reach back into February.
  auto now = parseAccessTime("01/Mar/2024:00:00:01 +0300");
  ASSERT_TRUE(now);
  // With no hits the 14 days are still present, every count is zero, and Versions is an empty list
  // rather than absent.
  auto usage = computeUsage({}, now->first * 1000, Moscow);
  ASSERT_TRUE(usage.Days);
  ASSERT_EQ(usage.Days->size(), 14u);
  EXPECT_EQ(usage.Days->front().day, "2024-02-17");
  // 2024 is a leap year, so 29 Feb sits at index 12 just before 1 Mar.
  EXPECT_EQ((*usage.Days)[12].day, "2024-02-29");
  EXPECT_EQ(usage.Days->back().day, "2024-03-01");
  EXPECT_EQ(usage.Installs7, 0);
  EXPECT_EQ(usage.Versions, std::vector<countItem>{});
}

TEST(UsageFiguresTest, SortedCounts) {
  std::map<std::string, std::int64_t> versions = {{"1.5.2", 9},     {"1.10.0", 1},  {"1.6.0", 5},
                                                  {"до 1.4.1", 50}, {"1.6", 2},     {"1", 7},
                                                  {"1.2.3.4.5", 1}, {"2.0.0.0", 1}, {"0.9", 1}};
  std::vector<std::string> names;
  for (const auto& item : sortedCounts(versions, true)) names.push_back(item.name);
  EXPECT_THAT(names, ::testing::ElementsAre("2.0.0.0", "1.10.0", "1.6", "1.6.0", "1.5.2", "0.9",
                                            "1", "1.2.3.4.5", "до 1.4.1"));

  std::map<std::string, std::int64_t> counts = {{"b", 2}, {"a", 2}, {"c", 5}, {"Z", 1}, {"d", 1}};
  // Without version order, counts go descending and ties go by name in byte order, so upper-case
  // "Z" precedes "d".
  EXPECT_EQ(sortedCounts(counts, false),
            (std::vector<countItem>{{"c", 5}, {"a", 2}, {"b", 2}, {"Z", 1}, {"d", 1}}));
  EXPECT_EQ(sortedCounts({}, false), std::vector<countItem>{});
}

TEST(UsageFiguresTest, RoleTitles) {
  struct Case {
    const char* role;
    const char* title;
  } cases[] = {
      {"car", "машина"},
      {"diag", "диагност"},
      {"relay", "сервер"},
      {"", "роль не выбрана"},
      {"-", "роль не выбрана"},
      {"--", "--"},
      {"неизвестно", "неизвестно"},
      {"Car", "Car"},
  };
  // Only lower-case car, diag and relay get titles, and empty or "-" means no role. Any other
  // text, such as "--" or "Car", comes back unchanged.
  for (const auto& c : cases) EXPECT_EQ(roleTitle(c.role), c.title) << c.role;
}

TEST(UsageFiguresTest, JSONForm) {
  // Default stats: absent lists serialize as null and there is no "error" key.
  EXPECT_EQ(DumpJSON(usageJSON(usageStats{})),
            "{\"available\":false,\"installs24h\":0,\"installs7d\":0,\"versions\":null,"
            "\"roles\":null,\"downloads7d\":null,\"days\":null}");
  usageStats u;
  u.Available = true;
  u.Installs1 = 1;
  u.Installs7 = 2;
  u.Versions = {{"1.6.0", 2}};
  u.Roles = std::vector<countItem>{};
  // Roles set to an empty list gives [] rather than null.
  u.Downloads = {{"velkaro.exe", 3}};
  u.Days = {{"2026-09-17", 1, 3, 4}};
  EXPECT_EQ(DumpJSON(usageJSON(u)),
            "{\"available\":true,\"installs24h\":1,\"installs7d\":2,"
            "\"versions\":[{\"name\":\"1.6.0\",\"count\":2}],\"roles\":[],"
            "\"downloads7d\":[{\"name\":\"velkaro.exe\",\"count\":3}],"
            "\"days\":[{\"day\":\"2026-09-17\",\"installs\":1,\"downloads\":3,\"visitors\":4}]}");
  usageStats e;
  e.Error = "журнал недоступен: x";
  // A non-empty Error adds an "error" key right after "available", with the other fields at their
  // defaults.
  EXPECT_EQ(DumpJSON(usageJSON(e)),
            "{\"available\":false,\"error\":\"журнал недоступен: x\",\"installs24h\":0,"
            "\"installs7d\":0,\"versions\":null,\"roles\":null,\"downloads7d\":null,"
            "\"days\":null}");
}

// --- Cache ---

TEST_F(AccessFilesTest, OneComputationPerMinute) {
  // The clock is pinned at kNowMillis, so the log's 11:00 checks are inside the last day and only
  // Advance moves time.
  ManualClock clock(kNowMillis);
  UsageOptions options;
  options.now = [&] { return clock.Now(); };
  options.zone = Moscow;
  usageCache cache(options);
  auto check = [](std::string_view ip) {
    return Line(ip, "17/Sep/2026:11:00:00 +0300", "/latest.json", "Velkaro/1.6.0 (car; w)");
  };

  // An empty path gives stats that serialize the same as usageStats{}.
  EXPECT_EQ(DumpJSON(usageJSON(cache.get(""))), DumpJSON(usageJSON(usageStats{})));

  WriteText(Log(), check("10.0.0.1"));
  EXPECT_EQ(cache.get(Log()).Installs7, 1);
  WriteText(Log(), check("10.0.0.1") + check("10.0.0.2"));
  clock.Advance(kUsageCacheMs - 1);
  // One millisecond short of kUsageCacheMs the first result is still served, though the file now
  // has two addresses. At exactly kUsageCacheMs the log is read again.
  EXPECT_EQ(cache.get(Log()).Installs7, 1);  // the remembered result
  clock.Advance(1);
  EXPECT_EQ(cache.get(Log()).Installs7, 2);

  // Another log is computed at once.
  WriteText(Log() + "2", check("10.0.0.3"));
  // A different path is not answered from Log()'s remembered result.
  EXPECT_EQ(cache.get(Log() + "2").Installs7, 1);

  // A removed log shows its error once the minute is over.
  EXPECT_EQ(cache.get(Log()).Installs7, 2);
  std::filesystem::remove(Log());
  WriteText(Log() + ".1", check("10.0.0.9"));
  clock.Advance(30'000);
  EXPECT_TRUE(cache.get(Log()).Available);
  // The two 30 s steps make up the minute. The base log is stat-ed, so an existing .1 does not
  // keep the figures available.
  clock.Advance(30'000);
  auto gone = cache.get(Log());
  EXPECT_FALSE(gone.Available);
  EXPECT_EQ(gone.Error, "журнал недоступен: stat " + Log() + ": no such file or directory");
  EXPECT_EQ(gone.Installs7, 0);
  // On error Days is absent and the counts are zero.
  EXPECT_FALSE(gone.Days);
  // The error is remembered too.
  WriteText(Log(), check("10.0.0.1"));
  // The restored log is not seen until the remembered error's minute has passed.
  EXPECT_FALSE(cache.get(Log()).Available);
  clock.Advance(kUsageCacheMs);
  EXPECT_TRUE(cache.get(Log()).Available);
}

TEST_F(AccessFilesTest, ConcurrentRequestsGetOneResult) {
  WriteText(Log(), Line("10.0.0.1", "17/Sep/2026:11:00:00 +0300", "/latest.json",
                        "Velkaro/1.6.0 (car; w)"));
  // Default options: the real clock and zone.
  usageCache cache;
  std::vector<std::string> results(8);
  {
    TaskGroup group;
    for (std::size_t i = 0; i < results.size(); ++i) {
      // Eight tasks ask for the same path at once; each result is serialized so all eight can be
      // compared.
      group.Spawn([&, i] { results[i] = DumpJSON(usageJSON(cache.get(Log()))); });
    }
  }
  for (const auto& r : results) EXPECT_EQ(r, results[0]);
  EXPECT_THAT(results[0], ::testing::StartsWith("{\"available\":true,"));
  // The process-wide cache answers the same way.
  EXPECT_TRUE(usageFromLog(Log()).Available);
  EXPECT_FALSE(usageFromLog(Log() + ".missing").Available);
}

}  // namespace
}  // namespace velkaro::relay
