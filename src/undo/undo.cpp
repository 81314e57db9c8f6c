/*
 * Keeps a small journal of machine-wide changes and takes those changes back on request. Journal
 * text goes through load and parse into a State, steps turns the State into an ordered list, and
 * run performs each entry, reports it through say and removes the journal last. Nothing is kept in
 * memory between calls: the state folder's files are the shared state, and a flock on a separate
 * file keeps processes apart. load and save don't lock by themselves, so a sequence that uses both
 * must hold a Lock, as update and run do.
 */
#include "undo/undo.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "info/info.h"
#include "itadmin/itadmin.h"
#include "platform/testhooks.h"

namespace undo {
namespace {

namespace fs = std::filesystem;

// Each run prints exactly one of these four lines last, and say also puts it in the log, so
// changing a wording changes what a reader of either one sees.
constexpr std::string_view kUndone = "Undone.";
constexpr std::string_view kNothing = "Nothing to undo.";
constexpr std::string_view kAgain = "Not everything was undone. State kept; run again.";
constexpr std::string_view kNotAdmin = "Run this from an administrator shell.";

// The journal is five short lines; anything much bigger was not written by us.
constexpr size_t kMaxJournal = 64 * 1024;

// Callers pass errno straight from the failing call, before another system call can replace it.
std::string sys_error(std::string_view what, int err) {
  return fmt::format("{}: {}", what, std::strerror(err));
}

// Compares ranges by hand so that the answer doesn't depend on the locale and every byte from 0x80
// up is refused.
bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Folds A to Z only; other bytes must match exactly. "MAC-01" equals "mac-01", while names of
// different lengths never match.
bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Creates the state folder with its parents (0777 before the umask).
std::error_code make_state_dir() {
  // An existing folder is no error for create_directories, so each caller can ask for the folder
  // without checking first.
  std::error_code ec;
  fs::create_directories(state_dir(), ec);
  return ec;
}

// The step as printed: a text in double quotes with backslash escapes for quotes, backslashes
// and control characters.
std::string in_quotes(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // The range test below needs the unsigned value: where char is signed, a UTF-8 byte such as
    // 0xC3 would be negative, count as below 0x20 and be escaped.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (u < 0x20 || u == 0x7F)
          out += fmt::format("\\u{{{:x}}}", u);
        else
          out += c;
    }
  }
  out += '"';
  return out;
}

// One undo step's command runs; false when RestoreName's scutil failed.
bool perform(const Step& step) {
  switch (step.kind) {
    case Step::Kind::RestoreName: {
      const std::string scutil = testhooks::sys_path("/usr/sbin/scutil");
      const std::array<std::pair<const char*, const std::string*>, 3> keys{{
          {"ComputerName", &step.computer},
          {"LocalHostName", &step.name},
          {"HostName", &step.name},
      }};
      // Runs in the order of the array and stops at the first failure, so a refused LocalHostName
      // means that HostName isn't tried, while ComputerName has already been set.
      for (const auto& [key, value] : keys)
        if (!info::run(scutil, {"--set", key, *value})) return false;
      return true;
    }
    case Step::Kind::RemoveLockText:
      // With no text set the delete fails; either way no text is left.
      (void)info::run(testhooks::sys_path("/usr/bin/defaults"),
                      {"delete", "/Library/Preferences/com.apple.loginwindow", "LoginwindowText"});
      return true;
    case Step::Kind::RemoveAccount:
    case Step::Kind::RemoveMachineCopy:
      // Neither the account nor a machine-wide copy is made on this platform.
      return true;
  }
  return true;
}

}  // namespace

std::string state_dir() {
  return testhooks::sys_path("/Library/Application Support/ORVANTIS Team");
}
std::string file() {
  return state_dir() + "/company-setup-undo.txt";
}
std::string log_file() {
  return state_dir() + "/undo-last.txt";
}
std::string lock_file() {
  return state_dir() + "/.company-setup-undo.lock";
}

bool valid_local_host_name(std::string_view name) {
  // 63 bytes still pass and 64 don't. The empty check must come first, because front and back on
  // an empty view are undefined.
  if (name.empty() || name.size() > 63) return false;
  if (name.front() == '-' || name.back() == '-') return false;
  for (char c : name)
    if (!ascii_alnum(c) && c != '-') return false;
  return true;
}

