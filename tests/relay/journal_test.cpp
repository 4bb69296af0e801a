// The event journal: merging repeats, caps, loading broken files, and whole-file writes.
#include "relay/journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/log.h"
#include "relay/journal_util.h"
#include "support/log_capture.h"

namespace velkaro::relay {
namespace {

using ::testing::ElementsAre;
using testing::ManualClock;
using testing::ScratchDir;

constexpr std::int64_t kMinute = 60'000;

// Builds a client event with every key field filled in, so each case can change one field and see
// whether the two events still merge. The address defaults to 10.0.0.1.
event ClientError(std::string message, std::string ip = "10.0.0.1") {
  event e;
  e.Source = "client";
  e.Level = "error";
  e.Kind = "tunnel";
  e.Message = std::move(message);
  e.IP = std::move(ip);
  e.Version = "1.6.0";
  e.Role = "car";
  return e;
}

using test::LogCapture;

// Each repeat is 4 minutes after the entry's last sighting, so it stays within ten minutes and
// merges. Count reaches 3, First stays at t0 and At moves to the last add. The gap of 11 more
// minutes starts a new entry, and recent() lists the newest first.
TEST(EventJournal, RepeatsWithinTenMinutesMergeIntoOneEntry) {
  ManualClock clock;
  auto store = openEventStore("", clock.Options());
  std::int64_t t0 = clock.Now();
  store->add(ClientError("Не удалось установить туннель"));
  clock.Advance(4 * kMinute);
  store->add(ClientError("Не удалось установить туннель"));
  clock.Advance(4 * kMinute);
  store->add(ClientError("Не удалось установить туннель"));
  std::int64_t last = clock.Now();

  auto list = store->recent(10);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Count, 3);
  EXPECT_EQ(list[0].First, t0);
  EXPECT_EQ(list[0].At, last);

  clock.Advance(11 * kMinute);
  store->add(ClientError("Не удалось установить туннель"));
  list = store->recent(10);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Count, 1);
  EXPECT_EQ(list[0].First, clock.Now());
}

