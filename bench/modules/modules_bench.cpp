// A 200 MiB, 2,000-file module archive served by the test hub over TLS on 127.0.0.1, installed by
// the module manager (download, SHA-256, signature, unpack, pointer switch) against curl -o,
// sha256sum and unzip -q of the same archive from the same hub. The two sides run interleaved,
// each in child processes of this driver so that their peak resident sizes are their own.
//
//   bench_modules <work folder> [rounds]       the comparison (the archive is made once there)
//   bench_modules --install <folder> <json>    one installation of the manifest into folder
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include "common/timed_run.h"

#include "fakehub/fakehub.h"
#include "fakehub/modsign.h"
#include "modules/modules.h"
#include "platform/rt/rt.h"
#include "setup/setup.h"

// libzip names its archive type "struct zip", which would clash with the namespace zip.
#define zip kor_libzip_archive
#include <zip.h>
#undef zip

extern char** environ;

namespace {

using benchsupport::median;
using benchsupport::seconds_since;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 2000;
constexpr const char* kArchiveName = "modules-200m-v3.zip";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

// ---- The archive -------------------------------------------------------------------------------

struct ZipDeleter {
  void operator()(kor_libzip_archive* za) const { zip_discard(za); }
};
using ZipPtr = std::unique_ptr<kor_libzip_archive, ZipDeleter>;

// Bytes libzip takes over (it frees them with free()).
struct Buffer {
  char* data = nullptr;
  size_t size = 0;
};

// Incompressible bytes.
Buffer random_bytes(std::mt19937_64& gen, size_t n) {
  Buffer b{static_cast<char*>(std::malloc(n)), n};
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = gen();
    std::memcpy(b.data + i, &v, std::min<size_t>(8, n - i));
  }
  return b;
}

// About half text drawn from a small vocabulary, half random bytes, in 4 KiB runs: deflate
// shrinks it to a little over half.
Buffer mixed_bytes(std::mt19937_64& gen, size_t n) {
  static const std::vector<std::string> words = {
      "module ",     "agent ",  "install ",   "version ",  "folder ", "pointer ",
      "archive ",    "entry ",  "signature ", "download ", "resume ", "range ",
      "hub ",        "device ", "profile ",   "sync ",     "\n",      "{\"id\": ",
      "\"value\": ", "0123 ",   "true, ",     "false, ",   "null, ",  "}\n"};
  Buffer b{static_cast<char*>(std::malloc(n)), n};
  size_t i = 0;
  bool text = true;
  while (i < n) {
    const size_t run = std::min<size_t>(4096, n - i);
    if (text) {
      size_t j = 0;
      while (j < run) {
        const std::string& w = words[gen() % words.size()];
        const size_t k = std::min(w.size(), run - j);
        std::memcpy(b.data + i + j, w.data(), k);
        j += k;
      }
    } else {
      for (size_t j = 0; j < run; j += 8) {
        uint64_t v = gen();
        std::memcpy(b.data + i + j, &v, std::min<size_t>(8, run - j));
      }
    }
    i += run;
    text = !text;
  }
  return b;
}

// 2,000 files in 40 folders: a start script, then stored random entries and deflated mixed ones
// in turn, sizes spread around their means so the archive comes to about 200 MiB.
bool make_archive(const fs::path& file) {
  int err = 0;
  ZipPtr za(zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err));
  if (!za) {
    fmt::print(stderr, "zip_open {}: error {}\n", file.string(), err);
    return false;
  }
  std::mt19937_64 gen(2027);
  auto add = [&](const std::string& name, Buffer b, bool deflate, uint32_t mode) {
    zip_source_t* src = zip_source_buffer(za.get(), b.data, b.size, 1);
    if (!src) {
      std::free(b.data);
      return false;
    }
    zip_int64_t idx = zip_file_add(za.get(), name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(src);
      fmt::print(stderr, "{}: {}\n", name, zip_strerror(za.get()));
      return false;
    }
    zip_set_file_compression(za.get(), idx, deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    zip_file_set_external_attributes(za.get(), idx, 0, ZIP_OPSYS_UNIX, mode << 16);
    return true;
  };
  const char script[] = "#!/bin/sh\necho bench\n";
  Buffer s{static_cast<char*>(std::malloc(sizeof script - 1)), sizeof script - 1};
  std::memcpy(s.data, script, s.size);
  if (!add("run", s, false, 0100755)) return false;
  for (int i = 1; i < kFiles; ++i) {
    const bool deflate = i % 2 == 0;
    // Stored: 97.5 KiB on average; deflated: 180 KiB before compression.
    const size_t mean = deflate ? 184'320 : 99'800;
    const size_t n = mean / 2 + gen() % mean;
    const std::string name = fmt::format("d{:02}/{}{:04}.bin", i % 40, deflate ? "z" : "s", i);
    Buffer b = deflate ? mixed_bytes(gen, n) : random_bytes(gen, n);
    if (!add(name, b, deflate, 0100644)) return false;
  }
  if (zip_close(za.get()) != 0) {
    fmt::print(stderr, "zip_close: {}\n", zip_strerror(za.get()));
    return false;
  }
  za.release();  // closed: nothing left to discard
  return true;
}

