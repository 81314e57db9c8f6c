/*
 * Renders small SVG documents and checks the sizes accepted or refused, the colours and ink of the
 * resulting PNG, and what is left on disk. Each test builds its text with doc(). The rendering
 * tests write into a Folder of their own, made at the start and removed with its contents at the
 * end, and the ones that look at pixels load the file again with svgtest::read_png. The size test
 * calls svg::measure alone and touches no file.
 */
#include "platform/svg/svg.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include "platform/crypto/crypto.h"
#include "platform/svg/png_read.h"

namespace {

namespace fs = std::filesystem;
using svgtest::Rgba;

// Owns one fresh directory under /tmp for as long as the object lives, so tests that run side by
// side do not meet in the same files.
class Folder {
 public:
  Folder() {
    // A writable array, since mkdtemp puts the chosen name over the X characters in place.
    char tmpl[] = "/tmp/kor-svg-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    EXPECT_NE(made, nullptr);
    dir_ = made ? fs::path(made) : fs::path();
  }
  ~Folder() {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec; a filesystem_error thrown out
    // of a destructor would end the whole test run.
    fs::remove_all(dir_, ec);
  }
  fs::path operator/(const std::string& name) const { return dir_ / name; }

 private:
  fs::path dir_;
};

// attrs and body go in verbatim, so a caller can leave out the size or supply markup that must be
// refused.
std::string doc(std::string_view attrs, std::string_view body = "") {
  return fmt::format(R"(<svg xmlns="http://www.w3.org/2000/svg" {}>{}</svg>)", attrs, body);
}

TEST(SvgSize, Rules) {
  // The limit cases sit right at the edge: 16384 by 4096 and 8192 by 8192 are both exactly
  // 67108864 pixels and pass, 8193 by 8192 is 8192 pixels over, and 16385 by 1 fails on its side
  // alone. A display size is held to the same limits and does not help a document that has no
  // viewBox.
  const struct {
    std::string text;
    std::optional<svg::Size> display;
    std::optional<svg::Size> want;  // nothing: refused
  } cases[] = {
      {doc(R"(width="300" height="200")"), std::nullopt, svg::Size{300, 200}},
      {doc(R"(width="300px" height="200px" viewBox="0 0 30 20")"), svg::Size{1920, 1080},
       svg::Size{300, 200}},  // its own size wins over the display's
      {doc(R"(width="1in" height="0.5in")"), std::nullopt, svg::Size{96, 48}},
      {doc(R"(width="10.2" height="3")"), std::nullopt, svg::Size{11, 3}},
      {doc(R"(viewBox="0 0 640 400")"), std::nullopt, svg::Size{640, 400}},
      {doc(R"(viewBox="0 0 640 400")"), svg::Size{2880, 1800}, svg::Size{2880, 1800}},
      {doc(R"(width="100%" height="100%" viewBox="0 0 64 40")"), std::nullopt, svg::Size{64, 40}},
      {doc(R"(width="16384" height="4096")"), std::nullopt, svg::Size{16384, 4096}},
      {doc(R"(width="8192" height="8192")"), std::nullopt, svg::Size{8192, 8192}},
      {doc(""), std::nullopt, std::nullopt},
      {doc(""), svg::Size{1920, 1080}, std::nullopt},
      {doc(R"(width="100000" height="100000")"), std::nullopt, std::nullopt},
      {doc(R"(viewBox="0 0 100000 10")"), std::nullopt, std::nullopt},
      {doc(R"(viewBox="0 0 64 40")"), svg::Size{20000, 10}, std::nullopt},
      {doc(R"(width="16385" height="1")"), std::nullopt, std::nullopt},
      {doc(R"(width="8193" height="8192")"), std::nullopt, std::nullopt},
      {doc(R"(width="0" height="10")"), std::nullopt, std::nullopt},
      {"<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"><g></svg>",
       std::nullopt, std::nullopt},
      {"not markup at all", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = svg::measure(c.text, c.display);
    if (c.want) {
      // ASSERT rather than EXPECT, because the next line dereferences the result.
      ASSERT_TRUE(got) << c.text << ": " << got.error();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
}

TEST(SvgRender, ColoursAtTheirPlaces) {
  Folder f;
  const fs::path out = f / "out.png";
  auto made = svg::render_png(
      doc(R"(viewBox="0 0 40 20")", R"(<rect width="20" height="20" fill="#ff0000"/>)"
                                    R"(<rect x="20" width="20" height="20" fill="#0000ff"/>)"),
      out, svg::Size{400, 200});
  ASSERT_TRUE(made) << made.error();
  auto pic = svgtest::read_png(out);
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->width, 400);
  EXPECT_EQ(pic->height, 200);
  // The 40 by 20 viewBox is scaled by 10, so the red half covers columns 0 to 199 and the blue
  // half 200 to 399; the points on either side of that border catch a shift of one pixel.
  EXPECT_EQ(pic->at(10, 100), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(pic->at(199, 0), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(pic->at(200, 199), (Rgba{0, 0, 255, 255}));
  EXPECT_EQ(pic->at(399, 150), (Rgba{0, 0, 255, 255}));
  // Nothing else in the folder: the hidden file was renamed into place.
  EXPECT_EQ(std::distance(fs::directory_iterator(out.parent_path()), fs::directory_iterator()), 1);
}

TEST(SvgRender, TextLeavesInkOnlyWhereItIs) {
  Folder f;
  const fs::path out = f / "text.png";
  auto made = svg::render_png(
      doc(R"(width="600" height="200")",
          R"(<rect width="600" height="200" fill="#ffffff"/>)"
          R"(<text x="20" y="80" font-family="Inter" font-size="60" fill="#000">MAC-042</text>)"
          R"(<text x="20" y="180" font-family="Inter" font-size="60" fill="#000"></text>)"),
      out);
  ASSERT_TRUE(made) << made.error();
  auto pic = svgtest::read_png(out);
  ASSERT_TRUE(pic);
  const Rgba white{255, 255, 255, 255};
  // Counts ink instead of comparing glyph shapes, so the check does not hang on which font
  // fontconfig picks. The lower band holds just the empty text element and must stay untouched.
  EXPECT_GT(pic->ink(20, 20, 400, 100, white), 500);
  EXPECT_EQ(pic->ink(0, 110, 600, 200, white), 0);
}

// A picture referred to by a file: or https address stays out; the same picture as a data: URL
// is drawn, so images as such do render.
TEST(SvgRender, ReachesNoFileOrNetwork) {
  Folder f;
  const fs::path green = f / "green.png";
  ASSERT_TRUE(svg::render_png(
      doc(R"(width="10" height="10")", R"(<rect width="10" height="10" fill="#00ff00"/>)"), green));
  std::ifstream in(green, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const std::string data_url =
      "data:image/png;base64," +
      crypto::b64_encode({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  const struct {
    std::string href;
    bool drawn;
  } cases[] = {
      {"file://" + green.string(), false},
      {green.string(), false},
      {"green.png", false},
      {"https://team.orvantis.com/green.png", false},
      {data_url, true},
  };
  for (const auto& c : cases) {
    // Written beside green.png, so the bare name "green.png" would be found if addresses were
    // resolved against the output's folder.
    const fs::path out = f / "img.png";
    auto made =
        svg::render_png(doc(R"(width="40" height="40" xmlns:xlink="http://www.w3.org/1999/xlink")",
                            fmt::format(R"(<rect width="40" height="40" fill="#ffffff"/>)"
                                        R"(<image x="0" y="0" width="40" height="40" href="{0}"/>)",
                                        c.href)),
                        out);
    // A picture that is left out is no error: the render succeeds and the white rectangle shows at
    // the centre.
    ASSERT_TRUE(made) << c.href << ": " << made.error();
    auto pic = svgtest::read_png(out);
    ASSERT_TRUE(pic);
    EXPECT_EQ(pic->at(20, 20), c.drawn ? (Rgba{0, 255, 0, 255}) : (Rgba{255, 255, 255, 255}))
        << c.href;
  }
}

TEST(SvgRender, FailureLeavesNoFile) {
  Folder f;
  const fs::path out = f / "old.png";
  ASSERT_TRUE(svg::render_png(doc(R"(width="4" height="4")"), out));
  ASSERT_TRUE(fs::exists(out));
  // The first bad document meets the good picture at out and must take it away; the later ones
  // must not create a new one.
  for (const std::string& bad :
       {std::string("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\""),
        doc(R"(width="100000" height="100000")"), doc("")}) {
    EXPECT_FALSE(svg::render_png(bad, out)) << bad;
    EXPECT_FALSE(fs::exists(out)) << bad;
  }
  // Here the document is fine and the write fails, as the parent folder does not exist.
  EXPECT_FALSE(svg::render_png(doc(R"(width="4" height="4")"), f / "missing/dir/x.png"));
}

}  // namespace
