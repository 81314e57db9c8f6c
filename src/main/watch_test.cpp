// The watch loop with real modules (the stand-in module), the sign-in controller and the test hub
// over real TLS on 127.0.0.1: the view's module names and monitor fields, the hub's exit-3
// question once per episode, the revocation from the status poll to the last stopped module, and
// the page's Start Monitor.
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "main/app.h"
#include "main/status.h"
#include "main/watch.h"
#include "modules/modules.h"
#include "platform/rt/rt.h"
#include "signin/hub_fixture.h"
#include "support/eventually.h"
#include "support/modules.h"
#include "support/ports.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using modules::Manifest;
using testsupport::eventually;

size_t lines_in(const fs::path& p) {
  std::ifstream in(p);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

class WatchTest : public signin_test::HubFixture {
 protected:
  void SetUp() override {
    HubFixture::SetUp();
    if (IsSkipped()) return;
    modules::SIGNED_IN = false;
    modules::MONITOR_HELD = false;
    modules::REVOKED = false;
    agent::EXIT3_ASKED = false;
    agent::ASSIGNED_DIRTY = false;
    root = dir_ / "data";
    fs::create_directories(root / "modules");
    fs::create_directories(root / "logs");
    auto mgr = std::make_shared<modules::Manager>(
        root / "modules", root / "logs", nullptr, nullptr,
        modules::Options{.log = [this](const std::string& l) { note(l); },
                         .stop_step = 5ms,
                         .start_check = 50ms,
                         .hard_stop_step = 5ms});
    app = agent::build_app(cfg_, mgr);
    make();
    app->ctl_slot = ctl_;
    signin::ON_REVOKED.set(agent::revoked_hook(app));
    env.log = [this](const std::string& l) { note(l); };
  }
  void TearDown() override {
    signin::ON_REVOKED.set(std::nullopt);
    if (app) app->modules->stop_all_hard();
    app.reset();
    modules::SIGNED_IN = false;
    modules::IDENTITY_OK = false;
    modules::REVOKED = false;
    HubFixture::TearDown();
  }

  void note(const std::string& l) {
    std::lock_guard lock(log_mu);
    log.push_back(l);
  }
  size_t logged(std::string_view text) {
    std::lock_guard lock(log_mu);
    size_t n = 0;
    for (const auto& l : log) n += l == text;
    return n;
  }
  std::vector<std::string> lines_ending(std::string_view end) {
    std::lock_guard lock(log_mu);
    std::vector<std::string> out;
    for (const auto& l : log)
      if (l.ends_with(end)) out.push_back(l);
    return out;
  }

  fs::path data(const std::string& id) const { return root / "data" / id; }
  size_t starts(const std::string& id) const { return lines_in(data(id) / "started"); }

  // The stand-in module installed as version "1" and known to the manager.
  Manifest module(const std::string& id, std::vector<std::string> options = {"--never"}) {
    fs::create_directories(root / "modules" / id / "1");
    EXPECT_TRUE(modules::Manager::set_ptr(root / "modules", id, "current", "1"));
    fs::create_directories(data(id));
    Manifest m = testsupport::manifest(id);
    m.entry = MODULES_CHILD;
    m.args = {"serve", std::to_string(testsupport::free_port()), "--started={data}/started"};
    m.args.insert(m.args.end(), options.begin(), options.end());
    app->modules->put_manifest(m);
    return m;
  }
  // The monitor ran and ended with exit code 3.
  void monitor_exits_3() {
    Manifest m = module("monitor", {"--exit=3"});
    ASSERT_TRUE(app->modules->start(m));
    ASSERT_TRUE(eventually([&] { return !app->modules->is_running("monitor"); }));
    ASSERT_EQ(app->modules->exit_info("monitor")->code, 3);
  }

  void cycle() { rt::block_on(agent::watch_cycle(app, env)); }

  fs::path root;
  std::shared_ptr<agent::App> app;
  agent::WatchEnv env;
  std::mutex log_mu;
  std::vector<std::string> log;
};

constexpr std::string_view kFine =
    "module monitor: exited with code 3, but the hub says this PC is fine: key and data kept, "
    "Monitor not restarted by itself";

TEST_F(WatchTest, TheHubIsAskedOncePerExit3EpisodeOfTheMonitorOnly) {
  enrol();
  modules::SIGNED_IN = true;

  // Another module's exit code 3 asks nothing.
  Manifest sync = module("sync", {"--exit=3"});
  ASSERT_TRUE(app->modules->start(sync));
  ASSERT_TRUE(eventually([&] { return !app->modules->is_running("sync"); }));
  cycle();
  EXPECT_EQ(agent_->plain_status_asks(), 0u);

  // The first episode: asked once however many cycles see it.
  monitor_exits_3();
  cycle();
  cycle();
  cycle();
  EXPECT_EQ(agent_->plain_status_asks(), 1u);
  EXPECT_EQ(logged(kFine), 1u);

  // The record goes (the person started it, and it ended with 3 again): a new episode asks again,
  // and this time the hub fails.
  app->modules->remove_exit("monitor");
  app->modules->forget_manifest("monitor");
  cycle();
  EXPECT_FALSE(agent::EXIT3_ASKED.load());
  monitor_exits_3();
  agent_->set_plain_status(fakehub::Reply{.status = 500, .body = R"({"error":"down"})"});
  cycle();
  cycle();
  EXPECT_EQ(agent_->plain_status_asks(), 2u);
  const auto failed = lines_ending("): key and data kept");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(
      failed[0].starts_with("module monitor: exited with code 3; the hub did not say revoked ("))
      << failed[0];
  EXPECT_EQ(logged(kFine), 1u);

  // A third episode on a device the hub removed: the revoked path.
  app->modules->remove_exit("monitor");
  app->modules->forget_manifest("monitor");
  cycle();
  monitor_exits_3();
  agent_->revoke("dev-1");
  cycle();
  EXPECT_EQ(phase(), "not_enrolled");
  EXPECT_FALSE(hub::load_device());
  EXPECT_TRUE(modules::REVOKED.load());
  // The revoked hook ran: the monitor's data folder is gone.
  EXPECT_FALSE(fs::exists(data("monitor")));
}

TEST_F(WatchTest, WithoutADeviceNothingIsAsked) {
  modules::SIGNED_IN = true;
  monitor_exits_3();
  cycle();
  cycle();
  EXPECT_EQ(agent_->plain_status_asks(), 0u);
  EXPECT_TRUE(agent::EXIT3_ASKED.load());
  EXPECT_EQ(logged(kFine), 0u);
}

// The status poll says revoked: every module is stopped hard (the monitor last) on a blocking
// job, the monitor's data goes, and neither later cycles nor a synchronisation start anything.
TEST_F(WatchTest, ARevokedDeviceStopsEverythingAndNothingStartsAgain) {
  enrol();
  std::atomic<int> on_io{0}, calls{0};
  signin::ON_REVOKED.set([hook = agent::revoked_hook(app), &on_io, &calls] {
    ++calls;
    if (rt::on_io_thread()) ++on_io;
    hook();
  });
  modules::SIGNED_IN = true;
  for (const char* id : {"a", "monitor", "z"}) module(id);
  cycle();
  for (const char* id : {"a", "monitor", "z"}) {
    ASSERT_TRUE(app->modules->is_running(id)) << id;
    ASSERT_TRUE(eventually([&] { return starts(id) == 1; })) << id;
  }
  std::ofstream(data("monitor") / "status.json") << R"({"collecting":true})";
  fs::create_directories(root / "work-chrome" / "Default");

  agent_->revoke("dev-1");
  tick();
  EXPECT_EQ(phase(), "not_enrolled");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(on_io, 0);
  EXPECT_EQ(lines_ending("(device revoked)"),
            (std::vector<std::string>{"module a: stopped (device revoked)",
                                      "module z: stopped (device revoked)",
                                      "module monitor: stopped (device revoked)"}));
  EXPECT_FALSE(fs::exists(data("monitor")));
  EXPECT_EQ(logged("monitor: not monitored any more, its data folder was deleted (done)"), 1u);
  EXPECT_TRUE(app->modules->running_ids().empty());
  EXPECT_FALSE(fs::exists(root / "work-chrome"));

  // The hub changed the assignment, and the loop goes on: nothing runs again.
  agent::ASSIGNED_DIRTY = true;
  for (int i = 0; i < 3; ++i) cycle();
  EXPECT_EQ(logged("modules: sync: skipped, this PC was removed by the company"), 1u);
  EXPECT_TRUE(app->modules->running_ids().empty());
  for (const char* id : {"a", "z"}) EXPECT_EQ(starts(id), 1u) << id;
}

// ---- The view ----

TEST(PhaseFlags, SigningInLetsModulesRunAndLiftsTheMonitorHold) {
  struct Case {
    const char* phase;
    bool held_before, signed_in, held_after;
  };
  for (const Case c : {Case{"signed_in", true, true, false},
                       {"signed_out", true, false, true},
                       {"monitor_down", false, false, false},
                       {"qr", true, false, true}}) {
    SCOPED_TRACE(c.phase);
    modules::SIGNED_IN = !c.signed_in;
    modules::MONITOR_HELD = c.held_before;
    agent::phase_flags(c.phase);
    EXPECT_EQ(modules::SIGNED_IN.load(), c.signed_in);
    EXPECT_EQ(modules::MONITOR_HELD.load(), c.held_after);
  }
  modules::SIGNED_IN = false;
  modules::MONITOR_HELD = false;
}

void set_mtime(const fs::path& p, int64_t secs) {
  timespec t[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0) << p;
}

TEST_F(WatchTest, TheViewShowsTheModulesAndTheMonitorsState) {
  for (const char* id : {"zeta", "sync", "monitor"}) {
    fs::create_directories(root / "modules" / id / "1");
    ASSERT_TRUE(modules::Manager::set_ptr(root / "modules", id, "current", "1"));
  }
  const fs::path file = data("monitor") / "status.json";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << R"({"collecting":true,"whoCanSee":"IT team","message":"paused"})";
  struct Case {
    int64_t age;
    bool monitor;
    const char* msg;
  };
  for (const Case c : {Case{44, true, ""}, {45, false, "paused"}, {0, true, ""}}) {
    SCOPED_TRACE(c.age);
    set_mtime(file, signin_test::kNow - c.age);
    const int before = changes_.load();
    cycle();
    signin::View v = ctl_->view();
    EXPECT_EQ(v.modules, (std::vector<std::string>{"Monitor", "Plurio Sync"}));
    EXPECT_EQ(v.monitor, c.monitor);
    EXPECT_EQ(v.monitor_who, "IT team");
    EXPECT_EQ(v.monitor_msg, c.msg);
    EXPECT_GT(changes_.load(), before);
    // An unchanged state changes nothing and notifies no one.
    const int after = changes_.load();
    cycle();
    EXPECT_EQ(changes_.load(), after);
  }
}

// ---- Start Monitor ----

TEST_F(WatchTest, StartMonitorAnswersOnlyAtTheGateAndWaitsForAFreshStatusFile) {
  // The monitor writes its status file with the real clock.
  ::unsetenv("KOR_TEST_CLOCK");
  auto command = [&] { return rt::block_on(agent::start_monitor_command(app, 1)); };
  module("monitor", {"--never", "--status={data}/status.json"});

  // Not at the gate: the answer, and nothing changed.
  const signin::View before = ctl_->view();
  EXPECT_EQ(command(), "Monitor is not on for you.");
  EXPECT_EQ(ctl_->view(), before);
  EXPECT_EQ(starts("monitor"), 0u);
  ctl_->set([](signin::View& v) {
    v.phase = "monitor_down";
    v.can_start_monitor = true;
    v.monitor_off = true;
  });
  EXPECT_EQ(command(), "Monitor is not on for you.");

  // At the gate, the gate known: the wait begins.
  ctl_->set([](signin::View& v) {
    v.monitor_off = false;
    v.gate_known = true;
    v.gate_failed = true;
    v.gate_note = "x";
  });
  EXPECT_EQ(command(), std::nullopt);
  signin::View v = ctl_->view();
  EXPECT_FALSE(v.gate_failed);
  EXPECT_FALSE(v.gate_busy);
  EXPECT_TRUE(v.gate_wait);
  EXPECT_EQ(v.gate_note, "");
  EXPECT_TRUE(ctl_->gate_wait_start.get());

  // A monitor that does not write its file: it did not start, and the page is told.
  fs::remove(data("monitor") / "status.json");
  module("monitor", {"--never"});
  EXPECT_EQ(command(), "Monitor did not start.");
  v = ctl_->view();
  EXPECT_TRUE(v.gate_failed);
  EXPECT_FALSE(v.gate_busy);

  // The gate not known: the gate is cleared.
  module("monitor", {"--never", "--status={data}/status.json"});
  ctl_->set([](signin::View& w) { w.gate_known = false; });
  EXPECT_EQ(command(), std::nullopt);
  EXPECT_EQ(phase(), "offline");
  EXPECT_FALSE(ctl_->view().can_start_monitor);
}

TEST_F(WatchTest, TheLoopRunsItsCyclesOnItsOwn) {
  fs::create_directories(root / "modules" / "sync" / "1");
  ASSERT_TRUE(modules::Manager::set_ptr(root / "modules", "sync", "current", "1"));
  auto go_on = std::make_shared<std::atomic<bool>>(true);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto loop = [](std::shared_ptr<agent::App> a, agent::WatchEnv e,
                 std::shared_ptr<std::atomic<bool>> done) -> rt::Task<void> {
    co_await agent::watch_loop(std::move(a), std::move(e));
    *done = true;
  };
  rt::spawn(loop(
      app,
      agent::WatchEnv{.period = 5ms, .log = env.log, .go_on = [go_on] { return go_on->load(); }},
      ended));
  EXPECT_TRUE(eventually([&] { return ctl_->view().modules.size() == 1; }));
  EXPECT_EQ(ctl_->view().modules, (std::vector<std::string>{"Plurio Sync"}));
  *go_on = false;
  EXPECT_TRUE(eventually([&] { return ended->load(); }));
}

}  // namespace
