#include <fmt/format.h>
#include <algorithm>

#include "attendance/attendance.h"
#include "diag/diag.h"
#include "hub/device.h"
#include "main/app.h"
#include "main/watch.h"
#include "platform/build.h"
#include "platform/rt/rt.h"
#include "platform/url/url.h"
#include "work/work.h"

namespace agent {

std::string tray_status(const TrayInput& in) {
  if (in.setup_line) return *in.setup_line;
  const std::string& p = in.view.phase;
  if (p == "qr") return "Check in with your phone";
  if (p == "pair") return "Sign in with your phone";
  if (p == "linked") return std::string(build::kProduct);
  if (p == "pending") return "Waiting for approval";
  if (p == "blocked") return "Cannot sign in here";
  if (p == "declined") return "PC not approved";
  if (p == "signed_in") {
    if (in.view.mode == "auto") return "Signed in · attendance is automatic";
    if (in.view.mode == "none") return "Signed in";
    return "Checked in";
  }
  if (p == "signed_out") return "Signed out";
  if (p == "not_enrolled") return "Set up this PC";
  return "Connecting…";
}

std::vector<shell::MenuItem> tray_menu(const TrayInput& in) {
  using shell::MenuItem;
  const signin::View& v = in.view;
  bool signed_in = v.phase == "signed_in";
  std::string person = !v.person.empty() ? v.person : in.device_person;
  std::string mods = "none";
  if (!v.modules.empty()) {
    mods.clear();
    for (size_t i = 0; i < v.modules.size(); ++i) mods += (i ? ", " : "") + v.modules[i];
  }

  std::vector<MenuItem> m;
  m.push_back({.id = "hdr",
               .label = person.empty() ? std::string(build::kProduct)
                                       : fmt::format("{} · {}", build::kProduct, person),
               .enabled = false});
  m.push_back({.id = "state", .label = tray_status(in), .enabled = false});
  m.push_back({.id = "mods", .label = "Modules on this PC: " + mods, .enabled = false});
  m.push_back(MenuItem::sep());
  if (signed_in) {
    m.push_back({.id = "open", .label = fmt::format("Open {}", build::kProduct)});
    MenuItem apps{.id = "apps", .label = "Apps", .enabled = in.shell};
    for (const char* label : {"Chat", "Finance", "Plurio", "Webmail"})
      apps.submenu.push_back({.id = std::string("app|") + label, .label = label});
    m.push_back(std::move(apps));
    m.push_back(MenuItem::sep());
    m.push_back({.id = "checkout", .label = v.mode == "qr" ? "Check out" : "Sign out"});
    if (v.mode == "qr") m.push_back({.id = "switch", .label = "Switch user"});
  } else if (v.phase == "signed_out") {
    m.push_back({.id = "signin", .label = "Sign in"});
  } else {
    m.push_back(
        {.id = "checkin", .label = v.phase == "not_enrolled" ? "Set up this PC…" : "Show status…"});
  }
  m.push_back(MenuItem::sep());
  if (!v.update.empty())
    m.push_back({.id = "installupd", .label = fmt::format("Update to {} and restart", v.update)});
  else
    m.push_back({.id = "update", .label = "Check for updates"});
  m.push_back({.id = "diag", .label = "Save diagnostics"});
  m.push_back(
      {.id = "ver", .label = fmt::format("Version {}", build::version()), .enabled = false});
  m.push_back(MenuItem::sep());
  m.push_back({.id = "quit", .label = "Quit ORVANTIS"});
  return m;
}

void rebuild_tray(shell::Shell& sh, App& app) {
  auto c = ctl(app);
  if (!c || !sh.has_tray("main")) return;
  TrayInput in{.view = c->view(),
               .setup_line = setup::tray_line(app.modules->progress()->view()),
               .shell = app.settings.shell};
  if (in.view.person.empty())
    if (auto d = hub::load_device()) in.device_person = d->person;
  if (!sh.set_tray_menu("main", tray_menu(in))) return;
  (void)sh.set_tray_tooltip("main", "Team: " + tray_status(in));
}

void on_menu_event(shell::Shell& sh, const std::shared_ptr<App>& app, const std::string& item) {
  auto c = ctl(*app);
  if (item == "quit") {
    // The main thread waits here on purpose: nothing else happens while the agent closes.
    if (c->signed_in()) rt::block_on(c->end_browser_sessions());
    rt::block_on(attendance::final_check_out(*app->attendance, c.get()));
    stop_modules(*app->modules);
    sh.exit(0);
  } else if (item == "checkin") {
    open_checkin(sh);
  } else if (item == "signin") {
    c->sign_in_again();
    open_checkin(sh);
  } else if (item == "switch") {
    c->switch_user();
    open_checkin(sh);
  } else if (item == "checkout") {
    // A failed check-out is logged and kept with the recent errors the diagnostics show.
    std::weak_ptr<App> weak = app;
    rt::spawn(attendance::menu_check_out_task(app->attendance, c, [weak](std::string e) {
      fmt::print(stderr, "{}\n", e);
      if (auto a = weak.lock()) a->modules->err_line(e);
    }));
  } else if (item.starts_with("app|")) {
    (void)c->open_app(std::string_view(item).substr(4));
  } else if (item == "update") {
    rt::spawn(menu_update_task(app));
  } else if (item == "installupd") {
    rt::spawn(install_update(app));
  } else if (item == "diag") {
    // It runs ps: off the main thread.
    rt::run_blocking([app] {
      std::optional<std::string> identity;
      {
        std::lock_guard lock(app->identity_mu);
        identity = app->identity;
      }
      diag::write_diag(identity, *app->modules);
    });
  } else if (item == "open") {
    open_in_main(sh, *app, "Team");
  }
}

void on_view_change(shell::Shell& sh, const std::shared_ptr<App>& app) {
  auto c = ctl(*app);
  if (!c) return;
  signin::View v = c->view();
  std::string old;
  {
    std::lock_guard lock(app->last_phase_mu);
    old = std::exchange(app->last_phase, v.phase);
  }
  std::weak_ptr<App> weak = app;
  if (v.phase != old) {
    fmt::print(stderr, "phase: {} -> {} (mode {})\n", old, v.phase, v.mode);
    phase_flags(v.phase);
    sh.post([&sh, weak, now = v.phase, old] {
      if (auto a = weak.lock()) apply_view_change(sh, *a, now, old);
    });
    return;
  }
  {
    std::lock_guard lock(app->last_tray_mu);
    if (app->last_tray == v.update) return;
    app->last_tray = v.update;
  }
  sh.post([&sh, weak] {
    if (auto a = weak.lock()) rebuild_tray(sh, *a);
  });
}

void apply_view_change(shell::Shell& sh, App& app, const std::string& now, const std::string& old) {
  static const std::vector<std::string> kCheckinPhases = {"qr",      "pair",       "linked",
                                                          "pending", "blocked",    "declined",
                                                          "offline", "signed_out", "not_enrolled"};
  bool checkin_phase =
      std::find(kCheckinPhases.begin(), kCheckinPhases.end(), now) != kCheckinPhases.end();
  // After a work-gate hit the person would otherwise be left without any window.
  if (now == "monitor_down") checkin_phase = true;
  bool quiet = old == "blocked" || old == "qr" || (old == "pair" && now == "not_enrolled");
  if (checkin_phase && !quiet) open_checkin(sh);

  // The work window on a sign-in: the same person goes back to the page they were on.
  if (now == "signed_in" && app.settings.shell && old != "signed_in") {
    // A page kept for the way back is only ever this sign-in's: one left by a sign-in whose
    // window never reached a company page (or by another person) goes.
    work::RETURN_TO.set(std::nullopt);
    const std::string person = window_person(app);
    std::string name = "Team";
    auto last = work::LAST_PAGE.get();
    if (last) {
      if (!person.empty() && last->first == person) {
        auto page = url::parse(last->second);
        for (const auto& [label, tmpl] : app.settings.apps) {
          auto home = signin::home_host(tmpl);
          if (page && home && *home == page->host()) {
            work::RETURN_TO.set(last->second);
            name = label;
            break;
          }
        }
      } else {
        work::LAST_PAGE.set(std::nullopt);
      }
    }
    open_in_main(sh, app, name);
  }
  if (now == "not_enrolled") {
    work::LAST_PAGE.set(std::nullopt);
    work::RETURN_TO.set(std::nullopt);
  }
  if (now == "signed_in") {
    rebuild_tray(sh, app);
    return;
  }
  if (sh.has_window("main")) (void)sh.close_window("main");
  rebuild_tray(sh, app);
}

}  // namespace agent
