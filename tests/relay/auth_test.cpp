// The status site's administrator login: credential file, password checks, cookies, lockout and
// the three routes' decisions.
#include "relay/auth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "base/encoding.h"
#include "base/sync.h"
#include "crypto/hash.h"
#include "relay/journal_util.h"

namespace velkaro::relay {
namespace {

using ::testing::HasSubstr;
using testing::ManualClock;
using testing::ModeOf;
using testing::ReadText;
using testing::ScratchDir;
using testing::WriteText;

// Few iterations keep the tests fast; the algorithm is the same.
constexpr std::uint32_t kTestIterations = 2;
constexpr std::string_view kPassword = "correct horse";

// True only for exactly `digits` characters, each 0-9 or a-f, so uppercase hex fails. With 32
// digits this checks a 16-byte value; with 64 it checks 32 bytes.
bool LowerHex(std::string_view s, std::size_t digits) {
  return s.size() == digits && std::ranges::all_of(s, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Each test gets its own scratch folder and a manual clock. An adminAuth built from Options()
// reads time from clock_ and records requested delays in sleeps_ rather than pausing.
class AuthTest : public ::testing::Test {
 protected:
  // The sleep hook only records the requested Duration, so failed logins cost no real time and
  // tests can assert on the delays. The lock lets callers on several threads append safely.
  AuthOptions Options() {
    AuthOptions o;
    o.iterations = kTestIterations;
    o.now = [this] { return clock_.Now(); };
    o.sleep = [this](Duration d) {
      std::lock_guard lock(sleeps_mu_);
      sleeps_.push_back(d);
    };
    return o;
  }
  // This is the credential path inside the scratch folder. CredentialsFollowTheFile checks that it
  // equals adminAuth::path() for an instance built on dir_.str().
  std::string File() const { return dir_.file(std::string(kAdminFile)); }
  // ASSERT_TRUE inside a void helper returns from the helper only, and the calling test goes on.
  void SetPassword(std::string_view user, std::string_view password) {
    ASSERT_TRUE(WriteAdminCreds(File(), user, password, kTestIterations));
  }
  // The cookie a browser sends back for a Set-Cookie value.
  static std::string CookieOf(const std::string& set_cookie) {
    // For example, "velkaro_admin=123.sig; Path=/admin" becomes "velkaro_admin=123.sig". With no
    // ';' present, find gives npos and substr keeps the whole string.
    return set_cookie.substr(0, set_cookie.find(';'));
  }
  std::string LoginCookie(adminAuth& auth, std::string_view user = "admin",
                          std::string_view password = kPassword) {
    Json body{{"user", std::string(user)}, {"password", std::string(password)}};
    std::string text = body.dump();
    // Request fields, judging by every use in these tests, are method, client address, cookie
    // header, then body.
    auto reply = auth.handleLogin({"POST", "192.0.2.1", "", text});
    EXPECT_EQ(reply.status, 200);
    return CookieOf(reply.set_cookie);
  }

  ScratchDir dir_;
  ManualClock clock_;
  std::mutex sleeps_mu_;
  std::vector<Duration> sleeps_;
};

// The user is trimmed before storing, so "  admin \t" is saved as "admin". The file must be exact
// two-space-indented JSON with four members and no trailing newline. It must be owner-only, with
// no ".tmp" file left behind.
TEST_F(AuthTest, PasswordRoundTripAndFileForm) {
  SetPassword("  admin \t", kPassword);
  std::string text = ReadText(File());
  auto creds = decodeAdminCreds(text);
  ASSERT_TRUE(creds);
  // The expected text is rebuilt from the decoded fields, so it pins the layout and member order
  // byte for byte without knowing the random salt and key.
  EXPECT_EQ(text, "{\n  \"user\": \"admin\",\n  \"salt\": \"" + creds->Salt +
                      "\",\n  \"hash\": \"" + creds->Hash + "\",\n  \"key\": \"" + creds->Key +
                      "\"\n}");
  EXPECT_TRUE(LowerHex(creds->Salt, 32)) << creds->Salt;
  EXPECT_TRUE(LowerHex(creds->Hash, 64)) << creds->Hash;
  EXPECT_TRUE(LowerHex(creds->Key, 64)) << creds->Key;
  EXPECT_EQ(ModeOf(File()), 0600u);
  EXPECT_FALSE(std::filesystem::exists(File() + ".tmp"));

  // hashPassword must equal PBKDF2-SHA256 with 32 output bytes, hex-encoded. Comparing against the
  // crypto primitive directly ties the stored hash to that algorithm and these parameters.
  EXPECT_EQ(creds->Hash, hashPassword(kPassword, *DecodeHex(creds->Salt), kTestIterations));
  EXPECT_EQ(crypto::Pbkdf2Sha256(kPassword, *DecodeHex(creds->Salt), kTestIterations, 32),
            *DecodeHex(creds->Hash));

  adminAuth auth(dir_.str(), Options());
  // check() trims whitespace from the user, including U+00A0 and U+3000, but compares letter case
  // exactly. The password is compared exactly, so one trailing space fails.
  struct Case {
    std::string user;
    std::string password;
    bool ok;
  } cases[] = {
      {"admin", std::string(kPassword), true},
      {" admin\t\n", std::string(kPassword), true},
      {"\u00a0admin\u3000", std::string(kPassword), true},
      {"Admin", std::string(kPassword), false},
      {"admin2", std::string(kPassword), false},
      {"", std::string(kPassword), false},
      {"admin", "correct horse ", false},
      {"admin", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auth.check(c.user, c.password), c.ok) << c.user << " / " << c.password;
  }
}

// Writing the same password twice must draw a fresh salt and a fresh key each time. So the hash
// changes with the salt, and rewriting the file makes every cookie signed with the old key
// invalid.
TEST_F(AuthTest, SettingAPasswordDrawsNewSaltAndKey) {
  SetPassword("admin", kPassword);
  auto first = decodeAdminCreds(ReadText(File()));
  SetPassword("admin", kPassword);
  auto second = decodeAdminCreds(ReadText(File()));
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->Salt, second->Salt);
  EXPECT_NE(first->Key, second->Key);
  EXPECT_NE(first->Hash, second->Hash);
}

// Usernames are checked after trimming: blank or 65 characters is refused, 64 is accepted.
// Password length counts characters: seven Cyrillic letters (14 bytes) fail and eight pass. 200
// 'p' is accepted and 201 refused. Any refusal must leave no file.
TEST_F(AuthTest, WriteAdminCredsRefusesBadInput) {
  const std::string ok_password = "12345678";
  struct Case {
    std::string path;
    std::string user;
    std::string password;
    std::string error;  // empty: written
  } cases[] = {
      {File(), "", ok_password, "неверное имя пользователя"},
      {File(), " \t ", ok_password, "неверное имя пользователя"},
      {File(), std::string(65, 'u'), ok_password, "неверное имя пользователя"},
      {File(), std::string(64, 'u'), ok_password, ""},
      {File(), "admin", "1234567", "пароль короче 8 символов"},
      {File(), "admin", "", "пароль короче 8 символов"},
      {File(), "admin", "абвгдеё", "пароль короче 8 символов"},  // 7 letters, 14 bytes
      {File(), "admin", "абвгдеёж", ""},                         // 8 letters, 16 bytes
      {File(), "admin", std::string(200, 'p'), ""},
      {File(), "admin", std::string(201, 'p'), "слишком длинный пароль"},
      // The user is checked first, then the password, then the folder.
      {File(), "", "short", "неверное имя пользователя"},
      {"", "admin", "short", "пароль короче 8 символов"},
      {"", "admin", ok_password, "не задана папка состояния (-state-dir)"},
  };
  for (const auto& c : cases) {
    // Removing the file first makes the exists() checks reflect only this call.
    std::filesystem::remove(File());
    auto r = WriteAdminCreds(c.path, c.user, c.password, kTestIterations);
    // Labels are cut to ten characters so the 200- and 201-character passwords don't flood failure
    // messages.
    std::string name = c.user.substr(0, 10) + " / " + c.password.substr(0, 10);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << name;
      EXPECT_TRUE(std::filesystem::exists(File())) << name;
    } else {
      ASSERT_FALSE(r) << name;
      EXPECT_EQ(r.error().Message(), c.error) << name;
      EXPECT_FALSE(std::filesystem::exists(File())) << name;
    }
  }
  // The folder is not created.
  auto missing = WriteAdminCreds(dir_.file("no/such/admin.json"), "admin", ok_password, 1);
  EXPECT_FALSE(missing);
  EXPECT_FALSE(std::filesystem::exists(dir_.file("no")));
}

// The file is written fresh with mode 0600. The leftover ".tmp" and the old file start at 0644,
// and the result must still be 0600 with the temporary gone.
TEST_F(AuthTest, CredentialsAreOwnerOnlyWhateverWasThereBefore) {
  // A readable leftover temporary file and a readable older file must not lend their
  // permissions to the new hash and key.
  WriteText(File() + ".tmp", "leftover");
  std::filesystem::permissions(File() + ".tmp", std::filesystem::perms(0644));
  WriteText(File(), "{}");
  std::filesystem::permissions(File(), std::filesystem::perms(0644));
  SetPassword("admin", kPassword);
  EXPECT_EQ(ModeOf(File()), 0600u);
  EXPECT_FALSE(std::filesystem::exists(File() + ".tmp"));
  EXPECT_TRUE(decodeAdminCreds(ReadText(File())));
}

// decodeAdminCreds ignores the letter case of member names. It requires every member to be a
// non-empty string, with hash and key exactly 64 hex digits. Arrays, non-JSON and empty text are
// rejected.
TEST(AdminCredsTest, OnlyCompleteFilesAreValid) {
  const std::string salt(32, 'a'), hash(64, 'b'), key(64, 'c');
  auto file = [&](const std::string& user, const std::string& s, const std::string& h,
                  const std::string& k) {
    return Json{{"user", user}, {"salt", s}, {"hash", h}, {"key", k}}.dump();
  };
  struct Case {
    std::string name;
    std::string text;
    bool valid;
  } cases[] = {
      {"complete", file("admin", salt, hash, key), true},
      {"names in any case",
       Json{{"User", "admin"}, {"SALT", salt}, {"Hash", hash}, {"kEy", key}}.dump(), true},
      {"empty user", file("", salt, hash, key), false},
      {"empty hash", file("admin", salt, "", key), false},
      {"empty key", file("admin", salt, hash, ""), false},
      // Such a key would sign with almost nothing: anyone could forge a cookie.
      {"key not hex", file("admin", salt, hash, std::string(64, 'z')), false},
      {"short key", file("admin", salt, hash, "00"), false},
      {"short hash", file("admin", salt, "abcd", key), false},
      {"missing salt", Json{{"user", "admin"}, {"hash", hash}, {"key", key}}.dump(), false},
      {"number for a text", Json{{"user", 5}, {"salt", salt}, {"hash", hash}, {"key", key}}.dump(),
       false},
      {"array", "[]", false},
      {"not JSON", "user=admin", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeAdminCreds(c.text).has_value(), c.valid) << c.name;
  }
}

// Each stub derivation raises `active`, records the peak, then blocks until `open`. Six callers
// start at once. Exactly two must be inside derive before release, and all must still succeed
// afterwards, so extra callers wait rather than fail.
TEST_F(AuthTest, AtMostTwoDerivationsRunAtOnce) {
  SetPassword("admin", kPassword);
  std::mutex mu;
  std::condition_variable cv;
  int active = 0;
  int peak = 0;
  bool open = false;
  AuthOptions options = Options();
  options.derive = [&](std::string_view password, std::string_view salt, std::uint32_t n) {
    std::unique_lock lock(mu);
    ++active;
    peak = std::max(peak, active);
    cv.notify_all();
    // The 20-second cap keeps a broken limit from hanging the test forever; it would fail instead.
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return open; });
    --active;
    return crypto::Pbkdf2Sha256(password, salt, n, kHashBytes);
  };
  adminAuth auth(dir_.str(), options);

