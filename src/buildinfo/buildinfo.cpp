/*
 * Splits version texts at dots and either checks them strictly (ValidVersion) or compares them
 * leniently part by part (Newer). SplitDots keeps empty parts, so "1..2" gives an empty middle
 * part and "" gives one empty part; AllDigits rejects these and PartValue reads them as 0.
 */
#include "buildinfo/buildinfo.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <vector>

namespace velkaro::buildinfo {
namespace {

std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The decimal value of a version part, 0 when it is not a number; huge numbers saturate.
std::int64_t PartValue(std::string_view part) {
  bool negative = false;
  // A leading sign is read here though ValidVersion never accepts one; "-1" counts as -1.
  if (!part.empty() && (part[0] == '+' || part[0] == '-')) {
    negative = part[0] == '-';
    part.remove_prefix(1);
  }
  if (!AllDigits(part)) return 0;
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  // from_chars leaves v untouched on overflow, so it is set to the maximum; a twenty-digit part
  // thus outranks any part that fits.
  if (ec == std::errc::result_out_of_range) v = std::numeric_limits<std::int64_t>::max();
  return negative ? -v : v;
}

}  // namespace

bool ValidVersion(std::string_view v) {
  auto parts = SplitDots(v);
  if (parts.size() < 2 || parts.size() > 4) return false;
  for (auto p : parts) {
    if (!AllDigits(p)) return false;
  }
  return true;
}

bool Newer(std::string_view candidate, std::string_view reference) {
  auto a = SplitDots(candidate);
  auto b = SplitDots(reference);
  std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    std::int64_t x = i < a.size() ? PartValue(a[i]) : 0;
    std::int64_t y = i < b.size() ? PartValue(b[i]) : 0;
    if (x != y) return x > y;
  }
  return false;
}

}  // namespace velkaro::buildinfo
