// The built agent as the root side: "--elevated STEP FILE" run as a real process under a fake
// system root, as the administrator prompt would start it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "elev/elev_fakes.h"
#include "platform/proc/proc.h"
#include "platform/testhooks.h"

namespace fs = std::filesystem;
using elevtest::put;
using elevtest::slurp;

namespace {

const std::string kAgent = KOR_AGENT_EXE;

class Root : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the system-root seam the agent's root steps would change this machine itself.
    if (!testhooks::enabled()) GTEST_SKIP() << "needs the development system-root seam";
    before_ = elevtest::outside_traces();
  }
  void TearDown() override {
    if (!testhooks::enabled()) return;
    EXPECT_EQ(elevtest::outside_traces(), before_);
  }

  proc::Outcome run(const std::string& exe, std::vector<std::string> args) {
    proc::Options opt;
    opt.timeout = std::chrono::seconds(30);
    opt.env = {{"KOR_TEST_ROOT", fakes_.root().string()},
               {"KOR_DATA_DIR", (fakes_.dir() / "data").string()},
               {"HOME", (fakes_.dir() / "home").string()},
               {"PATH", fakes_.bin().string() + ":/usr/bin:/bin"},
               {"DISPLAY", std::nullopt},
               {"WAYLAND_DISPLAY", std::nullopt}};
    auto r = proc::run(exe, args, opt);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : proc::Outcome{};
  }

  elevtest::Fakes fakes_;
  std::vector<std::string> before_;
};

TEST_F(Root, BatchRunsEachLineAndNamesTheFailedOnes) {
  const std::string pw = "Correct-Horse-Battery-42!";
  const std::string rename_calls =
      "scutil [--get] [LocalHostName]\nscutil [--get] [ComputerName]\n"
      "scutil [--set] [ComputerName] [MAC-01]\nscutil [--set] [LocalHostName] [MAC-01]\n"
      "scutil [--set] [HostName] [MAC-01]\n";
  const std::string defaults =
      "defaults [write] [/Library/Preferences/com.apple.loginwindow] [LoginwindowText] "
      "[-string] ";
  const std::string renamed =
      "orig_name=Janes-MacBook-Pro\nit_account=\nlockmsg=0\nmachine=0\n"
      "orig_computer=Jane's MacBook Pro\n";
  const std::string renamed_and_locked =
      "orig_name=Janes-MacBook-Pro\nit_account=\nlockmsg=1\nmachine=0\n"
      "orig_computer=Jane's MacBook Pro\n";
  std::string eight;
  for (int i = 1; i <= 8; ++i) eight += fmt::format("chrome-enroll\tToken-{:03}\n", i);

  struct Case {
    std::string name;
    std::optional<std::string> text;  // none: no payload file at all
    int code;
    std::string calls;
    std::string journal;
    std::string token;  // "" when none is written
  } cases[] = {
      {"two steps", "rename\tMAC-01\nlockmsg\tWelcome (ACME)\n", 0,
       rename_calls + defaults + "[Welcome (ACME)]\n", renamed_and_locked, ""},
      {"carriage returns end lines", "rename\tMAC-01\r\nchrome-enroll\tToken-001\r\n", 0,
       rename_calls, renamed, "Token-001"},
      {"blank lines do not count", "\n\r\n\nchrome-enroll\tToken-001\n\n\nchrome-enroll\tbad\n\n",
       2, "", "", "Token-001"},
      {"arguments are trimmed", "chrome-enroll\t  Token-001 \x1f\n", 0, "", "", "Token-001"},
      {"no tab", "chrome-enroll Token-001\nchrome-enroll\tToken-002\n", 128, "", "", "Token-002"},
      {"a space after the name", "rename \tMAC-01\n", 128, "", "", ""},
      {"failed lines keep their place",
       "nosuch\tx\nrename\tMAC 01\nchrome-enroll\tToken-003\nchrome-enroll\tbad_token\n",
       128 | 2 | 8, "", "", "Token-003"},
      // The account and password travel on one line, 0x1F standing for the line feed; it-admin
      // answers 6, which a batch counts as not done.
      {"0x1F is a line feed again", "it-admin\tit-admin_01\x1f" + pw + "\n", 1, "",
       "orig_name=\nit_account=it-admin_01\nlockmsg=0\nmachine=0\norig_computer=\n", ""},
      // The lock message allows no control character, a line feed neither.
      {"a lock message of two lines", "lockmsg\tline one\x1fline two\n", 1, "", "", ""},
      {"a step outside the batch steps", "setup-batch\trename\tMAC-01\n", 128, "", "", ""},
      {"eight lines", eight, 128, "", "", "Token-007"},
      {"empty payload", "", 128, "", "", ""},
      {"only blank lines", "\n\r\n", 128, "", "", ""},
      {"no payload", std::nullopt, 128, "", "", ""},
  };
  const fs::path file = fakes_.dir() / "data/elev/p-1";
  for (const auto& c : cases) {
    fakes_.reset();
    fs::remove(file);
    if (c.text) put(file, *c.text);
    auto o = run(kAgent, {"--elevated", "setup-batch", file.string()});
    EXPECT_EQ(o.status.code, c.code) << c.name << "\n" << o.err;
    EXPECT_EQ(fakes_.calls(), c.calls) << c.name;
    std::error_code ec;
    EXPECT_EQ(fs::is_regular_file(fakes_.journal(), ec) ? slurp(fakes_.journal()) : "", c.journal)
        << c.name;
    EXPECT_EQ(fs::exists(fakes_.token_file()) ? slurp(fakes_.token_file()) : "", c.token) << c.name;
    EXPECT_FALSE(fs::exists(file)) << c.name;
  }
}

