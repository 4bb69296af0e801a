/*
 * Implements the administrator account around one credential file. current() caches the decoded
 * file and re-reads it only when its identity, modification time or size changes, so a replaced
 * file takes effect without a restart. verify() runs the slow derivation through a process-wide
 * semaphore, outside both mutexes, and the route handlers combine it with the failure table
 * (tooManyFailures) and the cookie functions (sign, issue, loggedIn). A password change goes
 * through WriteNewCreds, which draws a fresh salt and signing key, so every cookie signed earlier
 * stops validating once current() sees the new file.
 */
#include "relay/auth.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <semaphore>
#include <span>
#include <thread>
#include <utility>

#include "base/encoding.h"
#include "base/random.h"
#include "base/time.h"
#include "base/utf8.h"
#include "crypto/hash.h"
#include "platform/files.h"
#include "relay/limiter.h"

namespace velkaro::relay {
namespace {

// File mode handed to WriteFileAtomic: read and write for the owner, nothing for group or others.
constexpr unsigned kOwnerReadWrite = 0600;

// The process-wide derivation slots: a burst of logins must not take every core.
std::counting_semaphore<kDerivationSlots>& Slots() {
  // A function-local static is initialised once, thread-safely, on first use and is shared by
  // every adminAuth in the process, so the limit is process-wide rather than per site.
  static std::counting_semaphore<kDerivationSlots> slots(kDerivationSlots);
  return slots;
}

std::string Derive(const DeriveFunc& derive, std::string_view password, std::string_view salt,
                   std::uint32_t iterations) {
  // The slot is taken before choosing the derivation, so a test derive is limited and counted
  // exactly like PBKDF2.
  Slots().acquire();
  // The destructor returns the slot on every exit from Derive, including an exception thrown by
  // the derivation.
  struct Release {
    ~Release() { Slots().release(); }
  } release;
  if (derive) return derive(password, salt, iterations);
  return crypto::Pbkdf2Sha256(password, salt, iterations, kHashBytes);
}

// `s` without leading and trailing white space (Unicode spaces too: a login typed on a phone
// may end with a no-break space).
std::string_view TrimSpace(std::string_view s) {
  // start is the byte offset of the first non-space rune and end is one past the last. For
  // "\xC2\xA0admin " the no-break space takes bytes 0–1, so start=2, end=7, and the result is
  // "admin".
  std::size_t start = 0;
  std::size_t end = 0;
  bool seen = false;
  for (std::size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s.substr(i));
    // Advancing by at least one byte keeps the loop moving on malformed input.
    n = std::max<std::size_t>(n, 1);
    if (!IsUnicodeSpace(r)) {
      if (!seen) start = i;
      seen = true;
      end = i + n;
    }
    i += n;
  }
  // An all-space or empty input gives an empty view.
  return seen ? s.substr(start, end - start) : std::string_view();
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // ranges::equal also requires equal lengths. Only A–Z are folded; other bytes, including UTF-8
  // ones, must match exactly.
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

bool HexOfLength(std::string_view text, std::size_t bytes) {
  // The hex text must decode and give exactly `bytes` bytes, e.g. 32 hex characters for the
  // 16-byte salt.
  auto raw = DecodeHex(text);
  return raw && raw->size() == bytes;
}

// Reads the string members `names` of a JSON object body into `out` (same order), matching names
// without regard to case as browsers' scripts and old pages may capitalise them. A body that does
// not decode, or is too long, leaves them empty.
void ReadMembers(std::string_view body, std::span<const std::string_view> names,
                 std::span<std::string> out) {
  // The size is checked before parsing, so an oversized body is never parsed.
  if (body.size() > kAuthBodyLimit) return;
  auto parsed = ParseJSON(body);
  if (!parsed || !parsed->is_object()) return;
  for (const auto& [key, value] : parsed->items()) {
    // A member with a non-string value is ignored, and its slot keeps whatever an earlier match
    // put there.
    if (!value.is_string()) continue;
    for (std::size_t i = 0; i < names.size() && i < out.size(); ++i) {
      // Every key is tested against every name; when several keys fold to the same name, the one
      // iterated last wins.
      if (EqualFoldASCII(key, names[i])) out[i] = value.get<std::string>();
    }
  }
}

// Builds new credentials for (user, password) and writes them to `path`.
Result<adminCreds> WriteNewCreds(const std::string& path, std::string_view user,
                                 std::string_view password, std::uint32_t iterations,
                                 const DeriveFunc& derive) {
  // The trimmed name is what gets stored, which is why verify() trims the typed user before
  // comparing.
  std::string_view name = TrimSpace(user);
  if (name.empty() || name.size() > kMaxUserBytes) return Fail("неверное имя пользователя");
  if (auto valid = validAdminPassword(password); !valid) return Fail(valid.error());
  // Checks run in this order, so a bad user name is reported even when the state folder is
  // missing.
  if (path.empty()) return Fail("не задана папка состояния (-state-dir)");

  // Salt and key are kept raw for the derivation and signing and stored as hex; verify() decodes
  // the hex salt back to these same bytes.
  std::string salt = RandomBytes(kSaltBytes);
  std::string key = RandomBytes(kKeyBytes);
  adminCreds creds;
  creds.User = std::string(name);
  creds.Salt = Hex(salt);
  creds.Hash = Hex(Derive(derive, password, salt, iterations));
  creds.Key = Hex(key);

  // A leftover temporary file keeps its own permissions when opened for writing, and those
  // would pass to the credentials by the rename; start from no file at all.
  std::error_code ignored;
  // The error_code overload does not throw; a missing file or a failed removal is ignored.
  std::filesystem::remove(path + ".tmp", ignored);
  if (auto written = platform::WriteFileAtomic(path, encodeAdminCreds(creds), kOwnerReadWrite);
      !written) {
    return Fail(written.error());
  }
  // The new credentials are returned so handlePassword can sign a cookie with the new key without
  // re-reading the file.
  return creds;
}

// Whether the file behind the remembered credentials is still the one on disk. A rename gives a
// new inode even when the modification time does not move (coarse file-system clocks).
bool SameVersion(const platform::FileInfo& a, const platform::FileInfo& b) {
  // All three must match; any difference makes current() read the file again.
  return a.SameFile(b) && a.mtime_ns == b.mtime_ns && a.size == b.size;
}

// The value of the first usable cookie named `name` in a Cookie header, as browsers and the
// usual server libraries read it: pairs separated by ";", blanks around them ignored, one pair
// of surrounding double quotes removed, and values with bytes a cookie cannot carry skipped.
std::optional<std::string_view> FindCookie(std::string_view header, std::string_view name) {
  // Example: for `a=1; velkaro_admin="123.abc"` the second pair is trimmed, its name matches, the
  // quotes are removed, and "123.abc" is returned.
  while (!header.empty()) {
    auto semi = header.find(';');
    std::string_view part = header.substr(0, semi);
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    auto eq = part.find('=');
    // Names are compared case-sensitively, and blanks next to '=' are not removed.
    if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
    std::string_view value = part.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    // Only bytes 0x21–0x7E other than quote, semicolon and backslash are allowed. An empty value
    // passes, and a rejected pair lets a later pair of the same name be tried.
    bool usable = std::ranges::all_of(value, [](char c) {
      auto b = static_cast<unsigned char>(c);
      return b > 0x20 && b < 0x7F && c != '"' && c != ';' && c != '\\';
    });
    if (usable) return value;
  }
  return std::nullopt;
}

AuthReply JsonReply(int status, Json body) {
  AuthReply reply;
  reply.status = status;
  reply.json = std::move(body);
  return reply;
}

AuthReply Ok() { return JsonReply(200, Json{{"ok", true}}); }

AuthReply ErrorReply(int status, std::string_view message) {
  return JsonReply(status, Json{{"error", std::string(message)}});
}

// `json` stays null, so the site sends `text` as plain text.
AuthReply MethodNotAllowed() {
  AuthReply reply;
  reply.status = 405;
  reply.text = std::string(kTextMethodNotAllowed);
  return reply;
}

}  // namespace

std::optional<adminCreds> decodeAdminCreds(std::string_view text) {
  auto parsed = ParseJSON(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  adminCreds creds;
  const std::pair<std::string_view, std::string*> fields[] = {
      {"user", &creds.User}, {"salt", &creds.Salt}, {"hash", &creds.Hash}, {"key", &creds.Key}};
  for (const auto& [key, value] : parsed->items()) {
    for (const auto& [name, target] : fields) {
      // Keys match without regard to case. A null value is skipped, so that field stays empty and
      // fails the checks below.
      if (!EqualFoldASCII(key, name) || value.is_null()) continue;
      // A known key with a non-string value rejects the whole file; unknown keys are ignored.
      if (!value.is_string()) return std::nullopt;
      *target = value.get<std::string>();
    }
  }
  if (creds.User.empty() || !HexOfLength(creds.Salt, kSaltBytes) ||
      !HexOfLength(creds.Hash, kHashBytes) || !HexOfLength(creds.Key, kKeyBytes)) {
    return std::nullopt;
  }
  return creds;
}

std::string encodeAdminCreds(const adminCreds& creds) {
  Json j;
  j["user"] = creds.User;
  j["salt"] = creds.Salt;
  j["hash"] = creds.Hash;
  j["key"] = creds.Key;
  return DumpJSON(j, 2);
}

Result<void> validAdminPassword(std::string_view password) {
  std::size_t chars = 0;
  // Counts code points, with each undecodable byte counted as one. "пароль12" is 8 code points in
  // 14 bytes, so it passes both checks.
  for (std::string_view rest = password; !rest.empty(); ++chars) {
    rest.remove_prefix(std::max<std::size_t>(DecodeRune(rest).second, 1));
  }
  if (chars < kMinPasswordChars) return Fail("пароль короче 8 символов");
  if (password.size() > kMaxPasswordBytes) return Fail("слишком длинный пароль");
  return {};
}

std::string hashPassword(std::string_view password, std::string_view salt,
                         std::uint32_t iterations) {
  // An empty DeriveFunc selects PBKDF2 with kHashBytes of output; it still waits for a slot.
  return Hex(Derive({}, password, salt, iterations));
}

Result<void> WriteAdminCreds(const std::string& path, std::string_view user,
                             std::string_view password, std::uint32_t iterations) {
  // The new credentials are discarded here; callers learn only success or failure.
  auto written = WriteNewCreds(path, user, password, iterations, {});
  if (!written) return Fail(written.error());
  return {};
}

// An empty stateDir leaves path_ empty, so current() always returns nullopt.
adminAuth::adminAuth(const std::string& stateDir, AuthOptions options)
    : path_(stateDir.empty() ? std::string()
                             : (std::filesystem::path(stateDir) / kAdminFile).string()),
      options_(std::move(options)) {}

std::int64_t adminAuth::nowMillis() const { return options_.now ? options_.now() : NowMillis(); }

std::optional<adminCreds> adminAuth::current() {
  std::lock_guard lock(mu_);
  // mu_ is held during stat and read but never during a derivation.
  if (path_.empty()) return std::nullopt;
  auto info = platform::Stat(path_);
  if (!info) {
    // A deleted file drops the cache, which also invalidates every cookie because loggedIn needs
    // credentials.
    creds_.reset();
    fileInfo_.reset();
    return std::nullopt;
  }
  if (!fileInfo_ || !SameVersion(*fileInfo_, *info)) {
    if (auto text = platform::ReadFile(path_)) {
      if (auto creds = decodeAdminCreds(*text)) {
        creds_ = std::move(creds);
        // fileInfo_ changes only on a successful decode. An unreadable or invalid file keeps the
        // old credentials, and since fileInfo_ still differs, the file is retried on the next
        // call.
        fileInfo_ = *info;
      }
    }
  }
  // A copy is returned, so callers use it after the lock is released.
  return creds_;
}

std::optional<adminCreds> adminAuth::verify(std::string_view user, std::string_view password) {
  auto creds = current();
  if (!creds) return std::nullopt;
  // Both decode: current() only keeps credentials that do.
  std::string salt = DecodeHex(creds->Salt).value_or("");
  std::string hash = DecodeHex(creds->Hash).value_or("");
  // The derivation runs before the user comparison and whatever its outcome, so response time does
  // not depend on whether the name was right.
  std::string derived = Derive(options_.derive, password, salt, options_.iterations);
  bool user_ok = crypto::ConstantTimeEqual(TrimSpace(user), creds->User);
  bool password_ok = crypto::ConstantTimeEqual(derived, hash);
  // The same snapshot that was checked is returned, for signing.
  if (user_ok && password_ok) return creds;
  return std::nullopt;
}

bool adminAuth::check(std::string_view user, std::string_view password) {
  return verify(user, password).has_value();
}

bool adminAuth::tooManyFailures(std::string_view addr, bool add) {
  std::string key = limitKey(addr);
  std::int64_t now = nowMillis();
  // Times are milliseconds. With a window of 900000, a failure recorded at t=0 is stale from
  // now=900001.
  auto stale = [now](std::int64_t t) { return now - t > kFailureWindowMs; };

  std::lock_guard lock(failMu_);
  // The sweep tests only the newest entry (back), because failures are appended in time order.
  if (fails_.size() > kFailureKeysMax) {
    std::erase_if(fails_, [&](const auto& entry) {
      return entry.second.empty() || stale(entry.second.back());
    });
  }
  auto it = fails_.find(key);
  if (it == fails_.end()) {
    // Still full of recent failures after the sweep: a flood of address blocks. A new block's
    // failure is not recorded rather than let the table grow without bound; guessing stays as
    // slow as the derivation slots allow.
    if (!add || fails_.size() > kFailureKeysMax) return false;
    it = fails_.emplace(std::move(key), std::deque<std::int64_t>()).first;
  }
  auto& list = it->second;
  while (!list.empty() && stale(list.front())) list.pop_front();
  if (add) list.push_back(now);
  // The failure that brings the count to kMaxFailures already returns true; for example, the tenth
  // failure inside 15 minutes locks the block.
  bool locked = list.size() >= static_cast<std::size_t>(kMaxFailures);
  // Erasing emptied lists keeps blocks without recent failures out of the table. `list` is not
  // used after the erase.
  if (list.empty()) fails_.erase(it);
  return locked;
}

std::string adminAuth::sign(const adminCreds& creds, std::int64_t expiry) {
  // The decoded raw key bytes are the HMAC key, not the hex text.
  std::string key = DecodeHex(creds.Key).value_or("");
  std::string number = std::to_string(expiry);
  return Base64URL(crypto::HmacSha256(key, {creds.User, std::string_view("\0", 1), number}));
}

std::string adminAuth::issue(const adminCreds& creds) {
  // The expiry is in whole seconds. At now=1,700,000,000,000 ms it is 1,700,000,000 + 2,592,000 =
  // 1,702,592,000, and the cookie value is "1702592000.<signature>".
  std::int64_t expiry = nowMillis() / 1000 + kCookieLifetimeSeconds;
  return std::string(kCookieName) + "=" + std::to_string(expiry) + "." + sign(creds, expiry) +
         "; Path=" + std::string(kCookiePath) +
         "; Max-Age=" + std::to_string(kCookieLifetimeSeconds) +
         "; HttpOnly; Secure; SameSite=Strict";
}

std::string adminAuth::clear() {
  // The same name and Path with Max-Age=0 make the browser replace and drop the cookie that
  // issue() set.
  return std::string(kCookieName) + "=; Path=" + std::string(kCookiePath) +
         "; Max-Age=0; HttpOnly; Secure; SameSite=Strict";
}

bool adminAuth::loggedIn(std::string_view cookieHeader) {
  auto creds = current();
  if (!creds) return false;
  auto value = FindCookie(cookieHeader, kCookieName);
  if (!value) return false;
  // The value is split at the first dot into expiry and signature.
  auto dot = value->find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view number = value->substr(0, dot);
  std::string_view signature = value->substr(dot + 1);
  std::int64_t expiry = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), expiry);
  // The whole number must be consumed, so a '+', blank or trailing text fails. A negative number
  // parses but is already past.
  if (ec != std::errc() || end != number.data() + number.size()) return false;
  // A cookie whose expiry equals the current second is still accepted.
  if (expiry < nowMillis() / 1000) return false;
  // The signature is recomputed with the current key, so after a password change older cookies
  // fail here.
  return crypto::ConstantTimeEqual(signature, sign(*creds, expiry));
}

