/*
 * Exercises the status Board, the LogRing, the report hook and the httpx error writer. Board hands
 * out snapshots that share an immutable file list, together with a change signal that fires on the
 * next update. Byte counters are read by pointer when Get is called. LogRing numbers complete
 * lines, keeps a bounded backlog and notifies on every write.
 */
#include "status/status.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "httpx/httpx.h"
#include "report/report.h"

namespace velkaro::status {
namespace {

class BoardTest : public ::testing::Test {
 protected:
  // Declared before board_ because board_ takes its address, and members are constructed in
  // declaration order.
  ByteCounters counters_;
  Board board_{&counters_};
};

TEST_F(BoardTest, SetStateKeepsSinceForTheSameState) {
  board_.SetState("connecting", "a");
  auto since = board_.Get().first.Since;
  ASSERT_GT(since, 0);
  // A later same-state update changes only the detail.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  board_.SetState("connecting", "b");
  auto [s, sig] = board_.Get();
  EXPECT_EQ(s.Since, since);
  EXPECT_EQ(s.Detail, "b");
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  board_.SetState("connected", "c");
  EXPECT_GT(board_.Get().first.Since, since);
}

TEST_F(BoardTest, FilesAreCappedAndCopiesNeverChange) {
  // Twenty-one distinct keys overflow the cap by one, so k1 is evicted and k2 through k21 remain.
  for (int i = 1; i <= 21; ++i) {
    board_.SetFile("k" + std::to_string(i), [&](File& f) { f.Name = "n" + std::to_string(i); });
  }
  auto [before, sig] = board_.Get();
  ASSERT_EQ(before.Files->size(), Board::kMaxFiles);
  EXPECT_EQ(before.Files->front().Key, "k2");  // the oldest went first
  EXPECT_EQ(before.Files->back().Key, "k21");

  // The list starts at k2, so k5 sits at index 3: k2, k3, k4, k5.
  board_.SetFile("k5", [](File& f) {
    f.Done = 99;
    f.State = "done";
  });
  auto after = board_.Get().first;
  // Updating an existing key keeps the order; the earlier copy still sees the old entry.
  EXPECT_EQ((*after.Files)[3].Key, "k5");
  EXPECT_EQ((*after.Files)[3].Done, 99);
  // The earlier snapshot still holds the old vector, so the edit replaced the list instead of
  // mutating it.
  EXPECT_EQ((*before.Files)[3].Done, 0);
  // The signal taken before the update fires after any later change.
  EXPECT_TRUE(sig->Fired());

  auto found = FileByKey(after, "k5");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->State, "done");
  EXPECT_FALSE(FileByKey(after, "k1"));
  // A default Snapshot has a null Files pointer, and the lookup returns empty instead of
  // dereferencing it.
  EXPECT_FALSE(FileByKey(Snapshot{}, "k5"));
}

TEST_F(BoardTest, GetReadsCountersAtThatMoment) {
  board_.AddStreams(2);
  // The counters are bumped after the stream count, yet Get still reports them because it reads
  // them at call time.
  counters_.tx += 100;
  counters_.rx += 7;
  auto s = board_.Get().first;
  EXPECT_EQ(s.BytesTx, 100);
  EXPECT_EQ(s.BytesRx, 7);
  EXPECT_EQ(s.Streams, 2);
}

TEST_F(BoardTest, UpdateWakesWaiters) {
  auto [s, sig] = board_.Get();
  std::thread writer([&] { board_.AddSessions(1, -1); });
  // The signal obtained before the writer started must fire; the 5 s limit only bounds a failing
  // run.
  EXPECT_TRUE(sig->WaitFor(std::chrono::seconds(5)));
  writer.join();
  auto now = board_.Get().first;
  EXPECT_EQ(now.Sessions, 1);
  // The second argument adjusts Waiting, which may go below zero.
  EXPECT_EQ(now.Waiting, -1);
}

TEST_F(BoardTest, JSONFormHasEveryKey) {
  Snapshot s;
  s.State = "connected";
  s.PeerPing = 12;
  // Null list pointers serialize as null, and every key appears even at its default value.
  EXPECT_EQ(
      DumpJSON(ToJSON(s)),
      R"({"running":false,"state":"connected","detail":"","vehicle":"","vehicleInfo":"",)"
      R"("streams":0,"bridge":false,"adapter":"","sessions":0,"waiting":0,"since":0,)"
      R"("bytesTx":0,"bytesRx":0,"peerPing":12,"pings":null,"peerFiles":false,"files":null})");
  s.PeerPing = 0.1;
  s.Files = std::make_shared<std::vector<File>>(std::vector<File>{{.Key = "a",
                                                                   .In = true,
                                                                   .Name = "x.pdf",
                                                                   .Size = 3,
                                                                   .State = "error",
                                                                   .Error = "e",
                                                                   .Path = "/secret/path"}});
  s.Pings = std::make_shared<std::vector<HostPing>>(
      std::vector<HostPing>{{"169.254.19.1", 3, true}, {"169.254.0.2", -1, false}});
  auto j = ToJSON(s);
  EXPECT_EQ(j["peerPing"].get<double>(), 0.1);
  EXPECT_EQ(
      DumpJSON(j["files"]),
      R"([{"key":"a","in":true,"name":"x.pdf","size":3,"done":0,"state":"error","error":"e"}])");
  EXPECT_EQ(DumpJSON(j["pings"]),
            R"([{"ip":"169.254.19.1","ms":3,"vehicle":true},{"ip":"169.254.0.2","ms":-1}])");
}

LogRing::Options Quiet(int* writes) {
  return {.copy_to_stderr = false, .on_write = [writes] { ++*writes; }};
}

TEST(LogRingTest, JoinsPartialWrites) {
  int writes = 0;
  LogRing ring(Quiet(&writes));
  // Text without a newline is buffered until a later write completes the line.
  ring.Write("a");
  EXPECT_TRUE(ring.LogLines(0).empty());
  ring.Write("b\nc\r\n");
  auto lines = ring.LogLines(0);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].Seq, 1);
  EXPECT_EQ(lines[0].Text, "ab");
  EXPECT_EQ(lines[1].Seq, 2);
  // Only the newline splits lines, so the carriage return stays in the text.
  EXPECT_EQ(lines[1].Text, "c\r");
  EXPECT_EQ(writes, 2);  // every write wakes the readers, also one without a whole line
}

