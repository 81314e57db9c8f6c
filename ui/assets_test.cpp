/*
 * Compares the embedded table with the files on disk that it is built from. The source folder is
 * scanned at run time to build the expected set, so a newly added web file is checked without
 * editing a list. Lookups by name are then compared with the disk bytes, and the path listing with
 * the expected names. The remaining tests cover exact matching, image headers, the font signature
 * and the policy text.
 */
#include "ui/assets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Serves both as the filter for which folder files count as web files and as the expected type for
// each. An extension not listed here, such as ".txt", is left out of the expected set.
const std::map<std::string, std::string> kMime = {
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".ico", "image/x-icon"},
    {".woff2", "font/woff2"},
};

// The files that must be embedded: the web files of the folder, plus the built font.
std::map<std::string, fs::path> expected_files() {
  std::map<std::string, fs::path> out;
  for (const auto& e : fs::directory_iterator(KOR_UI_SOURCE_DIR)) {
    if (e.is_regular_file() && kMime.contains(e.path().extension().string()))
      out[e.path().filename().string()] = e.path();
  }
  out["Inter.woff2"] = KOR_UI_FONT;
  return out;
}

TEST(UiAssets, EveryFileIsEmbeddedByteForByteWithItsType) {
  const auto files = expected_files();
  for (const char* page :
       {"app.html", "app.js", "app.css", "tokens.css", "index.html", "logo.png", "tray.png",
        "Inter.woff2", "company-setup.html", "company-setup.js", "page.js"})
    EXPECT_TRUE(files.contains(page)) << page;
  for (const auto& [name, path] : files) {
    const auto asset = assets::find(name);
    // Must be fatal, because the next lines dereference the optional.
    ASSERT_TRUE(asset) << name;
    EXPECT_EQ(asset->bytes, slurp(path)) << name;
    EXPECT_FALSE(asset->bytes.empty()) << name;
    EXPECT_EQ(asset->mime, kMime.at(path.extension().string())) << name;
  }
  const auto all = assets::paths();
  std::vector<std::string> listed(all.begin(), all.end());
  std::vector<std::string> wanted;
  for (const auto& f : files) wanted.push_back(f.first);
  // A std::map iterates in key order, so this also checks the sorting that the binary search in
  // find depends on.
  EXPECT_EQ(listed, wanted);  // nothing more, nothing less, sorted
}

TEST(UiAssets, BuildFilesAreNotServed) {
  for (const char* name : {"CMakeLists.txt", "embed.cmake", "assets.h", "assets.cpp",
                           "assets_test.cpp", "content-security-policy.txt"})
    EXPECT_FALSE(assets::find(name)) << name;
}

TEST(UiAssets, FontIsWoff2) {
  const auto font = assets::find("Inter.woff2");
  ASSERT_TRUE(font);
  EXPECT_TRUE(font->bytes.starts_with("wOF2"));
  EXPECT_GT(font->bytes.size(), 50'000u);
}

TEST(UiAssets, IconsArePngsOfTheirSize) {
  // PNG signature, then IHDR with width and height as big-endian 32-bit numbers.
  auto dims = [](std::string_view b) {
    auto be = [&](std::size_t at) {
      std::uint32_t v = 0;
      // The cast stops a byte of 0x80 or above from sign-extending: 00 00 00 80 gives 128, not
      // 0xFFFFFF80.
      for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
      return v;
    };
    // The 8-byte signature, 4-byte chunk length and 4-byte chunk type put the width at 16 and the
    // height at 20.
    return std::pair{be(16), be(20)};
  };
  for (auto [name, size] :
       {std::pair{"logo.png", std::uint32_t{128}}, std::pair{"tray.png", std::uint32_t{64}}}) {
    const auto png = assets::find(name);
    ASSERT_TRUE(png) << name;
    // Guards the unchecked reads below, which reach index 25.
    ASSERT_GT(png->bytes.size(), 26u);
    EXPECT_TRUE(png->bytes.starts_with("\x89PNG\r\n\x1a\n")) << name;
    EXPECT_EQ(dims(png->bytes), std::pair(size, size)) << name;
    EXPECT_EQ(png->bytes[25], 6) << name << " is not RGBA";
  }
}

TEST(UiAssets, PathsMatchExactly) {
  EXPECT_TRUE(assets::find("/app.html"));
  EXPECT_EQ(assets::find("/app.html")->bytes, assets::find("app.html")->bytes);
  // Only one slash is stripped, so "//app.html" is searched as "/app.html" and "/" as an empty
  // path.
  for (const char* miss : {"", "/", "App.html", "app.html?err=load", "//app.html", "app.htm",
                           "./app.html", "app.html "})
    EXPECT_FALSE(assets::find(miss)) << '"' << miss << '"';
}

TEST(UiAssets, PolicyIsTheFolderPolicy) {
  std::string want = slurp(KOR_UI_CSP_FILE);
  while (!want.empty() && (want.back() == '\n' || want.back() == '\r' || want.back() == ' '))
    want.pop_back();
  EXPECT_EQ(assets::content_security_policy(), want);
  EXPECT_NE(want.find("script-src 'self'"), std::string::npos);
  EXPECT_EQ(want.find("unsafe-eval"), std::string::npos);
}

}  // namespace
