// Recognising a vehicle on the wire: DoIP (ISO 13400-2) and HSFZ identification messages, and
// identification or VIN answers inside captured Ethernet frames.
//
// Rule of src/vehicle: the vehicle endpoints (identification, car side, diag side, adapter
// bridge, host watch). Depends only on the layers below it (base, platform, net, netdev, config,
// status, tunnel); only src/app and the tests use it.
//
// Everything here parses bytes from outside: nothing trusts a length field, nothing reads past
// the given bytes, and garbage is simply not recognised. The functions keep no state and may be
// called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkaro::vehicle {

// Ports of the vehicle protocols.
inline constexpr std::uint16_t kDoIPPort = 13400;     // DoIP, UDP and TCP; HSFZ TCP too
inline constexpr std::uint16_t kHSFZUDPPort = 6811;   // HSFZ identification
inline constexpr std::uint16_t kHSFZDiagPort = 6801;  // HSFZ diagnostics

// The one-line summary of a DoIP vehicle announcement / identification response or an HSFZ
// identification answer:
//   "DoIP, VIN <17>, логический адрес 0x1010", or "DoIP" when the payload is too short;
//   "BMW HSFZ, VIN <17>", or "BMW HSFZ" when no VIN follows "BMWVIN".
// Bytes of the VIN outside printable ASCII read as '?'. nullopt: not an identification.
std::optional<std::string> ParseIdentification(std::string_view datagram);

// The identification request sent to a vehicle port: the HSFZ one (length 0, control word
// 0x0011) for 6811, the DoIP one (version 2, payload type 0x0001, no payload) for any other.
std::string_view IdentificationRequest(std::uint16_t port);

// The transport layer of an Ethernet II frame carrying an unfragmented (or first-fragment)
// IPv4 packet. `payload` points into the frame: it is valid only as long as the frame is.
struct Transport {
  std::uint8_t proto = 0;  // 6 (TCP), 17 (UDP), or 0: not usable
  std::uint16_t src_port = 0;
  std::string_view payload;
};
Transport frameTransport(std::string_view frame);

// A summary for a frame sent by a vehicle: an identification with a VIN from UDP port 13400 or
// 6811 (the ParseIdentification summary), or "VIN <17>" for a UDS VIN answer from TCP port
// 13400 or 6801. Empty for every other frame.
std::string sniffIdentification(std::string_view frame);

}  // namespace velkaro::vehicle
