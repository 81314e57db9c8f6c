// Round trips through the invoke bridge: the agent's own get_view (the sign-in controller's view,
// answered by the agent's command dispatch) beside a trivial command ("ping", answered at once
// with null) in the same run. A page of the agent's own origin calls the two in turn, one call
// after another, so drift of the machine falls on both alike. The time between two arrivals at
// the handler is one whole round trip of the first call (its answer to the page, the page's next
// call back to the handler). The page's own clock is reported beside it (WebKit coarsens
// performance.now()), and the time the handler itself takes.
//
// Each round runs with a view of its own: "offline" is the idle agent's, "qr" the check-in
// screen's, whose QR code makes it the largest answer the page polls.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "main/app.h"
#include "platform/build.h"
#include "settings/settings.h"
#include "signin/signin.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWarmUp = 100;

// Warm-up, then `calls` pairs of ping and get_view for each view; the page's times per command.
std::string page_js(int calls) {
  return fmt::format(R"JS((async () => {{
  for (const view of ["offline", "qr"]) {{
    await window.__KOR_INVOKE("bench_view", {{ view }});
    const times = {{ ping: [], get_view: [] }};
    for (let i = 0; i < {0} + {1}; i++) {{
      for (const c of ["ping", "get_view"]) {{
        const a = performance.now();
        await window.__KOR_INVOKE(c);
        if (i >= {0}) times[c].push(performance.now() - a);
      }}
    }}
    await window.__KOR_INVOKE("bench_round", {{ times }});
  }}
  await window.__KOR_INVOKE("bench_done");
}})();)JS",
                     kWarmUp, calls);
}

constexpr std::string_view kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>bridge</title>"
    "<script src=\"bench.js\" defer></script></head><body><p>bridge round trips</p></body></html>";

signin::Change view_for(std::string_view name) {
  if (name == "qr") {
    return signin::checkin_qr_shown("483920", "K7Q2", "https://team.orvantis.com/c/483920?t=K7Q2",
                                    "2027-01-04T12:00:00Z");
  }
  return [](signin::View& v) {
    v.phase = signin::kOffline;
    v.message = "No connection to the hub. Trying again\u2026";
  };
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void print(const std::string& what, const std::vector<double>& ms, const char* unit = "ms") {
  double sum = 0;
  for (double x : ms) sum += x;
  std::printf("  %-28s n=%-5zu p50=%8.3f  p99=%8.3f  mean=%8.3f  max=%8.3f %s\n", what.c_str(),
              ms.size(), percentile(ms, 0.50), percentile(ms, 0.99),
              ms.empty() ? 0 : sum / static_cast<double>(ms.size()),
              ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()), unit);
}

struct Arrival {
  std::string command;
  Clock::time_point at;
};

struct Round {
  std::string view;
  size_t answer_bytes = 0;
  std::vector<Arrival> arrivals;
  // The handler's own time per command, the sending of the answer included.
  std::map<std::string, std::vector<double>> handler_us;
  std::map<std::string, std::vector<double>> page_ms;
};

