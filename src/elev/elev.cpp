#include "elev/elev.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "chrome_install/chrome_install.h"
#include "info/info.h"
#include "itadmin/itadmin.h"
#include "pclook/pclook.h"
#include "platform/proc/proc.h"
#include "platform/testhooks.h"
#include "settings/settings.h"
#include "undo/undo.h"

namespace fs = std::filesystem;

namespace elev {

const std::string_view kScript =
    "on run argv\n"
    " try\n"
    " do shell script (quoted form of (item 1 of argv)) & \" --elevated \" & (quoted form of "
    "(item 2 of argv)) & \" \" & (quoted form of (item 3 of argv)) with administrator "
    "privileges\n"
    " return 0\n"
    " on error number n\n"
    " return n\n"
    " end try\n"
    "end run";

namespace {

// No step's argument comes near this; a larger payload file is not one the agent wrote.
constexpr off_t kPayloadLimit = 1 << 20;

constexpr std::array<std::string_view, 7> kBatchSteps = {
    "rename",   "lockmsg",        "install-machine", "it-admin",
    "pw-reset", "chrome-install", "chrome-enroll"};

std::string sys_error(int err) {
  return std::error_code(err, std::generic_category()).message();
}

// Removes a file when dropped (failure ignored).
class Unlink {
 public:
  explicit Unlink(fs::path p) : path_(std::move(p)) {}
  Unlink(const Unlink&) = delete;
  Unlink& operator=(const Unlink&) = delete;
  ~Unlink() { ::unlink(path_.c_str()); }

 private:
  fs::path path_;
};

// Removes a folder with everything in it when dropped (failure ignored).
class RemoveTree {
 public:
  explicit RemoveTree(fs::path p) : path_(std::move(p)) {}
  RemoveTree(const RemoveTree&) = delete;
  RemoveTree& operator=(const RemoveTree&) = delete;
  ~RemoveTree() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }

 private:
  fs::path path_;
};

// Creates the payload file exclusively with mode 0600 and writes the text. A file left at the
// path (a crashed process that had the same pid) is removed first, once; the new file is never
// reached through it.
Result<void> write_payload(const fs::path& file, std::string_view text) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  base::Fd fd(::open(file.c_str(), kFlags, 0600));
  if (!fd && errno == EEXIST) {
    ::unlink(file.c_str());
    fd.reset(::open(file.c_str(), kFlags, 0600));
  }
  if (!fd) return fail(sys_error(errno));
  (void)::fchmod(fd.get(), 0600);
  if (base::write_all(fd.get(), text) != 0) {
    int err = errno ? errno : EIO;
    fd.reset();
    ::unlink(file.c_str());
    return fail(sys_error(err));
  }
  if (int err = fd.close(); err != 0) {
    ::unlink(file.c_str());
    return fail(sys_error(err));
  }
  return {};
}

// The payload as root reads it: a regular file opened without following a link, at most
// kPayloadLimit bytes; anything else is the empty text.
std::string read_payload(const std::string& file) {
  base::Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return {};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kPayloadLimit) return {};
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > static_cast<size_t>(kPayloadLimit)) return {};
  }
  return text;
}

bool is_batch_step(std::string_view name) {
  for (auto s : kBatchSteps)
    if (s == name) return true;
  return false;
}

void say(std::string_view text) {
  fmt::print(stderr, "elevated: {}\n", text);
  std::fflush(stderr);
}

// A tool at its system path, run through info::run: true when it ran and exited 0.
bool tool_ok(const char* absolute, const std::vector<std::string>& args) {
  return info::run(testhooks::sys_path(absolute), args).has_value();
}