// What the archive holds: entries stored and deflated, and the bytes they unpack to.
std::string describe(const fs::path& file) {
  int err = 0;
  ZipPtr za(zip_open(file.c_str(), ZIP_RDONLY, &err));
  if (!za) return fmt::format("unreadable (libzip error {})", err);
  size_t stored = 0, deflated = 0;
  uint64_t unpacked = 0;
  const zip_int64_t n = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    if (zip_stat_index(za.get(), i, 0, &st) != 0) continue;
    (st.comp_method == ZIP_CM_STORE ? stored : deflated)++;
    unpacked += st.size;
  }
  return fmt::format("{} stored + {} deflated entries, unpacking to {:.1f} MiB", stored, deflated,
                     unpacked / 1048576.0);
}

// ---- Child processes ---------------------------------------------------------------------------

using benchsupport::Run;

Run run(const std::vector<std::string>& argv, const fs::path* capture = nullptr) {
  return benchsupport::run(argv, "bench-modules", capture);
}

size_t count_files(const fs::path& root) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file()) ++n;
  return n;
}

// ---- One installation (the child side) ---------------------------------------------------------

int install_main(const fs::path& folder, const std::string& manifest_json) {
  auto m = modules::parse_manifest(manifest_json);
  if (!m) {
    fmt::print(stderr, "manifest: {}\n", m.error());
    return 2;
  }
  auto client = std::make_shared<const http::Client>(modules::Manager::client_options());
  auto progress = std::make_shared<setup::Progress>();
  modules::Options o;
  o.log = [](const std::string&) {};
  o.module_key = std::string(fakehub::kModulePublicKey);
  modules::Manager mgr(folder / "modules", folder / "logs", client, progress, std::move(o));
  const auto t0 = Clock::now();
  auto r = rt::block_on(mgr.install(*m));
  const double secs = seconds_since(t0);
  if (!r) {
    fmt::print(stderr, "install: {}\n", r.error());
    return 1;
  }
  fmt::print("{:.6f}\n", secs);
  return 0;
}

// ---- The comparison ----------------------------------------------------------------------------

