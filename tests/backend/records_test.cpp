// The JSON forms of the report records, written and read.
#include "backend/records.h"

#include <gtest/gtest.h>

#include <string>

namespace velkaro::backend {
namespace {

TEST(ErrorReport, EveryKeyInOrderWithPageSafeEscaping) {
  ErrorReport r{"1.6.0", "", "tunnel", "<script>&\"ой\""};
  EXPECT_EQ(
      Encode(r),
      R"({"version":"1.6.0","role":"","kind":"tunnel","message":"\u003cscript\u003e\u0026\"ой\""})");
}

// Only the basic fields are set. Empty optional keys such as vehicle, vin, adapter, pingAvg, hosts
// and reason are omitted. bridge, bytesTx and bytesRx are always written, here as false and 0.
TEST(SessionReport, EmptyOptionalKeysAreLeftOut) {
  SessionReport r;
  r.Session = "0123456789abcdef";
  r.Instance = "inst";
  r.Role = "car";
  r.Version = "1.6.0";
  r.Event = "start";
  r.Started = 1700000000000;
  r.Via = "relay";
  EXPECT_EQ(Encode(r),
            R"({"session":"0123456789abcdef","instance":"inst","role":"car","version":"1.6.0",)"
            R"("event":"start","started":1700000000000,"via":"relay","bridge":false,"bytesTx":0,)"
            R"("bytesRx":0})");
}

// Every field is set. pingAvg 30 comes out as 30.0, so float fields keep a decimal point. Each
// host always carries ms, even 0, but "vehicle" appears only when it is true.
TEST(SessionReport, FullFormInOrder) {
  SessionReport r;
  r.Session = "0123456789abcdef";
  r.Instance = "inst";
  r.Role = "diag";
  r.Version = "1.6.0";
  r.Event = "end";
  r.Started = 5;
  r.Via = "direct";
  r.Vehicle = "169.254.19.1";
  r.VIN = "WBA12345678901234";
  r.VehicleInfo = "DoIP <x>";
  r.Adapter = "eth0";
  r.Bridge = true;
  r.PingAvg = 30;
  r.PingMax = 40.5;
  r.Hosts = {{"169.254.19.1", 3, true}, {"169.254.15.118", 0, false}};
  r.BytesTx = 7;
  r.BytesRx = 8;
  r.Reason = "связь прервалась";
  std::string text = Encode(r);
  EXPECT_EQ(text,
            R"({"session":"0123456789abcdef","instance":"inst","role":"diag","version":"1.6.0",)"
            R"("event":"end","started":5,"via":"direct","vehicle":"169.254.19.1",)"
            R"("vin":"WBA12345678901234","vehicleInfo":"DoIP \u003cx\u003e","adapter":"eth0",)"
            R"("bridge":true,"pingAvg":30.0,"pingMax":40.5,"hosts":[{"ip":"169.254.19.1",)"
            R"("ms":3,"vehicle":true},{"ip":"169.254.15.118","ms":0}],"bytesTx":7,"bytesRx":8,)"
            R"("reason":"связь прервалась"})");

  // Decoding the encoded text and encoding it again must give identical text, so decoding loses no
  // field and keeps the order.
  auto back = DecodeSessionReport(text);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(Encode(*back), text);
}

// Unknown keys of any shape are skipped and null counts as absent. A known key with the wrong JSON
// type fails the whole text. Integers must be plain whole numbers (no fraction, no exponent)
// within signed 64 bits: 9223372036854775807 passes and one more fails. A float field accepts an
// integer such as 3. The input must be exactly one object of valid UTF-8 with nothing after it.
TEST(SessionReport, DecodingIsStrictAboutTypesOnly) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"session":"0123456789abcdef","role":"car"})", true},
      {R"({"session":"x","unknown":{"deep":[1,2,3]}})", true},
      {R"({"session":null,"hosts":null,"started":null})", true},
      {R"({"started":-5,"bytesTx":9223372036854775807})", true},
      {R"({"pingAvg":3})", true},
      {R"({"hosts":[null]})", true},
      {"{}", true},
      {R"({"session":5})", false},
      {R"({"started":"5"})", false},
      {R"({"started":1.5})", false},
      {R"({"started":1e3})", false},
      {R"({"bytesTx":9223372036854775808})", false},
      {R"({"bridge":"true"})", false},
      {R"({"bridge":1})", false},
      {R"({"pingAvg":"3"})", false},
      {R"({"hosts":{}})", false},
      {R"({"hosts":[{"ip":"x","ms":"1"}]})", false},
      {R"({"hosts":[5]})", false},
      {"null", false},
      {"[]", false},
      {"\"text\"", false},
      {"", false},
      {"{", false},
      {R"({"session":"a"} {"session":"b"})", false},
      {"{\"session\":\"\xff\"}", false},
  };
  // Only success or failure is compared; the decoded values are not.
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeSessionReport(c.text).has_value(), c.ok) << c.text;
  }
}

TEST(ErrorReport, DecodesWhatProgramsSend) {
  auto r =
      DecodeErrorReport(R"({"version":"1.5.2","role":"diag","kind":"run","message":"сбой","x":1})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Version, "1.5.2");
  EXPECT_EQ(r->Role, "diag");
  EXPECT_EQ(r->Kind, "run");
  EXPECT_EQ(r->Message, "сбой");
  // The unknown key "x" above was ignored. A message that is not a string fails, as does a top
  // level that is not an object.
  EXPECT_FALSE(DecodeErrorReport(R"({"message":["x"]})").has_value());
  EXPECT_FALSE(DecodeErrorReport("[]").has_value());
  // Keys that are missing decode as empty strings.
  auto empty = DecodeErrorReport("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->Message, "");
}

}  // namespace
}  // namespace velkaro::backend
