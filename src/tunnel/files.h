// PDF transfer between the two sides over the multiplexer's link.
//
// A transfer is a sequence of file messages in frames of type FrameFile whose id is the
// transfer id; the receiver checks the SHA-256 of the whole file and answers with the saved name
// or a refusal. Progress and results appear as status::File entries on the board.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"

namespace velkaro::tunnel {

// The first byte of a FrameFile payload.
enum FileMessage : std::uint8_t {
  FileHello = 0,     // each side, once per multiplexer: "I can receive files"
  FileStart = 1,     // size (8 bytes), then the file name
  FileChunk = 2,     // the next bytes of the file
  FileEnd = 3,       // SHA-256 of the whole file
  FileCancel = 4,    // the sender gave up
  FileAccepted = 5,  // the name the receiver saved the file under
  FileRefused = 6,   // the reason, as text for the user
};

inline constexpr std::int64_t kMaxFileSize = 100 * 1024 * 1024;
// One chunk per frame, well below the frame limit so that other traffic keeps flowing.
inline constexpr std::size_t kFileChunkSize = 64 * 1024;
// How long a sender waits for the receiver's answer after the last chunk.
inline constexpr Duration kFileAckTimeout = std::chrono::seconds(60);
// Longest saved file name in bytes.
inline constexpr std::size_t kMaxFileNameBytes = 150;

extern const Error ErrNoPeer;   // "вторая сторона не подключена"
extern const Error ErrPeerOld;  // the other side runs a program without file transfer
extern const Error ErrNotPDF;   // "можно отправить только PDF"
extern const Error ErrAborted;  // "передача прервана"
extern const Error ErrTooBig;   // "файл больше 100 МБ"

struct FileOptions {
  // Folder for received files; empty: DownloadsFolder().
  std::function<std::string()> downloads = {};
  Duration ack_timeout = kFileAckTimeout;
};

// Sends a PDF of `size` bytes read from `reader` through the current file multiplexer (the one
// that started last and still runs); ErrNoPeer when there is none. Blocks until the receiver
// answered. Any thread except the multiplexer's own tasks.
Result<void> SendFile(const Context& ctx, std::string_view name, std::int64_t size,
                      std::istream& reader);

// The folder received files go to: the installed function's answer, else the user's downloads
// folder, else the temporary folder. Any thread.
std::string DownloadsFolder();
// Replaces the downloads-folder function (nullptr restores the default). Call at start, before
// any multiplexer runs.
void SetDownloadsFolder(std::function<std::string()> fn);

// The last path element of `name`, made safe to store: no control or reserved characters, no
// leading or trailing blanks, no trailing dots, at most 150 bytes, never a reserved device name
// or an empty stem.
std::string SafeFileName(std::string_view name);
// True when the extension is ".pdf" in any letter case.
bool IsPDF(std::string_view name);
// "12.5 КБ", "3.0 МБ".
std::string sizeText(std::int64_t bytes);

namespace detail {

struct Incoming;  // a file being received (files.cpp)

// The file-transfer state of one Mux.
struct FileState {
  FileState();
  ~FileState();

  // The other side announced that it takes files.
  std::atomic<bool> peer{false};

  // Guards `closed` and `acks`, which the reader task and the senders share.
  std::mutex mu;
  // Set when the Mux has ended: a sender that starts later must not wait for an answer.
  bool closed = false;
  // Outgoing transfer id -> where the receiver's answer goes (room for one).
  std::map<std::uint32_t, std::shared_ptr<Channel<Result<void>>>> acks;

  // Incoming transfer id -> its file. The reader task's alone.
  std::map<std::uint32_t, std::unique_ptr<Incoming>> in;
};

}  // namespace detail
}  // namespace velkaro::tunnel
