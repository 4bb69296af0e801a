// The session handshake as a peer can shape it: the hello a server reads, the reply a client
// reads, and the control bytes of a waiting side. The first byte picks which; the rest is the
// peer's bytes. Only a hello or reply that carries the right proof may be accepted, and what is
// accepted reads back exactly as it was made.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_conn.h"
#include "tunnel/handshake.h"

namespace {

using namespace velkaro;

constexpr std::string_view kSecret = "fuzz secret";
// Stands for the keying-material export of the connection (32 bytes).
constexpr std::string_view kExporter = "0123456789abcdef0123456789abcdef";

void Hello(std::string_view in) {
  auto rest = tunnel::helloRest(in);
  auto hello = tunnel::checkHello(in, kSecret, kExporter);
  if (!rest) {
    FUZZ_CHECK(!hello);
    return;
  }
  FUZZ_CHECK(*rest >= tunnel::kProofSize && *rest <= tunnel::kMaxSessionText + tunnel::kProofSize);
  if (!hello) return;
  // Accepted: the bytes are exactly the hello of that role and session.
  FUZZ_CHECK(tunnel::makeHello(kSecret, hello->role, hello->session, kExporter) == in);
  auto [name, instance] = tunnel::SplitSession(hello->session);
  FUZZ_CHECK(name.size() + instance.size() +
                 (hello->session.find('\0') == std::string::npos ? 0 : 1) ==
             hello->session.size());
}

// A hello made from the input's role and session, then damaged at one spot: the whole one
// reads back, the damaged one never passes.
void MadeHello(std::string_view in) {
  if (in.size() < 3) return;
  const auto role = static_cast<std::uint8_t>(in[0] & 1 ? tunnel::kRoleCar : tunnel::kRoleDiag);
  const auto spot = static_cast<unsigned char>(in[1]);
  std::string_view session = in.substr(2);
  if (session.size() > tunnel::kMaxSessionText)
    session = session.substr(0, tunnel::kMaxSessionText);
  std::string made = tunnel::makeHello(kSecret, role, session, kExporter);
  FUZZ_CHECK(made.size() == tunnel::kHelloHead + session.size() + tunnel::kProofSize);
  auto hello = tunnel::checkHello(made, kSecret, kExporter);
  FUZZ_CHECK(hello && hello->role == role && hello->session == session);
  FUZZ_CHECK(!tunnel::checkHello(made, "another secret", kExporter));

  std::string damaged = made;
  damaged[spot % damaged.size()] ^= 0x20;
  FUZZ_CHECK(!tunnel::checkHello(damaged, kSecret, kExporter));
  FUZZ_CHECK(
      !tunnel::checkHello(std::string_view(made).substr(0, made.size() - 1), kSecret, kExporter));
}

void Reply(std::string_view in) {
  auto r = tunnel::checkReply(in, kSecret, kExporter);
  if (r) FUZZ_CHECK(in == tunnel::makeReply(true, kSecret, kExporter));
  if (in == tunnel::makeReply(false, kSecret, kExporter))
    FUZZ_CHECK(Is(r.error(), tunnel::ErrAuth));
}

// The control bytes: 'W' keeps waiting, the first other byte decides.
void Waiting(std::string_view in) {
  fuzz::BytesConn conn(in, 1 + in.size() % 3);
  auto r = tunnel::waitPaired(conn);
  const auto first = in.find_first_not_of(tunnel::kCtlWaiting);
  if (first == std::string_view::npos) {
    FUZZ_CHECK(!r && Is(r.error(), ErrEOF));
  } else if (in[first] == tunnel::kCtlPaired) {
    FUZZ_CHECK(r);
  } else {
    FUZZ_CHECK(!r);
    FUZZ_CHECK(Is(r.error(), tunnel::ErrBusy) == (in[first] == tunnel::kCtlBusy));
  }
  (void)tunnel::RoleName(in.empty() ? 0 : static_cast<std::uint8_t>(in[0]));
  (void)tunnel::ShortSession(in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      Hello(in);
      break;
    case 1:
      MadeHello(in);
      break;
    case 2:
      Reply(in);
      break;
    default:
      Waiting(in);
      break;
  }
  return 0;
}
