// The Chrome installer download: chrome_install::download of a 250 MiB package from the test hub,
// which answers for Google's download host over TLS on 127.0.0.1, against curl -o of the same
// URL. The sides run interleaved, each as a child process of this driver so that their resident
// sizes are their own; every round's two files are checked by SHA-256 against the served one.
//
//   bench_chrome_download <work folder> [rounds]   the comparison (the package is made once there)
//   bench_chrome_download --ours <url> <file>      one download after a small warm-up request;
//                                                  prints its seconds, the resident
//                                                  size before it and the peak, and the private
//                                                  and file-backed resident sizes before and
//                                                  after it (KiB)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "common/random_file.h"
#include "common/timed_run.h"

#include "chrome_install/chrome_install.h"
#include "fakehub/fakehub.h"
#include "platform/base/base.h"
#include "platform/crypto/crypto.h"
#include "platform/rt/rt.h"
#include "setup/setup.h"

namespace {

using benchsupport::median;
using benchsupport::seconds_since;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kPackageBytes = uint64_t{250} << 20;
constexpr const char* kHost = "dl.google.com";
constexpr const char* kPackagePath = "/dl/chrome/mac/universal/stable/gcem/GoogleChrome.pkg";
// Bumped whenever the made package changes, so an older one in the work folder is remade.
constexpr const char* kPackageStamp = "package-250m-v1";
constexpr double kMinThroughputRatio = 0.8;
constexpr double kMaxRssRatio = 1.1;

// A "Vm...:" line of /proc/self/status, in KiB (0 when missing).
long vm_kib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > field.size() && line.starts_with(field) && line[field.size()] == ':')
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return 0;
}

// ---- Our side (the child) ----------------------------------------------------------------------

int ours_main(const std::string& url, const fs::path& to) {
  auto progress = std::make_shared<setup::Progress>();
  progress->register_item(chrome_install::kItem, chrome_install::kExpectBytes);
  // In the agent the TLS and HTTP libraries are loaded and in use long before Chrome is
  // downloaded: one small request of the same kind (answered 404) comes first, so the figure
  // before is that of a process that has spoken HTTPS.
  (void)rt::block_on(chrome_install::download("https://dl.google.com/warm-up.pkg",
                                              to.string() + ".warm", progress));
  const long rss_before = vm_kib("VmRSS");
  const long anon_before = vm_kib("RssAnon"), file_before = vm_kib("RssFile");
  const auto t0 = Clock::now();
  Result<void> got = rt::block_on(chrome_install::download(url, to, progress));
  const double secs = seconds_since(t0);
  if (!got) {
    fmt::print(stderr, "download: {}\n", got.error());
    return 1;
  }
  const setup::ProgressView view = progress->view();
  if (view.items.empty() || view.items[0].done != fs::file_size(to)) {
    fmt::print(stderr, "download: the progress row did not count every byte\n");
    return 1;
  }
  fmt::print("{:.6f} {} {} {} {} {} {}\n", secs, rss_before, vm_kib("VmHWM"), anon_before,
             vm_kib("RssAnon"), file_before, vm_kib("RssFile"));
  return 0;
}

// ---- The package -------------------------------------------------------------------------------

// SHA-256 of a file's content as hex, or "" when it cannot be read.
std::string sha256_file(const fs::path& p) {
  base::Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return "";
  crypto::Sha256 h;
  std::vector<uint8_t> buf(1 << 20);
  for (;;) {
    const ssize_t got = ::read(fd.get(), buf.data(), buf.size());
    if (got < 0) return "";
    if (got == 0) break;
    h.update(std::span<const uint8_t>(buf.data(), static_cast<size_t>(got)));
  }
  const auto d = h.finish();
  return crypto::hex(d);
}

