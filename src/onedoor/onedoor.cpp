#include "onedoor/onedoor.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <future>
#include <system_error>
#include <thread>

#include "browser/browser.h"
#include "info/info.h"
#include "modules/modules.h"
#include "platform/base/base.h"
#include "platform/shell/shell.h"
#include "platform/testhooks.h"
#include "settings/settings.h"
#include "store/store.h"

namespace onedoor {

signin::Guarded<std::optional<nlohmann::json>> PROFILE;
std::atomic<bool> COMPANY_KNOWN{false};
std::atomic<bool> PERSONAL{false};

void set_ownership(const std::optional<std::string>& ownership) {
  if (!ownership) {
    PERSONAL = false;
    return;
  }
  PERSONAL = *ownership == "personal";
  COMPANY_KNOWN = *ownership == "company";
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Off:
      return "Off";
    case Level::L2:
      return "L2";
    case Level::L1:
      break;
  }
  return "L1";
}

namespace {

Level level_of(const nlohmann::json& v) {
  if (v.is_string()) {
    std::string s = base::ascii_lower(v.get_ref<const std::string&>());
    if (s == "off" || s == "0" || s == "level0") return Level::Off;
    if (s == "2" || s == "l2" || s == "level2") return Level::L2;
    return Level::L1;
  }
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0)) {
    int64_t n = v.get<int64_t>();
    if (n == 0) return Level::Off;
    if (n == 2) return Level::L2;
  }
  return Level::L1;
}

}  // namespace

Policy policy_of(const std::optional<nlohmann::json>& profile, bool personal) {
  Policy p;
  p.keep_monitor_at_check_out = !personal;
  if (!profile || !profile->is_object()) return p;
  auto controls = profile->find("controls");
  if (controls == profile->end() || !controls->is_object()) return p;
  const nlohmann::json& c = *controls;
  if (auto it = c.find("level"); it != c.end()) p.level = level_of(*it);
  if (auto m = c.find("monitor"); m != c.end() && m->is_object()) {
    if (auto after = m->find("afterCheckout"); after != m->end() && after->is_string())
      p.keep_monitor_at_check_out =
          base::ascii_lower(after->get_ref<const std::string&>()) != "stop";
  }
  if (auto it = c.find("closeProfiles"); it != c.end() && it->is_boolean() && !it->get<bool>())
    p.close_profiles = false;
  if (auto it = c.find("chromeEnroll"); it != c.end() && it->is_boolean() && it->get<bool>())
    p.chrome_enroll = true;
  return p;
}

Policy policy() {
  return PROFILE.with(
      [](const std::optional<nlohmann::json>& profile) { return policy_of(profile, PERSONAL); });
}

// ---- Reading the process list ------------------------------------------------------------------

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view kBlanks = " \t\r\n\v\f";
constexpr std::string_view kDataDirFlag = "--user-data-dir=";

std::string_view trim_blanks(std::string_view s) {
  size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kBlanks);
  return s.substr(b, e - b + 1);
}

// 2 to 2^31-1: 0 and 1 (the system's first process) and anything that would be taken as a
// group or as "every process" once signed are never signalled.
bool usable_pid(uint64_t n) {
  return n >= 2 && n <= 0x7fffffffULL;
}

std::optional<pid_t> pid_of(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (!usable_pid(n)) return std::nullopt;
  return static_cast<pid_t>(n);
}

// Calls f(pid, command) for every line that has a usable pid and a command.
template <typename F>
void each_process(std::string_view listing, F&& f) {
  while (!listing.empty()) {
    size_t nl = listing.find('\n');
    std::string_view line = listing.substr(0, nl);
    listing = nl == std::string_view::npos ? std::string_view{} : listing.substr(nl + 1);
    line = trim_blanks(line);
    size_t gap = line.find_first_of(kBlanks);
    if (gap == std::string_view::npos) continue;
    auto pid = pid_of(line.substr(0, gap));
    if (!pid) continue;
    f(*pid, line.substr(gap + 1));
  }
}

std::string_view exe_part(std::string_view command) {
  return command.substr(0, command.find(" --"));
}

}  // namespace

