// Both sides of the elevation in one program: the tests call elev::elevate against a fake
// osascript on PATH, which runs this same program with "--elevated STEP FILE" as the root side
// (main hands that to elev::run_helper), under a fake system root (KOR_TEST_ROOT).
#include "elev/elev.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "elev/elev_fakes.h"
#include "platform/crypto/crypto.h"
#include "platform/testhooks.h"

namespace fs = std::filesystem;
using elevtest::put;
using elevtest::slurp;

namespace {

class NothingOutside : public ::testing::Environment {
 public:
  void SetUp() override { before_ = elevtest::outside_traces(); }
  void TearDown() override { EXPECT_EQ(elevtest::outside_traces(), before_); }

 private:
  std::vector<std::string> before_;
};

class Elev : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the system-root seam a root step would change this machine itself.
    if (!testhooks::enabled()) GTEST_SKIP() << "needs the development system-root seam";
    data_ = fakes_.dir() / "data";
    setenv("KOR_TEST_ROOT", fakes_.root().c_str(), 1);
    setenv("KOR_DATA_DIR", data_.c_str(), 1);
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    setenv("PATH", (fakes_.bin().string() + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override {
    if (!testhooks::enabled()) return;
    unsetenv("KOR_TEST_ROOT");
    unsetenv("KOR_DATA_DIR");
    setenv("PATH", old_path_.c_str(), 1);
  }

  elevtest::Fakes fakes_;
  fs::path data_;
  std::string old_path_;
};

std::string shown(const Result<int>& r) {
  return r ? std::to_string(*r) : "error " + r.error();
}

TEST(ElevAnswer, OsascriptOutputReadsAsExitStatusOrError) {
  struct Case {
    std::string out;
    std::string want;
  } cases[] = {
      {"0", "0"},
      {"0\n", "0"},
      {"  6\n", "6"},
      {"128", "128"},
      {"2147483647", "2147483647"},
      {" -128\n", "error cancelled"},
      {"-128", "error cancelled"},
      {"-60007", "error elevation failed"},
      {"-1", "error elevation failed"},
      {"-2147483648", "error elevation failed"},
      {"", "error elevation failed"},
      {"\n", "error elevation failed"},
      {"0x1", "error elevation failed"},
      {"12abc", "error elevation failed"},
      {"2147483648", "error elevation failed"},
      {"+1", "error elevation failed"},
      {"1 2", "error elevation failed"},
      {"junk", "error elevation failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(elev::read_answer(c.out)), c.want) << c.out;
  }
}

TEST_F(Elev, ElevatePassesScriptAndArgumentsAndAlwaysRemovesThePayload) {
  const std::string payload = "a b\n'\"$x\\\x1f\xff end\n";
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  struct Case {
    std::string answer;
    std::string step;
    std::string payload;
    std::string want;
  } cases[] = {
      {"0\n", "rename", payload, "0"},
      {"5", "lockmsg", payload, "5"},
      {"128\n", "setup-batch", payload, "128"},
      {" -128\n", "rename", payload, "error cancelled"},
      {"-60007", "rename", payload, "error elevation failed"},
      {"-1", "rename", payload, "error elevation failed"},
      {"junk", "rename", payload, "error elevation failed"},
      {"", "rename", payload, "error elevation failed"},
      {"0x1", "rename", payload, "error elevation failed"},
      {"12abc", "rename", payload, "error elevation failed"},
      {"2147483648", "rename", payload, "error elevation failed"},
      // The root side for real: this program, run by the fake prompt.
      {"run", "chrome-enroll", "  Tok-123456789  \n", "0"},
      {"run", "no-such-step", payload, "2"},
      {"run", "setup-batch", "", "128"},
  };
  for (const auto& c : cases) {
    fakes_.osascript(c.answer);
    EXPECT_EQ(shown(elev::elevate(c.step, c.payload)), c.want) << c.answer;
    ASSERT_EQ(fakes_.arg_count(), 5) << c.answer;
    EXPECT_EQ(fakes_.arg(1), "-e");
    EXPECT_EQ(fakes_.arg(2), elev::kScript);
    EXPECT_EQ(fakes_.arg(3), exe);
    EXPECT_EQ(fakes_.arg(4), c.step);
    EXPECT_EQ(fakes_.arg(5), (data_ / "elev" / fmt::format("p-{}", getpid())).string());
    EXPECT_EQ(slurp(fakes_.osa() / "mode"), "600\n");
    EXPECT_EQ(slurp(fakes_.osa() / "seen"), c.payload);
    EXPECT_FALSE(fs::exists(elev::payload_path())) << c.answer;
  }
  // The enrolment above reached the fake root only, trimmed and without a line break.
  EXPECT_EQ(slurp(fakes_.token_file()), "Tok-123456789");
  EXPECT_EQ(fs::status(fakes_.token_file()).permissions(), fs::perms(0644));
}

TEST_F(Elev, ElevationScriptIsTheFixedText) {
  EXPECT_EQ(elev::kScript,
            "on run argv\n try\n do shell script (quoted form of (item 1 of argv)) & \" "
            "--elevated \" & (quoted form of (item 2 of argv)) & \" \" & (quoted form of (item 3 "
            "of argv)) with administrator privileges\n return 0\n on error number n\n return "
            "n\n end try\nend run");
}

TEST_F(Elev, MissingOsascriptOrDataFolderIsAnErrorAndLeavesNoPayload) {
  // No osascript on PATH.
  setenv("PATH", fakes_.bin().c_str(), 1);
  auto r = elev::elevate("rename", "MAC-01");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory");
  EXPECT_FALSE(fs::exists(elev::payload_path()));
  EXPECT_TRUE(fs::is_directory(data_ / "elev"));

  // The data folder cannot be made: a file stands in its place. osascript is never asked.
  fakes_.osascript("0");
  fs::remove_all(data_);
  put(data_, "not a folder");
  r = elev::elevate("rename", "MAC-01");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_FALSE(fs::exists(fakes_.osa() / "seq"));
}

TEST_F(Elev, PayloadIsNeverWrittenThroughALeftoverFileOrLink) {
  fakes_.osascript("0");
  fs::path file = elev::payload_path();
  fs::create_directories(file.parent_path());
  fs::path target = fakes_.dir() / "victim";
  put(target, "keep");
  fs::create_symlink(target, file);
  ASSERT_EQ(shown(elev::elevate("rename", "MAC-01")), "0");
  EXPECT_EQ(slurp(fakes_.osa() / "seen"), "MAC-01");
  EXPECT_EQ(slurp(fakes_.osa() / "mode"), "600\n");
  EXPECT_EQ(slurp(target), "keep");
  EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
}

TEST_F(Elev, ElevationsOfOneProcessNeverOverlap) {
  fakes_.osascript("0");
  put(fakes_.osa() / "slow", "");
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 2; ++i) {
        auto r = elev::elevate("lockmsg", fmt::format("thread-{}-{}", t, i));
        EXPECT_TRUE(r && *r == 0) << shown(r);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_FALSE(fs::exists(fakes_.osa() / "overlap"));
  // Each prompt saw its own payload from start to end: start X, end X, start Y, end Y...
  std::istringstream seq(slurp(fakes_.osa() / "seq"));
  std::vector<std::string> lines;
  for (std::string l; std::getline(seq, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 12u);
  std::set<std::string> payloads;
  for (size_t i = 0; i < lines.size(); i += 2) {
    ASSERT_TRUE(lines[i].starts_with("start thread-")) << lines[i];
    EXPECT_EQ(lines[i + 1], "end " + lines[i].substr(6));
    payloads.insert(lines[i].substr(6));
  }
  EXPECT_EQ(payloads.size(), 6u);
  EXPECT_FALSE(fs::exists(elev::payload_path()));
}

TEST_F(Elev, RootReadsOnlyARegularPayloadFileAndRemovesIt) {
  const std::string token = "abcdefgh-1234";
  fs::path dir = fakes_.dir() / "payloads";
  fs::create_directories(dir);
  fs::path real = dir / "real";
  put(real, token);

  struct Case {
    std::string name;
    int want;
  } cases[] = {{"regular", 0}, {"link", 2}, {"fifo", 2}, {"folder", 2}, {"missing", 2}};
  for (const auto& c : cases) {
    fakes_.reset();
    fs::path f = dir / c.name;
    if (c.name == "regular") put(f, token);
    if (c.name == "link") fs::create_symlink(real, f);
    if (c.name == "fifo") {
      ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
    }
    if (c.name == "folder") fs::create_directories(f);
    EXPECT_EQ(elev::run_helper("chrome-enroll", f.string()), c.want) << c.name;
    EXPECT_EQ(fs::exists(fakes_.token_file()), c.want == 0) << c.name;
    if (c.name != "folder") {
      EXPECT_FALSE(fs::exists(fs::symlink_status(f))) << c.name;
    }
  }
  EXPECT_EQ(slurp(real), token);  // a link's target is neither read nor removed
}

// The journal text with these fields (the other two texts empty, the flags as given).
std::string journal(std::string orig_name, std::string it_account, bool lockmsg, bool machine,
                    std::string orig_computer) {
  return fmt::format("orig_name={}\nit_account={}\nlockmsg={}\nmachine={}\norig_computer={}\n",
                     orig_name, it_account, lockmsg ? 1 : 0, machine ? 1 : 0, orig_computer);
}

std::string sha256_hex(std::string_view text) {
  auto d = crypto::sha256(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  return crypto::hex(d);
}

// Every step's gate and action in one table: the argument, the exit code, every tool call the
// fakes saw (the private package folder shown as W) and the journal afterwards ("" for none).
TEST_F(Elev, EveryStepChecksItsArgumentThenActsAndRecords) {
  const std::string pw = "Correct-Horse-Battery-42!";  // 25 bytes of the password alphabet
  const std::string get = "scutil [--get] [LocalHostName]\nscutil [--get] [ComputerName]\n";
  auto sets = [](const std::string& name) {
    return fmt::format(
        "scutil [--set] [ComputerName] [{0}]\nscutil [--set] [LocalHostName] [{0}]\n"
        "scutil [--set] [HostName] [{0}]\n",
        name);
  };
  const std::string defaults =
      "defaults [write] [/Library/Preferences/com.apple.loginwindow] "
      "[LoginwindowText] [-string] ";
  const fs::path dl = fakes_.dir() / "dl";
  const fs::path pkg = dl / "chrome-installer.pkg";
  const std::string pkg_text = "signed-by-google and the package's bytes";
  const std::string installed = fmt::format(
      "pkgutil [--check-signature] [W/chrome-installer.pkg]\n"
      "installer [-pkg] [W/chrome-installer.pkg] [-target] [/]\npackage 700 {}\n",
      sha256_hex(pkg_text));
  const std::string jane = journal("Janes-MacBook-Pro", "", false, false, "Jane's MacBook Pro");

  auto no_journal = [this] {
    // A file where the state folder belongs: the journal can be neither locked nor written.
    fs::create_directories(fakes_.journal().parent_path().parent_path());
    put(fakes_.journal().parent_path(), "in the way");
  };
  auto flag = [this](const char* name, const char* text = "") {
    return [this, name, text] { put(fakes_.state() / name, text); };
  };
  struct Case {
    std::string step;
    std::string arg;
    int code;
    std::string calls;
    std::string journal;
    std::function<void()> prepare = [] {};
  } cases[] = {
      // rename: the Mac's own names are recorded first, by macOS's rules.
      {"rename", "MAC-01", 0, get + sets("MAC-01"), jane},
      {"rename", "abcdefghijklmno", 0, get + sets("abcdefghijklmno"), jane},
      {"rename", "MAC-01", 0, get + sets("MAC-01"), journal("OLD-NAME", "", true, false, ""),
       [this] { put(fakes_.journal(), "orig_name=OLD-NAME\nlockmsg=1\n"); }},
      {"rename", "MAC-01", 1, get, "", [this] { fs::remove(fakes_.state() / "LocalHostName"); }},
      {"rename", "MAC-01", 1, get, "", flag("LocalHostName", "Jane_s")},
      {"rename", "MAC-01", 0, get + sets("MAC-01"),
       journal("Janes-MacBook-Pro", "", false, false, ""),
       [this] { fs::remove(fakes_.state() / "ComputerName"); }},
      {"rename", "MAC-01", 1,
       get + "scutil [--set] [ComputerName] [MAC-01]\nscutil [--set] [LocalHostName] [MAC-01]\n",
       jane, flag("fail-LocalHostName")},
      {"rename", "MAC-01", 1, get, "", no_journal},
      {"rename", "MAC 01", 2, "", ""},
      {"rename", "-MAC", 2, "", ""},
      {"rename", "MAC-", 2, "", ""},
      {"rename", "123", 2, "", ""},
      {"rename", "abcdefghijklmnop", 2, "", ""},
      {"rename", "", 2, "", ""},
      // lockmsg: the text always goes to defaults as a string.
      {"lockmsg", "Welcome to (ACME)", 0, defaults + "[Welcome to (ACME)]\n",
       journal("", "", true, false, "")},
      {"lockmsg", "-x", 0, defaults + "[-x]\n", journal("", "", true, false, "")},
      {"lockmsg", "Hi", 1, defaults + "[Hi]\n", journal("", "", true, false, ""),
       flag("defaults-status", "1")},
      {"lockmsg", "Hi", 1, "", "", no_journal},
      {"lockmsg", "", 2, "", ""},
      {"lockmsg", "line one\nline two", 2, "", ""},
      {"lockmsg", std::string(301, 'x'), 2, "", ""},
      // it-admin, pw-reset, install-machine: checked and recorded only.
      {"it-admin", "it-admin_01\n" + pw, 6, "", journal("", "it-admin_01", false, false, "")},
      {"it-admin", "it-admin_01\n" + pw, 1, "", "", no_journal},
      {"it-admin", "Administrator\n" + pw, 2, "", ""},
      {"it-admin", "it-admin_01\nshort", 2, "", ""},
      {"it-admin", "it-admin_01 " + pw, 2, "", ""},
      {"pw-reset", "Jane Doe\n" + pw, 6, "", ""},
      {"pw-reset", "Guest\n" + pw, 2, "", ""},
      {"pw-reset", "Jane Doe " + pw, 2, "", ""},
      {"pw-reset", "Jane Doe\n" + pw + " x", 2, "", ""},
      {"install-machine", "anything", 6, "", journal("", "", false, true, "")},
      {"install-machine", "", 1, "", "", no_journal},
      // chrome-enroll: the token alone decides.
      {"chrome-enroll", std::string(64, 'a'), 0, "", ""},
      {"chrome-enroll", "Ab-12345", 0, "", ""},
      {"chrome-enroll", std::string(65, 'a'), 2, "", ""},
      {"chrome-enroll", "Ab-1234", 2, "", ""},
      {"chrome-enroll", "Ab_12345", 2, "", ""},
      {"chrome-enroll", "Ab 12345", 2, "", ""},
      // chrome-install: root's own copy, checked, then installed.
      {"chrome-install", pkg.string(), 0, installed, "", [&] { put(pkg, pkg_text); }},
      {"chrome-install", pkg.string(), 1, installed, "",
       [&] {
         put(pkg, pkg_text);
         put(fakes_.state() / "installer-status", "1");
       }},
      {"chrome-install", pkg.string(), 4, "pkgutil [--check-signature] [W/chrome-installer.pkg]\n",
       "", [&] { put(pkg, "unsigned bytes"); }},
      {"chrome-install", (dl / "chrome-installer.msi").string(), 4,
       "pkgutil [--check-signature] [W/chrome-installer.msi]\n", "",
       [&] { put(dl / "chrome-installer.msi", "unsigned"); }},
      {"chrome-install", (dl / "other.pkg").string(), 2, "", "",
       [&] { put(dl / "other.pkg", pkg_text); }},
      {"chrome-install", (dl / "chrome-installer.pkg.x").string(), 2, "", "",
       [&] { put(dl / "chrome-installer.pkg.x", pkg_text); }},
      {"chrome-install", pkg.string(), 2, "", "", [&] { fs::create_directories(pkg); }},
      {"chrome-install", pkg.string(), 2, "", "",
       [&] {
         put(dl / "real.pkg", pkg_text);
         fs::create_symlink(dl / "real.pkg", pkg);
       }},
      {"chrome-install", pkg.string(), 2, "", ""},
      // Names the table does not hold.
      {"setup-batch", "rename\tMAC-01", 2, "", ""},
      {"RENAME", "MAC-01", 2, "", ""},
      {"rename ", "MAC-01", 2, "", ""},
      {"", "MAC-01", 2, "", ""},
  };
  for (const auto& c : cases) {
    fakes_.reset();
    fs::remove_all(dl);
    fs::create_directories(dl);
    c.prepare();
    const std::string shown_case = c.step + " [" + c.arg.substr(0, 40) + "]";
    EXPECT_EQ(elev::run_one(c.step, c.arg), c.code) << shown_case;
    std::string calls = fakes_.calls();
    const std::string work = (fakes_.root() / "tmp/kor-chrome-").string();
    for (size_t at; (at = calls.find(work)) != std::string::npos;)
      calls.replace(at, work.size() + 6, "W");
    EXPECT_EQ(calls, c.calls) << shown_case;
    std::error_code ec;
    std::string after = fs::is_regular_file(fakes_.journal(), ec) ? slurp(fakes_.journal()) : "";
    EXPECT_EQ(after, c.journal) << shown_case;
    bool token = c.step == "chrome-enroll" && c.code == 0;
    EXPECT_EQ(fs::exists(fakes_.token_file()), token) << shown_case;
    if (token) {
      EXPECT_EQ(slurp(fakes_.token_file()), c.arg);
      EXPECT_EQ(fs::status(fakes_.token_file()).permissions(), fs::perms(0644));
    }
    // The private package folder never outlives the step.
    EXPECT_TRUE(fs::is_empty(fakes_.root() / "tmp")) << shown_case;
  }
}

TEST_F(Elev, EnrolmentTokenIsNeverWrittenThroughALink) {
  fs::path victim = fakes_.dir() / "victim";
  put(victim, "keep");
  fs::create_directories(fakes_.token_file().parent_path());
  fs::create_symlink(victim, fakes_.token_file());
  EXPECT_EQ(elev::run_one("chrome-enroll", "Ab-12345"), 1);
  EXPECT_EQ(slurp(victim), "keep");

  // An older file with loose bits is rewritten with 0644.
  fs::remove(fakes_.token_file());
  put(fakes_.token_file(), "old token, longer than the new one");
  fs::permissions(fakes_.token_file(), fs::perms(0666));
  EXPECT_EQ(elev::run_one("chrome-enroll", "Ab-12345"), 0);
  EXPECT_EQ(slurp(fakes_.token_file()), "Ab-12345");
  EXPECT_EQ(fs::status(fakes_.token_file()).permissions(), fs::perms(0644));
}

}  // namespace

int main(int argc, char** argv) {
  // The root side, as the fake administrator prompt runs it.
  if (argc == 4 && std::string_view(argv[1]) == "--elevated")
    return elev::run_helper(argv[2], argv[3]);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new NothingOutside);
  return RUN_ALL_TESTS();
}
