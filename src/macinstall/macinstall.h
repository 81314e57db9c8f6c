// Installing from a disk image and renaming a bundle that still has the older product name.
//
// The system folders ("/Volumes/", "/Applications", "/usr/libexec/PlistBuddy") are taken through
// testhooks::sys_path; the tools named without a path (osascript, ditto, xattr, open, pgrep, ps)
// are looked up on PATH.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace macinstall {

// "/Volumes/", where disk images are mounted.
std::string_view volumes_prefix();

// True when the running bundle lies on a mounted volume and is an app bundle.
bool installer_applies(const std::filesystem::path& bundle);

// Shows a dialog titled "ORVANTIS Team" with the message and two buttons (the second the default)
// through osascript, and waits for it. True only when the second button was chosen; the first
// button, a closed dialog and a dialog that could not be shown give false.
bool ask(std::string_view message, std::string_view first, std::string_view second);

// Starts `open` with the path as its one argument and does not wait for it.
void start(const std::filesystem::path& path);

// The pids of running copies of exactly the executable at `exe` (pgrep by name, then each pid's
// path from ps, compared component by component). Empty when pgrep cannot run.
std::vector<pid_t> pids_of(const std::filesystem::path& exe);

// The waits of installer mode while it stops a running copy; the number of looks is fixed.
struct Options {
  std::chrono::milliseconds poll{100};        // between two of the 80 looks after SIGTERM
  std::chrono::milliseconds after_kill{500};  // between SIGKILL and the last look
};

// Installer mode for the bundle running from a mounted volume: offers to install, update or open,
// stops running installed copies, copies the bundle into Applications, swaps it in and starts it.
// A failed copy or swap keeps the installed copy and starts it again. The caller ends with status
// 0 whatever the outcome.
void run_installer(const std::filesystem::path& bundle, const Options& opt = {});

// A path quoted for sh: wrapped in single quotes, each inner single quote written as '\''.
std::string shell_quote(std::string_view path);

// Renames a running "ORVANTIS Agent.app" (not on a mounted volume) to "ORVANTIS Team.app" beside
// it and starts the renamed copy. True when the caller must end with status 0; every failure is
// written to standard error and start-up goes on from the old folder.
bool rename_legacy_bundle_at(const std::optional<std::filesystem::path>& bundle);
bool rename_legacy_bundle();

}  // namespace macinstall
