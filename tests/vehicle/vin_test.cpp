/*
 * Table-driven tests cover three VIN helpers: Valid on bare text, Of on text that may carry a "VIN
 * " marker, and FromUDS on raw bytes that may hold a positive read answer for identifier F190.
 * FromUDS inputs are wrapped in DoIP and HSFZ framing built by the wire helpers. Each case is
 * traced by its text or label, so a failure names its input.
 */
#include "vehicle/vin.h"

#include <gtest/gtest.h>

#include "wire.h"

namespace velkaro::vehicle::vin {
namespace {

constexpr std::string_view kVin = "VLKSXM12345678901";

TEST(Valid, Pattern) {
  // The NUL case passes an explicit length of 17, so the NUL stays in the string as its last
  // character instead of ending it at 16.
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"VLKSXM12345678901", true},
      {"ABCDEFGHJKLMNPRST", true},
      {"UVWXYZ01234567890", true},
      {"VLKSXM1234567890", false},
      {"VLKSXM123456789012", false},
      {"VLKSXI12345678901", false},
      {"VLKSXO12345678901", false},
      {"VLKSXQ12345678901", false},
      {"vlksxm12345678901", false},
      {"VLKSXM1234567890?", false},
      {"VLKSXM 2345678901", false},
      {"", false},
      {std::string("VLKSXM1234567890\0", 17), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Valid(c.text), c.want);
  }
}

// The marker is case-sensitive and must be followed by a space. The 17 characters after it must
// pass the same checks as Valid, and any extra text after them is ignored.
TEST(Of, ReadsTheVINAfterTheFirstMarker) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"DoIP, VIN VLKSXM12345678901, логический адрес 0x1010", std::string(kVin)},
      {"BMW HSFZ, VIN VLKSXM12345678901", std::string(kVin)},
      {"VIN VLKSXM12345678901", std::string(kVin)},
      {"VIN VLKSXM12345678901ABC and more", std::string(kVin)},
      {"VIN vlksxm12345678901", ""},
      {"VIN VLKSXM1234567890", ""},  // 16 characters
      {"VIN ?????????????????", ""},
      {"DoIP, VIN ?????????????????, логический адрес 0x1010", ""},
      {"VINVLKSXM12345678901", ""},
      {"vin VLKSXM12345678901", ""},
      {"DoIP", ""},
      {"", ""},
      {"задан вручную", ""},
      // Only the first marker counts.
      {"VIN nope, VIN VLKSXM12345678901", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Of(c.text), c.want);
  }
}

TEST(FromUDS, FindsThePositiveF190AnswerAnywhere) {
  // Byte 0x62 is the positive answer to read service 0x22, followed by identifier F1 90, so answer
  // holds 3 + 17 = 20 bytes.
  const std::string answer = "\x62\xF1\x90" + std::string(kVin);
  // Type 0x8001 is a DoIP diagnostic message. Its payload starts with source address 0x1010 and
  // target address 0x0E80, and two zero bytes trail the answer.
  const std::string in_doip =
      wire::DoIP(0x8001, std::string("\x10\x10\x0E\x80", 4) + answer + std::string(2, '\0'));
  // The substr(0, 19) case keeps the 3 marker bytes and only 16 VIN characters. The "bad VIN
  // first" case shows that scanning goes on past a candidate that fails Valid.
  struct Case {
    std::string what;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"bare answer", answer, std::string(kVin)},
      {"inside a DoIP message", in_doip, std::string(kVin)},
      {"inside HSFZ", wire::HSFZ(0x0001, "\x10\xF4" + answer), std::string(kVin)},
      {"at an odd offset", "xyz" + answer, std::string(kVin)},
      {"only 16 bytes after the marker", answer.substr(0, 19), ""},
      {"request, not answer", "\x22\xF1\x90" + std::string(kVin), ""},
      {"other identifier", "\x62\xF1\x91" + std::string(kVin), ""},
      {"lower-case VIN", "\x62\xF1\x90" + std::string("vlksxm12345678901"), ""},
      {"bad VIN first, good one later", "\x62\xF1\x90" + std::string("VLKSXI12345678901") + answer,
       std::string(kVin)},
      {"negative answer", "\x7F\x22\x31", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FromUDS(c.bytes), c.want);
  }
}

}  // namespace
}  // namespace velkaro::vehicle::vin
