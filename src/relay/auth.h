// The status site's single administrator account: the credential file "admin.json", password
// checks, the signed login cookie, the lockout of address blocks after repeated failures, and the
// decisions of the login, logout and password-change requests.
//
// Nothing here speaks HTTP: the site hands in the facts of a request (method, client address,
// Cookie header, body) and writes out the AuthReply it gets back. Passwords, hashes and keys are
// never logged; the file holds only a salted PBKDF2 hash and the cookie-signing key, owner-only.
//
// Locking: adminAuth has two mutexes that are never held together (one for the credentials, one
// for the failure table), and password derivations run outside both, at most two at a time in
// the whole process. Every method may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "platform/fileinfo.h"

namespace velkaro::relay {

inline constexpr std::string_view kAdminFile = "admin.json";
inline constexpr std::string_view kCookieName = "velkaro_admin";
// The site is reached through a front web server under /admin/; the cookie goes nowhere else.
inline constexpr std::string_view kCookiePath = "/admin";
inline constexpr std::int64_t kCookieLifetimeSeconds = 2'592'000;  // 30 days

// A derivation costs about a third of a second of one core: slow enough to make guessing
// expensive, and the reason only kDerivationSlots run at once.
inline constexpr std::uint32_t kPasswordIterations = 600'000;
inline constexpr int kDerivationSlots = 2;
inline constexpr std::size_t kSaltBytes = 16;
inline constexpr std::size_t kHashBytes = 32;
inline constexpr std::size_t kKeyBytes = 32;

inline constexpr std::size_t kMaxUserBytes = 64;
inline constexpr std::size_t kMinPasswordChars = 8;  // code points
inline constexpr std::size_t kMaxPasswordBytes = 200;

// kMaxFailures failed attempts within kFailureWindowMs lock an address block (limitKey).
inline constexpr int kMaxFailures = 10;
inline constexpr std::int64_t kFailureWindowMs = 900'000;  // 15 minutes
// Past this many blocks in the failure table, blocks without a recent failure are dropped.
inline constexpr std::size_t kFailureKeysMax = 10'000;
// Added to every failed login on top of the derivation.
inline constexpr Duration kFailedLoginDelay = std::chrono::milliseconds(500);
// Longest request body read by the login and password routes.
inline constexpr std::size_t kAuthBodyLimit = 4096;

// Paths of the routes handled here, relative to the site's root.
inline constexpr std::string_view kLoginPath = "/api/login";
inline constexpr std::string_view kLogoutPath = "/api/logout";
inline constexpr std::string_view kPasswordPath = "/api/password";

// Answers shown by the page.
inline constexpr std::string_view kTextBadLogin = "Неверный логин или пароль";
inline constexpr std::string_view kTextTooManyAttempts =
    "Слишком много попыток: подождите 15 минут";
inline constexpr std::string_view kTextLoginAgain = "Войдите заново";
inline constexpr std::string_view kTextWrongCurrent = "Текущий пароль неверный";
inline constexpr std::string_view kTextMethodNotAllowed = "method not allowed";

// The content of "admin.json". Salt, Hash and Key are lowercase hexadecimal.
struct adminCreds {
  std::string User;
  std::string Salt;
  std::string Hash;
  std::string Key;
};

// Decodes the file's text. nullopt unless it is a JSON object whose user is non-empty and whose
// salt, hash and key are hexadecimal of 16, 32 and 32 bytes: a key that does not decode would
// sign cookies with an empty, guessable key.
std::optional<adminCreds> decodeAdminCreds(std::string_view text);
// The file's text: keys in the order user, salt, hash, key, two-blank indentation, no final line
// feed.
std::string encodeAdminCreds(const adminCreds& creds);

// Errors "пароль короче 8 символов" and "слишком длинный пароль".
Result<void> validAdminPassword(std::string_view password);

// PBKDF2-HMAC-SHA-256 of `password` with the raw `salt` bytes, 32 bytes in lowercase hex. Waits
// for one of the process's derivation slots.
std::string hashPassword(std::string_view password, std::string_view salt,
                         std::uint32_t iterations = kPasswordIterations);

// Sets the password: checks the user name (1 to 64 bytes after trimming white space) and the
// password, draws a new salt and cookie key (so every cookie issued before stops working), and
// writes `path` whole through `path`.tmp and a rename, owner read and write only. An empty path
// is the error "не задана папка состояния (-state-dir)". The folder is not created.
Result<void> WriteAdminCreds(const std::string& path, std::string_view user,
                             std::string_view password,
                             std::uint32_t iterations = kPasswordIterations);

// Derives a password hash: (password, salt bytes, iterations) -> raw hash bytes.
using DeriveFunc = std::function<std::string(std::string_view, std::string_view, std::uint32_t)>;

struct AuthOptions {
  // Iterations of the derivation for checks and password changes; tests use a few.
  std::uint32_t iterations = kPasswordIterations;
  // Milliseconds since 1970 UTC; empty means the system clock.
  std::function<std::int64_t()> now;
  // Waits after a failed login; empty means sleeping the calling thread.
  std::function<void(Duration)> sleep;
  // The derivation run inside a slot; empty means PBKDF2-HMAC-SHA-256. Tests count with it how
  // many run at once.
  DeriveFunc derive;
};

// What the site hands in for one request to a route of this file.
struct AuthRequest {
  std::string_view method;     // "POST", "GET", ...
  std::string_view client_ip;  // the site's client address (X-Real-IP already applied)
  // The Cookie header; with several such headers, their values joined by "; ".
  std::string_view cookie;
  // The body as received; a body longer than kAuthBodyLimit counts as one that does not decode.
  std::string_view body;
};

// What the site writes back.
struct AuthReply {
  int status = 200;
  // A JSON object to send with httpx::WriteJSON; null when the answer is plain text.
  Json json;
  // The plain-text answer (without line feed) when `json` is null, sent as the site's other
  // plain-text errors.
  std::string text;
  // The value of a Set-Cookie header to add, or empty.
  std::string set_cookie;
};

// One per status site.
class adminAuth {
 public:
  // `stateDir` empty: there are no credentials and no one can log in.
  explicit adminAuth(const std::string& stateDir, AuthOptions options = {});
  adminAuth(const adminAuth&) = delete;
  adminAuth& operator=(const adminAuth&) = delete;

