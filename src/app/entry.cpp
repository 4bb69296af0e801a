#include "app/entry.h"

#include "app/run.h"
#include "buildinfo/buildinfo.h"
#include "base/log.h"
#include "netdev/netdev.h"
#include "platform/signals.h"
#include "status/status.h"

namespace velkaro::app {

void InstallLogger() {
  SetLogSink([](std::string_view line) { status::Ring().Write(line); });
}

int RunRole(std::string_view role, std::span<const std::string> args, const Console& console) {
  auto parsed = parseFlags(role, args, console);
  if (!parsed) {
    console.err(parsed.error().Message() + "\n");
    return 2;
  }
  config::Config c = std::move(*parsed);
  if (auto r = app::Prepare(c); !r) {
    Log("Ошибка: {}", r.error());
    return 1;
  }
  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<void> result;
  {
    platform::InterruptWatcher interrupts(cancel);
    result = app::Run(ctx, c);
  }
  cancel();
  if (!result) {
    Log("Ошибка: {}", result.error());
    return 1;
  }
  return 0;
}

int GenKey(const Console& console) {
  console.out(config::NewToken() + "\n");
  return 0;
}

int Version(const Console& console) {
  console.out(std::string(buildinfo::kVersion) + "\n");
  return 0;
}

int Adapters(const Console& console) {
  console.out(netdev::AdapterLines(netdev::List()));
  return 0;
}

int RunGUI(bool restarted, const Console& console) {
  (void)restarted;
  console.err(
      "Velkaro: окно программы в этой сборке ещё не поддерживается; используйте команды car, "
      "diag или relay (velkaro help)\n");
  return 1;
}

int Unavailable(std::string_view command, const Console& console) {
  console.err("Velkaro: команда " + std::string(command) +
              " в этой сборке ещё не поддерживается\n");
  return 1;
}

}  // namespace velkaro::app
