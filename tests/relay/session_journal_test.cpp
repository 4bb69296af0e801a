// The session journal: relayed records, matching reports of both sides, listing, loading.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "backend/text.h"
#include "base/time.h"
#include "relay/journal.h"
#include "relay/journal_util.h"

namespace velkaro::relay {
namespace {

using ::testing::ElementsAre;
using testing::ManualClock;
using testing::ScratchDir;

// Units are milliseconds, like ManualClock.
constexpr std::int64_t kSecond = 1000;
constexpr std::int64_t kMinute = 60 * kSecond;
constexpr std::int64_t kHour = 60 * kMinute;

// The relay's begin takes this name, while reports carry its SessionHash, which is how a report
// finds a relayed record.
const std::string kName = "s-0123456789abcdef";

backend::SessionReport Report(std::string role, std::int64_t started,
                              std::string session = backend::SessionHash(kName)) {
  backend::SessionReport r;
  r.Session = std::move(session);
  // Role is read here before it is moved on the next line; the other order would make Instance
  // "-inst".
  r.Instance = role + "-inst";
  r.Role = std::move(role);
  r.Version = "1.6.0";
  r.Event = "start";
  r.Started = started;
  r.Via = "direct";
  return r;
}

// An empty query at offset 0 with a page far above the store's 5000 cap lists every record, newest
// first.
std::vector<sessionRecord> All(const sessionStore& store) {
  return store.page("", 0, 1'000'000).first;
}

TEST(SessionJournal, MalformedReportsChangeNothing) {
  ManualClock clock;
  auto store = openSessionStore("", clock.Options());
  struct Case {
    const char* name;
    std::function<void(backend::SessionReport&)> change;
  };
  // The unchanged report is accepted elsewhere. Each row breaks one rule: the session must be 16
  // lower-case hexadecimal characters, and the role "car" or "diag" in lower case.
  const Case cases[] = {
      {"15 characters", [](auto& r) { r.Session = r.Session.substr(0, 15); }},
      {"17 characters", [](auto& r) { r.Session += "0"; }},
      {"not hexadecimal", [](auto& r) { r.Session = "0123456789abcdeZ"; }},
      {"upper-case hexadecimal", [](auto& r) { r.Session = "0123456789ABCDEF"; }},
      {"control bytes", [](auto& r) { r.Session = std::string(16, '\x01'); }},
      {"role relay", [](auto& r) { r.Role = "relay"; }},
      {"role empty", [](auto& r) { r.Role = ""; }},
      {"role in capitals", [](auto& r) { r.Role = "CAR"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Report("car", clock.Now());
    c.change(r);
    store->report("10.0.0.1", r);
    // The second value of page is the count of matching records, so zero means no report made a
    // record.
    EXPECT_EQ(store->page("", 0, 10).second, 0u);
  }
}

TEST(SessionJournal, ReportedStartOutsideReasonIsTakenAsNow) {
  struct Case {
    std::int64_t offset;  // reported start minus now
    bool zero;
    bool taken_as_now;
  };
  // A start up to one hour ahead of now is kept, and so is one far in the past. One millisecond
  // past the hour, or zero, becomes the store's now.
  const Case cases[] = {
      {2 * kHour, false, true},   {kHour + 1, false, true}, {kHour, false, false},
      {-5 * kHour, false, false}, {0, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    ManualClock clock;
    auto store = openSessionStore("", clock.Options());
    std::int64_t started = c.zero ? 0 : clock.Now() + c.offset;
    store->report("10.0.0.1", Report("car", started));
    auto list = All(*store);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].Started, c.taken_as_now ? clock.Now() : started);
  }
}

TEST(SessionJournal, BothSidesOfADirectSessionMeetInOneRecord) {
  struct Case {
    std::int64_t apart;
    std::size_t records;
  };
  // Both the second start and its arrival lag by apart. At 90 seconds or 2 minutes the sides join
  // one record; at 3 minutes the diag side opens a second one.
  for (const Case& c : {Case{90 * kSecond, 1}, Case{2 * kMinute, 1}, Case{3 * kMinute, 2}}) {
    SCOPED_TRACE(c.apart);
    ManualClock clock;
    auto store = openSessionStore("", clock.Options());
    std::int64_t t0 = clock.Now();
    store->report("10.0.0.1", Report("car", t0));
    clock.Advance(c.apart);
    store->report("10.0.0.2", Report("diag", t0 + c.apart));
    auto list = All(*store);
    ASSERT_EQ(list.size(), c.records);
    if (c.records == 1) {
      EXPECT_EQ(list[0].Via, "direct");
      // The joined record keeps the start of the side that came first.
      EXPECT_EQ(list[0].Started, t0);
      EXPECT_EQ(list[0].Car.IP, "10.0.0.1");
      EXPECT_EQ(list[0].Diag.IP, "10.0.0.2");
      EXPECT_EQ(list[0].Car.Instance, "car-inst");
      EXPECT_EQ(list[0].Diag.Instance, "diag-inst");
      EXPECT_EQ(list[0].Diag.LastReport, clock.Now());
    }
  }
}

TEST(SessionJournal, ReportsFillARelayedRecordButKeepItsAddresses) {
  ManualClock clock;
  auto store = openSessionStore("", clock.Options());
  // begin opens a relayed record from the relay's view of both sides. The returned handle is what
  // snapshot and finish take later.
  RecordRef rec = store->begin(kName, "198.51.100.7", "carInst", "203.0.113.9", "diagInst");
  ASSERT_NE(rec, nullptr);
  sessionRecord opened = store->snapshot(rec);
  EXPECT_EQ(opened.ID.size(), 12u);
  EXPECT_EQ(opened.Hash, backend::SessionHash(kName));
  EXPECT_EQ(opened.Via, "relay");
  EXPECT_EQ(opened.Started, clock.Now());

  clock.Advance(30 * kSecond);
  auto r = Report("car", clock.Now() - 20 * kSecond);
  r.Via = "relay";
  r.Instance = "other";
  r.Vehicle = "169.254.19.1";
  r.VIN = "wba12345678901234";
  r.VehicleInfo = "DoIP WBA12345678901234";
  r.Adapter = "eth0";
  r.Bridge = true;
  r.PingAvg = 25.5;
  r.PingMax = 10;
  r.Hosts = {{"169.254.19.1", 3, true}};
  r.BytesTx = 1000;
  r.BytesRx = 2000;
  // The report comes from another address with another instance. The relay's address and instance
  // stay, while the rest of the report fills the car side.
  store->report("192.0.2.50", r);

  sessionRecord got = store->snapshot(rec);
  EXPECT_EQ(All(*store).size(), 1u);
  EXPECT_EQ(got.Car.IP, "198.51.100.7");
  EXPECT_EQ(got.Car.Instance, "carInst");
  EXPECT_EQ(got.Car.Version, "1.6.0");
  EXPECT_EQ(got.Car.Vehicle, "169.254.19.1");
  EXPECT_EQ(got.Car.VIN, "WBA12345678901234");
  EXPECT_EQ(got.Car.VehicleInfo, "DoIP WBA12345678901234");
  EXPECT_EQ(got.Car.Adapter, "eth0");
  EXPECT_TRUE(got.Car.Bridge);
  EXPECT_EQ(got.Car.PingAvg, 25.5);
  // PingMax is raised to the average because the reported 10 is below 25.5.
  EXPECT_EQ(got.Car.PingMax, 25.5);
  ASSERT_EQ(got.Car.Hosts.size(), 1u);
  // The host was reported with Vehicle true but is stored with it false.
  EXPECT_FALSE(got.Car.Hosts[0].Vehicle);
  EXPECT_EQ(got.Car.BytesTx, 1000);
  EXPECT_EQ(got.Car.BytesRx, 2000);
  EXPECT_EQ(got.Car.LastReport, clock.Now());
  EXPECT_EQ(got.Diag.Version, "");

  clock.Advance(kMinute);
  r.Event = "end";
  r.Reason = "отключено\tпользователем";
  store->report("192.0.2.50", r);
  got = store->snapshot(rec);
  EXPECT_EQ(got.Car.Ended, clock.Now());
  // The tab in the reason is stored as a space.
  EXPECT_EQ(got.Car.Reason, "отключено пользователем");
  EXPECT_EQ(got.Ended, 0);  // only the relay ends a relayed record

  clock.Advance(kSecond);
  // finish sets the record's end to now and stores the relayed byte count.
  store->finish(rec, 123456);
  got = store->snapshot(rec);
  EXPECT_EQ(got.Ended, clock.Now());
  EXPECT_EQ(got.Bytes, 123456);

  // Reports may still come after the end.
  clock.Advance(kSecond);
  r.Event = "update";
  r.Version = "1.6.1";
  store->report("192.0.2.50", r);
  EXPECT_EQ(store->snapshot(rec).Car.Version, "1.6.1");
  EXPECT_EQ(All(*store).size(), 1u);
}

TEST(SessionJournal, ReportFieldRules) {
  struct Case {
    const char* name;
    std::function<void(backend::SessionReport&)> change;
    std::function<void(const sessionSide&)> check;
  };
  // Each case starts from a side filled by a first report.
  const Case cases[] = {
      {"VIN in lower case", [](auto& r) { r.VIN = "wba12345678901235"; },
       [](const sessionSide& s) { EXPECT_EQ(s.VIN, "WBA12345678901235"); }},
      {"VIN with blanks around", [](auto& r) { r.VIN = " wba12345678901235\n"; },
       [](const sessionSide& s) { EXPECT_EQ(s.VIN, "WBA12345678901235"); }},
      {"VIN with I", [](auto& r) { r.VIN = "WBAI2345678901235"; },
       [](const sessionSide& s) { EXPECT_EQ(s.VIN, "WBA12345678901234"); }},
      {"VIN with O", [](auto& r) { r.VIN = "WBAO2345678901235"; },
       [](const sessionSide& s) { EXPECT_EQ(s.VIN, "WBA12345678901234"); }},
      {"VIN with Q", [](auto& r) { r.VIN = "WBAQ2345678901235"; },
       [](const sessionSide& s) { EXPECT_EQ(s.VIN, "WBA12345678901234"); }},
      {"VIN of 16", [](auto& r) { r.VIN = "WBA1234567890123"; },
       [](const sessionSide& s) { EXPECT_EQ(s.VIN, "WBA12345678901234"); }},
      {"VIN of 18", [](auto& r) { r.VIN = "WBA123456789012356"; },
       [](const sessionSide& s) { EXPECT_EQ(s.VIN, "WBA12345678901234"); }},
      {"empty texts keep the old ones",
       [](auto& r) {
         r.Vehicle = r.VehicleInfo = r.Adapter = r.VIN = "";
         // The instance is not replaced by a later report either.
         r.Instance = "new";
       },
       [](const sessionSide& s) {
         EXPECT_EQ(s.Vehicle, "car1");
         EXPECT_EQ(s.VehicleInfo, "info1");
         EXPECT_EQ(s.Adapter, "eth0");
         EXPECT_EQ(s.Instance, "car-inst");
       }},
      {"version always replaced", [](auto& r) { r.Version = ""; },
       [](const sessionSide& s) { EXPECT_EQ(s.Version, ""); }},
      {"bridge always replaced", [](auto& r) { r.Bridge = false; },
       [](const sessionSide& s) { EXPECT_FALSE(s.Bridge); }},
      {"long texts cut",
       [](auto& r) {
         r.Vehicle = std::string(50, 'v');
         r.VehicleInfo = std::string(300, 'i');
         r.Adapter = std::string(100, 'a');
         r.Version = std::string(30, '1');
       },
       [](const sessionSide& s) {
         // The caps are 40 for Vehicle, 200 for VehicleInfo, 80 for Adapter and 20 for Version.
         EXPECT_EQ(s.Vehicle, std::string(40, 'v'));
         EXPECT_EQ(s.VehicleInfo, std::string(200, 'i'));
         EXPECT_EQ(s.Adapter, std::string(80, 'a'));
         EXPECT_EQ(s.Version, std::string(20, '1'));
       }},
      {"ping zero ignored", [](auto& r) { r.PingAvg = 0; },
       [](const sessionSide& s) { EXPECT_EQ(s.PingAvg, 10); }},
      {"ping of a million ignored", [](auto& r) { r.PingAvg = 1'000'000; },
       [](const sessionSide& s) { EXPECT_EQ(s.PingAvg, 10); }},
      {"ping max at least the average",
       [](auto& r) {
         r.PingAvg = 30;
         r.PingMax = 5;
       },
       [](const sessionSide& s) {
         EXPECT_EQ(s.PingAvg, 30);
         EXPECT_EQ(s.PingMax, 30);
       }},
      {"no hosts keep the list", [](auto& r) { r.Hosts.clear(); },
       [](const sessionSide& s) { EXPECT_EQ(s.Hosts.size(), 1u); }},
      {"nine hosts keep the list",
       [](auto& r) {
         // More than eight hosts discards the new list as a whole, so the single old host stays.
         r.Hosts.assign(9, status::HostPing{"10.0.0.9", 1, false});
       },
       [](const sessionSide& s) { EXPECT_EQ(s.Hosts.size(), 1u); }},
      {"eight hosts replace it, cleaned",
       [](auto& r) {
         // Eight hosts are taken. Each IP is cut to 40 characters, which also leaves out the
         // trailing byte, and Vehicle is stored false.
         r.Hosts.assign(8, status::HostPing{std::string(50, '1') + "\x02", 7, true});
       },
       [](const sessionSide& s) {
         ASSERT_EQ(s.Hosts.size(), 8u);
         EXPECT_EQ(s.Hosts[7].IP, std::string(40, '1'));
         EXPECT_EQ(s.Hosts[7].MS, 7);
         EXPECT_FALSE(s.Hosts[7].Vehicle);
       }},
      {"negative bytes ignored", [](auto& r) { r.BytesRx = -1; },
       [](const sessionSide& s) {
         EXPECT_EQ(s.BytesTx, 100);
         // The negative BytesRx leaves the earlier 200 in place.
         EXPECT_EQ(s.BytesRx, 200);
       }},
      {"update does not end", [](auto& r) { r.Reason = "x"; },
       [](const sessionSide& s) {
         // An "update" never ends a side, even when it carries a reason.
         EXPECT_EQ(s.Ended, 0);
         EXPECT_EQ(s.Reason, "");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    auto store = openSessionStore("", clock.Options());
    auto r = Report("car", clock.Now());
    r.Vehicle = "car1";
    r.VehicleInfo = "info1";
    r.Adapter = "eth0";
    r.VIN = "WBA12345678901234";
    r.Bridge = true;
    r.PingAvg = 10;
    r.PingMax = 12;
    r.Hosts = {{"169.254.19.1", 2, false}};
    r.BytesTx = 100;
    r.BytesRx = 200;
    store->report("10.0.0.1", r);
    // The event is switched before the change so no case turns into a second start.
    r.Event = "update";
    c.change(r);
    store->report("10.0.0.1", r);
    auto list = All(*store);
    ASSERT_EQ(list.size(), 1u);
    c.check(list[0].Car);
  }
}

TEST(SessionJournal, DirectRecordEndsWithItsFirstEndReport) {
  ManualClock clock;
  auto store = openSessionStore("", clock.Options());
  std::int64_t t0 = clock.Now();
  store->report("10.0.0.1", Report("car", t0));
  store->report("10.0.0.2", Report("diag", t0));
  clock.Advance(kMinute);
  auto end = Report("diag", t0);
  end.Event = "end";
  end.Reason = "связь прервалась";
  store->report("10.0.0.3", end);  // a direct record follows the side's address
  std::int64_t first_end = clock.Now();
  clock.Advance(kMinute);
  auto car_end = Report("car", t0);
  car_end.Event = "end";
  store->report("10.0.0.1", car_end);

  auto list = All(*store);
  ASSERT_EQ(list.size(), 1u);
  // The record ends at the first side's end, and the car's later end sets only Car.Ended.
  EXPECT_EQ(list[0].Ended, first_end);
  EXPECT_EQ(list[0].Diag.Ended, first_end);
  EXPECT_EQ(list[0].Diag.Reason, "связь прервалась");
  EXPECT_EQ(list[0].Diag.IP, "10.0.0.3");
  EXPECT_EQ(list[0].Car.Ended, clock.Now());
}

TEST(SessionJournal, ReportsOfAnUnknownViaMakeRelayedRecords) {
  ManualClock clock;
  auto store = openSessionStore("", clock.Options());
  auto r = Report("car", clock.Now());
  // Via is matched exactly, so "Direct" counts as unknown. The record is relayed, and a side's end
  // report does not end it.
  r.Via = "Direct";
  r.Event = "end";
  store->report("10.0.0.1", r);
  auto list = All(*store);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Via, "relay");
  EXPECT_EQ(list[0].Ended, 0);
}

TEST(SessionJournal, NewRecordsFromReportsAreLimitedPerAddressBlock) {
  ManualClock clock;
  auto store = openSessionStore("", clock.Options());
  LimiterOptions lo;
  lo.now = [&] { return clock.Now(); };
  // Two new records per key per hour; with IPv6 keys that is per /64 block.
  store->setNewLim(std::make_shared<reportLimiter>(2, lo));
  auto hash = [](int i) { return backend::SessionHash("s" + std::to_string(i)); };
  store->report("2001:db8:1:2::1", Report("car", clock.Now(), hash(1)));
  store->report("2001:db8:1:2::2", Report("car", clock.Now(), hash(2)));
  store->report("2001:db8:1:2::3", Report("car", clock.Now(), hash(3)));  // same /64: refused
  store->report("2001:db8:1:3::1", Report("car", clock.Now(), hash(4)));  // another block
  // A report that joins an existing record is not a new record.
  store->report("2001:db8:1:2::1", Report("diag", clock.Now(), hash(1)));
  auto list = All(*store);
  ASSERT_EQ(list.size(), 3u);
  // Records 1, 2 and 4 exist, newest first, so list[2] is the record of hash(1) that the diag side
  // joined.
  EXPECT_EQ(list[2].Diag.IP, "2001:db8:1:2::1");
  EXPECT_EQ(store->page("", 0, 10).second, 3u);
}

TEST(SessionJournal, PageSearchesSidesInAnyLetterCase) {
  ManualClock clock;
  auto store = openSessionStore("", clock.Options());
  for (int i = 0; i < 60; ++i) {
    // Distinct hashes keep every report in its own record. Every third i, 20 in all from 0 to 57,
    // carries a VIN.
    auto r = Report(i % 2 ? "car" : "diag", clock.Now(), backend::SessionHash(std::to_string(i)));
    if (i % 3 == 0) r.VIN = "wba0000000000" + fmt::format("{:04}", i);
    r.Adapter = i == 7 ? "Сетевой АДАПТЕР Realtek" : "eth0";
    store->report("10.0.0.1", r);
    clock.Advance(5 * kMinute);
  }
  // The query is trimmed and matched in any case against the upper-cased VINs. Newest first puts
  // i=57 first, odd so a car side, and i=0 last, even so a diag side.
  auto [first, count] = store->page("  wba ", 0, 25);
  EXPECT_EQ(count, 20u);
  ASSERT_EQ(first.size(), 20u);
  EXPECT_EQ(first[0].Car.VIN, "WBA00000000000057");
  EXPECT_EQ(first[19].Diag.VIN, "WBA00000000000000");

  auto [all_first, all] = store->page("", 0, 25);
  EXPECT_EQ(all, 60u);
  auto [second, all_again] = store->page("", 25, 25);
  EXPECT_EQ(all_again, 60u);
  ASSERT_EQ(second.size(), 25u);
  // Records are 5 minutes apart, so the 26th newest starts 5 minutes before the 25th.
  EXPECT_EQ(second[0].Started, all_first[24].Started - 5 * kMinute);
  // Offset 50 leaves 60-50=10 records. An offset past the end gives an empty page but still the
  // full count.
  EXPECT_EQ(store->page("", 50, 25).first.size(), 10u);
  EXPECT_TRUE(store->page("", 1000, 25).first.empty());
  EXPECT_EQ(store->page("", 1000, 25).second, 60u);

  struct Case {
    std::string q;
    std::size_t count;
  };
  // Matching ignores case in Cyrillic too. "ETH0" matches the 59 adapters left as eth0. The
  // session hash and the instance are not searched.
  const Case cases[] = {{"адаптер", 1}, {"АдАпТеР", 1}, {"10.0.0", 60},
                        {"1.6.0", 60},  {"ETH0", 59},   {backend::SessionHash("7"), 0},
                        {"car-inst", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q);
    EXPECT_EQ(store->page(c.q, 0, 100).second, c.count);
  }
  // A record's ID is not searched either.
  EXPECT_EQ(store->page(All(*store)[0].ID, 0, 100).second, 0u);
}

TEST(SessionJournal, BeginTrimsTo5000AndKeepsHeldRecordsUsable) {
  ManualClock clock;
  auto store = openSessionStore("", clock.Options());
  RecordRef oldest = store->begin("first", "10.0.0.1", "", "10.0.0.2", "");
  // The list grows to 5500 records with no trim; the 5501st begin cuts it back to the newest 5000.
  for (int i = 1; i < 5500; ++i) store->begin("n", "10.0.0.1", "", "10.0.0.2", "");
  EXPECT_EQ(store->page("", 0, 1).second, 5500u);
  store->begin("last", "10.0.0.1", "", "10.0.0.2", "");
  EXPECT_EQ(store->page("", 0, 1).second, 5000u);
  store->finish(oldest, 42);  // no longer listed, still held by the relay
  EXPECT_EQ(store->snapshot(oldest).Bytes, 42);
  // A null handle is accepted: finish changes nothing and snapshot gives an empty record.
  store->finish(nullptr, 1);
  EXPECT_EQ(store->snapshot(nullptr).ID, "");
}

TEST(SessionJournal, InstancesFromTheWireAreCleaned) {
  ManualClock clock;
  auto store = openSessionStore("", clock.Options());
  // The 41-byte instance comes back as 32 'c' with the newline gone. The lone byte 0xff comes back
  // as "?".
  auto rec = store->begin(kName, "10.0.0.1", std::string(40, 'c') + "\n", "10.0.0.2", "\xff");
  auto got = store->snapshot(rec);
  EXPECT_EQ(got.Car.Instance, std::string(32, 'c'));
  EXPECT_EQ(got.Diag.Instance, "?");
}

TEST(SessionJournal, FlushWritesTheRecordForm) {
  ScratchDir dir;
  ManualClock clock(1'700'000'000'000);
  std::string path = dir.file("sessions.jsonl");
  auto store = openSessionStore(dir.str(), clock.Options());
  RecordRef rec = store->begin(kName, "10.0.0.1", "ci", "10.0.0.2", "");
  // Each record is one JSON line. Empty and zero fields are left out, which is why the diag side
  // with an empty instance shows only its IP.
  store->flush();
  std::string id = store->snapshot(rec).ID;
  std::string hash = backend::SessionHash(kName);
  EXPECT_EQ(
      testing::ReadText(path),
      R"({"id":")" + id + R"(","hash":")" + hash +
          R"(","via":"relay","started":1700000000000,"car":{"ip":"10.0.0.1","instance":"ci"},"diag":{"ip":"10.0.0.2"}})"
          "\n");
  // The journal file is readable and writable by its owner only.
  EXPECT_EQ(testing::ModeOf(path), 0600u);

