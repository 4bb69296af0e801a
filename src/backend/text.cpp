/*
 * Makes outside text fit to store and show, and derives a short session hash. CleanText copies
 * valid characters, turning invalid bytes into '?' and characters below U+0020 into blanks, then
 * trims Unicode white space at both ends and cuts to a character count; LastRuneStart lets the
 * trim step back one character at a time.
 */
#include "backend/text.h"

#include "base/encoding.h"
#include "base/utf8.h"
#include "buildinfo/buildinfo.h"
#include "crypto/hash.h"

namespace velkaro::backend {

namespace {

// Start of the last character of a valid UTF-8 text.
std::size_t LastRuneStart(std::string_view s) {
  // Only called on non-empty text; steps back over continuation bytes to the lead byte.
  std::size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

std::string CleanText(std::string_view text, std::size_t n) {
  std::string out;
  out.reserve(text.size());
  bool in_invalid_run = false;
  for (std::size_t i = 0; i < text.size();) {
    auto [r, len] = DecodeRune(text.substr(i));
    if (r == kInvalidRune) {
      // A run of three bad bytes in a row yields one '?'.
      if (!in_invalid_run) out += '?';
      in_invalid_run = true;
      i += 1;
      continue;
    }
    in_invalid_run = false;
    if (r < 0x20) {
      out += ' ';
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }

  std::string_view s = out;
  while (!s.empty()) {
    auto [r, len] = DecodeRune(s);
    if (!IsUnicodeSpace(r)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    std::size_t start = LastRuneStart(s);
    if (!IsUnicodeSpace(DecodeRune(s.substr(start)).first)) break;
    s = s.substr(0, start);
  }

  std::size_t count = 0;
  std::size_t end = 0;
  while (end < s.size() && count < n) {
    end += DecodeRune(s.substr(end)).second;
    ++count;
  }
  return std::string(s.substr(0, end));
}

std::string SessionHash(std::string_view session) {
  std::string input(buildinfo::kSessionSalt);
  input += '\0';
  input.append(session);
  return Hex(crypto::Sha256(input).substr(0, 8));
}

}  // namespace velkaro::backend
