// The core's self-update on a 300 MiB, 3,000-file bundle: the rollback copy of the running bundle
// (update::copy_dir), then the updater's download from the test hub over TLS on 127.0.0.1,
// minisign check, unpack beside the bundle and swap, against the same work done by cp -a, curl -o,
// minisign -V, tar -xzf and two mv. The sides run interleaved, each in child processes of this
// driver so that their peak resident sizes are their own; every round's bundle and backup are
// checked file by file against the bundles they must equal.
//
//   bench_update <work folder> [rounds]       the comparison (bundles, key and package are made
//                                             once there)
//   bench_update --ours <bundle> <backup> <version> <url> <signature>
//                                             one backup and install; prints its phase times and
//                                             peak resident sizes
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/random_file.h"
#include "common/timed_run.h"

#include "fakehub/fakehub.h"
#include "platform/crypto/crypto.h"
#include "platform/shell/updater.h"
#include "support/update_kit.h"
#include "update/update.h"

extern char** environ;

namespace {

using benchsupport::median;
using benchsupport::seconds_since;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kApp = "ORVANTIS Team.app";
constexpr const char* kOldVersion = "0.2.17";
constexpr const char* kNewVersion = "0.2.18";
constexpr uint64_t kBundleBytes = uint64_t{300} << 20;
constexpr int kFiles = 3000;
constexpr const char* kPackagePath = "/dl/orvantis-team-0.2.18.tgz";
// Bumped whenever the made assets change, so an older set in the work folder is remade.
constexpr const char* kAssetsStamp = "bundles-300m-3000-v1";

long max_rss_kib() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// ---- The bundles -------------------------------------------------------------------------------

// Incompressible bytes into a new file with the given mode.
bool write_random(const fs::path& p, uint64_t size, std::mt19937_64& gen, fs::perms mode) {
  if (!benchsupport::write_random(p, size, gen)) return false;
  fs::permissions(p, mode);
  return true;
}

struct Framework {
  const char* name;
  uint64_t size;
};
constexpr Framework kFrameworks[] = {{"KorCore", uint64_t{36} << 20},
                                     {"KorWeb", uint64_t{20} << 20},
                                     {"KorCrypto", uint64_t{8} << 20}};

// A bundle of the given version: two executables, three frameworks (binary, property list and the
// usual Versions/Current, binary and Resources links), and resources of sizes spread from a few
// hundred bytes to a few MiB over 61 folders, kFiles files and kBundleBytes bytes in all. The
// content is random, so gzip cannot shrink it.
bool make_bundle(const fs::path& app, const std::string& version, uint64_t seed) {
  std::mt19937_64 gen(seed);
  const auto exe = fs::perms(0755), plain = fs::perms(0644);
  testsupport::spit(app / "Contents/Info.plist", testsupport::plist(version));
  testsupport::spit(app / "Contents/PkgInfo", "APPL????");
  uint64_t bytes = fs::file_size(app / "Contents/Info.plist") + 8;
  int files = 2;

  struct Big {
    std::string path;
    uint64_t size;
  };
  std::vector<Big> big = {{"Contents/MacOS/orvantis-agent", uint64_t{28} << 20},
                          {"Contents/MacOS/orvantis-helper", uint64_t{6} << 20}};
  for (const auto& f : kFrameworks) {
    const fs::path fw = app / "Contents/Frameworks" / fmt::format("{}.framework", f.name);
    big.push_back(
        {fmt::format("Contents/Frameworks/{}.framework/Versions/A/{}", f.name, f.name), f.size});
    const std::string info = testsupport::plist(version);
    testsupport::spit(fw / "Versions/A/Resources/Info.plist", info);
    bytes += info.size();
    ++files;
    fs::create_directory_symlink("A", fw / "Versions/Current");
    fs::create_symlink(fmt::format("Versions/Current/{}", f.name), fw / f.name);
    fs::create_directory_symlink("Versions/Current/Resources", fw / "Resources");
  }
  for (const auto& b : big) {
    if (!write_random(app / b.path, b.size, gen, exe)) return false;
    bytes += b.size;
    ++files;
  }

  // The resources: log-uniform sizes from 256 B to 1 MiB, scaled to fill the bundle exactly.
  const int n = kFiles - files;
  std::uniform_real_distribution<double> spread(std::log(256.0), std::log(1048576.0));
  std::vector<double> raw(static_cast<size_t>(n));
  double sum = 0;
  for (auto& r : raw) sum += r = std::exp(spread(gen));
  const double scale = static_cast<double>(kBundleBytes - bytes) / sum;
  static const char* const langs[] = {"en", "de", "fr", "es", "it", "nl", "sv", "da", "fi", "nb",
                                      "pl", "cs", "pt", "ru", "tr", "ja", "ko", "zh", "ar", "he"};
  uint64_t left = kBundleBytes - bytes;
  for (int i = 0; i < n; ++i) {
    uint64_t size =
        i + 1 == n ? left
                   : std::min<uint64_t>(left, std::max<uint64_t>(1, std::llround(raw[i] * scale)));
    std::string path;
    if (i % 10 < 7)
      path = fmt::format("Contents/Resources/web/assets/a{:02}/chunk-{:04}.js", (i / 10) % 40, i);
    else if (i % 10 < 9)
      path = fmt::format("Contents/Resources/{}.lproj/Localizable-{:04}.strings",
                         langs[(i / 10) % 20], i);
    else
      path = fmt::format("Contents/Resources/icons/icon-{:04}.png", i);
    if (!write_random(app / path, size, gen, plain)) return false;
    left -= size;
  }
  return true;
}

// Everything beneath a folder, each entry's type and, for links, the target; for files the
// permission bits, the size and a BLAKE2b-512 of the content. Folders by type alone: the updater
// gives them 0755, whatever the package says.
using Listing = std::map<std::string, std::string>;
Listing listing(const fs::path& root) {
  Listing out;
  std::vector<char> buf(1 << 20);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    std::string what;
    if (S_ISDIR(st.st_mode)) {
      what = "dir";
    } else if (S_ISLNK(st.st_mode)) {
      what = "link " + fs::read_symlink(p).string();
    } else if (S_ISREG(st.st_mode)) {
      crypto::Blake2b512 h;
      base::Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
      while (fd) {
        const ssize_t got = ::read(fd.get(), buf.data(), buf.size());
        if (got <= 0) break;
        h.update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf.data()),
                                          static_cast<size_t>(got)));
      }
      const auto d = h.finish();
      what = fmt::format("file {:o} {} {:02x}", st.st_mode & 07777, st.st_size,
                         fmt::join(d.begin(), d.end(), ""));
    } else {
      what = fmt::format("other {:o}", st.st_mode);
    }
    out[p.lexically_relative(root).string()] = what;
  }
  return out;
}