std::vector<pid_t> orbita_pids(std::string_view listing, std::string_view marker) {
  std::vector<pid_t> out;
  each_process(listing, [&](pid_t pid, std::string_view raw) {
    std::string command = base::ascii_lower(raw);
    for (char& ch : command)
      if (ch == '\\') ch = '/';
    std::string_view cmd = command;
    if (exe_part(cmd).find(marker) == std::string_view::npos) return;
    size_t flag = cmd.find(kDataDirFlag);
    if (flag == std::string_view::npos) return;
    std::string_view dir = cmd.substr(flag + kDataDirFlag.size());
    dir = dir.substr(0, dir.find(kDataDirFlag));
    dir = dir.substr(0, dir.find(" --"));
    if (dir.find("gologin") != std::string_view::npos) out.push_back(pid);
  });
  return out;
}

std::vector<pid_t> work_chrome_pids(std::string_view listing,
                                    const std::vector<std::string>& folders) {
  std::vector<std::string> wanted;
  for (const auto& f : folders) wanted.push_back(std::string(kDataDirFlag) + base::ascii_lower(f));
  std::vector<pid_t> out;
  each_process(listing, [&](pid_t pid, std::string_view raw) {
    std::string command = base::ascii_lower(raw);
    std::string_view cmd = command;
    if (exe_part(cmd).find("chrome") == std::string_view::npos) return;
    for (const auto& w : wanted) {
      size_t at = cmd.find(w);
      if (at == std::string_view::npos) continue;
      size_t after = at + w.size();
      if (after == cmd.size() || cmd[after] == ' ' || cmd[after] == '"') {
        out.push_back(pid);
        return;
      }
    }
  });
  return out;
}

// ---- Ending processes --------------------------------------------------------------------------

