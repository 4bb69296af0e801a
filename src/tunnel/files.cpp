/*
 * Sends and receives PDF files over a tunnel multiplexer and shows each transfer on the status
 * board. The sender announces a transfer with FileStart (an 8-byte big-endian size, then the
 * name), streams FileChunk frames and ends with FileEnd carrying the SHA-256 of the content, then
 * waits for FileAccepted or FileRefused. The receiver writes the chunks to a hidden temporary file
 * in the downloads folder, checks size and hash at the end and links the file to a free name.
 * fileHello makes a multiplexer the current one, which SendFile uses, and fileShutdown clears it;
 * the waiting answers and the closed flag are guarded by files_->mu.
 */
#include "tunnel/files.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/random.h"
#include "base/time.h"
#include "base/utf8.h"
#include "crypto/hash.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "tunnel/mux.h"

namespace velkaro::tunnel {

namespace fs = std::filesystem;

const Error ErrNoPeer = Error::New("вторая сторона не подключена");
const Error ErrPeerOld =
    Error::New("у второй стороны старая версия программы: обновите её, чтобы передавать файлы");
const Error ErrNotPDF = Error::New("можно отправить только PDF");
const Error ErrAborted = Error::New("передача прервана");
// Integer division: the message gives the limit rounded down to whole mebibytes.
const Error ErrTooBig = Error::New(fmt::format("файл больше {} МБ", kMaxFileSize / (1024 * 1024)));

namespace {

// Texts of this module that are not error values.
constexpr std::string_view kEmptyFile = "файл пустой";
constexpr std::string_view kNoAck = "вторая сторона не подтвердила получение";
constexpr std::string_view kTooLong = "файл длиннее заявленного";
constexpr std::string_view kCorrupted = "файл пришёл повреждённым";
constexpr std::string_view kCanceled = "отправка отменена";
constexpr std::string_view kLinkLost = "связь прервалась";
constexpr std::string_view kNoName = "не удалось подобрать имя файла";

// Temporary files are hidden and carry a suffix no sender can choose (names must end in .pdf).
constexpr std::string_view kTempPrefix = ".velkaro-";
constexpr std::string_view kTempSuffix = ".part";

std::mutex g_current_mu;
// A weak pointer, so being current does not keep a multiplexer alive; g_current_mu guards it.
std::weak_ptr<Mux> g_current;  // the current file multiplexer

std::mutex g_downloads_mu;
// When set, it replaces the platform folder; it is copied under its mutex and called outside it.
std::function<std::string()> g_downloads;

std::atomic<std::uint32_t> g_transfer_id{0};

std::uint32_t NextTransferId() {
  // The counter wraps after 2^32 ids, so 0 can come round again; the loop skips it.
  std::uint32_t id = ++g_transfer_id;
  // 0 is the id of the announcement.
  while (id == 0) id = ++g_transfer_id;
  return id;
}

// Most significant digit first, since each remainder goes in at the front; e.g. 71 = 1*36+35 gives
// "1z". Zero gives "0" because the loop body runs once.
std::string Base36(std::uint64_t v) {
  constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[v % 36]);
    v /= 36;
  } while (v != 0);
  return out;
}

std::string TransferKey(std::string_view direction, std::uint32_t id) {
  // Direction, id and the clock in base 36, so an id that comes round again, or one from an
  // earlier run, still gets a different board key.
  return fmt::format("{}{}-{}", direction, id, Base36(static_cast<std::uint64_t>(NowNanos())));
}

// One byte holding the message type; onFile reads it back as payload[0].
std::string Msg(FileMessage m) { return std::string(1, static_cast<char>(m)); }

// Big-endian: the last byte gets the low 8 bits; e.g. 258 gives 00 00 00 00 00 00 01 02.
std::string PutU64(std::uint64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  return out;
}

