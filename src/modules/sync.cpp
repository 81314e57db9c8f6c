// Module synchronisation: one run brings the modules on this PC in line with the hub's feed, and
// the per-module step that installs, starts, updates and rolls back.
#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "modules/modules.h"
#include "setup/setup.h"

namespace fs = std::filesystem;

namespace modules {

namespace {

const Manifest* first_for_pc(const std::vector<Manifest>& feed, std::string_view id) {
  for (const auto& m : feed)
    if (m.id == id && for_this_pc(m)) return &m;
  return nullptr;
}

bool contains(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// The id of the Chrome pass's row; every other row belongs to a module.
constexpr std::string_view kChromeRow = "chrome";

}  // namespace

std::vector<std::string> to_remove(const std::vector<std::string>& ids,
                                   const std::vector<std::string>& keep) {
  std::vector<std::string> out;
  for (const auto& id : ids)
    if (!contains(keep, id)) out.push_back(id);
  return out;
}

// ---- One module ----

rt::Task<Result<void>> Manager::install_with_deps(Manifest m, std::vector<Manifest> feed) {
  for (const auto& need : m.needs) {
    auto cur = co_await rt::blocking([this, &need] { return current(need); });
    if (cur) continue;  // any installed version will do
    const Manifest* dep = first_for_pc(feed, need);
    if (!dep) co_return fail(fmt::format("dependency {} not in feed", need));
    auto installing = install(*dep);
    if (auto r = co_await std::move(installing); !r) co_return r;
  }
  auto installing = install(m);
  co_return co_await std::move(installing);
}

namespace {

// True for a module the supervision pass would stop now: any but the monitor before a sign-in.
bool waits_for_sign_in(const Manifest& m) {
  return m.id != "monitor" && !m.lazy_port && !SIGNED_IN.load();
}

}  // namespace

rt::Task<Result<std::string>> Manager::update(Manifest m, std::vector<Manifest> feed) {
  const std::string& x = m.id;
  const std::string& v = m.version;
  auto installed = co_await rt::blocking([this, &x] { return current(x); });
  const std::optional<std::string> p =
      installed ? std::optional<std::string>(installed->first) : std::nullopt;

  if (p == v) {
    put_manifest(m);
    if (m.identity_stdin && !IDENTITY_OK.load())
      co_return "installed, waits for an approved sign-in";
    if (m.lazy_port || is_running(x)) co_return "up to date";
    if (waits_for_sign_in(m)) co_return "installed, waits for a sign-in";
    if (held_back(x)) co_return "stopped on its own, waits for the crash back-off";
    auto started = co_await rt::blocking([this, &m] { return start(m); });
    if (!started) co_return fail(started.error());
    auto ready = wait_ready(m, opt_.ready_secs);
    if (co_await std::move(ready)) co_return "started";
    co_return fail(fmt::format("{} did not start", x));
  }

  // A build that was rolled back is not tried again until the feed offers another one.
  {
    std::lock_guard lock(rolled_mu_);
    if (auto it = rolled_.find(x); it != rolled_.end()) {
      if (it->second.version == v && it->second.sha256 == base::ascii_lower(m.sha256))
        co_return fail(it->second.text);
      rolled_.erase(it);
    }
  }

  // The manifest the installed version runs with, to go back to should the new one fail.
  std::optional<Manifest> before = manifest(x);
  if (before && (!p || before->version != *p)) before.reset();

  auto installing = install_with_deps(m, feed);
  if (auto r = co_await std::move(installing); !r) co_return fail(r.error());
  put_manifest(m);
  const bool was_running = is_running(x);
  if (was_running) co_await rt::blocking([this, &x] { stop(x); });

  if (m.identity_stdin && !IDENTITY_OK.load())
    co_return fmt::format("{} installed, waits for an approved sign-in", v);
  if (!was_running && p) co_return fmt::format("{} -> {}", *p, v);
  if (!was_running && m.lazy_port) co_return fmt::format("none -> {}", v);
  // Before a sign-in the supervision pass stops every module but the monitor: one started now
  // would be stopped while it is waited for, and a good version taken for a broken one.
  if (waits_for_sign_in(m)) co_return fmt::format("{} installed, waits for a sign-in", v);

  auto started = co_await rt::blocking([this, &m] { return start(m); });
  if (!started) {
    // A version that cannot even start must not leave the module down for good: with a
    // previous version it goes back as one that does not come up.
    if (!p) co_return fail(started.error());
    err(started.error());
  } else {
    auto ready = wait_ready(m, opt_.ready_secs);
    if (co_await std::move(ready)) co_return fmt::format("{} -> {}", p.value_or("none"), v);
    co_await rt::blocking([this, &x] { stop(x); });
  }
  if (!p) {
    std::string text = fmt::format("{} {} unhealthy", x, v);
    err(text);
    co_return fail(std::move(text));
  }
  auto back = co_await rt::blocking([this, &x, &p] { return set_ptr(dir_, x, "current", *p); });
  if (!back) co_return fail(back.error());
  const Manifest& runs = before ? *before : m;
  put_manifest(runs);
  Result<void> again = co_await rt::blocking([this, &x, &v, &runs] {
    std::error_code ignored;
    fs::remove_all(dir_ / x / v, ignored);
    return start(runs);
  });
  std::string text = fmt::format("{} {} unhealthy, rolled back to {}", x, v, *p);
  if (!again) text += fmt::format(", which did not start: {}", again.error());
  err(text);
  {
    std::lock_guard lock(rolled_mu_);
    rolled_[x] = RolledBack{v, base::ascii_lower(m.sha256), text};
  }
  co_return fail(std::move(text));
}

// ---- The run ----

namespace {

// The rows the run must not leave waiting, and what became of each module it handled.
struct Rows {
  std::set<std::string> watched;
  std::map<std::string, std::optional<std::string>> outcome;  // the error, or none for success
};

void settle(setup::Progress& progress, const Rows& rows) {
  for (const auto& item : progress.view().items) {
    if (item.state != "waiting" || item.id == kChromeRow || !rows.watched.contains(item.id))
      continue;
    auto it = rows.outcome.find(item.id);
    if (it == rows.outcome.end())
      progress.remove(item.id);
    else if (it->second)
      progress.fail(item.id, install_message(*it->second));
    else
      progress.state(item.id, "done");
  }
}

}  // namespace

rt::Task<std::vector<std::string>> run_sync(std::shared_ptr<Manager> manager, SyncEnv env) {
  Manager& mgr = *manager;
  rt::Mutex::Guard run = co_await mgr.sync_lock().lock();
  setup::Progress& progress = *mgr.progress();
  std::vector<std::string> report;

  Rows rows;
  for (const auto& item : progress.view().items)
    if (item.state == "waiting" && item.id != kChromeRow) rows.watched.insert(item.id);

  // After the hub removed this PC nothing is installed or started until it is set up again.
  bool barred = false;
  if (REVOKED.load()) barred = co_await rt::blocking(&starts_barred);
  if (barred) {
    for (const auto& id : rows.watched) rows.outcome[id] = "this PC was removed by the company";
    settle(progress, rows);
    report.emplace_back("sync: skipped, this PC was removed by the company");
    co_return report;
  }

  // Feed.
  auto fetched = co_await rt::blocking(
      [&mgr](const std::string& url) { return mgr.fetch_feed(url); }, env.feed_url);
  if (!fetched) {
    std::string line = fmt::format("feed: {}", fetched.error());
    mgr.err_line(line);
    // Rows a retry put back to waiting would otherwise wait for good.
    for (const auto& id : rows.watched) rows.outcome[id] = fetched.error();
    settle(progress, rows);
    report.push_back(std::move(line));
    co_return report;
  }
  const std::vector<Manifest> feed = std::move(*fetched);
  const std::optional<std::vector<std::string>> assigned =
      env.assigned ? env.assigned() : std::nullopt;
  auto installed_now = [&mgr] { return rt::blocking([&mgr] { return mgr.status(); }); };
  auto current_of = [&mgr](const std::string& id) {
    return rt::blocking([&mgr](const std::string& i) { return mgr.current(i); }, id);
  };

  // An entry is taken up when it is for this PC, not a library and wanted, the set of wanted ids
  // taken afresh for each (an installation can add to it).
  auto is_wanted = [&](const Manifest& m) -> rt::Task<bool> {
    auto installed = co_await installed_now();
    co_return contains(wanted(assigned, env.enabled, installed), m.id);
  };

  // Progress: every download to come is shown before the first begins.
  {
    std::set<std::string> seen;
    for (const Manifest& m : feed) {
      if (!for_this_pc(m) || m.library) continue;
      if (!co_await is_wanted(m)) continue;
      if (!seen.insert(m.id).second) continue;
      for (const auto& need : m.needs) {
        auto has = co_await current_of(need);
        if (has) continue;
        if (const Manifest* dep = first_for_pc(feed, need)) {
          progress.ensure(need, expected_size(*dep));
          rows.watched.insert(need);
        }
      }
      auto cur = co_await current_of(m.id);
      if (!cur || cur->first != m.version) {
        progress.ensure(m.id, expected_size(m));
        rows.watched.insert(m.id);
      }
    }
  }

  // Removal, only on the hub's word.
  if (assigned) {
    auto installed = co_await installed_now();
    const std::vector<std::string> keep = wanted(assigned, env.enabled, installed);
    std::vector<std::string> ids;
    for (const auto& i : installed) ids.push_back(i.id);
    bool removed = false;
    for (const auto& x : to_remove(ids, keep)) {
      bool listed = std::any_of(feed.begin(), feed.end(),
                                [&](const Manifest& m) { return m.id == x && !m.library; });
      if (!listed) continue;
      co_await rt::blocking([&mgr](const std::string& id) { mgr.stop(id); }, x);
      mgr.forget_manifest(x);
      mgr.remove_exit(x);
      co_await rt::blocking(
          [&mgr](const std::string& id) {
            std::error_code ignored;
            fs::remove_all(mgr.dir() / id, ignored);
          },
          x);
      progress.remove(x);
      report.push_back(fmt::format("{}: removed (not assigned)", x));
      removed = true;
    }
    if (removed && env.tick) co_await env.tick();
  }

  // The monitor does not run in check-in mode "none".
  const bool no_monitor = env.mode && env.mode() == "none";
  if (no_monitor) co_await rt::blocking([&mgr] { mgr.stop("monitor"); });

  std::set<std::string> seen;
  for (const Manifest& m : feed) {
    if (!for_this_pc(m) || m.library) continue;
    if (!co_await is_wanted(m)) continue;
    if (!seen.insert(m.id).second) {
      report.push_back(fmt::format("{}: FAILED listed twice in the feed", m.id));
      continue;
    }
    if (no_monitor && m.id == "monitor") continue;
    auto step = mgr.update(m, feed);
    Result<std::string> r = co_await std::move(step);
    if (r) {
      report.push_back(fmt::format("{}: {}", m.id, *r));
      rows.outcome[m.id] = std::nullopt;
    } else {
      report.push_back(fmt::format("{}: FAILED {}", m.id, r.error()));
      rows.outcome[m.id] = r.error();
    }
    if (m.lazy_port)
      rt::spawn([](std::shared_ptr<Manager> owner, Manifest lazy, uint16_t port) -> rt::Task<void> {
        co_await owner->serve_lazy(std::move(lazy), port);
      }(manager, m, env.bridge_port));
  }

  settle(progress, rows);
  co_return report;
}

}  // namespace modules
