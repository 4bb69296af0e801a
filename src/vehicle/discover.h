// Asking the vehicle network who is there: identification requests by UDP, broadcast and
// unicast, and the choice of the answering vehicle.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/addr.h"
#include "base/context.h"
#include "base/error.h"

namespace velkaro::vehicle {

// How long the car side listens for answers: in its periodic search, and when a stream is
// waiting for a vehicle to connect to.
inline constexpr Duration kPeriodicDiscoveryWait = std::chrono::seconds(2);
inline constexpr Duration kStreamDiscoveryWait = std::chrono::seconds(3);

struct Discovery {
  std::optional<IP> vehicle;  // IPv4; none when nobody answered
  std::string summary;        // the answer's summary; empty when none
};

struct DiscoverOptions {
  // Cancelling ends the wait at once, with whatever was found so far.
  Context ctx = Context::Background();
  // Broadcast addresses for a bind address; empty function: netdev::BroadcastTargets.
  std::function<std::vector<IP>(const std::optional<IP>& bind)> broadcast_targets;
  // This computer's IPv4 addresses, whose datagrams (our own broadcasts among them) are never
  // taken for a vehicle; empty function: netdev::LocalIPv4s.
  std::function<std::set<std::string>()> local_addrs;
};

// Sends the identification request of each port (in order) to every broadcast target and then
// to every address of `extra`, and reads answers until `wait` has passed. The first answer with
// a VIN wins at once; otherwise the first recognised answer without VIN, or nothing. Send
// failures (no route for a broadcast address) are ignored; the only error is that of opening
// the socket on `bind` (any address when none). Blocks for up to `wait`; any thread.
Result<Discovery> discoverVehicle(const std::optional<IP>& bind,
                                  std::span<const std::uint16_t> ports, std::span<const IP> extra,
                                  Duration wait, const DiscoverOptions& options = {});

}  // namespace velkaro::vehicle
