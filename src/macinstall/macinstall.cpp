#include "macinstall/macinstall.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>

#include <charconv>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "platform/base/base.h"
#include "platform/proc/proc.h"
#include "platform/testhooks.h"
#include "update/update.h"

namespace fs = std::filesystem;

namespace macinstall {
namespace {

constexpr std::string_view kVersion = "0.2.17";
constexpr std::string_view kUnknown = "an unknown version";
constexpr const char* kExe = "Contents/MacOS/orvantis-agent";

// The fixed places in Applications.
struct Places {
  fs::path target, legacy, staging, old_target, old_legacy;
};

Places places() {
  fs::path apps = testhooks::sys_path("/Applications");
  return {apps / "ORVANTIS Team.app", apps / "ORVANTIS Agent.app", apps / ".ORVANTIS Team.new.app",
          apps / ".ORVANTIS Team.old.app", apps / ".ORVANTIS Agent.old.app"};
}

// Something is at p (a link counts, whatever it points to).
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// On the mounted-volume prefix, under KOR_TEST_ROOT in tests.
bool on_volume(const fs::path& p) {
  return p.string().starts_with(testhooks::sys_path(std::string(volumes_prefix())));
}

// Backslashes doubled first, then each double quote escaped: a text inside an AppleScript string.
std::string applescript_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else
      out.push_back(c);
  }
  return out;
}

// The components of a path without the empty and "." ones that spellings such as "a//b/./c" or a
// trailing slash add.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const fs::path& part : p) {
    std::string s = part.string();
    if (s.empty() || s == ".") continue;
    out.push_back(std::move(s));
  }
  return out;
}

std::optional<pid_t> parse_pid(std::string_view text) {
  int32_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || p != text.data() + text.size() || text.empty()) return std::nullopt;
  // 0 and negative numbers name process groups or every process to kill(); never a copy.
  if (v <= 0) return std::nullopt;
  return static_cast<pid_t>(v);
}

// The version in the bundle's Info.plist, or "an unknown version".
std::string version_of(const fs::path& bundle) {
  auto r = proc::run(
      testhooks::sys_path("/usr/libexec/PlistBuddy"),
      {"-c", "Print CFBundleShortVersionString", (bundle / "Contents/Info.plist").string()});
  if (!r || !r->status.ok()) return std::string(kUnknown);
  std::string_view v = base::trim(r->out);
  return v.empty() ? std::string(kUnknown) : std::string(v);
}

// Stops every running copy of the bundle's executable: SIGTERM, up to 80 looks, then SIGKILL and
// a last look. True when none is left.
bool stop_copies(const fs::path& bundle, const Options& opt) {
  fs::path exe = bundle / kExe;
  std::vector<pid_t> pids = pids_of(exe);
  if (pids.empty()) return true;
  fmt::print(stderr, "installer: stopping {} running cop{} of {}\n", pids.size(),
             pids.size() == 1 ? "y" : "ies", exe.string());
  for (pid_t pid : pids) ::kill(pid, SIGTERM);
  for (int look = 0; look < 80; ++look) {
    if (pids_of(exe).empty()) return true;
    std::this_thread::sleep_for(opt.poll);
  }
  for (pid_t pid : pids_of(exe)) ::kill(pid, SIGKILL);
  std::this_thread::sleep_for(opt.after_kill);
  return pids_of(exe).empty();
}

// A target left moved aside by an interrupted swap goes back to its place, so that the clean-up
// of left-overs never deletes the only installed copy.
void put_back_moved_aside(const Places& at) {
  if (!present(at.old_target) || present(at.target)) return;
  std::error_code ec;
  fs::rename(at.old_target, at.target, ec);
  if (ec)
    fmt::print(stderr, "installer: could not put back {}: {}\n", at.old_target.string(),
               ec.message());
  else
    fmt::print(stderr, "installer: put back {}\n", at.target.string());
}

// Puts the staging copy in the target's place in one step: exchanged with an existing target
// (the old copy then lies at the staging name), or renamed when there is none. Either the whole
// new bundle or the whole old one is at the target's name at every moment.
Result<void> swap_in(const Places& at) {
  bool exchange = present(at.target);
  if (::renameat2(AT_FDCWD, at.staging.c_str(), AT_FDCWD, at.target.c_str(),
                  exchange ? RENAME_EXCHANGE : RENAME_NOREPLACE) != 0)
    return fail(std::error_code(errno, std::generic_category()).message());
  return {};
}

}  // namespace

std::string_view volumes_prefix() {
  return "/Volumes/";
}

bool installer_applies(const fs::path& bundle) {
  return on_volume(bundle) && bundle.extension() == ".app";
}

bool ask(std::string_view message, std::string_view first, std::string_view second) {
  std::string script = fmt::format(
      "display dialog \"{}\" with title \"ORVANTIS Team\" buttons {{\"{}\", \"{}\"}} default "
      "button 2",
      applescript_escape(message), applescript_escape(first), applescript_escape(second));
  auto r = proc::run("osascript", {"-e", script});
  if (!r) {
    fmt::print(stderr, "installer: could not show a dialog: {}\n", r.error());
    return false;
  }
  // A chosen button prints "button returned:<name>"; Cancel and a closed dialog fail (-128).
  if (!r->status.ok()) return false;
  return base::trim(r->out) == "button returned:" + std::string(second);
}

