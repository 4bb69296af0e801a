// Vehicle identification from outside bytes: the input is read both as a UDP datagram of a
// vehicle port and as a captured Ethernet frame. Summaries are one clean line, the transport
// view stays inside the frame, and every VIN reported is a valid one that is really there.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_conn.h"
#include "vehicle/identify.h"
#include "vehicle/vin.h"

namespace {

using namespace velkaro;

// A summary: one line, ASCII except the Cyrillic words of the DoIP one.
void CheckSummary(const std::string& summary) {
  FUZZ_CHECK(summary.starts_with("DoIP") || summary.starts_with("BMW HSFZ"));
  for (char c : summary) FUZZ_CHECK(c != '\n' && c != '\r' && c != '\0');
  const std::string v = vehicle::vin::Of(summary);
  FUZZ_CHECK(v.empty() || vehicle::vin::Valid(v));
}

void Datagram(std::string_view in) {
  auto summary = vehicle::ParseIdentification(in);
  if (summary) CheckSummary(*summary);

  const std::string v = vehicle::vin::FromUDS(in);
  if (!v.empty()) {
    FUZZ_CHECK(vehicle::vin::Valid(v));
    FUZZ_CHECK(in.find(std::string("\x62\xF1\x90") + v) != std::string_view::npos);
  }
  const std::string of = vehicle::vin::Of(in);
  FUZZ_CHECK(of.empty() ||
             (vehicle::vin::Valid(of) && in.find("VIN " + of) != std::string_view::npos));
}

void Frame(std::string_view in) {
  const vehicle::Transport t = vehicle::frameTransport(in);
  if (t.proto == 0) {
    FUZZ_CHECK(t.payload.empty());
  } else {
    FUZZ_CHECK(t.proto == 6 || t.proto == 17);
    // The payload is a view into the frame, after the Ethernet, IP and transport headers.
    FUZZ_CHECK(t.payload.data() >= in.data() + 14 + 20 + 8);
    FUZZ_CHECK(t.payload.data() + t.payload.size() <= in.data() + in.size());
  }
  const std::string sniffed = vehicle::sniffIdentification(in);
  if (sniffed.empty()) return;
  FUZZ_CHECK(t.proto != 0);
  const std::string v = vehicle::vin::Of(sniffed);
  FUZZ_CHECK(vehicle::vin::Valid(v));
  if (sniffed.starts_with("VIN ")) {
    FUZZ_CHECK(sniffed == "VIN " + v && t.proto == 6);
  } else {
    CheckSummary(sniffed);
    FUZZ_CHECK(t.proto == 17);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  Datagram(in);
  Frame(in);
  (void)vehicle::IdentificationRequest(size > 1 ? static_cast<std::uint16_t>(data[0] << 8 | data[1])
                                                : 0);
  return 0;
}
