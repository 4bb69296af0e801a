/*
 * Tests PDF file transfer through the tunnel multiplexer at three levels: the name and size
 * helpers alone, whole transfers between two multiplexers, and one side driven frame by frame.
 * FilePair runs sender A and receiver B as real Mux objects whose links meet in two relay tasks,
 * so a test can read, alter or cut each A-to-B frame through its hook. ReceiverTest and the
 * SenderTest cases use a MuxRig instead, whose far end writes FileStart, FileChunk and FileEnd
 * frames by hand and reads back the answers. Results are checked on three fronts: each side's
 * status board, the downloads folder including leftover ".velkaro-" temporaries, and the captured
 * log lines.
 */
#include "tunnel/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/hash.h"
#include "harness.h"
#include "tunnel/mux.h"

namespace velkaro::tunnel {
namespace {

using namespace std::chrono_literals;
using namespace harness;
namespace fs = std::filesystem;

// Produces deterministic pseudo-random bytes from a linear congruential step, keeping bits 16 to
// 23 of each state. The same size and seed always give the same bytes, so what the sender sent and
// what the receiver wrote can be compared exactly. Zero bytes occur too.
std::string Content(std::size_t n, unsigned seed = 1) {
  std::string out(n, '\0');
  unsigned x = seed;
  for (auto& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return out;
}

// Reads the whole file in binary mode; a file that cannot be opened reads as an empty string.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Encodes v as 8 big-endian bytes, filling from the last byte backwards. For example, 10 becomes
// seven zero bytes followed by 0x0A. This is the size field of a FileStart message, as
// WireFormOfATransfer checks.
std::string Be64(std::uint64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<char>(v & 0xff);
  return out;
}

// The one-byte message type that begins every FrameFile payload.
std::string Msg(FileMessage m) { return std::string(1, static_cast<char>(m)); }

// The receiver writes into temporaries whose names start with ".velkaro-". This returns true when
// none are left in the folder.
bool NoTempFiles(const TempDir& dir) {
  for (const auto& name : dir.List()) {
    if (name.starts_with(".velkaro-")) return false;
  }
  return true;
}

// The board's file list, or an empty list when the board holds none yet.
std::vector<status::File> Files(const status::Board& board) {
  auto files = board.Get().first.Files;
  return files ? *files : std::vector<status::File>{};
}

// An input that runs `hook` with the number of bytes handed out so far after every read.
class HookedBuf : public std::stringbuf {
 public:
  // The data is readable only, like an input file.
  HookedBuf(std::string data, std::function<void(std::streamsize)> hook)
      : std::stringbuf(std::move(data), std::ios::in), hook_(std::move(hook)) {}

 protected:
  // std::istream::read goes through sgetn into this override, so the hook runs once per bulk read
  // with the running total of bytes handed out.
  std::streamsize xsgetn(char* s, std::streamsize n) override {
    auto got = std::stringbuf::xsgetn(s, n);
    total_ += got;
    hook_(total_);
    return got;
  }

 private:
  std::function<void(std::streamsize)> hook_;
  std::streamsize total_ = 0;
};

// Two multiplexers, A (sender) and B (receiver), joined through a relay of frames that the
// test may inspect, change or cut. Each side has its own board and downloads folder.
class FilePair {
 public:
  // Called for every frame from A to B; false cuts the link.
  using Hook = std::function<bool(Frame&)>;

  // Each side's near pipe end goes to its Mux, and the relay ends go to the Forward tasks. An
  // hour-long ping interval keeps pings from firing during a test. B's downloads folder defaults
  // to b_dir only when the caller gave none. The constructor returns only once both sides report
  // that the peer supports files, so every test starts after that exchange.
  explicit FilePair(Hook hook = nullptr, MuxOptions b_options = {}) : hook_(std::move(hook)) {
    LinkOptions lo{.read_timeout = kPatience, .write_timeout = kPatience, .counters = &counters};
    auto [a_near, a_relay] = test::PipePair();
    auto [b_near, b_relay] = test::PipePair();
    ra_ = NewLink(a_relay, lo);
    rb_ = NewLink(b_relay, lo);
    a = NewMux(NewLink(a_near, lo), ha_,
               {.ping_interval = 1h, .board = &a_board, .files = {.downloads = [this] {
                                                          return a_dir.str();
                                                        }}});
    if (!b_options.files.downloads) b_options.files.downloads = [this] { return b_dir.str(); };
    b_options.ping_interval = 1h;
    b_options.board = &b_board;
    b = NewMux(NewLink(b_near, lo), hb_, std::move(b_options));

    // One cancel ends both Run calls and is used by Stop.
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    tasks_.Spawn([this, ctx = ctx] {
      (void)a->Run(ctx);
      // Set only after A's Run has returned; LinkLossEndsBothSides waits for it before sending
      // again.
      a_ended = true;
    });
    tasks_.Spawn([this, ctx = ctx] { (void)b->Run(ctx); });
    // The hook sees only frames from A to B; answers from B to A pass unchanged.
    tasks_.Spawn([this] { Forward(ra_, rb_, hook_); });
    tasks_.Spawn([this] { Forward(rb_, ra_, nullptr); });
    EXPECT_TRUE(Eventually([&] { return a->PeerFiles() && b->PeerFiles(); }));
  }
  ~FilePair() { Stop(); }

  // Cancels both multiplexers, then waits for all four tasks. The destructor calls this too.
  void Stop() {
    cancel_();
    tasks_.Wait();
  }

  Result<void> Send(const std::string& name, const std::string& data,
                    const Context& ctx = Context::Background()) {
    // The declared size is the exact length of the data.
    std::istringstream in(data);
    return a->SendFile(ctx, name, static_cast<std::int64_t>(data.size()), in);
  }

  TempDir a_dir, b_dir;
  status::ByteCounters counters;
  status::Board a_board{&counters}, b_board{&counters};
  MuxPtr a, b;
  std::atomic<bool> a_ended{false};

 private:
  // Copies frames until a receive fails, the hook says no, or a send fails. It then closes both
  // relay links, so a cut in one direction also ends the other and each Mux loses its link.
  void Forward(const LinkPtr& from, const LinkPtr& to, const Hook& hook) {
    for (;;) {
      auto f = from->Recv();
      if (!f) break;
      if (hook && !hook(*f)) break;
      if (!to->Send(f->type, f->id, f->payload)) break;
    }
    ra_->Close();
    rb_->Close();
  }

  Hook hook_;
  RecordingHandler ha_, hb_;
  LinkPtr ra_, rb_;
  CancelFunc cancel_;
  TaskGroup tasks_;
};

// --- Names and texts ---

TEST(FileNames, SafeFileName) {
  // 200 one-byte letters, used for the length limit.
  const std::string long_stem(200, 'a');
  // 100 two-byte letters, 200 bytes in all, used to test cuts that fall inside a letter.
  const std::string cyr_stem = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "ж";  // 2 bytes each
    return s;
  }();
  struct Case {
    std::string in;
    std::string want;
  };
  // The rules shown by these cases are: only the last path component is kept; reserved characters
  // and controls, including C1 controls, become "_"; invalid UTF-8 becomes U+FFFD; spaces,
  // including the no-break and ideographic ones, are trimmed, and so are trailing dots. An empty
  // result, or a bare reserved device stem, gets the "файл_" prefix; COM10, CONSOLE and NUL.tar do
  // not. The stem is cut so the whole name fits in 150 bytes. With a long extension only 150 bytes
  // of stem remain. "x" plus the Cyrillic stem keeps 1 + 144 bytes, because 145 would split a
  // letter.
  const std::vector<Case> cases = {
      {"report.pdf", "report.pdf"},
      {"C:\\Users\\me\\Desktop\\отчёт.PDF", "отчёт.PDF"},
      {"/home/me/../etc/passwd.pdf", "passwd.pdf"},
      {"mixed/sep\\name.pdf", "name.pdf"},
      {"a<b>c:d\"e|f?g*h.pdf", "a_b_c_d_e_f_g_h.pdf"},
      {std::string("tab\there\x01\x7f.pdf"), "tab_here__.pdf"},
      {"c1\xc2\x85\xc2\x9f"
       "end.pdf",
       "c1__end.pdf"},  // C1 controls
      {"bad\xff"
       "byte.pdf",
       "bad\xef\xbf\xbd"
       "byte.pdf"},
      {"  \xc2\xa0spaced.pdf \xe3\x80\x80", "spaced.pdf"},
      {"dots.pdf. . ", "dots.pdf"},
      {"", "файл_"},
      {"..", "файл_"},
      {"dir/", "файл_"},
      {".pdf", "файл_.pdf"},
      {"NUL.pdf", "файл_NUL.pdf"},
      {"nul", "файл_nul"},
      {"Com1.PDF", "файл_Com1.PDF"},
      {"lpt9.pdf", "файл_lpt9.pdf"},
      {"COM10.pdf", "COM10.pdf"},
      {"CONSOLE.pdf", "CONSOLE.pdf"},
      {"NUL.tar.pdf", "NUL.tar.pdf"},
      {long_stem + ".pdf", std::string(146, 'a') + ".pdf"},
      {long_stem + ".verylongextension", std::string(150, 'a')},
      {cyr_stem + "x.pdf", cyr_stem.substr(0, 146) + ".pdf"},
      // The cut falls inside a two-byte letter, which goes as a whole.
      {cyr_stem + "xy.pdf", cyr_stem.substr(0, 146) + ".pdf"},
      {"x" + cyr_stem + ".pdf", "x" + cyr_stem.substr(0, 144) + ".pdf"},
  };
  for (const auto& c : cases) {
    // PrintToString shows the input with escapes, so failures on control bytes stay readable.
    EXPECT_EQ(SafeFileName(c.in), c.want) << testing::PrintToString(c.in);
  }
}

TEST(FileNames, IsPDFAndSizeText) {
  // Matching is on a case-insensitive ".pdf" suffix of the whole string, so ".pdf" alone counts,
  // but a trailing space or anything after the suffix does not.
  for (const char* yes : {"a.pdf", "A.PDF", "x.Pdf", "файл.pdf", ".pdf", "a.b.pdf"}) {
    EXPECT_TRUE(IsPDF(yes)) << yes;
  }
  for (const char* no : {"pdf", "a.pdf.exe", "a.pdfx", "a.pd", "a", "", "dir.pdf/x", "a.pdf "}) {
    EXPECT_FALSE(IsPDF(no)) << no;
  }
  // Sizes below 1048576 are shown in КБ with one decimal, so 1048575 rounds up to "1024.0 КБ".
  // From 1048576 on they are shown in МБ.
  const std::vector<std::pair<std::int64_t, std::string>> sizes = {
      {0, "0.0 КБ"},          {1, "0.0 КБ"},       {1536, "1.5 КБ"},
      {1048575, "1024.0 КБ"}, {1048576, "1.0 МБ"}, {104857600, "100.0 МБ"},
  };
  for (const auto& [bytes, want] : sizes) EXPECT_EQ(sizeText(bytes), want) << bytes;
  EXPECT_EQ(ErrTooBig.Message(), "файл больше 100 МБ");
}

// --- Whole transfers ---

TEST(FileTransfer, SavesUnderUniqueNamesAndReports) {
  LogCapture log;
  FilePair pair;
  // A link that points nowhere still takes the name.
  fs::create_symlink(pair.b_dir.path() / "missing-target", pair.b_dir.path() / "plan.pdf");

  const std::string data = Content(200 * 1024 + 1);  // four chunks
  // Three sends under one name are stored as report.pdf, report (1).pdf and report (2).pdf.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pair.Send("report.pdf", data)) << i;
  ASSERT_TRUE(pair.Send("plan.pdf", "%PDF-1.4"));

  // The list is compared in sorted order.
  EXPECT_EQ(pair.b_dir.List(),
            (std::vector<std::string>{"plan (1).pdf", "plan.pdf", "report (1).pdf",
                                      "report (2).pdf", "report.pdf"}));
  for (const char* name : {"report.pdf", "report (1).pdf", "report (2).pdf"}) {
    EXPECT_TRUE(ReadAll(pair.b_dir.path() / name) == data) << name;
  }
  EXPECT_EQ(ReadAll(pair.b_dir.path() / "plan (1).pdf"), "%PDF-1.4");
  EXPECT_TRUE(fs::is_symlink(pair.b_dir.path() / "plan.pdf"));

  // Both boards list transfers in the order they were sent; the fourth entry is the 8-byte
  // "%PDF-1.4".
  auto out = Files(pair.a_board);
  auto in = Files(pair.b_board);
  ASSERT_EQ(out.size(), 4u);
  ASSERT_EQ(in.size(), 4u);
  const std::vector<std::string> saved = {"report.pdf", "report (1).pdf", "report (2).pdf",
                                          "plan (1).pdf"};
  for (std::size_t i = 0; i < 4; ++i) {
    const std::int64_t size = i < 3 ? static_cast<std::int64_t>(data.size()) : 8;
    EXPECT_TRUE(out[i].Key.starts_with("out")) << out[i].Key;
    EXPECT_FALSE(out[i].In);
    EXPECT_EQ(out[i].State, "done");
    EXPECT_EQ(out[i].Size, size);
    EXPECT_EQ(out[i].Done, size);
    EXPECT_TRUE(in[i].Key.starts_with("in")) << in[i].Key;
    EXPECT_TRUE(in[i].In);
    EXPECT_EQ(in[i].State, "done");
    EXPECT_EQ(in[i].Name, saved[i]);
    EXPECT_EQ(in[i].Done, size);
    EXPECT_EQ(in[i].Path, (pair.b_dir.path() / saved[i]).string());
    EXPECT_EQ(in[i].Error, "");
  }
  // Transfer ids grow, so keys never repeat.
  EXPECT_NE(out[0].Key, out[1].Key);

  // 204801 bytes is shown as "200.0 КБ". The "received" line is checked for the last name only,
  // but the "accepting" and "delivered" lines once per send.
  EXPECT_EQ(log.Count("Принимаем файл «report.pdf» (200.0 КБ)"), 3);
  EXPECT_TRUE(log.Has("Получен файл «report.pdf» (200.0 КБ), сохранён: " +
                      (pair.b_dir.path() / "report (2).pdf").string()));
  EXPECT_EQ(log.Count("Файл «report.pdf» (200.0 КБ) доставлен второй стороне"), 3);
  EXPECT_TRUE(NoTempFiles(pair.b_dir));
}

TEST(FileTransfer, OddNamesArriveCleaned) {
  FilePair pair;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\Docs\\<отчёт>|v2?.PDF", "_отчёт__v2_.PDF"},
      {"NUL.pdf", "файл_NUL.pdf"},
      {"../../.bashrc.pdf", ".bashrc.pdf"},
      {"  spaced.pdf  ", "spaced.pdf"},
  };
  for (const auto& [sent, stored] : cases) {
    ASSERT_TRUE(pair.Send(sent, "data")) << sent;
    EXPECT_TRUE(fs::exists(pair.b_dir.path() / stored)) << stored;
    // The cleaned name reaches the sender's board too, so the receiver's stored name travels back
    // in its answer.
    EXPECT_EQ(Files(pair.a_board).back().Name, stored);
  }
  // One file per case: no name overwrote another.
  EXPECT_EQ(pair.b_dir.List().size(), cases.size());
}

TEST(FileTransfer, SenderRefusesBeforeAnythingIsSent) {
  FilePair pair;
  struct Case {
    std::string name;
    std::int64_t size;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"notes.txt", 10, "можно отправить только PDF"},
      {"notes", 10, "можно отправить только PDF"},
      {"a.pdf", 0, "файл пустой"},
      {"a.pdf", -1, "файл пустой"},
      {"a.pdf", kMaxFileSize + 1, "файл больше 100 МБ"},
  };
  // Each refusal happens on A before any frame is sent, so neither board gains an entry. A
  // negative size counts as empty.
  for (const auto& c : cases) {
    std::istringstream in("irrelevant");
    auto r = pair.a->SendFile(Context::Background(), c.name, c.size, in);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  EXPECT_TRUE(Files(pair.a_board).empty());
  EXPECT_TRUE(Files(pair.b_board).empty());
  std::istringstream in("x");
  // The refusal can also be matched with Is against ErrNotPDF, not only by its text.
  EXPECT_TRUE(Is(pair.a->SendFile(Context::Background(), "a.txt", 1, in).error(), ErrNotPDF));
}

TEST(FileTransfer, ReceiverRefusalReachesTheSender) {
  TempDir blocker;
  // A regular file stands where a folder is needed, so B cannot create its downloads folder
  // beneath it.
  std::ofstream(blocker.path() / "file") << "not a folder";
  MuxOptions b_options;
  b_options.files.downloads = [&] { return (blocker.path() / "file" / "Downloads").string(); };
  FilePair pair(nullptr, b_options);

  auto r = pair.Send("report.pdf", Content(300 * 1024));
  ASSERT_FALSE(r);
  const std::string text = r.error().Message();
  // B's refusal text reaches A verbatim, and both boards record the same text.
  EXPECT_TRUE(text.starts_with("не удалось создать файл в «Загрузках»: ")) << text;
  auto out = Files(pair.a_board);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].State, "error");
  EXPECT_EQ(out[0].Error, text);
  ASSERT_TRUE(Eventually([&] { return Files(pair.b_board).size() == 1; }));
  EXPECT_EQ(Files(pair.b_board)[0].Error, text);
}