  // The credentials file's path, empty without a state folder.
  const std::string& path() const { return path_; }

  // The valid credentials, re-read whenever the file is replaced or changed on disk. A missing
  // file means none; a file that does not decode leaves the previous credentials in force and
  // is read again at the next call.
  std::optional<adminCreds> current();

  // True when `user` (trimmed) and `password` match the current credentials. The derivation
  // runs whether or not the user name matches, and both comparisons take constant time.
  bool check(std::string_view user, std::string_view password);

  // Counts a failed attempt of `addr`'s block when `add`; true when the block has had
  // kMaxFailures or more failures within the last 15 minutes.
  bool tooManyFailures(std::string_view addr, bool add);

  // The cookie signature: HMAC-SHA-256 keyed with Key over User, a zero byte and the decimal
  // expiry, in unpadded URL-safe Base64 (43 characters).
  static std::string sign(const adminCreds& creds, std::int64_t expiry);

  // A Set-Cookie value with a fresh 30-day cookie signed for `creds`.
  std::string issue(const adminCreds& creds);
  // A Set-Cookie value that makes the browser delete the cookie.
  static std::string clear();

  // True when the first cookie named velkaro_admin in `cookieHeader` is unexpired and signed
  // with the current credentials.
  bool loggedIn(std::string_view cookieHeader);

  // The three routes. handleLogin sleeps kFailedLoginDelay (options.sleep) after a failure, so
  // the site calls it on its request thread.
  AuthReply handleLogin(const AuthRequest& req);
  AuthReply handleLogout(const AuthRequest& req);
  AuthReply handlePassword(const AuthRequest& req);
  // The reply of the route at `path` (kLoginPath, kLogoutPath, kPasswordPath); nullopt for any
  // other path.
  std::optional<AuthReply> handle(std::string_view path, const AuthRequest& req);

 private:
  // The credentials the password was checked against, so a cookie is signed with the key of the
  // file that was verified, not one that replaced it meanwhile.
  std::optional<adminCreds> verify(std::string_view user, std::string_view password);
  std::int64_t nowMillis() const;

  const std::string path_;
  const AuthOptions options_;

  std::mutex mu_;
  std::optional<adminCreds> creds_;
  std::optional<platform::FileInfo> fileInfo_;  // of the file creds_ came from

  std::mutex failMu_;
  std::unordered_map<std::string, std::deque<std::int64_t>> fails_;
};

}  // namespace velkaro::relay
