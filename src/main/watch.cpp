#include "main/watch.h"

#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "hub/device.h"
#include "hub/hub.h"
#include "main/status.h"
#include "onedoor/onedoor.h"
#include "update/update.h"

namespace agent {

std::atomic<bool> EXIT3_ASKED{false};

namespace {

constexpr std::string_view kExitPath = "/os/api/agent/status";

void log_line(const WatchEnv& env, const std::string& line) {
  if (env.log) {
    env.log(line);
    return;
  }
  std::string l = line + "\n";
  std::fwrite(l.data(), 1, l.size(), stderr);
}

// The pass as a blocking job; nothing when it failed.
std::optional<modules::PassResult> pass_job(App* app) {
  try {
    return supervision_pass(*app);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "modules: the supervision pass failed: %s\n", e.what());
    return std::nullopt;
  }
}

std::vector<std::string> names_job(modules::Manager* m) {
  return modules::display_names(m->status());
}

// The monitor ended with exit code 3: the hub says whether this PC was removed.
rt::Task<void> ask_about_exit3(std::shared_ptr<App> app, WatchEnv env) {
  std::optional<hub::Device> device = co_await rt::blocking(&hub::load_device);
  if (!device) co_return;  // the episode counts as asked
  auto calling = hub::call(std::move(*device), std::string(kExitPath));
  hub::CallResult answer = co_await std::move(calling);
  if (answer) {
    log_line(env,
             "module monitor: exited with code 3, but the hub says this PC is fine: key and data "
             "kept, Monitor not restarted by itself");
    co_return;
  }
  if (answer.error().revoked()) {
    if (auto c = ctl(*app)) co_await c->revoked_hit_async();
    co_return;
  }
  log_line(env, fmt::format("module monitor: exited with code 3; the hub did not say revoked "
                            "({}): key and data kept",
                            answer.error().display()));
}

}  // namespace

void phase_flags(const std::string& phase) {
  const bool signed_in = phase == "signed_in";
  modules::SIGNED_IN = signed_in;
  if (signed_in) modules::MONITOR_HELD = false;
}

modules::PassResult supervision_pass(App& app) {
  return app.modules->supervise();
}

rt::Task<void> watch_cycle(std::shared_ptr<App> app, WatchEnv env) {
  // A due core update retry.
  const uint64_t retry_at = update::UPDATE_RETRY_AT.load();
  if (retry_at != 0 && static_cast<uint64_t>(std::max<int64_t>(base::secs(), 0)) >= retry_at) {
    update::UPDATE_RETRY_AT = 0;
    auto running = update::check_core_update(update_env(app), false);
    std::string outcome = co_await std::move(running);
    log_line(env, fmt::format("core (retry): {}", outcome));
  }

  // The hub changed the assignment.
  if (ASSIGNED_DIRTY.exchange(false)) {
    auto syncing = sync_modules(*app);
    for (const auto& line : co_await std::move(syncing))
      log_line(env, fmt::format("modules: {}", line));
  }

  std::optional<modules::PassResult> found = co_await rt::blocking(&pass_job, app.get());
  if (!found) co_return;
  const modules::PassResult& pass = *found;

  std::shared_ptr<signin::Ctl> c = ctl(*app);
  if (c) {
    std::vector<std::string> names = co_await rt::blocking(&names_job, app->modules.get());
    if (c->view().modules != names) c->set([&names](signin::View& v) { v.modules = names; });

    const std::string msg = pass.collecting ? std::string() : pass.message;
    signin::View v = c->view();
    if (v.monitor != pass.collecting || v.monitor_who != pass.who || v.monitor_msg != msg)
      c->set([&](signin::View& w) {
        w.monitor = pass.collecting;
        w.monitor_who = pass.who;
        w.monitor_msg = msg;
      });
  }

  if (!pass.exit3) {
    EXIT3_ASKED = false;
  } else if (!EXIT3_ASKED.exchange(true)) {
    co_await ask_about_exit3(app, env);
  }
}

rt::Task<void> watch_loop(std::shared_ptr<App> app, WatchEnv env) {
  while (!env.go_on || env.go_on()) {
    co_await rt::sleep(env.period);
    co_await watch_cycle(app, env);
  }
}

void on_device_revoked(modules::Manager& manager) {
  // The record goes first: with it still stored, a start's check would find the device and clear
  // the flag again. From the flag on nothing starts, and the hard stop waits for starts under way.
  hub::forget_device();
  modules::REVOKED = true;
  manager.stop_all_hard();
  manager.purge_monitor_data();
  onedoor::wipe_work_data();
}

std::function<void()> revoked_hook(std::weak_ptr<App> app) {
  return [app] {
    if (auto a = app.lock()) on_device_revoked(*a->modules);
  };
}

rt::Task<std::optional<std::string>> start_monitor_command(std::shared_ptr<App> app,
                                                           uint32_t limit_secs) {
  std::shared_ptr<signin::Ctl> c = ctl(*app);
  if (!c) co_return std::string("Monitor is not on for you.");
  const signin::View v = c->view();
  if (v.phase != "monitor_down" || !v.can_start_monitor || v.monitor_off)
    co_return std::string("Monitor is not on for you.");
  c->set([](signin::View& w) {
    w.gate_failed = false;
    w.gate_busy = true;
  });
  auto starting = app->modules->start_now("monitor", limit_secs);
  const bool up = co_await std::move(starting);
  if (!up) {
    c->set([](signin::View& w) {
      w.gate_failed = true;
      w.gate_busy = false;
    });
    co_return std::string("Monitor did not start.");
  }
  if (c->view().gate_known) {
    c->gate_wait_start.set(std::chrono::steady_clock::now());
    c->set([](signin::View& w) {
      w.gate_failed = false;
      w.gate_busy = false;
      w.gate_wait = true;
      w.gate_note.clear();
    });
  } else {
    c->gate_clear();
  }
  co_return std::nullopt;
}

}  // namespace agent
