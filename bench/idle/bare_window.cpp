// The floor for the agent's idle cost: one window on the same window shell, the size of the
// check-in window, showing a trivial page of the agent's own origin whose script (a separate
// asset, as the page policy allows no inline script) calls "ping" through the invoke bridge once a
// second. The handler answers {} at once. Runs until killed.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "platform/shell/shell.h"

namespace {

constexpr std::string_view kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>idle</title>"
    "<script src=\"bare.js\" defer></script></head>"
    "<body><p>Idle floor: one call a second.</p></body></html>";

// One call a second, like the check-in page's poll; an error is kept quiet, as a poll would.
constexpr std::string_view kScript =
    "'use strict';\n"
    "window.setInterval(() => {\n"
    "  window.__KOR_INVOKE('ping', {}).catch(() => {});\n"
    "}, 1000);\n";

}  // namespace

int main() {
  shell::Config cfg;
  cfg.assets = [](std::string_view path) -> std::optional<shell::Asset> {
    if (path == "bare.html") return shell::Asset{kPage, "text/html; charset=utf-8"};
    if (path == "bare.js") return shell::Asset{kScript, "text/javascript"};
    return std::nullopt;
  };
  cfg.on_command = [](shell::Message m) {
    if (m.command != "ping") return false;
    m.resolver.resolve(nlohmann::json::object());
    return true;
  };
  auto made = shell::Shell::create(std::move(cfg));
  if (!made) {
    std::fprintf(stderr, "bench_bare_window: %s\n", made.error().c_str());
    return 1;
  }
  shell::Shell& sh = **made;
  shell::WindowConfig wc;
  wc.label = "bare";
  wc.url = shell::page_url("bare.html");
  wc.title = "idle floor";
  wc.width = 1100;
  wc.height = 720;
  if (auto r = sh.create_window(std::move(wc)); !r) {
    std::fprintf(stderr, "bench_bare_window: %s\n", r.error().c_str());
    return 1;
  }
  return sh.run();
}
