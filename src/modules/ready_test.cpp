// Waiting for a started module to be ready, with real children: shell scripts, and this test
// program itself started as a module that listens on its lazy port. The manager's clock is the
// test's own, so every edge of the wait is reached by moving it, never by waiting it out.
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "modules/modules.h"
#include "platform/rt/rt.h"
#include "support/eventually.h"
#include "support/modules.h"
#include "support/ports.h"
#include "support/tempdir.h"
#include "support/test_clock.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using modules::Clock;
using modules::Manifest;

// ---- This program as a module ----
//
// Started with READY_TEST_LISTEN=<port>, the program runs no tests: it waits until the file
// READY_TEST_GATE names exists (at once when it is not set), listens on 127.0.0.1 at the port and
// appends a line to READY_TEST_SEEN for every connection it accepts, until it is killed.

void append_line(const char* path) {
  if (!path) return;
  std::ofstream(path, std::ios::app) << "accepted\n";
}

[[noreturn]] void listen_forever(const char* port_text) {
  // Ends with the test that started it, however that ends.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == 1) std::_Exit(4);
  const char* gate = std::getenv("READY_TEST_GATE");
  while (gate && !fs::exists(gate)) std::this_thread::sleep_for(10ms);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(port_text)));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0)
    std::_Exit(2);
  for (;;) {
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0 && errno == EINTR) continue;
    if (c < 0) std::_Exit(3);
    append_line(std::getenv("READY_TEST_SEEN"));
    ::close(c);
  }
}

[[maybe_unused]] const bool kIsModule = [] {
  if (const char* port = std::getenv("READY_TEST_LISTEN")) listen_forever(port);
  return false;
}();

// ---- Helpers ----

fs::path self() {
  return fs::read_symlink("/proc/self/exe");
}

// A loopback port nobody listens on (not the bridge port), found by binding port 0.
using testsupport::free_port;

using testsupport::eventually;

using testsupport::TestClock;

class ReadyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp.path;
    fs::create_directories(root / "modules");
    fs::create_directories(root / "logs");
  }

  modules::Manager& manager(modules::Now now) {
    mgr = std::make_unique<modules::Manager>(root / "modules", root / "logs", nullptr, nullptr,
                                             modules::Options{.now = std::move(now),
                                                              .log =
                                                                  [this](const std::string& l) {
                                                                    std::lock_guard lock(log_mu);
                                                                    log_lines.push_back(l);
                                                                  },
                                                              .stop_step = 10ms});
    return *mgr;
  }
  modules::Manager& manager() { return manager(clock.fn()); }

  std::vector<std::string> logged() {
    std::lock_guard lock(log_mu);
    return log_lines;
  }

  // A module whose run.sh is script, installed as version "1".
  Manifest script_module(const std::string& id, const std::string& script) {
    const fs::path folder = root / "modules" / id / "1";
    fs::create_directories(folder);
    std::ofstream(folder / "run.sh") << script;
    fs::permissions(folder / "run.sh", fs::perms(0755));
    EXPECT_TRUE(modules::Manager::set_ptr(root / "modules", id, "current", "1"));
    return testsupport::manifest(id);
  }

  // This program as a module listening on port once "<data>/go" exists; every connection it
  // accepts adds a line to "<data>/seen".
  Manifest listener(const std::string& id, uint16_t port) {
    Manifest m = script_module(id, "");
    m.entry = self().string();
    m.lazy_port = port;
    m.env = {{"READY_TEST_LISTEN", "{port}"},
             {"READY_TEST_GATE", "{data}/go"},
             {"READY_TEST_SEEN", "{data}/seen"}};
    return m;
  }

  // The wait, run to its end on another thread.
  std::future<bool> wait(const Manifest& m, uint32_t limit) {
    return std::async(std::launch::async,
                      [this, m, limit] { return rt::block_on(mgr->wait_ready(m, limit)); });
  }

  static bool pending(std::future<bool>& f) {
    return f.wait_for(0s) == std::future_status::timeout;
  }

  // The wait's answer; none when it gives none within 20 s. The clock is then moved past any
  // limit, so that the wait ends before the test does.
  std::optional<bool> answer(std::future<bool>& f) {
    if (f.wait_for(20s) == std::future_status::ready) return f.get();
    clock.advance(24h);
    f.wait();
    return std::nullopt;
  }

  void open_gate(const std::string& id) {
    fs::create_directories(root / "data" / id);
    std::ofstream(root / "data" / id / "go") << "";
  }

  testsupport::TempDir tmp;
  fs::path root;
  TestClock clock;
  std::unique_ptr<modules::Manager> mgr;
  std::mutex log_mu;
  std::vector<std::string> log_lines;
};

