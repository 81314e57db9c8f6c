// The hub's web apps in the work window "main".
#include <algorithm>

#include <fmt/format.h>

#include "hub/device.h"
#include "main/app.h"
#include "platform/build.h"
#include "work/work.h"

namespace agent {

std::string window_person(App& app) {
  if (auto c = ctl(app))
    if (auto session = c->session_slot.get(); session && !session->person.empty())
      return session->person;
  if (auto device = hub::load_device()) return device->person;
  return {};
}

void open_in_main(shell::Shell& sh, App& app, const std::string& name) {
  auto c = ctl(app);
  if (!c) return;
  if (!app.settings.shell) {
    (void)c->open_app(name);
    return;
  }
  std::optional<std::string> link;
  auto session = c->session_slot.get();
  auto device = hub::load_device();
  if (session && device) {
    auto entry = std::find_if(c->apps.begin(), c->apps.end(),
                              [&](const settings::Pair& p) { return p.first == name; });
    if (entry != c->apps.end())
      link = signin::handoff_url(entry->second, session->token, device->tenant);
  }
  if (!link) {
    fmt::print(stderr, "main window: no session or app address for {}\n", name);
    open_checkin(sh);
    return;
  }
  fmt::print(stderr, "main window: opening {}\n", name);

  // Each person who signs in on this PC gets a store of their own: the session's person, or the
  // one the PC was enrolled for when the session names nobody.
  settings::WorkCfg cfg = app.settings.work;
  cfg.person = window_person(app);
  cfg.role = "staff";
  cfg.allow["staff"] = {fmt::format("*.{}", build::kCompanyDomain)};
  if (auto opened = work::open_as(sh, cfg, *link, "main", std::string(build::kProduct)); !opened) {
    fmt::print(stderr, "main window: {}\n", opened.error());
    return;
  }
  auto progress = app.modules->progress()->view();
  if (!progress.active && !progress.failed && sh.has_window("checkin"))
    (void)sh.hide_window("checkin");
}

}  // namespace agent
