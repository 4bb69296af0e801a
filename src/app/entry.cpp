/*
 * Command handlers that main dispatches to; each returns the process exit code. RunRole runs
 * parseFlags, then Prepare, then Run under a cancellable context, and maps failures to 2 for flags
 * and 1 for preparation or running. AdminPassword reads one bounded line from the given stream and
 * stores it as the relay's status-page credentials.
 */
#include "app/entry.h"

#include <filesystem>

#include "app/run.h"
#include "base/flags.h"
#include "base/log.h"
#include "buildinfo/buildinfo.h"
#include "netdev/netdev.h"
#include "platform/signals.h"
#include "relay/auth.h"
#include "status/status.h"

namespace velkaro::app {

void InstallLogger() {
  // From here on, every Log line goes to the status ring.
  SetLogSink([](std::string_view line) { status::Ring().Write(line); });
}

int RunRole(std::string_view role, std::span<const std::string> args, const Console& console) {
  auto parsed = parseFlags(role, args, console);
  // Returns 2 as the header promises. The help text was already printed during parsing, so only
  // the message is added.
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
    // The watcher is scoped to Run so it is gone before cancel() and the result check. An
    // interrupt cancels `ctx`, and Run then returns.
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

int AdminPassword(std::span<const std::string> args, std::istream& input, const Console& console) {
  std::string state_dir;
  std::string user = "admin";
  FlagSet flags(
      [&] {
        console.err(
            "Использование: velkaro admin-password -state-dir DIR [-user ИМЯ] < файл с паролем\n"
            "Пароль читается из первой строки стандартного ввода.\n");
      },
      [&](std::string_view message) { console.err(message); });
  flags.String("state-dir", &state_dir);
  flags.String("user", &user);
  if (!flags.Parse(args)) return 2;

  // One line, bounded: anything near the bound is refused as too long anyway.
  constexpr std::size_t kMaxLine = 64 * 1024;
  std::string password;
  // Stops at a newline, at end of input, or once the line exceeds kMaxLine. A 70,000-character
  // line keeps 65,537 characters, still over the bound, rather than being cut to a shorter
  // password.
  for (char c; password.size() <= kMaxLine && input.get(c) && c != '\n';) password += c;
  // Strips the '\r' that a "\r\n" line ending leaves behind.
  while (!password.empty() && (password.back() == '\r' || password.back() == '\n')) {
    password.pop_back();
  }

  // Without -state-dir the path is empty, and rejecting it is left to WriteAdminCreds.
  std::string path = state_dir.empty()
                         ? std::string()
                         : (std::filesystem::path(state_dir) / relay::kAdminFile).string();
  if (auto written = relay::WriteAdminCreds(path, user, password); !written) {
    console.err("Ошибка: " + written.error().Message() +
                " (нужен -state-dir и пароль от 8 символов на входе)\n");
    return 1;
  }
  console.out("Пароль страницы статуса сохранён для пользователя " + user + "\n");
  return 0;
}

int RunGUI(bool restarted, const Console& console) {
  (void)restarted;
  // Always fails with exit code 1, whatever `restarted` is.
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
