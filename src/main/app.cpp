#include "main/app.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "attendance/attendance.h"
#include "chrome/chrome.h"
#include "logsafe/logsafe.h"
#include "main/status.h"
#include "main/watch.h"
#include "onedoor/onedoor.h"
#include "pclook/pclook.h"
#include "platform/build.h"
#include "platform/rt/rt.h"
#include "store/store.h"
#include "ui/assets.h"
#include "work/work.h"

namespace fs = std::filesystem;

namespace agent {

shell::Shell* APP_HANDLE = nullptr;

std::shared_ptr<signin::Ctl> ctl(App& app) {
  std::lock_guard lock(app.ctl_mu);
  return app.ctl_slot;
}

std::optional<std::string> identity_from_entry(const std::optional<std::string>& entry) {
  if (!entry) return std::nullopt;
  auto bar = entry->find('|');
  if (bar == std::string::npos) return std::nullopt;
  return entry->substr(bar + 1);
}

std::shared_ptr<App> build_app(settings::Settings cfg, std::shared_ptr<modules::Manager> manager) {
  auto app = std::make_shared<App>();
  app->settings = std::move(cfg);
  if (manager) app->modules = std::move(manager);
  app->identity = identity_from_entry(store::get("identity"));
  app->attendance = std::make_shared<attendance::Book>(attendance::file());
  return app;
}

std::optional<std::string> link_in_args(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a.starts_with("orvantis-work://") || a.starts_with("orvantis-agent://")) return a;
  return std::nullopt;
}

WindowSize checkin_size(const std::optional<shell::Display>& display) {
  double w = 1100, h = 720;
  if (display && display->scale > 0) {
    w = std::min(display->width / display->scale * 0.9, 1100.0);
    h = std::min(display->height / display->scale * 0.86, 720.0);
  }
  return {w, h, std::min(w, 760.0), std::min(h, 560.0)};
}

void open_checkin(shell::Shell& sh) {
  if (sh.has_window("checkin")) {
    (void)sh.unminimize_window("checkin");
    (void)sh.show_window("checkin");
    (void)sh.focus_window("checkin");
    return;
  }
  sh.set_activation_policy(shell::ActivationPolicy::regular);
  WindowSize size = checkin_size(sh.primary_display());
  shell::WindowConfig w;
  w.label = "checkin";
  w.url = shell::page_url("app.html");
  w.title = std::string(build::kProduct);
  w.width = size.width;
  w.height = size.height;
  w.min_width = size.min_width;
  w.min_height = size.min_height;
  w.resizable = true;
  w.centered = true;
  // The check-in window only ever shows the agent's own pages.
  w.on_navigate = [](const shell::Navigation& nav) { return shell::is_own_page(nav.url); };
  if (!sh.create_window(std::move(w))) return;
  (void)sh.focus_window("checkin");
}

void on_window_event(shell::Shell& sh, const std::string& label) {
  // Back to menu-bar only once neither the check-in nor the work window is left.
  if ((label == "checkin" || label == "main") && !sh.has_window("checkin") &&
      !sh.has_window("main"))
    sh.set_activation_policy(shell::ActivationPolicy::accessory);
}

// The working folder is not needed yet: links are absolute.
void on_second_start(shell::Shell& sh, const std::shared_ptr<App>& app,
                     const std::vector<std::string>& args, const std::string& /*cwd*/) {
  if (auto link = link_in_args(args)) {
    enroll_from_link(sh, app, *link);
    return;
  }
  open_checkin(sh);
}

