// Synchronisation runs on real modules: archives written here and signed with the development
// seed, a feed on disk, shell scripts started, stopped, updated and rolled back by the manager.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakehub/modsign.h"
#include "modules/modules.h"
#include "platform/crypto/crypto.h"
#include "platform/rt/rt.h"
#include "setup/setup.h"
#include "support/eventually.h"
#include "support/modules.h"
#include "support/ports.h"
#include "support/tempdir.h"
#include "support/zip_writer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using modules::Manifest;
using Lines = std::vector<std::string>;

// Runs until stopped.
const std::string kForever = "#!/bin/sh\nexec sleep 600\n";
// Ends at once: never ready.
const std::string kBroken = "#!/bin/sh\nexit 1\n";

// A loopback port nobody listens on, found by binding port 0; never the default bridge port.
using testsupport::free_port;

class Sync : public testing::Test {
 protected:
  void SetUp() override {
    modules::IDENTITY_OK = false;
    modules::SIGNED_IN = true;
    modules::Options o;
    o.log = [this](const std::string& line) {
      std::lock_guard lock(log_mu_);
      log_.push_back(line);
    };
    o.stop_step = 10ms;
    o.retry_waits = {0ms, 0ms};
    // The archives are signed with the development seed, whatever key this build pins.
    o.module_key = std::string(fakehub::kModulePublicKey);
    manager_ = std::make_shared<modules::Manager>(root_.path / "modules", root_.path / "logs",
                                                  nullptr, progress_, o);
    env_.feed_url = "file://" + feed_file().string();
    env_.mode = [this] { return mode_; };
    env_.tick = [this]() -> rt::Task<void> {
      ++ticks_;
      co_return;
    };
    env_.assigned = [this] { return assigned_; };
  }
  void TearDown() override {
    for (const auto& m : manager_->status()) manager_->stop(m.id);
  }

  fs::path feed_file() const { return root_.path / "feed.json"; }

  // A signed manifest whose archive holds the script as "run" (or `entry`).
  Manifest module(const std::string& id, const std::string& version,
                  const std::string& script = kForever, const std::string& entry = "run") {
    const fs::path zip = root_.path / "archives" / (id + "-" + version + ".zip");
    fs::create_directories(zip.parent_path());
    const std::string bytes = testsupport::write_zip(zip, {{entry, script, 0100755}});
    Manifest m;
    m.id = id;
    m.version = version;
    m.os = "macos";
    m.arch = "aarch64";
    m.entry = entry;
    m.url = "file://" + zip.string();
    m.sha256 = crypto::hex(crypto::sha256(crypto::bytes_of(bytes)));
    m.sig = fakehub::sign_module(m.id, m.version, m.os, m.arch, m.sha256).value_or("");
    m.size = bytes.size();
    return m;
  }

  void publish(const std::vector<Manifest>& feed) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& m : feed) list.push_back(testsupport::manifest_json(m));
    std::ofstream(feed_file(), std::ios::trunc) << nlohmann::ordered_json{{"modules", list}}.dump();
  }

  Lines run() { return rt::block_on(modules::run_sync(manager_, env_)); }

  std::optional<std::string> version_of(const std::string& id) const {
    auto cur = manager_->current(id);
    return cur ? std::optional(cur->first) : std::nullopt;
  }
  std::optional<setup::Item> row(const std::string& id) const {
    for (const auto& item : progress_->view().items)
      if (item.id == id) return item;
    return std::nullopt;
  }
  // No module row is left waiting by a run.
  void expect_nothing_waits() const {
    for (const auto& item : progress_->view().items) EXPECT_NE(item.state, "waiting") << item.id;
  }
  Lines logged() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  testsupport::TempDir root_;
  std::shared_ptr<setup::Progress> progress_ = std::make_shared<setup::Progress>();
  std::shared_ptr<modules::Manager> manager_;
  modules::SyncEnv env_;
  std::string mode_ = "qr";
  std::optional<std::vector<std::string>> assigned_;
  std::atomic<int> ticks_{0};
  std::mutex log_mu_;
  Lines log_;
};