TEST(FileTransfer, CorruptionIsDetectedOnBothSides) {
  bool flipped = false;
  // Runs on the relay task only. It flips one bit in the first chunk; index 0 of the payload is
  // the message byte, so index 100 is data. The digest at the end then no longer matches.
  FilePair pair([&](Frame& f) {
    if (f.type == FrameFile && f.payload[0] == FileChunk && !flipped) {
      f.payload[100] ^= 1;
      flipped = true;
    }
    return true;
  });
  auto r = pair.Send("scan.pdf", Content(100 * 1024));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "файл пришёл повреждённым");
  EXPECT_EQ(Files(pair.a_board)[0].Error, "файл пришёл повреждённым");
  auto in = Files(pair.b_board);
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].State, "error");
  EXPECT_EQ(in[0].Error, "файл пришёл повреждённым");
  // The damaged file is not kept in B's folder.
  EXPECT_TRUE(pair.b_dir.List().empty());
}

TEST(FileTransfer, CancelledSenderLeavesNothingBehind) {
  LogCapture log;
  FilePair pair;
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The hook cancels the context after the first read from the input.
  HookedBuf buf(Content(5 * kFileChunkSize), [&](std::streamsize) { cancel(); });
  std::istream in(&buf);
  auto r = pair.a->SendFile(ctx, "big.pdf", 5 * kFileChunkSize, in);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrAborted));
  EXPECT_EQ(r.error().Message(), "передача прервана");
  EXPECT_TRUE(log.Has("Файл «big.pdf» не отправлен: передача прервана"));
  ASSERT_TRUE(Eventually([&] {
    auto in = Files(pair.b_board);
    return in.size() == 1 && in[0].State == "error";
  }));
  // B records its own wording for a cancelled send. It holds exactly one chunk, which A had
  // already sent when the cancel took effect.
  EXPECT_EQ(Files(pair.b_board)[0].Error, "отправка отменена");
  EXPECT_EQ(Files(pair.b_board)[0].Done, static_cast<std::int64_t>(kFileChunkSize));
  EXPECT_TRUE(pair.b_dir.List().empty());
}