// The served package, made once and kept while the stamp matches.
bool make_package(const fs::path& dir, const fs::path& package) {
  const fs::path stamp = dir / "stamp";
  if (benchsupport::slurp_file(stamp) == kPackageStamp && fs::exists(package) &&
      fs::file_size(package) == kPackageBytes)
    return true;
  const auto t0 = Clock::now();
  fmt::print("making the {} MiB package in {} ...\n", kPackageBytes >> 20, dir.string());
  std::fflush(stdout);
  fs::create_directories(dir);
  fs::remove(stamp);
  std::mt19937_64 gen(2027);
  if (!benchsupport::write_random(package, kPackageBytes, gen)) return false;
  std::ofstream(stamp) << kPackageStamp;
  fmt::print("made in {:.1f} s\n", seconds_since(t0));
  return true;
}

double mib_per_s(double secs) {
  return static_cast<double>(kPackageBytes) / 1048576.0 / secs;
}

// ---- The comparison ----------------------------------------------------------------------------

struct Round {
  benchsupport::Run ours, curl;
  double ours_secs = 0;  // the download alone, as the child timed it
  long rss_before = 0, rss_peak = 0;
  // The growth over the download of the private pages (heap, stacks) and of the file-backed ones
  // (mostly the TLS and HTTP libraries' code, touched for the first time), KiB.
  long anon_growth = 0, file_growth = 0;
};