TEST_F(Sync, FirstInstallPutsDependenciesFirstAndFailsAMissingOne) {
  Manifest rt_lib = module("rt", "1");
  rt_lib.library = true;
  Manifest x = module("x", "1");
  x.needs = {"rt"};
  Manifest y = module("y", "1");
  y.needs = {"gone"};
  Manifest other = module("z", "1");
  other.arch = "x86_64";  // for another PC
  publish({rt_lib, x, y, other});
  env_.enabled = {"x", "y", "z", "rt"};

  EXPECT_EQ(run(), (Lines{"x: none -> 1", "y: FAILED dependency gone not in feed"}));
  EXPECT_EQ(version_of("rt"), "1");
  EXPECT_EQ(version_of("x"), "1");
  EXPECT_FALSE(version_of("y"));
  EXPECT_FALSE(version_of("z"));
  EXPECT_TRUE(manager_->is_running("x"));
  EXPECT_FALSE(manager_->is_running("rt")) << "a library is never started";
  ASSERT_EQ(progress_->view().items.size(), 3u);
  EXPECT_EQ(progress_->view().items[0].id, "rt") << "the dependency is shown first";
  EXPECT_EQ(row("rt")->state, "done");
  EXPECT_EQ(row("x")->state, "done");
  EXPECT_EQ(row("y")->state, "failed");
  EXPECT_EQ(row("y")->error, "Could not finish (dependency gone not in feed)");
  expect_nothing_waits();
  EXPECT_FALSE(progress_->view().active);

  EXPECT_EQ(run(), (Lines{"x: up to date", "y: FAILED dependency gone not in feed"}));
}

TEST_F(Sync, UpToDateModulesStartOrWait) {
  Manifest x = module("x", "1");
  Manifest held = module("h", "1");
  publish({x, held});
  env_.enabled = {"x", "h"};
  run();
  manager_->stop("x");
  manager_->stop("h");
  manager_->give_up("h");
  EXPECT_EQ(run(), (Lines{"x: started", "h: stopped on its own, waits for the crash back-off"}));
  EXPECT_TRUE(manager_->is_running("x"));
  EXPECT_FALSE(manager_->is_running("h"));
  EXPECT_EQ(run(), (Lines{"x: up to date", "h: stopped on its own, waits for the crash back-off"}));
}

TEST_F(Sync, UpdatesStopAndStartOnlyWhatRan) {
  Manifest idle = module("i", "1");
  Manifest busy = module("b", "1");
  publish({idle, busy});
  env_.enabled = {"i", "b"};
  run();
  manager_->stop("i");
  publish({module("i", "2"), module("b", "2")});
  EXPECT_EQ(run(), (Lines{"i: 1 -> 2", "b: 1 -> 2"}));
  EXPECT_FALSE(manager_->is_running("i")) << "an idle module is left for its supervision";
  EXPECT_TRUE(manager_->is_running("b"));
  EXPECT_EQ(version_of("i"), "2");
  EXPECT_EQ(version_of("b"), "2");
  EXPECT_EQ(manager_->manifest("b")->version, "2");
}

TEST_F(Sync, ANewVersionThatDoesNotComeUpIsRolledBackOnce) {
  // Version 1 starts "run" with an argument; the broken 2 names another entry, absent from 1.
  Manifest one = module("x", "1", "#!/bin/sh\n[ \"$1\" = go ] || exit 9\nexec sleep 600\n");
  one.args = {"go"};
  publish({one});
  env_.enabled = {"x"};
  EXPECT_EQ(run(), Lines{"x: none -> 1"});

  Manifest two = module("x", "2", kBroken, "start.sh");
  publish({two});
  const std::string failed = "x: FAILED x 2 unhealthy, rolled back to 1";
  EXPECT_EQ(run(), Lines{failed});
  EXPECT_EQ(version_of("x"), "1");
  EXPECT_FALSE(fs::exists(root_.path / "modules" / "x" / "2"));
  EXPECT_TRUE(manager_->is_running("x")) << "1 runs again on its own entry and arguments";
  EXPECT_EQ(manager_->manifest("x"), one);
  ASSERT_FALSE(manager_->errors().empty());
  EXPECT_TRUE(manager_->errors().back().ends_with("] x 2 unhealthy, rolled back to 1"));

  // The same build is not fetched again: its archive is gone, and the failure repeats.
  fs::remove(fs::path(two.url.substr(7)));
  EXPECT_EQ(run(), Lines{failed});
  EXPECT_EQ(version_of("x"), "1");

  // Another build is tried.
  publish({module("x", "3")});
  EXPECT_EQ(run(), Lines{"x: 1 -> 3"});
  EXPECT_TRUE(manager_->is_running("x"));
  expect_nothing_waits();
}