int bench_main(const fs::path& work, int rounds, const std::string& self) {
  fs::create_directories(work);
  const fs::path archive = work / kArchiveName;
  const fs::path sha_file = work / (std::string(kArchiveName) + ".sha256");
  if (!fs::exists(sha_file)) {
    const auto t0 = Clock::now();
    fmt::print("making {} ...\n", archive.string());
    std::fflush(stdout);
    if (!make_archive(archive)) return 1;
    const fs::path tmp = work / "sha.out";
    Run s = run({"sha256sum", archive.string()}, &tmp);
    fs::remove(tmp);
    if (!s.ok) return 1;
    std::ofstream(sha_file) << s.out.substr(0, 64);
    fmt::print("made in {:.1f} s\n", seconds_since(t0));
  }
  const std::string sha = slurp(sha_file);
  const uint64_t size = fs::file_size(archive);
  fmt::print("archive: {:.1f} MiB, {}; sha256 {}\n", size / 1048576.0, describe(archive), sha);

  fakehub::Options ho;
  ho.keep_alive = std::chrono::seconds(1);
  fakehub::Hub hub(ho);
  if (auto s = hub.start(); !s) {
    fmt::print(stderr, "hub: {}\n", s.error());
    return 1;
  }
  ::setenv("KOR_TEST_CA", hub.ca_path().c_str(), 1);
  ::setenv("KOR_TEST_RESOLVE", hub.pin().c_str(), 1);
  const std::string path = "/modules/bench-1.0.zip";
  hub.on("GET", path, fakehub::Reply::archive(archive.string()));
  const std::string url = hub.origin() + path;

  nlohmann::json mj = {{"id", "bench"},  {"version", "1.0"}, {"os", "macos"}, {"arch", "aarch64"},
                       {"entry", "run"}, {"url", url},       {"sha256", sha}, {"size", size}};
  if (auto s = fakehub::sign_manifest(mj); !s) {
    fmt::print(stderr, "sign: {}\n", s.error());
    return 1;
  }
  const std::string manifest = mj.dump();

  const fs::path ours_dir = work / "ours";
  const fs::path base_dir = work / "baseline";
  std::vector<double> ours_t, ours_inner, base_t;
  long ours_rss = 0, curl_rss = 0, sha_rss = 0, unzip_rss = 0;
  fmt::print("\n{:>5} {:>9} {:>9} {:>9} | {:>9} {:>8} {:>8} {:>8} {:>9}\n", "round", "ours s",
             "install s", "RSS MiB", "base s", "curl s", "sha s", "unzip s", "RSS MiB");
  for (int i = 0; i < rounds; ++i) {
    // Ours: a fresh modules folder, so every round is a whole download and unpack.
    fs::remove_all(ours_dir);
    fs::create_directories(ours_dir);
    const fs::path out = work / "install.out";
    Run o = run({self, "--install", ours_dir.string(), manifest}, &out);
    const fs::path installed = ours_dir / "modules" / "bench" / "1.0";
    const size_t ours_files = count_files(installed);
    if (!o.ok || ours_files != kFiles ||
        slurp(ours_dir / "modules" / "bench" / "current") != "1.0") {
      fmt::print(stderr, "round {}: installation incomplete ({} files)\n", i + 1, ours_files);
      return 1;
    }
    ours_t.push_back(o.secs);
    ours_inner.push_back(std::strtod(o.out.c_str(), nullptr));
    ours_rss = std::max(ours_rss, o.max_rss_kib);
    fs::remove_all(ours_dir);

    // Baseline: the same archive from the same hub, checked and unpacked by the usual tools.
    fs::remove_all(base_dir);
    fs::create_directories(base_dir);
    const fs::path zipf = base_dir / "bench.zip";
    const fs::path shaout = work / "sha.out";
    Run c = run({"curl", "-sS", "--fail", "--cacert", hub.ca_path(), "--resolve", hub.pin(), "-o",
                 zipf.string(), url});
    Run s = c.ok ? run({"sha256sum", zipf.string()}, &shaout) : Run{};
    Run u = s.ok ? run({"unzip", "-q", zipf.string(), "-d", (base_dir / "x").string()}) : Run{};
    const double base_secs = c.secs + s.secs + u.secs;
    const size_t base_files = count_files(base_dir / "x");
    if (!u.ok || s.out.substr(0, 64) != sha || base_files != kFiles) {
      fmt::print(stderr, "round {}: baseline incomplete ({} files)\n", i + 1, base_files);
      return 1;
    }
    base_t.push_back(base_secs);
    curl_rss = std::max(curl_rss, c.max_rss_kib);
    sha_rss = std::max(sha_rss, s.max_rss_kib);
    unzip_rss = std::max(unzip_rss, u.max_rss_kib);
    fs::remove_all(base_dir);
    fs::remove(shaout);
    fs::remove(out);

    fmt::print("{:>5} {:>9.3f} {:>9.3f} {:>9.1f} | {:>9.3f} {:>8.3f} {:>8.3f} {:>8.3f} {:>9.1f}\n",
               i + 1, o.secs, ours_inner.back(), o.max_rss_kib / 1024.0, base_secs, c.secs, s.secs,
               u.secs, std::max({c.max_rss_kib, s.max_rss_kib, u.max_rss_kib}) / 1024.0);
    std::fflush(stdout);
  }
  const double mo = median(ours_t), mb = median(base_t);
  fmt::print("\nmedian: ours {:.3f} s (install alone {:.3f} s), baseline {:.3f} s\n", mo,
             median(ours_inner), mb);
  fmt::print("ratio baseline / ours: {:.2f}x (goal >= 1.0x)\n", mb / mo);
  fmt::print(
      "peak RSS: ours {:.1f} MiB; baseline curl {:.1f}, sha256sum {:.1f}, unzip {:.1f} MiB\n",
      ours_rss / 1024.0, curl_rss / 1024.0, sha_rss / 1024.0, unzip_rss / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--install") return install_main(argv[2], argv[3]);
  return benchsupport::comparison_main(argc, argv, bench_main);
}