bool valid_computer_name(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  if (is_space(name.front()) || is_space(name.back())) return false;
  for (char c : name) {
    // As a plain char, bytes from 0x80 up could be negative and look like control characters,
    // which would refuse every name with an accent.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
  }
  return base::utf8_valid(name);
}

State parse(std::string_view text) {
  State s;
  while (!text.empty()) {
    size_t end = text.find('\n');
    // With no line feed left, end is npos and substr takes the rest, so a last line without a
    // terminator is still read.
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Only the first "=" splits, so "machine=1=1" gives the value "1=1", which isn't "1" and reads
    // as false.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = base::trim(line.substr(0, eq));
    const std::string_view value = base::trim(line.substr(eq + 1));
    if (key == "orig_name") {
      // A refused text leaves an earlier accepted one in place. The two flags differ: each later
      // line sets them again, so "lockmsg=1" followed by "lockmsg=0" ends as false.
      if (valid_local_host_name(value)) s.orig_name = value;
    } else if (key == "it_account") {
      if (itadmin::valid_account(value)) s.it_account = value;
    } else if (key == "lockmsg") {
      s.lockmsg = value == "1";
    } else if (key == "machine") {
      s.machine = value == "1";
    } else if (key == "orig_computer") {
      if (valid_computer_name(value)) s.orig_computer = value;
    }
  }
  return s;
}

std::string format(const State& s) {
  return fmt::format("orig_name={}\nit_account={}\nlockmsg={}\nmachine={}\norig_computer={}\n",
                     s.orig_name, s.it_account, s.lockmsg ? "1" : "0", s.machine ? "1" : "0",
                     s.orig_computer);
}