TEST_F(Sync, ANewVersionThatCannotStartIsRolledBackToo) {
  publish({module("x", "1")});
  env_.enabled = {"x"};
  EXPECT_EQ(run(), Lines{"x: none -> 1"});
  // Version 2 names an entry its archive does not hold.
  Manifest two = module("x", "2");
  two.entry = "missing.sh";
  two.sig = fakehub::sign_module(two.id, two.version, two.os, two.arch, two.sha256).value_or("");
  publish({two});
  EXPECT_EQ(run(), Lines{"x: FAILED x 2 unhealthy, rolled back to 1"});
  EXPECT_EQ(version_of("x"), "1");
  EXPECT_TRUE(manager_->is_running("x"));
  const auto errors = manager_->errors();
  ASSERT_GE(errors.size(), 2u);
  EXPECT_NE(errors[errors.size() - 2].find("missing.sh"), std::string::npos) << errors[0];
}

TEST_F(Sync, AFirstInstallThatDoesNotComeUpStaysInstalledAndStopped) {
  publish({module("x", "1", kBroken)});
  env_.enabled = {"x"};
  EXPECT_EQ(run(), Lines{"x: FAILED x 1 unhealthy"});
  EXPECT_EQ(version_of("x"), "1");
  EXPECT_FALSE(manager_->is_running("x"));
  ASSERT_FALSE(manager_->errors().empty());
  EXPECT_TRUE(manager_->errors().back().ends_with("] x 1 unhealthy"));
}

TEST_F(Sync, RemovesOnlyWhatTheHubNoLongerAssignsAndTheFeedListsAsAModule) {
  Manifest a = module("a", "1"), b = module("b", "1"), c = module("c", "1"), d = module("d", "1");
  publish({a, b, c, d});
  env_.enabled = {"a", "b", "c", "d"};
  run();
  fs::create_directories(manager_->data_of("b"));
  EXPECT_EQ(ticks_, 0);

  // Without a list from the hub nothing goes, even what left `enabled`.
  env_.enabled = {};
  EXPECT_EQ(run(), (Lines{"a: up to date", "b: up to date", "c: up to date", "d: up to date"}));

  // c is no longer in the feed; d only as a library.
  d.library = true;
  publish({a, b, d});
  assigned_ = std::vector<std::string>{"a"};
  EXPECT_EQ(run(), (Lines{"b: removed (not assigned)", "a: up to date"}));
  EXPECT_FALSE(fs::exists(root_.path / "modules" / "b"));
  EXPECT_TRUE(fs::exists(manager_->data_of("b"))) << "its data stays";
  EXPECT_FALSE(manager_->is_running("b"));
  EXPECT_FALSE(manager_->has_manifest("b"));
  EXPECT_FALSE(row("b"));
  EXPECT_EQ(version_of("c"), "1");
  EXPECT_EQ(version_of("d"), "1");
  EXPECT_EQ(ticks_, 1);
  EXPECT_EQ(run(), Lines{"a: up to date"});
  EXPECT_EQ(ticks_, 1) << "a pass only after a removal";
}

TEST_F(Sync, CheckInModeNoneStopsTheMonitorAndDropsItsRow) {
  publish({module("monitor", "1")});
  env_.enabled = {"monitor"};
  mode_ = "none";
  EXPECT_EQ(run(), Lines{});
  EXPECT_FALSE(version_of("monitor"));
  EXPECT_FALSE(row("monitor")) << "no row waits for a module that is not taken up";
  EXPECT_FALSE(progress_->view().active);

  mode_ = "qr";
  EXPECT_EQ(run(), Lines{"monitor: none -> 1"});
  mode_ = "none";
  EXPECT_EQ(run(), Lines{});
  EXPECT_FALSE(manager_->is_running("monitor"));
  EXPECT_EQ(version_of("monitor"), "1");
}

