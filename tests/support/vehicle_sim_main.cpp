// The vehicle simulator as a program, for end-to-end tests in network namespaces:
//
//   velkaro_vehicle_sim -addr 169.254.19.1 [-vin V] [-la 1010] [-hsfz] [-announce 3]
//                       [-announce-to 255.255.255.255:13400] [-doip-port 13400] ...
//
// Prints "ready <doip-udp> <doip-tcp> <hsfz-udp> <hsfz-tcp>" once every socket is open. Reads
// commands from standard input, one per line, and answers each with "ok" or "error: ...":
//   tcp serve|silent|refuse    udp on|off    drop    announce    quit
// Ends on "quit", SIGINT or SIGTERM.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/addr.h"
#include "base/flags.h"
#include "platform/signals.h"
#include "support/stdin_lines.h"
#include "support/vehicle_sim.h"

namespace {

using velkaro::test::TcpMode;
using velkaro::test::VehicleSim;

// Accepts a value only if strtoul consumes the whole text and the result is at most `max`. Empty
// text is refused first because strtoul would then stop at the terminator and report 0 as a valid
// parse. With base 16 strtoul also takes a leading "0x".
bool ParseNumber(const std::string& text, int base, unsigned long max, unsigned long* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  unsigned long v = std::strtoul(text.c_str(), &end, base);
  // The end check rejects trailing characters, e.g. "13400x". The max check keeps every value
  // inside the type it is later cast to, so "-doip-port 70000" fails here instead of wrapping.
  if (*end != '\0' || v > max) return false;
  *out = v;
  return true;
}

// Maps one input line to a simulator control and returns the reply line. Lines must match exactly,
// with no trimming, so "tcp serve " with a trailing space falls through to "unknown command".
std::string Command(VehicleSim& sim, const std::string& line, bool* quit) {
  // Turns a Result<void> into "ok", or into "error: " followed by the error's message.
  auto result = [](const velkaro::Result<void>& r) {
    return r ? std::string("ok") : "error: " + r.error().Message();
  };
  if (line == "tcp serve") return result(sim.SetTcpMode(TcpMode::kServe));
  if (line == "tcp silent") return result(sim.SetTcpMode(TcpMode::kSilent));
  if (line == "tcp refuse") return result(sim.SetTcpMode(TcpMode::kRefuse));
  if (line == "udp on" || line == "udp off") {
    // Both udp commands share one call; identification answers are switched on only by "udp on".
    sim.SetAnswerIdentification(line == "udp on");
    return "ok";
  }
  if (line == "drop") {
    sim.DropConnections();
    return "ok";
  }
  if (line == "announce") return result(sim.Announce());
  if (line == "quit") {
    *quit = true;
    return "ok";
  }
  return "error: unknown command";
}

}  // namespace

