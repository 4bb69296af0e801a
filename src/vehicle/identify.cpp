/*
 * Turns raw datagrams and captured Ethernet frames into one-line vehicle summaries.
 * ParseIdentification tries the DoIP form first and falls back to HSFZ, and discoverVehicle feeds
 * it the UDP answers it reads. sniffIdentification first cuts a frame down to its UDP or TCP
 * payload with frameTransport, then picks ParseIdentification or vin::FromUDS by protocol and
 * source port. Every byte read goes through At, Be16 and Be32, and each caller checks the length
 * first, so no index passes the end of the bytes.
 */
#include "vehicle/identify.h"

#include <fmt/format.h>

#include <algorithm>

#include "vehicle/vin.h"

namespace velkaro::vehicle {
namespace {

constexpr std::uint8_t kDoIPVersion = 0x02;
constexpr std::uint16_t kDoIPAnnouncement = 0x0004;
constexpr std::size_t kDoIPHeader = 8;
// VIN (17) and logical address (2): the part of an announcement the summary shows.
constexpr std::size_t kDoIPSummaryPayload = 19;
constexpr std::uint16_t kHSFZIdentification = 0x0011;
constexpr std::size_t kHSFZMinimum = 7;
constexpr std::string_view kHSFZVinMarker = "BMWVIN";
constexpr std::size_t kVinLength = 17;

constexpr char kHSFZRequest[] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x11};
constexpr char kDoIPRequest[] = {0x02, static_cast<char>(0xFD), 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};

constexpr std::size_t kEthernetHeader = 14;
constexpr std::size_t kMinIPv4Frame = kEthernetHeader + 20;
constexpr std::uint8_t kTCP = 6;
constexpr std::uint8_t kUDP = 17;

// The cast to unsigned matters because char may be signed, and a byte of 0x80 or above would
// otherwise sign-extend when Be16 and Be32 shift it.
std::uint8_t At(std::string_view b, std::size_t i) { return static_cast<std::uint8_t>(b[i]); }

std::uint16_t Be16(std::string_view b, std::size_t i) {
  return static_cast<std::uint16_t>((At(b, i) << 8) | At(b, i + 1));
}

std::uint32_t Be32(std::string_view b, std::size_t i) {
  return (std::uint32_t{At(b, i)} << 24) | (std::uint32_t{At(b, i + 1)} << 16) |
         (std::uint32_t{At(b, i + 2)} << 8) | std::uint32_t{At(b, i + 3)};
}

// The VIN as it may be shown: unprintable bytes become '?', so a summary is always one clean
// line of ASCII.
std::string Printable(std::string_view vin) {
  std::string out(vin);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7E) c = '?';
  }
  return out;
}

std::optional<std::string> ParseDoIP(std::string_view b) {
  // Byte 0 must be version 2, byte 1 its inverse 0xFD, and bytes 2-3 payload type 0x0004. The
  // request this program sends has payload type 0x0001, so an echo of its own broadcast never
  // parses as an answer.
  if (b.size() < kDoIPHeader || At(b, 0) != kDoIPVersion || At(b, 1) != 0xFD ||
      Be16(b, 2) != kDoIPAnnouncement) {
    return std::nullopt;
  }
  // The length field is not trusted: the payload is what actually arrived.
  const std::string_view payload = b.substr(kDoIPHeader);
  // A short or header-only announcement is still recognised, only without a VIN, so
  // discoverVehicle keeps it as a fallback candidate rather than returning it at once.
  if (payload.size() < kDoIPSummaryPayload) return std::string("DoIP");
  // Example: a 27-byte announcement has a 19-byte payload; bytes 0-16 become the VIN and bytes
  // 17-18 the address, printed as four upper-case hex digits.
  return fmt::format("DoIP, VIN {}, логический адрес 0x{:04X}",
                     Printable(payload.substr(0, kVinLength)), Be16(payload, kVinLength));
}

