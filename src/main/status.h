// The hub's status reply: the dispatcher that hands each part of it to the component acting on
// it, the status hook and the work window's two callbacks, and the setup progress line of the
// tray.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "companysetup/companysetup.h"
#include "hub/device.h"
#include "main/app.h"
#include "modules/modules.h"
#include "pclook/pclook.h"
#include "platform/base/base.h"
#include "platform/rt/rt.h"
#include "signin/signin.h"

namespace agent {

// ---- Process-wide state ------------------------------------------------------------------------

// The last status reply, whole; null until the first one.
extern signin::Guarded<nlohmann::json> LAST_STATUS;
// The modules the hub assigns to this PC ("monitor", "sync"), sorted, without repeats; nothing
// until a reply carried a module list.
extern signin::Guarded<std::optional<std::vector<std::string>>> ASSIGNED;
// ASSIGNED changed since the watch loop last swapped this back to false.
extern std::atomic<bool> ASSIGNED_DIRTY;
// The request time (Unix seconds) of the last screen lock the hub ordered and that was carried
// out.
extern std::atomic<int64_t> LAST_LOCK;

// ---- The calls into other components -----------------------------------------------------------

// Every call the dispatcher makes outside itself. The jobs marked "start" run in the
// background and are never waited for. Tests put recording doubles in the slots.
struct StatusDeps {
  // APP_HANDLE is set.
  std::function<bool()> has_handle;
  // One log line, without its line break.
  std::function<void(const std::string&)> log;

  std::function<bool(const nlohmann::json&)> chrome_named;
  std::function<void(hub::Device, std::shared_ptr<modules::Manager>)> start_chrome_pass;
  std::function<void(std::optional<std::string>)> set_ownership;

  std::function<companysetup::Facts(const nlohmann::json&)> gather;
  std::function<std::vector<companysetup::Step>(const companysetup::Facts&)> plan;
  // Posts show_company_setup_window to the main thread through APP_HANDLE.
  std::function<void()> show_company_setup;
  // A tool run: trimmed standard output, or nothing when it failed.
  std::function<std::optional<std::string>(const std::string&, const std::vector<std::string>&)>
      run;

  std::function<void(modules::Manager&, const std::string&)> stop_module;
  std::function<void(hub::Device)> start_specs_upload;
  std::function<void(hub::Device, std::string)> start_rename;
  std::function<std::optional<pclook::Look>(const nlohmann::json&, const std::string&)> parse_look;
  std::function<void(hub::Device, pclook::Look)> start_pclook_pass;
  std::function<void(hub::Device)> start_posture_pass;
  std::function<Result<void>()> lock_screen;
  std::function<std::optional<int64_t>(std::string_view)> epoch_of;

  std::function<void(signin::Ctl&)> sign_out_local;
  std::function<void(signin::Ctl&, const std::string&, const std::string&, bool)> gate_hit;
  std::function<void(modules::Manager&)> purge_monitor_data;
  std::function<bool(const modules::Manager&, const std::string&)> has_manifest;
  std::function<bool(const modules::Manager&, const std::string&)> installed;
};

// The slots filled with the agent's real components.
const StatusDeps& real_status_deps();

// ---- The dispatcher ----------------------------------------------------------------------------

// Acts on one status reply, key by key: work Chrome wanted, the work-data policy, ownership,
// LAST_STATUS, the company-setup offer, the sync runner, ASSIGNED, the daily specs upload,
// rename, PC look, and on a PC whose company is known also posture, screen lock and the hub's
// sign-out order. Never fails; a missing or mistyped key skips only its step. Without app (or
// without APP_HANDLE) the steps that need them are skipped.
void on_status(const std::shared_ptr<App>& app, const hub::Device& device,
               const nlohmann::json& reply, const StatusDeps& deps = real_status_deps());

// The controller's status hook: on_status, then, when modules.monitored is the boolean false,
// the monitor's data is purged. Blocking (the company-setup offer runs scutil and id): the tick
// runs it as a blocking job.
void on_hub_status(const std::shared_ptr<App>& app, const hub::Device& device,
                   const nlohmann::json& reply, const StatusDeps& deps = real_status_deps());

// The work window reached the hub's gate page: the controller's gate_hit, with the monitor
// counted as present when the view does not have monitor_off and the manager knows and has
// installed the module "monitor".
void on_gate_hit(const std::shared_ptr<App>& app, const std::string& reason,
                 const std::string& note, const StatusDeps& deps = real_status_deps());

// The work window reached a login page: the controller's local sign-out.
void on_local_sign_out(const std::shared_ptr<App>& app,
                       const StatusDeps& deps = real_status_deps());

// ---- Readers of the reply, for the dispatcher and its tests ------------------------------------

// modules.want when that is an array, else modules when that is an array, else nothing.
std::optional<nlohmann::json> module_list(const nlohmann::json& reply);
// The module ids of a list: texts, and objects' "id" texts; other entries are skipped.
std::vector<std::string> module_ids(const nlohmann::json& list);
// The assigned list of the ids: "monitor" stays, "sync", "plurio" and "profiles" become "sync",
// others are dropped; no repeats; ascending byte order.
std::vector<std::string> assigned_of(const std::vector<std::string>& ids);
// The time of a lock.requestedAt value in Unix seconds: an integer (milliseconds above
// 100,000,000,000), or an ISO date and time text read by epoch; nothing otherwise.
std::optional<int64_t> lock_time(
    const nlohmann::json& requested_at,
    const std::function<std::optional<int64_t>(std::string_view)>& epoch);
// A lock requested at t is carried out when it is newer than last, at most 60 s ahead of now
// and at most 900 s old.
bool lock_due(int64_t t, int64_t last, int64_t now);
// The hub's sign-out reason as it is logged: only A-Z, a-z, 0-9 and "_", at most 24 of them.
std::string signout_reason(const nlohmann::json& reason);

// ---- The tray's setup line ---------------------------------------------------------------------

// Remembers the last setup progress line; changed is true when a new line differs from it.
class TrayLineWatch {
 public:
  bool changed(const std::optional<std::string>& line);

 private:
  std::optional<std::string> last_;
};

// Every period (2 s for the agent) reads the setup progress line of app's progress and calls
// on_change when it differs from the last one seen; the agent's on_change posts rebuild_tray.
// Ends only when stop is requested.
rt::Task<void> setup_tray_line_loop(std::shared_ptr<App> app, std::function<void()> on_change,
                                    std::chrono::milliseconds period = std::chrono::seconds(2),
                                    std::stop_token stop = {});

}  // namespace agent
