#include "base/format.h"

#include <fmt/format.h>

#include <cstring>

#include "base/utf8.h"

namespace velkaro {
namespace {

// Characters that print nothing visible or change how the rest of a line is shown: format
// characters (zero-width marks, bidirectional overrides that would reverse the text after a quoted
// name in a log line), spaces other than the ASCII blank, line separators and private-use
// characters. Quoting shows them as escapes, so a quoted text always reads as what it holds.
// Ascending: the lookup stops at the first range above the character.
struct Range {
  char32_t first;
  char32_t last;
};
constexpr Range kHidden[] = {
    {0x00a0, 0x00a0},   {0x00ad, 0x00ad},    {0x0600, 0x0605},   {0x061c, 0x061c},
    {0x06dd, 0x06dd},   {0x070f, 0x070f},    {0x0890, 0x0891},   {0x08e2, 0x08e2},
    {0x1680, 0x1680},   {0x180e, 0x180e},    {0x2000, 0x200f},   {0x2028, 0x202f},
    {0x205f, 0x2064},   {0x2066, 0x206f},    {0x3000, 0x3000},   {0xe000, 0xf8ff},
    {0xfeff, 0xfeff},   {0xfff9, 0xfffb},    {0x110bd, 0x110bd}, {0x110cd, 0x110cd},
    {0x13430, 0x1343f}, {0x1bca0, 0x1bca3},  {0x1d173, 0x1d17a}, {0xe0001, 0xe0001},
    {0xe0020, 0xe007f}, {0xf0000, 0x10ffff},
};

bool IsPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7f) return false;
  if (r >= 0x80 && r < 0xa0) return false;  // C1 controls
  for (const auto& range : kHidden) {
    if (r < range.first) break;
    if (r <= range.last) return false;
  }
  return true;
}

// Appends the escape of rune `r` (not printable, or a quote of the given kind).
void AppendEscaped(std::string& out, char32_t r, char quote) {
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    case '\\':
      out += "\\\\";
      return;
    default:
      break;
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
  std::uint64_t u =
      negative ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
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
