// Installer mode against fake macOS tools: small sh scripts first on PATH (osascript, ditto,
// xattr, open, pgrep, ps) and a fake PlistBuddy under KOR_TEST_ROOT, with bundles as real folders
// under KOR_TEST_ROOT and running copies as real processes.
#include "macinstall/macinstall.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testhooks.h"
#include "support/eventually.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;

namespace {

using testsupport::eventually;
using testsupport::TempDir;

constexpr const char* kExe = "Contents/MacOS/orvantis-agent";
constexpr const char* kTeam = "ORVANTIS Team.app";
constexpr const char* kAgent = "ORVANTIS Agent.app";
constexpr const char* kStaging = ".ORVANTIS Team.new.app";
constexpr const char* kOldTeam = ".ORVANTIS Team.old.app";
constexpr const char* kOldAgent = ".ORVANTIS Agent.old.app";
constexpr pid_t kNoSuchPid = 4194305;  // above the kernel's largest pid

void write_file(const fs::path& p, std::string_view text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    ASSERT_TRUE(out.good()) << p;
  }
  fs::permissions(p, mode, fs::perm_options::replace);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(read_file(p));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Every entry under `dir` as "relative path kind detail" (contents and mode for files).
std::set<std::string> tree(const fs::path& dir) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    fs::path rel = it->path().lexically_relative(dir);
    fs::file_status st = it->symlink_status();
    if (fs::is_symlink(st))
      out.insert(rel.string() + " link " + fs::read_symlink(it->path()).string());
    else if (fs::is_directory(st))
      out.insert(rel.string() + " dir");
    else
      out.insert(rel.string() + " file " + read_file(it->path()) + " " +
                 std::to_string(static_cast<unsigned>(st.permissions())));
  }
  return out;
}

// An environment variable set for one test and put back when it ends.
class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    if (const char* v = ::getenv(name)) old_ = v;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A real process whose /proc/<pid>/exe is `exe` (a copy of sleep), optionally ignoring SIGTERM.
class Running {
 public:
  Running(const fs::path& exe, bool ignore_term) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (ignore_term) ::signal(SIGTERM, SIG_IGN);  // kept across exec
      ::execl(exe.c_str(), "orvantis-agent", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    EXPECT_GT(pid_, 0);
    // Until exec is done the child is still this test's program.
    EXPECT_TRUE(eventually([&] {
      std::error_code ec;
      return fs::read_symlink(proc_exe(), ec) == exe;
    }));
  }
  ~Running() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  pid_t pid() const { return pid_; }
  // The signal that ended it (0 if it did not end by a signal), once it has ended.
  std::optional<int> end_signal() {
    if (!status_) {
      eventually([&] {
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
        status_ = st;
        return true;
      });
    }
    if (!status_) return std::nullopt;
    return WIFSIGNALED(*status_) ? WTERMSIG(*status_) : 0;
  }

 private:
  fs::path proc_exe() const { return fs::path("/proc") / std::to_string(pid_) / "exe"; }
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The fake tools. Each appends "name|arg|arg..." to calls; the rest is in the state folder:
//   answers      one line per dialog, in order: a button name, "cancel" for the Cancel error,
//                none (or an empty line) for a dialog that fails without an answer
//   osascript.N  the N-th dialog's arguments, each ended by a NUL
//   ditto_mode   "half": copies Info.plist only and fails; "none": succeeds copying nothing
//   opened       one line per path given to open, which then runs that bundle's executable
//   ghosts       "pid path" lines that pgrep and ps keep reporting whatever runs
//   pgrep_extra  lines pgrep prints as they are
const char* kRecord =
    R"sh(r=${0##*/}; for a in "$@"; do r="$r|$a"; done; printf '%s\n' "$r" >> "$S/calls"
)sh";

