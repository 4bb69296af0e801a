/*
 * Turns a configuration into a shareable connection code and back. A code is kCodePrefix followed
 * by Base64URL of a compact JSON object with one-letter keys; role, server and token are always
 * written, an empty session or key and false flags are left out. Code picks the address the peer
 * should reach: for a relay or a listening side its own public or guessed host with the listen
 * port, otherwise the configured server. ApplyCode parses a code into a copy of the config and
 * stores the copy only when every check passes.
 */
#include "config/code.h"

#include <algorithm>

#include "base/addr.h"
#include "base/encoding.h"
#include "base/json.h"

namespace velkaro::config {
namespace {

const char kNotACode[] = "это не код подключения Velkaro";
const char kDamaged[] = "код повреждён — скопируйте его целиком";

std::string EncodePayload(const codePayload& p) {
  Json j;
  j["r"] = p.Role;
  j["s"] = p.Server;
  if (!p.Session.empty()) j["n"] = p.Session;
  j["t"] = p.Token;
  if (!p.Key.empty()) j["k"] = p.Key;
  if (p.BMW) j["b"] = true;
  if (p.Bridge) j["l"] = true;
  return std::string(kCodePrefix) + Base64URL(DumpJSON(j));
}

// Reads the payload's keys; a key of the wrong type makes the code unusable.
bool DecodePayload(const Json& j, codePayload& p) {
  // Missing or null keys keep the payload's defaults, which is how fields that EncodePayload left
  // out come back.
  if (!j.is_object()) return false;
  struct Text {
    const char* key;
    std::string* target;
  } texts[] = {{"r", &p.Role}, {"s", &p.Server}, {"n", &p.Session}, {"t", &p.Token}, {"k", &p.Key}};
  for (const auto& t : texts) {
    auto it = j.find(t.key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return false;
    *t.target = it->get<std::string>();
  }
  struct Flag {
    const char* key;
    bool* target;
  } flags[] = {{"b", &p.BMW}, {"l", &p.Bridge}};
  for (const auto& f : flags) {
    auto it = j.find(f.key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_boolean()) return false;
    *f.target = it->get<bool>();
  }
  return true;
}

// An address that is not IsPrivate scores 3, a private one whose first V4 byte is 10 scores 2, any
// other private one 1.
int HostScore(const IP& ip) {
  if (!ip.IsPrivate()) return 3;
  return ip.V4()[0] == 10 ? 2 : 1;
}

}  // namespace

std::string GuessPublicHost(std::span<const std::string> local) {
  std::string best;
  int best_score = 0;
  for (const auto& text : local) {
    auto ip = ParseIP(text);
    if (!ip || !ip->Is4() || ip->IsLoopback() || ip->IsLinkLocalUnicast()) continue;
    int score = HostScore(*ip);
    // Equal scores go to the lexically smaller text, so the result does not depend on the list's
    // order; every candidate scores at least 1, so the first one always replaces the empty start.
    if (score > best_score || (score == best_score && text < best)) {
      best = text;
      best_score = score;
    }
  }
  return best;
}

std::string Code(const Config& c, const LocalAddresses& local) {
  codePayload p;
  p.Role = c.Mode;
  p.Token = c.Token;
  p.Key = c.Key;
  p.BMW = c.BMW;
  p.Bridge = c.Bridge;
  // A relay or listening side advertises itself, so the code carries its own host rather than
  // c.Server.
  if (c.Mode == "relay" || !c.Listen.empty()) {
    std::string host = c.Public;
    if (host.empty() && local) {
      auto addresses = local();
      host = GuessPublicHost(addresses);
    }
    if (host.empty()) return {};
    // A host without a port gets the port of c.Listen, or of kDefaultListen; a bare IPv6 literal
    // is bracketed first, so "fd00::1" becomes "[fd00::1]:" plus that port.
    if (!SplitHostPort(host)) {
      if (host.find(':') != std::string::npos) host = "[" + host + "]";
      host += ":" + PortOf(c.Listen.empty() ? std::string(kDefaultListen) : c.Listen);
    }
    p.Server = host;
    // A relay code carries no session, so each side that applies it keeps its own or makes a new
    // one.
    if (c.Mode != "relay") p.Session = c.Session;
  } else {
    if (c.Server.empty()) return {};
    p.Server = WithPort(c.Server);
    p.Session = c.Session;
  }
  // An empty string means no code could be made: host or server missing, or no token.
  if (p.Token.empty()) return {};
  return EncodePayload(p);
}

Result<codePayload> parseCode(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  auto b = text.find_first_not_of(kSpace);
  text = b == std::string_view::npos ? std::string_view{} : text.substr(b);
  // The prefix is searched anywhere, so a code pasted inside other text is still found; the body
  // ends at the first blank, quote or angle bracket.
  auto at = text.find(kCodePrefix);
  if (at == std::string_view::npos) return Fail(kNotACode);
  std::string_view body = text.substr(at + kCodePrefix.size());
  body = body.substr(0, body.find_first_of(" \t\r\n\"'<>"));
  auto json = DecodeBase64URL(body);
  if (!json) return Fail(kDamaged);
  auto j = ParseJSON(*json);
  codePayload p;
  // Server and token are required; a payload lacking either is reported as damaged, like one that
  // fails to decode.
  if (!j || !DecodePayload(*j, p) || p.Server.empty() || p.Token.empty()) return Fail(kDamaged);
  return p;
}

Result<void> ApplyCode(Config& c, std::string_view text) {
  auto parsed = parseCode(text);
  if (!parsed) return Fail(parsed.error());
  const codePayload& p = *parsed;
  Config next = c;
  // A code names its maker's role, so the receiver takes the opposite one; a relay code keeps an
  // existing car or diag mode and defaults to car.
  if (p.Role == "car") {
    next.Mode = "diag";
  } else if (p.Role == "diag") {
    next.Mode = "car";
  } else if (p.Role == "relay") {
    if (next.Mode != "car" && next.Mode != "diag") next.Mode = "car";
  } else {
    return Fail("неизвестный тип кода");
  }
  next.Server = p.Server;
  // With Listen empty, Code on the new config takes the c.Server branch unless Mode is relay.
  next.Listen.clear();
  next.Token = p.Token;
  if (!p.Key.empty()) next.Key = p.Key;
  if (p.Role != "relay") next.FromCode = true;
  if (!p.Session.empty()) {
    next.Session = p.Session;
  } else if (next.Session.empty() || next.Session == "default") {
    next.Session = NewSession();
  }
  if (p.Role != "relay") {
    next.BMW = p.BMW;
    next.Bridge = p.Bridge;
  }
  next.TCPPorts.clear();
  next.UDPPorts.clear();
  c = std::move(next);
  return {};
}

}  // namespace velkaro::config
