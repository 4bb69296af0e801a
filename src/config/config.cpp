/*
 * Fills in and checks a Config before use, and supplies the address, port-list and
 * random-identifier helpers it relies on. Prepare works in a fixed order: it gives a missing
 * instance and port lists their defaults, settles Server, Key and Token, rejects missing secrets,
 * malformed IPv4 fields and unknown modes, and last normalises Server and Listen. Prepare edits
 * the record in place, so a failing call may already have changed some fields.
 */
#include "config/config.h"

#include <charconv>

#include "base/addr.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/log.h"
#include "base/random.h"
#include "buildinfo/buildinfo.h"

namespace velkaro::config {
namespace {

// Returns a view into `s` without ASCII blanks at either end; an empty or all-blank text gives an
// empty view, because find_first_not_of then returns npos.
std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// Empty gives false, so a blank item is never taken for a number; only ASCII 0–9 pass, so "+80" or
// "-1" fail.
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The IPv4 fields with the label their error names.
Result<void> CheckIPv4(std::string_view value, std::string_view label) {
  // An empty value means the field is unset and passes; any other text IsIPv4Text rejects fails
  // with both label and value quoted.
  if (value.empty() || IsIPv4Text(value)) return {};
  return Fail(Errorf("{} указан неверно: {}", Quote(label), Quote(value)));
}

}  // namespace

Config Config::Default() {
  Config c;
  c.Bridge = true;
  return c;
}

// When SplitHostPort finds no port, brackets at either end are stripped so JoinHostPort gets a
// bare host, e.g. "host" becomes "host:13500".
std::string WithPort(std::string_view addr) {
  std::string_view a = Trim(addr);
  if (a.empty()) return {};
  if (SplitHostPort(a)) return std::string(a);
  while (!a.empty() && (a.front() == '[' || a.front() == ']')) a.remove_prefix(1);
  while (!a.empty() && (a.back() == '[' || a.back() == ']')) a.remove_suffix(1);
  return JoinHostPort(a, kDefaultPort);
}

// When SplitHostPort finds no host:port form, the whole text is taken to be the port.
std::string PortOf(std::string_view addr) {
  if (auto hp = SplitHostPort(addr)) return hp->second;
  return std::string(addr);
}

// Splits on commas and trims each item; empty items (",,", a trailing comma, a blank text) are
// skipped, so "" gives an empty list, not an error. Duplicates are kept in order.
Result<std::vector<std::uint16_t>> ParsePorts(std::string_view text) {
  std::vector<std::uint16_t> ports;
  for (;;) {
    auto comma = text.find(',');
    std::string_view item = Trim(text.substr(0, comma));
    if (!item.empty()) {
      unsigned long v = 0;
      bool ok = AllDigits(item);
      if (ok) {
        // Leading zeros are fine; anything past five significant digits is out of range.
        std::string_view digits = item;
        while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
        // The five-digit cap keeps from_chars within range; e.g. "070000" strips to "70000",
        // parses, then fails the 65535 bound, and "0" fails the lower bound.
        ok = digits.size() <= 5 &&
             std::from_chars(digits.data(), digits.data() + digits.size(), v).ec == std::errc{} &&
             v >= 1 && v <= 65535;
      }
      if (!ok) return Fail(Errorf("неверный порт {}", Quote(item)));
      ports.push_back(static_cast<std::uint16_t>(v));
    }
    if (comma == std::string_view::npos) return ports;
    text.remove_prefix(comma + 1);
  }
}

std::string NewToken() { return Base64URL(RandomBytes(24)); }
std::string NewInstance() { return Base64URL(RandomBytes(9)); }
std::string NewSession() { return "s-" + Hex(RandomBytes(8)); }

Result<void> Prepare(Config& c) {
  const std::string_view default_server = buildinfo::kDefaultServer;
  const std::string_view public_token = buildinfo::kPublicToken;
  const bool relay = c.Mode == "relay";

  // A relay gets no instance; other roles get a random one once, kept on later calls because the
  // field is no longer empty.
  if (c.Instance.empty() && !relay) c.Instance = NewInstance();

  // BMW selects the wider sets, e.g. TCP "13400,6801" instead of "13400"; lists the user gave are
  // kept and only validated.
  if (c.TCPPorts.empty()) c.TCPPorts = c.BMW ? kBMWTCPPorts : kDefaultTCPPorts;
  if (c.UDPPorts.empty()) c.UDPPorts = c.BMW ? kBMWUDPPorts : kDefaultUDPPorts;
  if (auto p = ParsePorts(c.TCPPorts); !p) return Fail(p.error());
  if (auto p = ParsePorts(c.UDPPorts); !p) return Fail(p.error());

  if (!relay && c.Server.empty() && c.Listen.empty()) c.Server = default_server;
  // A private token doubles as the session key when none was given; the public token is never
  // copied into Key.
  if (c.Key.empty() && !c.Token.empty() && c.Token != public_token) c.Key = c.Token;
  // Server is compared in its WithPort form; when it matches the built-in server the token is
  // forced to the public one, overriding any token the user set.
  const bool public_relay = WithPort(c.Server) == default_server;
  if (public_relay) c.Token = public_token;

  if (c.Token.empty()) return Fail("не задан ключ доступа (токен)");
  if (!relay && public_relay && (c.Session.empty() || c.Session == "default")) {
    return Fail(
        "для общего сервера задайте уникальное имя сессии (-session) или используйте код "
        "подключения");
  }
  // Non-relay sides need a key other than the public token, which on the public server can only
  // come from the user or a connection code.
  if (!relay && (c.Key.empty() || c.Key == public_token)) {
    return Fail("не задан ключ сессии: вставьте код подключения");
  }
  if (c.Token.size() < 16) {
    LogLine("ВНИМАНИЕ: короткий токен легко подобрать, используйте velkaro genkey");
  }

  if (auto r = CheckIPv4(c.Vehicle, "IP автомобиля"); !r) return r;
  if (auto r = CheckIPv4(c.Bind, "IP сетевой карты"); !r) return r;
  if (auto r = CheckIPv4(c.Addr, "локальный адрес"); !r) return r;

  if (c.Mode == "car" || c.Mode == "diag") {
    // Car and diag need exactly one of Server and Listen: both set or both empty fails.
    if (c.Server.empty() == c.Listen.empty()) {
      return Fail("укажите адрес сервера (или режим ожидания подключения)");
    }
    c.Server = WithPort(c.Server);
  } else if (relay) {
    if (c.Listen.empty()) c.Listen = kDefaultListen;
  } else {
    return Fail(Errorf("неизвестный режим {}", Quote(c.Mode)));
  }

  // A bare port such as "13500" becomes ":13500"; any text that already has a colon is kept.
  if (!c.Listen.empty() && c.Listen.find(':') == std::string::npos) c.Listen = ":" + c.Listen;
  return {};
}

}  // namespace velkaro::config
