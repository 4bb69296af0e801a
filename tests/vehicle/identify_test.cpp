/*
 * Checks the parsers that turn captured vehicle traffic into short printable summaries.
 * ParseIdentification takes one DoIP or HSFZ identification message and returns a summary, or
 * nullopt when the bytes are not such a message. frameTransport finds protocol, source port and
 * payload inside a captured Ethernet/IPv4 frame, and sniffIdentification combines both but reports
 * only what comes from a vehicle-side port. IdentificationRequest builds the request each port
 * expects. Messages and frames are built with the wire helpers, and the last test feeds truncated
 * and randomly corrupted frames to every parser.
 */
#include "vehicle/identify.h"

#include <gtest/gtest.h>

#include <random>

#include "vehicle/vin.h"
#include "wire.h"

namespace velkaro::vehicle {
namespace {

using wire::Announcement;
using wire::DoIP;
using wire::Frame;
using wire::FrameSpec;
using wire::HSFZ;
using wire::HSFZIdent;

constexpr std::string_view kVin = "VLKSXM12345678901";
// Expected summary of Announcement(kVin, 0x1010); the cases whose length field lies high or low
// expect it too, so VIN and address come from the payload bytes and not from the header's length
// field.
const std::string kDoIPSummary = "DoIP, VIN VLKSXM12345678901, логический адрес 0x1010";

TEST(ParseIdentification, Messages) {
  const std::string ff(17, '\xFF');
  // Seventeen VIN bytes plus two address bytes make the 19 that a summary with VIN and address
  // needs; dropping one byte gives the 18-byte case, which is still recognised but summarised as
  // plain "DoIP".
  std::string payload19 = std::string(kVin);
  wire::Put16(payload19, 0xABCD);
  // A want of nullopt means the bytes are not taken as identification at all, while a bare
  // protocol name means the message type was recognised but no VIN could be read from it.
  struct Case {
    std::string what;
    std::string msg;
    std::optional<std::string> want;
  } cases[] = {
      {"announcement", Announcement(kVin, 0x1010), kDoIPSummary},
      {"address in upper-case hex", Announcement(kVin, 0x00AF),
       "DoIP, VIN VLKSXM12345678901, логический адрес 0x00AF"},
      {"payload of exactly 19 bytes", DoIP(0x0004, payload19),
       "DoIP, VIN VLKSXM12345678901, логический адрес 0xABCD"},
      {"payload of 18 bytes", DoIP(0x0004, payload19.substr(0, 18)), "DoIP"},
      {"header only", DoIP(0x0004, ""), "DoIP"},
      {"length field lies high", DoIP(0x0004, wire::AnnouncementPayload(kVin, 0x1010), 2, 100000),
       kDoIPSummary},
      {"length field lies low", DoIP(0x0004, wire::AnnouncementPayload(kVin, 0x1010), 2, 0),
       kDoIPSummary},
      {"VIN of 0xFF bytes", Announcement(ff, 0x1010),
       "DoIP, VIN ?????????????????, логический адрес 0x1010"},
      {"control bytes and DEL in VIN",
       Announcement(std::string("AB\n\x00\x7F"
                                "CDEFGHJKLMNP",
                                17),
                    0x0E80),
       "DoIP, VIN AB???CDEFGHJKLMNP, логический адрес 0x0E80"},
      {"protocol version 3", DoIP(0x0004, wire::AnnouncementPayload(kVin, 0x1010), 0x03),
       std::nullopt},
      {"protocol version 1", DoIP(0x0004, wire::AnnouncementPayload(kVin, 0x1010), 0x01),
       std::nullopt},
      {"default version 0xFF", DoIP(0x0004, wire::AnnouncementPayload(kVin, 0x1010), 0xFF),
       std::nullopt},
      {"inverse byte wrong", "\x02\xFC" + Announcement(kVin, 0x1010).substr(2), std::nullopt},
      {"identification request", DoIP(0x0001, ""), std::nullopt},
      {"7 bytes of DoIP header", DoIP(0x0004, "").substr(0, 7), std::nullopt},
      {"hsfz with VIN", HSFZIdent(kVin), "BMW HSFZ, VIN VLKSXM12345678901"},
      {"hsfz VIN with more after it", HSFZIdent(std::string(kVin) + "XYZ"),
       "BMW HSFZ, VIN VLKSXM12345678901"},
      {"hsfz 16 bytes after marker", HSFZIdent(kVin.substr(0, 16)), "BMW HSFZ"},
      {"hsfz without marker", HSFZ(0x0011, "DIAGADR10BMWMAC001A375E1101"), "BMW HSFZ"},
      {"hsfz unprintable VIN", HSFZ(0x0011, "BMWVIN" + std::string(17, '\x01')),
       "BMW HSFZ, VIN ?????????????????"},
      {"hsfz of 7 bytes", HSFZ(0x0011, "x"), "BMW HSFZ"},
      {"hsfz request (6 bytes)", HSFZ(0x0011, ""), std::nullopt},
      {"hsfz length field 0", HSFZ(0x0011, "BMWVIN" + std::string(kVin), 0), std::nullopt},
      {"hsfz other control word", HSFZ(0x0001, "BMWVIN" + std::string(kVin)), std::nullopt},
      {"hsfz lying length", HSFZ(0x0011, "BMWVIN" + std::string(kVin), 0xFFFFFFFF),
       "BMW HSFZ, VIN VLKSXM12345678901"},
      {"empty", "", std::nullopt},
      {"text", "hello, vehicle", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ParseIdentification(c.msg), c.want);
  }
}

// vin::Of reads the VIN back out of a summary: a VIN shown with '?' for unprintable bytes, or no
// VIN at all, gives an empty string, so a placeholder never passes for a real VIN.
TEST(ParseIdentification, SummaryVINReadsBackOnlyWhenClean) {
  EXPECT_EQ(vin::Of(*ParseIdentification(Announcement(kVin, 0x1010))), kVin);
  EXPECT_EQ(vin::Of(*ParseIdentification(HSFZIdent(kVin))), kVin);
  EXPECT_EQ(vin::Of(*ParseIdentification(Announcement(std::string(17, '\xFF'), 0x1010))), "");
  // The five-byte payload is under 19 bytes, so the summary is plain "DoIP" and there is still a
  // value to dereference.
  EXPECT_EQ(vin::Of(*ParseIdentification(DoIP(0x0004, "short"))), "");
}

// Port 6811 gets the six-byte HSFZ request, a zero length followed by control word 0x0011; every
// other port, including 0 and 65535, gets the eight-byte DoIP header of type 0x0001 with zero
// payload length.
TEST(IdentificationRequest, BytesPerPort) {
  EXPECT_EQ(IdentificationRequest(6811), std::string("\x00\x00\x00\x00\x00\x11", 6));
  for (std::uint16_t port : {13400, 6801, 0, 65535}) {
    EXPECT_EQ(IdentificationRequest(port), std::string("\x02\xFD\x00\x01\x00\x00\x00\x00", 8));
  }
  // Neither request is taken for an answer, so our own broadcast coming back is never a
  // vehicle even before the address check.
  EXPECT_FALSE(ParseIdentification(IdentificationRequest(6811)));
  EXPECT_FALSE(ParseIdentification(IdentificationRequest(13400)));
}

// A rejected frame gives proto 0, port 0 and an empty payload. Fragments are told apart by
// flags_fragment: 0x2000 has the more-fragments bit with offset 0 and is read, while 0x2001 and
// 0x00B9 carry a nonzero offset and are dropped, since later fragments hold no transport header.
TEST(FrameTransport, HeadersAndBounds) {
  const std::string data = "payload-bytes";
  // Starts from the default spec, which the "udp" case shows to be UDP from port 13400, and
  // applies one change, so each case states only what differs.
  auto with = [](auto change) {
    FrameSpec s;
    change(s);
    return s;
  };
  FrameSpec tcp = with([](FrameSpec& s) { s.proto = 6; });
  struct Case {
    std::string what;
    std::string frame;
    std::uint8_t proto;
    std::uint16_t port;
    std::string payload;
  } cases[] = {
      {"udp", Frame(data), 17, 13400, data},
      {"tcp", Frame(data, tcp), 6, 13400, data},
      {"tcp with options", Frame(data, with([](FrameSpec& s) {
                                   s.proto = 6;
                                   // Eight words make a 32-byte TCP header, 12 option bytes past
                                   // the 20-byte base, and the payload must be found after them.
                                   s.tcp_offset_words = 8;
                                   s.tcp_options = 12;
                                 })),
       6, 13400, data},
      {"ip options", Frame(data, with([](FrameSpec& s) {
                             // Version 4 with a header length of 7 words, 28 bytes: 8 option bytes
                             // past the 20-byte base.
                             s.version_ihl = 0x47;
                             s.ip_options = 8;
                           })),
       17, 13400, data},
      {"ethernet padding cut by total length",
       Frame("x", with([](FrameSpec& s) { s.padding = 17; })), 17, 13400, "x"},
      {"capture shorter than total length",
       Frame(data, with([](FrameSpec& s) { s.total_length = 1500; })), 17, 13400, data},
      {"first fragment (more fragments set)",
       Frame(data, with([](FrameSpec& s) { s.flags_fragment = 0x2000; })), 17, 13400, data},
      {"udp header only", Frame(""), 17, 13400, ""},
      {"later fragment", Frame(data, with([](FrameSpec& s) { s.flags_fragment = 0x2001; })), 0, 0,
       ""},
      {"last fragment", Frame(data, with([](FrameSpec& s) { s.flags_fragment = 0x00B9; })), 0, 0,
       ""},
      {"vlan tag", Frame(data, with([](FrameSpec& s) { s.ethertype = 0x8100; })), 0, 0, ""},
      {"arp", Frame(data, with([](FrameSpec& s) { s.ethertype = 0x0806; })), 0, 0, ""},
      {"ipv6 nibble", Frame(data, with([](FrameSpec& s) { s.version_ihl = 0x65; })), 0, 0, ""},
      {"header length 16", Frame(data, with([](FrameSpec& s) { s.version_ihl = 0x44; })), 0, 0, ""},
      {"header length past the frame", Frame("", with([](FrameSpec& s) { s.version_ihl = 0x4F; })),
       0, 0, ""},
      {"total length below header", Frame(data, with([](FrameSpec& s) { s.total_length = 19; })), 0,
       0, ""},
      {"udp of 7 bytes", Frame(data, with([](FrameSpec& s) { s.total_length = 27; })), 0, 0, ""},
      {"tcp of 19 bytes", Frame(data, with([](FrameSpec& s) {
                                  s.proto = 6;
                                  // Total length 39 leaves 19 bytes after the 20-byte IP header,
                                  // one short of a base TCP header.
                                  s.total_length = 39;
                                })),
       0, 0, ""},
      {"tcp offset below 20", Frame(data, with([](FrameSpec& s) {
                                      s.proto = 6;
                                      // Four words give a 16-byte data offset, below the 20 bytes
                                      // a TCP header takes.
                                      s.tcp_offset_words = 4;
                                    })),
       0, 0, ""},
      {"tcp offset past the data", Frame("", with([](FrameSpec& s) {
                                           s.proto = 6;
                                           // Fifteen words claim a 60-byte TCP header while the
                                           // empty payload leaves nothing to cover the extra 40
                                           // bytes.
                                           s.tcp_offset_words = 15;
                                         })),
       0, 0, ""},
      {"icmp", Frame(data, with([](FrameSpec& s) { s.proto = 1; })), 0, 0, ""},
      {"33 bytes", Frame("", tcp).substr(0, 33), 0, 0, ""},
      {"empty", "", 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Transport t = frameTransport(c.frame);
    EXPECT_EQ(t.proto, c.proto);
    EXPECT_EQ(t.src_port, c.port);
    EXPECT_EQ(t.payload, c.payload);
    // An empty view may point anywhere, so only non-empty payloads are checked against the frame's
    // bounds.
    if (!t.payload.empty()) {
      // The payload is a view into the frame, not a copy.
      EXPECT_GE(t.payload.data(), c.frame.data());
      EXPECT_LE(t.payload.data() + t.payload.size(), c.frame.data() + c.frame.size());
    }
  }
}

// A summary comes only from a vehicle's source port matching the protocol: UDP identification from
// 13400 or 6811, TCP VIN answers from 13400 or 6801. The same bytes from the tester's port, on the
// other protocol's port, or in a later fragment give an empty string, and so does an announcement
// whose VIN is unprintable, where ParseIdentification would still print '?'.
TEST(SniffIdentification, OnlyWhatTheVehicleSends) {
  auto udp_from = [](std::uint16_t port, std::string_view payload) {
    FrameSpec s;
    s.src_port = port;
    return Frame(payload, s);
  };
  auto tcp_from = [](std::uint16_t port, std::string_view payload) {
    FrameSpec s;
    s.proto = 6;
    s.src_port = port;
    return Frame(payload, s);
  };
  const std::string uds_vin = "\x62\xF1\x90" + std::string(kVin);
  // The answer payload starts with the vehicle's address 0x1010 and the tester's 0x0E80 before the
  // UDS bytes; the HSFZ answer carries the one-byte addresses 0x10 and 0xF4 instead.
  const std::string doip_answer = DoIP(0x8001, std::string("\x10\x10\x0E\x80", 4) + uds_vin);
  const std::string hsfz_answer = HSFZ(0x0001, "\x10\xF4" + uds_vin);
  FrameSpec fragment;
  // A nonzero offset with no other bits set marks a later fragment, which is dropped although its
  // bytes hold a valid announcement.
  fragment.flags_fragment = 0x0010;
  struct Case {
    std::string what;
    std::string frame;
    std::string want;
  } cases[] = {
      {"doip announcement", udp_from(13400, Announcement(kVin, 0x1010)), kDoIPSummary},
      {"hsfz identification", udp_from(6811, HSFZIdent(kVin)),
       "BMW HSFZ, VIN " + std::string(kVin)},
      {"announcement without VIN", udp_from(13400, DoIP(0x0004, "")), ""},
      {"announcement with unprintable VIN",
       udp_from(13400, Announcement(std::string(17, '\xFF'), 1)), ""},
      {"request toward the vehicle", udp_from(50000, Announcement(kVin, 0x1010)), ""},
      {"identification on a TCP port", udp_from(6801, Announcement(kVin, 0x1010)), ""},
      {"doip VIN answer", tcp_from(13400, doip_answer), "VIN " + std::string(kVin)},
      {"hsfz VIN answer", tcp_from(6801, hsfz_answer), "VIN " + std::string(kVin)},
      {"VIN answer from the tester side", tcp_from(50000, doip_answer), ""},
      {"VIN answer on the hsfz UDP port", tcp_from(6811, hsfz_answer), ""},
      {"tcp without VIN", tcp_from(13400, DoIP(0x8002, "\x10\x10\x0E\x80")), ""},
      {"UDS bytes in UDP", udp_from(13400, uds_vin), ""},
      {"later fragment", Frame(Announcement(kVin, 0x1010), fragment), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sniffIdentification(c.frame), c.want);
  }
}

// Captured frames and datagrams are outside input: every truncation and corruption of real
// messages, and plain noise, must be parsed without reading outside the bytes (the sanitizer
// build checks that) and must never produce a summary with unprintable VIN characters.
TEST(Parsers, SurviveTruncationAndNoise) {
  const std::string uds_vin = "\x62\xF1\x90" + std::string(kVin);
  FrameSpec tcp;
  tcp.proto = 6;
  FrameSpec hsfz;
  hsfz.src_port = 6811;
  const std::vector<std::string> frames{Frame(Announcement(kVin, 0x1010)),
                                        Frame(HSFZIdent(kVin), hsfz),
                                        Frame(DoIP(0x8001, "\x10\x10\x0E\x80" + uds_vin), tcp)};
  auto check = [](std::string_view bytes) {
    // Copy into a buffer of exactly that size, so the sanitizer sees any read past its end.
    std::vector<char> exact(bytes.begin(), bytes.end());
    const std::string_view b(exact.data(), exact.size());
    // Any summary, however corrupt the input, names one of the two protocols.
    if (auto s = ParseIdentification(b)) {
      EXPECT_TRUE(s->starts_with("DoIP") || s->starts_with("BMW HSFZ")) << *s;
    }
    std::string sniffed = sniffIdentification(b);
    // A non-empty sniff result must carry a VIN that vin::Of reads back, so unprintable VINs never
    // reach it.
    if (!sniffed.empty()) {
      EXPECT_FALSE(vin::Of(sniffed).empty()) << sniffed;
    }
    (void)frameTransport(b);
    (void)vin::FromUDS(b);
  };
  for (const auto& f : frames) {
    // Every length from zero to the whole frame, so each header boundary is crossed by both kinds
    // of cut.
    for (std::size_t n = 0; n <= f.size(); ++n) {
      check(std::string_view(f).substr(0, n));
      check(std::string_view(f).substr(f.size() - n));  // the messages alone, cut from the front
    }
  }
  // A fixed seed keeps the 3000 rounds the same on every run, so a failure can be reproduced.
  std::mt19937 rng(20240305);
  for (int round = 0; round < 3000; ++round) {
    std::string f = frames[static_cast<std::size_t>(round) % frames.size()];
    // One to four bytes are overwritten; the three frames are never empty, so the modulo below
    // never divides by zero.
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < flips; ++i) f[rng() % f.size()] = static_cast<char>(rng());
    // Then the frame is cut to a random length from zero up to its full size.
    f.resize(rng() % (f.size() + 1));
    check(f);
    // Noise of 0 to 127 random bytes exercises input that resembles no message.
    std::string noise(rng() % 128, '\0');
    for (char& c : noise) c = static_cast<char>(rng());
    check(noise);
  }
}

}  // namespace
}  // namespace velkaro::vehicle