int bench_main(const fs::path& work, int rounds, const std::string& self) {
  const fs::path package = work / "GoogleChrome.pkg";
  if (!make_package(work, package)) {
    fmt::print(stderr, "the package could not be made\n");
    return 1;
  }
  const std::string want = sha256_file(package);
  if (want.empty()) {
    fmt::print(stderr, "{}: cannot be read\n", package.string());
    return 1;
  }

  fakehub::Options ho;
  ho.keep_alive = std::chrono::seconds(1);
  fakehub::Hub hub(ho);
  if (auto s = hub.start(); !s) {
    fmt::print(stderr, "hub: {}\n", s.error());
    return 1;
  }
  fakehub::Reply file;
  file.file = package.string();
  file.content_type = "application/octet-stream";
  hub.on("GET", kPackagePath, file);
  const std::string pin = fmt::format("{}:443:127.0.0.1:{}", kHost, hub.port());
  ::setenv("KOR_TEST_CA", hub.ca_path().c_str(), 1);
  ::setenv("KOR_TEST_RESOLVE", pin.c_str(), 1);
  const std::string url = chrome_install::package_url();
  if (url != fmt::format("https://{}{}", kHost, kPackagePath)) {
    fmt::print(stderr, "the package address {} is not the one the hub serves\n", url);
    return 1;
  }
  fmt::print("package: {} MiB of random bytes, sha256 {}\nurl: {} (hub on 127.0.0.1:{})\n",
             kPackageBytes >> 20, want, url, hub.port());

  const fs::path ours_file = work / "ours.pkg", curl_file = work / "curl.pkg";
  const fs::path out = work / "ours.out";
  std::vector<Round> done;
  fmt::print("\n{:>5} {:>8} {:>8} {:>9} {:>9} {:>9} {:>6} {:>6} {:>6} | {:>8} {:>9} {:>9}\n",
             "round", "ours s", "wall s", "MiB/s", "RSS0 MiB", "peak MiB", "x", "+anon", "+file",
             "curl s", "MiB/s", "peak MiB");
  for (int i = 0; i < rounds; ++i) {
    Round r;
    auto run_ours = [&] {
      fs::remove(ours_file);
      r.ours = benchsupport::run({self, "--ours", url, ours_file.string()}, "bench-chrome", &out);
      long anon0 = 0, anon1 = 0, file0 = 0, file1 = 0;
      std::istringstream(r.ours.out) >> r.ours_secs >> r.rss_before >> r.rss_peak >> anon0 >>
          anon1 >> file0 >> file1;
      r.anon_growth = anon1 - anon0;
      r.file_growth = file1 - file0;
    };
    auto run_curl = [&] {
      fs::remove(curl_file);
      r.curl = benchsupport::run({"curl", "-sS", "--fail", "--cacert", hub.ca_path(),
                                  "--connect-to", pin, "-o", curl_file.string(), url},
                                 "bench-chrome");
    };
    // Which side goes first alternates, so neither always meets a warmer machine.
    if (i % 2 == 0) {
      run_ours();
      run_curl();
    } else {
      run_curl();
      run_ours();
    }
    for (const auto& [name, ok, path] :
         {std::tuple{"ours", r.ours.ok && r.ours_secs > 0 && r.rss_before > 0, ours_file},
          std::tuple{"curl", r.curl.ok, curl_file}}) {
      if (!ok) {
        fmt::print(stderr, "round {}, {}: the download failed\n", i + 1, name);
        return 1;
      }
      const std::string got = sha256_file(path);
      if (got != want) {
        fmt::print(stderr, "round {}, {}: {} has sha256 {} ({} bytes), not the served {}\n", i + 1,
                   name, path.string(), got, fs::exists(path) ? fs::file_size(path) : 0, want);
        return 1;
      }
      fs::remove(path);
    }
    fmt::print(
        "{:>5} {:>8.3f} {:>8.3f} {:>9.1f} {:>9.1f} {:>9.1f} {:>6.3f} {:>6.1f} {:>6.1f} | {:>8.3f} "
        "{:>9.1f} {:>9.1f}\n",
        i + 1, r.ours_secs, r.ours.secs, mib_per_s(r.ours_secs), r.rss_before / 1024.0,
        r.rss_peak / 1024.0, static_cast<double>(r.rss_peak) / r.rss_before, r.anon_growth / 1024.0,
        r.file_growth / 1024.0, r.curl.secs, mib_per_s(r.curl.secs), r.curl.max_rss_kib / 1024.0);
    std::fflush(stdout);
    done.push_back(std::move(r));
  }
  fs::remove(out);

  std::vector<double> ours_t, ours_wall, curl_t, rss_x, anon_mib, file_mib;
  for (const Round& r : done) {
    ours_t.push_back(r.ours_secs);
    ours_wall.push_back(r.ours.secs);
    curl_t.push_back(r.curl.secs);
    rss_x.push_back(static_cast<double>(r.rss_peak) / r.rss_before);
    anon_mib.push_back(r.anon_growth / 1024.0);
    file_mib.push_back(r.file_growth / 1024.0);
  }
  const double to = median(ours_t), tw = median(ours_wall), tc = median(curl_t);
  const double throughput_x = tc / to;
  const double rss_median = median(rss_x),
               rss_worst = *std::max_element(rss_x.begin(), rss_x.end());
  fmt::print(
      "\nmedian time: ours {:.3f} s ({:.1f} MiB/s; {:.3f} s as a whole process), curl "
      "{:.3f} s ({:.1f} MiB/s, the whole process)\n",
      to, mib_per_s(to), tw, tc, mib_per_s(tc));
  fmt::print(
      "throughput ours / curl: {:.2f}x (goal >= {:.1f}x); {:.2f}x counting our whole process\n",
      throughput_x, kMinThroughputRatio, tc / tw);
  fmt::print(
      "peak RSS / RSS before the download, ours: {:.3f}x median, {:.3f}x worst (goal <= "
      "{:.1f}x)\n",
      rss_median, rss_worst, kMaxRssRatio);
  fmt::print(
      "resident growth over the download, ours (median): {:.1f} MiB private, {:.1f} MiB "
      "file-backed\n",
      median(anon_mib), median(file_mib));
  fmt::print("throughput: goal {}\n", throughput_x >= kMinThroughputRatio ? "met" : "missed");
  fmt::print("memory: goal {}\n", rss_median <= kMaxRssRatio ? "met" : "missed");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--ours") return ours_main(argv[2], argv[3]);
  return benchsupport::comparison_main(argc, argv, bench_main);
}