// Reads the first 8 bytes as big-endian; callers check that 8 are there.
std::uint64_t GetU64(std::string_view p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// The system's words for an error number, starting in lower case like the rest of a sentence.
std::string ErrnoText(int err) {
  std::string text = std::generic_category().message(err);
  // Lowercases only an ASCII first letter; e.g. "No such file or directory" becomes "no such file
  // or directory".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

std::string CodeText(const std::error_code& ec) { return ErrnoText(ec.value()); }

// Stem and extension of a file name: the extension starts at the last dot after the last
// slash or backslash.
std::pair<std::string_view, std::string_view> SplitExt(std::string_view name) {
  // E.g. "x.tar.pdf" gives ("x.tar", ".pdf"); "a.b/c" has its last dot before the slash, so it has
  // no extension; ".pdf" has an empty stem.
  auto dot = name.find_last_of('.');
  auto slash = name.find_last_of("/\\");
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return {name, {}};
  }
  return {name.substr(0, dot), name.substr(dot)};
}

// Matches CON, PRN, AUX, NUL, COM1 to COM9 and LPT1 to LPT9 in any ASCII case; the stem is
// uppercased byte by byte.
bool IsReservedDeviceName(std::string_view stem) {
  std::string up;
  for (char c : stem) up += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL") return true;
  if (up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT"))) {
    return up[3] >= '1' && up[3] <= '9';
  }
  return false;
}

// Creates a new hidden temporary file in `dir`; never opens an existing one.
Result<std::pair<std::FILE*, std::string>> CreateTemp(const std::string& dir) {
  // Up to 100 random names: an existing name (EEXIST) means another try, and any other error ends
  // the search at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = (fs::path(dir) / fmt::format("{}{}{}", kTempPrefix,
                                                    RandomUint64() % 10000000000ULL, kTempSuffix))
                           .string();
    // x: fail instead of reusing a file that exists; e: programs we start do not inherit it.
    std::FILE* f = std::fopen(path.c_str(), "wbxe");
    if (f != nullptr) return std::pair{f, path};
    if (errno != EEXIST) return Fail(Errorf("open {}: {}", path, ErrnoText(errno)));
  }
  // All 100 names already existed.
  return Fail(Errorf("open {}: {}", dir, ErrnoText(EEXIST)));
}

}  // namespace

namespace detail {

// One transfer being received: declared size, bytes so far, the open temporary file, a running
// hash of the content and the board key. It owns the temporary file, so it cannot be copied, and
// its destruction removes the file unless save has cleared tmp.
struct Incoming {
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t got = 0;
  std::FILE* f = nullptr;
  std::string tmp;  // path of the temporary file; empty once it is gone or saved
  crypto::Sha256Hasher h;
  std::string key;

  Incoming() = default;
  Incoming(const Incoming&) = delete;
  Incoming& operator=(const Incoming&) = delete;
  // Whatever way a transfer ends without a save, its temporary file goes.
  ~Incoming() { discard(); }

  void discard() {
    if (f != nullptr) std::fclose(std::exchange(f, nullptr));
    if (!tmp.empty()) {
      std::error_code ec;
      fs::remove(tmp, ec);
      tmp.clear();
    }
  }

