// Test support: a PNG file read back with libpng's simplified reader as 8-bit RGBA.
#pragma once

#include <png.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace svgtest {

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Rgba&) const = default;
};

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> px;  // RGBA rows, top first

  Rgba at(int x, int y) const {
    const size_t i = (static_cast<size_t>(y) * width + x) * 4;
    return {px[i], px[i + 1], px[i + 2], px[i + 3]};
  }
  // Pixels inside the box [x0, x1) x [y0, y1) that differ from the colour by more than 40 in
  // any channel.
  long ink(int x0, int y0, int x1, int y1, Rgba bg) const {
    long n = 0;
    auto far = [](int a, int b) { return a - b > 40 || b - a > 40; };
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) {
        Rgba p = at(x, y);
        if (far(p.r, bg.r) || far(p.g, bg.g) || far(p.b, bg.b) || far(p.a, bg.a)) ++n;
      }
    return n;
  }
};

inline std::optional<Picture> read_png(const std::filesystem::path& p) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, p.c_str())) return std::nullopt;
  img.format = PNG_FORMAT_RGBA;
  Picture pic;
  pic.width = static_cast<int>(img.width);
  pic.height = static_cast<int>(img.height);
  pic.px.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, pic.px.data(), 0, nullptr)) {
    png_image_free(&img);
    return std::nullopt;
  }
  return pic;
}

}  // namespace svgtest

// Fontconfig keeps the font configuration it loads on first use for the life of the process, and
// guards it with atomics of its own that the thread sanitizer cannot see (the library is not
// instrumented): renders on two threads of the blocking pool read as races inside it. Both
// sanitizers are told so. Include this header in one source of a test program only.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
extern "C" const char* __tsan_default_suppressions() { return "race:libfontconfig.so\n"; }
