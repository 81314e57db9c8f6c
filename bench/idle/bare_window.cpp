// The floor for the agent's idle cost: one window on the same window shell, the size of the
// check-in window, showing a trivial page of the agent's own origin whose script (a separate
// asset, as the page policy allows no inline script) polls through the invoke bridge once a
// second. With "--calls 2" (the default) a poll is what the check-in page's is: get_setup, then,
// once it has answered, get_view; the answers are an idle agent's own (the same keys and sizes:
// no setup running, the view offline). With "--calls 1" a poll is one get_view. The handler
// answers at once. Runs until killed.
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/shell.h"

namespace {

constexpr std::string_view kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>idle</title>"
    "<script src=\"bare.js\" defer></script></head>"
    "<body><p>Idle floor: the bridge calls of one poll a second.</p></body></html>";

// The poll of the check-in page without its drawing; an error is kept quiet, as a poll's would be.
constexpr std::string_view kTwoCalls =
    "'use strict';\n"
    "window.setInterval(async () => {\n"
    "  try { await window.__KOR_INVOKE('get_setup', {}); } catch (e) {}\n"
    "  try { await window.__KOR_INVOKE('get_view', {}); } catch (e) {}\n"
    "}, 1000);\n";

constexpr std::string_view kOneCall =
    "'use strict';\n"
    "window.setInterval(() => {\n"
    "  window.__KOR_INVOKE('get_view', {}).catch(() => {});\n"
    "}, 1000);\n";

// The answers of an idle agent without a network: nothing to set up, the view offline.
constexpr std::string_view kSetup =
    R"({"items":[],"active":false,"failed":false,"pct":0,"eta_secs":null,"speed_bps":0})";
constexpr std::string_view kView =
    R"({"pair_number":"","asked":"","note":"","phase":"offline","message":"","code":"","url":"",)"
    R"("qr_svg":"","person":"","expires_at":"","version":"0.2.17","mode":"qr","update":"",)"
    R"("short":"","head":"","monitor":false,"monitor_who":"","monitor_off":false,"typed":"",)"
    R"("can_start_monitor":false,"gate_failed":false,"gate_busy":false,"gate_known":false,)"
    R"("gate_wait":false,"gate_note":"","gate_reason":"","gate_ask_note":"","monitor_msg":"",)"
    R"("modules":[]})";

}  // namespace

int main(int argc, char** argv) {
  int calls = 2;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--calls") == 0 && i + 1 < argc &&
        (std::strcmp(argv[i + 1], "1") == 0 || std::strcmp(argv[i + 1], "2") == 0)) {
      calls = argv[++i][0] - '0';
    } else {
      std::fprintf(stderr, "usage: bench_bare_window [--calls 1|2]\n");
      return 2;
    }
  }
  const std::string_view script = calls == 1 ? kOneCall : kTwoCalls;
  const nlohmann::json setup = nlohmann::json::parse(kSetup);
  const nlohmann::json view = nlohmann::json::parse(kView);

  shell::Config cfg;
  cfg.assets = [script](std::string_view path) -> std::optional<shell::Asset> {
    if (path == "bare.html") return shell::Asset{kPage, "text/html; charset=utf-8"};
    if (path == "bare.js") return shell::Asset{script, "text/javascript"};
    return std::nullopt;
  };
  cfg.on_command = [&](shell::Message m) {
    if (m.command == "get_setup") {
      m.resolver.resolve(setup);
    } else if (m.command == "get_view") {
      m.resolver.resolve(view);
    } else {
      return false;
    }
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