  // Moves the finished file to a free name beside the temporary file; returns its full path.
  Result<std::string> save() {
    // The file is closed before it is linked, so everything written is flushed; f is null
    // afterwards either way.
    if (std::fclose(std::exchange(f, nullptr)) != 0) {
      return Fail(Errorf("close {}: {}", tmp, ErrnoText(errno)));
    }
    const fs::path dir = fs::path(tmp).parent_path();
    auto [stem, ext] = SplitExt(name);
    // Tries the name, then "stem (1).ext" up to "stem (999).ext"; e.g. report.pdf, then report
    // (1).pdf.
    for (int n = 0; n < 1000; ++n) {
      std::string candidate = n == 0 ? name : fmt::format("{} ({}){}", stem, n, ext);
      fs::path target = dir / candidate;
      std::error_code ec;
      // symlink_status does not follow links, so a name held by any entry, a dangling link
      // included, is passed over.
      if (fs::exists(fs::symlink_status(target, ec))) continue;
      // A hard link, unlike a rename, never replaces a file that appeared since the check.
      fs::create_hard_link(tmp, target, ec);
      if (!ec) {
        // The new name now holds the content; the temporary name is removed and cleared, so the
        // destructor leaves the saved file alone.
        fs::remove(tmp, ec);
        tmp.clear();
        return target.string();
      }
      // Another file took the name between the check and the link: try the next one.
      if (ec == std::errc::file_exists) continue;
      // Folders without hard links (FAT drives): the plain rename.
      fs::rename(tmp, target, ec);
      if (ec) {
        Error cause = Errorf("rename {} {}: {}", tmp, target.string(), CodeText(ec));
        return Fail(Wrapf(cause, "не удалось сохранить: {}", cause));
      }
      tmp.clear();
      // Linux files have no zone mark; a received file is plain data in the user's folder.
      return target.string();
    }
    // All 1000 names were taken; the caller discards the temporary file.
    return Fail(std::string(kNoName));
  }
};

FileState::FileState() = default;
FileState::~FileState() = default;

}  // namespace detail

// --- Names and texts ---

std::string SafeFileName(std::string_view name) {
  // Only the part after the last slash or backslash is kept, so no folder part of the sender's
  // name survives; e.g. "a/b\c.pdf" gives "c.pdf".
  if (auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) {
    name = name.substr(slash + 1);
  }

  // Runes with their byte offsets in `out`, for trimming at both ends.
  std::string out;
  std::vector<std::pair<char32_t, std::size_t>> runes;
  // Invalid bytes become U+FFFD one byte at a time; C0 controls, DEL, C1 controls and <>:"|?*
  // become '_'; everything else is copied unchanged.
  for (std::size_t i = 0; i < name.size();) {
    auto [r, len] = DecodeRune(name.substr(i));
    std::size_t at = out.size();
    if (r == kInvalidRune) {
      r = 0xFFFD;
      len = 1;
      AppendUTF8(out, r);
    } else if (r < 32 || (r >= 127 && r <= 159) ||
               (r < 128 && std::string_view("<>:\"|?*").find(static_cast<char>(r)) !=
                               std::string_view::npos)) {
      r = '_';
      out += '_';
    } else {
      out.append(name.substr(i, len));
    }
    // Each rune records where its bytes start in out, so trimming can cut out at rune boundaries.
    runes.emplace_back(r, at);
    i += len;
  }

  // Unicode spaces are trimmed at both ends, then trailing dots and blanks; e.g. "  a.pdf. "
  // becomes "a.pdf".
  std::size_t first = 0;
  std::size_t last = runes.size();
  while (first < last && IsUnicodeSpace(runes[first].first)) ++first;
  while (last > first && IsUnicodeSpace(runes[last - 1].first)) --last;
  while (last > first && (runes[last - 1].first == '.' || runes[last - 1].first == ' ')) --last;
  // Rune indexes turn back into byte offsets; an index equal to the rune count means the end of
  // out.
  std::size_t begin = first < runes.size() ? runes[first].second : out.size();
  std::size_t end = last < runes.size() ? runes[last].second : out.size();
  out = out.substr(begin, end - begin);

  // Too long: the extension is kept when it is at most 10 bytes, and the rest is cut so that the
  // whole fits kMaxFileNameBytes.
  if (out.size() > kMaxFileNameBytes) {
    std::string_view ext = SplitExt(out).second;
    std::string kept = ext.size() <= 10 ? std::string(ext) : std::string();
    std::size_t cut = kMaxFileNameBytes - kept.size();
    // Step back over continuation bytes so that no character is left half.
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out = out.substr(0, cut) + kept;
  }

  std::string_view stem = SplitExt(out).first;
  // An empty stem or a device name gets a prefix; e.g. ".pdf" becomes "файл_.pdf" and "con.pdf"
  // becomes "файл_con.pdf".
  if (stem.empty() || IsReservedDeviceName(stem)) out = "файл_" + out;
  return out;
}