TEST(EventJournal, KeyDecidesWhatMerges) {
  struct Case {
    const char* name;
    std::function<void(event&)> change;
    bool merged;
  };
  // Level is not part of the key, and message cleaning runs before the key is taken. Address,
  // version, role, kind and source each keep events apart. The last case moves text from the
  // message into the kind, and the two events must still differ.
  const Case cases[] = {
      {"level only", [](event& e) { e.Level = "warn"; }, true},
      {"same text after cleaning", [](event& e) { e.Message = "\tboom\x01 "; }, true},
      {"other address", [](event& e) { e.IP = "10.0.0.2"; }, false},
      {"other version", [](event& e) { e.Version = "1.5.0"; }, false},
      {"other role", [](event& e) { e.Role = "diag"; }, false},
      {"other kind", [](event& e) { e.Kind = "run"; }, false},
      {"other source", [](event& e) { e.Source = "server"; }, false},
      {"fields shifted across the separator",
       [](event& e) {
         e.Kind = "tunnelboom";
         e.Message = "x";
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    auto store = openEventStore("", clock.Options());
    store->add(ClientError("boom"));
    event second = ClientError("boom");
    c.change(second);
    clock.Advance(1000);
    store->add(second);
    auto list = store->recent(10);
    ASSERT_EQ(list.size(), c.merged ? 1u : 2u);
    if (c.merged) {
      EXPECT_EQ(list[0].Level, "error");  // the first one's level stays
      EXPECT_EQ(list[0].Count, 2);
    }
  }
}

TEST(EventJournal, MergingLooksBackOverTheNewest200Only) {
  // With 199 others in between, the first "repeat" is within the newest 200 and merges, giving
  // 199+1 entries. With 200 in between it is out of reach, giving 200+2.
  for (int between : {199, 200}) {
    SCOPED_TRACE(between);
    ManualClock clock;
    auto store = openEventStore("", clock.Options());
    store->add(ClientError("repeat"));
    for (int i = 0; i < between; ++i) store->add(ClientError("other " + std::to_string(i)));
    store->add(ClientError("repeat"));
    std::size_t expected = static_cast<std::size_t>(between) + (between < 200 ? 1 : 2);
    EXPECT_EQ(store->recent(1000).size(), expected);
  }
}

TEST(EventJournal, MergingStopsAtTheFirstEntryOlderThanTenMinutes) {
  // The walk goes by position: an entry last seen 11 minutes ago ends it, even when a repeat
  // further back was seen more recently.
  ManualClock clock;
  auto store = openEventStore("", clock.Options());
  store->add(ClientError("x"));
  clock.Advance(kMinute);
  store->add(ClientError("y"));
  clock.Advance(4 * kMinute);
  store->add(ClientError("x"));  // merges into the first entry
  clock.Advance(7 * kMinute);    // "y" is 11 minutes old now, the first "x" 7
  store->add(ClientError("x"));
  // The newest entry comes first. list[0] is the fresh "x", list[1] is "y", and list[2] is the
  // first "x" with the merged repeat.
  auto list = store->recent(10);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Message, "x");
  EXPECT_EQ(list[0].Count, 1);
  EXPECT_EQ(list[2].Count, 2);
}

// A message of only spaces and control bytes cleans to nothing and is dropped, just like an empty
// one.
TEST(EventJournal, TextsFromOutsideAreCleanedAndEmptyMessagesDropped) {
  ManualClock clock;
  auto store = openEventStore("", clock.Options());
  store->add(ClientError(" \x01\t "));
  store->add(ClientError(""));
  EXPECT_TRUE(store->recent(10).empty());

  event e = ClientError(std::string(600, 'm'));
  e.Kind = std::string(50, 'k');
  e.Version = "1.6.0\xff" + std::string(30, '9');
  e.Role = "di\nag";
  store->add(e);
  auto list = store->recent(10);
  ASSERT_EQ(list.size(), 1u);
  // The caps are: message 500, kind 40, version 20. The version becomes "1.6.0" plus "?" for the
  // bad byte, cut to 20 characters, which leaves fourteen nines. A line feed in the role becomes a
  // space.
  EXPECT_EQ(list[0].Message, std::string(500, 'm'));
  EXPECT_EQ(list[0].Kind, std::string(40, 'k'));
  EXPECT_EQ(list[0].Version, "1.6.0?" + std::string(14, '9'));
  EXPECT_EQ(list[0].Role, "di ag");
  EXPECT_EQ(list[0].Source, "client");
}

// Up to 3300 entries are kept as they are. The 3301st add trims to the newest 3000, dropping e0
// through e300, so the oldest left is e301.
TEST(EventJournal, The3301stEventTrimsToTheNewest3000) {
  ManualClock clock;
  auto store = openEventStore("", clock.Options());
  for (int i = 0; i < 3300; ++i) store->add(ClientError("e" + std::to_string(i)));
  EXPECT_EQ(store->recent(5000).size(), 3300u);
  store->add(ClientError("e3300"));
  auto list = store->recent(5000);
  ASSERT_EQ(list.size(), 3000u);
  EXPECT_EQ(list.front().Message, "e3300");
  EXPECT_EQ(list.back().Message, "e301");
  EXPECT_EQ(store->recent(2).size(), 2u);
  EXPECT_EQ(store->recent(2)[1].Message, "e3299");
}

// A fixture file with every kind of damage next to good lines.
TEST(EventJournal, LoadingSkipsBadLinesOneByOne) {
  ScratchDir dir;
  std::string good1 =
      R"({"at":2,"first":1,"count":2,"source":"server","level":"info","kind":"start","message":"one"})";
  std::string good2 =
      R"({"at":3,"first":3,"count":1,"source":"client","level":"error","kind":"k","message":"two","ip":"10.0.0.1","version":"1.6.0","role":"car","extra":[1,2]})";
  std::string good3 =
      R"({"at":4,"first":4,"count":1,"source":"server","level":"warn","kind":"busy","message":"three"})";
  std::string good4 =
      R"({"at":5,"first":5,"count":1,"source":"server","level":"warn","kind":"auth","message":"four"})";
  std::string oversized =
      R"({"at":1,"first":1,"count":1,"message":")" + std::string(kMaxJournalLine, 'x') + R"("})";
  // Dropped lines: not JSON, a string or fractional "at", an empty or missing message, a top-level
  // array, a blank line, unclosed deep nesting, a line over kMaxJournalLine, broken UTF-8 and the
  // unterminated last line. "deep" loads, so balanced nesting and missing numbers do not reject a
  // line. A "\r\n" ending and unknown fields are accepted.
  std::string text = good1 + "\n" + "not json at all\n" +
                     R"({"at":"2","first":1,"count":1,"message":"wrong type"})" + "\n" +
                     R"({"at":1.5,"first":1,"count":1,"message":"real time"})" + "\n" +
                     R"({"at":1,"first":1,"count":1,"message":""})" + "\n" +
                     R"({"at":1,"first":1,"count":1})" + "\n" + R"(["message","array"])" + "\n" +
                     "\n" + R"({"message":"nested","kind":)" + std::string(100000, '[') + "\n" +
                     R"({"message":"deep","kind":"x","extra":)" + std::string(100000, '[') +
                     std::string(100000, ']') + "}\n" + good2 + "\r\n" + oversized + "\n" + good3 +
                     "\n" + "{\"message\":\"\xff\xfe\"}\n" + good4 + "\n" +
                     R"({"at":9,"first":9,"count":1,"message":"trunc)";
  testing::WriteText(dir.file("events.jsonl"), text);

  ManualClock clock;
  auto store = openEventStore(dir.str(), clock.Options());
  auto list = store->recent(100);
  std::vector<std::string> messages;
  // recent() is newest first, so it is reversed here to compare in file order. In list, index 2 is
  // "two" and index 4 is "one".
  for (auto it = list.rbegin(); it != list.rend(); ++it) messages.push_back(it->Message);
  EXPECT_THAT(messages, ElementsAre("one", "deep", "two", "three", "four"));
  EXPECT_EQ(list[2].IP, "10.0.0.1");
  EXPECT_EQ(list[2].Role, "car");
  // Loaded entries keep their stored count and first time; no merging or rewriting happens on
  // load.
  EXPECT_EQ(list[4].Count, 2);
  EXPECT_EQ(list[4].First, 1);
}