Result<void> setup_app(shell::Shell& sh, const std::shared_ptr<App>& app,
                       const std::vector<std::string>& args, bool start_tasks) {
  // 1. Menu-bar only until a window opens.
  sh.set_activation_policy(shell::ActivationPolicy::accessory);
  // The primary display's size, for wallpapers sized only by their viewBox.
  if (auto d = sh.primary_display()) pclook::set_display(d->width, d->height);

  // 2. and 3. The stored session and the check-in mode.
  auto session = signin::load_session();
  if (session) signin::register_session_secret(*session);
  std::string mode = signin::read_mode();

  // 4. The controller. Its hooks reach the shell only through posts to the main thread.
  std::weak_ptr<App> weak = app;
  signin::Hooks hooks;
  hooks.on_view_change = [weak, &sh] {
    if (auto a = weak.lock()) on_view_change(sh, a);
  };
  // Links the controller opens (hand-offs, the let-in page) go out through the shell's opener.
  hooks.open_link_in_work_chrome = [&sh](const std::string& link) {
    open_link_in_work_chrome(link, link_out(&sh));
  };
  hooks.on_hub_status = [weak](const hub::Device& device, const nlohmann::json& reply) {
    on_hub_status(weak.lock(), device, reply);
  };
  hooks.on_device_known = [weak](const hub::Device& device) {
    if (auto a = weak.lock())
      chrome::on_device_known(device, a->modules, a->settings.chrome_enroll);
  };
  auto controller = std::make_shared<signin::Ctl>(std::move(hooks), app->settings, session,
                                                  build::version(), signin::kOffline, mode);
  {
    std::lock_guard lock(app->ctl_mu);
    app->ctl_slot = controller;
  }

  // 5. A deep link in the process's own arguments.
  if (auto link = link_in_args(args)) enroll_from_link(sh, app, *link);

  // 6. The handle for code outside windows and commands, then the work window's hooks. The
  // hub's word on ownership reaches the one-door state, which the sign-in tick reads back.
  APP_HANDLE = &sh;
  signin::ON_OWNERSHIP.set(
      [](std::optional<std::string> ownership) { onedoor::set_ownership(ownership); });
  signin::COMPANY_KNOWN.set([] { return onedoor::COMPANY_KNOWN.load(); });
  work::ON_GATE = [weak](const std::string& reason, const std::string& note) {
    on_gate_hit(weak.lock(), reason, note);
  };
  work::ON_LOGIN = [weak] { on_local_sign_out(weak.lock()); };
  // The one-door clean-up, on the controller's one-door thread; the windows through the handle.
  signin::ON_SIGNED_OUT.set([weak](bool checked_out) {
    auto a = weak.lock();
    onedoor::on_sign_out(checked_out, onedoor::real_deps(a ? a->modules : nullptr, APP_HANDLE));
  });
  // The hub removed this PC: the modules stop hard, on the blocking job the caller waits for.
  signin::ON_REVOKED.set(revoked_hook(weak));
  work::TO_BROWSER = [weak](const std::string& url) {
    if (auto a = weak.lock()) open_url_in_browser(*a, url, link_out(APP_HANDLE));
  };

  // 7. and 8. The tray icon and its menu.
  auto icon = assets::find("tray.png");
  if (!icon) return fail("the tray icon image is missing");
  shell::TrayConfig tray;
  tray.id = "main";
  tray.icon_png = std::string(icon->bytes);
  tray.tooltip = std::string(build::kProduct);
  if (auto made = sh.create_tray(std::move(tray)); !made) return fail(made.error());
  rebuild_tray(sh, *app);

  // 9. The background tasks, then the check-in window on every start.
  if (start_tasks) {
    rt::spawn(attendance::attendance_loop(app->attendance, controller));
    std::function<void()> tray_line_changed = [&sh, weak] {
      sh.post([&sh, weak] {
        if (auto a = weak.lock()) rebuild_tray(sh, *a);
      });
    };
    rt::spawn(setup_tray_line_loop(app, std::move(tray_line_changed)));
    rt::spawn(signin::signin_tick_loop(controller));
    rt::spawn(update_loop(app));
    rt::spawn(watch_loop(app));
  }
  sh.post([&sh] { open_checkin(sh); });
  return {};
}

shell::Config shell_config(const std::shared_ptr<App>& app, shell::Shell** handle) {
  shell::Config cfg;
  cfg.assets = [](std::string_view path) -> std::optional<shell::Asset> {
    auto a = assets::find(path);
    if (!a) return std::nullopt;
    return shell::Asset{a->bytes, std::string(a->mime)};
  };
  cfg.page_policy = std::string(assets::content_security_policy());
  cfg.data = {.kind = shell::DataStore::Kind::ephemeral};
  if (auto logo = assets::find("logo.png")) cfg.window_icon_png = std::string(logo->bytes);
  cfg.on_command = [app, handle](shell::Message msg) {
    return dispatch_command(app, **handle, std::move(msg));
  };
  cfg.on_window_destroyed = [handle](const std::string& label) {
    on_window_event(**handle, label);
  };
  cfg.on_menu_event = [app, handle](const std::string& tray, const std::string& item) {
    if (tray == "main") on_menu_event(**handle, app, item);
  };
  return cfg;
}

namespace {

struct ConfigJob {
  const std::shared_ptr<App>* app;
  shell::Shell** handle;
  shell::Config out;
};

}  // namespace

int run_shell(std::shared_ptr<App> app, const std::vector<std::string>& args,
              std::unique_ptr<shell::InstanceServer> claimed) {
  // The shell's context is built on a thread of its own with an 8 MiB stack.
  static shell::Shell* handle = nullptr;
  ConfigJob job{&app, &handle, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<ConfigJob*>(p);
        j->out = shell_config(*j->app, j->handle);
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    fmt::print(stderr, "core: could not start the thread that builds the window shell\n");
    return 101;
  }
  pthread_join(thread, nullptr);

  auto sh = shell::Shell::create(std::move(job.out));
  if (!sh) {
    fmt::print(stderr, "core: the window shell could not start: {}\n", sh.error());
    logsafe::stop_pump();
    return 101;
  }
  handle = sh->get();
  shell::Shell& s = **sh;
  // Declared after the shell, so that it stops before the shell goes on an early return.
  std::unique_ptr<shell::InstanceServer> instance = std::move(claimed);
  if (instance)
    instance->set_callback([&s, app](const std::vector<std::string>& a, const std::string& cwd) {
      s.post([&s, app, a, cwd] { on_second_start(s, app, a, cwd); });
    });
  if (auto ok = setup_app(s, app, args); !ok) {
    fmt::print(stderr, "core: the agent could not start: {}\n", ok.error());
    logsafe::stop_pump();
    return 101;
  }
  int code = s.run();
  // Nothing is torn down: the tasks and the pump live until the process ends here.
  std::fflush(stdout);
  logsafe::stop_pump();
  std::_Exit(code);
}

}  // namespace agent
