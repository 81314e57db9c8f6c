// Lazily started modules behind the bridge: real module processes (the stand-in module serving
// its port) and real loopback sockets. The manager's clock is the test's own, so the readiness
// limit and the idle limit are reached by moving it, never by waiting them out.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hub/device.h"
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
using testsupport::eventually;

// A loopback port nobody listens on, found by binding port 0; never the default bridge port.
using testsupport::free_port;

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// True when this process can bind 127.0.0.1:port, so no one else holds it.
bool port_free(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A blocking client socket; reads give up after 20 s, so a broken relay fails the test instead
// of hanging it.
struct Sock {
  int fd = -1;
  Sock() = default;
  explicit Sock(int f) : fd(f) {}
  Sock(Sock&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  ~Sock() {
    if (fd >= 0) ::close(fd);
  }
};

Sock connect_to(uint16_t port) {
  Sock s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval limit{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in a = loopback(port);
  EXPECT_EQ(::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << port;
  return s;
}

// Everything the peer sends until its end (or a failure, or the 20 s read limit).
std::string read_to_end(int fd) {
  std::string got;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

bool send_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Sends data and ends the sending side, while reading everything that comes back.
std::string exchange(Sock& s, const std::string& data) {
  std::thread writer([&] {
    EXPECT_TRUE(send_all(s.fd, data));
    ::shutdown(s.fd, SHUT_WR);
  });
  std::string got = read_to_end(s.fd);
  writer.join();
  return got;
}

// True when nothing has arrived and the peer has not ended: the connection is still waiting.
bool waiting(const Sock& s) {
  pollfd p{.fd = s.fd, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 0) == 0;
}

std::string random_bytes(size_t n) {
  std::mt19937_64 gen(20270104);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

size_t lines_in(const fs::path& p) {
  std::ifstream in(p);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

using testsupport::TestClock;

class LazyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp.path;
    fs::create_directories(root / "modules");
    fs::create_directories(root / "logs");
    mgr = std::make_unique<modules::Manager>(root / "modules", root / "logs", nullptr, nullptr,
                                             modules::Options{.now = clock.fn(),
                                                              .log = [](const std::string&) {},
                                                              .stop_step = 10ms,
                                                              .idle_period = 10ms,
                                                              .accept_pause = 10ms});
  }
  // The manager ends its listeners and their tasks and stops the modules before the folder goes.
  void TearDown() override { mgr.reset(); }

  fs::path data(const std::string& id) const { return root / "data" / id; }

  // The stand-in module serving lazy_port, installed as version "1"; every start adds a line to
  // "<data>/started".
  Manifest module(const std::string& id, uint16_t lazy_port, std::vector<std::string> options) {
    const fs::path folder = root / "modules" / id / "1";
    fs::create_directories(folder);
    fs::create_directories(data(id));
    EXPECT_TRUE(modules::Manager::set_ptr(root / "modules", id, "current", "1"));
    Manifest m = testsupport::manifest(id);
    m.entry = MODULES_CHILD;
    m.args = {"serve", "{port}", "--started={data}/started"};
    m.args.insert(m.args.end(), options.begin(), options.end());
    m.lazy_port = lazy_port;
    return m;
  }

  size_t starts(const std::string& id) const { return lines_in(data(id) / "started"); }

  // The bridge for the module on port, listening before this returns.
  void bridge(const Manifest& m, uint16_t port) {
    mgr->put_manifest(m);  // as the synchronisation holds it
    rt::spawn(mgr->serve_lazy(m, port));
    ASSERT_TRUE(eventually([&] { return !port_free(port); }));
  }

  bool recorded(const std::string& text) const {
    for (const auto& line : mgr->errors())
      if (line.ends_with("] " + text)) return true;
    return false;
  }

  // Waits until the module's relayed connections have all ended.
  bool settled(const std::string& id) const {
    auto lazy = mgr->lazy(id);
    return lazy && eventually([&] { return lazy->open_connections.load() == 0; });
  }

  testsupport::TempDir tmp;
  fs::path root;
  TestClock clock;
  std::unique_ptr<modules::Manager> mgr;
};

TEST_F(LazyTest, TwoConnectionsStartTheModuleOnceAndBothAreRelayedPastTheirHalfClose) {
  Manifest m = module("echo", free_port(), {"--gate={data}/go"});
  const uint16_t port = free_port();
  bridge(m, port);

  // Both arrive while the module is stopped; it listens only once the gate opens.
  Sock a = connect_to(port);
  Sock b = connect_to(port);
  ASSERT_TRUE(eventually([&] { return starts("echo") == 1; }));
  EXPECT_TRUE(waiting(a));
  EXPECT_TRUE(waiting(b));
  std::ofstream(data("echo") / "go").put('\n');

  // Each sends, ends its sending side and still receives the whole echo.
  const std::string big = random_bytes(16 << 20);
  const std::string small = "hello, module";
  auto got_a = std::async(std::launch::async, [&] { return exchange(a, big); });
  auto got_b = std::async(std::launch::async, [&] { return exchange(b, small); });
  const std::string echoed_a = got_a.get();
  EXPECT_EQ(echoed_a.size(), big.size());
  EXPECT_TRUE(echoed_a == big) << "16 MiB echoed byte for byte";
  EXPECT_EQ(got_b.get(), small);

  EXPECT_EQ(starts("echo"), 1u);
  EXPECT_TRUE(mgr->is_running("echo"));
  ASSERT_TRUE(settled("echo"));
  EXPECT_TRUE(mgr->lazy("echo")->last_activity().has_value());
  EXPECT_TRUE(mgr->errors().empty());
}

TEST_F(LazyTest, EachStartTakesTheCurrentManifestAndARemovedModuleFreesThePort) {
  Manifest first = module("echo", free_port(), {});
  const uint16_t port = free_port();
  bridge(first, port);
  Sock a = connect_to(port);
  EXPECT_EQ(exchange(a, "one"), "one");
  ASSERT_TRUE(settled("echo"));
  mgr->stop("echo");

  // An update: another port and other arguments. The next connection starts that one.
  Manifest second = first;
  second.lazy_port = free_port();
  second.args = {"serve", "{port}", "--started={data}/second"};
  mgr->put_manifest(second);
  Sock b = connect_to(port);
  EXPECT_EQ(exchange(b, "two"), "two");
  EXPECT_EQ(starts("echo"), 1u);
  EXPECT_EQ(lines_in(data("echo") / "second"), 1u);
  ASSERT_TRUE(settled("echo"));
  mgr->stop("echo");

  // The manifest now names the bridge's own port: refused, nothing started.
  Manifest looping = second;
  looping.lazy_port = port;
  mgr->put_manifest(looping);
  Sock c = connect_to(port);
  EXPECT_EQ(read_to_end(c.fd), "");
  EXPECT_TRUE(recorded(fmt::format("bridge {}: echo listens on the bridge port itself", port)));
  EXPECT_FALSE(mgr->is_running("echo"));

  // Removed: the listener ends, without waiting for a connection, and nobody listens there any
  // more. (A bind would still meet the closed connections' TIME_WAIT.)
  mgr->forget_manifest("echo");
  EXPECT_TRUE(eventually([&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at = loopback(port);
    const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0;
    ::close(fd);
    return refused;
  }));
  EXPECT_TRUE(recorded(fmt::format("bridge {}: echo is no longer installed", port)));
  EXPECT_EQ(lines_in(data("echo") / "second"), 1u);
}

TEST_F(LazyTest, ClientsThatEndEarlyOrResetLeaveNoConnectionCounted) {
  Manifest m = module("rough", free_port(), {});
  const uint16_t port = free_port();
  bridge(m, port);
  {
    Sock first = connect_to(port);
    EXPECT_EQ(exchange(first, "warm"), "warm");
  }
  struct Case {
    const char* name;
    void (*act)(Sock&);
  };
  const Case cases[] = {
      {"closes at once", [](Sock&) {}},
      {"ends its input without a byte", [](Sock& s) { EXPECT_EQ(exchange(s, ""), ""); }},
      {"sends and resets",
       [](Sock& s) {
         EXPECT_TRUE(send_all(s.fd, random_bytes(1 << 20)));
         linger l{.l_onoff = 1, .l_linger = 0};
         ::setsockopt(s.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 50; ++i) {
      Sock s = connect_to(port);
      c.act(s);
    }
    // Accepted after all of them, relayed as ever; then none is left counted.
    Sock after = connect_to(port);
    EXPECT_EQ(exchange(after, "after them"), "after them");
    ASSERT_TRUE(settled("rough"));
  }
  EXPECT_EQ(starts("rough"), 1u);
  EXPECT_TRUE(mgr->errors().empty());
}

TEST_F(LazyTest, AModuleThatDoesNotStartClosesTheConnectionWithoutAByte) {
  struct Case {
    const char* id;
    std::vector<std::string> options;
    bool limit;  // ends only at the readiness limit; otherwise at once, the clock unmoved
  };
  const Case cases[] = {
      {"exits", {"--exit=3"}, false},
      {"exits-deaf", {"--noterm", "--exit=0"}, false},
      {"never", {"--never"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Manifest m = module(c.id, free_port(), c.options);
    const uint16_t port = free_port();
    bridge(m, port);
    Sock s = connect_to(port);
    ASSERT_TRUE(eventually([&] { return starts(c.id) == 1; }));
    if (c.limit) {
      // Just short of 30 whole seconds the connection still waits; at 30 it is closed.
      ASSERT_TRUE(clock.reads(3));
      clock.advance(30s - 1ns);
      ASSERT_TRUE(clock.reads(3));
      EXPECT_TRUE(waiting(s));
      EXPECT_FALSE(recorded(std::string(c.id) + " did not start"));
      clock.advance(1ns);
    }
    EXPECT_EQ(read_to_end(s.fd), "");
    EXPECT_TRUE(recorded(std::string(c.id) + " did not start"))
        << ::testing::PrintToString(mgr->errors());
    EXPECT_TRUE(settled(c.id));
    EXPECT_EQ(mgr->is_running(c.id), c.limit);
    EXPECT_FALSE(mgr->lazy(c.id)->last_activity() == std::nullopt);
  }
}

TEST_F(LazyTest, ABridgeThatCannotListenRecordsWhyAndStartsNothing) {
  // A listener of its own on 127.0.0.1 (Linux refuses it beside one on 0.0.0.0 as well).
  const uint16_t taken = free_port();
  Sock holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in at = loopback(taken);
  ASSERT_EQ(::bind(holder.fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(holder.fd, 4), 0);

  // The bridge of another module, serving on its port.
  const uint16_t shared = free_port();
  Manifest first = module("first", free_port(), {});
  bridge(first, shared);

  const uint16_t self = free_port();
  struct Case {
    const char* id;
    uint16_t port;
    bool own;  // the module's lazy_port is the bridge port
    std::string text;
  };
  const Case cases[] = {
      {"taken", taken, false, fmt::format("bridge {}: Address already in use", taken)},
      {"second", shared, false, fmt::format("bridge {}: Address already in use", shared)},
      {"self", self, true, fmt::format("bridge {}: self listens on the bridge port itself", self)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Manifest m = module(c.id, c.own ? c.port : free_port(), {});
    rt::block_on(mgr->serve_lazy(m, c.port));  // ends
    EXPECT_TRUE(recorded(c.text)) << ::testing::PrintToString(mgr->errors());
    EXPECT_FALSE(mgr->is_running(c.id));
    EXPECT_EQ(starts(c.id), 0u);
    EXPECT_EQ(mgr->lazy(c.id), nullptr);
  }
  EXPECT_TRUE(port_free(self));
  EXPECT_EQ(mgr->errors().size(), 3u);

  // The first bridge goes on serving its module.
  Sock s = connect_to(shared);
  EXPECT_EQ(exchange(s, "still here"), "still here");
  EXPECT_EQ(starts("first"), 1u);
}

TEST_F(LazyTest, IdleStopOnlyStrictlyPastTheLimitAndNotWhileInUse) {
  Manifest m = module("idle", free_port(), {"--health={data}/health.json", "--deaf={data}/term"});
  const uint16_t port = free_port();
  bridge(m, port);
  // Replaced in one step: the module reads it while it is written.
  auto answer = [health = data("idle") / "health.json"](const char* body) {
    std::ofstream(health.string() + ".tmp") << body;
    fs::rename(health.string() + ".tmp", health);
  };

  // An open connection keeps the module, however long it has been.
  {
    Sock s = connect_to(port);
    ASSERT_TRUE(send_all(s.fd, "x"));
    char c = 0;
    ASSERT_EQ(::read(s.fd, &c, 1), 1);
    clock.advance(10 * modules::DEFAULT_IDLE);
    ASSERT_TRUE(clock.reads(2));
    EXPECT_TRUE(mgr->is_running("idle"));
  }
  ASSERT_TRUE(settled("idle"));
  const auto last = mgr->lazy("idle")->last_activity();
  ASSERT_TRUE(last.has_value());

  // Exactly the limit after the last connection ended: kept.
  clock.set(*last + modules::DEFAULT_IDLE);
  ASSERT_TRUE(clock.reads(2));
  EXPECT_TRUE(mgr->is_running("idle"));

  // Past it, kept while the module says it is in use.
  clock.advance(1ns);
  for (const char* body : {R"({"busy":true})", R"({"sessions":["s1"]})",
                           R"({"chromeSessions":[{}]})", R"({"updateInFlight":true})"}) {
    SCOPED_TRACE(body);
    answer(body);
    ASSERT_TRUE(clock.reads(2));
    EXPECT_TRUE(mgr->is_running("idle"));
  }
  EXPECT_TRUE(mgr->errors().empty());

  // Not in use: stopped. Told to end, the module stops listening but lingers until it is
  // killed; a connection that comes meanwhile waits for the stop, then starts it again.
  answer(R"({"busy":false,"sessions":[]})");
  ASSERT_TRUE(eventually([&] { return lines_in(data("idle") / "term") == 1; }));
  Sock s = connect_to(port);
  EXPECT_EQ(exchange(s, "during the stop"), "during the stop");
  EXPECT_TRUE(recorded("idle stopped (idle)"));
  EXPECT_EQ(starts("idle"), 2u);
  EXPECT_TRUE(mgr->is_running("idle"));
}

}  // namespace

namespace {

// While the one-door clean-up runs, and after the hub removed this PC (no device record), the
// bridge starts nothing and ends each connection at once; afterwards it serves again.
TEST_F(LazyTest, WhileTheCleanUpRunsOrAfterARevocationNothingIsStarted) {
  ::setenv("KOR_STORE_FILE", (root / "store").c_str(), 1);
  hub::forget_device();
  Manifest m = module("profiles", free_port(), {});
  const uint16_t port = free_port();
  bridge(m, port);
  struct Case {
    const char* name;
    std::atomic<bool>* flag;
  };
  for (const Case c : {Case{"clean-up", &modules::BRIDGE_PAUSED}, {"revoked", &modules::REVOKED}}) {
    SCOPED_TRACE(c.name);
    *c.flag = true;
    Sock s = connect_to(port);
    EXPECT_EQ(read_to_end(s.fd), "");
    EXPECT_EQ(starts("profiles"), 0u);
    ASSERT_TRUE(settled("profiles"));
    *c.flag = false;
  }
  Sock s = connect_to(port);
  EXPECT_EQ(exchange(s, "after"), "after");
  EXPECT_EQ(starts("profiles"), 1u);
  ::unsetenv("KOR_STORE_FILE");
}

}  // namespace
