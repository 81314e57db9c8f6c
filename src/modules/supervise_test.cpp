// Supervision of always-on modules with real module processes (the stand-in module), real exit
// records (the module exits with the code the case needs) and real status files. The manager's
// monotonic clock is the test's own, so back-offs pass by moving it; the file ages use the
// development wall-clock seam.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hub/device.h"
#include "modules/modules.h"
#include "platform/rt/rt.h"
#include "platform/testhooks.h"
#include "support/eventually.h"
#include "support/modules.h"
#include "support/ports.h"
#include "support/tempdir.h"
#include "support/test_clock.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using modules::Manifest;
using testsupport::eventually;

void spit(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

size_t lines_in(const fs::path& p) {
  std::ifstream in(p);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

void set_mtime(const fs::path& p, int64_t secs) {
  timespec t[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << p;
}

hub::Device device() {
  return {"dev-7", "https://team.orvantis.com", "orvantis", "Ana Lima",
          "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="};
}

void reset_flags() {
  modules::IDENTITY_OK = false;
  modules::SIGNED_IN = false;
  modules::MONITOR_HELD = false;
  modules::REVOKED = false;
  modules::BRIDGE_PAUSED = false;
}

class SuperviseTest : public ::testing::Test {
 public:
  void SetUp() override {
    ::setenv("KOR_STORE_FILE", (tmp.path / "store").c_str(), 1);
    hub::forget_device();
    reset_flags();
    fresh(tmp.path / "agent");
  }
  // A new manager on a new agent folder at r, its log emptied.
  void fresh(const fs::path& r) {
    mgr.reset();
    root = r;
    fs::create_directories(root / "modules");
    fs::create_directories(root / "logs");
    {
      std::lock_guard lock(log_mu);
      log.clear();
    }
    mgr = std::make_unique<modules::Manager>(root / "modules", root / "logs", nullptr, nullptr,
                                             modules::Options{.now = clock.fn(),
                                                              .log =
                                                                  [this](const std::string& line) {
                                                                    std::lock_guard lock(log_mu);
                                                                    log.push_back(line);
                                                                  },
                                                              .stop_step = 5ms,
                                                              .start_check = 50ms,
                                                              .hard_stop_step = 5ms});
  }
  void TearDown() override {
    mgr.reset();
    hub::forget_device();
    ::unsetenv("KOR_STORE_FILE");
    ::unsetenv("KOR_TEST_CLOCK");
    reset_flags();
  }

  fs::path data(const std::string& id) const { return root / "data" / id; }

  // The stand-in module installed as version "1" and known to the manager; each start adds a
  // line to "<data>/started". options: the stand-in's own ("--exit=N", "--noterm", ...).
  Manifest module(const std::string& id, std::vector<std::string> options = {},
                  bool install = true) {
    const fs::path folder = root / "modules" / id / "1";
    if (install) {
      fs::create_directories(folder);
      EXPECT_TRUE(modules::Manager::set_ptr(root / "modules", id, "current", "1"));
    }
    fs::create_directories(data(id));
    Manifest m = testsupport::manifest(id);
    m.entry = MODULES_CHILD;
    m.args = {"serve", std::to_string(testsupport::free_port()), "--started={data}/started"};
    if (options.empty()) options.push_back("--never");
    m.args.insert(m.args.end(), options.begin(), options.end());
    mgr->put_manifest(m);
    return m;
  }
  size_t starts(const std::string& id) const { return lines_in(data(id) / "started"); }

  // Starts the module and waits until it has written its start line.
  void start_and_wait(const Manifest& m) {
    const size_t before = starts(m.id);
    ASSERT_TRUE(mgr->start(m));
    ASSERT_TRUE(eventually([&] { return starts(m.id) > before; }));
  }
  // Starts the module and waits until it has ended on its own and been collected.
  void run_to_exit(const Manifest& m) {
    ASSERT_TRUE(mgr->start(m));
    ASSERT_TRUE(eventually([&] { return !mgr->is_running(m.id); }));
  }

  std::vector<std::string> logged() {
    std::lock_guard lock(log_mu);
    return log;
  }
  size_t count_logged(std::string_view text) {
    size_t n = 0;
    for (const auto& l : logged()) n += l == text;
    return n;
  }
  size_t count_errors(std::string_view text) const {
    size_t n = 0;
    for (const auto& l : mgr->errors()) n += l.ends_with(fmt::format("] {}", text));
    return n;
  }

  // Runs the wall clock of base::secs() from a file.
  void wall(int64_t secs) {
    spit(root / "clock", std::to_string(secs));
    ::setenv("KOR_TEST_CLOCK", (root / "clock").c_str(), 1);
  }

  testsupport::TempDir tmp;
  fs::path root;
  testsupport::TestClock clock;
  std::mutex log_mu;
  std::vector<std::string> log;
  std::unique_ptr<modules::Manager> mgr;
};

// ---- The pass, one table ----

struct Row {
  const char* name;
  // Makes the module (and its exit record) as the row needs it; answers its id.
  std::function<std::string(SuperviseTest&)> given;
  bool signed_in, identity_ok, held;
  bool running_after;   // the module runs after the pass
  size_t starts_after;  // its starts so far, the pass included
  bool exit3;
};

TEST_F(SuperviseTest, EachModuleIsStartedStoppedOrLeftByTheFirstRowThatMatches) {
  using T = SuperviseTest;
  const std::vector<Row> rows = {
      {"a library is left",
       [](T& t) {
         Manifest m = t.module("lib");
         m.library = true;
         t.mgr->put_manifest(m);
         return m.id;
       },
       true, true, false, false, 0, false},
      {"a lazily started module is left",
       [](T& t) {
         Manifest m = t.module("lazy");
         m.lazy_port = testsupport::free_port();
         t.mgr->put_manifest(m);
         return m.id;
       },
       true, true, false, false, 0, false},
      {"an identity module without an approved sign-in is stopped",
       [](T& t) {
         Manifest m = t.module("idm");
         m.identity_stdin = true;
         t.mgr->put_manifest(m);
         modules::IDENTITY_OK = true;
         t.start_and_wait(m);
         modules::IDENTITY_OK = false;
         return m.id;
       },
       true, false, false, false, 1, false},
      {"an identity module with an approved sign-in starts",
       [](T& t) {
         Manifest m = t.module("idm");
         m.identity_stdin = true;
         t.mgr->put_manifest(m);
         return m.id;
       },
       true, true, false, true, 1, false},
      {"another module is stopped after the sign-out",
       [](T& t) {
         Manifest m = t.module("sync");
         t.start_and_wait(m);
         return m.id;
       },
       false, true, false, false, 1, false},
      {"the monitor runs without a sign-in", [](T& t) { return t.module("monitor").id; }, false,
       false, false, true, 1, false},
      {"a held monitor is not started", [](T& t) { return t.module("monitor").id; }, true, true,
       true, false, 0, false},
      {"a held monitor is not stopped",
       [](T& t) {
         Manifest m = t.module("monitor");
         t.start_and_wait(m);
         return m.id;
       },
       false, false, true, true, 1, false},
      {"a running module is left",
       [](T& t) {
         Manifest m = t.module("sync");
         t.start_and_wait(m);
         return m.id;
       },
       true, true, false, true, 1, false},
      {"the monitor's exit code 3 holds it and is reported",
       [](T& t) {
         Manifest m = t.module("monitor", {"--exit=3"});
         t.run_to_exit(m);
         t.clock.advance(1h);
         return m.id;
       },
       true, true, false, false, 1, true},
      {"another module's exit code 3 holds it and is not reported",
       [](T& t) {
         Manifest m = t.module("sync", {"--exit=3"});
         t.run_to_exit(m);
         t.clock.advance(1h);
         return m.id;
       },
       true, true, false, false, 1, false},
      {"exit code 4 holds it",
       [](T& t) {
         Manifest m = t.module("sync", {"--exit=4"});
         t.run_to_exit(m);
         t.clock.advance(1h);
         return m.id;
       },
       true, true, false, false, 1, false},
      {"a given-up module stays stopped",
       [](T& t) {
         Manifest m = t.module("sync");
         t.mgr->give_up(m.id);
         return m.id;
       },
       true, true, false, false, 0, false},
      {"inside its back-off it stays stopped",
       [](T& t) {
         Manifest m = t.module("sync", {"--exit=1"});
         t.run_to_exit(m);
         t.clock.advance(3s);
         return m.id;
       },
       true, true, false, false, 1, false},
      {"past its back-off it is restarted",
       [](T& t) {
         Manifest m = t.module("sync", {"--exit=1"});
         t.run_to_exit(m);
         t.clock.advance(5s);
         return m.id;
       },
       true, true, false, false, 2, false},
      {"a module that is not installed is left",
       [](T& t) { return t.module("sync", {}, false).id; }, true, true, false, false, 0, false},
      {"an installed module without a record starts", [](T& t) { return t.module("sync").id; },
       true, true, false, true, 1, false},
  };
  ASSERT_TRUE(hub::put_device(device()));
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fresh(tmp.path / fmt::format("row-{}", ++n));
    reset_flags();
    const std::string id = row.given(*this);
    modules::SIGNED_IN = row.signed_in;
    modules::IDENTITY_OK = row.identity_ok;
    modules::MONITOR_HELD = row.held;
    modules::PassResult r = mgr->supervise();
    if (row.running_after)
      EXPECT_TRUE(mgr->is_running(id));
    else
      EXPECT_TRUE(eventually([&] { return !mgr->is_running(id); }, 5s));
    // A module that exits on its own may still be on its way to its start line.
    EXPECT_TRUE(eventually([&] { return starts(id) == row.starts_after; }, 5s)) << starts(id);
    EXPECT_EQ(r.exit3.has_value(), row.exit3);
    EXPECT_EQ(r.exit3.value_or(0), row.exit3 ? 3 : 0);
    EXPECT_TRUE(mgr->errors().empty()) << mgr->errors().front();
  }
}

TEST_F(SuperviseTest, IdentityModulesStopAndStartWithinOneCycle) {
  ASSERT_TRUE(hub::put_device(device()));
  Manifest m = module("idm");
  m.identity_stdin = true;
  mgr->put_manifest(m);
  modules::SIGNED_IN = true;
  modules::IDENTITY_OK = true;
  mgr->supervise();
  EXPECT_TRUE(mgr->is_running("idm"));
  ASSERT_TRUE(eventually([&] { return starts("idm") == 1; }));
  modules::IDENTITY_OK = false;
  mgr->supervise();
  EXPECT_FALSE(mgr->is_running("idm"));
  modules::IDENTITY_OK = true;
  mgr->supervise();
  EXPECT_TRUE(mgr->is_running("idm"));
  EXPECT_TRUE(eventually([&] { return starts("idm") == 2; }));
}

// Failed starts back off 4, 8, ... 256, then 300 s; the tenth gives up at the next cycle, logged
// and recorded once.
TEST_F(SuperviseTest, FailedStartsBackOffThenTheModuleIsGivenUpOnce) {
  Manifest m = module("sync");
  m.entry = "/nonexistent/module";
  mgr->put_manifest(m);
  modules::SIGNED_IN = true;
  const std::vector<int64_t> waits = {4, 8, 16, 32, 64, 128, 256, 300, 300, 300};
  for (size_t i = 0; i < waits.size(); ++i) {
    SCOPED_TRACE(i);
    mgr->supervise();
    auto e = mgr->exit_info("sync");
    ASSERT_TRUE(e && e->restart_at);
    EXPECT_EQ(e->crashes, i + 1);
    EXPECT_EQ(*e->restart_at - clock.fn()(), std::chrono::seconds(waits[i]));
    EXPECT_FALSE(e->given_up);
    if (i >= 1) {
      EXPECT_EQ(
          count_logged(fmt::format("module sync: restarting after a crash (try {} of 10)", i)), 1u);
    }
    if (i + 1 == waits.size()) break;
    // One nanosecond short of the wait nothing is tried.
    clock.advance(std::chrono::seconds(waits[i]) - 1ns);
    mgr->supervise();
    EXPECT_EQ(mgr->exit_info("sync")->crashes, i + 1);
    clock.advance(1ns);
  }
  // The tenth failure gives up at the next cycle, not after one more wait; later cycles add
  // nothing.
  mgr->supervise();
  EXPECT_TRUE(mgr->exit_info("sync")->given_up);
  mgr->supervise();
  clock.advance(1h);
  mgr->supervise();
  const std::string line =
      "module sync: stopped after 10 crashes in a row; not restarting by itself any more";
  EXPECT_EQ(count_logged(line), 1u);
  EXPECT_EQ(count_errors("sync: keeps stopping, not restarted automatically"), 1u);
  EXPECT_TRUE(mgr->exit_info("sync")->given_up);
  EXPECT_EQ(mgr->exit_info("sync")->crashes, 10u);
  size_t failed = 0;
  for (const auto& l : mgr->errors())
    failed += l.find("sync: start /nonexistent/module") != std::string::npos;
  EXPECT_EQ(failed, 10u);
}

// ---- The status file ----

TEST(MonitorStatus, ReadsTheThreeKeysAndCutsTheTexts) {
  const std::string long_who(10'000, 'w');
  // Escaped control characters and raw bytes that are not UTF-8 (a lone 0xFF, a cut-off 0xC3).
  std::string noisy = R"(\u0001 \t)";
  for (int i = 0; i < 2'000; ++i) noisy += "ab\\u0007\xff\xc3";
  // What is left: control characters dropped, each bad byte one U+FFFD, 200 characters of which
  // the leading space is trimmed.
  std::string noisy_cut;
  for (int i = 0; i < 50; ++i) noisy_cut += "ab\xef\xbf\xbd\xef\xbf\xbd";
  noisy_cut.resize(noisy_cut.size() - 3);
  struct Case {
    std::string text;
    bool collecting;
    std::string who, message;
  };
  const std::vector<Case> cases = {
      {R"({"collecting":true,"whoCanSee":"IT","message":"m"})", true, "IT", "m"},
      {R"({"collecting":"true"})", false, "", ""},
      {R"({"collecting":1,"whoCanSee":5,"message":null})", false, "", ""},
      {R"([{"collecting":true}])", false, "", ""},
      {"not json", false, "", ""},
      {"", false, "", ""},
      {R"({"collecting":true} trailing)", false, "", ""},
      {R"({"whoCanSee":")" + long_who + R"("})", false, std::string(200, 'w'), ""},
      {R"({"collecting":true,"message":")" + noisy + R"("})", true, "", noisy_cut},
      {R"({"message":"  \u0000\u0085 hi\u00a0\u009f ","whoCanSee":" \u0007x "})", false, " \x07x ",
       "hi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    modules::MonitorStatus st = modules::monitor_status_of(c.text);
    EXPECT_EQ(st.collecting, c.collecting);
    EXPECT_EQ(st.who, c.who);
    EXPECT_EQ(st.message, c.message);
    EXPECT_TRUE(base::utf8_valid(st.message));
  }
}

TEST_F(SuperviseTest, ABadStatusFileReadsEmptyAndNeverBlocks) {
  const fs::path dir = data("monitor");
  fs::create_directories(dir);
  const fs::path file = dir / "status.json";
  const std::string good = R"({"collecting":true,"whoCanSee":"IT","message":"m"})";
  const fs::path outside = root / "outside";
  fs::create_directories(outside);
  spit(outside / "status.json", good);
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"a folder", [&] { fs::create_directories(file); }},
      {"a link to a good file", [&] { fs::create_symlink(outside / "status.json", file); }},
      {"100 MiB",
       [&] {
         spit(file, good);
         fs::resize_file(file, 100u << 20);
       }},
      {"the folder a link to a good one",
       [&] {
         fs::remove_all(dir);
         fs::create_directory_symlink(outside, dir);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    c.make();
    modules::MonitorStatus st = modules::read_monitor_status(file);
    EXPECT_FALSE(st.collecting);
    EXPECT_EQ(st.who, "");
    EXPECT_FALSE(st.mtime);
    EXPECT_FALSE(mgr->monitor_collecting());
  }
  // The positive control: the same text as a plain file.
  fs::remove_all(dir);
  fs::create_directories(dir);
  spit(file, good);
  modules::MonitorStatus st = modules::read_monitor_status(file);
  EXPECT_TRUE(st.collecting);
  EXPECT_EQ(st.who, "IT");
  EXPECT_TRUE(mgr->monitor_collecting());
}

TEST_F(SuperviseTest, CollectingCountsUpTo44SecondsAndNeverFromTheFuture) {
  if (!testhooks::enabled()) GTEST_SKIP() << "needs the development clock seam";
  const fs::path file = data("monitor") / "status.json";
  fs::create_directories(file.parent_path());
  spit(file, R"({"collecting":true,"whoCanSee":"IT","message":"off for now"})");
  const int64_t now = 1'800'000'000;
  wall(now);
  struct Case {
    int64_t age;
    bool counts;
  };
  for (const Case c : {Case{0, true}, {44, true}, {45, false}, {-1, false}, {3600, false}}) {
    SCOPED_TRACE(c.age);
    set_mtime(file, now - c.age);
    EXPECT_EQ(mgr->monitor_collecting(), c.counts);
    modules::SIGNED_IN = true;
    modules::PassResult r = mgr->supervise();
    EXPECT_EQ(r.collecting, c.counts);
    // The texts are read whatever the age.
    EXPECT_EQ(r.who, "IT");
    EXPECT_EQ(r.message, "off for now");
  }
}

TEST(DisplayNames, OnlySyncAndMonitorAreShownSorted) {
  std::vector<modules::Installed> in = {
      {"alpha", "1", true}, {"monitor", "2", false}, {"sync", "1", true}, {"zeta", "1", false}};
  EXPECT_EQ(modules::display_names(in), (std::vector<std::string>{"Monitor", "Plurio Sync"}));
  EXPECT_TRUE(modules::display_names({{"alpha", "1", true}}).empty());
}

// ---- The hard stop, the purge and the barrier after a revocation ----

TEST_F(SuperviseTest, TheHardStopEndsEveryModuleTheMonitorLast) {
  std::vector<pid_t> pids;
  for (const char* id : {"a", "monitor", "z"}) {
    // "z" ignores SIGTERM, so it is killed after the checks.
    Manifest m = module(id, id == std::string("z") ? std::vector<std::string>{"--never", "--noterm"}
                                                   : std::vector<std::string>{});
    ASSERT_TRUE(mgr->start(m));
  }
  ASSERT_TRUE(eventually([&] { return starts("z") == 1; }));
  mgr->stop_all_hard();
  EXPECT_TRUE(mgr->running_ids().empty());
  std::vector<std::string> lines;
  for (const auto& l : logged())
    if (l.ends_with("(device revoked)")) lines.push_back(l);
  EXPECT_EQ(lines, (std::vector<std::string>{"module a: stopped (device revoked)",
                                             "module z: stopped (device revoked)",
                                             "module monitor: stopped (device revoked)"}));
  // Nothing is left for a second call.
  mgr->stop_all_hard();
  EXPECT_EQ(logged().size(), lines.size());
}

TEST_F(SuperviseTest, ThePurgeDeletesTheMonitorsFolderButNeverThroughALink) {
  Manifest m = module("monitor");
  ASSERT_TRUE(mgr->start(m));
  const fs::path outside = root / "outside";
  fs::create_directories(outside);
  spit(outside / "keep", "x");
  // A link in the folder's place: nothing behind it is deleted and nothing is logged.
  fs::remove_all(data("monitor"));
  fs::create_directory_symlink(outside, data("monitor"));
  mgr->purge_monitor_data();
  EXPECT_FALSE(mgr->is_running("monitor"));
  EXPECT_FALSE(mgr->has_manifest("monitor"));
  EXPECT_TRUE(fs::exists(outside / "keep"));
  EXPECT_TRUE(fs::is_symlink(data("monitor")));
  EXPECT_TRUE(logged().empty());
  // A real folder goes with everything in it.
  fs::remove(data("monitor"));
  fs::create_directories(data("monitor") / "deep");
  spit(data("monitor") / "deep" / "f", "x");
  mgr->purge_monitor_data();
  EXPECT_FALSE(fs::exists(data("monitor")));
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "monitor: not monitored any more, its data folder was deleted (done)"}));
}

TEST_F(SuperviseTest, AfterARevocationNothingStartsUntilADeviceIsStoredAgain) {
  Manifest m = module("sync");
  modules::SIGNED_IN = true;
  modules::REVOKED = true;
  mgr->supervise();
  EXPECT_FALSE(mgr->is_running("sync"));
  EXPECT_EQ(mgr->start(m).error(), "this PC was removed by the company");
  EXPECT_FALSE(rt::block_on(mgr->start_now("sync", 1)));
  // A synchronisation installs and starts nothing; it does not even read the feed.
  modules::SyncEnv env{.feed_url = "file://" + (root / "no-feed.json").string()};
  auto shared = std::shared_ptr<modules::Manager>(mgr.get(), [](modules::Manager*) {});
  EXPECT_EQ(rt::block_on(modules::run_sync(shared, env)),
            (std::vector<std::string>{"sync: skipped, this PC was removed by the company"}));
  EXPECT_EQ(starts("sync"), 0u);
  // Set up again: the next pass starts it and the barrier is gone.
  ASSERT_TRUE(hub::put_device(device()));
  mgr->supervise();
  EXPECT_TRUE(mgr->is_running("sync"));
  EXPECT_FALSE(modules::REVOKED.load());
}

// ---- The person's start ----

TEST_F(SuperviseTest, StartNowCountsOnlyAStatusFileWrittenSinceTheStart) {
  const fs::path file = data("monitor") / "status.json";
  // A fresh file from before the start, and a monitor that does not write one: not started.
  Manifest quiet = module("monitor");
  spit(file, R"({"collecting":true})");
  set_mtime(file, base::secs() - 1);
  ASSERT_TRUE(mgr->monitor_collecting());
  EXPECT_FALSE(rt::block_on(mgr->start_now("monitor", 1)));
  EXPECT_EQ(count_logged("module monitor: started by the person (Start Monitor)"), 1u);
  // The monitor that writes its file once it runs; its given-up record is reset.
  Manifest writing = module("monitor", {"--never", "--status={data}/status.json"});
  mgr->give_up("monitor");
  EXPECT_TRUE(rt::block_on(mgr->start_now("monitor", 30)));
  EXPECT_TRUE(mgr->is_running("monitor"));
  EXPECT_EQ(mgr->exit_info("monitor").value_or(modules::ExitInfo{}), modules::ExitInfo{});
  EXPECT_EQ(starts("monitor"), 2u);
  // Another module counts once it runs; a lazy one, a library and an unknown id never start.
  module("sync");
  EXPECT_TRUE(rt::block_on(mgr->start_now("sync", 30)));
  Manifest lazy = module("lazy");
  lazy.lazy_port = testsupport::free_port();
  mgr->put_manifest(lazy);
  EXPECT_FALSE(rt::block_on(mgr->start_now("lazy", 30)));
  EXPECT_FALSE(rt::block_on(mgr->start_now("nobody", 30)));
  module("gone", {}, false);
  EXPECT_FALSE(rt::block_on(mgr->start_now("gone", 30)));
  EXPECT_EQ(starts("lazy") + starts("gone"), 0u);
}

}  // namespace
