// The agent's setup hook, check-in window, tray and commands on the real window shell, under a
// private X server and session bus.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <list>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "attendance/attendance.h"
#include "companysetup/companysetup.h"
#include "fakehub/agent.h"
#include "fakehub/fakehub.h"
#include "hub/device.h"
#include "main/agent_window_test.h"
#include "main/app.h"
#include "platform/proc/proc.h"
#include "platform/shell/instance.h"
#include "platform/testhooks.h"
#include "settings/settings.h"
#include "signin/signin.h"
#include "store/store.h"
#include "support/update_kit.h"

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
    cfg_ = settings::defaults();
    // Nothing here may leave this machine: the hub's name is pinned to a closed local port.
    setenv("KOR_TEST_RESOLVE", "team.orvantis.com:443:127.0.0.1", 1);
    Prepare();
    if (IsSkipped() || HasFatalFailure()) return;
    testsupport::open_agent(cfg_, app_, sh_, handle_);
    if (HasFatalFailure()) return;
    // The page's own first poll has had time to reach the bridge.
    ASSERT_TRUE(eval("return document.readyState").has_value());
  }
  void TearDown() override {
    sh_.reset();
    fs::remove_all(dir_);
  }
  // Runs before the App is built, with the data folder and the store in place.
  virtual void Prepare() {}

  Result<json> eval(const std::string& body, const std::string& label = "checkin") {
    return testsupport::page_eval(*sh_, label, body);
  }

  // Calls a command from the page: {"ok": answer} or {"err": text}.
  json invoke(const std::string& command, const json& args = json::object()) {
    return testsupport::page_invoke(*sh_, command, args);
  }

  fs::path dir_;
  settings::Settings cfg_;  // Prepare may change it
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
  // A task command answers from the run time; without a device record PIN sign-in says so.
  auto pin = invoke("pin_signin", {{"pin", "123456"}});
  ASSERT_TRUE(pin.contains("ok")) << pin.dump();
  EXPECT_EQ(pin["ok"], "This PC is not set up yet.");

  EXPECT_EQ(invoke("open_win_settings", {{"which", "wifi"}})["ok"], false);
  EXPECT_TRUE(invoke("open_win_settings", {{"which", nullptr}}).contains("err"));

  auto setup = invoke("get_setup");
  ASSERT_TRUE(setup.contains("ok")) << setup.dump();
  EXPECT_EQ(setup["ok"]["items"], json::array());
  EXPECT_EQ(setup["ok"]["active"], false);

  EXPECT_EQ(invoke("cancel_pair")["ok"], nullptr);
  // Answered at once; the run itself goes on in the background (switched off here).
  EXPECT_EQ(invoke("install_update")["ok"], nullptr);
  auto big = json::object();
  big["code"] = std::string(1 << 20, 'x');
  EXPECT_TRUE(invoke("recover", big).contains("ok"));
}

// The company-setup commands through the bridge: the default view's exact JSON, "Not now"
// keeps the steps and dismisses, "Done" empties the view, and a run without a device record
// changes nothing.
TEST_F(AgentGui, CompanySetupCommands) {
  const std::string idle =
      R"({"phase":"idle","steps":[],"next":[],"guided":[],"error":"","pc":"","needs_it":false})";
  auto text = [&] {
    auto r = eval("return JSON.stringify(await window.__KOR_INVOKE(\"get_company_setup\", {}))");
    EXPECT_TRUE(r && r->is_string());
    return r && r->is_string() ? r->get<std::string>() : std::string();
  };
  companysetup::VIEW.set(std::nullopt);
  companysetup::DISMISSED = false;
  EXPECT_EQ(text(), idle);

  companysetup::CView offer;
  offer.phase = "offer";
  offer.steps = companysetup::plan({.rename = "MAC-042"});
  offer.pc = "Janes-MacBook-Pro";
  companysetup::VIEW.set(offer);
  EXPECT_EQ(invoke("run_company_setup")["ok"], nullptr);
  EXPECT_EQ(companysetup::view(), offer);
  EXPECT_FALSE(companysetup::BUSY);

  EXPECT_EQ(invoke("company_setup_later")["ok"], nullptr);
  EXPECT_TRUE(companysetup::DISMISSED);
  EXPECT_EQ(
      text(),
      R"({"phase":"idle","steps":[{"id":"rename","text":"Name this PC MAC-042","state":"todo",)"
      R"("note":""}],"next":[],"guided":[],"error":"","pc":"Janes-MacBook-Pro",)"
      R"("needs_it":false})");
  EXPECT_EQ(invoke("company_setup_done")["ok"], nullptr);
  EXPECT_EQ(text(), idle);
  EXPECT_TRUE(companysetup::DISMISSED);  // "Done" leaves it
  companysetup::DISMISSED = false;
}

