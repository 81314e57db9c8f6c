// Supervision of the always-on modules: the pass that starts, stops or leaves each one, the
// monitor's status file, the person's start, and the hard stop of everything when the hub removes
// this PC.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "hub/device.h"
#include "modules/modules.h"

namespace fs = std::filesystem;

namespace modules {

// Decides which modules should be running and acts on it, leaving out libraries and modules with a
// lazy port. A pass copies the manifests, then stops, skips or starts each module according to the
// sign-in flags and its exit record, and returns the monitor's state as read from its JSON status
// file. A failed start is written to the same exit record that the next pass reads, while the
// person's start wipes that record first. The hard stop empties the running table itself and
// counts on later starts being barred before it begins.
std::atomic<bool> SIGNED_IN{false};
std::atomic<bool> REVOKED{false};
std::atomic<bool> BRIDGE_PAUSED{false};

namespace {

// Crashes in a row, failed starts included, after which the pass stops restarting a module.
constexpr uint32_t kGiveUpAfter = 10;
constexpr size_t kShownChars = 200;
constexpr int64_t kFreshSecs = 44;
// Waits of hard_stop_step that a module gets after SIGTERM before it is killed.
constexpr int kHardChecks = 60;

// The code points of valid UTF-8 text, each with its bytes.
template <typename F>
void each_char(std::string_view s, F&& f) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length. For 0xC3 0xA9, n is 2, the mask 0xFF >> 3 keeps 3, and (3 <<
    // 6) | 0x29 gives U+00E9.
    size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // Keeps a sequence cut off at the end of the text from being read past its end.
    n = std::min(n, s.size() - i);
    char32_t cp = n == 1 ? b : b & (0xFF >> (n + 1));
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (!f(cp, s.substr(i, n))) return;
    i += n;
  }
}

bool control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

bool white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Counts code points, not bytes, so a cut never splits a character. Dropped control characters do
// not use up the count.
std::string first_chars(std::string_view s, size_t count, bool drop_controls) {
  std::string out;
  size_t taken = 0;
  each_char(s, [&](char32_t c, std::string_view bytes) {
    if (drop_controls && control(c)) return true;
    if (taken == count) return false;
    out.append(bytes);
    ++taken;
    return true;
  });
  return out;
}

// Decodes everything first because trimming from the back needs whole characters: white space such
// as U+3000 takes three bytes.
std::string trim_white(std::string_view s) {
  std::vector<std::pair<char32_t, std::string_view>> chars;
  each_char(s, [&](char32_t c, std::string_view bytes) {
    chars.emplace_back(c, bytes);
    return true;
  });
  size_t b = 0, e = chars.size();
  while (b < e && white(chars[b].first)) ++b;
  while (e > b && white(chars[e - 1].first)) --e;
  std::string out;
  for (size_t i = b; i < e; ++i) out.append(chars[i].second);
  return out;
}

using base::Fd;

}  // namespace

// ---- Flags ----

bool starts_barred() {
  // The device record is looked up only while REVOKED is set. Finding one lifts the bar for
  // everyone by clearing the flag, so this check has a side effect.
  if (!REVOKED.load()) return false;
  if (!hub::load_device()) return true;
  REVOKED = false;
  return false;
}

// ---- The status file ----

MonitorStatus monitor_status_of(std::string_view text) {
  MonitorStatus out;
  // Parsing without exceptions turns bad JSON into a value that is not an object, which yields the
  // defaults. The lossy conversion also gives each_char the valid UTF-8 it needs.
  nlohmann::json j = nlohmann::json::parse(base::utf8_lossy(text), nullptr, false);
  if (!j.is_object()) return out;
  // A field that is missing or has the wrong type keeps its default and does not spoil the others.
  if (auto it = j.find("collecting"); it != j.end() && it->is_boolean())
    out.collecting = it->get<bool>();
  if (auto it = j.find("whoCanSee"); it != j.end() && it->is_string())
    out.who = first_chars(it->get_ref<const std::string&>(), kShownChars, false);
  if (auto it = j.find("message"); it != j.end() && it->is_string())
    out.message = trim_white(first_chars(it->get_ref<const std::string&>(), kShownChars, true));
  return out;
}

