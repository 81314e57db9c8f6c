// For tests of the agent on the real window shell: the agent's state and its shell, set up as at
// start (without the background tasks), with the check-in page served.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "main/app.h"
#include "platform/shell/shell.h"
#include "settings/settings.h"

namespace testsupport {

// Builds the App from cfg and its Shell, runs the setup hook and waits (up to 60 s) until the
// check-in window's page has loaded. handle is the shell pointer the shell's handlers read; it
// must outlive the shell. Fails the test (fatally) on any step; app and sh are set as far as
// they got.
inline void open_agent(settings::Settings cfg, std::shared_ptr<agent::App>& app,
                       std::unique_ptr<shell::Shell>& sh, shell::Shell*& handle) {
  app = agent::build_app(std::move(cfg));
  auto made = shell::Shell::create(agent::shell_config(app, &handle));
  ASSERT_TRUE(made) << made.error();
  sh = std::move(*made);
  handle = sh.get();
  auto ok = agent::setup_app(*sh, app, {"/x/orvantis-agent"}, /*start_tasks=*/false);
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_TRUE(
      sh->pump_until([&] { return sh->has_window("checkin") && sh->page_status("checkin") == 200; },
                     std::chrono::seconds(60)));
}

// Runs body as an async function in the window's page while the main loop runs, and gives the
// JSON of its value, or "no answer" when none came within limit.
inline Result<nlohmann::json> page_eval(shell::Shell& sh, const std::string& label,
                                        const std::string& body,
                                        std::chrono::seconds limit = std::chrono::seconds(60)) {
  std::optional<Result<nlohmann::json>> out;
  sh.evaluate(label, body, [&](Result<nlohmann::json> r) { out = std::move(r); });
  if (!sh.pump_until([&] { return out.has_value(); }, limit)) return fail("no answer");
  return *out;
}

// Calls a command from the check-in page as the page does: {"ok": answer} or {"err": text}; null
// (and a failed expectation) when the page gave nothing back.
inline nlohmann::json page_invoke(shell::Shell& sh, const std::string& command,
                                  const nlohmann::json& args = nlohmann::json::object()) {
  auto r =
      page_eval(sh, "checkin",
                "try { return {ok: await window.__KOR_INVOKE(" + nlohmann::json(command).dump() +
                    ", " + args.dump() + ")}; } catch (e) { return {err: String(e)}; }");
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? *r : nlohmann::json();
}

}  // namespace testsupport