// The offer's window: "companysetup" at 760 x 640 with its page, which draws the stored view
// through the real bridge; opening again brings the same window forward, a foreign address is
// refused, and "Not now" on the page dismisses the offer and closes the window.
TEST_F(AgentGui, CompanySetupWindowOpensDrawsAndNotNowClosesIt) {
  companysetup::DISMISSED = false;
  companysetup::close_company_setup(*sh_);  // none open: nothing happens
  EXPECT_FALSE(sh_->has_window("companysetup"));

  companysetup::CView offer;
  offer.phase = "offer";
  offer.steps = companysetup::plan({.rename = "MAC-042"});
  offer.pc = "Janes-MacBook-Pro";
  offer.needs_it = true;
  companysetup::VIEW.set(offer);
  companysetup::show_company_setup_window(*sh_);
  ASSERT_TRUE(sh_->pump_until(
      [&] { return sh_->has_window("companysetup") && sh_->page_status("companysetup") == 200; },
      60s));
  EXPECT_EQ(sh_->window_url("companysetup"), shell::page_url("company-setup.html"));
  auto inner = eval("return [window.innerWidth, window.innerHeight];", "companysetup");
  ASSERT_TRUE(inner) << inner.error();
  EXPECT_EQ(*inner, json({760, 640}));

  auto body = [&] {
    auto r = eval("return document.body.innerText", "companysetup");
    return r && r->is_string() ? r->get<std::string>() : std::string();
  };
  ASSERT_TRUE(sh_->pump_until([&] { return body().find("Not now") != std::string::npos; }, 30s));
  const std::string shown = body();
  for (const char* want : {"Set up this company PC", "Name this PC MAC-042", "Set up this PC",
                           "Ask IT to approve this once."})
    EXPECT_NE(shown.find(want), std::string::npos) << want << " in " << shown;

  companysetup::show_company_setup_window(*sh_);
  auto labels = sh_->window_labels();
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "companysetup"), 1);

  if (const char* out = std::getenv("KOR_ARTIFACTS")) {
    fs::create_directories(out);
    std::optional<Result<void>> shot;
    sh_->snapshot("companysetup", fs::path(out) / "company-setup-window.png",
                  [&](Result<void> r) { shot = r; });
    ASSERT_TRUE(sh_->pump_until([&] { return shot.has_value(); }, 30s));
    EXPECT_TRUE(*shot) << shot->error();
  }

  // A foreign address is refused: the page goes on polling and drawing (a changed view shows),
  // the window keeps the agent's page, and its button still works.
  ASSERT_TRUE(
      eval("location.assign('https://team.orvantis.com/elsewhere'); return 1;", "companysetup"));
  offer.error = "Could not ask for permission: declined";
  companysetup::VIEW.set(offer);
  ASSERT_TRUE(sh_->pump_until(
      [&] { return body().find("Could not ask for permission: declined") != std::string::npos; },
      30s));
  EXPECT_EQ(sh_->window_url("companysetup"), shell::page_url("company-setup.html"));
  ASSERT_TRUE(
      eval("document.querySelector('[data-action=\"later\"]').click(); return 1;", "companysetup"));
  ASSERT_TRUE(sh_->pump_until([&] { return !sh_->has_window("companysetup"); }, 30s));
  EXPECT_TRUE(companysetup::DISMISSED);
  EXPECT_EQ(companysetup::view().phase, "idle");
  EXPECT_EQ(companysetup::view().steps, offer.steps);
  EXPECT_TRUE(sh_->has_window("checkin"));
  companysetup::DISMISSED = false;
  companysetup::VIEW.set(std::nullopt);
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

  agent::on_second_start(*sh_, app_, {"/x/orvantis-agent"});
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
  // The work window's own opening on a sign-in (which, without a session, opens the check-in
  // window) is left out here.
  app_->settings.shell = false;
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

