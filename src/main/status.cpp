#include "main/status.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "chrome/chrome.h"
#include "info/info.h"
#include "onedoor/onedoor.h"
#include "posture/posture.h"

namespace agent {

using nlohmann::json;

signin::Guarded<json> LAST_STATUS;
signin::Guarded<std::optional<std::vector<std::string>>> ASSIGNED;
std::atomic<bool> ASSIGNED_DIRTY{false};
std::atomic<int64_t> LAST_LOCK{0};

namespace {

constexpr int64_t kSpecsEvery = 86400;
constexpr int64_t kPostureEvery = 21600;
constexpr int64_t kMillisAbove = 100'000'000'000;
constexpr int64_t kLockAhead = 61;   // a request must lie less than this ahead of now
constexpr int64_t kLockStale = 901;  // and be less than this old
constexpr size_t kReasonMax = 24;

using base::json_at;
using base::json_text_at;

// now - then, 0 when the clock went back past then.
int64_t since(int64_t now, int64_t then) {
  return std::max<int64_t>(0, now - then);
}

bool has_word(const std::string& text, std::string_view word) {
  std::istringstream in(text);
  std::string w;
  while (in >> w)
    if (w == word) return true;
  return false;
}

bool run_owns(const companysetup::CView& v) {
  return v.phase == "working" || v.phase == "allset";
}

// A fresh view ("idle", nothing else) in place of an offer, or of any view the run does not own.
void reset_view(bool offer_only) {
  companysetup::VIEW.with([&](std::optional<companysetup::CView>& v) {
    if (!v) return;
    if (offer_only ? v->phase == "offer" : !run_owns(*v)) v = companysetup::CView{};
  });
}

// The company-setup offer: hold the passes while the plan has steps, and offer it to a signed-in
// person who did not choose "Not now".
void offer_company_setup(App& app, const json& reply, const StatusDeps& deps) {
  auto c = ctl(app);
  const bool session = c && c->signed_in();
  if (!onedoor::COMPANY_KNOWN) {
    companysetup::HOLD = false;
    reset_view(true);
    return;
  }
  if (run_owns(companysetup::view())) return;

  std::vector<companysetup::Step> steps = deps.plan(deps.gather(reply));
  if (steps.empty()) {
    companysetup::HOLD = false;
    reset_view(false);
    return;
  }
  companysetup::HOLD = true;
  if (!session || companysetup::DISMISSED) return;

  // The tools run before the view is locked: the lock is held only for the update.
  std::string pc = deps.run("/usr/sbin/scutil", {"--get", "LocalHostName"}).value_or("");
  pc = std::string(base::trim(pc));
  auto groups = deps.run("id", {"-Gn"});
  const bool needs_it = !groups || !has_word(*groups, "admin");

  bool show = companysetup::VIEW.with([&](std::optional<companysetup::CView>& slot) {
    companysetup::CView v = slot.value_or(companysetup::CView{});
    // A run that started meanwhile owns the view.
    if (run_owns(v)) return false;
    const bool was_offer = v.phase == "offer";
    v.phase = "offer";
    v.steps = std::move(steps);
    v.next.clear();
    v.guided.clear();
    if (!was_offer) v.error.clear();
    v.pc = pc;
    v.needs_it = needs_it;
    slot = std::move(v);
    return !was_offer;
  });
  if (show) deps.show_company_setup();
}

void log_lock_failure(const Result<void>& r, const StatusDeps& deps) {
  if (!r) deps.log(fmt::format("lock: {}", r.error()));
}

}  // namespace

// ---- Readers -----------------------------------------------------------------------------------

std::optional<json> module_list(const json& reply) {
  const json& mods = json_at(reply, "modules");
  const json& want = json_at(mods, "want");
  if (want.is_array()) return want;
  if (mods.is_array()) return mods;
  return std::nullopt;
}

std::vector<std::string> module_ids(const json& list) {
  std::vector<std::string> ids;
  if (!list.is_array()) return ids;
  for (const auto& e : list) {
    if (e.is_string())
      ids.push_back(e.get<std::string>());
    else if (auto id = json_text_at(e, "id"))
      ids.push_back(std::move(*id));
  }
  return ids;
}

std::vector<std::string> assigned_of(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) {
    std::string a;
    if (id == "monitor")
      a = "monitor";
    else if (id == "sync" || id == "plurio" || id == "profiles")
      a = "sync";
    else
      continue;
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<int64_t> lock_time(
    const json& requested_at,
    const std::function<std::optional<int64_t>(std::string_view)>& epoch) {
  if (requested_at.is_number_unsigned()) {
    // Values from 2^63 on do not fit a time.
    uint64_t u = requested_at.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    int64_t v = static_cast<int64_t>(u);
    return v > kMillisAbove ? v / 1000 : v;
  }
  if (requested_at.is_number_integer()) {
    int64_t v = requested_at.get<int64_t>();
    return v > kMillisAbove ? v / 1000 : v;
  }
  if (requested_at.is_string()) {
    const auto& s = requested_at.get_ref<const std::string&>();
    if (s.size() >= 19 && s[4] == '-' && (s[10] == 'T' || s[10] == ' ')) return epoch(s);
  }
  return std::nullopt;
}

bool lock_due(int64_t t, int64_t last, int64_t now) {
  return t > last && t < now + kLockAhead && now < t + kLockStale;
}

std::string signout_reason(const json& reason) {
  std::string out;
  if (!reason.is_string()) return out;
  for (char ch : reason.get_ref<const std::string&>()) {
    if (out.size() == kReasonMax) break;
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
        ch == '_')
      out.push_back(ch);
  }
  return out;
}

// ---- The real components -----------------------------------------------------------------------

const StatusDeps& real_status_deps() {
  static const StatusDeps deps{
      .has_handle = [] { return APP_HANDLE != nullptr; },
      .log =
          [](const std::string& line) {
            std::string out = line + "\n";
            std::fputs(out.c_str(), stderr);
          },
      .chrome_named = [](const json& reply) { return chrome::chrome_named(reply); },
      .start_chrome_pass =
          [](hub::Device d, std::shared_ptr<modules::Manager> m) {
            rt::spawn(chrome::chrome_pass(std::move(d), std::move(m)));
          },
      .set_ownership = [](std::optional<std::string> o) { onedoor::set_ownership(o); },
      .gather = [](const json& reply) { return companysetup::gather(reply); },
      .plan = [](const companysetup::Facts& f) { return companysetup::plan(f); },
      .show_company_setup =
          [] {
            if (shell::Shell* sh = APP_HANDLE)
              sh->post([sh] { companysetup::show_company_setup_window(*sh); });
          },
      .run = [](const std::string& program,
                const std::vector<std::string>& args) { return info::run(program, args); },
      .stop_module = [](modules::Manager& m, const std::string& id) { m.stop(id); },
      .start_specs_upload = [](hub::Device d) { rt::spawn(info::specs_upload_task(std::move(d))); },
      .start_rename =
          [](hub::Device d, std::string name) {
            rt::spawn(companysetup::rename_task(std::move(d), std::move(name)));
          },
      .parse_look = [](const json& look,
                       const std::string& person) { return pclook::parse(look, person); },
      .start_pclook_pass =
          [](hub::Device d, pclook::Look look) {
            rt::spawn(pclook::pclook_pass(std::move(d), std::move(look)));
          },
      .start_posture_pass = [](hub::Device d) { rt::spawn(posture::posture_pass(std::move(d))); },
      .lock_screen = [] { return posture::lock_screen(); },
      .epoch_of = [](std::string_view s) { return posture::epoch_of(s); },
      .sign_out_local = [](signin::Ctl& c) { c.sign_out_local(); },
      .gate_hit = [](signin::Ctl& c, const std::string& reason, const std::string& note,
                     bool monitor) { c.gate_hit(reason, note, monitor); },
      .purge_monitor_data = [](modules::Manager& m) { m.purge_monitor_data(); },
      .has_manifest = [](const modules::Manager& m,
                         const std::string& id) { return m.has_manifest(id); },
      .installed = [](const modules::Manager& m,
                      const std::string& id) { return m.current(id).has_value(); },
  };
  return deps;
}

// ---- The dispatcher ----------------------------------------------------------------------------

void on_status(const std::shared_ptr<App>& app, const hub::Device& device, const json& reply,
               const StatusDeps& deps) {
  // 1. Work Chrome: only the rising edge starts a pass.
  const bool wanted = deps.chrome_named(reply);
  const bool was_wanted = chrome::CHROME_WANTED.exchange(wanted);
  if (wanted && !was_wanted && deps.has_handle() && app)
    deps.start_chrome_pass(device, app->modules);

  // 2. The work-data policy; a reply without one clears it.
  const json& profile = json_at(reply, "workProfile");
  onedoor::PROFILE.set(profile.is_object() ? std::optional<json>(profile) : std::nullopt);

  // 3. Ownership.
  deps.set_ownership(json_text_at(json_at(reply, "device"), "ownership"));

  // 4. The whole reply, for the company-setup run.
  LAST_STATUS.set(reply);

  // 5. The company-setup offer.
  if (deps.has_handle() && app) offer_company_setup(*app, reply, deps);

  // 6. Which module runs the profile synchronisation.
  std::optional<json> list = module_list(reply);
  std::vector<std::string> ids = list ? module_ids(*list) : std::vector<std::string>{};
  if (list) {
    auto named = [&](std::string_view id) {
      return std::find(ids.begin(), ids.end(), id) != ids.end();
    };
    std::optional<bool> runner;
    if (named("sync") || named("plurio"))
      runner = true;
    else if (named("profiles"))
      runner = false;
    if (runner && modules::SYNC_RUNNER.exchange(*runner) != *runner && deps.has_handle() && app)
      deps.stop_module(*app->modules, "sync");  // started again with the new setting
  }

  // 7. The assigned modules; an empty list is a list.
  if (list) {
    std::vector<std::string> assigned = assigned_of(ids);
    ASSIGNED.with([&](std::optional<std::vector<std::string>>& a) {
      if (a && *a == assigned) return;
      a = std::move(assigned);
      ASSIGNED_DIRTY = true;
    });
  }

  // 8. The daily specs upload; the task moves LAST_SPECS back after a failure.
  if (int64_t now = secs(); since(now, info::LAST_SPECS) > kSpecsEvery) {
    info::LAST_SPECS = now;
    deps.start_specs_upload(device);
  }

  const bool known = onedoor::COMPANY_KNOWN;

  // 9. Rename, one at a time, never while a company-setup offer or run holds the passes.
  if (auto name = json_text_at(json_at(reply, "rename"), "name");
      name && known && info::valid_pc_name(*name) && !companysetup::HOLD &&
      !companysetup::RENAME_BUSY.exchange(true))
    deps.start_rename(device, *name);

  // 10. The PC look, one pass at a time and not before the retry time.
  if (const json& look = json_at(reply, "pcLook");
      known && !look.is_null() && secs() >= pclook::PCLOOK_RETRY_AT) {
    std::string person = json_text_at(json_at(reply, "person"), "name").value_or("");
    if (auto parsed = deps.parse_look(look, person); parsed && !pclook::PCLOOK_BUSY.exchange(true))
      deps.start_pclook_pass(device, std::move(*parsed));
  }

  // 11. Posture, screen lock and sign-out are obeyed only on a PC whose company is known.
  if (!known) return;

  // 12. Posture.
  if (const json& collect = json_at(json_at(reply, "posture"), "collect");
      collect.is_boolean() && collect.get<bool>()) {
    if (int64_t now = secs(); since(now, posture::LAST_POSTURE) > kPostureEvery) {
      posture::LAST_POSTURE = now;
      deps.start_posture_pass(device);
    }
  }

  // 13. Screen lock: each request once, and only while it is fresh.
  if (auto t = lock_time(json_at(json_at(reply, "lock"), "requestedAt"), deps.epoch_of)) {
    if (lock_due(*t, LAST_LOCK, secs())) {
      LAST_LOCK = *t;
      deps.log("lock: screen lock requested by the hub");
      log_lock_failure(deps.lock_screen(), deps);
    }
  }

  // 14. The hub's sign-out order; without a session it is spent, so a repeated order acts once.
  if (const json& order = json_at(reply, "signout");
      order.is_object() && deps.has_handle() && app) {
    auto c = ctl(*app);
    if (c && c->signed_in()) {
      deps.log(fmt::format("signout: ordered by the hub ({})",
                           signout_reason(json_at(order, "reason"))));
      deps.sign_out_local(*c);
      if (const json& lock = json_at(order, "lock"); lock.is_boolean() && lock.get<bool>())
        log_lock_failure(deps.lock_screen(), deps);
    }
  }
}

void on_hub_status(const std::shared_ptr<App>& app, const hub::Device& device, const json& reply,
                   const StatusDeps& deps) {
  on_status(app, device, reply, deps);
  const json& monitored = json_at(json_at(reply, "modules"), "monitored");
  if (monitored.is_boolean() && !monitored.get<bool>() && app)
    deps.purge_monitor_data(*app->modules);
}

void on_gate_hit(const std::shared_ptr<App>& app, const std::string& reason,
                 const std::string& note, const StatusDeps& deps) {
  if (!app) return;
  auto c = ctl(*app);
  if (!c) return;
  const bool monitor = !c->view().monitor_off && deps.has_manifest(*app->modules, "monitor") &&
                       deps.installed(*app->modules, "monitor");
  deps.gate_hit(*c, reason, note, monitor);
}

void on_local_sign_out(const std::shared_ptr<App>& app, const StatusDeps& deps) {
  if (!app) return;
  if (auto c = ctl(*app)) deps.sign_out_local(*c);
}

// ---- The tray's setup line ---------------------------------------------------------------------

bool TrayLineWatch::changed(const std::optional<std::string>& line) {
  if (line == last_) return false;
  last_ = line;
  return true;
}

rt::Task<void> setup_tray_line_loop(std::shared_ptr<App> app, std::function<void()> on_change,
                                    std::chrono::milliseconds period, std::stop_token stop) {
  TrayLineWatch watch;
  while (!stop.stop_requested()) {
    co_await rt::sleep(period);
    if (stop.stop_requested()) break;
    if (watch.changed(setup::tray_line(app->modules->progress()->view())) && on_change) on_change();
  }
}

}  // namespace agent