void start(const fs::path& path) {
  if (auto r = proc::spawn_detached("open", {path.string()}); !r)
    fmt::print(stderr, "installer: could not open {}: {}\n", path.string(), r.error());
}

std::vector<pid_t> pids_of(const fs::path& exe) {
  std::vector<pid_t> out;
  auto r = proc::run("pgrep", {"-x", "orvantis-agent"});
  if (!r) return out;
  const std::vector<std::string> want = components(exe);
  std::string_view rest = r->out;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    std::optional<pid_t> pid = parse_pid(base::trim(line));
    if (!pid) continue;
    auto ps = proc::run("ps", {"-o", "comm=", "-p", std::to_string(*pid)});
    if (!ps) continue;
    std::string_view comm = base::trim(ps->out);
    if (!comm.empty() && components(fs::path(comm)) == want) out.push_back(*pid);
  }
  return out;
}

void run_installer(const fs::path& bundle, const Options& opt) {
  const Places at = places();

  // An earlier run that ended between moving the installed copy aside and putting the new one in
  // its place left the installed copy only under the moved-aside name. It goes back first, so the
  // choice below sees the copy that is really installed.
  put_back_moved_aside(at);

  std::optional<fs::path> installed;
  if (present(at.target))
    installed = at.target;
  else if (present(at.legacy))
    installed = at.legacy;

  if (!installed) {
    if (!ask(fmt::format("Install ORVANTIS Team {}? It is copied to Applications and starts.",
                         kVersion),
             "Cancel", "Install"))
      return;
  } else {
    std::string version = version_of(*installed);
    if (version == kVersion && *installed == at.target) {
      if (ask(fmt::format("ORVANTIS Team {} is already installed. Open it?", kVersion), "Close",
              "Open"))
        start(at.target);
      return;
    }
    if (update::older(version, kVersion) || version == kUnknown || version == kVersion) {
      if (!ask(fmt::format("Update ORVANTIS Team from {} to {}? The running app closes by itself "
                           "and starts again. You stay signed in.",
                           version, kVersion),
               "Cancel", "Update"))
        return;
    } else {
      if (ask(fmt::format("A newer ORVANTIS Team ({}) is already installed. This older copy ({}) "
                          "will not replace it. To go back on purpose, delete the installed one "
                          "first.",
                          version, kVersion),
              "Close", "Open the installed one"))
        start(*installed);
      return;
    }
  }

  for (const fs::path& b : {at.target, at.legacy}) {
    if (!present(b) || stop_copies(b, opt)) continue;
    fmt::print(stderr, "installer: the running copy of {} did not stop\n", b.string());
    (void)ask(
        "The running ORVANTIS Team did not close. Nothing was changed. Quit it from the menu bar "
        "icon and try again.",
        "Close", "OK");
    return;
  }

  remove_quietly(at.staging);
  remove_quietly(at.old_target);
  remove_quietly(at.old_legacy);

  auto copied = proc::run("ditto", {bundle.string(), at.staging.string()});
  (void)proc::run("xattr", {"-dr", "com.apple.quarantine", at.staging.string()});

  Result<void> swapped = fail("");
  if (!copied)
    swapped = fail("ditto: " + copied.error());
  else if (!copied->status.ok())
    swapped = fail("ditto failed: " + std::string(base::trim(copied->err)));
  else
    swapped = swap_in(at);

  if (swapped) {
    remove_quietly(at.staging);  // the old copy, after an exchange
    if (present(at.legacy)) {
      std::error_code ec;
      fs::rename(at.legacy, at.old_legacy, ec);
      if (!ec) remove_quietly(at.old_legacy);
    }
    fmt::print(stderr, "installer: installed {}\n", at.target.string());
    start(at.target);
    return;
  }

  fmt::print(stderr, "installer: could not install {}: {}\n", at.target.string(), swapped.error());
  put_back_moved_aside(at);
  remove_quietly(at.staging);
  (void)ask(
      "The update could not be copied (is Applications writable?). The previous version was kept.",
      "Close", "OK");
  if (installed) start(*installed);
}

std::string shell_quote(std::string_view path) {
  std::string out = "'";
  for (char c : path) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  out += "'";
  return out;
}

bool rename_legacy_bundle_at(const std::optional<fs::path>& bundle) {
  if (!bundle || bundle->filename() != "ORVANTIS Agent.app") return false;
  if (on_volume(*bundle) || !bundle->has_parent_path()) return false;
  fs::path target = bundle->parent_path() / "ORVANTIS Team.app";
  if (present(target)) {
    fmt::print(stderr, "rename: {} already exists, leaving the old folder name\n", target.string());
    return false;
  }
  std::error_code ec;
  fs::rename(*bundle, target, ec);
  if (ec) {
    fmt::print(stderr, "rename: could not rename {}\n", bundle->string());
    return false;
  }
  fmt::print(stderr, "renamed {} to {}\n", "ORVANTIS Agent.app", "ORVANTIS Team.app");
  std::fflush(stderr);
  (void)proc::spawn_detached("sh", {"-c", "sleep 2; open " + shell_quote(target.string())});
  return true;
}

bool rename_legacy_bundle() {
  return rename_legacy_bundle_at(update::install_root());
}

}  // namespace macinstall
