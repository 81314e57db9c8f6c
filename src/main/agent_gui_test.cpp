// The agent's setup hook, check-in window, tray and commands on the real window shell, under a
// private X server and session bus.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "fakehub/fakehub.h"
#include "hub/device.h"
#include "main/app.h"
#include "platform/testhooks.h"
#include "settings/settings.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

class AgentGui : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kor-agentgui-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("KOR_DATA_DIR", (dir_ / "data").c_str(), 1);
    setenv("KOR_STORE_FILE", (dir_ / "store").c_str(), 1);
    auto cfg = settings::defaults();
    // Nothing here may leave this machine: the hub's name is pinned to a closed local port.
    setenv("KOR_TEST_RESOLVE", "team.orvantis.com:443:127.0.0.1", 1);
    app_ = agent::build_app(cfg);
    auto made = shell::Shell::create(agent::shell_config(app_, &handle_));
    ASSERT_TRUE(made) << made.error();
    sh_ = std::move(*made);
    handle_ = sh_.get();
    auto ok = agent::setup_app(*sh_, app_, {"/x/orvantis-agent"}, /*start_tasks=*/false);
    ASSERT_TRUE(ok) << ok.error();
    ASSERT_TRUE(sh_->pump_until(
        [&] { return sh_->has_window("checkin") && sh_->page_status("checkin") == 200; }, 60s));
    // The page's own first poll has had time to reach the bridge.
    ASSERT_TRUE(eval("return document.readyState").has_value());
  }
  void TearDown() override {
    sh_.reset();
    fs::remove_all(dir_);
  }

  Result<json> eval(const std::string& body) {
    std::optional<Result<json>> out;
    sh_->evaluate("checkin", body, [&](Result<json> r) { out = std::move(r); });
    if (!sh_->pump_until([&] { return out.has_value(); }, 60s)) return fail("no answer");
    return *out;
  }

  // Calls a command from the page: {"ok": answer} or {"err": text}.
  json invoke(const std::string& command, const json& args = json::object()) {
    auto r = eval("try { return {ok: await window.__KOR_INVOKE(" + json(command).dump() + ", " +
                  args.dump() + ")}; } catch (e) { return {err: String(e)}; }");
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : json();
  }

  fs::path dir_;
  std::shared_ptr<agent::App> app_;
  shell::Shell* handle_ = nullptr;
  std::unique_ptr<shell::Shell> sh_;
};

}  // namespace