namespace {

// A person signed in with automatic attendance and checked in, on a device the test hub knows.
// The agent's requests to the hub's name go to this test hub, which it trusts.
void point_at(const fakehub::Hub& hub) {
  setenv("KOR_TEST_CA", hub.ca_path().c_str(), 1);
  setenv("KOR_TEST_RESOLVE", hub.pin().c_str(), 1);
}

// The development hub's demo module, sent slowly enough for the page to show its download.
class DemoSetup : public AgentGui {
 protected:
  void Prepare() override {
    if (!testhooks::enabled()) GTEST_SKIP() << "needs the development test seams";
    ASSERT_TRUE(hub_.start());
    point_at(hub_);
    dev_.serve_dev({.demo_pad = 2 << 20, .demo_rate = 512 << 10});
    cfg_.feed_url = hub_.origin() + "/os/api/agent/feed";
    cfg_.enabled = {"demo"};
  }
  void TearDown() override {
    if (app_) app_->modules->stop("demo");
    modules::SIGNED_IN = false;
    AgentGui::TearDown();
  }
  fakehub::Hub hub_;
  fakehub::Agent dev_{hub_};
};

TEST_F(DemoSetup, TheDemoDownloadShowsOnThePageAndInTheTrayThenRuns) {
  agent::ctl(*app_)->show(signin::kNotEnrolled, "");
  // Modules but the monitor run only for a signed-in person; the page shows the download all
  // the same.
  modules::SIGNED_IN = true;
  rt::spawn(agent::update_loop(app_));
  auto page_has = [&](const std::string& text) {
    auto body = eval("return document.body.innerText");
    return body && body->is_string() && body->get<std::string>().find(text) != std::string::npos;
  };
  ASSERT_TRUE(sh_->pump_until(
      [&] { return page_has("Getting things ready in the background \u00B7 "); }, 30s));
  agent::rebuild_tray(*sh_, *app_);
  auto menu = sh_->tray_menu("main");
  ASSERT_TRUE(menu);
  EXPECT_TRUE(std::any_of(menu->begin(), menu->end(), [](const shell::MenuItem& item) {
    return item.label.starts_with("Setting up\u2026 ");
  }));
  ASSERT_TRUE(sh_->pump_until(
      [&] {
        auto cur = app_->modules->current("demo");
        return cur && cur->first == "1.0" && app_->modules->is_running("demo");
      },
      60s));
  EXPECT_TRUE(sh_->pump_until([&] { return !page_has("Getting things ready"); }, 30s));
  auto rows = app_->modules->progress()->view();
  ASSERT_EQ(rows.items.size(), 1u);
  EXPECT_EQ(rows.items[0].state, "done");
}

class QuitWithSession : public AgentGui {
 protected:
  void Prepare() override {
    if (!testhooks::enabled()) GTEST_SKIP() << "needs the development test seams";
    ASSERT_TRUE(hub_.start());
    point_at(hub_);
    auto key = hub_.add_new_device("dev-1");
    ASSERT_TRUE(hub::put_device({"dev-1", hub_.origin(), "orvantis", "Ana", key.seed}));
    ASSERT_TRUE(store::put(
        "session",
        signin::session_json({.token = "session-token-1", .expires_at = "", .person = "Ana"})));
    fs::create_directories(settings::data_dir());
    std::ofstream(signin::mode_file()) << "auto";
    uint64_t now = static_cast<uint64_t>(secs());
    std::ofstream(attendance::file())
        << attendance::text({attendance::State::In, now - 5, now - 5});
    hub_.on("POST", "/os/api/agent/session/end", fakehub::Reply::json(200, json::object()));
    hub_.on("POST", "/os/api/agent/attendance", fakehub::Reply::json(200, json::object()));
  }
  void TearDown() override {
    AgentGui::TearDown();
    hub::forget_device();
  }
  fakehub::Hub hub_;
};

}  // namespace

TEST_F(QuitWithSession, QuitEndsTheSessionsThenChecksOutThenExitsWithZero) {
  ASSERT_TRUE(agent::ctl(*app_)->signed_in());
  ASSERT_EQ(agent::ctl(*app_)->mode(), "auto");
  hub_.clear_records();
  ASSERT_TRUE(sh_->activate_tray_item("main", "quit"));
  EXPECT_EQ(sh_->run(), 0);

  // What the hub had seen by the time the loop ended, in the order it arrived.
  auto seen = hub_.records();
  std::optional<size_t> ended, checked_out;
  for (size_t i = 0; i < seen.size(); ++i) {
    const auto& r = seen[i];
    if (r.method != "POST" || !r.verified || r.device != "dev-1" || r.status != 200) continue;
    if (r.path == "/os/api/agent/session/end" && !ended) ended = i;
    if (r.path == "/os/api/agent/attendance" &&
        json::parse(r.body, nullptr, false).value("kind", "") == "out")
      checked_out = i;
  }
  ASSERT_TRUE(ended) << "the browser sessions were not ended before the exit";
  ASSERT_TRUE(checked_out) << "no final check-out before the exit";
  EXPECT_LT(*ended, *checked_out);
  EXPECT_EQ(hub_.records("POST", "/os/api/agent/attendance").size(), 1u);
  // The record on disk says checked out, written before the loop ended.
  EXPECT_EQ(attendance::load().state, attendance::State::Out);
}

// ---- The built agent as real processes on one data folder ----

