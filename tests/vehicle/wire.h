// Byte builders for vehicle messages and captured frames, in the forms real vehicles send.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velkaro::vehicle::wire {

inline void Put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

inline void Put32(std::string& out, std::uint32_t v) {
  Put16(out, static_cast<std::uint16_t>(v >> 16));
  Put16(out, static_cast<std::uint16_t>(v));
}

// A DoIP message; `length` overrides the payload-length field when given.
inline std::string DoIP(std::uint16_t type, std::string_view payload, std::uint8_t version = 0x02,
                        std::int64_t length = -1) {
  std::string out;
  out += static_cast<char>(version);
  out += static_cast<char>(~version);
  Put16(out, type);
  Put32(out, length < 0 ? static_cast<std::uint32_t>(payload.size())
                        : static_cast<std::uint32_t>(length));
  out.append(payload);
  return out;
}

// A vehicle announcement: VIN, logical address, EID, GID, further action, sync status.
inline std::string AnnouncementPayload(std::string_view vin, std::uint16_t la) {
  std::string p(vin);
  Put16(p, la);
  p += std::string("\x00\x1A\x37\x5E\x11\x01", 6);  // EID
  p += std::string("\x00\x1A\x37\x5E\x11\x01", 6);  // GID
  p += std::string("\x00\x00", 2);
  return p;
}

inline std::string Announcement(std::string_view vin, std::uint16_t la) {
  return DoIP(0x0004, AnnouncementPayload(vin, la));
}

// An HSFZ message; `length` overrides the length field when given.
inline std::string HSFZ(std::uint16_t control, std::string_view payload, std::int64_t length = -1) {
  std::string out;
  Put32(out, length < 0 ? static_cast<std::uint32_t>(payload.size())
                        : static_cast<std::uint32_t>(length));
  Put16(out, control);
  out.append(payload);
  return out;
}

inline std::string HSFZIdent(std::string_view vin) {
  return HSFZ(0x0011, std::string("DIAGADR10BMWMAC001A375E1101BMWVIN") + std::string(vin));
}

struct FrameSpec {
  std::uint16_t ethertype = 0x0800;
  std::uint8_t version_ihl = 0x45;
  std::uint8_t proto = 17;
  std::uint16_t flags_fragment = 0x4000;  // don't fragment
  std::int64_t total_length = -1;         // IP total length field; -1: the real one
  std::uint16_t src_port = 13400;
  std::uint16_t dst_port = 50000;
  std::uint8_t tcp_offset_words = 5;
  std::size_t ip_options = 0;   // bytes of IP options actually present
  std::size_t tcp_options = 0;  // bytes of TCP options actually present
  std::size_t padding = 0;      // Ethernet padding after the packet
};

// An Ethernet II frame from the vehicle (169.254.19.1) to the laptop with a UDP or TCP
// transport header (as chosen by layout.proto; any other protocol gets no transport header).
inline std::string Frame(std::string_view payload, const FrameSpec& layout = {}) {
  std::string transport;
  if (layout.proto == 17) {
    Put16(transport, layout.src_port);
    Put16(transport, layout.dst_port);
    Put16(transport, static_cast<std::uint16_t>(8 + payload.size()));
    Put16(transport, 0);
  } else if (layout.proto == 6) {
    Put16(transport, layout.src_port);
    Put16(transport, layout.dst_port);
    Put32(transport, 1000);  // sequence
    Put32(transport, 2000);  // acknowledgement
    transport += static_cast<char>(layout.tcp_offset_words << 4);
    transport += '\x18';  // PSH ACK
    Put16(transport, 65535);
    Put16(transport, 0);
    Put16(transport, 0);
    transport.append(layout.tcp_options, '\x01');  // NOPs
  }
  transport.append(payload);

  std::string ip;
  ip += static_cast<char>(layout.version_ihl);
  ip += '\x00';
  const std::size_t real_total = 20 + layout.ip_options + transport.size();
  Put16(ip, static_cast<std::uint16_t>(layout.total_length < 0 ? real_total : layout.total_length));
  Put16(ip, 0x1234);
  Put16(ip, layout.flags_fragment);
  ip += '\x40';
  ip += static_cast<char>(layout.proto);
  Put16(ip, 0);
  ip += std::string("\xA9\xFE\x13\x01", 4);  // 169.254.19.1
  ip += std::string("\xA9\xFE\x0A\x14", 4);  // 169.254.10.20
  ip.append(layout.ip_options, '\x01');

  std::string frame("\x02\x00\x00\x00\x00\x01\x00\x1A\x37\x5E\x11\x01", 12);
  Put16(frame, layout.ethertype);
  frame += ip;
  frame += transport;
  frame.append(layout.padding, '\0');
  return frame;
}

}  // namespace velkaro::vehicle::wire
