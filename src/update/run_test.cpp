// Update runs against the test hub over TLS at the real update address: minisign keys and
// signatures, packages from GNU tar, a bundle in a folder of the test's own, the clock moved
// through its seam.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fakehub/fakehub.h"
#include "hub/device.h"
#include "platform/rt/rt.h"
#include "platform/testhooks.h"
#include "support/tempdir.h"
#include "support/update_kit.h"
#include "update/update.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testsupport;

// The path must match the updater's request down to the running version at its end. That version
// also names the rollback copy the tests look for, so 0.2.17 recurs throughout the file.
const std::string kEndpoint = "/os/api/agent/core/macos-aarch64/0.2.17";

// Each test gets its own folder, hub and bundle, but the environment variables, the stored device
// and the two update atomics belong to the process. SetUp therefore resets them, and tests of this
// fixture must not overlap in one process.
class UpdateRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testhooks::enabled()) GTEST_SKIP() << "needs the development seams";
    ASSERT_TRUE(hub_.start());
    hub_.set_open(kEndpoint);
    ::setenv("HOME", tmp_.path.c_str(), 1);
    ::unsetenv("KOR_DATA_DIR");
    ::unsetenv("KOR_NO_UPDATE");
    ::setenv("KOR_STORE_FILE", (tmp_.path / "store").c_str(), 1);
    ::setenv("KOR_TEST_CA", hub_.ca_path().c_str(), 1);
    ::setenv("KOR_TEST_RESOLVE",
             fmt::format("team.orvantis.com:443:127.0.0.1:{}", hub_.port()).c_str(), 1);
    key_ = make_key(tmp_.path, "key");
    ::setenv("KOR_TEST_UPDATE_KEY", key_.config.c_str(), 1);
    ::setenv("KOR_TEST_CLOCK", clock_.c_str(), 1);
    // A fixed, nonzero start makes the expected times exact; zero would not do, as DELAYED_SINCE
    // uses it for "no hold yet".
    set_clock(1'000'000);
    hub::forget_device();
    update::DELAYED_SINCE = 0;
    update::UPDATE_RETRY_AT = 0;

    spit(bundle_ / "Contents/MacOS/orvantis-agent", "#!/bin/sh\necho 0.2.17\n", fs::perms(0755));
    // This must name the running version: with any other, check_core_update takes the bundle for
    // one already replaced and ends before the backup.
    spit(bundle_ / "Contents/Info.plist", plist("0.2.17"));
    fs::create_directory_symlink("MacOS", bundle_ / "Contents/Current");
    env_.show_offer = [this](const std::string& v) { offers_.push_back(v); };
    // The outer lambda reads busy_ at the call and passes the value to a captureless coroutine, so
    // the coroutine frame needs no lambda capture to stay alive.
    env_.busy = [this]() -> rt::Task<bool> {
      return [](bool b) -> rt::Task<bool> { co_return b; }(busy_.load());
    };
    // Only counts the call. The process lives on as 0.2.17 with the new bundle on disk, the same
    // state a failed restart leaves.
    env_.restart = [this](const fs::path& b) -> Result<void> {
      EXPECT_EQ(b, bundle_);
      ++restarts_;
      return {};
    };
    env_.bundle = [this] { return std::optional<fs::path>(bundle_); };
  }
  void TearDown() override {
    for (const char* v : {"KOR_STORE_FILE", "KOR_TEST_CA", "KOR_TEST_RESOLVE",
                          "KOR_TEST_UPDATE_KEY", "KOR_TEST_CLOCK"})
      ::unsetenv(v);
    hub::forget_device();
  }

  // The temporary stream closes at the end of the statement, so the time is in the file before the
  // next run starts.
  void set_clock(int64_t t) { std::ofstream(clock_, std::ios::trunc) << t; }

  // Offers 0.2.18 as a package made by GNU tar and signed with the configured key.
  void offer(const std::string& version = "0.2.18", bool good_signature = true) {
    const fs::path src = tmp_.path / "src" / version / "ORVANTIS Team.app";
    spit(src / "Contents/MacOS/orvantis-agent", "#!/bin/sh\necho " + version + "\n",
         fs::perms(0755));
    spit(src / "Contents/Info.plist", plist(version));
    const fs::path pkg = tmp_.path / ("pkg-" + version + ".tgz");
    // Changing to the parent folder first makes the app folder the top entry of the archive,
    // without the temporary path above it.
    run_ok("tar", {"-czf", pkg.string(), "-C", src.parent_path().string(), "ORVANTIS Team.app"});
    // The configured key stays key_ either way, so a package signed with the other key is still
    // offered and fails only at the install.
    Key signer = good_signature ? key_ : make_key(tmp_.path, "other");
    fakehub::Reply file;
    file.file = pkg.string();
    file.content_type = "application/gzip";
    hub_.on("GET", "/dl/" + version + ".tgz", file);
    hub_.on("GET", kEndpoint,
            fakehub::Reply::json(200, {{"version", version},
                                       {"url", "https://team.orvantis.com/dl/" + version + ".tgz"},
                                       {"signature", sign(pkg, signer)}}));
    new_tree_ = tree(src);
  }

  // The task takes its RunEnv by value, so a hook replaced in env_ counts from the next run on.
  std::string run(bool now = false) { return rt::block_on(update::check_core_update(env_, now)); }

  // Declared first because the paths below are built from it; it is also destroyed last.
  testsupport::TempDir tmp_;
  fakehub::Hub hub_;
  Key key_;
  fs::path clock_ = tmp_.path / "clock";
  fs::path bundle_ = tmp_.path / "Applications/ORVANTIS Team.app";
  // Follows from HOME, which SetUp points at the temporary folder; the report, the marker and the
  // copies are looked for below it.
  fs::path data_ = tmp_.path / "Library/Application Support/ORVANTIS Agent";
  update::RunEnv env_;
  std::vector<std::string> offers_;
  std::atomic<bool> busy_{false};
  int restarts_ = 0;
  std::map<std::string, std::string> new_tree_;
};

