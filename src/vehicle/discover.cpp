#include "vehicle/discover.h"

#include <chrono>

#include "net/udp.h"
#include "netdev/netdev.h"
#include "vehicle/identify.h"
#include "vehicle/vin.h"

namespace velkaro::vehicle {
namespace {

// Identification answers are a few dozen bytes; anything longer is not one of them.
constexpr std::size_t kAnswerBuffer = 4096;
// A read error that is neither the deadline nor the close is retried after this pause, so a
// socket that keeps failing cannot spin a core for the whole wait.
constexpr auto kReadErrorPause = std::chrono::milliseconds(5);

}  // namespace

Result<Discovery> discoverVehicle(const std::optional<IP>& bind,
                                  std::span<const std::uint16_t> ports, std::span<const IP> extra,
                                  Duration wait, const DiscoverOptions& options) {
  net::SocketAddr local{bind.value_or(IP::FromV4(0, 0, 0, 0)), 0};
  net::UdpOptions udp_options;
  udp_options.broadcast = true;
  auto sock = net::UdpSocket::Bind(local, udp_options);
  if (!sock) return Fail(sock.error());
  net::UdpSocket& udp = **sock;
  struct CloseOnReturn {
    net::UdpSocket& s;
    ~CloseOnReturn() { s.Close(); }
  } closer{udp};

  const std::set<std::string> own =
      options.local_addrs ? options.local_addrs() : netdev::LocalIPv4s();
  std::vector<IP> targets =
      options.broadcast_targets ? options.broadcast_targets(bind) : netdev::BroadcastTargets(bind);
  targets.insert(targets.end(), extra.begin(), extra.end());

  for (std::uint16_t port : ports) {
    const std::string_view request = IdentificationRequest(port);
    for (const IP& target : targets) {
      (void)udp.WriteTo(request, net::SocketAddr{target, port});
    }
  }

  const auto deadline = Clock::now() + wait;
  udp.SetReadDeadline(deadline);
  OnCancel stop(options.ctx, [&udp] { udp.Close(); });

  Discovery candidate;
  char buf[kAnswerBuffer];
  while (true) {
    auto got = udp.ReadFrom(buf);
    if (!got) {
      if (Is(got.error(), ErrTimeout) || Is(got.error(), ErrClosed) || Clock::now() >= deadline) {
        break;
      }
      if (!Sleep(options.ctx, kReadErrorPause)) break;
      continue;
    }
    const IP& from = got->from.ip;
    if (!from.Is4() || own.contains(from.String())) continue;
    auto summary = ParseIdentification(std::string_view(buf, got->size));
    if (!summary) continue;
    if (!vin::Of(*summary).empty()) return Discovery{from, std::move(*summary)};
    if (!candidate.vehicle) candidate = Discovery{from, std::move(*summary)};
  }
  return candidate;
}

}  // namespace velkaro::vehicle