std::map<std::string, std::string> fake_tools() {
  return {
      {"osascript", R"sh(n=$(cat "$S/osascript.count" 2>/dev/null || echo 0); n=$((n + 1))
echo $n > "$S/osascript.count"
printf '%s\0' "$@" > "$S/osascript.$n"
a=$(sed -n "${n}p" "$S/answers" 2>/dev/null)
case "$a" in
  '') exit 1 ;;
  cancel) echo "0:1: execution error: User canceled. (-128)" >&2; exit 1 ;;
  *) printf 'button returned:%s\n' "$a" ;;
esac
)sh"},
      {"ditto", R"sh(case "$(cat "$S/ditto_mode" 2>/dev/null)" in
  half) mkdir -p "$2/Contents" && cp -a "$1/Contents/Info.plist" "$2/Contents/"
        echo "ditto: No space left on device" >&2; exit 1 ;;
  none) exit 0 ;;
esac
exec cp -a "$1" "$2"
)sh"},
      {"xattr", "exit 0\n"},
      {"open", R"sh(echo "$1" >> "$S/opened"
[ -p "$S/open_gate" ] && read x < "$S/open_gate"
[ -x "$1/Contents/MacOS/orvantis-agent" ] && exec "$1/Contents/MacOS/orvantis-agent"
exit 0
)sh"},
      {"pgrep", R"sh([ "$1 $2" = "-x orvantis-agent" ] || exit 2
{ find /proc -mindepth 2 -maxdepth 2 -name exe -lname '*/orvantis-agent' 2>/dev/null |
    sed 's|^/proc/||; s|/exe$||'
  [ -f "$S/ghosts" ] && cut -d' ' -f1 "$S/ghosts"
  [ -f "$S/pgrep_extra" ] && cat "$S/pgrep_extra"
} | awk '!seen[$0]++'
)sh"},
      {"ps", R"sh([ "$1 $2 $3" = "-o comm= -p" ] || exit 2
l=$(grep "^$4 " "$S/ghosts" 2>/dev/null | head -n 1)
[ -n "$l" ] && { echo "${l#* }"; exit 0; }
readlink "/proc/$4/exe" || exit 1
)sh"},
  };
}

const char* kPlistBuddy =
    R"sh([ "$1" = "-c" ] && [ "$2" = "Print CFBundleShortVersionString" ] || exit 2
[ -f "$3" ] || { echo "Print: Entry, \":CFBundleShortVersionString\", Does Not Exist" >&2; exit 1; }
cat "$3"
)sh";

// The dialog script for a message and two buttons that need no escaping.
std::string dialog(const std::string& message, const std::string& first,
                   const std::string& second) {
  return "display dialog \"" + message + "\" with title \"ORVANTIS Team\" buttons {\"" + first +
         "\", \"" + second + "\"} default button 2";
}

const std::string kInstall = dialog(
    "Install ORVANTIS Team 0.2.17? It is copied to Applications and starts.", "Cancel", "Install");
std::string update_from(const std::string& v) {
  return dialog("Update ORVANTIS Team from " + v +
                    " to 0.2.17? The running app closes by itself and starts again. You stay "
                    "signed in.",
                "Cancel", "Update");
}
const std::string kAlready =
    dialog("ORVANTIS Team 0.2.17 is already installed. Open it?", "Close", "Open");
std::string newer(const std::string& v) {
  return dialog("A newer ORVANTIS Team (" + v +
                    ") is already installed. This older copy (0.2.17) will not replace it. To go "
                    "back on purpose, delete the installed one first.",
                "Close", "Open the installed one");
}
const std::string kNotClosed = dialog(
    "The running ORVANTIS Team did not close. Nothing was changed. Quit it from the menu bar icon "
    "and try again.",
    "Close", "OK");
const std::string kCopyFailed = dialog(
    "The update could not be copied (is Applications writable?). The previous version was kept.",
    "Close", "OK");