  clock.Advance(kSecond);
  auto r = Report("diag", clock.Now());
  r.VehicleInfo = "<Авто> & co";
  r.Bridge = true;
  r.PingAvg = 12.5;
  r.PingMax = 20;
  r.Hosts = {{"169.254.19.1", 4, false}};
  r.BytesTx = 10;
  r.Event = "end";
  store->report("10.0.0.9", r);
  store->finish(rec, 77);
  store->flush();
  // No ".tmp" file beside the journal is left after flush.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  EXPECT_EQ(
      testing::ReadText(path),
      R"({"id":")" + id + R"(","hash":")" + hash +
          R"(","via":"relay","started":1700000000000,"ended":1700000001000,"bytes":77,)"
          R"("car":{"ip":"10.0.0.1","instance":"ci"},)"
          R"("diag":{"ip":"10.0.0.2","instance":"diag-inst","version":"1.6.0",)"
          R"("vehicleInfo":"\u003cАвто\u003e \u0026 co","bridge":true,"pingAvg":12.5,"pingMax":20.0,)"
          R"("hosts":[{"ip":"169.254.19.1","ms":4}],"bytesTx":10,"lastReport":1700000001000,)"
          R"("ended":1700000001000}})"
          "\n");
}

TEST(SessionJournal, LoadingClosesRecordsTheRelayLeftOpen) {
  ScratchDir dir;
  // Lines from a and b are relayed and open, so loading ends them at the later of the start and
  // the newest lastReport: 500 for a, 900 for b. The empty id, a car that is not an object, a host
  // IP that is not text, a byte count beyond int64 and the overlong line are each dropped. A null
  // car is accepted, and the last line counts without its newline.
  std::string text =
      R"({"id":"a","hash":"h","via":"relay","started":100,"car":{"lastReport":500},"diag":{"lastReport":300}})"
      "\n"
      R"({"id":"b","hash":"h","via":"relay","started":900,"car":{"lastReport":500},"diag":{}})"
      "\n"
      R"({"id":"c","hash":"h","via":"relay","started":100,"ended":200,"car":{"lastReport":500}})"
      "\n"
      R"({"id":"d","hash":"h","via":"direct","started":100,"car":{"lastReport":500},"diag":{}})"
      "\n"
      R"({"id":"","hash":"h","via":"direct","started":100})"
      "\n"
      R"({"id":"e","hash":"h","via":"direct","started":100,"car":5})"
      "\n"
      R"({"id":"f","hash":"h","via":"direct","started":100,"diag":{"hosts":[{"ip":1}]}})"
      "\n"
      R"({"id":"g","hash":"h","via":"direct","started":100,"car":{"bytesTx":18446744073709551615}})"
      "\n"
      R"({"id":"h","hash":"h","via":"direct","started":100,"car":null,"diag":{"pingAvg":3,"hosts":[{"ip":"x","ms":1,"vehicle":false}]}})"
      "\n" +
      std::string(kMaxJournalLine + 10, ' ') + "\n" +
      R"({"id":"i","hash":"h","via":"direct","started":100})";
  testing::WriteText(dir.file("sessions.jsonl"), text);
  ManualClock clock;
  auto store = openSessionStore(dir.str(), clock.Options());
  auto list = All(*store);
  std::vector<std::string> ids;
  for (const auto& r : list) ids.push_back(r.ID);
  // Kept records come back in reverse file order, newest first.
  EXPECT_THAT(ids, ElementsAre("i", "h", "d", "c", "b", "a"));
  EXPECT_EQ(list[5].Ended, 500);  // the latest report
  EXPECT_EQ(list[4].Ended, 900);  // its own start
  EXPECT_EQ(list[3].Ended, 200);  // ended before
  EXPECT_EQ(list[2].Ended, 0);    // direct records stay as they were
  EXPECT_EQ(list[1].Diag.PingAvg, 3);
  ASSERT_EQ(list[1].Diag.Hosts.size(), 1u);
}

