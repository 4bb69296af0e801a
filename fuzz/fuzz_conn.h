// Connections and helpers shared by the fuzz targets.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/conn.h"

namespace velkaro::fuzz {

// Aborts with a message: an invariant of the code under test does not hold. Unlike assert it
// stays on in release builds.
#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

// A connection whose peer sent `input` and then ended the stream. Reads never wait: they hand
// out the input in pieces of at most `piece` bytes and then report EOF, so a reader that runs
// to the end of the stream finishes as soon as the bytes are used up. Writes are kept.
// Thread rules: one reader; Write, Close and the deadline setters from any thread.
class BytesConn : public net::Conn {
 public:
  explicit BytesConn(std::string_view input, std::size_t piece = 4096)
      : input_(input), piece_(std::max<std::size_t>(piece, 1)) {}

  Result<std::size_t> Read(std::span<char> buf) override {
    if (closed_) return Fail(ErrClosed);
    if (pos_ == input_.size()) return Fail(ErrEOF);
    std::size_t n = std::min({buf.size(), piece_, input_.size() - pos_});
    std::memcpy(buf.data(), input_.data() + pos_, n);
    pos_ += n;
    return n;
  }

  Result<void> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(ErrClosed);
    written_.append(data);
    return {};
  }

  void Close() override { closed_ = true; }
  void SetReadDeadline(net::Deadline) override {}
  void SetWriteDeadline(net::Deadline) override {}
  std::string RemoteAddr() const override { return "fuzz:peer"; }
  std::string LocalAddr() const override { return "fuzz:local"; }

  // What was written so far. Call once the writers have stopped.
  std::string Written() {
    std::lock_guard lock(mu_);
    return written_;
  }

 private:
  const std::string_view input_;
  const std::size_t piece_;
  std::size_t pos_ = 0;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::string written_;
};

// One link frame as it travels: header of type, id and length, then the payload.
inline std::string LinkFrame(std::uint8_t type, std::uint32_t id, std::string_view payload) {
  std::string out;
  out += static_cast<char>(type);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(id >> shift);
  const auto n = static_cast<std::uint32_t>(payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(n >> shift);
  out.append(payload);
  return out;
}

inline std::uint32_t Be32(std::string_view b, std::size_t i) {
  return (std::uint32_t{static_cast<unsigned char>(b[i])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(b[i + 1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(b[i + 2])} << 8) |
         std::uint32_t{static_cast<unsigned char>(b[i + 3])};
}

// A fresh folder under the temporary folder, removed with everything in it when the object
// goes (a function-local static goes at the fuzzer's exit).
class TempFolder {
 public:
  explicit TempFolder(std::string_view prefix) {
    std::string templ =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    FUZZ_CHECK(mkdtemp(templ.data()) != nullptr);
    path_ = templ;
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& Path() const { return path_; }

  // Empties the folder, keeping it.
  void Clear() const {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(path_, ec)) {
      std::filesystem::remove_all(entry.path(), ec);
    }
  }

 private:
  std::filesystem::path path_;
};

}  // namespace velkaro::fuzz