TEST(EventJournal, LoadingKeepsTheNewest3000) {
  ScratchDir dir;
  std::string text;
  // Every line has the same time and a distinct message, so none merge.
  for (int i = 0; i < 3100; ++i) {
    text +=
        R"({"at":1,"first":1,"count":1,"source":"server","level":"info","kind":"k","message":"m)" +
        std::to_string(i) + "\"}\n";
  }
  testing::WriteText(dir.file("events.jsonl"), text);
  ManualClock clock;
  auto store = openEventStore(dir.str(), clock.Options());
  auto list = store->recent(5000);
  // The newest 3000 by file order are kept, m100 through m3099.
  ASSERT_EQ(list.size(), 3000u);
  EXPECT_EQ(list.front().Message, "m3099");
  EXPECT_EQ(list.back().Message, "m100");
}

TEST(EventJournal, MissingOrUnreadableFileStartsEmpty) {
  ScratchDir dir;
  ManualClock clock;
  // A directory where the file should be is read as no journal at all. A state path that does not
  // exist yet also starts empty.
  std::filesystem::create_directories(dir.file("events.jsonl"));  // a folder in its place
  auto store = openEventStore(dir.str(), clock.Options());
  EXPECT_TRUE(store->recent(10).empty());
  auto fresh = openEventStore(dir.file("new/sub"), clock.Options());
  EXPECT_TRUE(fresh->recent(10).empty());
}

TEST(EventJournal, FlushWritesTheWholeFileOwnerOnly) {
  ScratchDir dir;
  std::string state = dir.file("state/relay");
  ManualClock clock(1000);
  {
    auto store = openEventStore(state, clock.Options());
    // Opening the store creates the state folder, with access for the owner only.
    EXPECT_EQ(testing::ModeOf(state), 0700u);
    event e;
    e.Source = "server";
    e.Level = "warn";
    e.Kind = "busy";
    e.Message = "<b>&\"Второй\"</b>";
    e.IP = "2001:db8::1";
    store->add(e);
    clock.Set(2000);
    store->add(ClientError("x"));
    store->flush();

    std::string path = state + "/events.jsonl";
    // No ".tmp" is left beside the file, and the file is owner-only.
    EXPECT_EQ(testing::ModeOf(path), 0600u);
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    EXPECT_EQ(
        testing::ReadText(path),
        R"({"at":1000,"first":1000,"count":1,"source":"server","level":"warn","kind":"busy","message":"\u003cb\u003e\u0026\"Второй\"\u003c/b\u003e","ip":"2001:db8::1"})"
        "\n"
        R"({"at":2000,"first":2000,"count":1,"source":"client","level":"error","kind":"tunnel","message":"x","ip":"10.0.0.1","version":"1.6.0","role":"car"})"
        "\n");

    // Nothing changed: nothing is written, not even when the store closes.
    std::filesystem::remove(path);
    store->flush();
  }
  // Neither flush() nor closing rewrote the removed file, because nothing had changed since the
  // last write.
  EXPECT_FALSE(std::filesystem::exists(state + "/events.jsonl"));
}

