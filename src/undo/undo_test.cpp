/*
 * Checks the journal functions and the whole undo run inside a private root folder, with shell
 * scripts in place of scutil, defaults and id. The scripts keep their state in plain files, so a
 * test can set it beforehand and inspect it afterwards even though the run happens in another
 * process. Rules, reading and writing are tested by direct calls; undo::run is forked so that its
 * exit status and standard output can be captured. Locking and atomic replacement are tested with
 * processes that really compete. SetUp must have set KOR_TEST_ROOT before any path function is
 * called.
 */
#include "undo/undo.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "info/info.h"
#include "platform/testhooks.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/frozen.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;

// The real machine-wide folder: no test may create it, although CI runs as root.
const fs::path kRealStateDir = "/Library/Application Support/ORVANTIS Team";

// Notes before the first test whether the real folder exists and fails the program after the last
// test if it has appeared since. Where the folder was there from the start, nothing can be
// concluded and the check is skipped.
class NoRealStateDir : public testing::Environment {
 public:
  void SetUp() override { existed_ = fs::exists(kRealStateDir); }
  void TearDown() override {
    if (!existed_) {
      EXPECT_FALSE(fs::exists(kRealStateDir)) << "a test wrote outside its folder";
    }
  }

 private:
  bool existed_ = false;
};
// The initializer registers the environment before main runs the tests, and GoogleTest then owns
// and deletes the object. The variable exists only to make that call happen.
[[maybe_unused]] testing::Environment* const kNoRealStateDir =
    testing::AddGlobalTestEnvironment(new NoRealStateDir);

using testsupport::slurp;
using testsupport::spit;

// The first line and the execute bits are both needed, because the code under test starts these
// files as programs.
void script(const fs::path& p, const std::string& body) {
  spit(p, "#!/bin/sh\n" + body);
  fs::permissions(p, fs::perms(0755));
}

