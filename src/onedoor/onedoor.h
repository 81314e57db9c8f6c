// The one-door rule: the company's work-data policy from the last status reply, what the hub
// says about who owns this Mac, and the sign-out clean-up that stops the work modules, closes the
// work browsers and windows, deletes the work data and, at the strictest level, locks the screen.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http/http.h"

#include "signin/signin.h"

namespace modules {
class Manager;
}  // namespace modules
namespace shell {
class Shell;
}  // namespace shell

namespace onedoor {

// The hub's work-data policy object of the last status reply; nothing when that reply had none.
extern signin::Guarded<std::optional<nlohmann::json>> PROFILE;
// The hub has said that this Mac belongs to the company.
extern std::atomic<bool> COMPANY_KNOWN;
// The hub has said that this Mac is the person's own.
extern std::atomic<bool> PERSONAL;

// Records the hub's word on ownership (exact texts): "company" marks the Mac as the company's,
// "personal" as the person's own, any other text as neither; nothing clears PERSONAL only and
// leaves COMPANY_KNOWN as it was.
void set_ownership(const std::optional<std::string>& ownership);

// How much of the sign-out clean-up runs.
enum class Level { Off, L1, L2 };
// "Off", "L1" or "L2".
std::string_view level_name(Level level);

// The company's work-data policy, from "controls" of the work-data policy object.
struct Policy {
  Level level = Level::L1;
  bool keep_monitor_at_check_out = true;  // the monitor module keeps running after a check-out
  bool close_profiles = true;             // the browser profiles are closed at sign-out
  bool chrome_enroll = false;             // work Chrome is enrolled with the company

  bool operator==(const Policy&) const = default;
};

// The policy of a work-data policy object (nothing: every default). "level": a text (ASCII case
// ignored) "off", "0" or "level0" is Off, "2", "l2" or "level2" is L2, any other text L1; a
// non-negative integer 0 is Off, 2 is L2, any other L1; any other value L1.
// "monitor"."afterCheckout": a text equal to "stop" (case ignored) keeps nothing, any other text
// keeps the monitor; with no text the monitor is kept unless personal. "closeProfiles": only false
// gives false. "chromeEnroll": only true gives true.
Policy policy_of(const std::optional<nlohmann::json>& profile, bool personal);
// policy_of PROFILE and PERSONAL as they are now.
Policy policy();

// ---- The sign-out clean-up ---------------------------------------------------------------------

// The profiles agent's fixed port on 127.0.0.1.
inline constexpr uint16_t kAgentPort = 44779;
// What an Orbita browser's executable path holds.
inline constexpr std::string_view kOrbitaMarker = "/.gologin/browser/orbita";
// The screen-lock library and its function.
inline constexpr std::string_view kLockLibrary =
    "/System/Library/PrivateFrameworks/login.framework/Versions/Current/login";
inline constexpr std::string_view kLockFunction = "SACLockScreenImmediate";

// Everything the clean-up reaches outside itself. real_deps fills every slot; tests put their
// own in. An empty slot is skipped.
struct Deps {
  // One log line without its line feed.
  std::function<void(const std::string&)> log;
  std::function<Policy()> policy;
  std::function<bool()> personal;
  // The ids of the running modules, and stopping one (blocking).
  std::function<std::vector<std::string>()> running_modules;
  std::function<void(const std::string&)> stop_module;
  // Every web-view window but "checkin": its website data cleared first when clear is true, then
  // destroyed. Errors are the slot's own.
  std::function<void(bool clear)> close_windows;
  // Deletes one secure-store entry; failures are ignored.
  std::function<void(const std::string&)> store_del;
  // The process listing of `ps -axww -o pid=,command=`; empty when it cannot be had.
  std::function<std::string()> ps;
  // Ends the processes (quit_all by default).
  std::function<bool(const std::vector<pid_t>&)> quit;
  // The profiles agent: its port, and the limit of each of its requests.
  uint16_t agent_port = kAgentPort;
  std::chrono::milliseconds agent_timeout{std::chrono::seconds(180)};
  std::string orbita_marker = std::string(kOrbitaMarker);
  // The work Chrome profile folder, and the data folder ("data/sync" and "work-window" in it).
  std::filesystem::path work_dir;
  std::filesystem::path data_dir;
  // The screen-lock library's path.
  std::string lock_library;
};

// The real parts: the manager's running table and stop, the shell's windows (through posts to its
// main thread; either may be null, and then that step does nothing), the secure store, `ps`,
// quit_all, browser::work_dir, settings::data_dir and the lock library (under KOR_TEST_ROOT in
// development builds). Logs go to standard error.
Deps real_deps(std::shared_ptr<modules::Manager> manager, shell::Shell* shell);

// The clean-up of a sign-out (checked_out: a check-out), in this order: log the level; stop every
// running module but "monitor"; close the Orbita profiles (level not Off, close_profiles, not
// personal); close the windows (their website data cleared unless Off); delete the store's
// "refresh_token" and "identity"; wipe the work data (unless Off); on a check-out whose policy
// does not keep the monitor, set modules::MONITOR_HELD and stop "monitor"; at L2 lock the screen.
// Each step runs whatever the earlier ones did. Blocking; the caller serialises runs.
void on_sign_out(bool checked_out, const Deps& deps);

// Saves the cookies of and stops every open Orbita profile through the profiles agent, or, when no
// agent answers, ends the Orbita processes. Blocking.
void close_orbita_profiles(const Deps& deps);

// Ends the work Chrome processes (those whose --user-data-dir is the work folder) and deletes the
// work folder, "data/sync" and the work windows' stores ("work-window" in the data folder). A link
// in their place is removed, never followed. Blocking.
void wipe_work_data(const Deps& deps);
// wipe_work_data with the real parts.
void wipe_work_data();

// SIGTERM to each pid, up to 50 checks 100 ms apart, then SIGKILL to those alive and up to 30
// more checks. True when all have ended (an empty list at once). Only pids from 2 to 2^31-1 other
// than this process's own are signalled; the others are dropped. A zombie counts as ended.
bool quit_all(const std::vector<pid_t>& pids);
// The same with the pause between checks given (tests).
bool quit_all(const std::vector<pid_t>& pids, std::chrono::milliseconds step);

// The open profiles the agent at 127.0.0.1:port reports: the profileId texts of its "sessions"
// array, in order (empty when "sessions" is missing or no array); nothing when the request fails
// or times out, or the body is not JSON. The status code is not looked at.
std::optional<std::vector<std::string>> agent_orbita_ids(const http::Client& client, uint16_t port,
                                                         std::chrono::milliseconds limit);
// The reading of one status reply body.
std::optional<std::vector<std::string>> orbita_ids_of(std::string_view body);

// Readers of a `ps -axww -o pid=,command=` listing. A line (trimmed) is a pid, white space and
// the command; the pid reads as decimal with an optional "+" and counts only from 2 to 2^31-1.
// The executable part is the command up to the first " --".
// Orbita: the command lower-cased with "\" as "/"; its executable part holds marker and the text
// after the first "--user-data-dir=" (to the next one, then to " --") holds "gologin".
std::vector<pid_t> orbita_pids(std::string_view listing, std::string_view marker);
// Work Chrome: the command lower-cased; its executable part holds "chrome" and, for a folder of
// the list, the first "--user-data-dir=<folder lower-cased>" ends the command or is followed by
// a blank or a double quote.
std::vector<pid_t> work_chrome_pids(std::string_view listing,
                                    const std::vector<std::string>& folders);

}  // namespace onedoor
