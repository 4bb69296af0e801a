/*
 * Runs the built program as a child process through RunBinary and checks its exit code, standard
 * output and standard error. The tests cover first-argument dispatch, help text, flag errors,
 * validation messages, the token from the environment, connection codes, relay warnings and the
 * admin-password command. Most runs use Clean() so the developer's environment cannot change the
 * outcome. Exit code 2 is expected for usage and flag errors, 1 for validation failures after
 * parsing, and 0 for success or an interrupted relay. Relay runs set interrupt_when, so the run is
 * ended once the named text appears.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>

#include "run_binary.h"

namespace velkaro {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using velkaro::testing::RunBinary;

// VELKARO_BINARY must be defined when this file is compiled; it names the program under test.
const std::string kBinary = VELKARO_BINARY;
// Every help printout begins with this line, so the tables compare only the start of standard
// output against it.
const std::string kHelpStart = "Velkaro 1.6.0 — удалённая диагностика автомобиля.\n";

// A clean environment: no token from the developer's shell, no stored configuration.
testing::RunOptions Clean() {
  testing::RunOptions options;
  // The variables are set to empty values; the token test below shows that an empty VELKARO_TOKEN
  // counts as no token at all.
  options.env = {{"VELKARO_TOKEN", ""}, {"VELKARO_CONFIG", ""}};
  return options;
}

// Version forms print just the number. Help forms exit 0. Unknown words, and window with no or two
// arguments, exit 2 after the help text. The two loopback commands with wrong arguments exit 2 and
// print nothing.
TEST(CommandLineTest, FirstArgumentTable) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out_prefix;
  } cases[] = {
      {{"version"}, 0, "1.6.0\n"},
      {{"-version"}, 0, "1.6.0\n"},
      {{"--version"}, 0, "1.6.0\n"},
      {{"help"}, 0, kHelpStart},
      {{"-h"}, 0, kHelpStart},
      {{"--help"}, 0, kHelpStart},
      {{"nonsense"}, 2, kHelpStart},
      {{"window"}, 2, kHelpStart},
      {{"window", "a", "b"}, 2, kHelpStart},
      {{"loopback-state", "on", "file"}, 2, ""},
      {{"remove-loopback", "file"}, 2, ""},
  };
  for (const auto& tc : cases) {
    auto r = RunBinary(kBinary, tc.args, Clean());
    std::string name = ::testing::PrintToString(tc.args);
    EXPECT_EQ(r.exit_code, tc.exit_code) << name;
    EXPECT_THAT(r.out, StartsWith(tc.out_prefix)) << name;
    // StartsWith with an empty prefix always passes, so for those cases both streams are checked
    // to be empty outright.
    if (tc.out_prefix.empty()) {
      EXPECT_EQ(r.out + r.err, "") << name;
    }
  }
}

// Only substrings are checked, so layout may change as long as each usage line, flag description
// and section heading stays word for word.
TEST(CommandLineTest, HelpListsEveryOption) {
  auto r = RunBinary(kBinary, {"help"});
  for (const char* item :
       {"  velkaro genkey", "  velkaro relay -listen :13500 -token T [-public HOST]",
        "[-admin 127.0.0.1:13580 -access-log FILE -www DIR -state-dir DIR]", "страница статуса",
        "  velkaro car -session S -key K [-vehicle IP] [-bind IP]", "(через ",
        "  velkaro diag -server HOST:13500 -session S -token T [-addr IP] [-bmw]",
        "  velkaro car|diag -code КОД", "подключиться по коду из программы", "-listen :13500",
        "Параметры car/diag:", "  -server host:port   адрес relay-сервера или другой стороны",
        "  -session name       имя сессии (одинаковое у car и diag)",
        "  -adapter имя|GUID   адаптер для моста (velkaro adapters — список)",
        "  -v                  подробный лог (hex-дамп трафика)", "car:\n", "diag:\n",
        "  -tcp ports          TCP-порты (по умолчанию 13400)"}) {
    EXPECT_THAT(r.out, HasSubstr(item));
  }
}

TEST(CommandLineTest, GenkeyPrintsUrlSafeToken) {
  auto r = RunBinary(kBinary, {"genkey"});
  EXPECT_EQ(r.exit_code, 0);
  // regex_match must cover the whole output: exactly 32 letters, digits, '_' or '-' and one
  // newline, with nothing else around them.
  EXPECT_TRUE(std::regex_match(r.out, std::regex("[A-Za-z0-9_-]{32}\n"))) << r.out;
}

TEST(CommandLineTest, FlagErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
    bool help;
  } cases[] = {
      // The parser's message, the help text, then the error once more from the caller.
      {{"car", "-x"},
       "flag provided but not defined: -x\nflag provided but not defined: -x\n",
       true},
      {{"diag", "--server"},
       "flag needs an argument: -server\nflag needs an argument: -server\n",
       true},
      {{"car", "-bmw=maybe"},
       "invalid boolean value \"maybe\" for -bmw: parse error\n"
       "invalid boolean value \"maybe\" for -bmw: parse error\n",
       true},
      {{"car", "-h"}, "flag: help requested\n", true},
      {{"relay", "-help"}, "flag: help requested\n", true},
  };
  // Every flag error exits 2. "help requested" appears once in standard error while the other
  // messages appear twice, and a double-dash flag is reported with a single dash.
  for (const auto& tc : cases) {
    auto r = RunBinary(kBinary, tc.args, Clean());
    std::string name = ::testing::PrintToString(tc.args);
    EXPECT_EQ(r.exit_code, 2) << name;
    EXPECT_EQ(r.err, tc.err) << name;
    EXPECT_THAT(r.out, StartsWith(tc.help ? kHelpStart : "")) << name;
  }
}

TEST(CommandLineTest, ValidationErrorIsLoggedWithDate) {
  // Validation failures exit 1, unlike parsing errors, and are logged with a YYYY/MM/DD HH:MM:SS
  // prefix. The session name "default" alone is refused without a connection code.
  auto r = RunBinary(kBinary, {"car", "-session", "default"}, Clean());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} Ошибка: для общего сервера "
                        "задайте уникальное имя сессии \\(-session\\) или используйте код "
                        "подключения\n")))
      << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(CommandLineTest, TokenComesFromEnvironmentUnlessGiven) {
  // Every other required value is given, so the missing token is the first thing validation
  // reports; the address "x" is only reached once a token is found.
  std::vector<std::string> args = {"diag", "-server", "10.0.0.5", "-session", "s", "-addr", "x"};
  auto without = RunBinary(kBinary, args, Clean());
  EXPECT_EQ(without.exit_code, 1);
  EXPECT_THAT(without.err, HasSubstr("Ошибка: не задан ключ доступа (токен)"));

  auto options = Clean();
  options.env["VELKARO_TOKEN"] = "token-from-the-environment";
  // With the token in place validation goes on to the next step: the bad address.
  auto with = RunBinary(kBinary, args, options);
  EXPECT_EQ(with.exit_code, 1);
  EXPECT_THAT(with.err, HasSubstr("Ошибка: \"локальный адрес\" указан неверно: \"x\""));
}

TEST(CommandLineTest, ParsingStopsAtFirstNonFlag) {
  // "-session" after the stray word is ignored, so the session stays "default".
  auto r = RunBinary(kBinary, {"car", "stray", "-session", "mine"}, Clean());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("уникальное имя сессии"));
}

TEST(CommandLineTest, ShortRelayTokenIsWarned) {
  auto options = Clean();
  // The relay runs until interrupted; port 0 lets the system choose a free port, so parallel runs
  // cannot clash. A five-character token must draw the warning, yet the run still ends with exit
  // 0.
  options.interrupt_when = "Relay-сервер слушает";
  auto r = RunBinary(kBinary, {"relay", "-token", "12345", "-listen", "127.0.0.1:0"}, options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err,
              HasSubstr("ВНИМАНИЕ: короткий токен легко подобрать, используйте velkaro genkey"));
}

}  // namespace
}  // namespace velkaro

namespace velkaro {
namespace {

TEST(CommandLineTest, CodeFlag) {
  // A malformed code is a usage error with exit 2, and standard error holds exactly this one line,
  // with no help text.
  auto bad = RunBinary(kBinary, {"car", "-code", "hello"}, Clean());
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.err, "это не код подключения Velkaro\n");

  // A code made by a diag side still runs as diag when the command line says so: its
  // validation then complains about the diag side's own bad address.
  std::string code =
      "VL1-eyJyIjoiZGlhZyIsInMiOiJyZWxheS5leGFtcGxlOjEzNTAwIiwibiI6InMtMSIsInQiOiJ0b2tlbi0wMTIzN"
      "DU2Nzg5YWJjIiwiayI6ImsifQ";
  auto r = RunBinary(kBinary, {"diag", "-code", code, "-addr", "bad"}, Clean());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("\"локальный адрес\" указан неверно"));
}

TEST(CommandLineTest, RelayServerCodeOnlyWithoutListen) {
  std::vector<std::string> base = {"relay", "-token", "relay-token-0123456789", "-public",
                                   "relay.example"};
  // Standard error is a pipe here, not a terminal: the code, which carries the token, is not
  // written where logs are kept. The relay runs until interrupted, which the test does once it
  // has seen what it looks for.
  auto options = Clean();
  options.interrupt_when = "Код сервера";
  auto with_code = RunBinary(kBinary, base, options);
  EXPECT_THAT(with_code.err, HasSubstr("Код сервера не показан: он содержит токен доступа"));
  EXPECT_THAT(with_code.err, ::testing::Not(HasSubstr("VL1-")));
  // The second run adds -listen; with it the relay says nothing about a server code, and the
  // interrupted run still exits 0.
  auto args = base;
  args.insert(args.end(), {"-listen", "127.0.0.1:0"});
  options.interrupt_when = "Relay-сервер слушает";
  auto without = RunBinary(kBinary, args, options);
  EXPECT_EQ(without.exit_code, 0) << without.err;
  EXPECT_THAT(without.err, ::testing::Not(HasSubstr("Код сервера")));
}

}  // namespace
}  // namespace velkaro

namespace velkaro {
namespace {

// The status page's password: from standard input into the state folder's credential file.
class AdminPasswordTest : public ::testing::Test {
 protected:
  // Each fixture gets its own folder under the system temp directory, with a random suffix so
  // simultaneous runs do not collide; the destructor deletes it with all its contents.
  AdminPasswordTest()
      : dir_(std::filesystem::temp_directory_path() /
             ("velkaro-admin-password-" + std::to_string(std::random_device{}()))) {
    std::filesystem::create_directories(dir_);
  }
  ~AdminPasswordTest() override { std::filesystem::remove_all(dir_); }
  std::string File() const { return (dir_ / "admin.json").string(); }
  // Puts the subcommand before the given flags and feeds stdin_text as standard input, in the
  // Clean environment.
  static testing::Outcome Run(std::vector<std::string> args, std::string stdin_text) {
    args.insert(args.begin(), "admin-password");
    auto options = Clean();
    options.stdin_text = std::move(stdin_text);
    return RunBinary(kBinary, args, options);
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::filesystem::path dir_;
};

TEST_F(AdminPasswordTest, WritesTheCredentialFile) {
  struct Case {
    std::vector<std::string> flags;
    std::string stdin_text;
    std::string user;
  } cases[] = {
      {{"-user", "boss"}, "secret password\r\n", "boss"},
      {{}, "secret password", "admin"},  // no line feed at the end
      {{"--user=chief"}, "secret password\nsecond line\n", "chief"},
  };
  // The cases cover a CRLF line end, input without a final newline, and a second input line, which
  // is not refused. The user defaults to admin, and the --user=chief form is accepted like -user.
  for (const auto& c : cases) {
    // The file is removed first, so each case proves that its own run wrote it.
    std::filesystem::remove(File());
    auto flags = c.flags;
    flags.insert(flags.begin(), {"-state-dir", dir_.string()});
    auto r = Run(flags, c.stdin_text);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Пароль страницы статуса сохранён для пользователя " + c.user + "\n");
    EXPECT_EQ(r.err, "");
    std::string text = Read(File());
    // The file must be exactly this JSON: 32 hex digits of salt (16 bytes), 64 each for hash and
    // key (32 bytes), two-space indent and no trailing newline.
    EXPECT_TRUE(std::regex_match(text, std::regex("\\{\n  \"user\": \"" + c.user +
                                                  "\",\n  \"salt\": \"[0-9a-f]{32}\",\n"
                                                  "  \"hash\": \"[0-9a-f]{64}\",\n"
                                                  "  \"key\": \"[0-9a-f]{64}\"\n\\}")))
        << text;
    // The password text itself must not be stored anywhere in the file.
    EXPECT_EQ(text.find("secret"), std::string::npos);
    auto perms = std::filesystem::status(File()).permissions();
    // Only the owner may read or write the credential file; group and other bits must all be
    // clear.
    EXPECT_EQ(perms, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
}

TEST_F(AdminPasswordTest, RefusalsWriteNothing) {
  // Every validation refusal ends with this hint; flag errors start with the parser's message
  // instead, and only that start is compared.
  const std::string hint = " (нужен -state-dir и пароль от 8 символов на входе)\n";
  struct Case {
    std::vector<std::string> args;
    std::string stdin_text;
    int exit_code;
    std::string err;  // exact, or for exit code 2 the start
  } cases[] = {
      {{}, "secret password\n", 1, "Ошибка: не задана папка состояния (-state-dir)" + hint},
      {{"-state-dir", ""},
       "secret password\n",
       1,
       "Ошибка: не задана папка состояния (-state-dir)" + hint},
      {{}, "", 1, "Ошибка: пароль короче 8 символов" + hint},
      {{"-state-dir", "DIR"}, "1234567\n", 1, "Ошибка: пароль короче 8 символов" + hint},
      {{"-state-dir", "DIR"}, std::string(201, 'p'), 1, "Ошибка: слишком длинный пароль" + hint},
      {{"-state-dir", "DIR", "-user", " "},
       "secret password\n",
       1,
       "Ошибка: неверное имя пользователя" + hint},
      {{"-state-dir", "DIR", "-x"}, "secret password\n", 2, "flag provided but not defined: -x\n"},
      {{"-state-dir"}, "secret password\n", 2, "flag needs an argument: -state-dir\n"},
  };
  // Guards against a refused run writing admin.json into the current directory, for instance with
  // an empty -state-dir; whether the file exists there must be the same after the loop as before.
  const bool had_file_here = std::filesystem::exists("admin.json");
  // With no folder and an empty password the password error wins, so the password is checked
  // before the state folder. A 201-character password and a blank user name are refused too.
  for (const auto& c : cases) {
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(a == "DIR" ? dir_.string() : a);
    auto r = Run(args, c.stdin_text);
    std::string name = ::testing::PrintToString(args);
    EXPECT_EQ(r.exit_code, c.exit_code) << name;
    EXPECT_EQ(r.out, "") << name;
    if (c.exit_code == 2) {
      EXPECT_THAT(r.err, StartsWith(c.err)) << name;
    } else {
      EXPECT_EQ(r.err, c.err) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(File())) << name;
    // The folder must stay empty, so not even a partial or temporary file may be left behind.
    EXPECT_TRUE(std::filesystem::is_empty(dir_)) << name;
  }
  EXPECT_EQ(std::filesystem::exists("admin.json"), had_file_here);
}

}  // namespace
}  // namespace velkaro

namespace velkaro {
namespace {

// The startup line must name the role, and an interrupt is a normal end: exit 0 and no error line.
TEST(CommandLineTest, InterruptEndsARoleWithExitZero) {
  auto options = Clean();
  options.interrupt_when = "Relay-сервер слушает";
  auto r = RunBinary(
      kBinary, {"relay", "-token", "relay-token-0123456789", "-listen", "127.0.0.1:0"}, options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Velkaro 1.6.0, режим: relay"));
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("Ошибка")));
}

}  // namespace
}  // namespace velkaro