// Waits for a forked child and gives its exit status (-1 when it did not exit normally).
int wait_child(pid_t pid) {
  int status = 0;
  // A child killed by a signal gives -1, which no test expects, so a crash can't pass for an exit
  // status.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Each test gets its own system root (KOR_TEST_ROOT) with stateful fakes of scutil and defaults,
// and an `id` on PATH. The fakes keep each key in a file of the fake folder and append every call
// to its "calls" file, one line each, arguments joined with "|".
class Undo : public testing::Test {
 protected:
  void SetUp() override {
    // Without the test root the journal would be the machine's own.
    if (!testhooks::enabled()) GTEST_SKIP() << "needs the development seams";
    // root takes the place of "/" for the code under test, while fake holds the scripts' keys,
    // their call list and the switches that make them fail.
    root = tmp.path / "root";
    fake = tmp.path / "fake";
    fs::create_directories(root);
    fs::create_directories(fake);
    // Filled only after the skip check, since TearDown takes an empty old_path to mean that the
    // environment was left alone.
    old_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("KOR_TEST_ROOT", root.c_str(), 1);
    ::setenv("PATH", ((tmp.path / "bin").string() + ":" + old_path).c_str(), 1);
    const std::string d = "d='" + fake.string() + "'\n";
    // printf repeats its format for each argument, so a call is logged as
    // scutil|--get|LocalHostName. This runs before the script's own work, so failing calls are
    // listed too.
    const std::string log =
        "{ printf '%s' \"$(basename \"$0\")\"; printf '|%s' \"$@\"; echo; } "
        ">> \"$d/calls\"\n";
    // A key is a file named after it: --get on a missing one exits with 1, and --set exits with 1
    // without storing anything when a file "fail-" plus the key exists. Any other use exits with
    // 2.
    script(root / "usr/sbin/scutil", d + log + R"(case "$1" in
  --get) if [ -f "$d/$2" ]; then cat "$d/$2"; exit 0; fi; echo "$2: not set"; exit 1 ;;
  --set) if [ -f "$d/fail-$2" ]; then exit 1; fi; printf '%s\n' "$3" > "$d/$2"; exit 0 ;;
esac
exit 2
)");
    // The key is the third argument, after "delete" and the domain. Deleting a missing key fails
    // with 1, which lets a test show that RemoveLockText still reports success.
    script(root / "usr/bin/defaults", d + log + R"(case "$1" in
  delete) if [ -f "$d/$3" ]; then rm "$d/$3"; exit 0; fi; echo "Domain not found"; exit 1 ;;
esac
exit 2
)");
    // Found through PATH, where this bin folder comes first. Without a uid file it fails, which is
    // how a test makes the root check itself break.
    script(tmp.path / "bin/id", d + log + "[ -f \"$d/uid\" ] || exit 1\ncat \"$d/uid\"\n");
    // Every path the code writes lies under this test's root.
    ASSERT_EQ(undo::state_dir(), (root / "Library/Application Support/ORVANTIS Team").string());
    // The run test deletes whole folders below root, so both assertions must hold before any test
    // body starts.
    ASSERT_EQ(fs::path(undo::file()).parent_path(), undo::state_dir());
  }
  void TearDown() override {
    if (old_path.empty()) return;  // skipped before setting anything
    ::unsetenv("KOR_TEST_ROOT");
    ::setenv("PATH", old_path.c_str(), 1);
  }

  // The line feed matches what the scutil script writes for --set, and key takes one off again.
  // For a "fail-" switch only the file's existence counts, so an empty value will do.
  void set_key(const std::string& key, const std::string& value) { spit(fake / key, value + "\n"); }
  std::optional<std::string> key(const std::string& k) {
    // Tells a key that was never set or was deleted from one that is set to an empty text.
    if (!fs::exists(fake / k)) return std::nullopt;
    std::string v = slurp(fake / k);
    if (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
  }
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::istringstream in(slurp(fake / "calls"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // Starts undo::run in a child process with its standard output in the file "stdout".
  pid_t start_undo() {
    const fs::path out = tmp.path / "stdout";
    pid_t pid = ::fork();
    if (pid == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      // run returns 0, 1 or 5, so 100 can only mean that the redirection failed. dup2 clears the
      // close-on-exec flag on descriptor 1, although fd itself has it.
      if (fd < 0 || ::dup2(fd, 1) < 0) ::_exit(100);
      int rc = undo::run();
      // _exit doesn't flush stdio, so text still buffered would be lost. _exit is used so that the
      // child doesn't run the exit handlers and destructors it inherited from the test program.
      std::fflush(stdout);
      ::_exit(rc);
    }
    return pid;
  }
  // undo::run to its end in a child process: exit code and output.
  std::pair<int, std::string> run_undo() {
    const pid_t pid = start_undo();
    // Items in braces are evaluated from left to right, so the child has ended before its output
    // is read. Passing the two as ordinary function arguments would not promise that order.
    return {wait_child(pid), slurp(tmp.path / "stdout")};
  }

  testsupport::TempDir tmp;
  fs::path root, fake;
  std::string old_path;
};

// --- names ---

TEST_F(Undo, LocalHostNameRule) {
  // The longest name allowed; one more letter in the table makes 64 and must fail.
  const std::string s63(63, 'a');
  const std::vector<std::pair<std::string, bool>> table = {
      {"Janes-MacBook-Pro", true},
      {"MAC-01", true},
      {"a", true},
      {"12345", true},
      {s63, true},
      {s63 + "a", false},
      {"", false},
      {"-mac", false},
      {"mac-", false},
      {"Mac_01", false},
      {"Mac 01", false},
      {"Mac.local", false},
      {"J\xC3\xA4ne", false},
  };
  for (const auto& [name, ok] : table) EXPECT_EQ(undo::valid_local_host_name(name), ok) << name;
  // The usual LocalHostName that the PC-name rule refuses, and that rule's names all pass.
  EXPECT_FALSE(info::valid_pc_name("Janes-MacBook-Pro"));
  // Samples of names that both rules must take, up to 15 letters. A name accepted as a PC name but
  // refused here couldn't be recorded in the journal.
  for (std::string_view n : {"MAC-01", "a", "x1-2-3", "ABCDEFGHIJKLMNO"}) {
    EXPECT_TRUE(info::valid_pc_name(n)) << n;
    EXPECT_TRUE(undo::valid_local_host_name(n)) << n;
  }
}

TEST_F(Undo, ComputerNameRule) {
  // The limits count bytes, so 255 pass and 256 don't. The name ending in 0xC3 has the first byte
  // of a two-byte character without its second, which makes it invalid UTF-8.
  const std::vector<std::pair<std::string, bool>> table = {
      {"Jane\xE2\x80\x99s MacBook Pro", true},
      {"Mac", true},
      {std::string(255, 'x'), true},
      {std::string(256, 'x'), false},
      {"", false},
      {" Mac", false},
      {"Mac ", false},
      {"Mac\tPro", false},
      {"Mac\x7F", false},
      {"Mac\xC3", false},
  };
  for (const auto& [name, ok] : table) EXPECT_EQ(undo::valid_computer_name(name), ok) << name;
}

// --- reading ---

TEST_F(Undo, ReadingRules) {
  const undo::State full{"MAC-01", "it-admin", true, false, ""};
  const std::string s63(63, 'b');
  struct Case {
    std::string text;
    undo::State want;
  };
  // Covers line endings, spaces, repeats and refused values. In "lockmsg=1, lockmsg=0" the later
  // line wins, and 63 letters plus one more are refused. ORIG_NAME is ignored because keys are
  // case-sensitive. The text with byte 0x01 is written as two literals because "\x01B" would be
  // read as a single longer escape.
  const std::vector<Case> table = {
      {"", {}},
      {"orig_name=MAC-01\nit_account=it-admin\nlockmsg=1\nmachine=0\n", full},
      {"orig_name=MAC-01\r\nit_account=it-admin\r\nlockmsg=1\r\nmachine=0\r\n", full},
      {"  orig_name =  MAC-01 \n it_account\t=it-admin\nlockmsg= 1\nmachine=0", full},
      {"orig_name=A-1\norig_name=B-2\n", {"B-2", "", false, false, ""}},
      {"orig_name=B-2\norig_name=bad name\n", {"B-2", "", false, false, ""}},
      {"orig_name=bad name\norig_name=MAC-02\n", {"MAC-02", "", false, false, ""}},
      {"orig_name=Janes-MacBook-Pro\n", {"Janes-MacBook-Pro", "", false, false, ""}},
      {"orig_name=" + s63 + "\n", {s63, "", false, false, ""}},
      {"orig_name=" + s63 + "b\norig_name=-mac\norig_name=Mac_1\n", {}},
      {"lockmsg=true\nmachine=yes\n", {}},
      {"lockmsg=1\nlockmsg=0\nmachine=1=1\n", {}},
      {"machine=1\n", {"", "", false, true, ""}},
      {"it_account=Administrator\nit_account=ab\nit_account=abcdefghijklmnopqrstu\n", {}},
      {"it_account=it-admin_01\n", {"", "it-admin_01", false, false, ""}},
      {"garbage\n==\n=1\nfoo=bar\nmachine\nORIG_NAME=MAC-01\n", {}},
      {"orig_computer=Jane\xE2\x80\x99s MacBook Pro\n",
       {"", "", false, false, "Jane\xE2\x80\x99s MacBook Pro"}},
      {"orig_computer=A\x01"
       "B\n",
       {}},
      {"orig_name=MAC-01\rlockmsg=1\n", {}},
  };
  for (const auto& c : table) {
    EXPECT_EQ(undo::parse(c.text), c.want) << c.text;
    // The same text then goes through a real file, which shows that load adds no rule of its own
    // to texts like these.
    spit(undo::file(), c.text);
    auto got = undo::load();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST_F(Undo, MissingJournalIsEmptyAndUnreadableIsAnError) {
  auto none = undo::load();
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, undo::State{});

  const fs::path j = undo::file();
  // Most cases below begin with this good line, so a reader that merely skipped the bad part would
  // return a name and the test would notice.
  const std::string valid = "orig_name=MAC-01\n";
  struct Case {
    std::string what;
    std::function<void()> make;
  };
  // Each entry is meant to fail for one reason only. The filler of 70 * 1024 "#" characters has no
  // "=" and would be ignored if it weren't over the limit of 65536, and the link points to a valid
  // journal. The pipe has no writer, so an open without O_NONBLOCK would hang the test.
  const std::vector<Case> table = {
      {"a folder", [&] { fs::create_directories(j / "x"); }},
      {"a NUL byte", [&] { spit(j, valid + std::string(1, '\0')); }},
      {"invalid UTF-8", [&] { spit(j, valid + "\xFF\n"); }},
      {"too large", [&] { spit(j, valid + std::string(70 * 1024, '#')); }},
      {"a link",
       [&] {
         spit(tmp.path / "elsewhere", valid);
         fs::create_symlink(tmp.path / "elsewhere", j);
       }},
      {"a pipe", [&] { ::mkfifo(j.c_str(), 0644); }},
  };
  for (const auto& c : table) {
    fs::remove_all(j);
    fs::create_directories(j.parent_path());
    c.make();
    EXPECT_FALSE(undo::load()) << c.what;
    // Shows that update stops before change is called, not merely that it fails to save what
    // change did.
    bool called = false;
    auto r = undo::update([&](undo::State& s) {
      called = true;
      s.machine = true;
      return true;
    });
    EXPECT_FALSE(r) << c.what;
    EXPECT_FALSE(called) << c.what;
    // symlink_status looks at the link itself, so this proves that the odd object is still in
    // place. exists on the plain path would follow the link and answer for its target.
    EXPECT_TRUE(fs::exists(fs::symlink_status(j))) << c.what;
  }
}

// --- writing ---

std::set<std::string> names_in(const fs::path& dir) {
  // The iterator also lists names that begin with a dot, so a leftover temporary file would show
  // up in the comparisons that use this.
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST_F(Undo, SaveWritesTheFiveLinesWhole) {
  const undo::State s{"Janes-MacBook-Pro", "it-admin_01", true, false,
                      "Jane\xE2\x80\x99s MacBook Pro"};
  ASSERT_TRUE(undo::save(s));
  EXPECT_EQ(slurp(undo::file()),
            "orig_name=Janes-MacBook-Pro\nit_account=it-admin_01\nlockmsg=1\nmachine=0\n"
            "orig_computer=Jane\xE2\x80\x99s MacBook Pro\n");
  // mkostemp creates files readable by the owner only, so this mode shows that save widened it
  // before the rename.
  EXPECT_EQ(fs::status(undo::file()).permissions(), fs::perms(0644));
  EXPECT_EQ(undo::load().value_or(undo::State{}), s);
  // A shorter state replaces the longer one whole.
  ASSERT_TRUE(undo::save(undo::State{"", "", false, true, ""}));
  EXPECT_EQ(slurp(undo::file()), "orig_name=\nit_account=\nlockmsg=0\nmachine=1\norig_computer=\n");
  // Neither a temporary file nor the lock file is there, because save leaves locking to its
  // caller.
  EXPECT_EQ(names_in(undo::state_dir()), std::set<std::string>{"company-setup-undo.txt"});
}

TEST_F(Undo, SaveFailsWithoutLeavingAnything) {
  // A file where the state folder's parent should be: the folder cannot be made.
  spit(root / "Library/Application Support", "x");
  // All three calls need the state folder first and fail at creating it, since a path can't go
  // through a regular file.
  EXPECT_FALSE(undo::save(undo::State{"MAC-01", "", false, false, ""}));
  EXPECT_FALSE(undo::Lock::take());
  EXPECT_FALSE(undo::update([](undo::State&) { return true; }));
  fs::remove(root / "Library/Application Support");
  // A text that fails its rule is not written, so no line can be forged into the journal.
  for (const undo::State& bad : {undo::State{"MAC-01\nmachine=1", "", false, false, ""},
                                 undo::State{"", "Administrator", false, false, ""},
                                 undo::State{"", "", false, false, "Mac\nlockmsg=1"}}) {
    // Without the check, "MAC-01\nmachine=1" would be written as two lines and read back as a
    // second, forged entry.
    EXPECT_FALSE(undo::save(bad));
    EXPECT_FALSE(fs::exists(undo::file()));
  }
  // A folder in the journal's place: not replaced, no temporary file left.
  fs::create_directories(undo::file());
  // Everything up to the rename succeeds here, and a file can't be renamed over a folder. This
  // reaches the branch that unlinks the finished temporary file.
  EXPECT_FALSE(undo::save(undo::State{"MAC-01", "", false, false, ""}));
  EXPECT_TRUE(fs::is_directory(undo::file()));
  EXPECT_EQ(names_in(undo::state_dir()), std::set<std::string>{"company-setup-undo.txt"});
}

TEST_F(Undo, UpdateSavesOnlyWhatTheChangeAccepts) {
  auto declined = undo::update([](undo::State& s) {
    // The change is made and then declined, so the test would fail if update saved whatever state
    // it was left with.
    s.machine = true;
    return false;
  });
  ASSERT_TRUE(declined) << declined.error();
  // The outer result is a success that holds false; a declined change must not look like an error.
  EXPECT_FALSE(*declined);
  EXPECT_FALSE(fs::exists(undo::file()));

  // The root side's rename: the first recorded name stays.
  for (const char* current : {"Janes-MacBook-Pro", "ACME-0042"}) {
    auto r = undo::update([&](undo::State& s) {
      // The second pass finds "Janes-MacBook-Pro" loaded from disk and leaves it, so "ACME-0042"
      // is never recorded as the original name.
      if (!s.orig_name.empty()) return true;
      s.orig_name = current;
      return true;
    });
    ASSERT_TRUE(r && *r);
  }
  EXPECT_EQ(undo::load().value_or(undo::State{}).orig_name, "Janes-MacBook-Pro");
}

// Several processes each add one to a counter kept in the journal, many times over, at once:
// without the lock their load-change-save runs would overlap and lose counts.
TEST_F(Undo, ConcurrentUpdatesLoseNothing) {
  constexpr int kProcs = 4, kEach = 60;
  // The counter sits in orig_computer because a plain number passes the computer name rule and so
  // survives save and parse.
  ASSERT_TRUE(undo::save(undo::State{"", "", false, false, "0"}));
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = ::fork();
    if (pid == 0) {
      for (int i = 0; i < kEach; ++i) {
        auto r = undo::update([](undo::State& s) {
          // Reads the value under the lock. Two processes that both read 7 would both write 8, and
          // the final total would fall short.
          s.orig_computer = std::to_string(std::stoi(s.orig_computer) + 1);
          return true;
        });
        if (!r || !*r) ::_exit(1);
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  // All children must have ended before the total of 4 * 60 = 240 is compared.
  for (pid_t k : kids) EXPECT_EQ(wait_child(k), 0);
  EXPECT_EQ(undo::load().value_or(undo::State{}).orig_computer, std::to_string(kProcs * kEach));
  // The lock file stays after the last release by design, and none of the 240 temporary files may
  // remain.
  EXPECT_EQ(names_in(undo::state_dir()),
            (std::set<std::string>{"company-setup-undo.txt", ".company-setup-undo.lock"}));
}

// A reader never sees a journal in the making: each load, while another process keeps replacing
// it, gives one of the two whole states.
TEST_F(Undo, ReadersSeeOnlyWholeJournals) {
  const undo::State a{"Janes-MacBook-Pro", "it-admin_01", true, true, "Jane\xE2\x80\x99s Mac"};
  // Much shorter than a, so a journal overwritten in place would mix the two or be cut short.
  const undo::State b{"ACME-0042", "", false, true, ""};
  ASSERT_TRUE(undo::save(a));
  pid_t pid = ::fork();
  if (pid == 0) {
    // Starts with b, since a is already on disk, and then alternates so that each save really
    // changes the content.
    for (int i = 0; i < 400; ++i)
      if (!undo::save(i % 2 ? a : b)) ::_exit(1);
    ::_exit(0);
  }
  int bad = 0;
  for (int i = 0; i < 400; ++i) {
    auto got = undo::load();
    // A moment without a journal would be caught too: load would give an empty State, which equals
    // neither a nor b.
    if (!got || (*got != a && *got != b)) ++bad;
  }
  EXPECT_EQ(wait_child(pid), 0);
  EXPECT_EQ(bad, 0);
}

// --- steps ---

TEST_F(Undo, StepsAndTheirPrintedForm) {
  using K = undo::Step::Kind;
  const undo::State all{"Janes-MacBook-Pro", "it-admin_01", true, true, "Jane\xE2\x80\x99s Mac"};
  EXPECT_EQ(undo::steps(all, "ACME-0042"),
            (std::vector<undo::Step>{{K::RestoreName, "Janes-MacBook-Pro", "Jane\xE2\x80\x99s Mac"},
                                     {K::RemoveLockText, "", ""},
                                     {K::RemoveAccount, "it-admin_01", ""},
                                     {K::RemoveMachineCopy, "", ""}}));
  // Names that differ only in letter case need no restoring, so there is no step at all.
  EXPECT_EQ(undo::steps(undo::State{"MAC-01", "", false, false, ""}, "mac-01"),
            std::vector<undo::Step>{});
  // An unknown current name still gives the step, and without a recorded computer name orig_name
  // is used for both texts.
  EXPECT_EQ(undo::steps(undo::State{"MAC-01", "", false, false, ""}, ""),
            (std::vector<undo::Step>{{K::RestoreName, "MAC-01", "MAC-01"}}));
  // The computer name "x" isn't printed, only the step's name. The second entry checks that a
  // quote, a backslash and a line feed each come out escaped, which keeps a step on one line.
  const std::vector<std::pair<undo::Step, std::string>> printed = {
      {{K::RestoreName, "MAC-01", "x"}, "RestoreName(\"MAC-01\")"},
      {{K::RestoreName, "a\"b\\c\n", ""}, "RestoreName(\"a\\\"b\\\\c\\n\")"},
      {{K::RemoveLockText, "", ""}, "RemoveLockText"},
      {{K::RemoveAccount, "it-admin", ""}, "RemoveAccount(\"it-admin\")"},
      {{K::RemoveMachineCopy, "", ""}, "RemoveMachineCopy"},
  };
  for (const auto& [step, text] : printed) EXPECT_EQ(undo::to_string(step), text);
}

// --- the undo run ---

TEST_F(Undo, Run) {
  const std::string kAgain = "Not everything was undone. State kept; run again.\n";
  const std::string get = "scutil|--get|LocalHostName";
  const std::string del =
      "defaults|delete|/Library/Preferences/com.apple.loginwindow|LoginwindowText";
  const std::string full =
      "orig_name=Janes-MacBook-Pro\nit_account=it-admin_01\nlockmsg=1\nmachine=1\n"
      "orig_computer=Jane\xE2\x80\x99s MacBook Pro\n";
  // One complete run: what is on disk and in the fakes beforehand, then the expected output, exit
  // status and tool calls, and what must remain.
  struct Case {
    std::string what;
    std::optional<std::string> journal;       // "/" makes a folder in its place
    std::optional<std::string> uid;           // none: id fails
    std::map<std::string, std::string> keys;  // the fakes' state before the run
    std::string out;
    int code;
    // When true, the journal must be unchanged byte for byte, not just present.
    bool kept;
    std::vector<std::string> calls;                 // scutil's and defaults' calls
    std::map<std::string, std::string> keys_after;  // checked after the run
  };
  // The expected calls also show what must not happen. Without root or a readable journal, neither
  // scutil nor defaults is called. When LocalHostName fails there is no call for HostName, yet the
  // lock text is still deleted and the journal is kept.
  const std::vector<Case> table = {
      {"nothing recorded",
       std::nullopt,
       "0",
       {{"LocalHostName", "ACME-0042"}},
       "Nothing to undo.\n",
       0,
       false,
       {get},
       {}},
      {"everything recorded",
       full,
       "0",
       {{"LocalHostName", "ACME-0042"}, {"ComputerName", "ACME-0042"}, {"LoginwindowText", "Hi"}},
       "RestoreName(\"Janes-MacBook-Pro\"): done\nRemoveLockText: done\n"
       "RemoveAccount(\"it-admin_01\"): done\nRemoveMachineCopy: done\nUndone.\n",
       0,
       false,
       {get, "scutil|--set|ComputerName|Jane\xE2\x80\x99s MacBook Pro",
        "scutil|--set|LocalHostName|Janes-MacBook-Pro", "scutil|--set|HostName|Janes-MacBook-Pro",
        del},
       {{"ComputerName", "Jane\xE2\x80\x99s MacBook Pro"},
        {"LocalHostName", "Janes-MacBook-Pro"},
        {"HostName", "Janes-MacBook-Pro"}}},
      {"a four-line journal restores the computer name from orig_name",
       "orig_name=MAC-01\nit_account=\nlockmsg=0\nmachine=0\n",
       "0",
       {{"LocalHostName", "ACME-0042"}},
       "RestoreName(\"MAC-01\"): done\nUndone.\n",
       0,
       false,
       {get, "scutil|--set|ComputerName|MAC-01", "scutil|--set|LocalHostName|MAC-01",
        "scutil|--set|HostName|MAC-01"},
       {{"ComputerName", "MAC-01"}, {"LocalHostName", "MAC-01"}, {"HostName", "MAC-01"}}},
      {"the name differs only in case",
       "orig_name=mac-01\n",
       "0",
       {{"LocalHostName", "MAC-01"}},
       "Undone.\n",
       0,
       false,
       {get},
       {}},
      {"no local host name set",
       "orig_name=MAC-01\n",
       "0",
       {},
       "RestoreName(\"MAC-01\"): done\nUndone.\n",
       0,
       false,
       {get, "scutil|--set|ComputerName|MAC-01", "scutil|--set|LocalHostName|MAC-01",
        "scutil|--set|HostName|MAC-01"},
       {{"HostName", "MAC-01"}}},
      {"no lock text to delete",
       "lockmsg=1\n",
       "0",
       {},
       "RemoveLockText: done\nUndone.\n",
       0,
       false,
       {get, del},
       {}},
      {"scutil fails on LocalHostName",
       full,
       "0",
       {{"LocalHostName", "ACME-0042"}, {"fail-LocalHostName", ""}, {"LoginwindowText", "Hi"}},
       "RestoreName(\"Janes-MacBook-Pro\"): FAILED\nRemoveLockText: done\n"
       "RemoveAccount(\"it-admin_01\"): done\nRemoveMachineCopy: done\n" +
           kAgain,
       1,
       true,
       {get, "scutil|--set|ComputerName|Jane\xE2\x80\x99s MacBook Pro",
        "scutil|--set|LocalHostName|Janes-MacBook-Pro", del},
       {{"LocalHostName", "ACME-0042"}}},
      {"only junk recorded",
       "hello\nfoo=bar\nlockmsg=true\n",
       "0",
       {},
       "Undone.\n",
       0,
       false,
       {get},
       {}},
      {"not root",
       full,
       "501",
       {{"LocalHostName", "ACME-0042"}},
       "Run this from an administrator shell.\n",
       5,
       true,
       {},
       {}},
      {"id fails",
       full,
       std::nullopt,
       {{"LocalHostName", "ACME-0042"}},
       "Run this from an administrator shell.\n",
       5,
       true,
       {},
       {}},
      {"a folder in the journal's place",
       "/",
       "0",
       {{"LocalHostName", "ACME-0042"}},
       kAgain,
       1,
       true,
       {},
       {}},
      {"a journal that is not text",
       full + std::string(1, '\0'),
       "0",
       {{"LocalHostName", "ACME-0042"}},
       kAgain,
       1,
       true,
       {},
       {}},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.what);
    // Clears the journal, log and lock file of the previous case. The scutil and defaults scripts
    // lie under root/usr and id under bin, so they survive.
    fs::remove_all(root / "Library");
    // Also drops the old "calls" file and any "fail-" switch, so each case sees only its own calls
    // and failures.
    fs::remove_all(fake);
    fs::create_directories(fake);
    for (const auto& [k, v] : c.keys) set_key(k, v);
    if (c.uid) spit(fake / "uid", *c.uid + "\n");
    // Old text that must be gone afterwards, as the log is compared whole with this run's output.
    spit(undo::log_file(), "an earlier run\n");
    if (c.journal == "/")
      fs::create_directories(fs::path(undo::file()) / "inside");
    else if (c.journal)
      spit(undo::file(), *c.journal);

    auto [code, out] = run_undo();
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(out, c.out);
    // Standard output and the log are both written by say and must hold the same lines in the same
    // order.
    EXPECT_EQ(slurp(undo::log_file()), c.out);
    if (c.journal == "/") {
      EXPECT_TRUE(fs::is_directory(fs::path(undo::file()) / "inside"));
    } else if (c.kept) {
      EXPECT_EQ(slurp(undo::file()), *c.journal);
    } else {
      EXPECT_FALSE(fs::exists(undo::file()));
    }

    std::vector<std::string> tools;
    bool asked_id = false;
    for (const auto& line : calls()) {
      // The id call is sorted out here so that the expected lists hold only scutil and defaults
      // calls, whose order is compared.
      if (line == "id|-u")
        asked_id = true;
      else
        tools.push_back(line);
    }
    EXPECT_TRUE(asked_id);
    EXPECT_EQ(tools, c.calls);
    for (const auto& [k, v] : c.keys_after) EXPECT_EQ(key(k), v) << k;
  }
}

// A journal that cannot be removed stays, and the run says so: a later run would otherwise replay
// its steps over what was changed since.
TEST_F(Undo, AJournalThatCannotBeRemovedIsNotUndone) {
  spit(fake / "uid", "0\n");
  set_key("LocalHostName", "ACME-0042");
  // An empty State gives a journal without steps, so the run goes straight to removing it and no
  // step can be the cause of the failure.
  ASSERT_TRUE(undo::save(undo::State{}));
  fs::create_directories(undo::state_dir());
  // The log must exist before the freeze, because say could not create a new file in the folder
  // afterwards.
  spit(undo::log_file(), "");
  ASSERT_TRUE(undo::Lock::take()) << "the lock file is there before the folder is frozen";
  testsupport::Frozen frozen(undo::state_dir());
  ASSERT_TRUE(frozen.ok());
  auto [code, out] = run_undo();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out, "Not everything was undone. State kept; run again.\n");
  EXPECT_TRUE(fs::exists(undo::file()));
}

// True once some process waits in flock for a lock that pid asks for (the kernel's lock table
// lists waiters with "->").
bool waits_for_lock(pid_t pid) {
  // This table is a Linux file. Where it can't be opened, no line is read and the answer is false.
  std::ifstream in("/proc/locks");
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    // A waiting line reads like "1: -> FLOCK ADVISORY WRITE 4321" followed by more fields. A
    // holder's line lacks the arrow, so its words shift by one, arrow becomes "FLOCK" and the line
    // doesn't match.
    std::string id, arrow, kind, mode, rw, owner;
    words >> id >> arrow >> kind >> mode >> rw >> owner;
    if (arrow == "->" && kind == "FLOCK" && owner == std::to_string(pid)) return true;
  }
  return false;
}

// An undo run that meets a held lock waits for it, and reads the journal as the holder left it.
// The holder is a process of its own: a forked child shares the locked descriptors of its parent.
TEST_F(Undo, RunWaitsForTheLock) {
  spit(fake / "uid", "0\n");
  set_key("LocalHostName", "ACME-0042");
  // The holder writes to locked once it has the lock, and the test writes to go when the holder
  // may finish. No step depends on a sleep.
  int locked[2], go[2];
  ASSERT_EQ(::pipe(locked), 0);
  ASSERT_EQ(::pipe(go), 0);
  pid_t holder = ::fork();
  if (holder == 0) {
    auto lock = undo::Lock::take();
    char c = 1;
    // Evaluated from left to right: check the lock, report it, then block until told to go on. The
    // lock is still held during the save that follows, because _exit runs no destructors; the
    // kernel releases it when the process ends.
    if (!lock || ::write(locked[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) ::_exit(1);
    ::_exit(undo::save(undo::State{"", "", false, true, ""}) ? 0 : 1);
  }
  char c = 0;
  // Returns once the holder has the lock, so the undo run started next is sure to find it taken.
  ASSERT_EQ(::read(locked[0], &c, 1), 1);
  const fs::path out = tmp.path / "stdout";
  const pid_t pid = start_undo();
  // The holder is let go only after the run has been seen waiting; otherwise the run might start
  // late and never meet a held lock.
  const bool waited = testsupport::eventually([&] { return waits_for_lock(pid); });
  EXPECT_EQ(::write(go[1], &c, 1), 1);
  EXPECT_EQ(wait_child(holder), 0);
  EXPECT_EQ(wait_child(pid), 0);
  for (int fd : {locked[0], locked[1], go[0], go[1]}) ::close(fd);
  // Checked only after both children have ended, so a failure here leaves no process behind.
  EXPECT_TRUE(waited);
  // No journal existed until the holder saved one, so a run that read too early would have printed
  // "Nothing to undo." instead.
  EXPECT_EQ(slurp(out), "RemoveMachineCopy: done\nUndone.\n");
  EXPECT_FALSE(fs::exists(undo::file()));
}

}  // namespace
