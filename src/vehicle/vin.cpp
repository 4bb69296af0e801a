/*
 * Checks and extracts 17-character VINs. Valid tests length and character set. Of reads a VIN back
 * out of a summary line such as those built by ParseIdentification and sniffIdentification.
 * FromUDS scans raw bytes for a ReadDataByIdentifier answer. Both extractors return an empty
 * string when nothing valid is found.
 */
#include "vehicle/vin.h"

namespace velkaro::vehicle::vin {
namespace {

constexpr std::size_t kLength = 17;
constexpr std::string_view kSummaryMarker = "VIN ";
// Positive answer of ReadDataByIdentifier (0x22 + 0x40) for the data identifier F190, the VIN.
constexpr std::string_view kVinAnswer = "\x62\xF1\x90";

bool VinChar(char c) {
  if (c >= '0' && c <= '9') return true;
  if (c < 'A' || c > 'Z') return false;
  return c != 'I' && c != 'O' && c != 'Q';
}

}  // namespace

bool Valid(std::string_view text) {
  if (text.size() != kLength) return false;
  for (char c : text) {
    if (!VinChar(c)) return false;
  }
  return true;
}

std::string Of(std::string_view text) {
  const auto pos = text.find(kSummaryMarker);
  // Only the first "VIN " is tried: if the 17 characters after it fail, a later occurrence is
  // never looked at.
  if (pos == std::string_view::npos) return {};
  const std::string_view rest = text.substr(pos + kSummaryMarker.size());
  if (rest.size() < kLength) return {};
  const std::string_view candidate = rest.substr(0, kLength);
  if (!Valid(candidate)) return {};
  return std::string(candidate);
}

std::string FromUDS(std::string_view bytes) {
  const std::size_t need = kVinAnswer.size() + kLength;
  // Every offset where marker plus 17 characters still fit is tried, and an invalid candidate does
  // not stop the scan. With 20 bytes only offset 0 is tested; with 25 bytes, offsets 0 to 5.
  for (std::size_t i = 0; i + need <= bytes.size(); ++i) {
    if (bytes.compare(i, kVinAnswer.size(), kVinAnswer) != 0) continue;
    const std::string_view candidate = bytes.substr(i + kVinAnswer.size(), kLength);
    if (Valid(candidate)) return std::string(candidate);
  }
  return {};
}

}  // namespace velkaro::vehicle::vin
