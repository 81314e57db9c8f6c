// Round-trip latency of a trivial command through the invoke bridge: a page of the agent's own
// origin awaits get_view again and again; the handler answers at once with an object the size of
// the sign-in view. Calls run one after another, so the time between two arrivals at the handler
// is one whole round trip (answer to the page, the page's next call back to the handler). The
// page's own clock is reported beside it (WebKit coarsens performance.now()).
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/shell.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWarmUp = 100;

const std::string& page_js(int calls) {
  static const std::string js = fmt::format(R"JS((async () => {{
  const times = [];
  for (let i = 0; i < {0} + {1}; i++) {{
    const a = performance.now();
    await window.__KOR_INVOKE("get_view");
    if (i >= {0}) times.push(performance.now() - a);
  }}
  await window.__KOR_INVOKE("done", {{ times }});
}})();)JS",
                                            kWarmUp, calls);
  return js;
}

constexpr std::string_view kPage =
    "<!doctype html><html><body><p>bridge round trips</p>"
    "<script src=\"bench.js\"></script></body></html>";

// A sign-in view's worth of keys.
nlohmann::json view() {
  nlohmann::json v = nlohmann::json::object();
  v["phase"] = "signed_in";
  v["mode"] = "qr";
  v["person"] = "Ana Lima";
  v["update"] = "";
  v["modules"] = {"monitor", "sync"};
  for (int i = 0; v.size() < 29; ++i) v[fmt::format("field_{}", i)] = fmt::format("value {}", i);
  return v;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void print(const char* what, const std::vector<double>& ms) {
  double sum = 0;
  for (double x : ms) sum += x;
  std::printf("%-26s n=%zu  p50=%.3f ms  p99=%.3f ms  mean=%.3f ms  max=%.3f ms\n", what, ms.size(),
              percentile(ms, 0.50), percentile(ms, 0.99),
              ms.empty() ? 0 : sum / static_cast<double>(ms.size()),
              ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()));
}

}  // namespace

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : 1000;
  if (calls < 1) calls = 1000;
  const std::string js = page_js(calls);
  const nlohmann::json answer = view();

  std::vector<Clock::time_point> arrivals;
  arrivals.reserve(static_cast<size_t>(kWarmUp + calls));
  std::vector<double> page_ms;
  shell::Shell* sh = nullptr;

  shell::Config cfg;
  cfg.assets = [&](std::string_view path) -> std::optional<shell::Asset> {
    if (path == "bench.html") return shell::Asset{kPage, "text/html; charset=utf-8"};
    if (path == "bench.js") return shell::Asset{js, "text/javascript"};
    return std::nullopt;
  };
  cfg.on_command = [&](shell::Message m) {
    if (m.command == "get_view") {
      arrivals.push_back(Clock::now());
      m.resolver.resolve(answer);
      return true;
    }
    if (m.command == "done") {
      for (const auto& t : m.args["times"]) page_ms.push_back(t.get<double>());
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

  std::vector<double> round_ms;
  for (size_t i = kWarmUp + 1; i < arrivals.size(); ++i)
    round_ms.push_back(
        std::chrono::duration<double, std::milli>(arrivals[i] - arrivals[i - 1]).count());
  print("round trip (handler)", round_ms);
  print("round trip (page clock)", page_ms);
  std::fflush(stdout);
  // Nothing to tear down: the process ends here, as the agent does.
  std::_Exit(0);
}
