// Texts the status site and the report intake decode from outside, picked by the first byte:
//   0: a Cookie header checked for the login cookie ("@@" in it stands for a valid cookie value,
//      so that changes around and inside a real one are tried);
//   1: the content of "admin.json";
//   2: an error report body;   3: a session report body.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backend/records.h"
#include "relay/auth.h"

namespace {

using namespace velkaro;
using namespace velkaro::relay;

// A fixed clock in milliseconds; it feeds AuthOptions.now and sets the expiry below one hour (3600
// s) after it, so cookie checks never depend on the wall clock.
constexpr std::int64_t kNowMs = 1'790'000'000'000;

// It writes an admin credentials file into a fresh temporary directory and opens adminAuth on that
// directory with one iteration, the fixed clock and a sleep that does nothing. It then keeps the
// current credentials and a signature for the expiry.
struct Fixture {
  std::string dir;
  std::unique_ptr<adminAuth> auth;
  adminCreds creds;
  std::int64_t expiry = kNowMs / 1000 + 3600;
  std::string signature;

  Fixture() {
    char tmpl[] = "/tmp/velkaro-auth-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    if (!WriteAdminCreds(dir + "/" + std::string(kAdminFile), "admin", "password1", 1)) {
      std::abort();
    }
    AuthOptions o;
    o.iterations = 1;
    o.now = [] { return kNowMs; };
    o.sleep = [](Duration) {};
    auth = std::make_unique<adminAuth>(dir, o);
    creds = *auth->current();
    signature = adminAuth::sign(creds, expiry);
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// The function-local static is built on the first input and shared by every later one; its
// destructor removes the directory at exit.
Fixture& Fix() {
  static Fixture f;
  return f;
}

// Each "@@" becomes "<expiry>.<signature>", so "s=@@" turns into a cookie that carries the real
// value. An accepted header must still contain the signature somewhere.
void Cookie(std::string_view text) {
  Fixture& f = Fix();
  std::string header(text);
  const std::string valid = std::to_string(f.expiry) + "." + f.signature;
  for (std::size_t at = header.find("@@"); at != std::string::npos;
       at = header.find("@@", at + valid.size())) {
    header.replace(at, 2, valid);
  }
  if (f.auth->loggedIn(header) && header.find(f.signature) == std::string::npos) {
    std::fprintf(stderr, "cookie accepted without a valid signature: %s\n", header.c_str());
    std::abort();
  }
}

bool SameCreds(const adminCreds& a, const adminCreds& b) {
  return a.User == b.User && a.Salt == b.Salt && a.Hash == b.Hash && a.Key == b.Key;
}

// A decoded file must have a nonempty user, a 32-character salt and a 64-character hash and key,
// and it must decode to the same fields after being encoded again.
void AdminFile(std::string_view text) {
  auto creds = decodeAdminCreds(text);
  if (!creds) return;
  if (creds->User.empty() || creds->Salt.size() != 32 || creds->Hash.size() != 64 ||
      creds->Key.size() != 64) {
    std::abort();
  }
  auto again = decodeAdminCreds(encodeAdminCreds(*creds));
  if (!again || !SameCreds(*again, *creds)) std::abort();
}

// A decoded report must encode without <, >, & or a line feed, and decoding that encoding and
// encoding it again must give the same text.
template <typename Report, typename DecodeFn>
void ReportBody(std::string_view text, DecodeFn decode) {
  auto r = decode(text);
  if (!r) return;
  std::string wire = backend::Encode(*r);
  if (wire.find_first_of("<>&\n") != std::string::npos) {
    std::fprintf(stderr, "report not escaped: %s\n", wire.c_str());
    std::abort();
  }
  auto again = decode(wire);
  if (!again || backend::Encode(*again) != wire) {
    std::fprintf(stderr, "report changed on a round trip: %s\n", wire.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The first byte modulo 4 picks the case; for example, 6 selects the error report, and empty
  // inputs are skipped above.
  switch (data[0] % 4) {
    case 0:
      Cookie(text);
      break;
    case 1:
      AdminFile(text);
      break;
    case 2:
      ReportBody<backend::ErrorReport>(
          text, [](std::string_view t) { return backend::DecodeErrorReport(t); });
      break;
    default:
      ReportBody<backend::SessionReport>(
          text, [](std::string_view t) { return backend::DecodeSessionReport(t); });
      break;
  }
  return 0;
}
