// The peer's side of a link as the multiplexer reads and dispatches it: any bytes, then the end
// of the stream. Checks that every frame reaches the handler exactly as it was framed, that the
// reading ends with the right error, that pings are echoed unchanged and that nothing outlives
// the multiplexer (streams, round trip, temporary files of transfers).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "base/log.h"
#include "fuzz_conn.h"
#include "status/status.h"
#include "tunnel/link.h"
#include "tunnel/mux.h"

namespace {

using namespace velkaro;
namespace fs = std::filesystem;

// Handler calls in the order they came, as one record type per call.
using Call = std::tuple<std::string, std::uint32_t, std::uint32_t, std::string, std::string>;

class Recorder : public tunnel::Handler {
 public:
  std::vector<Call> calls;
  std::set<std::uint32_t> opened;

  void OnEth(tunnel::Mux&, std::string frame) override {
    calls.emplace_back("eth", 0, 0, std::move(frame), "");
  }
  void OnInfo(tunnel::Mux&, std::string text) override {
    calls.emplace_back("info", 0, 0, std::move(text), "");
  }
  void OnOpen(tunnel::Mux& mux, std::uint32_t id, std::uint16_t port) override {
    calls.emplace_back("open", id, port, "", "");
    auto stream = mux.AddStream(id, port);
    if (!stream) return;
    opened.insert(id);
    // Odd ports: like a side that connected locally, a local connection that says its few
    // bytes and ends is attached on a task of the side's own. Even ports: a stream without a
    // local connection yet, whose queue takes the data.
    if (port % 2 == 1 && locals.size() < kMaxLocals) {
      auto local = std::make_shared<fuzz::BytesConn>(kLocalBytes);
      locals.push_back(local);
      attachers.emplace_back([&mux, stream, local] { mux.Attach(stream, local); });
    }
  }
  // Joins the attaching tasks; before the Mux goes.
  void Join() {
    for (auto& t : attachers) t.join();
    attachers.clear();
  }
  static constexpr std::size_t kMaxLocals = 4;
  static constexpr std::string_view kLocalBytes = "local";
  std::vector<std::shared_ptr<fuzz::BytesConn>> locals;
  std::vector<std::thread> attachers;
  void OnUDP(tunnel::Mux&, std::uint32_t id, std::uint16_t port, std::string datagram) override {
    calls.emplace_back("udp", id, port, std::move(datagram), "");
  }
  void OnVehicle(tunnel::Mux&, std::string vehicle, std::string info) override {
    calls.emplace_back("vehicle", 0, 0, std::move(vehicle), std::move(info));
  }
};

// What the multiplexer should make of `input`: the handler calls, the pings, and the error that
// ends the reading.
struct Expected {
  std::vector<Call> calls;
  std::set<std::pair<std::uint32_t, std::string>> pings;
  Error end = ErrEOF;
};

std::uint16_t Port(std::string_view p) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(p[0]) << 8) |
                                    static_cast<unsigned char>(p[1]));
}

Expected Expect(std::string_view in) {
  Expected e;
  while (!in.empty()) {
    if (in.size() < tunnel::kFrameHeaderSize) {
      e.end = ErrUnexpectedEOF;
      return e;
    }
    const auto type = static_cast<std::uint8_t>(in[0]);
    const std::uint32_t id = fuzz::Be32(in, 1);
    const std::uint32_t n = fuzz::Be32(in, 5);
    if (n > tunnel::kMaxFramePayload) {
      e.end = tunnel::ErrFrameTooLarge;
      return e;
    }
    if (in.size() - tunnel::kFrameHeaderSize < n) {
      // Like a header, a payload of which not one byte arrived is a plain end of the stream.
      e.end = in.size() == tunnel::kFrameHeaderSize ? ErrEOF : ErrUnexpectedEOF;
      return e;
    }
    const std::string p(in.substr(tunnel::kFrameHeaderSize, n));
    in.remove_prefix(tunnel::kFrameHeaderSize + n);
    switch (type) {
      case tunnel::FrameOpen:
        if (p.size() >= 2) e.calls.emplace_back("open", id, Port(p), "", "");
        break;
      case tunnel::FrameUDP:
        if (p.size() >= 2) e.calls.emplace_back("udp", id, Port(p), p.substr(2), "");
        break;
      case tunnel::FramePing:
        e.pings.emplace(id, p);
        break;
      case tunnel::FrameInfo:
        e.calls.emplace_back("info", 0, 0, p, "");
        break;
      case tunnel::FrameVehicle: {
        auto lf = p.find('\n');
        if (lf == std::string::npos) {
          e.calls.emplace_back("vehicle", 0, 0, p, "");
        } else {
          e.calls.emplace_back("vehicle", 0, 0, p.substr(0, lf), p.substr(lf + 1));
        }
        break;
      }
      case tunnel::FrameEth:
        e.calls.emplace_back("eth", 0, 0, p, "");
        break;
      default:
        break;
    }
  }
  return e;
}

