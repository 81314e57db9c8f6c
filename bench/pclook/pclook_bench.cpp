// The company wallpaper render: the development hub's sample template (2880 x 1800, text in
// Inter, a gradient and the theme groups) filled in for its sample look, then rendered to a PNG
// file in this process (svg::render_png) and by rsvg-convert run as a child, interleaved round by
// round; every picture is checked to be 2880 x 1800. Then the process's resident size after one
// render and after 50, which must stay flat: a failing look is rendered again every 600 s for as
// long as the agent runs.
//
//   bench_pclook <work folder> [rounds]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/timed_run.h"

#include "fakehub/demo.h"
#include "pclook/pclook.h"
#include "platform/svg/svg.h"

namespace fs = std::filesystem;

namespace {

using benchsupport::median;
using benchsupport::seconds_since;

long rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// Width and height from the PNG's header.
svg::Size png_size(const fs::path& p) {
  std::string head = benchsupport::slurp_file(p).substr(0, 24);
  if (head.size() < 24 || head.compare(1, 3, "PNG") != 0) return {};
  auto be = [&](size_t at) {
    return (static_cast<unsigned char>(head[at]) << 24) |
           (static_cast<unsigned char>(head[at + 1]) << 16) |
           (static_cast<unsigned char>(head[at + 2]) << 8) |
           static_cast<unsigned char>(head[at + 3]);
  };
  return {static_cast<int>(be(16)), static_cast<int>(be(20))};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_pclook <work folder> [rounds]\n");
    return 2;
  }
  const fs::path work = argv[1];
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  fs::create_directories(work);

  auto look = pclook::parse(fakehub::dev_look("https://team.orvantis.com"), "Ana Lima");
  if (!look) {
    std::fprintf(stderr, "the sample look does not parse\n");
    return 1;
  }
  const std::string filled = pclook::fill(fakehub::dev_look_template(), *look);
  const fs::path svg_file = work / "wallpaper.svg";
  std::ofstream(svg_file, std::ios::binary | std::ios::trunc) << filled;
  const svg::Size want{2880, 1800};
  const svg::Size display{2880, 1800};

  // The first render of the process, and the resident size it leaves.
  const fs::path ours_png = work / "ours.png";
  const long rss_before = rss_kib();
  auto first = svg::render_png(filled, ours_png, display);
  const long rss_1 = rss_kib();
  if (!first || png_size(ours_png) != want) {
    std::fprintf(stderr, "in-process render failed: %s\n",
                 first ? "wrong size" : first.error().c_str());
    return 1;
  }

  std::vector<double> ours, theirs;
  const fs::path their_png = work / "rsvg-convert.png";
  long their_rss = 0;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    auto made =
        svg::render_png(pclook::fill(fakehub::dev_look_template(), *look), ours_png, display);
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!made || png_size(ours_png) != want) {
      std::fprintf(stderr, "in-process render failed in round %d\n", r + 1);
      return 1;
    }
    ours.push_back(secs);

    fs::remove(their_png);
    auto run = benchsupport::run(
        {"/usr/bin/rsvg-convert", "-f", "png", "-o", their_png.string(), svg_file.string()},
        "pclook-rsvg");
    if (!run.ok || png_size(their_png) != want) {
      std::fprintf(stderr, "rsvg-convert failed in round %d\n", r + 1);
      return 1;
    }
    theirs.push_back(run.secs);
    their_rss = std::max(their_rss, run.max_rss_kib);
  }
  // Up to 50 renders in all, then the resident size again.
  for (int r = 1 + rounds; r < 50; ++r)
    if (!svg::render_png(filled, ours_png, display)) return 1;
  const long rss_50 = rss_kib();

  const double o = median(ours), t = median(theirs);
  fmt::print("wallpaper 2880 x 1800 with text, {} rounds interleaved (median):\n", rounds);
  fmt::print("  in-process fill + render + PNG file   {:8.1f} ms\n", o * 1000);
  fmt::print("  rsvg-convert (child process)          {:8.1f} ms  (peak resident {} MiB)\n",
             t * 1000, their_rss / 1024);
  fmt::print("  ratio in-process / rsvg-convert       {:8.2f}  (goal <= 1)\n", o / t);
  fmt::print(
      "resident size of this process: before {} MiB, after 1 render {} MiB, after 50 "
      "renders {} MiB ({:+} KiB from 1 to 50)\n",
      rss_before / 1024, rss_1 / 1024, rss_50 / 1024, rss_50 - rss_1);
  // Flat: at most 1 MiB more after 50 renders than after the first.
  return o <= t && rss_50 - rss_1 <= 1024 ? 0 : 3;
}