TEST(LogRingTest, TrimsToNewestHalfAndKeepsNumbering) {
  int writes = 0;
  LogRing ring(Quiet(&writes));
  for (int i = 1; i <= 1000; ++i) ring.Write("line " + std::to_string(i) + "\n");
  EXPECT_EQ(ring.LogLines(0).size(), 1000u);
  ring.Write("line 1001\n");
  auto lines = ring.LogLines(0);
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines.front().Seq, 502);
  EXPECT_EQ(lines.back().Seq, 1001);
  auto after = ring.LogLines(1000);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].Text, "line 1001");
  EXPECT_TRUE(ring.LogLines(1001).empty());
  // LogLines(n) returns lines with Seq above n, so an n already trimmed away yields everything
  // kept.
  EXPECT_EQ(ring.LogLines(10).size(), 500u);
}

TEST(ReportTest, HookCallsInstalledHandlerOnly) {
  // With no handler installed, the report is dropped.
  report::Error("tunnel", "nobody listens");  // no handler: nothing happens
  std::string got;
  report::SetHandler([&](std::string_view kind, std::string_view msg) {
    got = std::string(kind) + ":" + std::string(msg);
  });
  report::Error("tunnel", "x");
  // Passing nullptr removes the handler, so "y" is never seen.
  report::SetHandler(nullptr);
  report::Error("tunnel", "y");
  EXPECT_EQ(got, "tunnel:x");
}

TEST(HttpxTest, WriteErrorEscapesAndSetsHeaders) {
  httplib::Response res;
  httpx::WriteError(res, 400, "bad <script> & co");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "{\"error\":\"bad \\u003cscript\\u003e \\u0026 co\"}\n");
  EXPECT_EQ(res.get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(res.get_header_value("Cache-Control"), "no-store");
}

}  // namespace
}  // namespace velkaro::status