bool IsPDF(std::string_view name) {
  std::string_view ext = SplitExt(name).second;
  // Only a four-byte extension, compared without ASCII case: "X.PDF" passes, "x.pdfa" and "pdf" do
  // not.
  if (ext.size() != 4) return false;
  std::string lower;
  for (char c : ext) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  return lower == ".pdf";
}

std::string sizeText(std::int64_t bytes) {
  // One decimal place, in MiB from 1048576 bytes up, otherwise in KiB; e.g. 1536 gives "1.5 КБ"
  // and 3145728 gives "3.0 МБ".
  if (bytes >= 1048576) return fmt::format("{:.1f} МБ", static_cast<double>(bytes) / 1048576);
  return fmt::format("{:.1f} КБ", static_cast<double>(bytes) / 1024);
}

std::string DownloadsFolder() {
  std::function<std::string()> fn;
  {
    std::lock_guard lock(g_downloads_mu);
    fn = g_downloads;
  }
  if (fn) return fn();
  // Without an override: the platform's downloads folder, or the temporary folder when there is
  // none.
  return platform::DownloadsDir().value_or(platform::TempDir());
}

void SetDownloadsFolder(std::function<std::string()> fn) {
  std::lock_guard lock(g_downloads_mu);
  g_downloads = std::move(fn);
}

// --- The current file multiplexer ---

Result<void> SendFile(const Context& ctx, std::string_view name, std::int64_t size,
                      std::istream& reader) {
  MuxPtr mux;
  {
    std::lock_guard lock(g_current_mu);
    // The shared pointer is taken under the lock, so the multiplexer stays alive for the whole
    // send even if another one becomes current meanwhile.
    mux = g_current.lock();
  }
  if (!mux) return Fail(ErrNoPeer);
  return mux->SendFile(ctx, name, size, reader);
}

bool Mux::isCurrentFileMux() const {
  std::weak_ptr<const Mux> self = weak_from_this();
  std::lock_guard lock(g_current_mu);
  // When neither is owner_before the other, both share one control block, meaning this object is
  // the current multiplexer.
  return !g_current.owner_before(self) && !self.owner_before(g_current);
}

// --- Multiplexer side ---

void Mux::fileHello() {
  {
    // A new link: no waiting answers are kept, and sends may register again.
    std::lock_guard lock(files_->mu);
    files_->acks.clear();
    files_->closed = false;
  }
  // Incoming transfers are dropped; destroying each Incoming removes its temporary file.
  files_->in.clear();
  {
    std::lock_guard lock(g_current_mu);
    // This multiplexer becomes the one SendFile uses, replacing any earlier one.
    g_current = weak_from_this();
  }
  // The hello goes out on a task, so fileHello does not wait on the link; id 0 marks the
  // announcement.
  tasks_.Spawn([this] { (void)link_->Send(FrameFile, 0, Msg(FileHello)); });
}

void Mux::onFile(std::uint32_t id, std::string payload) {
  // The first byte is the message type and the rest is its body; unknown types are ignored as
  // well.
  if (payload.empty()) return;
  std::string_view rest = std::string_view(payload).substr(1);
  switch (static_cast<std::uint8_t>(payload[0])) {
    case FileHello:
      files_->peer = true;
      // Only the current multiplexer reports file support to the board.
      if (isCurrentFileMux()) board_->SetPeerFiles(true);
      return;
    case FileStart:
      fileStart(id, rest);
      return;
    case FileChunk:
      fileChunk(id, rest);
      return;
    case FileEnd:
      fileEnd(id, rest);
      return;
    case FileCancel:
      fileCancel(id);
      return;
    case FileAccepted:
      fileAnswer(id, true, rest);
      return;
    case FileRefused:
      fileAnswer(id, false, rest);
      return;
    default:
      return;
  }
}