struct MacInstall : ::testing::Test {
  TempDir tmp;
  fs::path bin = tmp.path / "bin";
  fs::path state = tmp.path / "state";
  fs::path root = tmp.path / "root";
  fs::path apps = root / "Applications";
  fs::path source = root / "Volumes/ORVANTIS" / kTeam;  // the bundle on the mounted image
  std::string plain_path = ::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin";
  EnvVar path_var{"PATH", bin.string() + ":" + plain_path};
  EnvVar root_var{"KOR_TEST_ROOT", root.string()};

  void SetUp() override {
    fs::create_directories(state);
    fs::create_directories(apps);
    std::string head = "#!/bin/sh\nS='" + state.string() + "'\n" + kRecord;
    for (const auto& [name, body] : fake_tools())
      write_file(bin / name, head + body, fs::perms(0755));
    write_file(root / "usr/libexec/PlistBuddy", head + kPlistBuddy, fs::perms(0755));
    make_bundle(source, "new", "0.2.17");
  }

  // A bundle whose Info.plist holds `version` (none: no Info.plist) and whose executable, when
  // run, appends `tag` to the state file "started".
  void make_bundle(const fs::path& b, const std::string& tag,
                   const std::optional<std::string>& version) {
    write_file(b / kExe, "#!/bin/sh\necho " + tag + " >> '" + (state / "started").string() + "'\n",
               fs::perms(0755));
    write_file(b / "Contents/Resources/tag", tag);
    write_file(b / "Contents/Resources/mode600", "private", fs::perms(0600));
    if (version) write_file(b / "Contents/Info.plist", *version + "\n");
  }

  void answers(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    write_file(state / "answers", text);
  }

  // The scripts of the dialogs shown, in order, checking that each came as "-e" and the script.
  std::vector<std::string> dialogs() {
    std::vector<std::string> out;
    for (int n = 1; fs::exists(state / ("osascript." + std::to_string(n))); ++n) {
      std::string raw = read_file(state / ("osascript." + std::to_string(n)));
      std::vector<std::string> args;
      for (size_t start = 0, end; (end = raw.find('\0', start)) != std::string::npos;
           start = end + 1)
        args.push_back(raw.substr(start, end - start));
      EXPECT_EQ(args.size(), 2u) << raw;
      EXPECT_EQ(args.empty() ? "" : args[0], "-e");
      out.push_back(args.size() > 1 ? args[1] : "");
    }
    return out;
  }

  std::vector<std::string> calls(const std::string& tool) {
    std::vector<std::string> out;
    for (const auto& l : lines_of(state / "calls"))
      if (l == tool || l.starts_with(tool + "|")) out.push_back(l);
    return out;
  }

  // What Applications holds: each entry with the tag of the bundle it is ("partial" without one).
  std::map<std::string, std::string> contents() {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(apps)) {
      fs::path tag = e.path() / "Contents/Resources/tag";
      out[e.path().filename().string()] = fs::exists(tag) ? read_file(tag) : "partial";
    }
    return out;
  }

  // Waits for the bundle started through open to have run; the tags that ran, in order.
  std::vector<std::string> started(size_t count) {
    EXPECT_TRUE(eventually([&] { return lines_of(state / "started").size() >= count; }));
    return lines_of(state / "started");
  }
};

#define NEEDS_ROOT_SEAM() \
  if (!testhooks::enabled()) GTEST_SKIP() << "needs the KOR_TEST_ROOT seam of a development build"

}  // namespace

TEST_F(MacInstall, AskEscapesTheTextsAndIsYesOnlyForTheSecondButton) {
  struct Case {
    std::vector<std::string> answer;
    bool want;
  };
  const Case cases[] = {
      {{"Yes\\Go"}, true}, {{"No \"way\""}, false},
      {{"cancel"}, false}, {{}, false},  // the dialog failed without an answer
      {{"Yes"}, false},
  };
  const std::string want_script =
      R"(display dialog "Say \"hi\" to C:\\Apps" with title "ORVANTIS Team" buttons {"No \"way\"", "Yes\\Go"} default button 2)";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.empty() ? "(none)" : c.answer[0]);
    fs::remove(state / "osascript.count");
    fs::remove(state / "osascript.1");
    answers(c.answer);
    EXPECT_EQ(macinstall::ask("Say \"hi\" to C:\\Apps", "No \"way\"", "Yes\\Go"), c.want);
    EXPECT_EQ(dialogs(), std::vector<std::string>{want_script});
  }
}