TEST_F(UpdateRun, SwitchedOffChecksNothing) {
  // The variables are set to empty text on purpose: being set is what counts, not the value. Even
  // a run a person asked for stops here.
  for (const char* var : {"KOR_NO_UPDATE", "KOR_DATA_DIR"}) {
    ::setenv(var, "", 1);
    EXPECT_EQ(run(true),
              "updates are switched off on this PC (KOR_NO_UPDATE or KOR_DATA_DIR): nothing was "
              "checked, nothing was installed");
    ::unsetenv(var);
  }
  EXPECT_TRUE(hub_.records().empty());
}

TEST_F(UpdateRun, OutcomesBeforeAnOffer) {
  hub_.on("GET", kEndpoint, fakehub::Reply{.status = 204, .body = ""});
  // Stands for a hold left by an earlier offer.
  update::DELAYED_SINCE = 5;
  EXPECT_EQ(run(), "core up to date");
  EXPECT_EQ(update::DELAYED_SINCE.load(), 0u) << "a later offer starts a new 24-hour window";
  hub_.on("GET", kEndpoint, fakehub::Reply::json(500, {{"error", "x"}}));
  EXPECT_EQ(run(), "update check: http 500");
  ::setenv("KOR_TEST_UPDATE_KEY", "bm90IGEga2V5", 1);
  // The updater is created before the hub is asked, so a bad key ends the run without a check. The
  // run() after the arrows is evaluated only if the expectation fails.
  EXPECT_TRUE(run().starts_with("updater: update key: ")) << run();
  EXPECT_TRUE(offers_.empty());
  EXPECT_EQ(restarts_, 0);
}

