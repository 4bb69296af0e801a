#include "base/format.h"

#include <fmt/format.h>

#include <cstring>

#include "base/utf8.h"

namespace velkaro {
namespace {

bool IsPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7f) return false;
  if (r >= 0x80 && r < 0xa0) return false;  // C1 controls
  if (r == 0xad) return false;              // soft hyphen
  if (r == 0x2028 || r == 0x2029) return false;
  if (r >= 0xfff9 && r <= 0xfffb) return false;  // interlinear annotations
  if (r == 0xfeff) return false;
  return true;
}

// Appends the escape of rune `r` (not printable, or a quote of the given kind).
void AppendEscaped(std::string& out, char32_t r, char quote) {
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    case '\\': out += "\\\\"; return;
    default: break;
  }
  if (r == static_cast<char32_t>(quote)) {
    out += '\\';
    out += quote;
    return;
  }
  if (IsPrintable(r)) {
    AppendUTF8(out, r);
  } else if (r < 0x80 || r == kInvalidRune) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned>(r & 0xff));
  } else if (r < 0x10000) {
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
  } else {
    out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    auto [r, len] = DecodeRune(s.substr(i));
    if (r == kInvalidRune) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
    } else if (r == '"' || r == '\\' || !IsPrintable(r)) {
      AppendEscaped(out, r, '"');
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string QuoteByte(std::uint8_t b) {
  std::string out = "'";
  char32_t r = b;
  if (r == '\'' || r == '\\' || !IsPrintable(r)) {
    AppendEscaped(out, r, '\'');
  } else {
    AppendUTF8(out, r);
  }
  out += '\'';
  return out;
}

namespace {

// Writes the decimal fraction v / 10^prec without trailing zeros, e.g. 1500 with prec 3 -> "1.5".
std::string FormatFraction(std::uint64_t v, int prec) {
  std::uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  std::uint64_t frac = v % scale;
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    digits.insert(0, static_cast<std::size_t>(prec) - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  return out;
}

}  // namespace

std::string FormatDuration(Duration d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool negative = ns < 0;
  std::uint64_t u = negative ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      out = FormatFraction(u, 3) + "µs";
    } else {
      out = FormatFraction(u, 6) + "ms";
    }
  } else {
    std::uint64_t secs_ns = u % 60'000'000'000ULL;
    std::uint64_t total_min = u / 60'000'000'000ULL;
    out = FormatFraction(secs_ns, 9) + "s";
    if (total_min > 0) {
      std::uint64_t hours = total_min / 60;
      out = std::to_string(total_min % 60) + "m" + out;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

std::string FormatPorts(std::span<const std::uint16_t> ports) {
  std::string out = "[";
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(ports[i]);
  }
  out += ']';
  return out;
}

std::string Shorten(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  std::size_t cut = n;
  // Step back over continuation bytes so the cut lands on a character boundary.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut)) + "…";
}

}  // namespace velkaro