TEST_F(MacInstall, StartRunsOpenWithThePathAndDoesNotWaitForIt) {
  ASSERT_EQ(::mkfifo((state / "open_gate").c_str(), 0600), 0);
  const fs::path target = tmp.path / "it's an \"odd\" name.app";
  macinstall::start(target);
  // open is now blocked until the gate is written, so start came back while it ran.
  std::ofstream(state / "open_gate") << "go\n";
  ASSERT_TRUE(eventually([&] { return !calls("open").empty(); }));
  EXPECT_EQ(lines_of(state / "opened"), std::vector<std::string>{target.string()});
  EXPECT_EQ(calls("open"), std::vector<std::string>{"open|" + target.string()});
}

TEST_F(MacInstall, PidsOfMatchesTheExactExecutableComponentByComponent) {
  const fs::path a = tmp.path / "a" / kTeam / kExe;
  const fs::path b = tmp.path / "b" / kTeam / kExe;
  for (const fs::path& p : {a, b}) {
    fs::create_directories(p.parent_path());
    fs::copy_file("/bin/sleep", p);
  }
  Running run_a(a, false), run_b(b, false);
  // pgrep also lists the ghost (which ps answers for), a number with blanks around it that ps
  // knows nothing about, and junk.
  write_file(state / "pgrep_extra",
             " " + std::to_string(kNoSuchPid + 1) + " \nx12\n4294967296\n-1\n0\n\n12abc\n");
  write_file(state / "ghosts", std::to_string(kNoSuchPid) + " " + a.string() + "\n");

  auto sorted = [](std::vector<pid_t> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(macinstall::pids_of(a)), sorted({run_a.pid(), kNoSuchPid}));
  EXPECT_EQ(macinstall::pids_of(b), std::vector<pid_t>{run_b.pid()});
  const fs::path a_spelled =
      (tmp.path / "a").string() + "//" + kTeam + "/./Contents/MacOS/" + "orvantis-agent";
  EXPECT_EQ(sorted(macinstall::pids_of(a_spelled)), sorted({run_a.pid(), kNoSuchPid}));
  EXPECT_TRUE(macinstall::pids_of(tmp.path / "a" / kTeam / "Contents/MacOS").empty());
  EXPECT_TRUE(macinstall::pids_of(tmp.path / "c" / kTeam / kExe).empty());

  // ps is asked only about lines that are whole positive 32-bit numbers.
  for (const auto& call : calls("ps")) {
    SCOPED_TRACE(call);
    for (const char* bad : {"|x12", "|4294967296", "|-1", "|0", "|12abc", "| "})
      EXPECT_FALSE(call.ends_with(bad));
  }
  EXPECT_FALSE(calls("ps|-o|comm=|-p|" + std::to_string(kNoSuchPid + 1)).empty());

  EnvVar no_tools{"PATH", (tmp.path / "nothing").string()};  // no pgrep to run
  EXPECT_TRUE(macinstall::pids_of(a).empty());
}

TEST_F(MacInstall, AppliesOnlyToAnAppBundleOnAMountedVolume) {
  NEEDS_ROOT_SEAM();
  struct Case {
    fs::path bundle;
    bool want;
  };
  const Case cases[] = {
      {source, true},
      {root / "Volumes/Other disk/Renamed.app", true},
      {root / "Volumes/ORVANTIS/ORVANTIS Team", false},  // the third ancestor is no app bundle
      {root / "Volumes/ORVANTIS/Contents", false},
      {apps / kTeam, false},
      {root / "VolumesX/ORVANTIS" / kTeam, false},
      {fs::path("/Volumes/ORVANTIS") / kTeam, false},  // outside the test root
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bundle);
    EXPECT_EQ(macinstall::installer_applies(c.bundle), c.want);
  }
}