Result<State> load() {
  const std::string path = file();
  // No following of a link in the journal's place, and no waiting on a pipe there.
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    // Only a missing file counts as an empty journal. Any other failure to open, a link included,
    // must stay an error, or update would write a fresh journal over recorded changes.
    if (errno == ENOENT) return State{};
    return fail(sys_error(path, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(sys_error(path, errno));
  // Checked on the open descriptor rather than the path, so the file tested is the file read.
  // O_NONBLOCK lets a pipe get this far instead of hanging in open.
  if (!S_ISREG(st.st_mode)) return fail(path + ": not a regular file");
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sys_error(path, errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Tested after each block, so at most one extra block of 8192 bytes is held: eight full blocks
    // make exactly 65536 and pass, and one more byte fails.
    if (text.size() > kMaxJournal) return fail(path + ": too large");
  }
  if (text.find('\0') != std::string::npos || !base::utf8_valid(text))
    return fail(path + ": not text");
  return parse(text);
}

bool save(const State& s) {
  // A text that fails its rule would be dropped on reading, or could forge other lines.
  if ((!s.orig_name.empty() && !valid_local_host_name(s.orig_name)) ||
      (!s.it_account.empty() && !itadmin::valid_account(s.it_account)) ||
      (!s.orig_computer.empty() && !valid_computer_name(s.orig_computer)))
    return false;
  if (make_state_dir()) return false;
  // mkostemp replaces the X characters in this string, so tmp afterwards holds the real name for
  // rename and unlink. The file must be in the journal's own folder because rename can't cross
  // file systems.
  std::string tmp = state_dir() + "/.company-setup-undo.txt.XXXXXX";
  base::Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) return false;
  // The order matters: the mode is widened from mkostemp's 0600, then the content is written,
  // flushed and closed, and only a complete file is renamed. The first failure skips the rest, so
  // the old journal stays.
  bool ok = ::fchmod(fd.get(), 0644) == 0 && base::write_all(fd.get(), format(s)) == 0 &&
            ::fsync(fd.get()) == 0 && fd.close() == 0 && ::rename(tmp.c_str(), file().c_str()) == 0;
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  // The rename itself reaches the disk with the folder.
  base::Fd dir(::open(state_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The rename has already happened here, so a failed folder flush doesn't turn the result into
  // false.
  if (dir) (void)::fsync(dir.get());
  return true;
}

Result<Lock> Lock::take() {
  if (auto ec = make_state_dir()) return fail(state_dir() + ": " + ec.message());
  const std::string path = lock_file();
  base::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return fail(sys_error(path, errno));
  // A signal can interrupt the wait, so EINTR asks again. On any other error the early return
  // closes fd.
  while (::flock(fd.get(), LOCK_EX) != 0)
    if (errno != EINTR) return fail(sys_error(path, errno));
  return Lock(std::move(fd));
}

Result<bool> update(const std::function<bool(State&)>& change) {
  // Lives until the function returns, so the load, the change and the save all happen under one
  // lock. Because change runs inside it, calling update or Lock::take from change would wait
  // forever.
  auto lock = Lock::take();
  if (!lock) return fail(lock.error());
  auto state = load();
  if (!state) return fail(state.error());
  if (!change(*state)) return false;
  if (!save(*state)) return fail(file() + ": not written");
  return true;
}

std::string to_string(const Step& step) {
  switch (step.kind) {
    case Step::Kind::RestoreName:
      return "RestoreName(" + in_quotes(step.name) + ")";
    case Step::Kind::RemoveLockText:
      return "RemoveLockText";
    case Step::Kind::RemoveAccount:
      return "RemoveAccount(" + in_quotes(step.name) + ")";
    case Step::Kind::RemoveMachineCopy:
      return "RemoveMachineCopy";
  }
  return {};
}

std::vector<Step> steps(const State& s, std::string_view current_local_host_name) {
  std::vector<Step> out;
  // An unknown current name is passed as empty and so differs from any recorded one, which means
  // the name is restored.
  if (!s.orig_name.empty() && !same_ignoring_case(s.orig_name, current_local_host_name))
    out.push_back({Step::Kind::RestoreName, s.orig_name,
                   s.orig_computer.empty() ? s.orig_name : s.orig_computer});
  if (s.lockmsg) out.push_back({Step::Kind::RemoveLockText, {}, {}});
  if (!s.it_account.empty()) out.push_back({Step::Kind::RemoveAccount, s.it_account, {}});
  if (s.machine) out.push_back({Step::Kind::RemoveMachineCopy, {}, {}});
  return out;
}

void say(std::string_view text) {
  // Built as one string, line feed included, so each output gets text and ending together.
  const std::string line = std::string(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  (void)make_state_dir();
  base::Fd fd(::open(log_file().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (fd) (void)base::write_all(fd.get(), line);
}

int run() {
  std::error_code ec;
  // Removed before the root check, so even a refused run starts a new log; say creates it again
  // with the first line.
  fs::remove(log_file(), ec);

  auto uid = info::run("id", {"-u"});
  // A failing id counts as not being root, and the journal hasn't been touched yet.
  if (!uid || *uid != "0") {
    say(kNotAdmin);
    return 5;
  }

  // Held to the end, so no elevated step records a change between reading and removing.
  auto lock = Lock::take();
  if (!lock) {
    std::fprintf(stderr, "undo: %s\n", lock.error().c_str());
    say(kAgain);
    return 1;
  }
  auto state = load();
  if (!state) {
    std::fprintf(stderr, "undo: %s\n", state.error().c_str());
    say(kAgain);
    return 1;
  }
  const std::string current =
      info::run(testhooks::sys_path("/usr/sbin/scutil"), {"--get", "LocalHostName"}).value_or("");
  const std::vector<Step> list = steps(*state, current);

  // The journal goes last; one that stays would replay these steps over later changes.
  auto finish = [&]() -> int {
    std::error_code gone;
    fs::remove(file(), gone);
    if (gone) {
      std::fprintf(stderr, "undo: %s: %s\n", file().c_str(), gone.message().c_str());
      say(kAgain);
      return 1;
    }
    say(kUndone);
    return 0;
  };

  if (list.empty()) {
    // A journal without steps, such as one with unknown keys or a name that already matches, is
    // still removed and reported as undone. "Nothing to undo." is for the case with no journal.
    if (fs::exists(fs::symlink_status(file(), ec))) return finish();
    say(kNothing);
    return 0;
  }

  bool failed = false;
  // A failed step doesn't stop the later ones. The journal then stays whole, so the next run works
  // out its steps from the same record, and a lock text already deleted still counts as done.
  for (const Step& step : list) {
    const bool done = perform(step);
    failed = failed || !done;
    say(fmt::format("{}: {}", to_string(step), done ? "done" : "FAILED"));
  }
  if (failed) {
    say(kAgain);
    return 1;
  }
  return finish();
}

}  // namespace undo