void report(const Round& r) {
  std::map<std::string, std::vector<double>> round_ms;
  // The first 2 * kWarmUp calls warm up; the last call of a round is followed by bench_round.
  for (size_t i = 2 * kWarmUp; i + 1 < r.arrivals.size(); ++i) {
    round_ms[r.arrivals[i].command].push_back(
        std::chrono::duration<double, std::milli>(r.arrivals[i + 1].at - r.arrivals[i].at).count());
  }
  std::printf("view \"%s\" (get_view answers %zu bytes of JSON):\n", r.view.c_str(),
              r.answer_bytes);
  for (const char* c : {"ping", "get_view"}) {
    print(fmt::format("{} round trip (handler)", c), round_ms[c]);
  }
  for (const char* c : {"ping", "get_view"}) {
    auto it = r.page_ms.find(c);
    print(fmt::format("{} round trip (page)", c),
          it == r.page_ms.end() ? std::vector<double>{} : it->second);
  }
  for (const char* c : {"ping", "get_view"}) {
    auto it = r.handler_us.find(c);
    print(fmt::format("{} in the handler", c),
          it == r.handler_us.end() ? std::vector<double>{} : it->second, "us");
  }
  double ping50 = percentile(round_ms["ping"], 0.50),
         view50 = percentile(round_ms["get_view"], 0.50);
  double ping99 = percentile(round_ms["ping"], 0.99),
         view99 = percentile(round_ms["get_view"], 0.99);
  if (ping50 > 0 && ping99 > 0) {
    double ratio = view99 / ping99;
    // On a busy machine the top 1% of either is mostly the scheduler's; the p50 ratio says what
    // the answer itself costs.
    std::printf("  p99 get_view / ping: %.2fx   (goal <= 1.1x: %s); p50: %.2fx\n", ratio,
                ratio <= 1.1 ? "met" : "MISSED", view50 / ping50);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : 1000;
  if (calls < 1) calls = 1000;
  const std::string js = page_js(calls);

  // The agent's own state and command dispatch, without its background tasks or windows.
  auto app = agent::build_app(settings::defaults());
  auto ctl = std::make_shared<signin::Ctl>(signin::Hooks{}, app->settings, std::nullopt,
                                           build::version(), signin::kOffline, "qr");
  {
    std::lock_guard lock(app->ctl_mu);
    app->ctl_slot = ctl;
  }

  std::vector<Round> rounds;
  shell::Shell* sh = nullptr;

  shell::Config cfg;
  cfg.assets = [&](std::string_view path) -> std::optional<shell::Asset> {
    if (path == "bench.html") return shell::Asset{kPage, "text/html; charset=utf-8"};
    if (path == "bench.js") return shell::Asset{js, "text/javascript"};
    return std::nullopt;
  };
  cfg.on_command = [&](shell::Message m) {
    if (m.command == "ping") {
      auto at = Clock::now();
      rounds.back().arrivals.push_back({m.command, at});
      m.resolver.resolve(nullptr);
      rounds.back().handler_us["ping"].push_back(
          std::chrono::duration<double, std::micro>(Clock::now() - at).count());
      return true;
    }
    if (m.command == "get_view") {
      auto at = Clock::now();
      rounds.back().arrivals.push_back({m.command, at});
      bool handled = agent::dispatch_command(app, *sh, std::move(m));
      rounds.back().handler_us["get_view"].push_back(
          std::chrono::duration<double, std::micro>(Clock::now() - at).count());
      return handled;
    }
    if (m.command == "bench_view") {
      std::string name = m.args.value("view", "offline");
      ctl->set(view_for(name));
      rounds.push_back(Round{.view = name});
      rounds.back().answer_bytes = signin::view_text(ctl->view()).size();
      m.resolver.resolve(nullptr);
      return true;
    }
    if (m.command == "bench_round") {
      for (const auto& [c, list] : m.args["times"].items())
        for (const auto& t : list) rounds.back().page_ms[c].push_back(t.get<double>());
      m.resolver.resolve(nullptr);
      return true;
    }
    if (m.command == "bench_done") {
      m.resolver.resolve(nullptr);
      sh->exit(0);
      return true;
    }
    return false;
  };
  auto made = shell::Shell::create(std::move(cfg));
  if (!made) {
    std::fprintf(stderr, "bench_bridge: %s\n", made.error().c_str());
    return 1;
  }
  sh = made->get();
  shell::WindowConfig wc;
  wc.label = "bench";
  wc.url = shell::page_url("bench.html");
  wc.title = "bridge";
  if (auto r = sh->create_window(std::move(wc)); !r) {
    std::fprintf(stderr, "bench_bridge: %s\n", r.error().c_str());
    return 1;
  }
  sh->run();

  std::printf("bridge round trips, %d calls of each command per view after %d of warm-up\n", calls,
              kWarmUp);
  for (const Round& r : rounds) report(r);
  std::fflush(stdout);
  // Nothing to tear down: the process ends here, as the agent does.
  std::_Exit(0);
}