constexpr const char* kForever = "#!/bin/sh\nexec sleep 60\n";

// The edges of the time rules, for a module that keeps running and never accepts.
TEST_F(ReadyTest, TimeEdges) {
  struct Row {
    const char* name;
    bool lazy;  // with a lazy port nobody listens on
    uint32_t limit;
    std::chrono::nanoseconds still_waiting;  // time passed at which the wait goes on
    std::chrono::nanoseconds answered;       // and the first at which it answers
    bool answer;
  };
  const Row rows[] = {
      {"no lazy port: ready once more than 2 s have passed", false, 30, 2s, 2s + 1ns, true},
      {"no lazy port: a limit of 2 s comes first", false, 2, 2s - 1ns, 2s, false},
      {"lazy port never accepts: false at the limit", true, 1, 1s - 1ns, 1s, false},
      {"lazy port never accepts: no settling time", true, 5, 4s, 5s, false},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string id = "m" + std::to_string(n++);
    auto& m = manager();
    Manifest man = script_module(id, kForever);
    if (r.lazy) man.lazy_port = free_port();
    ASSERT_TRUE(m.start(man));

    auto f = wait(man, r.limit);
    ASSERT_TRUE(clock.reads(1));  // the start is noted
    clock.advance(r.still_waiting);
    ASSERT_TRUE(clock.reads(2));
    EXPECT_TRUE(pending(f));
    clock.advance(r.answered - r.still_waiting);
    EXPECT_EQ(answer(f), r.answer);
    EXPECT_TRUE(m.is_running(id));  // the wait leaves the module alone
  }
}

TEST_F(ReadyTest, ReadyOnceTheModuleAccepts) {
  auto& m = manager();
  Manifest man = listener("l", free_port());
  ASSERT_TRUE(m.start(man));

  auto f = wait(man, 30);
  ASSERT_TRUE(clock.reads(4));  // several refused rounds
  EXPECT_TRUE(pending(f));
  open_gate("l");
  EXPECT_EQ(answer(f), true);  // the clock never moved: the accepted connection made it ready

  // The probe really reached the module, and it was closed.
  std::string seen;
  ASSERT_TRUE(eventually([&] {
    std::ifstream in(root / "data" / "l" / "seen");
    std::getline(in, seen);
    return seen == "accepted";
  }));
  EXPECT_TRUE(m.is_running("l"));

  // Ready at once for a module that listens already.
  auto again = wait(man, 30);
  EXPECT_EQ(answer(again), true);
}

TEST_F(ReadyTest, FalseWhenTheModuleIsNotRunning) {
  // Exits once "<data>/go" exists.
  constexpr const char* kExitOnGate =
      "#!/bin/sh\nwhile [ ! -e \"$KOR_MODULE_DATA/go\" ]; do sleep 0.02; done\nexit 0\n";
  for (bool lazy : {false, true}) {
    SCOPED_TRACE(lazy ? "with a lazy port" : "without a lazy port");
    const std::string id = lazy ? "lazy" : "plain";
    auto& m = manager();
    Manifest man = script_module(id, kExitOnGate);
    if (lazy) man.lazy_port = free_port();

    // Never started: false at once.
    auto never = wait(man, 30);
    EXPECT_EQ(answer(never), false);

    // Ends during the wait: false without the clock moving.
    ASSERT_TRUE(m.start(man));
    auto f = wait(man, 30);
    ASSERT_TRUE(clock.reads(3));
    EXPECT_TRUE(pending(f));
    open_gate(id);
    EXPECT_EQ(answer(f), false);
    EXPECT_FALSE(m.is_running(id));
  }
}

// On the steady clock: a module that never listens is given up after one whole second.
TEST_F(ReadyTest, LimitOnTheSteadyClock) {
  auto& m = manager(&Clock::now);
  Manifest man = script_module("s", kForever);
  man.lazy_port = free_port();
  ASSERT_TRUE(m.start(man));
  const auto before = Clock::now();
  EXPECT_FALSE(rt::block_on(m.wait_ready(man, 1)));
  EXPECT_GE(Clock::now() - before, 1s);
  EXPECT_TRUE(m.is_running("s"));
}

}  // namespace