// Every failure returns a status without mtime, which the callers treat as not collecting.
MonitorStatus read_monitor_status(const fs::path& path) {
  // The folder and the file are opened without following a link at either.
  Fd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return {};
  // O_NONBLOCK: a FIFO in the file's place must not wait for a writer.
  Fd f(::openat(dir.get(), path.filename().c_str(),
                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (f.get() < 0) return {};
  struct stat st {};
  // Checked on the open descriptor, so the type, size and time belong to the very file that is
  // read.
  if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > MAX_STATUS_FILE) return {};
  std::string text;
  std::array<char, 16384> buf;
  for (;;) {
    ssize_t n = ::read(f.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) break;
    text.append(buf.data(), static_cast<size_t>(n));
    // A file that grew while it was read is as good as unreadable.
    if (text.size() > MAX_STATUS_FILE) return {};
  }
  MonitorStatus out = monitor_status_of(text);
  out.mtime = st.st_mtim.tv_sec;
  return out;
}

bool status_fresh(int64_t mtime, int64_t now) {
  // A time in the future is not fresh. With now at 1000, 956 still counts and 955 does not.
  return mtime <= now && now - mtime <= kFreshSecs;
}

fs::path Manager::monitor_status_file() const {
  return data_of("monitor") / "status.json";
}

bool Manager::monitor_collecting() const {
  MonitorStatus st = read_monitor_status(monitor_status_file());
  return st.mtime && status_fresh(*st.mtime, base::secs()) && st.collecting;
}

std::vector<std::string> display_names(const std::vector<Installed>& installed) {
  std::vector<std::string> names;
  for (const auto& i : installed) {
    if (i.id == "sync") names.emplace_back("Plurio Sync");
    if (i.id == "monitor") names.emplace_back("Monitor");
  }
  std::sort(names.begin(), names.end());
  return names;
}

// ---- The pass ----

PassResult Manager::supervise() {
  // Works on a copy, so manifests_mu_ is not held while modules are started and stopped.
  std::vector<Manifest> all;
  {
    std::lock_guard lock(manifests_mu_);
    for (const auto& [id, m] : manifests_) all.push_back(m);
  }
  PassResult out;
  for (const Manifest& m : all) {
    const std::string& id = m.id;
    const bool monitor = id == "monitor";
    if (m.library || m.lazy_port) continue;
    // The monitor runs without a sign-in; the others need one. A module that takes its identity on
    // stdin also needs IDENTITY_OK, the monitor included.
    if ((m.identity_stdin && !IDENTITY_OK.load()) || (!monitor && !SIGNED_IN.load())) {
      if (is_running(id)) stop(id);
      continue;
    }
    if (monitor && MONITOR_HELD.load()) continue;
    if (is_running(id)) continue;
    const ExitInfo e = exit_info(id).value_or(ExitInfo{});
    if (e.code == 3) {
      // Only the monitor's exit code 3 means "ask the hub whether this PC was removed".
      if (monitor) out.exit3 = 3;
      continue;
    }
    // Neither state ends by itself here; start_now clears both by resetting the exit record.
    if (e.code == 4 || e.given_up) continue;
    if (!current(id)) continue;
    // A module that keeps failing is given up as soon as it has failed often enough, not after
    // one more back-off.
    if (e.crashes >= kGiveUpAfter) {
      log(
          fmt::format("module {}: stopped after {} crashes in a row; not restarting by itself any "
                      "more",
                      id, e.crashes));
      err(fmt::format("{}: keeps stopping, not restarted automatically", id));
      give_up(id);
      continue;
    }
    // Still backing off; a later pass tries again.
    if (e.restart_at && opt_.now() < *e.restart_at) continue;
    if (starts_barred()) continue;
    if (e.crashes >= 1)
      log(fmt::format("module {}: restarting after a crash (try {} of {})", id, e.crashes,
                      kGiveUpAfter));
    if (auto started = start(m); !started) {
      err(fmt::format("{}: {}", id, started.error()));
      // A start that fails counts as a crash, so it backs off and is given up like a module that
      // keeps exiting.
      std::lock_guard lock(exits_mu_);
      ExitInfo& rec = exits_[id];
      // Stops at the maximum, since wrapping to 0 would make a failing module look new.
      if (rec.crashes < std::numeric_limits<uint32_t>::max()) ++rec.crashes;
      rec.restart_at = opt_.now() + backoff(rec.crashes);
    }
  }
  MonitorStatus st = read_monitor_status(monitor_status_file());
  out.collecting = st.mtime && status_fresh(*st.mtime, base::secs()) && st.collecting;
  // Who and message are passed on even when the status is too old to count as collecting.
  out.who = std::move(st.who);
  out.message = std::move(st.message);
  return out;
}

// ---- Hard stop ----

void Manager::stop_all_hard() {
  // Starts under way (each under its module's lock) finish first, so what they started is in
  // the table below; later ones are barred by then.
  std::vector<std::string> known;
  {
    std::lock_guard lock(manifests_mu_);
    for (const auto& [id, m] : manifests_) known.push_back(id);
  }
  for (const auto& id : known) std::lock_guard settled(*op_lock(id));
  // Each round takes a new snapshot, so a module that entered the table during the last one is
  // still caught.
  for (int round = 0; round < 3; ++round) {
    std::vector<std::string> ids;
    {
      std::lock_guard lock(running_mu_);
      for (const auto& [id, rec] : running_) ids.push_back(id);
    }
    if (ids.empty()) return;
    // Puts the monitor last and keeps the order of the others.
    std::stable_sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) {
      return (a == "monitor") < (b == "monitor");
    });
    for (const auto& id : ids) {
      auto op = op_lock(id);
      std::lock_guard serial(*op);
      std::optional<Running> rec;
      {
        std::lock_guard lock(running_mu_);
        auto it = running_.find(id);
        if (it == running_.end()) continue;
        // Moving the record out under the lock leaves this loop as the child's only holder, and
        // running_mu_ is free during the long wait below.
        rec.emplace(std::move(it->second));
        running_.erase(it);
      }
      rec->stdin_pipe.reset();
      proc::Child& child = rec->child;
      const pid_t group = child.pid();
      child.signal(SIGTERM);
      bool ended = false;
      // One more check than sleeps, so an exit during the last sleep is still noticed.
      for (int i = 0; i <= kHardChecks && !ended; ++i) {
        ended = child.try_wait().has_value();
        if (!ended && i < kHardChecks) std::this_thread::sleep_for(opt_.hard_stop_step);
      }
      if (!ended) {
        child.kill();
        child.wait();
      }
      // Ends what the module left behind in its process group. The guard matters because kill with
      // 0 would hit this program's own group.
      if (group > 0) ::kill(-group, SIGKILL);
      log(fmt::format("module {}: stopped (device revoked)", id));
    }
  }
}

