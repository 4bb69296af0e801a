#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "config/config.h"
#include "platform/files.h"

namespace velkaro::config {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  // A directory per test named with the process id and the test name, removed before and after, so
  // runs and tests never see each other's files.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("velkaro-config-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& text) {
    auto p = dir_ / name;
    std::ofstream(p) << text;
    return p.string();
  }

  fs::path dir_;
};

TEST_F(FileTest, SaveWritesKeysInOrderAndLoadReadsThemBack) {
  Config c = Config::Default();
  c.Mode = "diag";
  c.Server = "relay.example:13500";
  c.Session = "s-1";
  c.Token = "tok<&>";
  c.FromCode = true;
  c.TCPPorts = "13400";
  c.Instance = "abc";
  c.Admin = "127.0.0.1:1";  // relay-only: never written
  // The "sub" directory does not exist yet: Save must create it.
  std::string path = (dir_ / "sub" / "config.json").string();
  ASSERT_TRUE(Save(path, c));

  auto text = platform::ReadFile(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n"
            "  \"mode\": \"diag\",\n"
            "  \"server\": \"relay.example:13500\",\n"
            "  \"session\": \"s-1\",\n"
            "  \"token\": \"tok\\u003c\\u0026\\u003e\",\n"
            "  \"from_code\": true,\n"
            "  \"tcp_ports\": \"13400\",\n"
            "  \"bridge\": true,\n"
            "  \"instance\": \"abc\"\n"
            "}");

  // The file and the directory Save created must be readable only by the owner, since the file
  // holds the token.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Load must give back every field except the relay-only Admin.
  auto loaded = Load(path);
  ASSERT_TRUE(loaded);
  Config want = c;
  want.Admin.clear();
  EXPECT_EQ(*loaded, want);
}

// A default-constructed record writes only these three keys; its bridge is false, unlike a file
// loaded without a bridge key.
TEST_F(FileTest, EmptyRecordWritesOnlyTheAlwaysKeys) {
  Config c;
  EXPECT_EQ(DumpJSON(ToJSON(c)), R"({"mode":"","token":"","bridge":false})");
}

// Missing keys keep Load's defaults (bridge on), key names match in any case, null keeps the
// default, unknown keys and admin are ignored; wrong types, truncated text, non-objects and empty
// files fail.
TEST_F(FileTest, LoadCases) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    bool bridge;
    std::string mode;
  } cases[] = {
      {"only mode keeps bridge on", R"({"mode":"car"})", true, true, "car"},
      {"bridge off", R"({"mode":"car","bridge":false})", true, false, "car"},
      {"unknown keys ignored", R"({"mode":"diag","colour":"red","admin":"x"})", true, true, "diag"},
      {"key case ignored", R"({"Mode":"relay"})", true, true, "relay"},
      {"null value keeps default", R"({"mode":null})", true, true, ""},
      {"wrong type", R"({"mode":5})", false, true, ""},
      {"truncated file", R"({"mode":"car","tok)", false, true, ""},
      {"not an object", R"([1,2])", false, true, ""},
      {"empty file", "", false, true, ""},
  };
  for (const auto& tc : cases) {
    auto r = Load(Write("c.json", tc.text));
    ASSERT_EQ(r.has_value(), tc.ok) << tc.name;
    if (!tc.ok) {
      EXPECT_FALSE(r.error().Message().empty()) << tc.name;
      // A broken file must not look like a missing one, so callers can treat only absence as a
      // first run.
      EXPECT_FALSE(Is(r.error(), platform::ErrNotExist)) << tc.name;
      continue;
    }
    EXPECT_EQ(r->Bridge, tc.bridge) << tc.name;
    EXPECT_EQ(r->Mode, tc.mode) << tc.name;
    EXPECT_TRUE(r->Admin.empty()) << tc.name;
  }
}

TEST_F(FileTest, MissingFileIsRecognisable) {
  auto r = Load((dir_ / "absent.json").string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), platform::ErrNotExist));
  // The system's error text is kept in the message.
  EXPECT_NE(r.error().Message().find("no such file or directory"), std::string::npos);
}

// VELKARO_CONFIG wins outright; otherwise the file sits under XDG_CONFIG_HOME in
// Velkaro/config.json. Each variable is cleared again because the environment is shared by the
// whole test process.
TEST_F(FileTest, PathFollowsEnvironment) {
  ::setenv("VELKARO_CONFIG", "/some/where.json", 1);
  EXPECT_EQ(Path(), "/some/where.json");
  ::unsetenv("VELKARO_CONFIG");
  ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  EXPECT_EQ(Path(), (dir_ / "Velkaro" / "config.json").string());
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace velkaro::config