namespace {

const std::string kAgent = KOR_AGENT_EXE;
const std::string kMarker = "rollback/pending.json";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string read_to_end(proc::Fd fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n; fd && (n = read(fd.get(), buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<size_t>(n));
  return text;
}

// A thread's name; empty when the thread is gone (threads come and go while they are listed).
std::string thread_name(const fs::path& task) {
  std::string name = read_to_end(proc::Fd(open((task / "comm").c_str(), O_RDONLY | O_CLOEXEC)));
  return name.substr(0, name.find('\n'));
}

// The names of a process's threads; the first is its main thread's.
std::vector<std::string> thread_names(pid_t pid) {
  fs::path tasks = fmt::format("/proc/{}/task", pid);
  std::vector<std::string> names = {thread_name(tasks / std::to_string(pid))};
  std::error_code ec;
  for (fs::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == std::to_string(pid)) continue;
    if (std::string name = thread_name(it->path()); !name.empty()) names.push_back(name);
  }
  return names;
}

bool has_all(const std::vector<std::string>& names, std::initializer_list<const char*> wanted) {
  return std::all_of(wanted.begin(), wanted.end(), [&](const char* w) {
    return std::find(names.begin(), names.end(), w) != names.end();
  });
}

std::string marker(int boots) {
  return fmt::format(R"({{"from":"0.2.16","to":"0.2.17","boots":{}}})", boots);
}

class LiveAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kor-live-XXXXXX";
    root_ = mkdtemp(tmpl);
    // A HOME of 200 bytes, and the default data folder under it: the socket's full path is far
    // longer than a socket address holds.
    std::string home = (root_ / "h").string();
    home += std::string(200 - home.size(), 'h');
    home_ = home;
    data_ = home_ / "Library/Application Support/ORVANTIS Agent";
    fs::create_directories(data_ / "rollback");
    ASSERT_GT(shell::instance_socket(data_).string().size(), sizeof(sockaddr_un::sun_path));
  }
  void TearDown() override {
    children_.clear();  // kills and reaps any still running
    fs::remove_all(root_);
  }

  proc::ChildOptions options() const {
    proc::ChildOptions opt;
    opt.env = {{"HOME", home_.string()},
               {"KOR_DATA_DIR", std::nullopt},
               {"KOR_SETTINGS", std::nullopt},
               {"KOR_TEST_CA", std::nullopt},
               {"KOR_STORE_FILE", (root_ / "store").string()},
               // Nothing may leave this machine: the hub's name is pinned to a closed local port.
               {"KOR_TEST_RESOLVE", "team.orvantis.com:443:127.0.0.1"}};
    opt.cwd = root_;
    opt.out = proc::Stream::null;
    opt.err = proc::Stream::null;
    return opt;
  }

  // A start of the agent; a later start's standard error is kept for the failure message.
  proc::Child& start(const std::vector<std::string>& args = {}, bool later = false) {
    auto opt = options();
    if (later) opt.err = proc::Stream::pipe;
    auto c = proc::Child::start(kAgent, args, std::move(opt));
    if (!c) throw std::runtime_error("the agent did not start: " + c.error());
    children_.push_back(std::move(*c));
    return children_.back();
  }

  // Two agents held at a gate (a pipe both block on reading) until both wait there, then let go
  // at once by closing the gate's only writer. Their standard error is a pipe each.
  std::pair<proc::Child*, proc::Child*> start_together() {
    fs::path gate = root_ / "gate";
    fs::remove(gate);
    EXPECT_EQ(mkfifo(gate.c_str(), 0600), 0);
    proc::Fd writer(open(gate.c_str(), O_RDWR | O_CLOEXEC));  // never blocks; readers wait
    EXPECT_TRUE(writer);
    std::vector<proc::Child*> two;
    auto opt = options();
    opt.err = proc::Stream::pipe;
    for (int i = 0; i < 2; ++i) {
      auto c = proc::Child::start(
          "/bin/sh", {"-c", "read go < \"$0\"; exec \"$1\"", gate.string(), kAgent}, opt);
      EXPECT_TRUE(c) << (c ? "" : c.error());
      if (!c) continue;
      children_.push_back(std::move(*c));
      two.push_back(&children_.back());
    }
    EXPECT_TRUE(eventually([&] {
      return std::all_of(two.begin(), two.end(), [&](proc::Child* c) {
        std::error_code ec;
        return fs::read_symlink(fmt::format("/proc/{}/fd/0", c->pid()), ec) == gate;
      });
    })) << "the starts never reached the gate";
    writer.reset();
    if (two.size() != 2) return {nullptr, nullptr};
    return {two[0], two[1]};
  }

  std::string log() const { return slurp(data_ / "logs/core.log"); }
  // True once the agent runs: it holds the folder, logs into core.log and its tasks have started.
  // False when it ended instead.
  bool up(proc::Child& c) {
    bool ended = false;
    bool ok = eventually([&] {
      ended = c.try_wait().has_value();
      return ended || has_all(thread_names(c.pid()), {"instance", "logpump", "rt-io-0"});
    });
    return ok && !ended;
  }
  // A later start with these arguments ended by itself, with status 0 and without a word.
  ::testing::AssertionResult handed_over(const std::vector<std::string>& args) {
    auto& later = start(args, /*later=*/true);
    auto status = later.wait_for(60s);
    if (!status) return ::testing::AssertionFailure() << "the later start still runs";
    std::string text = read_to_end(later.take_stderr());
    if (status->code != 0 || !text.empty())
      return ::testing::AssertionFailure()
             << "the later start ended with status " << ::testing::PrintToString(status->code)
             << ", signal " << ::testing::PrintToString(status->signal) << ": " << text;
    return ::testing::AssertionSuccess();
  }

  fs::path root_, home_, data_;
  std::list<proc::Child> children_;
};

}  // namespace