void Mux::fileRefuse(std::uint32_t id, const std::string& key, const std::string& reason) {
  // Marks the transfer failed on the board, then sends the reason as FileRefused, which ends the
  // sender's wait in sendFile.
  board_->SetFile(key, [&](status::File& f) {
    f.State = "error";
    f.Error = reason;
  });
  (void)link_->Send(FrameFile, id, Msg(FileRefused), reason);
}

void Mux::fileStart(std::uint32_t id, std::string_view rest) {
  // The 8-byte size is required; a second FileStart for an id already being received is ignored.
  if (rest.size() < 8 || files_->in.contains(id)) return;
  const std::uint64_t size = GetU64(rest);
  // The board's int64 size cannot hold larger values, so those are shown as the int64 maximum.
  const std::int64_t shown =
      size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
          ? std::numeric_limits<std::int64_t>::max()
          : static_cast<std::int64_t>(size);
  std::string name = SafeFileName(rest.substr(8));
  std::string key = TransferKey("in", id);
  // The transfer appears on the board before the checks, so a refused one is shown with its name
  // and reason.
  board_->SetFile(key, [&](status::File& f) {
    f.In = true;
    f.Name = name;
    f.Size = shown;
    f.State = "active";
  });
  if (!IsPDF(name)) return fileRefuse(id, key, ErrNotPDF.Message());
  if (size > static_cast<std::uint64_t>(kMaxFileSize))
    return fileRefuse(id, key, ErrTooBig.Message());

  // A downloads function in this multiplexer's options takes precedence over the process-wide
  // folder.
  std::string dir = options_.files.downloads ? options_.files.downloads() : DownloadsFolder();
  (void)platform::MkdirAll(dir, 0755);
  // A folder that could not be made shows up as this creation's error.
  auto tmp = CreateTemp(dir);
  if (!tmp) {
    return fileRefuse(id, key, "не удалось создать файл в «Загрузках»: " + tmp.error().Message());
  }
  auto in = std::make_unique<detail::Incoming>();
  in->f = tmp->first;
  in->tmp = tmp->second;
  in->name = name;
  in->size = size;
  in->key = key;
  Log("Принимаем файл «{}» ({})", name, sizeText(shown));
  // From here on, chunks with this id are written to the file.
  files_->in.emplace(id, std::move(in));
}

void Mux::fileReject(std::uint32_t id, const std::string& reason) {
  auto it = files_->in.find(id);
  if (it == files_->in.end()) return;
  // Taken out of the map before the refusal, so later frames for this id are ignored.
  std::unique_ptr<detail::Incoming> in = std::move(it->second);
  files_->in.erase(it);
  in->discard();
  fileRefuse(id, in->key, reason);
}

void Mux::fileChunk(std::uint32_t id, std::string_view rest) {
  auto it = files_->in.find(id);
  if (it == files_->in.end()) return;
  detail::Incoming& in = *it->second;
  // Counting before writing catches a sender going past its declared size; e.g. size 10 with 8
  // received, a 4-byte chunk makes 12 and rejects the transfer.
  in.got += rest.size();
  if (in.got > in.size) return fileReject(id, std::string(kTooLong));
  in.h.Update(rest);
  if (std::fwrite(rest.data(), 1, rest.size(), in.f) != rest.size()) {
    return fileReject(id, "не удалось записать: " + ErrnoText(errno));
  }
  const auto got = static_cast<std::int64_t>(in.got);
  board_->SetFile(in.key, [&](status::File& f) { f.Done = got; });
}

void Mux::fileEnd(std::uint32_t id, std::string_view rest) {
  auto it = files_->in.find(id);
  if (it == files_->in.end()) return;
  detail::Incoming& in = *it->second;
  // Both the byte count and the SHA-256 of all chunks must match; FileEnd's body is the sender's
  // hash.
  if (in.got != in.size || in.h.Final() != rest) return fileReject(id, std::string(kCorrupted));

  std::unique_ptr<detail::Incoming> done = std::move(it->second);
  files_->in.erase(it);
  auto path = done->save();
  if (!path) {
    // save can fail after the close; discard removes the temporary file and the sender gets save's
    // message.
    done->discard();
    return fileRefuse(id, done->key, path.error().Message());
  }
  std::string saved_name = fs::path(*path).filename().string();
  Log("Получен файл «{}» ({}), сохранён: {}", done->name,
      sizeText(static_cast<std::int64_t>(done->size)), *path);
  board_->SetFile(done->key, [&](status::File& f) {
    f.State = "done";
    f.Path = *path;
    // The sender is told the name actually used, which may carry a numbered suffix.
    f.Name = saved_name;
  });
  (void)link_->Send(FrameFile, id, Msg(FileAccepted), saved_name);
}