TEST(FileTransfer, ShortInputCancelsTheTransfer) {
  FilePair pair;
  std::istringstream in(Content(kFileChunkSize + 10));
  // The input holds one chunk plus 10 bytes but declares three chunks, so the second read comes up
  // short.
  auto r = pair.a->SendFile(Context::Background(), "short.pdf", 3 * kFileChunkSize, in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "не удалось прочитать файл: unexpected EOF");
  EXPECT_TRUE(Is(r.error(), ErrUnexpectedEOF));
  ASSERT_TRUE(Eventually([&] {
    auto in = Files(pair.b_board);
    return in.size() == 1 && in[0].State == "error";
  }));
  EXPECT_EQ(Files(pair.b_board)[0].Error, "отправка отменена");
  EXPECT_TRUE(pair.b_dir.List().empty());
}

TEST(FileTransfer, LinkLossEndsBothSides) {
  // Touched only by the relay task, so it needs no atomic.
  int chunks = 0;  // the relay task's alone
  FilePair pair([&chunks](Frame& f) {
    // Let the start and one chunk through, then cut the link.
    if (f.type == FrameFile && f.payload[0] == FileChunk) return ++chunks <= 1;
    return true;
  });
  auto r = pair.Send("big.pdf", Content(1 << 20));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrAborted)) << r.error().Message();
  ASSERT_TRUE(Eventually([&] {
    auto in = Files(pair.b_board);
    return in.size() == 1 && in[0].State == "error";
  }));
  // Each side describes the loss in its own words: B says the link broke, A says the transfer was
  // aborted.
  EXPECT_EQ(Files(pair.b_board)[0].Error, "связь прервалась");
  EXPECT_EQ(Files(pair.a_board)[0].Error, "передача прервана");
  ASSERT_TRUE(Eventually([&] { return pair.b_dir.List().empty(); }));
  // The Mux that lost its link no longer takes transfers.
  ASSERT_TRUE(Eventually([&] { return pair.a_ended.load(); }));
  // Once A's Run has ended, a new send finds no peer.
  auto again = pair.Send("late.pdf", "x");
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrNoPeer)) << again.error().Message();
}