TEST_F(LiveAgent, TheRunningAgentKeepsTheExecutablesNameAndNamesItsOtherThreads) {
  auto& agent = start();
  ASSERT_TRUE(up(agent)) << log();
  std::string pid = std::to_string(agent.pid());
  EXPECT_EQ(slurp("/proc/" + pid + "/comm"), "orvantis-agent\n");
  auto ps = proc::run("ps", {"-o", "comm=", "-p", pid});
  ASSERT_TRUE(ps) << ps.error();
  EXPECT_EQ(ps->out, "orvantis-agent\n");
  auto pgrep = proc::run("pgrep", {"-x", "orvantis-agent"});
  ASSERT_TRUE(pgrep) << pgrep.error();
  EXPECT_NE(("\n" + pgrep->out).find("\n" + pid + "\n"), std::string::npos) << pgrep->out;
  // The agent's own threads carry their names; the main thread keeps the executable's.
  std::vector<std::string> names;
  ASSERT_TRUE(eventually([&] {
    names = thread_names(agent.pid());
    return has_all(names, {"instance", "logpump", "rt-io-0", "rt-io-1", "rt-block"});
  })) << ::testing::PrintToString(names);
  EXPECT_EQ(names[0], "orvantis-agent");
  EXPECT_EQ(std::count(names.begin(), names.end(), "main"), 0);
}

TEST_F(LiveAgent, ALaterStartHandsOverWithoutCountingABootOrRotatingTheLiveLog) {
  std::ofstream(data_ / kMarker) << marker(0);
  auto& agent = start();
  ASSERT_TRUE(up(agent)) << log();
  ASSERT_EQ(slurp(data_ / kMarker), marker(1));  // the agent's own start counted

  // A mebibyte of arguments (the kernel takes at most 128 KiB per argument) arrives whole: the
  // agent logs the size of what it took, which is the size of the whole message.
  std::vector<std::string> args;
  for (int i = 0; i < 8; ++i) args.push_back(std::string(128 * 1024 - 1, char('a' + i)));
  std::vector<std::string> all = {kAgent};
  all.insert(all.end(), args.begin(), args.end());
  size_t bytes = json{{"args", all}, {"cwd", root_.string()}}.dump().size();
  ASSERT_GT(bytes, size_t{1} << 20);
  ASSERT_TRUE(handed_over(args));
  std::string line =
      fmt::format("instance: a later start handed over 9 arguments ({} bytes)\n", bytes);
  EXPECT_TRUE(eventually([&] { return log().find(line) != std::string::npos; })) << log();

  // Now the live log is over 5 MiB. The running agent's pump would move it aside after its next
  // line; a fresh file put in its place holds off the pump for one line (it first follows the
  // path), so what happens to the file here is the later start's doing.
  std::string full = std::string(5 * 1024 * 1024, 'x') + "\n";
  std::ofstream(data_ / "logs/filled") << full;
  fs::rename(data_ / "logs/filled", data_ / "logs/core.log");
  ASSERT_TRUE(handed_over({"orvantis-agent://invite/abc"}));
  EXPECT_EQ(slurp(data_ / kMarker), marker(1));
  // Still in place, or moved aside by the running pump after a line of its own (read in this
  // order, so the pump moving it now does not matter).
  if (log() != full) {
    std::string rotated = slurp(data_ / "logs/core.log.1");
    EXPECT_GT(rotated.size(), full.size());
    EXPECT_TRUE(rotated.starts_with(full));
  }
  EXPECT_FALSE(agent.try_wait());
}

TEST_F(LiveAgent, TheSocketOfAKilledAgentIsTakenOverByTheNextStart) {
  auto& first = start();
  ASSERT_TRUE(up(first)) << log();
  first.signal(SIGKILL);
  ASSERT_EQ(first.wait().signal, SIGKILL);
  // Left behind, as a crash leaves them.
  ASSERT_TRUE(fs::exists(shell::instance_socket(data_)));
  ASSERT_TRUE(fs::exists(shell::instance_lock(shell::instance_socket(data_))));

  auto& next = start();
  ASSERT_TRUE(up(next)) << log();
  // And it is the one agent now: a later start hands over to it.
  ASSERT_TRUE(handed_over({"again"}));
  EXPECT_TRUE(eventually([&] {
    return log().find("instance: a later start handed over 2 arguments") != std::string::npos;
  })) << log();
  EXPECT_FALSE(next.try_wait());
}