void Mux::fileCancel(std::uint32_t id) {
  // The sender gave up: the partial file is removed and the transfer shown as cancelled, with no
  // answer sent.
  auto it = files_->in.find(id);
  if (it == files_->in.end()) return;
  std::unique_ptr<detail::Incoming> in = std::move(it->second);
  files_->in.erase(it);
  in->discard();
  board_->SetFile(in->key, [&](status::File& f) {
    f.State = "error";
    f.Error = kCanceled;
  });
}

void Mux::fileAnswer(std::uint32_t id, bool accepted, std::string_view rest) {
  std::shared_ptr<Channel<Result<void>>> ack;
  {
    std::lock_guard lock(files_->mu);
    // Removed under the lock before answering, so each answer reaches at most one waiter; an id
    // already answered or given up is ignored.
    auto it = files_->acks.find(id);
    if (it == files_->acks.end()) return;
    ack = std::move(it->second);
    files_->acks.erase(it);
  }
  if (accepted) {
    // The channel holds one value and this entry is answered only once, so TrySend does not wait.
    ack->TrySend(Result<void>());
  } else {
    ack->TrySend(Fail(std::string(rest)));
  }
}

void Mux::fileShutdown() {
  bool was_current = false;
  {
    std::lock_guard lock(g_current_mu);
    std::weak_ptr<const Mux> self = weak_from_this();
    // The slot is cleared only while it still holds this multiplexer, so a newer link's fileHello
    // stays in force.
    if (!g_current.owner_before(self) && !self.owner_before(g_current)) {
      g_current.reset();
      was_current = true;
    }
  }
  if (was_current) board_->SetPeerFiles(false);

  // Every unfinished incoming file is removed and shown as lost.
  for (auto& [id, in] : files_->in) {
    in->discard();
    board_->SetFile(in->key, [&](status::File& f) {
      f.State = "error";
      f.Error = kLinkLost;
    });
  }
  files_->in.clear();

  std::lock_guard lock(files_->mu);
  // Once closed is set, sendFile registers nothing new, and each sender still waiting gets
  // ErrAborted.
  files_->closed = true;
  for (auto& [id, ack] : files_->acks) ack->TrySend(Fail(ErrAborted));
  files_->acks.clear();
}

// --- Sending ---

bool Mux::PeerFiles() const { return files_->peer; }

Result<void> Mux::SendFile(const Context& ctx, std::string_view name_in, std::int64_t size,
                           std::istream& reader) {
  // The same name rules as the receiver's, so the sender sees these refusals before anything goes
  // over the link.
  std::string name = SafeFileName(name_in);
  if (!IsPDF(name)) return Fail(ErrNotPDF);
  if (size < 1) return Fail(std::string(kEmptyFile));
  if (size > kMaxFileSize) return Fail(ErrTooBig);
  // peer is set only by the other side's FileHello.
  if (!files_->peer) return Fail(ErrPeerOld);

  const std::uint32_t id = NextTransferId();
  const std::string key = TransferKey("out", id);
  board_->SetFile(key, [&](status::File& f) {
    f.Name = name;
    f.Size = size;
    f.State = "active";
  });
  auto sent = sendFile(ctx, id, key, size, name, reader);
  if (!sent) {
    board_->SetFile(key, [&](status::File& f) {
      f.State = "error";
      f.Error = sent.error().Message();
    });
    Log("Файл «{}» не отправлен: {}", name, sent.error());
    return sent;
  }
  board_->SetFile(key, [&](status::File& f) { f.State = "done"; });
  Log("Файл «{}» ({}) доставлен второй стороне", name, sizeText(size));
  return {};
}