TEST(SessionJournal, LoadingKeepsTheNewest5000) {
  ScratchDir dir;
  std::string text;
  // All 5200 lines share a start, so which 5000 stay follows file order.
  for (int i = 0; i < 5200; ++i) {
    text += R"({"id":"r)" + std::to_string(i) +
            R"(","hash":"h","via":"direct","started":1})"
            "\n";
  }
  testing::WriteText(dir.file("sessions.jsonl"), text);
  ManualClock clock;
  auto store = openSessionStore(dir.str(), clock.Options());
  auto list = All(*store);
  ASSERT_EQ(list.size(), 5000u);
  // The 200 lines earliest in the file are dropped, leaving r200 through r5199.
  EXPECT_EQ(list.front().ID, "r5199");
  EXPECT_EQ(list.back().ID, "r200");
}

TEST(SessionJournal, RecordsSurviveARestart) {
  ScratchDir dir;
  ManualClock clock;
  sessionRecord before;
  {
    auto store = openSessionStore(dir.str(), clock.Options());
    auto rec = store->begin(kName, "10.0.0.1", "ci", "10.0.0.2", "di");
    auto r = Report("car", clock.Now());
    r.VIN = "WBA12345678901234";
    r.PingAvg = 1.25;
    r.Hosts = {{"169.254.19.1", 3, false}, {"169.254.15.118", -1, false}};
    store->report("10.0.0.1", r);
    store->finish(rec, 5);
    before = store->snapshot(rec);
  }
  auto store = openSessionStore(dir.str(), clock.Options());
  auto list = All(*store);
  ASSERT_EQ(list.size(), 1u);
  // Every field written survives a reopen unchanged, including a ping of 1.25 and a host with ms
  // -1.
  EXPECT_EQ(DumpJSON(ToJSON(list[0])), DumpJSON(ToJSON(before)));
}