TEST_F(LiveAgent, TwoStartsAtTheSameInstantMakeExactlyOneAgent) {
  std::ofstream(data_ / kMarker) << marker(0);
  // What the agents wrote to their own standard error before their log took it over: a
  // hand-over that comes that early is logged there.
  std::string early;
  // A few rounds, each on what the last one left: the killed winner's socket and lock files.
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    auto [a, b] = start_together();
    ASSERT_TRUE(a && b);
    proc::Child* loser = nullptr;
    ASSERT_TRUE(eventually([&] {
      if (a->try_wait()) loser = a;
      if (b->try_wait()) loser = b;
      return loser != nullptr;
    }));
    proc::Child* winner = loser == a ? b : a;
    // One handed over and ended without a word; the other is the agent and stays.
    EXPECT_EQ(loser->try_wait()->code, 0);
    EXPECT_EQ(read_to_end(loser->take_stderr()), "");
    ASSERT_TRUE(up(*winner)) << log();
    early += read_to_end(winner->take_stderr());  // ends where the log took over
    const std::string line = "instance: a later start handed over 1 arguments";
    EXPECT_TRUE(eventually([&] {
      return count(early, line) + count(log(), line) == static_cast<size_t>(round);
    })) << early
        << log();
    EXPECT_FALSE(winner->try_wait());
    // Only the agent counted its start as a boot.
    EXPECT_EQ(slurp(data_ / kMarker), marker(round));
    winner->signal(SIGKILL);
    winner->wait();
  }
}

#ifdef KOR_AGENT_0218
namespace {

// The processes whose executable is exe.
std::vector<pid_t> running_from(const fs::path& exe) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code gone;
    if (fs::read_symlink(it->path() / "exe", gone) == exe) out.push_back(std::stoi(name));
  }
  return out;
}

// The agent 0.2.17 in a bundle of its own, and the hub offering 0.2.18 as a signed package.
class SelfUpdate : public LiveAgent {
 protected:
  void SetUp() override {
    LiveAgent::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(hub_.start());
    bundle_ = root_ / "Applications/ORVANTIS Team.app";
    key_ = testsupport::make_key(root_, "update");
    place(bundle_, kAgent, "0.2.17");
    const fs::path next = root_ / "next/ORVANTIS Team.app";
    place(next, KOR_AGENT_0218, "0.2.18");
    const fs::path pkg = root_ / "next.tgz";
    testsupport::run_ok(
        "tar", {"-czf", pkg.string(), "-C", next.parent_path().string(), "ORVANTIS Team.app"});
    const std::string endpoint = "/os/api/agent/core/macos-aarch64/0.2.17";
    hub_.set_open(endpoint);
    hub_.on("GET", endpoint,
            fakehub::Reply::json(200, {{"version", "0.2.18"},
                                       {"url", "https://team.orvantis.com/dl/next.tgz"},
                                       {"signature", testsupport::sign(pkg, key_)}}));
    fakehub::Reply file;
    file.file = pkg.string();
    file.content_type = "application/gzip";
    hub_.on("GET", "/dl/next.tgz", file);
  }
  void TearDown() override {
    // The restarted agent is no child of the test, nor are the modules it started.
    for (pid_t pid : running_from(exe())) ::kill(pid, SIGKILL);
    (void)proc::run("pkill", {"-KILL", "-f", (data_ / "modules").string()});
    LiveAgent::TearDown();
  }

  static void place(const fs::path& bundle, const fs::path& agent, const std::string& version) {
    fs::create_directories(bundle / "Contents/MacOS");
    fs::copy_file(agent, bundle / "Contents/MacOS/orvantis-agent");
    fs::permissions(bundle / "Contents/MacOS/orvantis-agent", fs::perms(0755));
    testsupport::spit(bundle / "Contents/Info.plist", testsupport::plist(version));
  }
  fs::path exe() const { return bundle_ / "Contents/MacOS/orvantis-agent"; }

  proc::ChildOptions update_options() const {
    proc::ChildOptions opt = options();
    for (auto& [name, value] : opt.env)
      if (name == "KOR_TEST_RESOLVE")
        value = fmt::format("team.orvantis.com:443:127.0.0.1:{}", hub_.port());
    opt.env.emplace_back("KOR_TEST_CA", hub_.ca_path());
    opt.env.emplace_back("KOR_TEST_UPDATE_KEY", key_.config);
    opt.env.emplace_back("KOR_NO_UPDATE", std::nullopt);
    opt.env.emplace_back("KOR_UPDATE_SECS", "1");
    return opt;
  }

  fakehub::Hub hub_;
  testsupport::Key key_;
  fs::path bundle_;  // in the test's own folder, set up with it
};

}  // namespace