TEST_F(Sync, IdentityModulesWaitForAnApprovedSignIn) {
  Manifest x = module("x", "1");
  x.identity_stdin = true;
  publish({x});
  env_.enabled = {"x"};
  EXPECT_EQ(run(), Lines{"x: 1 installed, waits for an approved sign-in"});
  EXPECT_EQ(run(), Lines{"x: installed, waits for an approved sign-in"});
  EXPECT_FALSE(manager_->is_running("x"));
  EXPECT_EQ(row("x")->state, "done");
}

// Before a sign-in the supervision stops every module but the monitor, so the synchronisation
// only installs them: a version started then would be stopped under the readiness wait and
// rolled back as broken.
TEST_F(Sync, BeforeASignInModulesButTheMonitorAreInstalledNotStarted) {
  modules::SIGNED_IN = false;
  publish({module("x", "1"), module("monitor", "1")});
  env_.enabled = {"x", "monitor"};
  EXPECT_EQ(run(), (Lines{"x: 1 installed, waits for a sign-in", "monitor: none -> 1"}));
  EXPECT_FALSE(manager_->is_running("x"));
  EXPECT_TRUE(manager_->is_running("monitor"));
  publish({module("x", "2"), module("monitor", "1")});
  EXPECT_EQ(run(), (Lines{"x: 1 -> 2", "monitor: up to date"}));
  EXPECT_EQ(version_of("x"), "2");
  EXPECT_EQ(run(), (Lines{"x: installed, waits for a sign-in", "monitor: up to date"}));
  modules::SIGNED_IN = true;
  EXPECT_EQ(run(), (Lines{"x: started", "monitor: up to date"}));
}

TEST_F(Sync, LazyModulesAreNeverStartedHereAndGetTheirListenerEveryRun) {
  Manifest x = module("x", "1");
  x.lazy_port = 1;
  publish({x});
  env_.enabled = {"x"};
  env_.bridge_port = free_port();
  EXPECT_EQ(run(), Lines{"x: none -> 1"});
  EXPECT_TRUE(testsupport::eventually([&] { return manager_->lazy("x") != nullptr; }));
  EXPECT_EQ(run(), Lines{"x: up to date"});
  EXPECT_FALSE(manager_->is_running("x"));
  // The second run's listener finds the port held by the first one, which goes on.
  const std::string held =
      "] bridge " + std::to_string(env_.bridge_port) + ": Address already in use";
  EXPECT_TRUE(testsupport::eventually([&] {
    auto e = manager_->errors();
    return std::count_if(e.begin(), e.end(), [&](auto& l) { return l.ends_with(held); }) == 1;
  }));
  EXPECT_NE(manager_->lazy("x"), nullptr);
}

TEST_F(Sync, AFeedFailureIsTheOnlyLineAndEndsRowsARetryReset) {
  progress_->ensure("x", 10);
  progress_->fail("x", "earlier");
  progress_->ensure("chrome", 10);  // the Chrome pass's own row is not the run's
  ASSERT_EQ(progress_->retry_failed(), Lines{"x"});
  const Lines report = run();
  ASSERT_EQ(report.size(), 1u);
  EXPECT_TRUE(report[0].starts_with("feed: ")) << report[0];
  EXPECT_NE(report[0].find("feed.json"), std::string::npos) << report[0];
  EXPECT_EQ(manager_->errors(), report) << "kept as it is, without a time stamp";
  EXPECT_EQ(row("x")->state, "failed");
  EXPECT_EQ(row("chrome")->state, "waiting");
}

TEST_F(Sync, AnIdListedTwiceCountsOnce) {
  publish({module("x", "1"), module("x", "2")});
  env_.enabled = {"x"};
  EXPECT_EQ(run(), (Lines{"x: none -> 1", "x: FAILED listed twice in the feed"}));
  EXPECT_EQ(run(), (Lines{"x: up to date", "x: FAILED listed twice in the feed"}));
  EXPECT_EQ(version_of("x"), "1");
}

TEST_F(Sync, RunsFromTwoCallersTakeTurns) {
  publish({module("x", "1")});
  env_.enabled = {"x"};
  auto first = std::async(std::launch::async, [this] { return run(); });
  auto second = std::async(std::launch::async, [this] { return run(); });
  std::multiset<Lines> got{first.get(), second.get()};
  EXPECT_EQ(got, (std::multiset<Lines>{{"x: none -> 1"}, {"x: up to date"}}));
  EXPECT_TRUE(manager_->is_running("x"));
}

}  // namespace
