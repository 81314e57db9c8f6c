// Whether a module is in use, asked on its local health address: a real loopback HTTP server
// here answers as modules do, and a real module process stands behind the busy test.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "modules/modules.h"
#include "platform/rt/rt.h"
#include "setup/setup.h"
#include "support/modules.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A plain HTTP server on 127.0.0.1 that answers every request with one scripted reply (or
// never, when silent) and counts the requests it read.
class Health {
 public:
  // The port is left at zero, so the kernel picks a free one and getsockname reads it back.
  // Listening starts before the thread does, so a client can connect as soon as the constructor
  // returns.
  Health() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Health() {
    // The flag goes up before the shutdown that wakes the blocked accept4, so serve() leaves its
    // loop either way. The descriptor is closed only after the join, while no thread uses it.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/health", port_); }
  // Takes effect for replies built from now on and also ends a silent spell, so one server can
  // play several modules in turn.
  void answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
    silent_ = false;
  }
  void silent() {
    std::lock_guard lock(mu_);
    silent_ = true;
  }
  int requests() const { return requests_.load(); }

 private:
  // Serves one connection at a time on the server's own thread; a silent connection therefore
  // holds up the next one until its client hangs up.
  void serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string got;
      char buf[4096];
      // The head may arrive in pieces, so reading goes on until the blank line that ends it. Five
      // seconds without data, an end of stream or an error gives up on it.
      while (got.find("\r\n\r\n") == std::string::npos) {
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      // Only a complete head counts, and it counts before the reply goes out: a client that has
      // its answer finds its own request already in requests().
      if (got.find("\r\n\r\n") != std::string::npos) ++requests_;
      std::string reply;
      bool silent;
      {
        // The script is copied under the lock and sent after it is released, so a slow client
        // cannot block answer() or silent().
        std::lock_guard lock(mu_);
        silent = silent_;
        reply = fmt::format(
            "HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
            "Connection: close\r\n\r\n{}",
            status_, body_.size(), body_);
      }
      if (silent) {
        // Holds the connection without a byte until the client gives up.
        pollfd p{c, POLLIN, 0};
        ::poll(&p, 1, 10000);
      } else {
        // A client that stops reading a long body must not end the test with SIGPIPE.
        (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::mutex mu_;
  int status_ = 200;
  std::string body_ = "{}";
  bool silent_ = false;
};

bool in_use(const std::string& url) {
  return rt::block_on(modules::module_in_use(url));
}

TEST(ModuleInUse, ReadsTheFourKeysWhateverTheStatus) {
  Health h;
  // The JSON type decides, not mere presence: true and a non-empty array mean in use, while "yes",
  // an object or the number 1 do not. The stray 0xff byte shows that invalid UTF-8 inside a
  // session name does not spoil the answer.
  const std::tuple<int, std::string, bool> cases[] = {
      {200, R"({"busy":true})", true},
      {200, R"({"busy":false,"sessions":[],"chromeSessions":[]})", false},
      {200, R"({"sessions":["a"]})", true},
      {200, R"({"chromeSessions":[{}]})", true},
      {200, R"({"updateInFlight":true})", true},
      {200, R"({"busy":"yes","sessions":{"a":1},"updateInFlight":1})", false},
      {200, R"([true])", false},
      {200, "busy", false},
      {200, "", false},
      {503, R"({"busy":true})", true},
      {404, R"({"busy":false})", false},
      {200, "{\"sessions\":[\"\xff\"]}", true},
      {500, R"({"busy":true})", true},
      {200, R"({"busy":"true"})", false},
      // A body past the question's bound is a failed question, whatever it says.
      {200, R"({"busy":true,"pad":")" + std::string(10 << 20, 'x') + R"("})", false},
  };
  for (const auto& [status, body, want] : cases) {
    h.answer(status, body);
    EXPECT_EQ(in_use(h.url()), want) << status << " " << body.substr(0, 40);
  }
  // One request per case, 15 in all: neither an error status nor the oversized body leads to a
  // second try.
  EXPECT_EQ(h.requests(), static_cast<int>(std::size(cases)));
}

TEST(ModuleInUse, AsksOnlyLoopbackAndNeverThroughAProxy) {
  Health h;
  // Both servers would say busy, so a false below can only mean that the address was refused, not
  // that somebody answered no.
  h.answer(200, R"({"busy":true})");
  Health proxy;
  proxy.answer(200, R"({"busy":true})");
  const std::string via = fmt::format("http://127.0.0.1:{}", proxy.port());
  ::setenv("http_proxy", via.c_str(), 1);
  ::setenv("HTTP_PROXY", via.c_str(), 1);
  ::setenv("ALL_PROXY", via.c_str(), 1);
  for (const std::string& url :
       {fmt::format("http://localhost:{}/health", h.port()),
        fmt::format("https://127.0.0.1:{}/health", h.port()),
        std::string("http://127.0.0.1/health"), std::string("http://127.0.0.1:"),
        fmt::format("http://127.0.0.10:{}/health", h.port())})
    EXPECT_FALSE(in_use(url)) << url;
  EXPECT_EQ(h.requests(), 0);
  // The proxy variables are still set here, so the one request at h and none at the proxy show a
  // direct connection.
  EXPECT_TRUE(in_use(h.url()));
  EXPECT_EQ(h.requests(), 1);
  EXPECT_EQ(proxy.requests(), 0);
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("ALL_PROXY");
}

TEST(ModuleInUse, ASilentOrAbsentModuleIsNotInUse) {
  Health h;
  h.silent();
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(in_use(h.url()));
  // The server holds a silent connection for up to 10 s, so finishing within 8 s must come from
  // the asking side's own limit.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 8s) << "the question has a hard limit";
  uint16_t gone = 0;
  {
    Health g;
    // The number outlives its server: once g is destroyed the port is closed and a connection to
    // it is refused.
    gone = g.port();
  }
  EXPECT_FALSE(in_use(fmt::format("http://127.0.0.1:{}/health", gone)));
}

TEST(ModuleInUse, TheBusyTestAsksRunningLazyModulesOnly) {
  testsupport::TempDir tmp;
  const fs::path dir = tmp.path / "modules";
  auto install = [&](const std::string& id) {
    fs::create_directories(dir / id / "1");
    // The stream is a temporary, closed at the end of the statement, so the script is no longer
    // open for writing when it is started. With exec the sleep replaces the shell, leaving one
    // process to stop.
    std::ofstream(dir / id / "1" / "run.sh") << "#!/bin/sh\nexec sleep 600\n";
    fs::permissions(dir / id / "1" / "run.sh", fs::perms(0755));
    ASSERT_TRUE(modules::Manager::set_ptr(dir, id, "current", "1"));
  };
  install("lazy");
  install("plain");
  modules::Manager m(dir, tmp.path / "logs", nullptr, std::make_shared<setup::Progress>(),
                     modules::Options{.stop_step = 5ms});
  Health h;
  h.answer(200, R"({"busy":true})");
  modules::Manifest lazy = testsupport::manifest("lazy");
  // The port is the only setting that sets the two modules apart; plain gets none and so has no
  // address to be asked on.
  lazy.lazy_port = h.port();
  modules::Manifest plain = testsupport::manifest("plain");
  m.put_manifest(lazy);
  m.put_manifest(plain);

  EXPECT_FALSE(rt::block_on(m.any_busy())) << "a lazy module that does not run is not asked";
  EXPECT_EQ(h.requests(), 0);
  ASSERT_TRUE(m.start(plain));
  ASSERT_TRUE(m.start(lazy));
  EXPECT_TRUE(rt::block_on(m.any_busy()));
  // Both modules run by now, yet only one question arrived.
  EXPECT_EQ(h.requests(), 1);
  h.answer(200, R"({"busy":false})");
  EXPECT_FALSE(rt::block_on(m.any_busy()));
  // The scripts sleep for 600 s, so both are stopped here rather than left to outlive the test.
  m.stop("lazy");
  m.stop("plain");
}

}  // namespace