TEST(FileTransfer, NoFreeNameIsRefused) {
  FilePair pair;
  // The plain name and every number from 1 to 999 are taken, 1000 files in all, and with that the
  // receiver gives up.
  std::ofstream(pair.b_dir.path() / "full.pdf");
  for (int n = 1; n <= 999; ++n) {
    std::ofstream(pair.b_dir.path() / ("full (" + std::to_string(n) + ").pdf"));
  }
  auto r = pair.Send("full.pdf", "data");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "не удалось подобрать имя файла");
  EXPECT_TRUE(NoTempFiles(pair.b_dir));
  // The count stays at 1000: nothing was added and no temporary was left behind.
  EXPECT_EQ(pair.b_dir.List().size(), 1000u);
}

// --- One side driven by hand ---

// Receiver B as a MuxRig whose far end plays the sender.
class ReceiverTest : public ::testing::Test {
 protected:
  // rig_ calls Options(), whose downloads callback uses dir_. This works only because dir_ is
  // declared before rig_ and so is built first.
  ReceiverTest() : rig_(Options()) {}

  MuxOptions Options() {
    MuxOptions o;
    o.files.downloads = [this] { return dir_.str(); };
    return o;
  }

  void Start(std::uint32_t id, std::uint64_t size, std::string_view name) {
    // A FileStart payload is the message byte, the 8-byte big-endian size, then the name.
    ASSERT_TRUE(rig_.far->Send(FrameFile, id, Msg(FileStart), Be64(size), name));
  }
  void Chunk(std::uint32_t id, std::string_view data) {
    ASSERT_TRUE(rig_.far->Send(FrameFile, id, Msg(FileChunk), data));
  }
  void End(std::uint32_t id, std::string_view digest) {
    ASSERT_TRUE(rig_.far->Send(FrameFile, id, Msg(FileEnd), digest));
  }
  // The next file message B sent, as (message, text).
  std::pair<int, std::string> Answer(std::uint32_t id) {
    auto f = rig_.Next();
    if (!f) return {-1, f.error().Message()};
    EXPECT_EQ(f->type, FrameFile);
    EXPECT_EQ(f->id, id);
    if (f->payload.empty()) return {-2, ""};
    return {static_cast<unsigned char>(f->payload[0]), f->payload.substr(1)};
  }
  status::File Entry() {
    auto files = Files(rig_.board);
    EXPECT_EQ(files.size(), 1u);
    // Returns an empty File when the board has no entry, so the test fails on the expectation
    // instead of on indexing an empty list.
    return files.empty() ? status::File{} : files.back();
  }