TEST(EventJournal, WrittenEventsReadBackUnchanged) {
  ScratchDir dir;
  ManualClock clock;
  event e = ClientError("<script>&\"ошибка\" \\ end");
  e.Level = "warn";
  {
    auto store = openEventStore(dir.str(), clock.Options());
    store->add(e);
    clock.Advance(1000);
    store->add(e);
  }  // closing writes
  auto store = openEventStore(dir.str(), clock.Options());
  auto list = store->recent(10);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Message, e.Message);
  EXPECT_EQ(list[0].Level, "warn");
  EXPECT_EQ(list[0].Count, 2);
  EXPECT_EQ(list[0].At, list[0].First + 1000);
  EXPECT_EQ(list[0].key(), e.key());
}

TEST(EventJournal, FailedWriteIsLoggedOnceAndRetriedAfterTheNextChange) {
  ScratchDir dir;
  ManualClock clock;
  std::string state = dir.file("state");
  auto store = openEventStore(state, clock.Options());
  store->add(ClientError("first"));
  // Take the folder away and put a file in its place, so the write cannot happen.
  std::filesystem::remove_all(state);
  // A plain file now stands where the state folder was, so writing events.jsonl inside it must
  // fail.
  testing::WriteText(state, "");
  {
    LogCapture log;
    store->flush();
    store->flush();
    auto lines = log.Lines();
    // Two failed flushes produce only one log line.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::HasSubstr("Журнал ошибок: "));
  }
  std::filesystem::remove(state);
  std::filesystem::create_directories(state);
  // With the folder back, a flush with no new change still writes nothing. The retry waits for the
  // next add, which then writes both entries.
  store->flush();  // still nothing new
  EXPECT_FALSE(std::filesystem::exists(state + "/events.jsonl"));
  store->add(ClientError("second"));
  store->flush();
  EXPECT_EQ(testing::Lines(testing::ReadText(state + "/events.jsonl")).size(), 2u);
}

TEST(EventJournal, FlushTaskWritesAfterAChangeAndCloseWritesTheRest) {
  ScratchDir dir;
  ManualClock clock;
  JournalOptions options = clock.Options();
  options.flush_interval = std::chrono::milliseconds(10);
  auto store = openEventStore(dir.str(), options);
  store->add(ClientError("tick"));
  std::string path = dir.file("events.jsonl");
  // The background flush task, every 10 ms here, writes the file after the add. The loop gives it
  // up to five seconds.
  for (int i = 0; i < 500 && !std::filesystem::exists(path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(std::filesystem::exists(path));

  ScratchDir other;
  // This store uses the clock's options, with no 10 ms interval set, and only Close() is expected
  // to write its entry.
  auto slow = openEventStore(other.str(), clock.Options());
  slow->add(ClientError("at close"));
  slow->Close();
  EXPECT_THAT(testing::ReadText(other.file("events.jsonl")), ::testing::HasSubstr("at close"));
  slow->Close();  // a second close does nothing
}

TEST(EventJournal, WithoutStateFolderNothingIsWritten) {
  ScratchDir dir;
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.str());
  {
    ManualClock clock;
    // With an empty state path, events stay in memory only. The empty working folder shows nothing
    // was written there either.
    auto store = openEventStore("", clock.Options());
    store->add(ClientError("kept in memory"));
    store->flush();
    EXPECT_EQ(store->recent(10).size(), 1u);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.str()));
  std::filesystem::current_path(cwd);
}

TEST(EventJournal, ConcurrentAddsReadsAndFlushes) {
  ScratchDir dir;
  JournalOptions options;
  options.flush_interval = std::chrono::milliseconds(1);
  auto store = openEventStore(dir.str(), options);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // Each thread reuses 50 messages, so there are 4 × 50 = 200 distinct keys in all. Since no
        // more than 200 entries ever exist, every repeat lies within the 200-entry look-back and
        // merges. The reopened journal must therefore hold exactly 200 entries.
        store->add(ClientError("t" + std::to_string(t) + " " + std::to_string(i % 50)));
        if (i % 10 == 0) store->recent(20);
        if (i % 50 == 0) store->flush();
      }
    });
  }
  for (auto& th : threads) th.join();
  store->Close();
  auto again = openEventStore(dir.str());
  EXPECT_EQ(again->recent(1000).size(), 200u);
}

}  // namespace
}  // namespace velkaro::relay