std::optional<std::string> ParseHSFZ(std::string_view b) {
  // The length word at offset 0 must be non-zero, and the request from IdentificationRequest has
  // length 0, so our own broadcast is never taken for an answer. Bytes 4-5 must be the
  // identification control word.
  if (b.size() < kHSFZMinimum || Be16(b, 4) != kHSFZIdentification || Be32(b, 0) == 0) {
    return std::nullopt;
  }
  // The text after the six header bytes is searched for the marker anywhere, not at a fixed
  // offset.
  const std::string_view text = b.substr(6);
  const auto pos = text.find(kHSFZVinMarker);
  if (pos != std::string_view::npos) {
    const std::string_view rest = text.substr(pos + kHSFZVinMarker.size());
    // Fewer than 17 bytes after the marker give the summary without a VIN rather than a partial
    // one.
    if (rest.size() >= kVinLength) {
      return "BMW HSFZ, VIN " + Printable(rest.substr(0, kVinLength));
    }
  }
  return std::string("BMW HSFZ");
}

}  // namespace

std::optional<std::string> ParseIdentification(std::string_view datagram) {
  if (auto doip = ParseDoIP(datagram)) return doip;
  return ParseHSFZ(datagram);
}

std::string_view IdentificationRequest(std::uint16_t port) {
  if (port == kHSFZUDPPort) return {kHSFZRequest, sizeof kHSFZRequest};
  return {kDoIPRequest, sizeof kDoIPRequest};
}

Transport frameTransport(std::string_view f) {
  // Ethernet II only: a VLAN tag moves the EtherType, so tagged frames fail this test.
  if (f.size() < kMinIPv4Frame || Be16(f, 12) != 0x0800 || (At(f, 14) >> 4) != 4) return {};
  // The low nibble counts 32-bit words: 5 gives a 20-byte header and 15 gives 60. Values below 5
  // are malformed.
  const std::size_t h = 4u * (At(f, 14) & 0x0F);
  if (h < 20) return {};
  // The IPv4 total length bounds the packet, so Ethernet padding is dropped, and it is clamped to
  // the captured bytes. Example: a 60-byte frame carrying a 40-byte packet gives end 54, while a
  // truncated capture stops at the frame size.
  const std::size_t end = std::min(kEthernetHeader + Be16(f, 16), f.size());
  // Later fragments start in the middle of the transport data; they carry no header to read.
  if (end < kEthernetHeader + h || (Be16(f, 20) & 0x1FFF) != 0) return {};
  const std::size_t start = kEthernetHeader + h;
  const std::size_t len = end - start;
  const std::string_view data = f.substr(start, len);
  // Byte 23 is the IPv4 protocol field, offset 9 of the IP header.
  switch (At(f, 23)) {
    case kUDP:
      if (len < 8) return {};
      // The source port is the first two bytes of both UDP and TCP headers; UDP data starts after
      // its fixed 8 bytes.
      return Transport{kUDP, Be16(data, 0), data.substr(8)};
    case kTCP: {
      if (len < 20) return {};
      // The TCP data offset is the high nibble of header byte 12, in 32-bit words. For example, 8
      // means a 32-byte header with options; it must fit inside the captured segment.
      const std::size_t d = 4u * (At(data, 12) >> 4);
      if (d < 20 || d > len) return {};
      return Transport{kTCP, Be16(data, 0), data.substr(d)};
    }
    default:
      return {};
  }
}

std::string sniffIdentification(std::string_view frame) {
  const Transport t = frameTransport(frame);
  // Only source ports are tested, so only frames sent from a vehicle port count; requests to the
  // vehicle carry these ports as destination instead.
  if (t.proto == kUDP && (t.src_port == kDoIPPort || t.src_port == kHSFZUDPPort)) {
    auto summary = ParseIdentification(t.payload);
    // A recognised identification whose VIN is missing or contains '?' gives an empty result, not
    // the bare summary.
    if (summary && !vin::Of(*summary).empty()) return std::move(*summary);
    return {};
  }
  if (t.proto == kTCP && (t.src_port == kDoIPPort || t.src_port == kHSFZDiagPort)) {
    std::string v = vin::FromUDS(t.payload);
    if (!v.empty()) return "VIN " + v;
  }
  return {};
}

}  // namespace velkaro::vehicle