  constexpr int kCallers = 6;
  // Atomic because the spawned tasks increment it concurrently.
  std::atomic<int> accepted = 0;
  {
    TaskGroup group;
    for (int i = 0; i < kCallers; ++i) {
      group.Spawn([&] {
        if (auth.check("admin", kPassword)) ++accepted;
      });
    }
    {
      std::unique_lock lock(mu);
      // Waits until two derivations are blocked, then allows 200 ms for a third to appear. A
      // correct limit keeps `active` at 2.
      EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return active == 2; }));
      // Give a third derivation the chance to start, should the slots let it.
      cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return active > 2; });
      EXPECT_EQ(active, 2);
      open = true;
    }
    cv.notify_all();
    // Wait() lets every caller finish before the group leaves scope and the counters are read.
    group.Wait();
  }
  EXPECT_EQ(peak, 2);
  EXPECT_EQ(accepted, kCallers);
}

// The expiry is whole seconds from the millisecond clock plus 2'592'000 (thirty days). The
// signature is a 32-byte HMAC in unpadded base64url: 256 bits / 6 rounds up to 43 characters.
TEST_F(AuthTest, CookieAttributes) {
  SetPassword("admin", kPassword);
  adminAuth auth(dir_.str(), Options());
  auto creds = auth.current();
  ASSERT_TRUE(creds);
  std::int64_t expiry = clock_.Now() / 1000 + 2'592'000;
  std::string signature = adminAuth::sign(*creds, expiry);
  EXPECT_EQ(signature.size(), 43u);
  EXPECT_TRUE(std::ranges::all_of(signature, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  })) << signature;
  // The cookie value is "<expiry>.<signature>", followed by fixed attributes scoping it to /admin
  // with the thirty-day Max-Age.
  EXPECT_EQ(auth.issue(*creds), "velkaro_admin=" + std::to_string(expiry) + "." + signature +
                                    "; Path=/admin; Max-Age=2592000; HttpOnly; Secure; "
                                    "SameSite=Strict");
  // clear() sends an empty value with Max-Age=0 and the same Path, which makes the browser drop
  // the session cookie.
  EXPECT_EQ(adminAuth::clear(),
            "velkaro_admin=; Path=/admin; Max-Age=0; HttpOnly; Secure; SameSite=Strict");
  // The signature covers the user, a zero byte and the decimal expiry, keyed with the key bytes.
  EXPECT_EQ(signature,
            Base64URL(crypto::HmacSha256(*DecodeHex(creds->Key),
                                         "admin" + std::string(1, '\0') + std::to_string(expiry))));
}