bool valid_token(std::string_view t) {
  if (t.size() < 8 || t.size() > 64) return false;
  for (char c : t) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// chrome-enroll: the machine-wide enrolment token, 0644, written through no link.
int chrome_enroll(const std::string& token) {
  if (!valid_token(token)) return 2;
  fs::path dir = testhooks::sys_path("/Library/Google/Chrome");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    say(fmt::format("chrome-enroll: {}: {}", dir.string(), ec.message()));
    return 1;
  }
  fs::path file = dir / "CloudManagementEnrollmentToken";
  base::Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || ::ftruncate(fd.get(), 0) != 0 ||
      base::write_all(fd.get(), token) != 0 || ::fchmod(fd.get(), 0644) != 0 || fd.close() != 0) {
    say(fmt::format("chrome-enroll: {} not written", file.string()));
    return 1;
  }
  return 0;
}

// Load-change-save of the undo journal under its lock; false (logged) when the journal could
// not be read, locked or written. The change is saved even when it changes nothing, so a
// journal that cannot be written stops the step before the system is touched.
bool record(std::string_view step, const std::function<void(undo::State&)>& change) {
  auto saved = undo::update([&](undo::State& s) {
    change(s);
    return true;
  });
  if (!saved) {
    say(fmt::format("{}: the undo journal was not written: {}", step, saved.error()));
    return false;
  }
  return true;
}

const char* const kScutil = "/usr/sbin/scutil";

// rename: the Mac's names before the first rename are recorded, then the three names are set.
int rename_step(const std::string& name) {
  if (!info::valid_pc_name(name)) return 2;
  auto local = info::run(testhooks::sys_path(kScutil), {"--get", "LocalHostName"});
  auto computer = info::run(testhooks::sys_path(kScutil), {"--get", "ComputerName"});
  bool unknown = false;
  auto saved = undo::update([&](undo::State& s) {
    if (s.orig_name.empty()) {
      // Without the old name there is nothing to restore later: no rename then.
      if (!local || !undo::valid_local_host_name(*local)) {
        unknown = true;
        return false;
      }
      s.orig_name = *local;
      s.orig_computer = computer && undo::valid_computer_name(*computer) ? *computer : "";
    }
    return true;
  });
  if (unknown) {
    say("rename: the current name cannot be recorded; nothing renamed");
    return 1;
  }
  if (!saved) {
    say(fmt::format("rename: the undo journal was not written: {}", saved.error()));
    return 1;
  }
  for (const char* key : {"ComputerName", "LocalHostName", "HostName"}) {
    if (!tool_ok(kScutil, {"--set", key, name})) {
      say(fmt::format("rename: scutil could not set {}", key));
      return 1;
    }
  }
  return 0;
}

// lockmsg: recorded, then written as a string (a bare value would be read as a property list,
// and a leading "-" as an option).
int lockmsg_step(const std::string& message) {
  if (!pclook::valid_lock_message(message)) return 2;
  if (!record("lockmsg", [](undo::State& s) { s.lockmsg = true; })) return 1;
  if (!tool_ok("/usr/bin/defaults", {"write", "/Library/Preferences/com.apple.loginwindow",
                                     "LoginwindowText", "-string", message})) {
    say("lockmsg: defaults failed");
    return 1;
  }
  return 0;
}

// it-admin: no account is created on this platform; the name is recorded.
int it_admin_step(const std::string& arg) {
  auto it = itadmin::parse_it(arg);
  if (!it) return 2;
  if (!record("it-admin", [&](undo::State& s) { s.it_account = it->account; })) return 1;
  return 6;
}

// install-machine: nothing is copied on this platform; the copy is recorded.
int install_machine_step() {
  if (!record("install-machine", [](undo::State& s) { s.machine = true; })) return 1;
  return 6;
}

// pw-reset: an existing user and a new password; nothing is changed on this platform.
int pw_reset(std::string_view arg) {
  std::string_view t = base::trim(arg);
  size_t nl = t.find('\n');
  if (nl == std::string_view::npos) return 2;
  if (!itadmin::valid_user(base::trim(t.substr(0, nl))) ||
      !itadmin::valid_password(base::trim(t.substr(nl + 1))))
    return 2;
  return 6;
}

// Copies the open file into a new file at `to` (created exclusively, mode 0600).
bool copy_fd(int from, const fs::path& to) {
  base::Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return false;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    if (base::write_all(out.get(), std::string_view(buf, static_cast<size_t>(n))) != 0)
      return false;
  }
  return out.close() == 0;
}

