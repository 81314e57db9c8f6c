// The dialogs against a stand-in osascript, a shell script first on PATH that records its
// arguments and answers as the real one does: the pressed button's label on standard output, or,
// for the cancel button, an error on standard error and status 1.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/tempdir.h"
#include "ui/ui.h"

namespace fs = std::filesystem;

namespace {

const std::string kAsk =
    "on run argv\n set r to button returned of (display dialog (item 2 of argv) with title (item 1 "
    "of argv) buttons {(item 4 of argv), (item 3 of argv)} default button (item 3 of argv) cancel "
    "button (item 4 of argv))\n return r\nend run";
const std::string kTell =
    "on run argv\n display dialog (item 2 of argv) with title (item 1 of argv) buttons {\"OK\"} "
    "default button 1\nend run";

// What the stand-in does after recording its arguments.
const std::string kCancel = "echo '0:201: execution error: User canceled. (-128)' >&2\nexit 1\n";

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}
std::string press(const std::string& label) {
  return "printf '%s\\n' " + quoted(label) + "\n";
}

class Dialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin());
    const char* old = std::getenv("PATH");
    old_path_ = old ? old : "";
    setenv("PATH", (bin().string() + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }

  fs::path bin() const { return dir_.path / "bin"; }
  fs::path args_file() const { return dir_.path / "args"; }

  void osascript(const std::string& then) {
    fs::path tmp = bin() / ".osascript";
    {
      std::ofstream out(tmp, std::ios::trunc);
      out << "#!/bin/sh\nprintf '%s\\0' \"$@\" > " << quoted(args_file().string()) << "\n" << then;
    }
    ASSERT_EQ(chmod(tmp.c_str(), 0755), 0);
    fs::rename(tmp, bin() / "osascript");
    fs::remove(args_file());
  }

  // The arguments of the last run, as the stand-in received them; empty when it did not run.
  std::vector<std::string> args() const {
    std::ifstream in(args_file(), std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    for (size_t start = 0, nul; (nul = all.find('\0', start)) != std::string::npos; start = nul + 1)
      out.push_back(all.substr(start, nul - start));
    return out;
  }

  testsupport::TempDir dir_;
  std::string old_path_;
};

// Texts that would change the script if they were pasted into it.
const std::string kTitle = "Set up \"this\" PC";
const std::string kText = "\" & (do shell script \"touch /tmp/x\") & \"\nsecond line 'quoted' \\";

}  // namespace

TEST_F(Dialogs, AskHandsTheScriptAndEveryTextOverAsArguments) {
  osascript(press("Set up"));
  EXPECT_TRUE(ui::ask(kTitle, kText, "Set up", "Cancel"));
  EXPECT_EQ(args(), (std::vector<std::string>{"-e", kAsk, kTitle, kText, "Set up", "Cancel"}));
}

TEST_F(Dialogs, AskIsYesOnlyWhenTheYesButtonWasPressed) {
  const struct {
    std::string then;
    bool want;
  } cases[] = {
      {press("Restart now"), true},
      {press("\n Restart now \n"), true},  // the output is trimmed
      {kCancel, false},                    // the no button is the cancel button
      {press("Later"), false},
      {press("restart now"), false},
      {press("Restart now!"), false},
      {"exit 0\n", false},
      {press("Restart now") + "exit 1\n", false},
      {press("Restart now") + "kill -KILL $$\n", false},
  };
  for (const auto& c : cases) {
    osascript(c.then);
    EXPECT_EQ(
        ui::ask("Chrome needs a restart", "Chrome must restart once.", "Restart now", "Later"),
        c.want)
        << c.then;
    EXPECT_EQ(args().size(), 6u) << c.then;
  }
}

TEST_F(Dialogs, TellShowsOneOkButtonAndReturnsWhateverHappens) {
  for (const std::string& then : {press("OK"), kCancel, std::string("exit 3\n")}) {
    osascript(then);
    ui::tell(kTitle, kText);
    EXPECT_EQ(args(), (std::vector<std::string>{"-e", kTell, kTitle, kText})) << then;
  }
}

TEST_F(Dialogs, WithoutOsascriptAskIsNoAndTellReturns) {
  setenv("PATH", bin().string().c_str(), 1);  // an empty folder
  EXPECT_FALSE(ui::ask("Set up this PC", "Set up this PC?", "Set up", "Cancel"));
  ui::tell("ORVANTIS Team", "This PC is already set up.");
  EXPECT_TRUE(args().empty());
}