  TempDir dir_;
  MuxRig rig_;
};

TEST_F(ReceiverTest, RefusesBadStarts) {
  struct Case {
    std::uint64_t size;
    std::string name;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {10, "notes.txt", "можно отправить только PDF"},
      {static_cast<std::uint64_t>(kMaxFileSize) + 1, "big.pdf", "файл больше 100 МБ"},
      {~std::uint64_t{0}, "huge.pdf", "файл больше 100 МБ"},
  };
  std::uint32_t id = 100;
  for (const auto& c : cases) {
    Start(++id, c.size, c.name);
    EXPECT_EQ(Answer(id), std::make_pair(int{FileRefused}, c.reason)) << c.name;
    auto e = Files(rig_.board).back();
    EXPECT_TRUE(e.In);
    EXPECT_EQ(e.Name, c.name);
    EXPECT_EQ(e.State, "error");
    EXPECT_EQ(e.Error, c.reason);
    // No transfer was registered: its data is ignored.
    Chunk(id, "data");
    End(id, crypto::Sha256("data"));
  }
  // Short or empty messages and unknown message bytes are ignored.
  ASSERT_TRUE(rig_.far->Send(FrameFile, 200, Msg(FileStart), std::string(7, '\0')));
  // A frame with no payload at all.
  ASSERT_TRUE(rig_.far->Send(FrameFile, 201));
  ASSERT_TRUE(rig_.far->Send(FrameFile, 202,
                             std::string_view("\x07"
                                              "x")));
  // Frames arrive in order, so if this info frame is the next one B sends, none of the ignored
  // messages above got an answer.
  ASSERT_TRUE(rig_.mux->SendInfo("end"));
  auto f = rig_.Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, FrameInfo) << "nothing answered the ignored messages";
  // Only the three refusals are on the board.
  EXPECT_EQ(Files(rig_.board).size(), cases.size());
  EXPECT_TRUE(dir_.List().empty());
}