// chrome-install: only root's own copy of the package, in a fresh private folder, is checked
// and installed; the file at the requested path is only read.
int chrome_install_step(const std::string& arg) {
  fs::path pkg(arg);
  std::string name = pkg.filename().string();
  if (name != "chrome-installer.pkg" && name != "chrome-installer.msi") return 2;
  base::Fd src(::open(pkg.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!src || ::fstat(src.get(), &st) != 0 || !S_ISREG(st.st_mode)) return 2;

  std::string tmpl = testhooks::sys_path("/tmp") + "/kor-chrome-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    say(fmt::format("chrome-install: no working folder: {}", sys_error(errno)));
    return 1;
  }
  const fs::path work(tmpl);
  RemoveTree remove_work(work);
  (void)::chmod(work.c_str(), 0700);
  const fs::path copy = work / name;
  if (!copy_fd(src.get(), copy)) {
    say("chrome-install: the package could not be copied");
    return 1;
  }
  if (auto ok = chrome_install::verify(copy); !ok) {
    say(fmt::format("chrome-install: {}", ok.error()));
    return 4;
  }
  if (!tool_ok("/usr/sbin/installer", {"-pkg", copy.string(), "-target", "/"})) {
    say("chrome-install: the installer failed");
    return 1;
  }
  return 0;
}

}  // namespace

fs::path payload_path() {
  return settings::data_dir() / "elev" / fmt::format("p-{}", ::getpid());
}

Result<int> read_answer(std::string_view output) {
  std::string_view t = base::trim(output);
  int v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc{} || end != t.data() + t.size()) return fail("elevation failed");
  if (v == -128) return fail("cancelled");
  if (v < 0) return fail("elevation failed");
  return v;
}

Result<int> elevate(const std::string& step, const std::string& payload) {
  // Every elevation of this process uses the same payload file name.
  static std::mutex one_at_a_time;
  std::lock_guard lock(one_at_a_time);

  fs::path file = payload_path();
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return fail(ec.message());
  if (auto w = write_payload(file, payload); !w) return fail(w.error());
  Unlink remove_payload(file);

  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  auto out =
      proc::run("osascript", {"-e", std::string(kScript), exe.string(), step, file.string()});
  if (!out) return fail(out.error());
  return read_answer(out->out);
}

int run_batch(std::string_view text,
              const std::function<int(const std::string&, const std::string&)>& one) {
  int result = 0;
  int index = 0;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (index == 7) return result | 128;
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos || !is_batch_step(line.substr(0, tab))) {
      result |= 128;
      ++index;
      continue;
    }
    std::string arg(line.substr(tab + 1));
    for (char& c : arg)
      if (c == '\x1f') c = '\n';
    if (one(std::string(line.substr(0, tab)), std::string(base::trim(arg))) != 0)
      result |= 1 << index;
    ++index;
  }
  // A batch that names no step at all was not the agent's: it is never "all done".
  return index == 0 ? 128 : result;
}

int run_helper(const std::string& step, const std::string& payload_file) {
  ::umask(022);
  std::string text = read_payload(payload_file);
  ::unlink(payload_file.c_str());
  if (step != "setup-batch") return run_one(step, std::string(base::trim(text)));
  return run_batch(text, [](const std::string& s, const std::string& a) { return run_one(s, a); });
}

int run_one(const std::string& step, const std::string& arg) {
  if (step == "chrome-enroll") return chrome_enroll(arg);
  if (step == "chrome-install") return chrome_install_step(arg);
  if (step == "pw-reset") return pw_reset(arg);
  if (step == "rename") return rename_step(arg);
  if (step == "lockmsg") return lockmsg_step(arg);
  if (step == "it-admin") return it_admin_step(arg);
  if (step == "install-machine") return install_machine_step();
  say(fmt::format("step {} refused: unknown step", step));
  return 2;
}

}  // namespace elev
