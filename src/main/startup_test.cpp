#include "main/startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "main/app.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using agent::Role;

namespace {

using testsupport::TempDir;

// Sets or unsets an environment variable for one scope.
struct EnvVar {
  std::string name;
  std::optional<std::string> old;
  EnvVar(std::string n, std::optional<std::string> value) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) old = v;
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
  ~EnvVar() {
    if (old)
      setenv(name.c_str(), old->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST(Startup, RoleFollowsTheFlagTable) {
  struct Case {
    std::vector<std::string> argv;
    Role role;
  } cases[] = {
      {{"p"}, Role::Agent},
      {{"p", "--undo-company-setup"}, Role::UndoCompanySetup},
      {{"p", "--undo-company-setup", "x"}, Role::Agent},
      {{"p", "--elevated", "rename"}, Role::Agent},
      {{"p", "--elevated", "rename", "/tmp/p-1"}, Role::Elevated},
      {{"p", "--elevated", "a", "b", "c"}, Role::Agent},
      {{"p", "--cleanup"}, Role::Cleanup},
      {{"p", "--cleanup", "more", "args"}, Role::Cleanup},
      {{"p", "x", "--cleanup"}, Role::Agent},
      {{"p", "--restore", "a", "b", "12"}, Role::Restore},
      {{"p", "--restore", "a", "b"}, Role::Agent},
      {{"p", "--Cleanup"}, Role::Agent},
      {{"p", "--cleanup "}, Role::Agent},
      {{"p", "orvantis-agent://enroll?code=x"}, Role::Agent},
      {{}, Role::Agent},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.argv) shown += "[" + a + "]";
    EXPECT_EQ(agent::choose_role(c.argv), c.role) << shown;
  }
}

TEST(Startup, RestorePidParsesAsUnsigned32BitDecimal) {
  struct Case {
    const char* text;
    uint32_t pid;
  } cases[] = {{"1234", 1234},    {"0", 0},   {"4294967295", 4294967295u},
               {"4294967296", 0}, {"-1", 0},  {"12x", 0},
               {"", 0},           {" 12", 0}, {"+12", 0},
               {"0x10", 0}};
  for (const auto& c : cases) EXPECT_EQ(agent::parse_pid(c.text), c.pid) << c.text;
}

TEST(Startup, LoginItemTextIsExactAndEscapesThePath) {
  EXPECT_EQ(agent::login_item_text("/Applications/ORVANTIS Team.app/Contents/MacOS/orvantis-agent"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\"><dict><key>Label</key><string>com.orvantis.agent</string>"
            "<key>ProgramArguments</key><array><string>/Applications/ORVANTIS "
            "Team.app/Contents/MacOS/orvantis-agent</string></array><key>RunAtLoad</key><true/>"
            "<key>ProcessType</key><string>Interactive</string></dict></plist>\n");
  std::string odd = agent::login_item_text("/A&B/<x>/\"q\"/Team.app/Contents/MacOS/a\xff");
  EXPECT_NE(
      odd.find("<string>/A&amp;B/&lt;x&gt;/&quot;q&quot;/Team.app/Contents/MacOS/a\xEF\xBF\xBD"
               "</string>"),
      std::string::npos)
      << odd;
}

TEST(Startup, LoginItemIsWrittenOnlyFromABundleWithoutDataDirAndOnlyWhenDifferent) {
  TempDir home;
  EnvVar h("HOME", home.path.string());
  EnvVar d("KOR_DATA_DIR", std::nullopt);
  fs::path plist = home.path / "Library/LaunchAgents/com.orvantis.agent.plist";
  EXPECT_EQ(agent::login_item_path(), plist);

  agent::update_login_item("/opt/orvantis-agent");
  EXPECT_FALSE(fs::exists(plist));

  std::string exe = "/Applications/ORVANTIS Team.app/Contents/MacOS/orvantis-agent";
  agent::update_login_item(exe);
  ASSERT_TRUE(fs::exists(plist));
  EXPECT_EQ(slurp(plist), agent::login_item_text(exe));

  // Same text: the file is left alone (its old time stays).
  auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(plist, old_time);
  agent::update_login_item(exe);
  EXPECT_EQ(fs::last_write_time(plist), old_time);

  // The app moved: the file follows it.
  std::string moved = "/Users/x/ORVANTIS Team.app/Contents/MacOS/orvantis-agent";
  agent::update_login_item(moved);
  EXPECT_EQ(slurp(plist), agent::login_item_text(moved));

  fs::remove(plist);
  EnvVar d2("KOR_DATA_DIR", (home.path / "data").string());
  agent::update_login_item(exe);
  EXPECT_FALSE(fs::exists(plist));
}

TEST(Startup, LoginItemPathWithoutHomeStartsAtRoot) {
  for (std::optional<std::string> home :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    EnvVar h("HOME", home);
    EXPECT_EQ(agent::login_item_path(), fs::path("/Library/LaunchAgents/com.orvantis.agent.plist"))
        << (home ? "empty" : "unset");
  }
}

TEST(Startup, LogIsRotatedOnlyAboveFiveMebibytes) {
  for (uintmax_t size : {uintmax_t{5242880}, uintmax_t{5242881}}) {
    TempDir logs;
    {
      std::ofstream(logs.path / "core.log.1") << "older";
      std::ofstream out(logs.path / "core.log");
      out << std::string(size, 'x');
    }
    agent::rotate_log(logs.path);
    bool rotated = size > 5242880;
    EXPECT_EQ(fs::exists(logs.path / "core.log"), !rotated) << size;
    EXPECT_EQ(fs::file_size(logs.path / "core.log.1"), rotated ? size : 5u) << size;
  }
}

TEST(Startup, AppleScriptTextCannotEndTheLiteral) {
  EXPECT_EQ(agent::applescript_text("1.0\" & do shell script \"x\\"),
            "1.0\\\" & do shell script \\\"x\\\\");
}

TEST(Startup, IdentityIsTheTextAfterTheFirstBar) {
  EXPECT_EQ(agent::identity_from_entry(std::string("id|Ana|x")), "Ana|x");
  EXPECT_EQ(agent::identity_from_entry(std::string("|")), "");
  EXPECT_EQ(agent::identity_from_entry(std::string("nobar")), std::nullopt);
  EXPECT_EQ(agent::identity_from_entry(std::nullopt), std::nullopt);
}
