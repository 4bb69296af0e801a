/*
 * Builds the console help text and turns a role's command-line flags into a config::Config.
 * parseFlags starts from defaults (the token from VELKARO_TOKEN, session "default") and binds
 * every flag to a Config field. A -code value is then applied on top, with the role restored
 * afterwards. A relay with no -listen gets the default listen address, and its server code goes to
 * the log only when standard error is a terminal. StdConsole sends text to descriptors 1 and 2
 * through WriteFd, which keeps writing after partial writes.
 */
#include "app/cli.h"

#include <unistd.h>

#include <cstdlib>

#include "base/flags.h"
#include "base/log.h"
#include "base/utf8.h"
#include "buildinfo/buildinfo.h"
#include "config/code.h"
#include "netdev/netdev.h"
#include "platform/console.h"

namespace velkaro::app {
namespace {

// Pads `s` with blanks to `width` characters (not bytes: placeholders may be Cyrillic).
std::string PadRight(std::string_view s, std::size_t width) {
  // Counts code points, not bytes. "-adapter имя|GUID" is 17 characters but 20 bytes, so it gets 3
  // blanks; padding by bytes would add none and shift its text 3 columns left.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto [r, len] = DecodeRune(s.substr(i));
    (void)r;
    i += len;
    ++chars;
  }
  std::string out(s);
  // A string already at or past `width` is returned unchanged, never cut.
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

std::string OptionLine(std::string_view flag, std::string_view text) {
  // Flags take a 20-column field. A flag of 20 or more characters runs straight into its text with
  // no blank between.
  return "  " + PadRight(flag, 20) + std::string(text) + "\n";
}

std::string BuildHelp() {
  std::string h;
  h += "Velkaro " + std::string(buildinfo::kVersion) + " — удалённая диагностика автомобиля.\n";
  h += "Запуск без параметров открывает окно программы.\n\n";
  h += "Командная строка:\n";
  h += "  velkaro genkey                                сгенерировать токен\n";
  h += "  velkaro relay -listen :13500 -token T [-public HOST]\n";
  h += "        [-admin 127.0.0.1:13580 -access-log FILE -www DIR -state-dir DIR]  страница "
       "статуса\n";
  h += "  velkaro car -session S -key K [-vehicle IP] [-bind IP]   (через " +
       std::string(buildinfo::kDefaultServer) + ")\n";
  h += "  velkaro diag -server HOST:13500 -session S -token T [-addr IP] [-bmw]\n";
  h += "  velkaro car|diag -code КОД                    подключиться по коду из программы\n\n";
  h += "Прямое подключение без сервера: одна сторона запускается с -listen :13500 вместо "
       "-server,\n";
  h += "другая — с -server <IP первой стороны>:13500.\n\n";
  h += "Параметры car/diag:\n";
  h += OptionLine("-server host:port", "адрес relay-сервера или другой стороны");
  h += OptionLine("-listen addr:port", "ждать прямого подключения другой стороны");
  h += OptionLine("-session name", "имя сессии (одинаковое у car и diag)");
  h += OptionLine("-token secret", "ключ доступа к серверу (по умолчанию — встроенный)");
  h += OptionLine("-key secret", "ключ сессии: одинаковый у car и diag");
  h += OptionLine("-udp ports", "UDP-порты обнаружения (по умолчанию 13400)");
  h += OptionLine("-bmw", "BMW ENET: TCP 13400,6801 и UDP 13400,6811");
  h += OptionLine("-bridge", "полный мост адаптера (захват пакетов; у диагноста — TAP-адаптер)");
  h += OptionLine("-adapter имя|GUID", "адаптер для моста (velkaro adapters — список)");
  h += OptionLine("-v", "подробный лог (hex-дамп трафика)");
  h += "car:\n";
  h += OptionLine("-vehicle IP", "IP автомобиля (по умолчанию — автопоиск)");
  h += OptionLine("-bind IP", "IP сетевой карты, к которой подключён автомобиль");
  h += "diag:\n";
  h += OptionLine("-addr IP",
                  "локальный IP «виртуального автомобиля» (по умолчанию 127.0.0.1; 0.0.0.0 — вся "
                  "сеть)");
  h += OptionLine("-tcp ports", "TCP-порты (по умолчанию 13400)");
  return h;
}

// The computer's IPv4 addresses for the server code.
std::vector<std::string> LocalIPv4s() {
  // Copies the netdev set into a vector; parseFlags passes this function, uncalled, to
  // config::Code.
  auto set = netdev::LocalIPv4s();
  return {set.begin(), set.end()};
}

void WriteFd(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    // An error or a zero-byte write stops the loop, and the unwritten rest is dropped.
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

const std::string& HelpText() {
  // A function-local static, so the text is built once on first use; C++ makes that initialisation
  // thread-safe.
  static const std::string text = BuildHelp();
  return text;
}

Console StdConsole() {
  return {[](std::string_view s) { WriteFd(STDOUT_FILENO, s); },
          [](std::string_view s) { WriteFd(STDERR_FILENO, s); }};
}

Result<config::Config> parseFlags(std::string_view role, std::span<const std::string> args,
                                  const Console& console) {
  config::Config c;
  c.Mode = role;
  // The environment is read before the flags are parsed, so an explicit -token replaces it.
  if (const char* token = std::getenv("VELKARO_TOKEN")) c.Token = token;
  c.Session = "default";
  std::string code;

  // The first callback prints the full help to standard output when help is asked for. Parse
  // errors go to `console.err`.
  FlagSet flags([&] { console.out(HelpText()); }, console.err);
  flags.String("server", &c.Server);
  flags.String("listen", &c.Listen);
  flags.String("public", &c.Public);
  flags.String("session", &c.Session);
  flags.String("token", &c.Token);
  flags.String("key", &c.Key);
  flags.String("vehicle", &c.Vehicle);
  flags.String("bind", &c.Bind);
  flags.String("addr", &c.Addr);
  flags.String("tcp", &c.TCPPorts);
  flags.String("udp", &c.UDPPorts);
  flags.Bool("v", &c.Verbose);
  flags.Bool("bmw", &c.BMW);
  flags.Bool("bridge", &c.Bridge);
  flags.String("adapter", &c.Adapter);
  flags.String("admin", &c.Admin);
  flags.String("access-log", &c.AccessLog);
  flags.String("www", &c.WWW);
  flags.String("state-dir", &c.StateDir);
  flags.String("code", &code);
  if (auto r = flags.Parse(args); !r) return Fail(r.error());

  if (!code.empty()) {
    if (auto r = config::ApplyCode(c, code); !r) return Fail(r.error());
    // ApplyCode runs after the flags, and Mode is then set back so the command decides the role.
    c.Mode = role;  // the command line decides the role, the code everything else
  }
  if (role == "relay" && c.Listen.empty()) {
    c.Listen = config::kDefaultListen;
    // Runs only for a relay without -listen. An empty code means nothing is logged.
    if (std::string server_code = config::Code(c, LocalIPv4s); !server_code.empty()) {
      // The code carries the access token: it is for the person at the console, not for the
      // journal of a service or a log file.
      if (platform::StderrIsTerminal()) {
        Log("Код сервера: {}", server_code);
      } else {
        Log("Код сервера не показан: он содержит токен доступа (запустите команду в терминале, "
            "чтобы увидеть его)");
      }
    }
  }
  return c;
}

}  // namespace velkaro::app
