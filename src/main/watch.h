// The watchdog of the always-on modules: the loop that repeats a due core update, follows the
// hub's module assignment, supervises the modules and copies what it found into the sign-in view;
// the hub's exit-3 question; the revoked hook; and the page's Start Monitor.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "main/app.h"
#include "modules/modules.h"
#include "platform/rt/rt.h"

namespace agent {

// The hub was already asked about the monitor's current exit-3 episode.
extern std::atomic<bool> EXIT3_ASKED;

// What the loop reads outside the application state; tests shorten the period and keep the log.
struct WatchEnv {
  std::chrono::milliseconds period{std::chrono::seconds(10)};
  // One log line without its line feed. Default: standard error.
  std::function<void(const std::string&)> log;
  // Asked before each sleep: the loop ends once it answers false. Default: never ends.
  std::function<bool()> go_on;
};

// A new phase of the sign-in view: modules::SIGNED_IN holds whether it is "signed_in", and
// signing in lifts modules::MONITOR_HELD.
void phase_flags(const std::string& phase);

// The manager's supervision pass. Blocking: run it on the blocking pool.
modules::PassResult supervision_pass(App& app);

// One cycle of the loop, after its sleep: a due core update retry ("core (retry): {}"), a
// synchronisation when the assignment changed ("modules: {}" per line), the pass on the blocking
// pool (a failed pass ends the cycle), the view's module names and monitor fields (changed under
// the view lock, the notification after it), and the exit-3 question, asked once per episode
// and only with a device record.
rt::Task<void> watch_cycle(std::shared_ptr<App> app, WatchEnv env);
// Forever (or until env.go_on says no): the period, then one cycle. The first cycle runs one
// period after the start.
rt::Task<void> watch_loop(std::shared_ptr<App> app, WatchEnv env = {});

// The revoked hook: from now on no module starts until a device record is stored again; every
// module is stopped hard (the monitor last), the monitor's data is deleted and the work data is
// wiped. Blocking.
void on_device_revoked(modules::Manager& manager);
// The controller's revoked hook (signin::ON_REVOKED): on_device_revoked on the application's
// manager while the application lives.
std::function<void()> revoked_hook(std::weak_ptr<App> app);

// The page command start_monitor: nothing on success, else the error text for the page
// ("Monitor is not on for you.", "Monitor did not start."). The checks are timer sleeps.
rt::Task<std::optional<std::string>> start_monitor_command(std::shared_ptr<App> app,
                                                           uint32_t limit_secs = 30);

}  // namespace agent