AuthReply adminAuth::handleLogin(const AuthRequest& req) {
  if (req.method != "POST") return MethodNotAllowed();
  // A locked block is refused before the body is read or any derivation runs.
  if (tooManyFailures(req.client_ip, false)) return ErrorReply(429, kTextTooManyAttempts);
  static constexpr std::string_view kNames[] = {"user", "password"};
  std::string fields[2];
  // Members that are missing stay empty strings; they then simply fail verify.
  ReadMembers(req.body, kNames, fields);
  if (auto creds = verify(fields[0], fields[1])) {
    AuthReply reply = Ok();
    reply.set_cookie = issue(*creds);
    return reply;
  }
  // The failure is recorded before the delay, and the delay runs outside both mutexes.
  tooManyFailures(req.client_ip, true);
  if (options_.sleep) {
    options_.sleep(kFailedLoginDelay);
  } else {
    std::this_thread::sleep_for(kFailedLoginDelay);
  }
  return ErrorReply(401, kTextBadLogin);
}

AuthReply adminAuth::handleLogout(const AuthRequest&) {
  AuthReply reply = Ok();
  reply.set_cookie = clear();
  return reply;
}

AuthReply adminAuth::handlePassword(const AuthRequest& req) {
  if (req.method != "POST") return MethodNotAllowed();
  static constexpr std::string_view kNames[] = {"user", "current", "new"};
  std::string fields[3];
  ReadMembers(req.body, kNames, fields);
  auto creds = current();
  // Missing credentials and an invalid cookie both give 401.
  if (!creds || !loggedIn(req.cookie)) return ErrorReply(401, kTextLoginAgain);
  if (tooManyFailures(req.client_ip, false)) return ErrorReply(429, kTextTooManyAttempts);
  // The current password is checked against the stored user name, not the body's "user". A wrong
  // one counts toward the same lockout as logins.
  if (!verify(creds->User, fields[1])) {
    tooManyFailures(req.client_ip, true);
    return ErrorReply(403, kTextWrongCurrent);
  }
  // A blank new user name keeps the existing one; WriteNewCreds trims whatever is given.
  std::string_view user = TrimSpace(fields[0]).empty() ? std::string_view(creds->User) : fields[0];
  auto written = WriteNewCreds(path_, user, fields[2], options_.iterations, options_.derive);
  // Validation messages from WriteNewCreds and validAdminPassword go back to the page as a 400.
  if (!written) return ErrorReply(400, written.error().Message());
  AuthReply reply = Ok();
  // The new cookie carries the new key, which current() accepts once it re-reads the replaced
  // file.
  reply.set_cookie = issue(*written);
  return reply;
}

std::optional<AuthReply> adminAuth::handle(std::string_view path, const AuthRequest& req) {
  // Paths must match exactly; there is no prefix matching.
  if (path == kLoginPath) return handleLogin(req);
  if (path == kLogoutPath) return handleLogout(req);
  if (path == kPasswordPath) return handlePassword(req);
  return std::nullopt;
}

}  // namespace velkaro::relay
