// The first argument decides what the program does; the first matching row wins.
#include <iostream>
#include <string>
#include <vector>

#include "app/entry.h"
#include "platform/signals.h"

using velkaro::app::Console;

int main(int argc, char** argv) {
  velkaro::platform::BlockInterrupts();
  velkaro::platform::RaiseOpenFileLimit();
  velkaro::app::InstallLogger();
  std::vector<std::string> args(argv + 1, argv + argc);
  const Console console = velkaro::app::StdConsole();
  namespace app = velkaro::app;

  // With no arguments the GUI starts with false; "--updated" starts it with true.
  if (args.empty()) return app::RunGUI(false, console);
  const std::string& cmd = args[0];
  std::span<const std::string> rest(args.begin() + 1, args.end());
  if (cmd == "--updated") return app::RunGUI(true, console);
  // "window" is handled only with exactly one more argument; otherwise it falls through to the
  // help text and exit code 2.
  if (cmd == "window" && rest.size() == 1) return app::Unavailable("window", console);
  if (cmd == "car" || cmd == "diag" || cmd == "relay") return app::RunRole(cmd, rest, console);
  if (cmd == "genkey") return app::GenKey(console);
  if (cmd == "version" || cmd == "-version" || cmd == "--version") return app::Version(console);
  if (cmd == "adapters") return app::Adapters(console);
  if (cmd == "admin-password") return app::AdminPassword(rest, std::cin, console);
  if (cmd == "loopback-state") {
    // With fewer than three further arguments it exits with 2 and prints nothing, e.g.
    // "loopback-state a b".
    return rest.size() < 3 ? 2 : app::Unavailable(cmd, console);
  }
  if (cmd == "setup-loopback") return app::Unavailable(cmd, console);
  if (cmd == "remove-loopback") {
    // Likewise, fewer than two further arguments exit with 2 and no output.
    return rest.size() < 2 ? 2 : app::Unavailable(cmd, console);
  }
  if (cmd == "help" || cmd == "-h" || cmd == "--help") {
    console.out(app::HelpText());
    return 0;
  }
  // An unknown command prints the help text but exits with 2, unlike an explicit request for help.
  console.out(app::HelpText());
  return 2;
}