TEST_F(ReceiverTest, RejectsDataThatDoesNotMatchTheStart) {
  const std::string data = "0123456789";
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string digest;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"longer than announced", {"012345", "67890"}, "", "файл длиннее заявленного"},
      {"shorter than announced", {"01234"}, crypto::Sha256("01234"), "файл пришёл повреждённым"},
      {"wrong digest", {data}, crypto::Sha256("other"), "файл пришёл повреждённым"},
      {"digest cut short", {data}, crypto::Sha256(data).substr(0, 31), "файл пришёл повреждённым"},
  };
  std::uint32_t id = 0;
  for (const auto& c : cases) {
    Start(++id, data.size(), "doc.pdf");
    // Waits until the temporary file exists, so the check after the refusal proves it was removed.
    ASSERT_TRUE(Eventually([&] { return dir_.List().size() == 1; })) << "temporary file";
    for (const auto& chunk : c.chunks) Chunk(id, chunk);
    if (!c.digest.empty()) End(id, c.digest);
    EXPECT_EQ(Answer(id), std::make_pair(int{FileRefused}, c.reason)) << c.name;
    EXPECT_EQ(Files(rig_.board).back().Error, c.reason) << c.name;
    EXPECT_TRUE(dir_.List().empty()) << c.name;
  }
}