TEST_F(UpdateRun, ABusyModuleHoldsTheRunForADayButNotAPerson) {
  offer();
  busy_ = true;
  const std::string delayed =
      "update 0.2.18 delayed: Sync or a browser profile is open, trying again in 5 min";
  EXPECT_EQ(run(), delayed);
  EXPECT_EQ(update::DELAYED_SINCE.load(), 1'000'000u);
  EXPECT_EQ(update::UPDATE_RETRY_AT.load(), 1'000'300u);
  // One second short of the limit: 86,399 is below 86,400, so the run is delayed again. The start
  // of the hold stays at 1,000,000 while the retry time moves on.
  set_clock(1'000'000 + 86'399);
  EXPECT_EQ(run(), delayed);
  EXPECT_EQ(update::UPDATE_RETRY_AT.load(), 1'000'000u + 86'399 + 300);
  set_clock(1'000'000 + 86'400);
  EXPECT_EQ(run(),
            "update 0.2.18 ready: this PC stayed busy for 24 h, waiting for the person to restart");
  EXPECT_EQ(update::UPDATE_RETRY_AT.load(), 0u);
  // The offer is shown before the busy test, so held runs show it too.
  EXPECT_EQ(offers_, (std::vector<std::string>{"0.2.18", "0.2.18", "0.2.18"}));
  EXPECT_EQ(restarts_, 0);
  EXPECT_TRUE(hub_.records("GET", "/dl/0.2.18.tgz").empty());

  // busy_ is still true here; a run a person asked for never puts the question.
  EXPECT_EQ(run(true), "update 0.2.18 installed: restarting");
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(update::DELAYED_SINCE.load(), 1'000'000u) << "an install does not clear it";
}

TEST_F(UpdateRun, AnInstallBacksUpMarksAndSwapsThenRestarts) {
  ASSERT_TRUE(
      hub::put_device({"dev-1", hub_.origin(), "orvantis", "Ana", fakehub::make_key().seed}));
  offer();
  // Taken before the run, which replaces the bundle.
  const auto old_tree = tree(bundle_);
  EXPECT_EQ(run(), "update 0.2.18 installed: restarting");
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(tree(bundle_), new_tree_);
  EXPECT_EQ(tree(data_ / "rollback/0.2.17"), old_tree) << "bytes, modes and links";
  EXPECT_EQ(slurp(data_ / "rollback/pending.json"), R"({"from":"0.2.17","to":"0.2.18","boots":0})");
  auto checks = hub_.records("GET", kEndpoint);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].header("x-kor-device"), "dev-1");
}

TEST_F(UpdateRun, FailuresLeaveTheRunningVersion) {
  offer("0.2.18", /*good_signature=*/false);
  const auto old_tree = tree(bundle_);
  const std::string failed = run();
  EXPECT_TRUE(failed.starts_with("update 0.2.18 failed: signature: ")) << failed;
  EXPECT_EQ(tree(bundle_), old_tree);
  // The marker is written before the download, so a failed signature check leaves it behind.
  EXPECT_TRUE(fs::exists(data_ / "rollback/pending.json")) << "the next start removes it";
  EXPECT_EQ(restarts_, 0);
  EXPECT_FALSE(hub_.records("GET", kEndpoint)[0].header("x-kor-device")) << "only with a device";

  // A restart that cannot be set on its way says so; the new version waits for the next start.
  offer("0.2.18");
  env_.restart = [](const fs::path&) -> Result<void> { return fail("restart: no helper"); };
  EXPECT_EQ(run(),
            "update 0.2.18 installed; the restart failed (restart: no helper): it runs from the "
            "next start");
  EXPECT_EQ(slurp(bundle_ / "Contents/Info.plist"), plist("0.2.18"));
  // Nothing more is installed over it while this process runs the old version.
  const auto rollback_copy = tree(data_ / "rollback/0.2.17");
  // The property list now says 0.2.18 while the process is 0.2.17, so the run ends before back_up.
  // Going on would clear the rollback folder and store the new bundle as the copy of 0.2.17.
  EXPECT_EQ(run(true), "update 0.2.18 installed: it runs from the next start");
  EXPECT_EQ(tree(data_ / "rollback/0.2.17"), rollback_copy);
}

TEST_F(UpdateRun, WithoutTheBundleNothingIsInstalled) {
  offer();
  // With no bundle there is no version to compare, so the run reaches back_up, which gives its
  // reason before clearing or copying anything.
  env_.bundle = [] { return std::optional<fs::path>(); };
  EXPECT_EQ(run(),
            "update 0.2.18 skipped: could not back up the current version (install folder not "
            "found)");
}

TEST_F(UpdateRun, AVersionRolledBackHereWaitsForAPerson) {
  offer();
  // The version is cut from between the arrow and "failed to stay up", which gives 0.2.18, the
  // version on offer.
  spit(data_ / "rollback/rolled-back.txt", "0.2.17 -> 0.2.18 failed to stay up; restored 0.2.17\n");
  spit(data_ / "rollback/0.2.16/junk", "old copy");
  EXPECT_EQ(run(), "update 0.2.18 not installed: it did not stay up on this PC before");
  EXPECT_EQ(offers_, std::vector<std::string>{"0.2.18"}) << "still offered to the person";
  EXPECT_EQ(run(true), "update 0.2.18 installed: restarting");
  EXPECT_TRUE(fs::exists(data_ / "rollback/rolled-back.txt")) << "the report is kept";
  EXPECT_FALSE(fs::exists(data_ / "rollback/0.2.16")) << "older copies go";
  // Another version is installed as usual.
  spit(bundle_ / "Contents/Info.plist", plist("0.2.17"));
  // The kept report still names 0.2.18, so it does not hold back 0.2.19, even without a person
  // asking.
  offer("0.2.19");
  EXPECT_EQ(run(), "update 0.2.19 installed: restarting");
}

TEST_F(UpdateRun, OneRunAtATime) {
  offer();
  // The first run waits in its busy test until the test lets it go.
  std::atomic<bool> asked{false}, go{false};
  // Once asked is set, the first run is past its check and holds the running flag, so the second
  // run is sure to meet it.
  env_.busy = [&]() -> rt::Task<bool> {
    return [](std::atomic<bool>* asked, std::atomic<bool>* go) -> rt::Task<bool> {
      *asked = true;
      while (!*go) co_await rt::sleep(5ms);
      co_return true;
    }(&asked, &go);
  };
  auto first = std::async(std::launch::async, [this] { return run(); });
  while (!asked) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(run(), "update run skipped: another update run is at work");
  // Must come before first.get(), which would otherwise wait forever.
  go = true;
  EXPECT_EQ(first.get(),
            "update 0.2.18 delayed: Sync or a browser profile is open, trying again in 5 min");
  EXPECT_EQ(run(true), "update 0.2.18 installed: restarting") << "the next run works again";
}

}  // namespace