TEST(SessionJournal, ConcurrentRelayAndReports) {
  ScratchDir dir;
  JournalOptions options;
  // A 1 ms flush interval makes the flush task run while the four threads change the store.
  options.flush_interval = std::chrono::milliseconds(1);
  auto store = openSessionStore(dir.str(), options);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::string name = "s" + std::to_string(t) + "-" + std::to_string(i);
        // Two threads begin and finish relayed records while two others report on the same session
        // hashes. A report may join a record or open a direct one, so at least the 400 begun
        // records must come back.
        auto rec = store->begin(name, "10.0.0.1", "c", "10.0.0.2", "d");
        store->snapshot(rec);
        store->finish(rec, i);
      }
    });
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::string name = "s" + std::to_string(t) + "-" + std::to_string(i);
        auto r = Report(i % 2 ? "car" : "diag", NowMillis(), backend::SessionHash(name));
        store->report("10.0.0.3", r);
        if (i % 20 == 0) store->page("wba", 0, 25);
      }
    });
  }
  for (auto& th : threads) th.join();
  store->Close();
  // Reopening with default options reads back what Close left in the folder.
  auto again = openSessionStore(dir.str());
  EXPECT_GE(All(*again).size(), 400u);
}

}  // namespace
}  // namespace velkaro::relay
