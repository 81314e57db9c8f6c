// The core's self-update and rollback: the rollback folder and its files, the pending marker,
// version comparison, the running bundle, the recursive bundle copy and the --restore mode.
//
// The update run (check_core_update) sits on top of these, with what it needs of the application
// handed in; the tasks that start runs live with the application.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/base.h"
#include "platform/rt/rt.h"
#include "platform/shell/updater.h"

namespace update {

// "rollback" in the data folder: the rollback copies, the marker and the rollback report.
std::filesystem::path root();
// "pending.json" in the rollback folder.
std::filesystem::path marker();
// "highest-version" in the data folder: the highest version that stayed up, no newline.
std::filesystem::path ver_file();
// "rolled-back.txt" in the rollback folder: "{from} -> {to} failed to stay up; restored {from}".
std::filesystem::path report();

// A version text that may name a folder: 1 to 32 characters, ASCII digits and dots only.
bool plain_version(std::string_view v);

// The running bundle: for an executable whose canonical path is ".../X.app/Contents/MacOS/exe",
// the X.app folder. Nothing when the executable cannot be found or canonicalised, or does not sit
// in a bundle that way.
std::optional<std::filesystem::path> install_root();
// The same for the executable at `exe`.
std::optional<std::filesystem::path> install_root_of(const std::filesystem::path& exe);

// The version text trimmed, split at every '.', '-' and '+'; the first three pieces (at most) as
// numbers. A piece that is empty, not all ASCII digits or above 64 bits is 0. "" gives [0],
// "1.2." gives [1, 2, 0], "1.2.3-beta" gives [1, 2, 3].
std::vector<uint64_t> parse_ver(std::string_view text);

// True when a is older than b: the parsed lists compared element by element, a list that is a
// prefix of the other is the older one ("0.2" is older than "0.2.0"); equal lists are not older.
bool older(std::string_view a, std::string_view b);

// The pending marker, present while a freshly installed version has not yet proven itself.
struct Pending {
  std::string from;    // the version that installed the update
  std::string to;      // the version it installed
  uint32_t boots = 0;  // starts of `to` so far

  // Compact JSON, keys in the order from, to, boots.
  std::string to_json() const;
  // An object with the three keys in any order (other keys skipped; a key given twice keeps the
  // last value), or an array of exactly the three values in that order. boots must be a whole
  // number that fits 32 bits.
  static Result<Pending> parse(std::string_view text);

  bool operator==(const Pending&) const = default;
};

// The marker in the file at `path`; an error when it is missing, unreadable or unparsable.
Result<Pending> read_pending(const std::filesystem::path& path);
// Writes the marker to a hidden temporary file beside `path`, flushes it and renames it over
// `path`. The folder must exist. The error is the system's error text.
Result<void> write_pending(const std::filesystem::path& path, const Pending& p);

// The running version has stayed up: removes the pending marker (unless it names another version
// as the one being installed: an update started since), then raises highest-version to
// `running` when the file is missing, empty after trimming or older than it, writing a hidden
// temporary file in the data folder (made when missing) and renaming it over the file. Every
// error is ignored.
void mark_proven(std::string_view running);
// The post-update task: waits `after` (60 s after the first module synchronisation), then
// mark_proven with this build's version.
rt::Task<void> post_update_marker_task(std::chrono::milliseconds after = std::chrono::seconds(60));

// Copies the folder `from` into `to` (made with its parents): folders recursively, symbolic links
// as links with the same target text (never followed), everything else as a file with its
// contents and permissions. The first error ends the copy; what was copied so far stays.
Result<void> copy_dir(const std::filesystem::path& from, const std::filesystem::path& to);

// The bundle path with its extension replaced by "failed-update" ("X.app" -> "X.failed-update",
// "X" -> "X.failed-update").
std::filesystem::path failed_path(const std::filesystem::path& bundle);

// The --restore mode: waits (at most 10 s) for process `pid` to end, copies `backup` into a hidden
// folder beside `bundle` and swaps the two in one step (renameat2 RENAME_EXCHANGE), so the bundle
// is whole whenever the process stops; the failed version is then removed, the rollback report
// written (when the marker names the failed version), the marker removed and the bundle reopened
// with `open`. Returns 0 when restored; 1 when the bundle is missing or the copy or the swap
// failed (the bundle untouched, the marker removed so the failed version keeps running); 2 when
// the backup does not exist or the bundle path is not absolute with a parent folder (nothing is
// touched). Any folder at failed_path(bundle) left by an older agent is removed. A restore while
// another runs (a lock file beside the marker) answers 1 at once and touches nothing.
int restore_mode(const std::filesystem::path& backup, const std::filesystem::path& bundle,
                 uint32_t pid);

// The files the restore finishes with: the pending marker and the rollback report.
struct RestoreFiles {
  std::filesystem::path marker;
  std::filesystem::path report;
};
// restore_mode with the reopening step (called only after a good restore) and the files given by
// the caller.
using Reopen = std::function<void(const std::filesystem::path& bundle)>;
int restore_mode_with(const std::filesystem::path& backup, const std::filesystem::path& bundle,
                      uint32_t pid, const Reopen& reopen, const RestoreFiles& files);

// ---- The update run ----------------------------------------------------------------------------

// When the offered update was first held back for a busy module (Unix seconds; 0: nothing held).
extern std::atomic<uint64_t> DELAYED_SINCE;
// When the watch loop is to repeat a held-back run (Unix seconds; 0: no retry due).
extern std::atomic<uint64_t> UPDATE_RETRY_AT;

// What one run needs of the application.
struct RunEnv {
  // Puts the offered version into the sign-in view and announces the change. Empty when the
  // application state cannot be reached: the run then goes on as if a person had asked.
  std::function<void(const std::string& version)> show_offer;
  // The busy test (a lazily started module in use).
  std::function<rt::Task<bool>()> busy;
  // Once the new version is in place in the bundle (found before the swap: this process's own
  // executable path no longer names it): stops the modules, starts the bundle's executable after
  // this process has ended and ends this process. An error when the new executable could not be
  // set on its way: this process then goes on (the new version runs at the next start).
  std::function<Result<void>(const std::filesystem::path& bundle)> restart;
  // The updater's configuration and the running bundle; tests give their own.
  std::function<shell::UpdaterConfig()> config = shell::updater_config;
  std::function<std::optional<std::filesystem::path>()> bundle = install_root;
};

// One update run, as one line of outcome text: switched off (KOR_NO_UPDATE or KOR_DATA_DIR set),
// the updater not built, the check failed, nothing offered, held back while a module is busy
// (unless `now`), the backup or marker failed, the install failed, or installed and restarting.
// A version that this PC rolled back before (the rollback report names it) is offered but not
// installed unless `now`. Only one run works at a time; another that starts meanwhile answers
// that it was skipped.
rt::Task<std::string> check_core_update(RunEnv env, bool now);

}  // namespace update
