/*
 * Decodes one UTF-8 sequence at a time, accepting only the shortest form of a scalar value up to
 * U+10FFFF, and builds validation and repair on that decoder; AppendUTF8 encodes the other way. An
 * invalid sequence consumes exactly one byte, so ValidUTF8 and ToValidUTF8 resume at the next
 * byte, and ToValidUTF8 writes one U+FFFD per rejected byte.
 */
#include "base/utf8.h"

namespace velkaro {

std::pair<char32_t, std::size_t> DecodeRune(std::string_view s) {
  if (s.empty()) return {kInvalidRune, 0};
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  std::size_t len;
  char32_t r;
  char32_t min;
  // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2; leads above
  // F4 would exceed U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, r = c & 0x07, min = 0x10000;
  } else {
    return {kInvalidRune, 1};
  }
  // A truncated sequence consumes only its lead byte, so the bytes after it are judged again on
  // their own.
  if (s.size() < len) return {kInvalidRune, 1};
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {kInvalidRune, 1};
    r = (r << 6) | (b(i) & 0x3F);
  }
  // Rejects overlong forms (E0 80 80 gives 0, below 0x800), F4 sequences past U+10FFFF and UTF-16
  // surrogates.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kInvalidRune, 1};
  return {r, len};
}

void AppendUTF8(std::string& out, char32_t r) {
  // Values UTF-8 cannot hold, kInvalidRune among them, are written as U+FFFD.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+2000 to U+200A are the typographic spaces; U+200B is not among them.
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool ValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto [r, len] = DecodeRune(s.substr(i));
    if (r == kInvalidRune) return false;
    i += len;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto [r, len] = DecodeRune(s.substr(i));
    if (r == kInvalidRune) {
      AppendUTF8(out, 0xFFFD);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace velkaro