namespace {

bool zombie(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text;
  if (!std::getline(stat, text)) return false;
  size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

bool alive(pid_t pid) {
  return ::kill(pid, 0) == 0 && !zombie(pid);
}

bool none_alive(const std::vector<pid_t>& pids) {
  for (pid_t p : pids)
    if (alive(p)) return false;
  return true;
}

bool ended_within(const std::vector<pid_t>& pids, int checks, std::chrono::milliseconds step) {
  for (int i = 0; i < checks; ++i) {
    if (none_alive(pids)) return true;
    std::this_thread::sleep_for(step);
  }
  return false;
}

}  // namespace

bool quit_all(const std::vector<pid_t>& pids, std::chrono::milliseconds step) {
  std::vector<pid_t> targets;
  const pid_t self = ::getpid();
  for (pid_t p : pids)
    if (p != self && p > 0 && usable_pid(static_cast<uint64_t>(p))) targets.push_back(p);
  if (targets.empty()) return true;
  for (pid_t p : targets) ::kill(p, SIGTERM);
  if (ended_within(targets, 50, step)) return true;
  for (pid_t p : targets)
    if (alive(p)) ::kill(p, SIGKILL);
  return ended_within(targets, 30, step);
}

bool quit_all(const std::vector<pid_t>& pids) {
  return quit_all(pids, std::chrono::milliseconds(100));
}

// ---- The profiles agent ------------------------------------------------------------------------

std::optional<std::vector<std::string>> orbita_ids_of(std::string_view body) {
  json j = json::parse(base::utf8_lossy(body), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  std::vector<std::string> ids;
  if (!j.is_object()) return ids;
  auto sessions = j.find("sessions");
  if (sessions == j.end() || !sessions->is_array()) return ids;
  for (const auto& s : *sessions) {
    if (!s.is_object()) continue;
    auto id = s.find("profileId");
    if (id != s.end() && id->is_string()) ids.push_back(id->get<std::string>());
  }
  return ids;
}

namespace {

http::Request agent_request(uint16_t port, std::string_view path, std::chrono::milliseconds limit) {
  http::Request r;
  r.url = fmt::format("http://127.0.0.1:{}{}", port, path);
  r.connect_timeout = limit;
  r.total_timeout = limit;
  return r;
}

std::string outcome_text(const http::Outcome& o) {
  if (o) return fmt::format("answer {}", o->status);
  return fmt::format("failed ({})", o.error().text);
}

void log_to(const Deps& d, const std::string& line) {
  if (d.log) d.log(line);
}

std::string ps_listing(const Deps& d) {
  return d.ps ? d.ps() : std::string();
}

bool quit(const Deps& d, const std::vector<pid_t>& pids) {
  return d.quit ? d.quit(pids) : quit_all(pids);
}

}  // namespace

std::optional<std::vector<std::string>> agent_orbita_ids(const http::Client& client, uint16_t port,
                                                         std::chrono::milliseconds limit) {
  auto reply = client.send(agent_request(port, "/session/status", limit));
  if (!reply) return std::nullopt;
  return orbita_ids_of(reply->body);
}

void close_orbita_profiles(const Deps& d) {
  http::Options opt;
  opt.protocols = "http";
  opt.connect_timeout = d.agent_timeout;
  opt.total_timeout = d.agent_timeout;
  opt.pool = 1;
  const http::Client client(opt);

  if (auto ids = agent_orbita_ids(client, d.agent_port, d.agent_timeout)) {
    if (ids->empty()) {
      log_to(d, "one door: agent answers, no Orbita session open");
      return;
    }
    for (const auto& id : *ids) {
      http::Request save = agent_request(d.agent_port, "/session/save-cookies", d.agent_timeout);
      save.method = "POST";
      save.headers = {{"content-type", "application/json"}};
      nlohmann::ordered_json sb{{"profileId", id}};
      save.body = sb.dump(-1, ' ', false, json::error_handler_t::replace);
      log_to(d, fmt::format("one door: Orbita cookie save through the agent: {}",
                            outcome_text(client.send(save))));

      http::Request stop = agent_request(d.agent_port, "/session/stop", d.agent_timeout);
      stop.method = "POST";
      stop.headers = {{"content-type", "application/json"}};
      nlohmann::ordered_json tb{{"engine", "orbita"}, {"profileId", id}};
      stop.body = tb.dump(-1, ' ', false, json::error_handler_t::replace);
      log_to(d, fmt::format("one door: Orbita profile stop through the agent: {}",
                            outcome_text(client.send(stop))));
    }
    return;
  }

  auto pids = orbita_pids(ps_listing(d), d.orbita_marker);
  if (pids.empty()) return;
  log_to(d, fmt::format("one door: no agent answers, closing {} Orbita process(es) directly",
                        pids.size()));
  if (!quit(d, pids)) log_to(d, "one door: an Orbita process did not end");
}

// ---- Work data ---------------------------------------------------------------------------------

namespace {

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

}  // namespace

void wipe_work_data(const Deps& d) {
  const fs::path& w = d.work_dir;
  if (!w.empty()) {
    auto pids = work_chrome_pids(ps_listing(d), {w.string()});
    if (!pids.empty()) {
      log_to(d, fmt::format("one door: closing {} Work Chrome process(es)", pids.size()));
      if (!quit(d, pids)) log_to(d, "one door: a Work Chrome process did not end");
    }
    if (present(w)) {
      // remove_all removes a link, never what it points at, at the top and inside.
      std::error_code ec;
      fs::remove_all(w, ec);
      if (ec)
        log_to(d, fmt::format("one door: Work Chrome data only partly removed: {}: {}", w.string(),
                              ec.message()));
      else
        log_to(d, "one door: Work Chrome data removed");
    }
  }
  if (d.data_dir.empty()) return;
  if (const fs::path sync = d.data_dir / "data" / "sync"; present(sync)) {
    std::error_code ec;
    fs::remove_all(sync, ec);
    log_to(d, "one door: Profiles data removed");
  }
  // The work windows' website data kept in folders of their own.
  if (const fs::path stores = d.data_dir / "work-window"; present(stores)) {
    std::error_code ec;
    fs::remove_all(stores, ec);
    if (ec)
      log_to(d, fmt::format("one door: work window data only partly removed: {}", ec.message()));
    else
      log_to(d, "one door: work window data removed");
  }
}

// ---- The clean-up ------------------------------------------------------------------------------

namespace {

// Runs one step; a step that throws is logged and the next one runs.
template <typename F>
void step(const Deps& d, std::string_view name, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    log_to(d, fmt::format("one door: {} failed: {}", name, e.what()));
  } catch (...) {
    log_to(d, fmt::format("one door: {} failed", name));
  }
}

struct LibraryClose {
  void operator()(void* h) const {
    if (h) ::dlclose(h);
  }
};

void lock_screen(const Deps& d) {
  std::unique_ptr<void, LibraryClose> lib;
  if (!d.lock_library.empty()) lib.reset(::dlopen(d.lock_library.c_str(), RTLD_LAZY));
  void* sym = lib ? ::dlsym(lib.get(), std::string(kLockFunction).c_str()) : nullptr;
  if (!sym) {
    log_to(d, "one door: lock screen not available");
    return;
  }
  reinterpret_cast<void (*)()>(sym)();
  log_to(d, "one door: screen locked");
}

}  // namespace

void on_sign_out(bool checked_out, const Deps& d) {
  // The bridge starts nothing while the clean-up runs, so the profiles are found and ended here
  // rather than in a module started afresh by the clean-up's own questions.
  struct Paused {
    Paused() { modules::BRIDGE_PAUSED = true; }
    ~Paused() { modules::BRIDGE_PAUSED = false; }
  } paused;
  const Policy p = d.policy ? d.policy() : policy();
  const bool off = p.level == Level::Off;
  log_to(d, fmt::format("one door: {} -> level {}", checked_out ? "check-out" : "sign-out",
                        level_name(p.level)));

  step(d, "module stop", [&] {
    std::vector<std::string> ids;
    if (d.running_modules) ids = d.running_modules();
    for (const auto& id : ids) {
      if (id == "monitor" || !d.stop_module) continue;
      step(d, "module stop", [&] { d.stop_module(id); });
    }
  });

  const bool personal = d.personal ? d.personal() : PERSONAL.load();
  if (!off && p.close_profiles && !personal) step(d, "Orbita", [&] { close_orbita_profiles(d); });

  if (d.close_windows) step(d, "windows", [&] { d.close_windows(!off); });

  if (d.store_del)
    for (const char* key : {"refresh_token", "identity"})
      step(d, "store", [&] { d.store_del(key); });

  if (!off) step(d, "work data", [&] { wipe_work_data(d); });

  if (checked_out && !p.keep_monitor_at_check_out) {
    modules::MONITOR_HELD = true;
    if (d.stop_module) step(d, "module stop", [&] { d.stop_module("monitor"); });
  }

  if (p.level == Level::L2) step(d, "screen lock", [&] { lock_screen(d); });
}

// ---- The real parts ----------------------------------------------------------------------------

namespace {

void stderr_line(const std::string& line) {
  std::string out = line + "\n";
  std::fputs(out.c_str(), stderr);
}

// Every window but the check-in window: its website data cleared when asked (the clear waited
// for), then destroyed; done follows once all are gone. Runs on the main thread.
void close_windows_now(shell::Shell& sh, bool clear, std::function<void()> done) {
  std::vector<std::string> labels = sh.window_labels();
  std::erase(labels, std::string("checkin"));
  auto left = std::make_shared<size_t>(labels.size());
  if (labels.empty()) {
    done();
    return;
  }
  auto closed = [&sh, left, done](const std::string& label) {
    (void)sh.close_window(label);
    if (--*left == 0) done();
  };
  for (const auto& label : labels) {
    if (!clear) {
      closed(label);
      continue;
    }
    sh.clear_website_data(label, [closed, label](Result<void>) { closed(label); });
  }
}

}  // namespace

Deps real_deps(std::shared_ptr<modules::Manager> manager, shell::Shell* sh) {
  Deps d;
  d.log = &stderr_line;
  d.policy = [] { return policy(); };
  d.personal = [] { return PERSONAL.load(); };
  if (manager) {
    d.running_modules = [manager] { return manager->running_ids(); };
    d.stop_module = [manager](const std::string& id) { manager->stop(id); };
  }
  if (sh) {
    d.close_windows = [sh](bool clear) {
      // A main loop that no longer runs (the agent is quitting) must not hold the sign-out.
      constexpr auto kLimit = std::chrono::seconds(30);
      if (sh->on_main_thread()) {
        // Shared with the callback, which may come after the limit, when this frame is gone.
        auto finished = std::make_shared<bool>(false);
        close_windows_now(*sh, clear, [finished] { *finished = true; });
        if (!sh->pump_until([finished] { return *finished; }, kLimit))
          stderr_line("one door: the windows did not answer");
        return;
      }
      auto done = std::make_shared<std::promise<void>>();
      auto finished = done->get_future();
      sh->post([sh, clear, done] { close_windows_now(*sh, clear, [done] { done->set_value(); }); });
      if (finished.wait_for(kLimit) != std::future_status::ready)
        stderr_line("one door: the windows did not answer");
    };
  }
  d.store_del = [](const std::string& key) { store::del(key); };
  d.ps = [] { return info::run("ps", {"-axww", "-o", "pid=,command="}).value_or(std::string()); };
  d.quit = [](const std::vector<pid_t>& pids) { return quit_all(pids); };
  d.work_dir = browser::work_dir();
  d.data_dir = settings::data_dir();
  d.lock_library = testhooks::sys_path(std::string(kLockLibrary));
  return d;
}

void wipe_work_data() {
  wipe_work_data(real_deps(nullptr, nullptr));
}

}  // namespace onedoor