const fuzz::TempFolder& Downloads() {
  static const fuzz::TempFolder folder("velkaro-link-fuzz");
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetLogSink([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Expected want = Expect(input);

  status::ByteCounters counters;
  status::Board board(&counters);
  Recorder handler;
  // Small pieces now and then, so that frames also arrive split over many reads.
  auto conn = std::make_shared<fuzz::BytesConn>(input, size % 7 == 0 ? 5 : 4096);
  Error end = ErrClosed;
  {
    tunnel::MuxOptions options;
    options.board = &board;
    // A queue of a few chunks, so that overflowing a stream takes only a few frames.
    options.stream_queue = 4;
    options.files.downloads = [] { return Downloads().Path().string(); };
    auto mux = tunnel::NewMux(tunnel::NewLink(conn, {.counters = &counters}), handler, options);
    end = mux->Run(Context::Background());
    handler.Join();
  }

  FUZZ_CHECK(Is(end, want.end));
  FUZZ_CHECK(handler.calls == want.calls);

  // Our side's frames: whole frames only; pongs echo pings; closes only for our streams.
  std::string out = conn->Written();
  std::string_view rest = out;
  int hellos = 0;
  while (!rest.empty()) {
    FUZZ_CHECK(rest.size() >= tunnel::kFrameHeaderSize);
    const auto type = static_cast<std::uint8_t>(rest[0]);
    const std::uint32_t id = fuzz::Be32(rest, 1);
    const std::uint32_t n = fuzz::Be32(rest, 5);
    FUZZ_CHECK(rest.size() - tunnel::kFrameHeaderSize >= n);
    const std::string p(rest.substr(tunnel::kFrameHeaderSize, n));
    rest.remove_prefix(tunnel::kFrameHeaderSize + n);
    switch (type) {
      case tunnel::FramePong:
        FUZZ_CHECK(want.pings.contains({id, p}));
        break;
      case tunnel::FramePing:
        FUZZ_CHECK(id == 0 && p.size() == 8);
        break;
      case tunnel::FrameClose:
        FUZZ_CHECK(handler.opened.contains(id) && p.empty());
        break;
      case tunnel::FrameData:
        FUZZ_CHECK(handler.opened.contains(id) && p == Recorder::kLocalBytes);
        break;
      case tunnel::FrameFile:
        FUZZ_CHECK(!p.empty());
        if (p[0] == tunnel::FileHello) ++hellos;
        break;
      default:
        FUZZ_CHECK(false && "unexpected frame type from our side");
    }
  }
  FUZZ_CHECK(hellos <= 1);

  // Nothing outlives the multiplexer.
  auto [snap, changed] = board.Get();
  FUZZ_CHECK(snap.Streams == 0);
  FUZZ_CHECK(snap.PeerPing == 0);
  for (const auto& entry : fs::directory_iterator(Downloads().Path())) {
    // Only a finished file may stay; a transfer cut off by the end of the link leaves nothing.
    const std::string name = entry.path().filename().string();
    FUZZ_CHECK(!name.ends_with(".part"));
  }
  Downloads().Clear();
  return 0;
}