int main(int argc, char** argv) {
  // Runs before anything else in main, and so before the simulator starts any task.
  velkaro::platform::BlockInterrupts();
  // Numeric flags are read as text and parsed below, so each bad value can be reported with its
  // flag name. The defaults match VehicleSimOptions: "1010" parsed as hex is 0x1010, and 65536 is
  // 64 * 1024.
  std::string addr = "127.0.0.1", vin, la = "1010", doip_port = "13400", hsfz_udp = "6811",
              hsfz_tcp = "6801", announce = "0", announce_to = "255.255.255.255:13400",
              bulk = "65536";
  bool hsfz = false, no_doip = false;
  velkaro::FlagSet flags(
      [] { std::fprintf(stderr, "usage: see the top of vehicle_sim_main.cpp\n"); },
      [](std::string_view e) {
        // The text is printed with a precision taken from the view's size, because a string_view
        // need not end in a terminator.
        std::fprintf(stderr, "%.*s\n", static_cast<int>(e.size()), e.data());
      });
  flags.String("addr", &addr);
  flags.String("vin", &vin);
  flags.String("la", &la);
  flags.String("doip-port", &doip_port);
  flags.String("hsfz-udp-port", &hsfz_udp);
  flags.String("hsfz-tcp-port", &hsfz_tcp);
  flags.String("announce", &announce);
  flags.String("announce-to", &announce_to);
  flags.String("bulk", &bulk);
  flags.Bool("hsfz", &hsfz);
  flags.Bool("no-doip", &no_doip);
  std::vector<std::string> args(argv + 1, argv + argc);
  // Bad flags and bad values below both exit with 2; a simulator that fails to start exits with 1.
  if (!flags.Parse(args)) return 2;

  velkaro::test::VehicleSimOptions opts;
  unsigned long n = 0;
  auto ip = velkaro::ParseIP(addr);
  // Only IPv4 addresses are accepted.
  if (!ip || !ip->Is4()) {
    std::fprintf(stderr, "bad -addr %s\n", addr.c_str());
    return 2;
  }
  opts.address = addr;
  // Outside loopback the simulator stands for a real vehicle and must hear broadcasts.
  opts.udp_any_address = !ip->IsLoopback();
  // An empty -vin keeps the default VIN from the options.
  if (!vin.empty()) opts.vin = vin;
  opts.doip = !no_doip;
  opts.hsfz = hsfz;
  opts.announce_to = announce_to;
  // References to the flag strings, each with its base and upper bound. The order matters:
  // values[i] is read back by index below. "la" is parsed in base 16, so "-la 1010" gives 0x1010.
  // "bulk" is capped at kMaxUpload, which is 4 << 20 = 4194304.
  struct Num {
    const std::string& text;
    int base;
    unsigned long max;
    const char* flag;
  } nums[] = {{la, 16, 0xFFFF, "la"},
              {doip_port, 10, 65535, "doip-port"},
              {hsfz_udp, 10, 65535, "hsfz-udp-port"},
              {hsfz_tcp, 10, 65535, "hsfz-tcp-port"},
              {announce, 10, 100, "announce"},
              {bulk, 10, VehicleSim::kMaxUpload, "bulk"}};
  unsigned long values[6];
  for (int i = 0; i < 6; ++i) {
    // The first bad value ends the program, e.g. "bad -announce 500", because 500 exceeds the
    // bound of 100.
    if (!ParseNumber(nums[i].text, nums[i].base, nums[i].max, &n)) {
      std::fprintf(stderr, "bad -%s %s\n", nums[i].flag, nums[i].text.c_str());
      return 2;
    }
    values[i] = n;
  }
  // None of these casts can truncate, because each bound above fits its target type.
  opts.logical_address = static_cast<std::uint16_t>(values[0]);
  opts.doip_port = static_cast<std::uint16_t>(values[1]);
  opts.hsfz_udp_port = static_cast<std::uint16_t>(values[2]);
  opts.hsfz_tcp_port = static_cast<std::uint16_t>(values[3]);
  opts.announce_count = static_cast<int>(values[4]);
  opts.bulk_size = values[5];

  auto started = VehicleSim::Start(opts);
  if (!started) {
    std::fprintf(stderr, "velkaro_vehicle_sim: %s\n", started.error().Message().c_str());
    return 1;
  }
  VehicleSim& sim = **started;
  // Printed only after Start succeeded, so the ports are the ones read back from the open sockets.
  std::printf("ready %u %u %u %u\n", sim.DoIPUdpPort(), sim.DoIPTcpPort(), sim.HSFZUdpPort(),
              sim.HSFZTcpPort());
  // Flushed at once because stdout is fully buffered when it is a pipe; without the flush, a
  // parent process waiting for "ready" would wait forever.
  std::fflush(stdout);

  // The interrupt watcher cancels this context on SIGINT or SIGTERM, which ends ReadStdinLines
  // just as "quit" does.
  auto [ctx, cancel] = velkaro::WithCancel(velkaro::Context::Background());
  velkaro::platform::InterruptWatcher interrupts(cancel);
  bool quit = false;
  velkaro::test::ReadStdinLines(ctx, [&](const std::string& line) {
    std::printf("%s\n", Command(sim, line, &quit).c_str());
    std::fflush(stdout);
    // Returning false stops the read loop once "quit" has been answered.
    return !quit;
  });
  // The simulator is stopped explicitly on every way out of the loop: quit, a signal, or the end
  // of input.
  sim.Stop();
  return 0;
}