TEST_F(AuthTest, CookieChecks) {
  SetPassword("admin", kPassword);
  adminAuth auth(dir_.str(), Options());
  auto creds = *auth.current();
  const std::int64_t now = clock_.Now() / 1000;
  auto cookie = [&](std::int64_t expiry, const adminCreds& c) {
    return "velkaro_admin=" + std::to_string(expiry) + "." + adminAuth::sign(c, expiry);
  };
  const std::string good = cookie(now + 100, creds);
  std::string forged = good;
  // Changing only the last character keeps the length and alphabet valid, so just the signature
  // comparison can reject it.
  forged.back() = forged.back() == 'A' ? 'B' : 'A';
  adminCreds other_user = creds;
  other_user.User = "root";
  adminCreds other_key = creds;
  other_key.Key = std::string(64, '0');
  // This valid signature for now+100 is reused in the malformed-number cases, so only the expiry
  // text is wrong there.
  const std::string sig = adminAuth::sign(creds, now + 100);

  // "expires this second" passes and now-1 fails, so an expiry equal to the current second still
  // counts. Prefixes like 0x, trailing junk or a missing dot are refused. good.substr(14) strips
  // the 14-character "velkaro_admin=". Only the first velkaro_admin cookie in the header is
  // judged.
  struct Case {
    std::string name;
    std::string header;
    bool ok;
  } cases[] = {
      {"valid", good, true},
      {"among other cookies", "theme=dark; " + good + "; lang=ru", true},
      {"quoted", "velkaro_admin=\"" + good.substr(14) + "\"", true},
      {"expires this second", cookie(now, creds), true},
      {"expired", cookie(now - 1, creds), false},
      {"forged signature", forged, false},
      {"later expiry, old signature", "velkaro_admin=" + std::to_string(now + 101) + "." + sig,
       false},
      {"signed for another user", cookie(now + 100, other_user), false},
      {"signed with another key", cookie(now + 100, other_key), false},
      {"not decimal", "velkaro_admin=0x10." + sig, false},
      {"number with junk", "velkaro_admin=" + std::to_string(now + 100) + "x." + sig, false},
      {"no number", "velkaro_admin=." + sig, false},
      {"no dot", "velkaro_admin=" + std::to_string(now + 100) + sig, false},
      {"empty", "velkaro_admin=", false},
      {"no cookie", "", false},
      {"other name", "velkaro_admin2=" + good.substr(14), false},
      {"first one counts", "velkaro_admin=1.x; " + good, false},
  };
  for (const auto& c : cases) EXPECT_EQ(auth.loggedIn(c.header), c.ok) << c.name;

  // Thirty days later the issued cookie has run out.
  std::string issued = CookieOf(auth.issue(creds));
  EXPECT_TRUE(auth.loggedIn(issued));
  // 2'592'001 seconds in milliseconds puts the clock one second past the issued expiry.
  clock_.Advance((2'592'000 + 1) * 1000LL);
  EXPECT_FALSE(auth.loggedIn(issued));
}

