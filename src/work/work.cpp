#include "work/work.h"

#include <atomic>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "platform/build.h"
#include "platform/rt/rt.h"
#include "work/detail.h"

namespace work {

using detail::host_or_mark;
using detail::lower;
using detail::page_path;

std::function<void(const std::string& reason, const std::string& note)> ON_GATE;
std::function<void()> ON_LOGIN;
std::function<void(const std::string& url)> TO_BROWSER;

Locked<std::map<std::string, LoadState>> LOADED;
Locked<std::optional<std::pair<std::string, std::string>>> LAST_PAGE;
Locked<std::optional<std::string>> RETURN_TO;
Locked<Timing> TIMING;

namespace {

void log(const std::string& line) {
  std::string out = line + "\n";
  std::fputs(out.c_str(), stderr);
}

Clock::time_point now() {
  auto t = TIMING.get();
  return t.now ? t.now() : Clock::now();
}

// Windows this code opened: the person each was made for, and the number of the watchdog that
// belongs to the current one (an older watchdog of the same label ends at its next check).
struct Opened {
  std::string person;
  uint64_t watch = 0;
};
Locked<std::map<std::string, Opened>> OPENED;
std::atomic<uint64_t> next_watch{1};

// An embedded page the agent itself sends a window to (the error page): allowed once, and only
// that address. A page of the window never reaches the agent's own origin by itself.
Locked<std::map<std::string, std::string>> OWN_PAGE_EXPECTED;

// Posting from the watchdog stops for good once the shell is about to go away.
std::mutex shell_mu;
uint64_t shell_epoch = 0;

uint64_t current_epoch() {
  std::lock_guard lock(shell_mu);
  return shell_epoch;
}

// A hook runs after the web view's callback has returned: it may close the very window. A job
// left over from a shell that has gone since (tests make one after another) does nothing.
void later(shell::Shell& sh, std::function<void()> fn) {
  sh.post([fn = std::move(fn), epoch = current_epoch()] {
    if (current_epoch() == epoch) fn();
  });
}

}  // namespace

// ---- Handlers -----------------------------------------------------------------------------------

bool on_navigation(shell::Shell& sh, const std::string& label, const settings::WorkCfg& cfg,
                   const shell::Navigation& nav) {
  auto parsed = url::parse(nav.url);
  if (!parsed) {
    log("work: blocked navigation to ?");
    return false;
  }
  const url::Url& u = *parsed;

  // The page rules are for what the window itself shows: a frame of a page never signs the
  // person out or leaves for the browser by loading one of them.
  if (label == "main" && nav.main_frame) {
    if (is_login_page(u)) {
      log(fmt::format("main window: login page stopped ({}{})", host_or_mark(u), u.path()));
      later(sh, [] {
        if (ON_LOGIN) ON_LOGIN();
      });
      return false;
    }
    if (auto g = gate_page(u)) {
      log(fmt::format("main window: work gate page stopped (reason {})", g->reason));
      later(sh, [g = *g] {
        if (ON_GATE) ON_GATE(g.reason, g.note);
      });
      return false;
    }
    const std::string p = u.path();
    if (lower(u.host()) == build::kPortalHost && !p.starts_with("/api/") &&
        !p.starts_with("/.well-known/") && !p.starts_with("/oauth")) {
      log("main window: Portal link goes to the browser");
      later(sh, [href = u.href()] {
        if (TO_BROWSER) TO_BROWSER(href);
      });
      return false;
    }
  }

  if (u.scheme() == "kor-open") {
    std::optional<std::string> target;
    for (const auto& [k, v] : u.query_pairs())
      if (k == "u") {
        target = v;
        break;
      }
    if (!target) return false;
    auto v = url::parse(*target);
    if (!v) return false;
    if (v->scheme() == "https" && host_allowed(cfg, *v)) {
      log(fmt::format("to browser: {}{}", host_or_mark(*v), v->path()));
      later(sh, [href = v->href()] {
        if (TO_BROWSER) TO_BROWSER(href);
      });
    } else {
      log(fmt::format("new window refused: {}", host_or_mark(*v)));
    }
    return false;
  }

  if (host_allowed(cfg, u)) return true;

  if (shell::is_own_page(nav.url)) {
    // Asked first before the request, then again, marked as the main frame's, at the response:
    // the second ask uses the expectation up.
    bool expected = OWN_PAGE_EXPECTED.with([&](std::map<std::string, std::string>& m) {
      auto it = m.find(label);
      if (it == m.end() || it->second != nav.url) return false;
      if (nav.main_frame) m.erase(it);
      return true;
    });
    if (expected) return true;
  }

  log(fmt::format("work: blocked navigation to {}", host_or_mark(u)));
  return false;
}

void on_new_window(shell::Shell& sh, const settings::WorkCfg& cfg, const std::string& url) {
  auto u = url::parse(url);
  if (u && u->scheme() == "https" && host_allowed(cfg, *u)) {
    later(sh, [href = u->href()] {
      if (TO_BROWSER) TO_BROWSER(href);
    });
    return;
  }
  log(fmt::format("new window refused: {}", u ? host_or_mark(*u) : "?"));
}

void on_page_load(shell::Shell& sh, const std::string& label, const std::string& person,
                  shell::LoadEvent event, const std::string& url) {
  const bool finished = event == shell::LoadEvent::finished;
  auto u = url::parse(url);
  // The hand-off page is left before its token is used: it neither takes the way back nor
  // becomes the page to come back to.
  if (u && label == "main" && finished && is_company_host(*u) && !is_login_page(*u) &&
      page_path(*u) != "/os/auth/device") {
    std::string href = u->href();
    if (auto hash = href.find('#'); hash != std::string::npos) href.resize(hash);
    std::optional<std::string> back = RETURN_TO.take();
    std::optional<url::Url> r;
    if (back) {
      if (auto parsed = url::parse(*back)) r = *parsed;
    }
    if (r && (r->host() != u->host() || r->path() != u->path() || r->query() != u->query())) {
      log(fmt::format("main window: back to {}", r->path()));
      later(sh, [&sh, label, to = r->href()] { (void)sh.navigate(label, to); });
    } else {
      LAST_PAGE.set(std::pair{person, href});
    }
  }

  std::string where = u ? fmt::format("{}{}", u->host().empty() ? "local" : u->host(), u->path())
                        : std::string("local");
  log(fmt::format("window {}: load {} {}", label, finished ? "Finished" : "Started", where));

  const auto t = now();
  LOADED.with([&](std::map<std::string, LoadState>& m) {
    auto [it, made] = m.try_emplace(label, LoadState{t, true});
    if (finished)
      it->second = {t, false};
    else if (!it->second.loading)
      it->second = {t, true};
  });
}

void on_download(const std::string& url) {
  auto u = url::parse(url);
  log(fmt::format("work: download refused: {}", u ? host_or_mark(*u) : "?"));
}

void watchdog_check(shell::Shell& sh, const std::string& label) {
  const auto t = now();
  bool stuck = LOADED.with([&](std::map<std::string, LoadState>& m) {
    auto it = m.find(label);
    if (it == m.end() || !it->second.loading) return false;
    if (std::chrono::duration_cast<std::chrono::seconds>(t - it->second.at).count() <=
        kLoadLimitSecs)
      return false;
    it->second = {t, false};
    return true;
  });
  if (!stuck) return;
  log(fmt::format("window {}: still loading after {} s, showing the error page", label,
                  kLoadLimitSecs));
  const std::string page = fmt::format("{}/app.html?err=load", shell::kPagesOrigin);
  OWN_PAGE_EXPECTED.with([&](std::map<std::string, std::string>& m) { m[label] = page; });
  (void)sh.navigate(label, page);
}

namespace {

// Every period: ends once its window is gone or made again, else one check on the main thread.
rt::Task<void> load_watchdog(shell::Shell* sh, std::string label, uint64_t watch, uint64_t epoch) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  while (!ended->load()) {
    co_await rt::sleep(TIMING.get().period);
    std::lock_guard lock(shell_mu);
    if (shell_epoch != epoch) co_return;
    sh->post([sh, label, watch, ended, epoch] {
      if (current_epoch() != epoch) {
        *ended = true;
        return;
      }
      bool current = OPENED.with([&](std::map<std::string, Opened>& m) {
        auto it = m.find(label);
        return it != m.end() && it->second.watch == watch;
      });
      if (!current || !sh->has_window(label)) {
        *ended = true;
        return;
      }
      watchdog_check(*sh, label);
    });
  }
}

void bring_forward(shell::Shell& sh, const std::string& label) {
  (void)sh.unminimize_window(label);
  (void)sh.show_window(label);
  (void)sh.focus_window(label);
}

}  // namespace