struct Counts {
  size_t files = 0, links = 0, dirs = 0;
};
Counts count(const Listing& l) {
  Counts c;
  for (const auto& [_, what] : l) {
    if (what.starts_with("file")) ++c.files;
    if (what.starts_with("link")) ++c.links;
    if (what == "dir") ++c.dirs;
  }
  return c;
}

// The first difference between a listing and the one it must equal, or "" when they are equal.
std::string differs(const Listing& got, const Listing& want) {
  for (const auto& [path, what] : want) {
    auto it = got.find(path);
    if (it == got.end()) return fmt::format("{} missing", path);
    if (it->second != what) return fmt::format("{}: {} instead of {}", path, it->second, what);
  }
  for (const auto& [path, _] : got)
    if (!want.contains(path)) return fmt::format("{} not expected", path);
  return "";
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// ---- Child processes ---------------------------------------------------------------------------

using benchsupport::Run;

Run run(const std::vector<std::string>& argv, const fs::path* capture = nullptr) {
  return benchsupport::run(argv, "bench-update", capture);
}

// ---- Our side (the child) ----------------------------------------------------------------------

int ours_main(const fs::path& bundle, const fs::path& backup, const shell::Offer& offer) {
  const long rss_before = max_rss_kib();
  const auto t0 = Clock::now();
  if (auto copied = update::copy_dir(bundle, backup); !copied) {
    fmt::print(stderr, "backup: {}\n", copied.error());
    return 1;
  }
  const double copy_secs = seconds_since(t0);
  const auto t1 = Clock::now();
  auto updater = shell::Updater::create(shell::updater_config());
  if (!updater) {
    fmt::print(stderr, "updater: {}\n", updater.error());
    return 1;
  }
  if (auto done = updater->download_and_install(offer, bundle); !done) {
    fmt::print(stderr, "install: {}\n", done.error());
    return 1;
  }
  const double install_secs = seconds_since(t1);
  fmt::print("{:.6f} {:.6f} {} {}\n", copy_secs, install_secs, rss_before, max_rss_kib());
  return 0;
}

// ---- The comparison ----------------------------------------------------------------------------

struct Assets {
  fs::path dir, old_app, new_app, package, signature_file;
  testsupport::Key key;
  std::string signature;  // base64 of the signature file, as an offer carries it
};

// The old and new bundles, a throwaway key, the package (GNU tar, gzip) and its signature, made
// once and kept while the stamp matches.
bool make_assets(Assets& a) {
  a.old_app = a.dir / "old" / kApp;
  a.new_app = a.dir / "new" / kApp;
  a.package = a.dir / "orvantis-team-0.2.18.tgz";
  a.signature_file = a.package.string() + ".minisig";
  const fs::path stamp = a.dir / "stamp";
  if (testsupport::slurp(stamp) != kAssetsStamp) {
    const auto t0 = Clock::now();
    fmt::print("making the bundles, key and package in {} ...\n", a.dir.string());
    std::fflush(stdout);
    fs::remove_all(a.dir);
    fs::create_directories(a.dir);
    if (!make_bundle(a.old_app, kOldVersion, 2017) || !make_bundle(a.new_app, kNewVersion, 2018))
      return false;
    testsupport::make_key(a.dir, "bench");
    testsupport::run_ok("tar",
                        {"-czf", a.package.string(), "-C", a.new_app.parent_path().string(), kApp});
    if (!fs::exists(a.dir / "bench.key") || !fs::exists(a.package)) return false;
    testsupport::sign(a.package, {a.dir / "bench.pub", a.dir / "bench.key", ""});
    if (!fs::exists(a.signature_file)) return false;
    std::ofstream(stamp) << kAssetsStamp;
    fmt::print("made in {:.1f} s\n", seconds_since(t0));
  }
  a.key = {a.dir / "bench.pub", a.dir / "bench.key",
           testsupport::b64(testsupport::slurp(a.dir / "bench.pub"))};
  a.signature = testsupport::b64(testsupport::slurp(a.signature_file));
  return !a.signature.empty();
}

// A side's folder with the old bundle in its Applications folder, written out to the disk.
bool reset(const fs::path& side, const Assets& a) {
  fs::remove_all(side);
  fs::create_directories(side / "Applications");
  fs::create_directories(side / "rollback");
  Run c = run({"cp", "-a", a.old_app.string(), (side / "Applications" / kApp).string()});
  ::sync();
  return c.ok;
}

int bench_main(const fs::path& work, int rounds, const std::string& self) {
  Assets a;
  a.dir = work / "assets";
  if (!make_assets(a)) {
    fmt::print(stderr, "the bundles, key or package could not be made\n");
    return 1;
  }
  const Listing old_list = listing(a.old_app), new_list = listing(a.new_app);
  const Counts c = count(new_list);
  fmt::print(
      "bundle: {} files, {} links, {} folders, {:.1f} MiB; package {:.1f} MiB (gzip'd tar)\n",
      c.files, c.links, c.dirs, kBundleBytes / 1048576.0, fs::file_size(a.package) / 1048576.0);

  fakehub::Options ho;
  ho.keep_alive = std::chrono::seconds(1);
  fakehub::Hub hub(ho);
  if (auto s = hub.start(); !s) {
    fmt::print(stderr, "hub: {}\n", s.error());
    return 1;
  }
  const std::string pin = fmt::format("team.orvantis.com:443:127.0.0.1:{}", hub.port());
  ::setenv("KOR_TEST_CA", hub.ca_path().c_str(), 1);
  ::setenv("KOR_TEST_RESOLVE", pin.c_str(), 1);
  ::setenv("KOR_TEST_UPDATE_KEY", a.key.config.c_str(), 1);
  fakehub::Reply file;
  file.file = a.package.string();
  file.content_type = "application/gzip";
  hub.on("GET", kPackagePath, file);
  const std::string url = std::string("https://team.orvantis.com") + kPackagePath;

  const fs::path ours = work / "ours", base = work / "baseline";
  const fs::path out = work / "ours.out";
  std::vector<double> ours_t, base_t;
  std::vector<long> growth;
  long ours_peak = 0, tool_peak = 0;
  fmt::print("\n{:>5} {:>8} {:>8} {:>8} {:>8} | {:>8} {:>7} {:>7} {:>8} {:>7} {:>7}\n", "round",
             "ours s", "copy s", "inst s", "+RSS MiB", "base s", "cp s", "curl s", "minisig s",
             "tar s", "mv s");
  for (int i = 0; i < rounds; ++i) {
    // Ours: the rollback copy, then the updater's download, check, unpack and swap.
    if (!reset(ours, a)) return 1;
    const fs::path bundle = ours / "Applications" / kApp;
    const fs::path backup = ours / "rollback" / kOldVersion;
    Run o = run({self, "--ours", bundle.string(), backup.string(), kNewVersion, url, a.signature},
                &out);
    double copy_s = 0, inst_s = 0;
    long rss_before = 0, rss_after = 0;
    std::istringstream(o.out) >> copy_s >> inst_s >> rss_before >> rss_after;
    std::string wrong = !o.ok ? "the update failed" : differs(listing(bundle), new_list);
    if (wrong.empty()) wrong = differs(listing(backup), old_list);
    if (wrong.empty() && names_in(ours / "Applications") != std::vector<std::string>{kApp})
      wrong = "something was left beside the bundle";
    if (!wrong.empty()) {
      fmt::print(stderr, "round {}, ours: {}\n", i + 1, wrong);
      return 1;
    }
    ours_t.push_back(o.secs);
    growth.push_back(rss_after - rss_before);
    ours_peak = std::max(ours_peak, o.max_rss_kib);
    fs::remove_all(ours);

    // Baseline: the same steps by the usual tools, the download beside the bundle, the package
    // unpacked into a hidden folder beside it, the old bundle moved aside and the new one in.
    if (!reset(base, a)) return 1;
    const fs::path apps = base / "Applications";
    const fs::path bbundle = apps / kApp, bbackup = base / "rollback" / kOldVersion;
    const fs::path download = apps / ".ORVANTIS Team.app.download";
    const fs::path staging = apps / ".ORVANTIS Team.app.update";
    const fs::path aside = apps / ".ORVANTIS Team.app.old";
    const auto t0 = Clock::now();
    Run cp = run({"cp", "-a", bbundle.string(), bbackup.string()});
    Run curl = cp.ok ? run({"curl", "-sS", "--fail", "--cacert", hub.ca_path(), "--connect-to",
                            "team.orvantis.com:443:127.0.0.1:" + std::to_string(hub.port()), "-o",
                            download.string(), url})
                     : Run{};
    Run ms = curl.ok ? run({"minisign", "-V", "-q", "-p", a.key.pub.string(), "-m",
                            download.string(), "-x", a.signature_file.string()})
                     : Run{};
    Run tar{};
    if (ms.ok) {
      fs::create_directory(staging);
      tar = run({"tar", "-xzf", download.string(), "-C", staging.string()});
    }
    Run mv1 = tar.ok ? run({"mv", bbundle.string(), aside.string()}) : Run{};
    Run mv2 = mv1.ok ? run({"mv", (staging / kApp).string(), bbundle.string()}) : Run{};
    const double base_s = seconds_since(t0);
    wrong = !mv2.ok ? "a step failed" : differs(listing(bbundle), new_list);
    if (wrong.empty()) wrong = differs(listing(bbackup), old_list);
    if (!wrong.empty()) {
      fmt::print(stderr, "round {}, baseline: {}\n", i + 1, wrong);
      return 1;
    }
    base_t.push_back(base_s);
    tool_peak = std::max({tool_peak, cp.max_rss_kib, curl.max_rss_kib, ms.max_rss_kib,
                          tar.max_rss_kib, mv1.max_rss_kib, mv2.max_rss_kib});
    fs::remove_all(base);

    fmt::print(
        "{:>5} {:>8.3f} {:>8.3f} {:>8.3f} {:>8.1f} | {:>8.3f} {:>7.3f} {:>7.3f} {:>8.3f} {:>7.3f} "
        "{:>7.3f}\n",
        i + 1, o.secs, copy_s, inst_s, growth.back() / 1024.0, base_s, cp.secs, curl.secs, ms.secs,
        tar.secs, mv1.secs + mv2.secs);
    std::fflush(stdout);
  }
  fs::remove(out);
  const double mo = median(ours_t), mb = median(base_t);
  fmt::print("\nmedian wall time: ours {:.3f} s, baseline {:.3f} s\n", mo, mb);
  fmt::print("ratio ours / baseline: {:.2f}x (goal <= 1.2x)\n", mo / mb);
  fmt::print(
      "peak memory growth, ours: {:.1f} MiB at most, {:.1f} MiB median (goal <= 32 MiB); peak RSS "
      "ours {:.1f} MiB, largest tool {:.1f} MiB\n",
      *std::max_element(growth.begin(), growth.end()) / 1024.0,
      median(std::vector<double>(growth.begin(), growth.end())) / 1024.0, ours_peak / 1024.0,
      tool_peak / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::string(argv[1]) == "--ours")
    return ours_main(argv[2], argv[3], {argv[4], argv[5], argv[6]});
  return benchsupport::comparison_main(argc, argv, bench_main);
}