// A root run from a bundle still under its old name performs its step and leaves the bundle
// where it is; only the agent role renames it.
TEST_F(Root, ToolFlagsFromALegacyBundleRenameNothing) {
  const fs::path apps = fakes_.dir() / "Applications";
  const fs::path legacy = apps / "ORVANTIS Agent.app";
  const fs::path exe = legacy / "Contents/MacOS/orvantis-agent";
  fs::create_directories(exe.parent_path());
  fs::copy_file(kAgent, exe);
  fs::copy_file(fs::path(kAgent).parent_path().parent_path() / "Info.plist",
                legacy / "Contents/Info.plist");
  fs::permissions(exe, fs::perms(0755));

  const fs::path file = fakes_.dir() / "payload";
  put(file, "Token-001");
  auto o = run(exe.string(), {"--elevated", "chrome-enroll", file.string()});
  EXPECT_EQ(o.status.code, 0) << o.err;
  EXPECT_EQ(slurp(fakes_.token_file()), "Token-001");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::exists(exe));
  EXPECT_FALSE(fs::exists(apps / "ORVANTIS Team.app"));

  o = run(exe.string(), {"--undo-company-setup"});
  EXPECT_EQ(o.err.find("renamed"), std::string::npos) << o.err;
  EXPECT_TRUE(fs::exists(exe));
  EXPECT_FALSE(fs::exists(apps / "ORVANTIS Team.app"));
}

// A rename through the root role, then the undo: the Mac has its own names again.
TEST_F(Root, RenameThenUndoPutsTheNamesBack) {
  const fs::path file = fakes_.dir() / "payload";
  put(file, "MAC-01");
  auto renamed = run(kAgent, {"--elevated", "rename", file.string()});
  EXPECT_EQ(renamed.status.code, 0) << renamed.err;
  for (const char* key : {"ComputerName", "LocalHostName", "HostName"})
    EXPECT_EQ(slurp(fakes_.state() / key), "MAC-01") << key;
  auto undo = run(kAgent, {"--undo-company-setup"});
  EXPECT_EQ(undo.status.code, 0) << undo.out << undo.err;
  EXPECT_EQ(slurp(fakes_.state() / "ComputerName"), "Jane's MacBook Pro");
  EXPECT_EQ(slurp(fakes_.state() / "LocalHostName"), "Janes-MacBook-Pro");
  // The undo sets HostName from the recorded LocalHostName, whatever it was before.
  EXPECT_EQ(slurp(fakes_.state() / "HostName"), "Janes-MacBook-Pro");
  EXPECT_FALSE(fs::exists(fakes_.journal()));
}

// Both root roles make their files readable by everyone and writable by root alone, whatever
// file-creation mask the prompt handed them.
TEST_F(Root, RootRolesIgnoreTheCallersFileMask) {
  const fs::path file = fakes_.dir() / "payload";
  put(file, "chrome-enroll\tToken-001\nlockmsg\tHi\n");
  const mode_t old = ::umask(0);
  auto batch = run(kAgent, {"--elevated", "setup-batch", file.string()});
  auto undo = run(kAgent, {"--undo-company-setup"});
  ::umask(old);
  EXPECT_EQ(batch.status.code, 0) << batch.err;
  EXPECT_EQ(undo.status.code, 0) << undo.out << undo.err;
  const fs::path state = fakes_.journal().parent_path();
  for (const fs::path& dir : {fakes_.root() / "Library", fakes_.root() / "Library/Google",
                              fakes_.token_file().parent_path(), state})
    EXPECT_EQ(fs::status(dir).permissions(), fs::perms(0755)) << dir;
  EXPECT_EQ(fs::status(fakes_.token_file()).permissions(), fs::perms(0644));
  EXPECT_EQ(fs::status(state / "undo-last.txt").permissions(), fs::perms(0644));
}

}  // namespace