// The processes whose command line holds the text.
size_t processes_with(const std::string& text) {
  size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::string cmd = slurp(it->path() / "cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find(text) != std::string::npos) ++n;
  }
  return n;
}

TEST_F(SelfUpdate, TheAgentInstallsTheOfferAndRestartsIntoIt) {
  // A module runs beside the agent: the development hub's demo, enabled in the settings.
  fakehub::Agent dev(hub_);
  dev.serve_dev({.demo_pad = 64 << 10, .demo_rate = 0});
  testsupport::spit(data_ / "settings.json", R"({"enabled": ["demo"]})");
  const std::string demo = (data_ / "modules/demo/1.0/demo.sh").string();
  proc::ChildOptions opt = update_options();
  for (auto& [name, value] : opt.env)
    if (name == "KOR_TEST_RESOLVE") *value += "," + hub_.pin();

  const auto before = testsupport::tree(bundle_);
  auto first = proc::Child::start(exe().string(), {}, opt);
  ASSERT_TRUE(first) << first.error();
  // The first agent installs the package and ends by itself.
  ASSERT_TRUE(eventually([&] { return first->try_wait().has_value(); })) << log();
  EXPECT_EQ(first->try_wait()->code, 0) << log();
  // Its successor starts from the same bundle, now 0.2.18, and counts its first start.
  ASSERT_TRUE(eventually([&] {
    return slurp(data_ / kMarker) == R"({"from":"0.2.17","to":"0.2.18","boots":1})";
  })) << slurp(data_ / kMarker)
      << log();
  EXPECT_EQ(slurp(exe()), slurp(KOR_AGENT_0218));
  EXPECT_EQ(testsupport::tree(data_ / "rollback/0.2.17"), before);
  ASSERT_TRUE(eventually([&] { return running_from(exe()).size() == 1; })) << "one agent runs";
  EXPECT_EQ(hub_.records("GET", "/dl/next.tgz").size(), 1u);
  // The module was installed by the old agent and is found installed by the new one; nobody
  // signed in, so neither starts it.
  ASSERT_TRUE(eventually([&] {
    return count(log(), "modules: demo: installed, waits for a sign-in") >= 1;
  })) << log();
  EXPECT_EQ(count(log(), "modules: demo: 1.0 installed, waits for a sign-in"), 1u) << log();
  EXPECT_EQ(processes_with(demo), 0u);
}

TEST_F(SelfUpdate, AVersionThatDoesNotStayUpIsRolledBackOnItsFourthStart) {
  // 0.2.18 was installed over 0.2.17, whose copy waits in the rollback folder.
  const fs::path saved = data_ / "rollback/0.2.17";
  place(saved, kAgent, "0.2.17");
  fs::create_directory_symlink("MacOS", saved / "Contents/Current");
  const auto old = testsupport::tree(saved);
  fs::remove_all(bundle_);
  place(bundle_, KOR_AGENT_0218, "0.2.18");
  testsupport::spit(data_ / kMarker, R"({"from":"0.2.17","to":"0.2.18","boots":0})");
  // `open` records what it is asked to open.
  const fs::path opened = root_ / "opened";
  testsupport::spit(root_ / "bin/open", "#!/bin/sh\necho \"$@\" >> '" + opened.string() + "'\n",
                    fs::perms(0755));
  proc::ChildOptions opt = update_options();
  opt.env.emplace_back("PATH", (root_ / "bin").string() + ":" + std::getenv("PATH"));

  // Three starts that never reach their post-update task.
  for (int boot = 1; boot <= 3; ++boot) {
    auto agent = proc::Child::start(exe().string(), {}, opt);
    ASSERT_TRUE(agent) << agent.error();
    const std::string want = fmt::format(R"({{"from":"0.2.17","to":"0.2.18","boots":{}}})", boot);
    ASSERT_TRUE(eventually([&] { return slurp(data_ / kMarker) == want; })) << log();
    ASSERT_TRUE(eventually([&] { return running_from(exe()).size() == 1; }));
    agent->signal(SIGKILL);
    agent->wait();
  }
  // The fourth hands over to the old version's restorer and ends.
  auto fourth = proc::Child::start(exe().string(), {}, opt);
  ASSERT_TRUE(fourth) << fourth.error();
  ASSERT_TRUE(eventually([&] { return fourth->try_wait().has_value(); })) << log();
  EXPECT_EQ(fourth->try_wait()->code, 0);
  ASSERT_TRUE(eventually([&] { return fs::exists(opened); })) << log();
  EXPECT_EQ(slurp(opened), bundle_.string() + "\n") << "opened once";
  EXPECT_EQ(testsupport::tree(bundle_), old) << "0.2.17 byte for byte";
  EXPECT_EQ(slurp(data_ / "rollback/rolled-back.txt"),
            "0.2.17 -> 0.2.18 failed to stay up; restored 0.2.17\n");
  EXPECT_FALSE(fs::exists(data_ / kMarker));
  EXPECT_TRUE(hub_.records("GET", "/dl/next.tgz").empty()) << "nothing was downloaded";
}