Result<void> Mux::sendFile(const Context& ctx, std::uint32_t id, const std::string& key,
                           std::int64_t size, const std::string& name, std::istream& reader) {
  // Capacity one: the single answer for this id.
  auto ack = std::make_shared<Channel<Result<void>>>(1);
  {
    std::lock_guard lock(files_->mu);
    // The link has already ended: nobody would ever answer.
    if (files_->closed) return Fail(ErrNoPeer);
    files_->acks[id] = ack;
  }
  // Removes this send's entry on every return, and only while it is still its own, so a late
  // answer finds no waiter.
  struct Unregister {
    detail::FileState& st;
    std::uint32_t id;
    const std::shared_ptr<Channel<Result<void>>>& ack;
    ~Unregister() {
      std::lock_guard lock(st.mu);
      auto it = st.acks.find(id);
      if (it != st.acks.end() && it->second == ack) st.acks.erase(it);
    }
  } unregister{*files_, id, ack};

  // FileStart's body: the 8-byte big-endian size, then the name.
  if (!link_->Send(FrameFile, id, Msg(FileStart), PutU64(static_cast<std::uint64_t>(size)), name)) {
    return Fail(ErrNoPeer);
  }

  crypto::Sha256Hasher hash;
  std::string buf(kFileChunkSize, '\0');
  std::int64_t sent = 0;
  while (sent < size) {
    // An answer before the end: a refusal carries the receiver's reason, and an acceptance this
    // early counts as aborted.
    if (auto answer = ack->TryRecv()) {
      if (!*answer) return Fail(answer->error());
      return Fail(ErrAborted);  // accepted before the whole file was sent
    }
    // Cancelling tells the receiver to drop its partial file.
    if (ctx.Done()) {
      (void)link_->Send(FrameFile, id, Msg(FileCancel));
      return Fail(ErrAborted);
    }
    // Chunks of kFileChunkSize with a shorter last one; e.g. a size of 2.5 chunks is sent as two
    // full chunks and one half.
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(kFileChunkSize), size - sent));
    reader.read(buf.data(), static_cast<std::streamsize>(want));
    const auto got = static_cast<std::size_t>(reader.gcount());
    // A stream shorter than the declared size cancels the transfer: 0 bytes read is EOF, a partial
    // read an unexpected EOF.
    if (got != want) {
      (void)link_->Send(FrameFile, id, Msg(FileCancel));
      Error cause =
          reader.bad() ? Error("input/output error") : (got == 0 ? ErrEOF : ErrUnexpectedEOF);
      return Fail(Wrapf(cause, "не удалось прочитать файл: {}", cause));
    }
    std::string_view chunk(buf.data(), got);
    hash.Update(chunk);
    // The link broke in the middle of the file: to the user this transfer was cut short.
    if (!link_->Send(FrameFile, id, Msg(FileChunk), chunk)) return Fail(ErrAborted);
    sent += static_cast<std::int64_t>(got);
    board_->SetFile(key, [&](status::File& f) { f.Done = sent; });
  }
  if (!link_->Send(FrameFile, id, Msg(FileEnd), hash.Final())) return Fail(ErrAborted);

  // Waits at most ack_timeout after FileEnd for the receiver's verdict.
  auto [wait_ctx, cancel] = WithTimeout(ctx, options_.files.ack_timeout);
  auto answer = ack->Recv(wait_ctx);
  cancel();
  if (!answer) {
    // The caller's context ended: aborted; otherwise the timeout ran out with no acknowledgement.
    if (ctx.Done()) return Fail(ErrAborted);
    return Fail(std::string(kNoAck));
  }
  // Success on acceptance, otherwise the receiver's reason for refusing.
  return *answer;
}

}  // namespace velkaro::tunnel