TEST_F(ReceiverTest, EndOfLinkDiscardsPartialFiles) {
  Start(7, 100, "doc.pdf");
  Chunk(7, "part");
  rig_.Sync();
  ASSERT_EQ(dir_.List().size(), 1u);
  EXPECT_TRUE(dir_.List()[0].starts_with(".velkaro-") && dir_.List()[0].ends_with(".part"));
  // Done counts the 4 bytes received so far.
  EXPECT_EQ(Entry().Done, 4);
  // Ending the link removes the partial temporary and marks the entry as failed.
  rig_.Stop();
  EXPECT_TRUE(dir_.List().empty());
  EXPECT_EQ(Entry().State, "error");
  EXPECT_EQ(Entry().Error, "связь прервалась");
}

TEST_F(ReceiverTest, AcceptsAWholeFile) {
  const std::string data = Content(3 * kFileChunkSize + 5);
  Start(9, data.size(), "a.pdf");
  // One chunk per frame: three full chunks, then a fourth of 5 bytes.
  for (std::size_t at = 0; at < data.size(); at += kFileChunkSize) {
    Chunk(9, std::string_view(data).substr(at, kFileChunkSize));
  }
  End(9, crypto::Sha256(data));
  // The acceptance carries the name under which the file was saved.
  EXPECT_EQ(Answer(9), std::make_pair(int{FileAccepted}, std::string("a.pdf")));
  EXPECT_EQ(dir_.List(), std::vector<std::string>{"a.pdf"});
  EXPECT_TRUE(ReadAll(dir_.path() / "a.pdf") == data);
}

// Sender A as a MuxRig whose far end plays the receiver.
TEST(SenderTest, AnswersAndTheirAbsence) {
  // A peer that never announced file transfer runs an older program.
  {
    // No FileHello ever arrives here, so SendFile fails with ErrPeerOld.
    MuxRig rig;
    std::istringstream in("x");
    auto r = rig.mux->SendFile(Context::Background(), "a.pdf", 1, in);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrPeerOld));
    EXPECT_EQ(r.error().Message(),
              "у второй стороны старая версия программы: обновите её, чтобы передавать файлы");
  }
  // A receiver that never answers costs the sender the answer timeout.
  {
    MuxOptions o;
    // Shortened so the missing answer costs the test only 30 ms.
    o.files.ack_timeout = 30ms;
    MuxRig rig(o);
    // Announces file support, then never answers the transfer.
    ASSERT_TRUE(rig.far->Send(FrameFile, 0, Msg(FileHello)));
    ASSERT_TRUE(Eventually([&] { return rig.mux->PeerFiles(); }));
    std::istringstream in("data");
    auto r = rig.mux->SendFile(Context::Background(), "a.pdf", 4, in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "вторая сторона не подтвердила получение");
  }
}

