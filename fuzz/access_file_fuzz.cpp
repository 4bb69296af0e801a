// Access-log files as the status page reads them: plain and gzip-compressed rotations, also
// damaged ones. The first input byte picks the case:
//   0: the rest is a log; read from memory, from a plain file and from a gzip file made of it
//      (whole, and cut short at a point the next byte chooses) — all must agree;
//   1: the rest is written as a ".gz" file as it is (mostly a broken header);
//   2: a valid gzip header followed by the rest (broken or odd compressed data).
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "relay/usage.h"

namespace {

using velkaro::relay::accessHit;

const std::string& Dir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/velkaro-access-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    std::string d = tmpl;
    static std::string keep = d;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(keep, ec);
    });
    return d;
  }();
  return dir;
}

void WriteFile(const std::string& path, std::string_view bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
  std::fclose(f);
}

std::vector<accessHit> ReadFile(const std::string& path) {
  std::vector<accessHit> hits;
  auto r =
      velkaro::relay::readAccessFile(path, [&](accessHit&& h) { hits.push_back(std::move(h)); });
  if (!r) std::abort();  // the file exists
  return hits;
}

std::uint32_t Crc32(std::string_view bytes) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void Put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

constexpr std::string_view kGzipHeader("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);

// A gzip member of `content` in stored (uncompressed) deflate blocks.
std::string Gzip(std::string_view content) {
  std::string out(kGzipHeader);
  std::size_t at = 0;
  do {
    std::size_t n = std::min<std::size_t>(content.size() - at, 65535);
    bool last = at + n == content.size();
    out += static_cast<char>(last ? 1 : 0);
    out += static_cast<char>(n & 0xFF);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(~n & 0xFF);
    out += static_cast<char>((~n >> 8) & 0xFF);
    out.append(content.substr(at, n));
    at += n;
  } while (at < content.size());
  Put32(out, Crc32(content));
  Put32(out, static_cast<std::uint32_t>(content.size()));
  return out;
}

bool Same(const accessHit& a, const accessHit& b) {
  return a.ip == b.ip && a.path == b.path && a.agent == b.agent && a.status == b.status &&
         a.at == b.at && a.zone == b.zone;
}

void ExpectEqual(const std::vector<accessHit>& got, const std::vector<accessHit>& want,
                 const char* what) {
  bool ok = got.size() == want.size();
  for (std::size_t i = 0; ok && i < got.size(); ++i) ok = Same(got[i], want[i]);
  if (!ok) {
    std::fprintf(stderr, "%s: %zu hits, expected %zu\n", what, got.size(), want.size());
    std::abort();
  }
}

void ExpectPrefix(const std::vector<accessHit>& got, const std::vector<accessHit>& all,
                  const char* what) {
  bool ok = got.size() <= all.size();
  for (std::size_t i = 0; ok && i < got.size(); ++i) ok = Same(got[i], all[i]);
  if (!ok) {
    std::fprintf(stderr, "%s: %zu hits are not a prefix of the %zu\n", what, got.size(),
                 all.size());
    std::abort();
  }
}

// The hits of a log split by hand: lines at line feeds, a carriage return before one dropped.
std::vector<accessHit> ByLines(std::string_view content) {
  std::vector<accessHit> hits;
  while (!content.empty()) {
    std::size_t nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto h = velkaro::relay::parseAccessLine(line)) hits.push_back(std::move(*h));
    if (nl == std::string_view::npos) break;
    content.remove_prefix(nl + 1);
  }
  return hits;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string plain = Dir() + "/access.log";
  const std::string gz = Dir() + "/access.log.2.gz";
  switch (data[0] % 3) {
    case 0: {
      std::size_t cut_at = rest.empty() ? 0 : static_cast<unsigned char>(rest[0]);
      auto want = velkaro::relay::parseAccessLog(rest);
      ExpectEqual(want, ByLines(rest), "lines by hand");
      WriteFile(plain, rest);
      ExpectEqual(ReadFile(plain), want, "plain file");
      std::string packed = Gzip(rest);
      WriteFile(gz, packed);
      ExpectEqual(ReadFile(gz), want, "gzip file");
      // Two members, as files joined with cat.
      WriteFile(gz, packed + packed);
      // (A last line without line feed joins the first line of the next member.)
      if (rest.empty() || rest.ends_with('\n')) {
        auto twice = ReadFile(gz);
        if (twice.size() != 2 * want.size()) {
          std::fprintf(stderr, "two members: %zu hits of %zu\n", twice.size(), want.size());
          std::abort();
        }
      }
      // Cut short: only lines complete before the damage count.
      std::size_t cut = packed.size() * cut_at / 256;
      WriteFile(gz, std::string_view(packed).substr(0, cut));
      ExpectPrefix(ReadFile(gz), want, "gzip file cut short");
      break;
    }
    case 1:
      WriteFile(gz, rest);
      (void)ReadFile(gz);
      break;
    default:
      WriteFile(gz, std::string(kGzipHeader) + std::string(rest));
      (void)ReadFile(gz);
      break;
  }
  return 0;
}
