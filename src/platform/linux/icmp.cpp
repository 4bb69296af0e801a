/*
 * Sends one ICMP echo request and waits for its matching reply, returning the round-trip time. It
 * opens a datagram ICMP socket when it can and a raw one otherwise. It builds the request by hand
 * from the process identifier, a process-wide sequence number and the payload. It then polls until
 * the deadline, discarding every datagram that is not an echo reply from the destination with the
 * same sequence, identifier (raw sockets only) and payload. Any failure yields a default
 * EchoResult.
 */
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/netif.h"

namespace velkaro::platform {
namespace {

constexpr std::uint8_t kEchoRequest = 8;
constexpr std::uint8_t kEchoReply = 0;
constexpr std::size_t kIcmpHeader = 8;

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Internet checksum: big-endian 16-bit words are summed, and an odd last byte is padded with a
// zero low byte. Carries are folded back in and the sum is inverted.
std::uint16_t Checksum(const std::string& data) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    sum += (static_cast<std::uint8_t>(data[i]) << 8) | static_cast<std::uint8_t>(data[i + 1]);
  }
  if (data.size() % 2 == 1) sum += static_cast<std::uint8_t>(data.back()) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

sockaddr_in ToSockaddr(const IP& ip) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  auto v4 = ip.V4();
  std::memcpy(&sa.sin_addr.s_addr, v4.data(), 4);
  return sa;
}

// Datagram ICMP sockets need the group in net.ipv4.ping_group_range; root, or an executable
// with cap_net_raw, can always fall back to a raw socket.
int OpenIcmp(bool& raw) {
  // Root goes straight to a raw socket. Other users try a datagram socket first and fall back to
  // raw when it is refused.
  if (::geteuid() != 0) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP);
    if (fd >= 0) {
      // raw tells the caller whether received datagrams start with an IP header.
      raw = false;
      return fd;
    }
  }
  raw = true;
  return ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP);
}

// Concurrent pings from one process share the identifier (raw sockets see every reply), so the
// sequence number tells their replies apart.
std::atomic<std::uint16_t> next_sequence{1};

}  // namespace

EchoResult IcmpEcho(const std::optional<IP>& source, const IP& dest, std::string_view payload,
                    Duration timeout) {
  if (!dest.Is4() || (source && !source->Is4())) return {};
  bool raw = false;
  Socket sock(OpenIcmp(raw));
  if (sock.get() < 0) return {};
  if (source) {
    sockaddr_in local = ToSockaddr(*source);
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      return {};
    }
  }

  // The identifier is the low 16 bits of the process ID, stored big-endian in bytes 4 and 5.
  const std::uint16_t id = static_cast<std::uint16_t>(::getpid());
  // fetch_add gives each call its own sequence number, wrapping from 65535 to 0.
  const std::uint16_t seq = next_sequence.fetch_add(1);
  std::string packet(kIcmpHeader, '\0');
  packet[0] = static_cast<char>(kEchoRequest);
  packet[4] = static_cast<char>(id >> 8);
  packet[5] = static_cast<char>(id);
  packet[6] = static_cast<char>(seq >> 8);
  packet[7] = static_cast<char>(seq);
  packet.append(payload);
  // The checksum is taken over the whole packet while its own field, bytes 2 and 3, is still zero,
  // then stored there big-endian.
  std::uint16_t sum = Checksum(packet);
  packet[2] = static_cast<char>(sum >> 8);
  packet[3] = static_cast<char>(sum);

  const sockaddr_in to = ToSockaddr(dest);
  const auto start = Clock::now();
  // The clock starts before sendto, so the measured time includes sending.
  const auto deadline = start + timeout;
  if (::sendto(sock.get(), packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to) != static_cast<ssize_t>(packet.size())) {
    return {};
  }

  char buf[1500];
  // Every datagram read is counted, so a flood of foreign ICMP cannot keep this loop going past
  // a bounded amount of work beyond the deadline either.
  for (int reads = 0; reads < 10000; ++reads) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) return {};
    pollfd pfd{sock.get(), POLLIN, 0};
    // duration_cast truncates, so 1 ms is added to keep poll from waking just before the deadline:
    // with 0.4 ms left, left is 0 and poll waits 1 ms.
    int ready = ::poll(&pfd, 1, static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno != EINTR) return {};
    // A deadline that passes during poll ends the wait even if a datagram has arrived.
    if (Clock::now() > deadline) return {};
    // Timeouts and EINTR go round again to recompute the time left.
    if (ready <= 0) continue;
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    ssize_t n =
        ::recvfrom(sock.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      // The socket is non-blocking, so a read with nothing waiting returns EAGAIN and the loop
      // polls again.
      if (errno == EAGAIN || errno == EINTR) continue;
      return {};
    }
    const auto got = Clock::now();
    std::string_view reply(buf, static_cast<std::size_t>(n));
    if (raw) {
      // Raw sockets hand over the IP header as well.
      if (reply.size() < 20) continue;
      // The header length is the low nibble of the first byte counted in 32-bit words: 0x45 gives
      // 5 * 4 = 20 bytes.
      std::size_t ihl = (static_cast<std::uint8_t>(reply[0]) & 0x0F) * 4u;
      if (ihl < 20 || ihl > reply.size()) continue;
      reply.remove_prefix(ihl);
    }
    if (reply.size() < kIcmpHeader) continue;
    if (static_cast<std::uint8_t>(reply[0]) != kEchoReply) continue;
    // Replies must come from the address the request was sent to.
    if (from.sin_addr.s_addr != to.sin_addr.s_addr) continue;
    std::uint16_t rseq = static_cast<std::uint16_t>((static_cast<std::uint8_t>(reply[6]) << 8) |
                                                    static_cast<std::uint8_t>(reply[7]));
    if (rseq != seq) continue;
    if (raw) {
      // Datagram sockets get only their own replies; raw ones must check the identifier.
      std::uint16_t rid = static_cast<std::uint16_t>((static_cast<std::uint8_t>(reply[4]) << 8) |
                                                     static_cast<std::uint8_t>(reply[5]));
      if (rid != id) continue;
    }
    // A reply that echoes a different payload does not belong to this request.
    if (reply.substr(kIcmpHeader) != payload) continue;
    Duration rtt = got - start;
    // A measured zero is raised to one tick, so ok always comes with a positive rtt.
    if (rtt <= Duration::zero()) rtt = Duration(1);
    return EchoResult{true, rtt};
  }
  return {};
}

}  // namespace velkaro::platform