TEST(SenderTest, WireFormOfATransfer) {
  MuxRig rig;
  ASSERT_TRUE(rig.far->Send(FrameFile, 0, Msg(FileHello)));
  ASSERT_TRUE(Eventually([&] { return rig.mux->PeerFiles(); }));
  const std::string data = Content(kFileChunkSize + 1);
  Result<void> result = Fail("not yet");
  TaskGroup tasks;
  // SendFile blocks until the receiver answers, so it runs in a task while the test reads its
  // frames.
  tasks.Spawn([&] {
    std::istringstream in(data);
    result = rig.mux->SendFile(Context::Background(), "dir/a.pdf",
                               static_cast<std::int64_t>(data.size()), in);
  });
  auto start = rig.Next();
  ASSERT_TRUE(start);
  const std::uint32_t id = start->id;
  // The id is nonzero; FileHello uses id 0.
  EXPECT_NE(id, 0u);
  // The "dir/" prefix is removed before the name goes out.
  EXPECT_EQ(start->payload, Msg(FileStart) + Be64(data.size()) + "a.pdf");
  auto c1 = rig.Next();
  auto c2 = rig.Next();
  auto end = rig.Next();
  ASSERT_TRUE(c1 && c2 && end);
  EXPECT_EQ(c1->payload.size(), 1 + kFileChunkSize);
  // kFileChunkSize + 1 bytes go out as one full chunk and a second chunk of a single byte.
  EXPECT_TRUE(c1->payload.substr(1) + c2->payload.substr(1) == data);
  EXPECT_EQ(c2->payload[0], static_cast<char>(FileChunk));
  // The end message carries the SHA-256 of the whole data and uses the id of the start.
  EXPECT_EQ(end->payload, Msg(FileEnd) + crypto::Sha256(data));
  EXPECT_EQ(end->id, id);
  // An acceptance under another name still counts as success for the sender.
  ASSERT_TRUE(rig.far->Send(FrameFile, id, Msg(FileAccepted), std::string_view("a (1).pdf")));
  tasks.Wait();
  EXPECT_TRUE(result) << result.error().Message();
}

// --- The current file multiplexer ---

TEST(CurrentFileMux, FollowsTheRunningMux) {
  std::istringstream none("x");
  // The free SendFile uses whichever Mux is running; with none running it fails with ErrNoPeer.
  EXPECT_TRUE(Is(SendFile(Context::Background(), "a.pdf", 1, none).error(), ErrNoPeer));

  auto rig = std::make_unique<MuxRig>();
  ASSERT_TRUE(rig->far->Send(FrameFile, 0, Msg(FileHello)));
  ASSERT_TRUE(Eventually([&] { return rig->board.Get().first.PeerFiles; }));

  Result<void> result = Fail("not yet");
  TaskGroup tasks;
  tasks.Spawn([&] {
    std::istringstream in("data");
    result = SendFile(Context::Background(), "a.pdf", 4, in);
  });
  // Chunks are skipped until the end message, and the refusal answers that.
  for (;;) {
    auto f = rig->Next();
    ASSERT_TRUE(f);
    if (f->payload[0] == FileEnd) {
      ASSERT_TRUE(
          rig->far->Send(FrameFile, f->id, Msg(FileRefused), std::string_view("нет места")));
      break;
    }
  }
  tasks.Wait();
  ASSERT_FALSE(result);
  // The receiver's refusal text becomes the sender's error message.
  EXPECT_EQ(result.error().Message(), "нет места");

  // A stopped Mux clears PeerFiles and stops taking sends, even before it is destroyed.
  rig->Stop();
  EXPECT_FALSE(rig->board.Get().first.PeerFiles);
  std::istringstream after("x");
  EXPECT_TRUE(Is(SendFile(Context::Background(), "a.pdf", 1, after).error(), ErrNoPeer));
  rig.reset();
  std::istringstream gone("x");
  EXPECT_TRUE(Is(SendFile(Context::Background(), "a.pdf", 1, gone).error(), ErrNoPeer));
}

TEST(CurrentFileMux, DownloadsFolderCanBeReplaced) {
  TempDir dir;
  SetDownloadsFolder([&] { return dir.str(); });
  EXPECT_EQ(DownloadsFolder(), dir.str());
  // Passing nullptr restores the default folder, which is non-empty and differs from the temporary
  // one.
  SetDownloadsFolder(nullptr);
  EXPECT_NE(DownloadsFolder(), dir.str());
  EXPECT_FALSE(DownloadsFolder().empty());
}

}  // namespace
}  // namespace velkaro::tunnel
