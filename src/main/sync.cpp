// The agent's module synchronisation, the update loop that runs it and the setup retry.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include <fmt/format.h>

#include "chrome/chrome.h"
#include "main/app.h"
#include "main/status.h"
#include "platform/build.h"
#include "platform/shell/updater.h"
#include "platform/testhooks.h"
#include "update/update.h"

namespace fs = std::filesystem;

namespace agent {

std::vector<std::string> wanted(App& app) {
  return modules::wanted(ASSIGNED.get(), app.settings.enabled, app.modules->status());
}

rt::Task<std::vector<std::string>> sync_modules(App& app) {
  std::shared_ptr<signin::Ctl> controller = ctl(app);
  modules::SyncEnv env{
      .feed_url = app.settings.feed_url,
      .enabled = app.settings.enabled,
      .bridge_port = app.settings.bridge_port,
      .assigned = [] { return ASSIGNED.get(); },
      .mode = [controller] { return controller ? controller->mode() : std::string("qr"); },
      .tick = [controller]() -> rt::Task<void> {
        return [](std::shared_ptr<signin::Ctl> c) -> rt::Task<void> {
          if (c) co_await c->tick();
        }(controller);
      },
  };
  auto run = modules::run_sync(app.modules, std::move(env));
  co_return co_await std::move(run);
}

std::chrono::seconds update_period(const char* text) {
  constexpr std::chrono::seconds fallback{1800};
  // Longer than any PC stays up, and within what the timers can count.
  constexpr uint64_t longest = 100ull * 365 * 24 * 3600;
  if (!text) return fallback;
  std::string_view t(text);
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return fallback;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (ec != std::errc() || end != t.data() + t.size()) return fallback;
  // No pause at all would ask the hub without end.
  if (value == 0) return fallback;
  return std::chrono::seconds(std::min(value, longest));
}

namespace {
rt::Task<void> sync_and_log(std::shared_ptr<App> app) {
  auto run = sync_modules(*app);
  for (const auto& line : co_await std::move(run)) fmt::print(stderr, "modules: {}\n", line);
}
}  // namespace

rt::Task<void> update_loop(std::shared_ptr<App> app) {
  co_await sync_and_log(app);
  std::fputs("ready\n", stderr);
  rt::spawn(update::post_update_marker_task());
  rt::spawn(delayed_core_update_task(app));
  const std::chrono::seconds period = update_period(std::getenv("KOR_UPDATE_SECS"));
  for (;;) {
    co_await rt::sleep(period);
    co_await sync_and_log(app);
    (void)co_await update::check_core_update(update_env(app), false);
  }
}

// ---- Updates ----

update::RunEnv update_env(const std::shared_ptr<App>& app) {
  std::weak_ptr<App> weak = app;
  update::RunEnv env;
  env.show_offer = [weak](const std::string& version) {
    auto a = weak.lock();
    auto c = a ? ctl(*a) : nullptr;
    if (c) c->set([version](signin::View& v) { v.update = version; });
  };
  env.busy = [weak]() -> rt::Task<bool> {
    return [](std::shared_ptr<App> a) -> rt::Task<bool> {
      if (!a) co_return false;
      co_return co_await a->modules->any_busy();
    }(weak.lock());
  };
  env.restart = [weak](const fs::path& bundle) -> Result<void> {
    const fs::path exe = bundle / "Contents/MacOS" / std::string(build::kExecutable);
    // Set on its way first: should that fail, this agent and its modules simply go on.
    if (auto started = shell::restart_after(::getpid(), exe, {exe.string()}); !started) {
      fmt::print(stderr, "core: {}\n", started.error());
      return started;
    }
    fmt::print(stderr, "core: update installed, restarting\n");
    // Quit's module step, without a check-out: the person carries on in the new version.
    if (auto a = weak.lock()) stop_modules(*a->modules);
    testhooks::stop_point("restart child");
    if (shell::Shell* sh = APP_HANDLE) sh->post([sh] { sh->exit(0); });
    return {};
  };
  return env;
}

rt::Task<void> install_update(std::shared_ptr<App> app) {
  (void)co_await update::check_core_update(update_env(app), true);
}

rt::Task<void> delayed_core_update_task(std::shared_ptr<App> app) {
  co_await rt::sleep(std::chrono::seconds(90));
  auto run = update::check_core_update(update_env(app), false);
  fmt::print(stderr, "core: {}\n", co_await std::move(run));
}

rt::Task<void> menu_update_task(std::shared_ptr<App> app) {
  (void)co_await sync_modules(*app);
  (void)co_await update::check_core_update(update_env(app), false);
}

const RetryDeps& real_retry_deps() {
  static const RetryDeps deps{
      .load_device = [] { return hub::load_device(); },
      .chrome_pass =
          [](hub::Device d, std::shared_ptr<modules::Manager> m) {
            return chrome::chrome_pass(std::move(d), std::move(m));
          },
      .sync_modules = [](App& app) { return sync_modules(app); },
  };
  return deps;
}

rt::Task<void> retry_setup(std::shared_ptr<App> app, const RetryDeps& deps) {
  const std::vector<std::string> ids = app->modules->progress()->retry_failed();
  const bool chrome = std::find(ids.begin(), ids.end(), "chrome") != ids.end();
  const bool others =
      std::any_of(ids.begin(), ids.end(), [](const auto& id) { return id != "chrome"; });
  if (chrome) {
    // Without a device record the Chrome item stays waiting until a later pass.
    if (auto device = deps.load_device())
      co_await deps.chrome_pass(std::move(*device), app->modules);
  }
  if (others) (void)co_await deps.sync_modules(*app);
}

void stop_modules(modules::Manager& manager) {
  for (const auto& m : manager.status()) manager.stop(m.id);
}

}  // namespace agent