// ---- Opening ------------------------------------------------------------------------------------

Result<void> open_as(shell::Shell& sh, const settings::WorkCfg& cfg, const std::string& url,
                     const std::string& label, const std::string& title) {
  auto u = url::parse(url);
  if (!u) return fail(u.error());
  if (!host_allowed(cfg, *u))
    return fail(fmt::format("{} is not allowed for role {}", host_or_mark(*u), cfg.role));

  if (sh.has_window(label)) {
    auto made_for =
        OPENED.with([&](std::map<std::string, Opened>& m) -> std::optional<std::string> {
          auto it = m.find(label);
          if (it == m.end()) return std::nullopt;
          return it->second.person;
        });
    if (made_for == cfg.person) {
      (void)sh.navigate(label, u->href());
      bring_forward(sh, label);
      return {};
    }
    // Another person's window keeps that person's store: it is made again, never reused.
    (void)sh.close_window(label);
  }

  shell::WindowConfig w;
  w.label = label;
  w.url = u->href();
  w.title = title;
  w.width = 1280;
  w.height = 860;
  w.min_width = 900;
  w.min_height = 600;
  shell::Shell* handle = &sh;
  w.on_navigate = [handle, label, cfg](const shell::Navigation& nav) {
    return on_navigation(*handle, label, cfg, nav);
  };
  w.on_new_window = [handle, cfg](const std::string& to) { on_new_window(*handle, cfg, to); };
  w.on_load = [handle, label, person = cfg.person](shell::LoadEvent e, const std::string& at) {
    on_page_load(*handle, label, person, e, at);
  };
  w.on_download = [](const std::string& from) { on_download(from); };
  w.user_script = std::string(kPageScript);
  w.data = {.kind = shell::DataStore::Kind::folder, .folder = store_folder(cfg.person)};

  sh.set_activation_policy(shell::ActivationPolicy::regular);
  const auto t = now();
  LOADED.with([&](std::map<std::string, LoadState>& m) { m[label] = {t, true}; });
  if (auto made = sh.create_window(std::move(w)); !made) return fail(made.error());

  const uint64_t watch = next_watch++;
  OPENED.with([&](std::map<std::string, Opened>& m) { m[label] = {cfg.person, watch}; });
  uint64_t epoch;
  {
    std::lock_guard lock(shell_mu);
    epoch = shell_epoch;
  }
  rt::spawn(load_watchdog(&sh, label, watch, epoch));
  bring_forward(sh, label);
  return {};
}

void forget_shell() {
  {
    std::lock_guard lock(shell_mu);
    ++shell_epoch;
  }
  OPENED.set({});
  OWN_PAGE_EXPECTED.set({});
}

}  // namespace work
