// File transfers as the receiving side handles them: a sequence of file messages built from the
// input (start with any name and size, chunks, an end with the right or any digest, cancel, raw
// messages), fed to a multiplexer whose downloads folder is a fresh temporary folder. Checks that
// names stay inside the folder, that a saved file is exactly what some digest vouched for, and
// that no temporary file survives. Every input also goes through SafeFileName as a name.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/utf8.h"
#include "crypto/hash.h"
#include "fuzz_conn.h"
#include "status/status.h"
#include "tunnel/files.h"
#include "tunnel/mux.h"

namespace {

using namespace velkaro;
namespace fs = std::filesystem;

class Quiet : public tunnel::Handler {
 public:
  void OnEth(tunnel::Mux&, std::string) override {}
  void OnInfo(tunnel::Mux&, std::string) override {}
  void OnOpen(tunnel::Mux&, std::uint32_t, std::uint16_t) override {}
  void OnUDP(tunnel::Mux&, std::uint32_t, std::uint16_t, std::string) override {}
  void OnVehicle(tunnel::Mux&, std::string, std::string) override {}
};

// Takes bytes off the front of the input; past its end every read gives zeros.
struct Input {
  std::string_view rest;
  std::uint8_t Byte() {
    if (rest.empty()) return 0;
    auto b = static_cast<std::uint8_t>(rest[0]);
    rest.remove_prefix(1);
    return b;
  }
  std::string_view Bytes(std::size_t n) {
    n = std::min(n, rest.size());
    auto out = rest.substr(0, n);
    rest.remove_prefix(n);
    return out;
  }
};

std::string U64(std::uint64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<char>(v & 0xff);
  return out;
}

std::string Msg(tunnel::FileMessage m, std::string_view rest) {
  return std::string(1, static_cast<char>(m)) + std::string(rest);
}

// A stored name never leaves its folder and never names a folder or a hidden special entry.
void CheckSafeName(std::string_view raw) {
  const std::string name = tunnel::SafeFileName(raw);
  FUZZ_CHECK(!name.empty());
  FUZZ_CHECK(name != "." && name != "..");
  FUZZ_CHECK(name.find_first_of("/\\") == std::string::npos);
  for (char c : name) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
  FUZZ_CHECK(ValidUTF8(name));
  const fs::path dir = "/downloads";
  FUZZ_CHECK((dir / name).lexically_normal().parent_path() == dir);
}

// A folder that holds nothing but the downloads folder, so that anything written beside it shows.
struct Folders {
  fuzz::TempFolder root{"velkaro-files-fuzz"};
  fs::path downloads = root.Path() / "dl";
  Folders() { fs::create_directories(downloads); }
};

const Folders& Dirs() {
  static const Folders f;
  return f;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetLogSink([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  CheckSafeName(raw);

  // The sender's messages, and what the sender vouched for with a digest.
  std::string frames;
  std::set<std::string> digests;
  std::map<std::uint32_t, crypto::Sha256Hasher> sent;
  Input in{raw};
  for (int n = 0; n < 64 && !in.rest.empty(); ++n) {
    const std::uint8_t op = in.Byte();
    const std::uint32_t id = in.Byte() % 4;
    std::string payload;
    switch (op % 6) {
      case 0: {  // start: sizes below 255 as one byte, else eight
        const std::uint8_t small = in.Byte();
        std::uint64_t file_size = small;
        if (small == 255) {
          file_size = 0;
          for (char c : in.Bytes(8)) file_size = (file_size << 8) | static_cast<unsigned char>(c);
        }
        std::string_view name = in.Bytes(in.Byte());
        payload = Msg(tunnel::FileStart, U64(file_size) + std::string(name));
        sent[id] = crypto::Sha256Hasher();
        break;
      }
      case 1: {
        std::string_view chunk = in.Bytes(in.Byte());
        sent[id].Update(chunk);
        payload = Msg(tunnel::FileChunk, chunk);
        break;
      }
      case 2: {  // end with the digest of what was sent since the start
        std::string digest = sent[id].Final();
        sent[id] = crypto::Sha256Hasher();
        digests.insert(digest);
        payload = Msg(tunnel::FileEnd, digest);
        break;
      }
      case 3: {
        std::string digest(in.Bytes(in.Byte() % 40));
        digests.insert(digest);
        payload = Msg(tunnel::FileEnd, digest);
        break;
      }
      case 4:
        payload = Msg(tunnel::FileCancel, "");
        break;
      default:
        payload = std::string(in.Bytes(in.Byte()));
        break;
    }
    frames += fuzz::LinkFrame(tunnel::FrameFile, id, payload);
  }

  status::ByteCounters counters;
  status::Board board(&counters);
  Quiet handler;
  auto conn = std::make_shared<fuzz::BytesConn>(frames);
  {
    tunnel::MuxOptions options;
    options.board = &board;
    options.files.downloads = [] { return Dirs().downloads.string(); };
    auto mux = tunnel::NewMux(tunnel::NewLink(conn, {.counters = &counters}), handler, options);
    Error end = mux->Run(Context::Background());
    FUZZ_CHECK(Is(end, ErrEOF));
  }

  // The names the receiver reported as saved.
  std::set<std::string> accepted;
  const std::string out = conn->Written();
  std::string_view rest = out;
  while (rest.size() >= tunnel::kFrameHeaderSize) {
    const std::uint32_t n = fuzz::Be32(rest, 5);
    FUZZ_CHECK(rest.size() - tunnel::kFrameHeaderSize >= n);
    std::string_view p = rest.substr(tunnel::kFrameHeaderSize, n);
    if (rest[0] == tunnel::FrameFile && !p.empty() && p[0] == tunnel::FileAccepted) {
      FUZZ_CHECK(accepted.emplace(p.substr(1)).second);
    }
    rest.remove_prefix(tunnel::kFrameHeaderSize + n);
  }
  FUZZ_CHECK(rest.empty());

  std::set<std::string> found;
  for (const auto& entry : fs::directory_iterator(Dirs().downloads)) {
    const std::string name = entry.path().filename().string();
    FUZZ_CHECK(entry.is_regular_file() && !entry.is_symlink());
    FUZZ_CHECK(tunnel::IsPDF(name));
    FUZZ_CHECK(digests.contains(crypto::Sha256(ReadAll(entry.path()))));
    found.insert(name);
  }
  FUZZ_CHECK(found == accepted);
  // Nothing was written beside the downloads folder.
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(Dirs().root.Path())) ++entries;
  FUZZ_CHECK(entries == 1);

  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(Dirs().downloads, ec)) {
    fs::remove_all(entry.path(), ec);
  }
  return 0;
}