TEST_F(MacInstall, ChoosesTheDialogAndActsOnTheAnswer) {
  NEEDS_ROOT_SEAM();
  struct Present {
    const char* name;
    const char* tag;
    std::optional<std::string> version;  // none: Info.plist missing
  };
  struct Case {
    const char* title;
    std::vector<Present> present;
    std::vector<std::string> answers;
    const char* ditto_mode;
    std::vector<std::string> dialogs;
    std::map<std::string, std::string> after;
    const char* opened;  // the bundle in Applications given to open
    bool copies;         // ditto and xattr ran
  };
  const std::map<std::string, std::string> installed_new = {{kTeam, "new"}};
  const Case cases[] = {
      {"nothing installed, Install", {}, {"Install"}, "", {kInstall}, installed_new, kTeam, true},
      {"nothing installed, Cancel", {}, {"cancel"}, "", {kInstall}, {}, nullptr, false},
      {"nothing installed, the dialog fails", {}, {}, "", {kInstall}, {}, nullptr, false},
      {"same version, Open",
       {{kTeam, "old", "0.2.17"}},
       {"Open"},
       "",
       {kAlready},
       {{kTeam, "old"}},
       kTeam,
       false},
      {"same version, Close",
       {{kTeam, "old", "0.2.17"}},
       {"Close"},
       "",
       {kAlready},
       {{kTeam, "old"}},
       nullptr,
       false},
      {"older, Update",
       {{kTeam, "old", "0.2.9"}},
       {"Update"},
       "",
       {update_from("0.2.9")},
       installed_new,
       kTeam,
       true},
      {"older, Cancel",
       {{kTeam, "old", "0.2.9"}},
       {"Cancel"},
       "",
       {update_from("0.2.9")},
       {{kTeam, "old"}},
       nullptr,
       false},
      {"Info.plist unreadable",
       {{kTeam, "old", std::nullopt}},
       {"Update"},
       "",
       {update_from("an unknown version")},
       installed_new,
       kTeam,
       true},
      {"no version printed",
       {{kTeam, "old", ""}},
       {"Update"},
       "",
       {update_from("an unknown version")},
       installed_new,
       kTeam,
       true},
      {"same version under the older name",
       {{kAgent, "legacy", "0.2.17"}},
       {"Update"},
       "",
       {update_from("0.2.17")},
       installed_new,
       kTeam,
       true},
      {"older target beside the older name",
       {{kTeam, "old", "0.2.9"}, {kAgent, "legacy", "0.3.0"}},
       {"Update"},
       "",
       {update_from("0.2.9")},
       installed_new,
       kTeam,
       true},
      {"newer, Open the installed one",
       {{kTeam, "old", "0.3.0"}},
       {"Open the installed one"},
       "",
       {newer("0.3.0")},
       {{kTeam, "old"}},
       kTeam,
       false},
      {"newer under the older name, Open the installed one",
       {{kAgent, "legacy", "0.10.0"}},
       {"Open the installed one"},
       "",
       {newer("0.10.0")},
       {{kAgent, "legacy"}},
       kAgent,
       false},
      {"newer, Close",
       {{kTeam, "old", "1.0"}},
       {"Close"},
       "",
       {newer("1.0")},
       {{kTeam, "old"}},
       nullptr,
       false},
      {"left-overs of an earlier run are removed",
       {{kTeam, "old", "0.2.9"},
        {kStaging, "junk", "0.2.17"},
        {kOldTeam, "junk", "0.2.1"},
        {kOldAgent, "junk", "0.2.1"}},
       {"Update"},
       "",
       {update_from("0.2.9")},
       installed_new,
       kTeam,
       true},
      {"copy fails half-way: the old copy is kept and started",
       {{kTeam, "old", "0.2.9"}},
       {"Update", "OK"},
       "half",
       {update_from("0.2.9"), kCopyFailed},
       {{kTeam, "old"}},
       kTeam,
       true},
      {"copy fails under the older name: it is kept and started",
       {{kAgent, "legacy", "0.2.9"}},
       {"Update", "Close"},
       "half",
       {update_from("0.2.9"), kCopyFailed},
       {{kAgent, "legacy"}},
       kAgent,
       true},
      {"copy fails on a first installation",
       {},
       {"Install", "OK"},
       "half",
       {kInstall, kCopyFailed},
       {},
       nullptr,
       true},
      {"swap fails: the old copy is kept and started",
       {{kTeam, "old", "0.2.9"}},
       {"Update", "OK"},
       "none",
       {update_from("0.2.9"), kCopyFailed},
       {{kTeam, "old"}},
       kTeam,
       true},
      // An earlier run ended after moving the installed copy aside and before putting the new one
      // in its place: the moved-aside copy is the installed one.
      {"interrupted swap, then Update",
       {{kOldTeam, "old", "0.2.9"}, {kStaging, "new", "0.2.17"}},
       {"Update"},
       "",
       {update_from("0.2.9")},
       installed_new,
       kTeam,
       true},
      {"interrupted swap of a newer copy, then Close",
       {{kOldTeam, "old", "0.3.0"}},
       {"Close"},
       "",
       {newer("0.3.0")},
       {{kTeam, "old"}},
       nullptr,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    fs::remove_all(apps);
    fs::remove_all(state);
    fs::create_directories(apps);
    fs::create_directories(state);
    for (const Present& p : c.present) make_bundle(apps / p.name, p.tag, p.version);
    answers(c.answers);
    write_file(state / "ditto_mode", c.ditto_mode);
    const std::set<std::string> source_tree = tree(source);

    macinstall::run_installer(source);

    EXPECT_EQ(dialogs(), c.dialogs);
    EXPECT_EQ(contents(), c.after);
    if (c.after.contains(kTeam) && c.after.at(kTeam) == "new") {
      EXPECT_EQ(tree(apps / kTeam), source_tree);
    }
    EXPECT_EQ(tree(source), source_tree);
    if (c.copies) {
      const std::string staging = (apps / kStaging).string();
      EXPECT_EQ(calls("ditto"),
                std::vector<std::string>{"ditto|" + source.string() + "|" + staging});
      EXPECT_EQ(calls("xattr"),
                std::vector<std::string>{"xattr|-dr|com.apple.quarantine|" + staging});
    } else {
      EXPECT_TRUE(calls("ditto").empty());
      EXPECT_TRUE(calls("xattr").empty());
    }
    if (c.opened) {
      // The bundle then at that place is what runs: the new copy after an installation, the kept
      // one after a failure.
      std::vector<std::string> ran = started(1);
      EXPECT_EQ(lines_of(state / "opened"), std::vector<std::string>{(apps / c.opened).string()});
      EXPECT_EQ(ran, std::vector<std::string>{c.after.at(c.opened)});
    } else {
      EXPECT_TRUE(calls("open").empty());
    }
  }
}

TEST_F(MacInstall, StopsRunningCopiesBeforeReplacingThem) {
  NEEDS_ROOT_SEAM();
  struct Case {
    const char* title;
    const char* bundle;  // installed (version 0.2.9) and running
    bool ignores_term;
    bool still_reported;  // pgrep and ps keep reporting the pid after it ended
    int want_signal;
    std::optional<size_t> want_looks;  // pgrep runs, when they are fixed
    bool installs;
  };
  const Case cases[] = {
      {"ends on SIGTERM", kTeam, false, false, SIGTERM, std::nullopt, true},
      {"under the older name, ends on SIGTERM", kAgent, false, false, SIGTERM, std::nullopt, true},
      // The first look, 80 after SIGTERM, one before SIGKILL and the last one.
      {"ignores SIGTERM: killed", kTeam, true, false, SIGKILL, 83, true},
      {"never ends: nothing changed", kTeam, true, true, SIGKILL, 83, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    fs::remove_all(apps);
    fs::remove_all(state);
    fs::create_directories(state);
    const fs::path installed = apps / c.bundle;
    make_bundle(installed, "old", "0.2.9");
    fs::remove(installed / kExe);
    fs::copy_file("/bin/sleep", installed / kExe);
    answers({"Update", "OK"});
    Running copy(installed / kExe, c.ignores_term);
    if (c.still_reported)
      write_file(state / "ghosts",
                 std::to_string(copy.pid()) + " " + (installed / kExe).string() + "\n");

    macinstall::run_installer(source, {.poll = std::chrono::milliseconds(1)});

    EXPECT_EQ(copy.end_signal(), c.want_signal);
    if (c.want_looks) {
      EXPECT_EQ(calls("pgrep").size(), *c.want_looks);
    }
    EXPECT_EQ(calls("pgrep|-x|orvantis-agent").size(), calls("pgrep").size());
    if (c.installs) {
      EXPECT_EQ(dialogs(), std::vector<std::string>{update_from("0.2.9")});
      EXPECT_EQ(contents(), (std::map<std::string, std::string>{{kTeam, "new"}}));
      EXPECT_EQ(started(1), std::vector<std::string>{"new"});
    } else {
      EXPECT_EQ(dialogs(), (std::vector<std::string>{update_from("0.2.9"), kNotClosed}));
      EXPECT_EQ(contents(), (std::map<std::string, std::string>{{c.bundle, "old"}}));
      EXPECT_TRUE(fs::exists(installed / kExe));
      EXPECT_TRUE(calls("ditto").empty());
      EXPECT_TRUE(calls("open").empty());
    }
  }
}

// The machine's own tools: no osascript, so every dialog fails and nothing changes.
TEST_F(MacInstall, WithoutTheToolsNothingChanges) {
  NEEDS_ROOT_SEAM();
  EnvVar machine_path{"PATH", plain_path};
  std::istringstream dirs(plain_path);
  for (std::string d; std::getline(dirs, d, ':');)
    ASSERT_FALSE(fs::exists(fs::path(d) / "osascript")) << "this machine has an osascript in " << d;

  EXPECT_FALSE(macinstall::ask("Install?", "Cancel", "Install"));
  macinstall::run_installer(source);
  EXPECT_TRUE(contents().empty());

  make_bundle(apps / kTeam, "old", "0.2.9");
  const std::set<std::string> before = tree(apps);
  macinstall::run_installer(source);
  EXPECT_EQ(tree(apps), before);
  EXPECT_FALSE(fs::exists(state / "started"));
}

TEST_F(MacInstall, RenamesABundleWithTheOlderName) {
  NEEDS_ROOT_SEAM();
  make_bundle(apps / kAgent, "legacy", "0.2.9");
  EXPECT_FALSE(macinstall::rename_legacy_bundle_at(source.parent_path() / kAgent));
  make_bundle(apps / kTeam, "old", "0.2.9");
  EXPECT_FALSE(macinstall::rename_legacy_bundle_at(apps / kAgent));  // the new name is taken
  EXPECT_EQ(contents(), (std::map<std::string, std::string>{{kAgent, "legacy"}, {kTeam, "old"}}));

  fs::remove_all(apps / kTeam);
  EXPECT_TRUE(macinstall::rename_legacy_bundle_at(apps / kAgent));
  EXPECT_EQ(contents(), (std::map<std::string, std::string>{{kTeam, "legacy"}}));
  EXPECT_EQ(started(1), std::vector<std::string>{"legacy"});  // through sh, after two seconds
  EXPECT_EQ(lines_of(state / "opened"), std::vector<std::string>{(apps / kTeam).string()});
}