namespace {

// A process's state letter from /proc/<pid>/stat ('T' when stopped); 0 when it is gone.
char state_of(pid_t pid) {
  const std::string stat = slurp(fmt::format("/proc/{}/stat", pid));
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
}

}  // namespace

TEST_F(SelfUpdate, KilledAtAnyStepOneVersionIsWholeAndStarts) {
  // Each stop point stops a process there (SIGSTOP); the test kills it with SIGKILL, checks what
  // is left, and starts the agent again without a stop.
  struct Case {
    const char* point;
    bool restore;  // the point lies in a rollback rather than an update
  };
  const Case cases[] = {
      {"backup", false},        {"marker", false},      {"download", false},
      {"verify", false},        {"unpack", false},      {"swap", false},
      {"restart child", false}, {"first start", false}, {"boot count", false},
      {"restore copy", true},   {"restore swap", true},
  };
  const fs::path saved_exe = data_ / "rollback/0.2.17/Contents/MacOS/orvantis-agent";
  // `open` starts the bundle's executable, as it opens an app bundle on the target.
  testsupport::spit(root_ / "bin/open",
                    "#!/bin/sh\n\"$1/Contents/MacOS/orvantis-agent\" >/dev/null 2>&1 &\n",
                    fs::perms(0755));
  const std::string path = (root_ / "bin").string() + ":" + std::getenv("PATH");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    for (pid_t pid : running_from(exe())) ::kill(pid, SIGKILL);
    fs::remove_all(bundle_.parent_path());
    fs::remove_all(data_);
    fs::create_directories(data_ / "rollback");
    place(bundle_, kAgent, "0.2.17");
    const auto v17 = testsupport::tree(bundle_);
    std::map<std::string, std::string> v18;
    if (c.restore) {
      // 0.2.18 has started three times: its fourth start rolls back. The hub offers nothing.
      place(data_ / "rollback/0.2.17", kAgent, "0.2.17");
      fs::remove_all(bundle_);
      place(bundle_, KOR_AGENT_0218, "0.2.18");
      v18 = testsupport::tree(bundle_);
      testsupport::spit(data_ / kMarker, R"({"from":"0.2.17","to":"0.2.18","boots":3})");
      hub_.on("GET", "/os/api/agent/core/macos-aarch64/0.2.17",
              fakehub::Reply{.status = 204, .body = ""});
    } else {
      const fs::path next = root_ / "next/ORVANTIS Team.app";
      v18 = testsupport::tree(next);
    }
    proc::ChildOptions opt = update_options();
    opt.env.emplace_back("PATH", path);
    opt.env.emplace_back("KOR_TEST_STOP_AT", c.point);
    auto first = proc::Child::start(exe().string(), {}, opt);
    ASSERT_TRUE(first) << first.error();

    // The stopped process: the agent itself, its successor or the restorer.
    pid_t stopped = 0;
    ASSERT_TRUE(eventually([&] {
      std::vector<pid_t> all = running_from(exe());
      for (pid_t p : running_from(saved_exe)) all.push_back(p);
      all.push_back(first->pid());
      for (pid_t p : all)
        if (state_of(p) == 'T') stopped = p;
      return stopped != 0;
    })) << log();
    ::kill(stopped, SIGKILL);
    if (stopped == first->pid()) first->wait();
    ASSERT_TRUE(eventually([&] { return state_of(stopped) == 0 || state_of(stopped) == 'Z'; }));

    const auto now = testsupport::tree(bundle_);
    EXPECT_TRUE(now == v17 || now == v18) << "the bundle is one version, whole";
    if (fs::exists(data_ / kMarker)) {
      EXPECT_TRUE(update::read_pending(data_ / kMarker)) << slurp(data_ / kMarker);
    }

    // Started again (a successor the restart helper was waiting to run may come up by itself).
    first->wait();
    if (running_from(exe()).empty()) {
      proc::ChildOptions plain = update_options();
      plain.env.emplace_back("PATH", path);
      auto again = proc::Child::start(exe().string(), {}, plain);
      ASSERT_TRUE(again) << again.error();
      children_.push_back(std::move(*again));
    }
    // Settled once the wanted version's property list is in place and one agent runs from it
    // (the swap comes before the restart); then the whole bundle is compared once.
    const std::string want_plist = testsupport::plist(c.restore ? "0.2.17" : "0.2.18");
    EXPECT_TRUE(eventually([&] {
      return slurp(bundle_ / "Contents/Info.plist") == want_plist &&
             running_from(exe()).size() == 1;
    })) << log();
    EXPECT_EQ(testsupport::tree(bundle_), c.restore ? v17 : v18);
  }
}
#endif
