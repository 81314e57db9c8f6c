// The core's self-update and rollback: the rollback folder and its files, the pending marker,
// version comparison, the running bundle, the recursive bundle copy and the --restore mode.
//
// This is the file layer only. The update run itself (check_core_update), its tasks
// (update_loop, post_update_marker_task, delayed_core_update_task, menu_update_task,
// install_update) and the busy test need the window shell's updater and the module manager; they
// arrive later, on top of these functions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/base.h"

namespace update {

// "rollback" in the data folder: the rollback copies, the marker and the rollback report.
std::filesystem::path root();
// "pending.json" in the rollback folder.
std::filesystem::path marker();
// "highest-version" in the data folder: the highest version that stayed up, no newline.
std::filesystem::path ver_file();

// The running bundle: the third ancestor of the running executable's canonical path (for
// ".../X.app/Contents/MacOS/exe", the X.app folder). Nothing when the executable cannot be found
// or canonicalised, or its path has fewer ancestors.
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

// Copies the folder `from` into `to` (made with its parents): folders recursively, symbolic links
// as links with the same target text (never followed), everything else as a file with its
// contents and permissions. The first error ends the copy; what was copied so far stays.
Result<void> copy_dir(const std::filesystem::path& from, const std::filesystem::path& to);

// The bundle path with its extension replaced by "failed-update" ("X.app" -> "X.failed-update",
// "X" -> "X.failed-update").
std::filesystem::path failed_path(const std::filesystem::path& bundle);

// The --restore mode: waits (at most 10 s) for process `pid` to end, moves `bundle` aside to
// failed_path(bundle), copies `backup` into its place, removes the failed bundle and reopens the
// bundle with `open`. Returns 0 when restored; 1 when the bundle could not be moved or the copy
// failed (the failed bundle is moved back); 2 when the backup does not exist or the bundle path
// is not absolute with a parent folder (nothing is touched).
int restore_mode(const std::filesystem::path& backup, const std::filesystem::path& bundle,
                 uint32_t pid);

// restore_mode with the reopening step given by the caller (called only after a good restore).
using Reopen = std::function<void(const std::filesystem::path& bundle)>;
int restore_mode_with(const std::filesystem::path& backup, const std::filesystem::path& bundle,
                      uint32_t pid, const Reopen& reopen);

}  // namespace update
