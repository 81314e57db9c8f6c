// The bridge in front of a lazily started module against the module itself, in one run: an echo
// module (the stand-in module) is started by the manager on the first connection to the bridge,
// and the same client talks to it through the bridge and straight to its own port in turn, so
// drift of the machine falls on both alike.
//
//   throughput   1 GiB written in 8 KiB writes and read back, per round and path
//   round trips  64 bytes sent and read back, p50 and p99 per path
//   first byte   the module stopped, a new connection through the bridge: the time until the
//                first echoed byte against the module's own start-to-listen time (p50 and p95)
//
// Usage: bench_lazyport MODULE_PROGRAM [rounds]   (default 4)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "modules/modules.h"
#include "platform/rt/rt.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kChunk = 8192;
constexpr uint64_t kBulk = uint64_t{1} << 30;
constexpr int kTrips = 2000;
constexpr int kColdStarts = 20;

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A connected client socket, or -1.
int dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool read_exact(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// 1 GiB out in 8 KiB writes, all of it read back; MiB/s of payload, or 0 on a failure.
double bulk(uint16_t port) {
  int fd = dial(port);
  if (fd < 0) return 0;
  std::vector<char> out(kChunk, 'x');
  std::atomic<bool> ok{true};
  const auto t0 = Clock::now();
  std::thread writer([&] {
    for (uint64_t sent = 0; sent < kBulk && ok; sent += kChunk)
      if (!send_all(fd, out.data(), kChunk)) ok = false;
    ::shutdown(fd, SHUT_WR);
  });
  std::vector<char> in(65536);
  uint64_t got = 0;
  for (;;) {
    ssize_t r = ::read(fd, in.data(), in.size());
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<uint64_t>(r);
  }
  writer.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(fd);
  if (!ok || got != kBulk) return 0;
  return static_cast<double>(kBulk) / (1 << 20) / secs;
}

// Round trips of 64 bytes on one connection, in microseconds.
std::vector<double> trips(uint16_t port, int n) {
  std::vector<double> us;
  int fd = dial(port);
  if (fd < 0) return us;
  char buf[64] = {};
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    if (!send_all(fd, buf, sizeof buf) || !read_exact(fd, buf, sizeof buf)) break;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  ::close(fd);
  return us;
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t at = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: bench_lazyport MODULE_PROGRAM [rounds]\n");
    return 64;
  }
  const std::string program = fs::absolute(argv[1]).string();
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;

  char tmpl[] = "/tmp/kor-lazyport-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  fs::create_directories(root / "modules" / "echo" / "1");
  fs::create_directories(root / "logs");
  if (!modules::Manager::set_ptr(root / "modules", "echo", "current", "1")) return 1;

  const uint16_t module_port = free_port();
  const uint16_t bridge_port = free_port();
  modules::Manifest m;
  m.id = "echo";
  m.version = "1";
  m.os = "macos";
  m.arch = "aarch64";
  m.entry = program;
  m.args = {"serve", "{port}", "--listened={data}/listened"};
  m.lazy_port = module_port;
  auto mgr = std::make_unique<modules::Manager>(
      root / "modules", root / "logs", nullptr, nullptr,
      modules::Options{.log = [](const std::string&) {}, .stop_step = 10ms});
  mgr->put_manifest(m);  // as the synchronisation holds it
  rt::spawn(mgr->serve_lazy(m, bridge_port));
  // The first connection starts the module.
  int warm = -1;
  for (int i = 0; i < 500 && warm < 0; ++i) {
    warm = dial(bridge_port);
    if (warm < 0) std::this_thread::sleep_for(10ms);
  }
  char one = 'w';
  if (warm < 0 || !send_all(warm, &one, 1) || !read_exact(warm, &one, 1)) {
    fmt::print(stderr, "the bridge did not answer\n");
    return 1;
  }
  ::close(warm);

  fmt::print("throughput, 1 GiB in 8 KiB writes, echoed (MiB/s)\n");
  std::vector<double> direct_tp, bridge_tp;
  for (int r = 0; r < rounds; ++r) {
    direct_tp.push_back(bulk(module_port));
    bridge_tp.push_back(bulk(bridge_port));
    fmt::print("  round {}: direct {:8.1f}  bridge {:8.1f}  ratio {:.3f}\n", r + 1,
               direct_tp.back(), bridge_tp.back(), bridge_tp.back() / direct_tp.back());
  }
  const double d_med = pct(direct_tp, 50), b_med = pct(bridge_tp, 50);
  fmt::print("  median: direct {:.1f}  bridge {:.1f}  ratio {:.3f} (goal >= 0.9)\n", d_med, b_med,
             b_med / d_med);

  std::vector<double> direct_rt, bridge_rt;
  for (int r = 0; r < rounds * 5; ++r) {
    auto d = trips(module_port, kTrips / 5);
    auto b = trips(bridge_port, kTrips / 5);
    direct_rt.insert(direct_rt.end(), d.begin(), d.end());
    bridge_rt.insert(bridge_rt.end(), b.begin(), b.end());
  }
  fmt::print("round trips, 64 bytes ({} each, us)\n", direct_rt.size());
  fmt::print("  direct p50 {:7.1f}  p99 {:7.1f}\n", pct(direct_rt, 50), pct(direct_rt, 99));
  fmt::print("  bridge p50 {:7.1f}  p99 {:7.1f}\n", pct(bridge_rt, 50), pct(bridge_rt, 99));
  fmt::print("  p50 added by the bridge {:.1f} (goal <= 50)\n",
             pct(bridge_rt, 50) - pct(direct_rt, 50));

  std::vector<double> first_ms, listen_ms;
  const fs::path listened = root / "data" / "echo" / "listened";
  for (int i = 0; i < kColdStarts; ++i) {
    mgr->stop("echo");
    fs::remove(listened);
    const auto t0 = Clock::now();
    int fd = dial(bridge_port);
    char b = 'c';
    if (fd < 0 || !send_all(fd, &b, 1) || !read_exact(fd, &b, 1)) {
      fmt::print(stderr, "a first connection failed\n");
      return 1;
    }
    first_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    ::close(fd);
    std::ifstream in(listened);
    double us = 0;
    in >> us;
    listen_ms.push_back(us / 1000.0);
  }
  fmt::print("first connection to a stopped module ({} starts, ms)\n", kColdStarts);
  fmt::print("  first echoed byte  p50 {:7.1f}  p95 {:7.1f}\n", pct(first_ms, 50),
             pct(first_ms, 95));
  fmt::print("  module to listen   p50 {:7.1f}  p95 {:7.1f}\n", pct(listen_ms, 50),
             pct(listen_ms, 95));

  mgr.reset();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
