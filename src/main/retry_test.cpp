// The agent's side of the modules: the manager start-up builds, wanted over the hub's list, the
// setup retry with recording doubles and the quit step with real children.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "main/app.h"
#include "main/startup.h"
#include "main/status.h"
#include "setup/setup.h"
#include "support/modules.h"
#include "support/ports.h"
#include "support/tempdir.h"

namespace {

using testsupport::ended;
using testsupport::manifest;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A version folder with one executable script and the current pointer on it.
void install(const fs::path& data, const std::string& id, const std::string& script) {
  fs::path folder = data / "modules" / id / "1";
  fs::create_directories(folder);
  std::ofstream(folder / "run.sh") << script;
  fs::permissions(folder / "run.sh", fs::perms(0755));
  ASSERT_TRUE(modules::Manager::set_ptr(data / "modules", id, "current", "1"));
}

class ModulesGlue : public ::testing::Test {
 protected:
  void SetUp() override {
    data = tmp.path / "data";
    fs::create_directories(data / "modules");
    fs::create_directories(data / "logs");
    app = agent::build_app(settings::defaults(), agent::build_manager(data));
    agent::ASSIGNED.set(std::nullopt);
  }
  void TearDown() override { agent::ASSIGNED.set(std::nullopt); }

  testsupport::TempDir tmp;
  fs::path data;
  std::shared_ptr<agent::App> app;
};

TEST_F(ModulesGlue, StartUpBuildsTheManagerOnTheDataFolder) {
  const auto& m = *app->modules;
  EXPECT_EQ(m.dir(), data / "modules");
  EXPECT_EQ(m.logs(), data / "logs");
  EXPECT_EQ(m.data_of("a"), data / "data" / "a");
  const http::Options& o = m.client().options();
  EXPECT_EQ(o.connect_timeout, 10s);
  EXPECT_EQ(o.total_timeout, 0ms) << "no overall time-out";
  EXPECT_TRUE(o.follow_redirects);
  ASSERT_TRUE(m.progress());
  EXPECT_TRUE(m.progress()->view().items.empty());
}

TEST_F(ModulesGlue, WantedFollowsTheHubsListElseEnabledAndInstalled) {
  install(data, "b", "#!/bin/sh\n");
  install(data, "a", "#!/bin/sh\n");
  app->settings.enabled = {"a"};
  EXPECT_EQ(agent::wanted(*app), (std::vector<std::string>{"a", "b"}));
  agent::ASSIGNED.set(std::vector<std::string>{});
  EXPECT_TRUE(agent::wanted(*app).empty());
  agent::ASSIGNED.set(std::vector<std::string>{"sync", "monitor"});
  EXPECT_EQ(agent::wanted(*app), (std::vector<std::string>{"sync", "monitor"}));
}

// ---- The setup retry --------------------------------------------------------------------------

struct Recorder {
  std::mutex mu;
  std::vector<std::string> calls;
  void add(std::string c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }
};

rt::Task<void> recorded_chrome_pass(Recorder* rec, hub::Device d) {
  rec->add("chrome pass for " + d.id);
  co_await rt::sleep(1ms);  // the synchronisation must wait for the pass to end
  rec->add("chrome pass done");
}

rt::Task<std::vector<std::string>> recorded_sync(Recorder* rec) {
  rec->add("sync");
  co_return std::vector<std::string>{"a: installed"};
}

TEST_F(ModulesGlue, RetryRunsTheChromePassThenTheSynchronisation) {
  struct Case {
    const char* name;
    std::vector<std::string> failed;
    bool device;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"chrome and sync",
       {"chrome", "sync"},
       true,
       {"chrome pass for dev-7", "chrome pass done", "sync"}},
      {"only chrome", {"chrome"}, true, {"chrome pass for dev-7", "chrome pass done"}},
      {"chrome without a device waits", {"chrome"}, false, {}},
      {"chrome without a device, and a module", {"chrome", "monitor"}, false, {"sync"}},
      {"only modules", {"sync", "monitor"}, true, {"sync"}},
      {"nothing failed", {}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto progress = std::make_shared<setup::Progress>();
    auto a = agent::build_app(
        settings::defaults(),
        std::make_shared<modules::Manager>(data / "modules", data / "logs", nullptr, progress));
    for (const char* id : {"chrome", "sync", "monitor"}) progress->register_item(id, 100);
    for (const auto& id : c.failed) progress->fail(id, "broke");
    Recorder rec;
    agent::RetryDeps deps{
        .load_device = [&c]() -> std::optional<hub::Device> {
          if (!c.device) return std::nullopt;
          return hub::Device{"dev-7", "https://team.orvantis.com", "orvantis", "Ana Lima", "AA=="};
        },
        .chrome_pass =
            [&rec](hub::Device d, std::shared_ptr<modules::Manager>) {
              return recorded_chrome_pass(&rec, std::move(d));
            },
        .sync_modules = [&rec](agent::App&) { return recorded_sync(&rec); },
    };
    rt::block_on(agent::retry_setup(a, deps));
    EXPECT_EQ(rec.calls, c.calls);
    // Every failed item waits again, with its reason emptied.
    for (const auto& item : progress->view().items) {
      EXPECT_NE(item.state, "failed") << item.id;
      if (std::find(c.failed.begin(), c.failed.end(), item.id) != c.failed.end()) {
        EXPECT_EQ(item.reason, "") << item.id;
      }
    }
  }
}

TEST_F(ModulesGlue, SynchronisationReadsTheFeedSettingAndTheHubsList) {
  install(data, "a", "#!/bin/sh\n");
  install(data, "b", "#!/bin/sh\n");
  const fs::path feed = tmp.path / "feed.json";
  auto entry = [](const std::string& id) {
    return fmt::format(
        R"({{"id":"{}","version":"1","os":"macos","arch":"aarch64","entry":"run.sh",)"
        R"("url":"file:///nowhere.zip","sha256":"00","sig":"AA==","lazy_port":1}})",
        id);
  };
  std::ofstream(feed) << R"({"modules":[)" << entry("a") << "," << entry("b") << "]}";
  app->settings.feed_url = "file://" + feed.string();
  app->settings.bridge_port = testsupport::free_port();  // a lazy module's bridge, never 44779
  agent::ASSIGNED.set(std::vector<std::string>{"a"});
  EXPECT_EQ(rt::block_on(agent::sync_modules(*app)),
            (std::vector<std::string>{"b: removed (not assigned)", "a: up to date"}));
  EXPECT_FALSE(fs::exists(data / "modules" / "b"));
}

// ---- Quit --------------------------------------------------------------------------------------

TEST_F(ModulesGlue, QuitStepStopsEveryListedModule) {
  // One module ends on SIGTERM, the other ignores it and is killed after its checks.
  const char* polite = "#!/bin/sh\necho $$ > \"$KOR_MODULE_DATA/pid\"\nexec sleep 1000\n";
  const char* deaf =
      "#!/bin/sh\ntrap '' TERM\necho $$ > \"$KOR_MODULE_DATA/pid\"\n"
      "while :; do sleep 0.05; done\n";
  install(data, "a", polite);
  install(data, "b", deaf);
  auto m = std::make_shared<modules::Manager>(data / "modules", data / "logs", nullptr, nullptr,
                                              modules::Options{.stop_step = 5ms});
  std::vector<pid_t> pids;
  for (const char* id : {"a", "b"}) {
    ASSERT_TRUE(m->start(manifest(id)));
    const fs::path pid = data / "data" / id / "pid";
    for (int i = 0; i < 10000 && slurp(pid).empty(); ++i) std::this_thread::sleep_for(2ms);
    ASSERT_FALSE(slurp(pid).empty());
    pids.push_back(std::stoi(slurp(pid)));
  }
  EXPECT_EQ(m->status(), (std::vector<modules::Installed>{{"a", "1", true}, {"b", "1", true}}));
  agent::stop_modules(*m);
  EXPECT_EQ(m->status(), (std::vector<modules::Installed>{{"a", "1", false}, {"b", "1", false}}));
  for (pid_t p : pids) EXPECT_TRUE(ended(p)) << p;
}

}  // namespace