// ---- The person's start ----

rt::Task<bool> Manager::start_now(std::string id, uint32_t limit_secs) {
  std::optional<Manifest> found = manifest(id);
  if (!found) co_return false;
  const Manifest m = std::move(*found);
  if (m.library || m.lazy_port) co_return false;
  bool installed = co_await rt::blocking(
      [](const Manager* self, const std::string& i) { return self->current(i).has_value(); }, this,
      id);
  if (!installed) co_return false;
  bool barred = false;
  if (REVOKED.load()) barred = co_await rt::blocking(&starts_barred);
  if (barred) co_return false;
  {
    std::lock_guard lock(exits_mu_);
    // Forgets crashes, exit codes and giving up, so the pass will look after the module again.
    exits_[id] = ExitInfo{};
  }
  log(fmt::format("module {}: started by the person (Start Monitor)", id));
  // The old instance is gone before the time is taken: what it wrote while ending does not count.
  co_await rt::blocking(
      [](Manager* self, const std::string& i) {
        if (self->is_running(i)) self->stop(i);
      },
      this, id);
  const int64_t since = base::secs();
  Result<void> started = co_await rt::blocking(
      [](Manager* self, const Manifest& mm) { return self->start(mm); }, this, m);
  if (!started) {
    err(fmt::format("{}: {}", id, started.error()));
    co_return false;
  }
  const bool monitor = id == "monitor";
  // Widened to 64 bits so that doubling a large limit cannot wrap. A limit of 30 gives 60 checks
  // with 59 sleeps between them; a limit of 0 gives none and the answer is false, although the
  // module was started.
  const uint64_t checks = uint64_t{2} * limit_secs;
  for (uint64_t i = 0; i < checks; ++i) {
    if (i > 0) co_await rt::sleep(opt_.start_check);
    // Only the monitor has a status file to wait for; any other module is judged once, right after
    // its start.
    if (!monitor) co_return is_running(id);
    MonitorStatus st = read_monitor_status(monitor_status_file());
    // The file may be left over from the old instance, so it must date from since or later. Both
    // are whole seconds, hence equality counts.
    if (st.mtime && *st.mtime >= since && status_fresh(*st.mtime, base::secs()) && st.collecting)
      co_return true;
  }
  co_return false;
}

}  // namespace modules