// Cookies are signed with the file's key, so rewriting the file ends them on the running instance.
// Deleting the file ends every cookie and current() returns nothing.
TEST_F(AuthTest, CookiesEndWithThePasswordOrTheFile) {
  SetPassword("admin", kPassword);
  adminAuth auth(dir_.str(), Options());
  std::string cookie = LoginCookie(auth);
  EXPECT_TRUE(auth.loggedIn(cookie));

  // Set again from the command line while the relay runs: a new key.
  SetPassword("admin", kPassword);
  // The same adminAuth instance sees the new key without being rebuilt.
  EXPECT_FALSE(auth.loggedIn(cookie));
  std::string fresh = LoginCookie(auth);
  EXPECT_TRUE(auth.loggedIn(fresh));

  std::filesystem::remove(File());
  EXPECT_FALSE(auth.loggedIn(fresh));
  EXPECT_FALSE(auth.current());
}

// The instance starts with no file and reports no credentials. It picks up each new write on the
// next call, even when the manual clock has not moved between two writes.
TEST_F(AuthTest, CredentialsFollowTheFile) {
  adminAuth auth(dir_.str(), Options());
  EXPECT_EQ(auth.path(), File());
  EXPECT_FALSE(auth.current());

  SetPassword("first", kPassword);
  ASSERT_TRUE(auth.current());
  EXPECT_EQ(auth.current()->User, "first");

  // Replaced within the same instant: still noticed.
  SetPassword("second", kPassword);
  ASSERT_TRUE(auth.current());
  EXPECT_EQ(auth.current()->User, "second");

  // A broken file leaves the last good credentials in force, and is read again next time.
  WriteText(File(), "{\"user\": \"broken\"");
  ASSERT_TRUE(auth.current());
  EXPECT_EQ(auth.current()->User, "second");
  // Then fixed by hand, in place.
  adminCreds third{"third", std::string(32, '1'), std::string(64, '2'), std::string(64, '3')};
  WriteText(File(), encodeAdminCreds(third));
  ASSERT_TRUE(auth.current());
  EXPECT_EQ(auth.current()->User, "third");

  std::filesystem::remove(File());
  EXPECT_FALSE(auth.current());
  // Once the file is gone, a password that matched before is refused too, so cached credentials
  // are not used.
  EXPECT_FALSE(auth.check("second", kPassword));

  // With an empty state folder there is no path, no credentials, and every check fails.
  adminAuth without_folder("", Options());
  EXPECT_EQ(without_folder.path(), "");
  EXPECT_FALSE(without_folder.current());
  EXPECT_FALSE(without_folder.check("admin", kPassword));
}