TEST_F(AgentGui, SetupOpensTheCheckinWindowAndBuildsTheTray) {
  EXPECT_EQ(sh_->window_url("checkin"), shell::page_url("app.html"));
  EXPECT_EQ(sh_->activation_policy(), shell::ActivationPolicy::regular);
  auto menu = sh_->tray_menu("main");
  ASSERT_TRUE(menu);
  agent::TrayInput in{.view = agent::ctl(*app_)->view(), .shell = true};
  auto want = agent::tray_menu(in);
  ASSERT_EQ(menu->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ((*menu)[i].label, want[i].label) << i;
  EXPECT_EQ(sh_->tray_tooltip("main"), "Team: Connecting…");

  // The page draws the live view through the real bridge, and follows it when it changes.
  auto shows = [&](const std::string& text) {
    return sh_->pump_until(
        [&] {
          auto body = eval("return document.body.innerText");
          return body && body->is_string() &&
                 body->get<std::string>().find(text) != std::string::npos;
        },
        30s);
  };
  EXPECT_TRUE(shows("This window updates by itself."));
  agent::ctl(*app_)->show(signin::kNotEnrolled, "");
  EXPECT_TRUE(shows("Welcome to ORVANTIS Team"));

  // Opening again only brings the same window forward.
  agent::open_checkin(*sh_);
  EXPECT_EQ(sh_->window_labels().size(), 1u);

  if (const char* out = std::getenv("KOR_ARTIFACTS")) {
    fs::create_directories(out);
    std::optional<Result<void>> shot;
    sh_->snapshot("checkin", fs::path(out) / "checkin-window.png",
                  [&](Result<void> r) { shot = r; });
    ASSERT_TRUE(sh_->pump_until([&] { return shot.has_value(); }, 30s));
    EXPECT_TRUE(*shot) << shot->error();
  }
}

TEST_F(AgentGui, CommandsAnswerThroughTheRealBridge) {
  auto view = invoke("get_view");
  ASSERT_TRUE(view.contains("ok")) << view.dump();
  EXPECT_EQ(view["ok"]["phase"], "offline");
  EXPECT_EQ(view["ok"]["version"], "0.2.17");

  EXPECT_EQ(invoke("Get_view")["err"], "unknown command: Get_view");
  EXPECT_EQ(invoke("get_view ")["err"], "unknown command: get_view ");

  // Arguments that are missing or not texts never reach the controller.
  for (const json& args : {json::object(), json{{"pin", 123456}}, json{{"PIN", "123456"}}}) {
    auto r = invoke("pin_signin", args);
    ASSERT_TRUE(r.contains("err")) << args.dump();
    EXPECT_NE(r["err"].get<std::string>().find("pin"), std::string::npos);
  }
  // A task command answers from the run time; PIN sign-in is not built yet and says so.
  auto pin = invoke("pin_signin", {{"pin", "123456"}});
  ASSERT_TRUE(pin.contains("ok")) << pin.dump();
  EXPECT_FALSE(pin["ok"].get<std::string>().empty());

  EXPECT_EQ(invoke("open_win_settings", {{"which", "wifi"}})["ok"], false);
  EXPECT_TRUE(invoke("open_win_settings", {{"which", nullptr}}).contains("err"));

  auto setup = invoke("get_setup");
  ASSERT_TRUE(setup.contains("ok")) << setup.dump();
  EXPECT_EQ(setup["ok"]["items"], json::array());
  EXPECT_EQ(setup["ok"]["active"], false);

  EXPECT_EQ(invoke("cancel_pair")["ok"], nullptr);
  EXPECT_TRUE(invoke("install_update").contains("err"));
  auto big = json::object();
  big["code"] = std::string(1 << 20, 'x');
  EXPECT_TRUE(invoke("recover", big).contains("ok"));
}

TEST_F(AgentGui, TaskCommandsLeaveTheMessageThreadFree) {
  // A hub that takes its time over the check-out, and a device that talks to it.
  fakehub::Hub hub;
  ASSERT_TRUE(hub.start());
  setenv("KOR_TEST_CA", hub.ca_path().c_str(), 1);
  setenv("KOR_TEST_RESOLVE", hub.pin().c_str(), 1);
  auto key = hub.add_new_device("dev-1");
  ASSERT_TRUE(hub::put_device({"dev-1", hub.origin(), "orvantis", "Ana", key.seed}));
  hub.on("POST", "/os/api/monitor/events", fakehub::Reply{.status = 200, .delay = 3s});

  auto r = eval(R"(
    const slow = window.__KOR_INVOKE('check_out', {});
    let settled = false;
    slow.then(() => { settled = true; }, () => { settled = true; });
    const view = await window.__KOR_INVOKE('get_view', {});
    const early = settled;
    const answer = await slow.catch((e) => String(e));
    return {phase: view.phase, settledBeforeView: early, answer};)");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["phase"], "offline");
  EXPECT_EQ((*r)["settledBeforeView"], false);
  // The check-out ran on the run time and answered in its own time (under the sanitizers the
  // first TLS handshake can outlast the connect time-out, so its outcome is not the point here).
  EXPECT_TRUE((*r)["answer"].is_string()) << r->dump();
  EXPECT_LE(hub.records("POST", "/os/api/monitor/events").size(), 1u);
  hub::forget_device();
}

TEST_F(AgentGui, WindowsFollowDestroyAndSecondStart) {
  ASSERT_TRUE(sh_->close_window("checkin"));
  ASSERT_TRUE(sh_->pump_until([&] { return !sh_->has_window("checkin"); }, 30s));
  EXPECT_EQ(sh_->activation_policy(), shell::ActivationPolicy::accessory);

  shell::WindowConfig other{.label = "companysetup", .url = shell::page_url("index.html")};
  ASSERT_TRUE(sh_->create_window(std::move(other)));
  sh_->set_activation_policy(shell::ActivationPolicy::regular);
  ASSERT_TRUE(sh_->close_window("companysetup"));
  ASSERT_TRUE(sh_->pump_until([&] { return !sh_->has_window("companysetup"); }, 30s));
  EXPECT_EQ(sh_->activation_policy(), shell::ActivationPolicy::regular);

  agent::on_second_start(*sh_, {"/x/orvantis-agent"});
  EXPECT_TRUE(sh_->has_window("checkin"));
}

TEST_F(AgentGui, PolicyStaysRegularWhileTheWorkWindowRemains) {
  shell::WindowConfig work{.label = "main", .url = shell::page_url("index.html")};
  ASSERT_TRUE(sh_->create_window(std::move(work)));
  ASSERT_TRUE(sh_->close_window("checkin"));
  ASSERT_TRUE(sh_->pump_until([&] { return !sh_->has_window("checkin"); }, 30s));
  EXPECT_EQ(sh_->activation_policy(), shell::ActivationPolicy::regular);
  ASSERT_TRUE(sh_->close_window("main"));
  ASSERT_TRUE(sh_->pump_until([&] { return !sh_->has_window("main"); }, 30s));
  EXPECT_EQ(sh_->activation_policy(), shell::ActivationPolicy::accessory);
}

TEST_F(AgentGui, PhaseChangesOpenTheCheckinWindowWhereTheyShould) {
  struct Case {
    const char* now;
    const char* old;
    bool opens;
  } cases[] = {
      {"qr", "offline", true},           {"pending", "qr", false},
      {"not_enrolled", "pair", false},   {"pair", "not_enrolled", true},
      {"signed_out", "signed_in", true}, {"declined", "blocked", false},
      {"signed_in", "qr", false},        {"monitor_down", "signed_in", true},
  };
  for (const auto& c : cases) {
    if (sh_->has_window("checkin")) {
      ASSERT_TRUE(sh_->close_window("checkin"));
      ASSERT_TRUE(sh_->pump_until([&] { return !sh_->has_window("checkin"); }, 30s));
    }
    agent::apply_view_change(*sh_, *app_, c.now, c.old);
    EXPECT_EQ(sh_->has_window("checkin"), c.opens) << c.old << " -> " << c.now;
  }
  // Leaving the signed-in phase closes the work window.
  shell::WindowConfig work{.label = "main", .url = shell::page_url("index.html")};
  ASSERT_TRUE(sh_->create_window(std::move(work)));
  agent::apply_view_change(*sh_, *app_, "signed_in", "qr");
  EXPECT_TRUE(sh_->has_window("main"));
  agent::apply_view_change(*sh_, *app_, "signed_out", "signed_in");
  EXPECT_TRUE(sh_->pump_until([&] { return !sh_->has_window("main"); }, 30s));
}

TEST_F(AgentGui, QuitFromTheTrayEndsTheLoopWithZero) {
  ASSERT_TRUE(sh_->activate_tray_item("main", "quit"));
  EXPECT_EQ(sh_->run(), 0);
}