// With true, tooManyFailures records a failure and reports whether the block is now locked; with
// false it only asks. Nine recorded failures 10 s apart stay unlocked, and the tenth locks. IPv6
// addresses share a lock per /64, while other /64s and IPv4 addresses stay free.
TEST_F(AuthTest, TenFailuresLockTheAddressBlockFor15Minutes) {
  adminAuth auth(dir_.str(), Options());
  for (int i = 0; i < 9; ++i) {
    EXPECT_FALSE(auth.tooManyFailures("2001:db8:1:2::5", true)) << i;
    clock_.Advance(10'000);
  }
  EXPECT_FALSE(auth.tooManyFailures("2001:db8:1:2::5", false));
  EXPECT_TRUE(auth.tooManyFailures("2001:db8:1:2::5", true));  // the tenth

  struct Case {
    const char* addr;
    bool locked;
  } cases[] = {
      {"2001:db8:1:2::5", true},
      {"2001:db8:1:2::6", true},  // same /64
      {"2001:db8:1:3::5", false},
      {"192.0.2.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(auth.tooManyFailures(c.addr, false), c.locked) << c.addr;

  // The lock lifts when the oldest failure is more than 15 minutes old.
  clock_.Advance(kFailureWindowMs - 90'000);  // the first failure is exactly 15 minutes old
  EXPECT_TRUE(auth.tooManyFailures("2001:db8:1:2::5", false));
  clock_.Advance(1);
  EXPECT_FALSE(auth.tooManyFailures("2001:db8:1:2::5", false));
  // The nine remaining failures plus this new one make ten again.
  EXPECT_TRUE(auth.tooManyFailures("2001:db8:1:2::5", true));  // nine old plus this one
}

// The wrong method gives 405 with plain text and null JSON. Correct credentials give 200, a cookie
// and no delay. Each failed login waits kFailedLoginDelay through the hook and counts toward the
// lock of the client address.
TEST_F(AuthTest, LoginRoute) {
  SetPassword("admin", kPassword);
  adminAuth auth(dir_.str(), Options());
  auto body = [](std::string_view user, std::string_view password) {
    return Json{{"user", std::string(user)}, {"password", std::string(password)}}.dump();
  };

  auto wrong_method = auth.handleLogin({"GET", "192.0.2.1", "", body("admin", kPassword)});
  EXPECT_EQ(wrong_method.status, 405);
  EXPECT_TRUE(wrong_method.json.is_null());
  EXPECT_EQ(wrong_method.text, "method not allowed");

  // Member names in any letter case.
  auto ok = auth.handleLogin(
      {"POST", "192.0.2.1", "", "{\"USER\": \" admin \", \"Password\": \"correct horse\"}"});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.json.dump(), "{\"ok\":true}");
  EXPECT_THAT(ok.set_cookie, HasSubstr("; Path=/admin; Max-Age=2592000;"));
  EXPECT_TRUE(auth.loggedIn(CookieOf(ok.set_cookie)));
  EXPECT_TRUE(sleeps_.empty());

  std::string padded = body("admin", kPassword);
  // Spaces go just before the closing brace, so the JSON stays valid and only its size exceeds
  // kAuthBodyLimit. The reply matches a wrong password.
  padded.insert(padded.size() - 1, std::string(kAuthBodyLimit, ' '));
  for (const std::string& bad : {body("admin", "wrong password"), body("root", kPassword),
                                 std::string("not json"), padded}) {
    auto r = auth.handleLogin({"POST", "192.0.2.7", "", bad});
    EXPECT_EQ(r.status, 401) << bad.substr(0, 40);
    EXPECT_EQ(r.json.dump(), "{\"error\":\"Неверный логин или пароль\"}");
    EXPECT_EQ(r.set_cookie, "");
  }
  // Four failed logins, each producing exactly one delay of kFailedLoginDelay.
  EXPECT_EQ(sleeps_, std::vector<Duration>(4, kFailedLoginDelay));

  // Six more failures make ten: now even the right password is refused without a check.
  for (int i = 0; i < 6; ++i) auth.handleLogin({"POST", "192.0.2.7", "", body("admin", "x")});
  auto locked = auth.handleLogin({"POST", "192.0.2.7", "", body("admin", kPassword)});
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.json.dump(), "{\"error\":\"Слишком много попыток: подождите 15 минут\"}");
  EXPECT_EQ(auth.handleLogin({"POST", "192.0.2.8", "", body("admin", kPassword)}).status, 200);

  clock_.Advance(kFailureWindowMs + 1);
  EXPECT_EQ(auth.handleLogin({"POST", "192.0.2.7", "", body("admin", kPassword)}).status, 200);
}

// With no credential file, each login is a counted failure. After kMaxFailures replies of 401, the
// next one gets 429.
TEST_F(AuthTest, LoginWithoutCredentialsFailsAndCounts) {
  adminAuth auth(dir_.str(), Options());
  std::string body = Json{{"user", "admin"}, {"password", std::string(kPassword)}}.dump();
  for (int i = 0; i < kMaxFailures; ++i) {
    EXPECT_EQ(auth.handleLogin({"POST", "192.0.2.1", "", body}).status, 401);
  }
  EXPECT_EQ(auth.handleLogin({"POST", "192.0.2.1", "", body}).status, 429);
}

// Both methods tried give 200 and the clearing cookie, even without any session or credential
// file.
TEST_F(AuthTest, LogoutRoute) {
  adminAuth auth(dir_.str(), Options());
  for (const char* method : {"POST", "GET"}) {
    auto r = auth.handleLogout({method, "192.0.2.1", "", ""});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json.dump(), "{\"ok\":true}");
    EXPECT_EQ(r.set_cookie, adminAuth::clear());
  }
}

// Checks run in this order: method (405), session cookie (401), current password (403, with no
// delay), new password rules (400). A success rewrites the file at 0600 with a new key and returns
// a fresh cookie. Wrong current passwords count toward the address lock.
TEST_F(AuthTest, PasswordRoute) {
  SetPassword("admin", kPassword);
  adminAuth auth(dir_.str(), Options());
  std::string cookie = LoginCookie(auth);
  auto change = [&](const std::string& cookie_header, const std::string& user,
                    const std::string& current, const std::string& fresh,
                    const char* ip = "192.0.2.1") {
    std::string body = Json{{"user", user}, {"current", current}, {"new", fresh}}.dump();
    return auth.handlePassword({"POST", ip, cookie_header, body});
  };

  EXPECT_EQ(auth.handlePassword({"GET", "192.0.2.1", cookie, ""}).status, 405);

  auto no_login = change("", "", std::string(kPassword), "new password");
  EXPECT_EQ(no_login.status, 401);
  EXPECT_EQ(no_login.json.dump(), "{\"error\":\"Войдите заново\"}");

  auto wrong = change(cookie, "", "not the password", "new password");
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.json.dump(), "{\"error\":\"Текущий пароль неверный\"}");
  EXPECT_TRUE(sleeps_.empty());  // no added wait here

  auto too_short = change(cookie, "", std::string(kPassword), "short");
  EXPECT_EQ(too_short.status, 400);
  EXPECT_EQ(too_short.json.dump(), "{\"error\":\"пароль короче 8 символов\"}");
  // A refused new password leaves the key untouched, so the session cookie still works.
  EXPECT_TRUE(auth.loggedIn(cookie));  // nothing changed

  // A blank user keeps the stored name; the new cookie works and every older one stops.
  auto done = change(cookie, "  ", std::string(kPassword), "new password");
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.json.dump(), "{\"ok\":true}");
  std::string fresh = CookieOf(done.set_cookie);
  EXPECT_TRUE(auth.loggedIn(fresh));
  EXPECT_FALSE(auth.loggedIn(cookie));
  EXPECT_TRUE(auth.check("admin", "new password"));
  EXPECT_FALSE(auth.check("admin", kPassword));
  EXPECT_EQ(ModeOf(File()), 0600u);

  // A given user renames the account.
  auto renamed = change(fresh, " boss ", "new password", "newer password");
  EXPECT_EQ(renamed.status, 200);
  EXPECT_TRUE(auth.check("boss", "newer password"));
  fresh = CookieOf(renamed.set_cookie);

  // Wrong current passwords count towards the lock.
  for (int i = 0; i < kMaxFailures; ++i) {
    EXPECT_EQ(change(fresh, "", "guess", "whatever password", "192.0.2.9").status, 403);
  }
  auto locked = change(fresh, "", "newer password", "whatever password", "192.0.2.9");
  EXPECT_EQ(locked.status, 429);
  // Once locked, even the right current password gets 429, and the password stays as it was.
  EXPECT_TRUE(auth.check("boss", "newer password"));
}

// handle() matches paths exactly: the three routes answer, and anything else, including a trailing
// slash, gives no reply.
TEST_F(AuthTest, RoutesByPath) {
  adminAuth auth(dir_.str(), Options());
  AuthRequest req{"GET", "192.0.2.1", "", ""};
  EXPECT_EQ(auth.handle("/api/login", req)->status, 405);
  EXPECT_EQ(auth.handle("/api/logout", req)->status, 200);
  EXPECT_EQ(auth.handle("/api/password", req)->status, 405);
  EXPECT_FALSE(auth.handle("/api/stats", req));
  EXPECT_FALSE(auth.handle("/api/login/", req));
}

}  // namespace
}  // namespace velkaro::relay
