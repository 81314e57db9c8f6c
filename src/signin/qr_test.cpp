#include <gtest/gtest.h>
#include <qrencode.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "signin/signin.h"

namespace {

// The drawing read back from the SVG text: size S, unit u and module width N.
struct Geometry {
  int size = 0;
  int unit = 0;
  int modules = 0;
  std::vector<std::pair<int, int>> steps;  // (x, y) of each dark module, in document order
};

// Reads an unsigned decimal at pos, moving pos past it; -1 when there is none.
int number_at(const std::string& s, size_t& pos) {
  size_t begin = pos;
  int v = 0;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') v = v * 10 + (s[pos++] - '0');
  return pos == begin ? -1 : v;
}

bool literal_at(const std::string& s, size_t& pos, std::string_view lit) {
  if (s.compare(pos, lit.size(), lit) != 0) return false;
  pos += lit.size();
  return true;
}

// (std::regex recurses per character and overflows the stack on large paths, so this is a
// hand-written reader of the one form the renderer writes.)
Geometry geometry(const std::string& svg) {
  Geometry g;
  size_t pos = 0;
  auto fail_at = [&](const char* what) {
    ADD_FAILURE() << what << " at " << pos << ": " << svg.substr(pos, 80);
    return Geometry{};
  };
  if (!literal_at(svg, pos,
                  "<?xml version=\"1.0\" standalone=\"yes\"?><svg "
                  "xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"")) {
    return fail_at("document head");
  }
  g.size = number_at(svg, pos);
  int same[5];
  const char* between[] = {"\" height=\"", "\" viewBox=\"0 0 ", " ",
                           "\" shape-rendering=\"crispEdges\"><rect x=\"0\" y=\"0\" width=\"",
                           "\" height=\""};
  for (int i = 0; i < 5; ++i) {
    if (!literal_at(svg, pos, between[i])) return fail_at("svg or rect attributes");
    same[i] = number_at(svg, pos);
    EXPECT_EQ(same[i], g.size) << "size attribute " << i;
  }
  if (!literal_at(svg, pos, "\" fill=\"#ffffff\"/><path fill=\"#101828\" d=\"")) {
    return fail_at("rect end or path head");
  }
  while (pos < svg.size() && svg[pos] == 'M') {
    ++pos;
    int v[6];
    const char* seps[] = {" ", "h", "v", "H", "V"};
    v[0] = number_at(svg, pos);
    for (int i = 0; i < 5; ++i) {
      if (!literal_at(svg, pos, seps[i])) return fail_at("path step");
      v[i + 1] = number_at(svg, pos);
    }
    if (g.unit == 0) g.unit = v[2];
    EXPECT_EQ(v[2], g.unit);
    EXPECT_EQ(v[3], g.unit);
    EXPECT_EQ(v[4], v[0]);
    EXPECT_EQ(v[5], v[1]);
    g.steps.emplace_back(v[0], v[1]);
  }
  if (!literal_at(svg, pos, "\"/></svg>") || pos != svg.size()) return fail_at("document end");
  if (g.unit > 0) g.modules = g.size / g.unit - 8;
  return g;
}

int modules_of(const std::string& text) {
  return geometry(signin::qr_svg(text)).modules;
}

TEST(QrSvg, ExampleUrlGeometry) {
  const std::string url = "https://example.com/";
  ASSERT_EQ(url.size(), 20u);
  std::string svg = signin::qr_svg(url);
  Geometry g = geometry(svg);
  EXPECT_EQ(g.modules, 25);  // version 2
  EXPECT_EQ(g.unit, 8);      // T = 33, u = ceil(240 / 33)
  EXPECT_EQ(g.size, 264);
  ASSERT_FALSE(g.steps.empty());
  // The top-left module of the finder pattern is dark and comes first.
  EXPECT_EQ(g.steps.front(), std::make_pair(32, 32));
  EXPECT_EQ(svg.find('\n'), std::string::npos);
  // Row by row from the top, left to right inside a row, all inside the symbol.
  for (size_t i = 0; i < g.steps.size(); ++i) {
    auto [x, y] = g.steps[i];
    EXPECT_EQ(x % 8, 0);
    EXPECT_EQ(y % 8, 0);
    EXPECT_GE(x, 32);
    EXPECT_GE(y, 32);
    EXPECT_LT(x, 32 + 25 * 8);
    EXPECT_LT(y, 32 + 25 * 8);
    if (i > 0) {
      auto [px, py] = g.steps[i - 1];
      EXPECT_TRUE(y > py || (y == py && x > px)) << "step " << i << " out of order";
    }
  }
  // The finder's top row is seven dark modules in a row, then a light separator.
  for (int c = 0; c < 7; ++c) EXPECT_EQ(g.steps[c], std::make_pair(32 + c * 8, 32));
  EXPECT_NE(g.steps[7], std::make_pair(32 + 7 * 8, 32));
}

TEST(QrSvg, UnitAndSizeFollowTheWidth) {
  // u = max(1, ceil(240 / T)) and S = u * T for small and large symbols alike.
  for (const std::string& text :
       {std::string("a"), std::string(300, 'x'), std::string(2331, 'y')}) {
    Geometry g = geometry(signin::qr_svg(text));
    int t = g.modules + 8;
    EXPECT_EQ(g.unit, std::max(1, (240 + t - 1) / t)) << text.size();
    EXPECT_EQ(g.size, g.unit * t) << text.size();
  }
  EXPECT_EQ(geometry(signin::qr_svg(std::string(2331, 'y'))).unit, 2);  // T = 185
}

struct VersionCase {
  std::string name;
  std::string text;
  int modules;
};

TEST(QrSvg, SmallestVersionWithOptimisedSegments) {
  const std::string d28(28, '7');
  const VersionCase cases[] = {
      {"34 digits fill version 1", std::string(34, '1'), 21},
      {"35 digits need version 2", std::string(35, '1'), 25},
      {"20 alphanumerics fill version 1", "ABCDEFGHIJKLMNOPQRST", 21},
      {"21 alphanumerics need version 2", "ABCDEFGHIJKLMNOPQRSTU", 25},
      {"14 bytes fill version 1", "abcdefghijklmn", 21},
      {"15 bytes need version 2", "abcdefghijklmno", 25},
      // Bytes then digits: only a numeric tail fits version 2 (bytes alone need version 3).
      {"url with 28 digits", "https://x.co/" + d28, 25},
      {"url with 29 digits", "https://x.co/" + d28 + "7", 29},
      // The count field widens at version 10.
      {"180 bytes fill version 9", std::string(180, 'q'), 53},
      {"181 bytes need version 10", std::string(181, 'q'), 57},
      {"2331 bytes fill version 40", std::string(2331, 'q'), 177},
  };
  for (const auto& c : cases) EXPECT_EQ(modules_of(c.text), c.modules) << c.name;
}

TEST(QrSvg, TooLongOrEmptyGivesTheEmptyText) {
  EXPECT_EQ(signin::qr_svg(""), "");
  EXPECT_EQ(signin::qr_svg(std::string(2332, 'q')), "");
  EXPECT_EQ(signin::qr_svg(std::string(6000, '1')), "");
  EXPECT_NE(signin::qr_svg(std::string(5596, '1')), "");  // the numeric capacity of version 40-M
}

TEST(QrSvg, BytesOutsideAsciiAndNulAreEncoded) {
  // The text's bytes go in as they are, NUL included; the count decides the version.
  std::string nul("ab\0cd", 5);
  EXPECT_EQ(modules_of(nul), 21);
  EXPECT_EQ(modules_of("caf\xC3\xA9 \xE2\x80\xA6"), 21);
}

// The capacity table agrees with libqrencode's own: the most bytes that fit version v land in v,
// and libqrencode puts one byte more into v + 1.
TEST(QrSvg, CapacityMatchesTheEncoder) {
  for (int v = 1; v <= 40; ++v) {
    // Find the byte capacity from libqrencode itself: the longest run that stays in version v.
    int lo = 1, hi = 2400;
    while (lo < hi) {
      int mid = (lo + hi + 1) / 2;
      std::string s(static_cast<size_t>(mid), 'z');
      QRcode* q =
          QRcode_encodeData(mid, reinterpret_cast<const unsigned char*>(s.data()), 0, QR_ECLEVEL_M);
      bool in = q != nullptr && q->version <= v;
      if (q) QRcode_free(q);
      if (in) {
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    EXPECT_EQ(modules_of(std::string(static_cast<size_t>(lo), 'z')), 17 + 4 * v) << "v" << v;
    if (v < 40) {
      EXPECT_EQ(modules_of(std::string(static_cast<size_t>(lo + 1), 'z')), 17 + 4 * (v + 1))
          << "v" << v;
    }
  }
}

// Our segments are never longer than libqrencode's own splitter's.
TEST(QrSvg, NeverLargerThanTheEncodersSplitter) {
  std::mt19937 rng(12345);
  const std::string alphabet = "0123456789ABCDEFGHXYZ:/.-abcxyz";
  for (int round = 0; round < 300; ++round) {
    std::string s;
    size_t len = 1 + rng() % 400;
    while (s.size() < len) {
      // Runs of one class make mode switches worth something.
      int kind = static_cast<int>(rng() % 3);
      size_t run = 1 + rng() % 20;
      for (size_t i = 0; i < run && s.size() < len; ++i) {
        size_t base = kind == 0 ? 0 : kind == 1 ? 10 : 21;
        size_t span = kind == 0 ? 10 : kind == 1 ? 11 : 10;
        s += alphabet[base + rng() % span];
      }
    }
    QRcode* q = QRcode_encodeString(s.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    ASSERT_NE(q, nullptr);
    int theirs = q->width;
    QRcode_free(q);
    EXPECT_LE(modules_of(s), theirs) << s;
  }
}

// ---- Read back with a real decoder -------------------------------------------------------------

bool have(const char* tool) {
  std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  return out;
}

class QrReadBack : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have("rsvg-convert") || !have("zbarimg")) {
      GTEST_SKIP() << "rsvg-convert (librsvg2-bin) and zbarimg (zbar-tools) are needed";
    }
    std::string tmpl = (std::filesystem::temp_directory_path() / "qr-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string decode(const std::string& text) {
    std::string svg = signin::qr_svg(text);
    EXPECT_FALSE(svg.empty());
    auto svg_path = dir_ / "code.svg";
    auto png_path = dir_ / "code.png";
    std::ofstream(svg_path, std::ios::binary) << svg;
    EXPECT_EQ(
        std::system(
            ("rsvg-convert -o '" + png_path.string() + "' '" + svg_path.string() + "'").c_str()),
        0);
    std::string out = run("zbarimg --raw -q '" + png_path.string() + "'");
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  std::filesystem::path dir_;
};

TEST_F(QrReadBack, ShortUrl) {
  const std::string url = "https://team.orvantis.com/p/k3Xa9Q";
  EXPECT_EQ(decode(url), url);
}

TEST_F(QrReadBack, LongUrlWithMixedSegments) {
  std::string url = "https://team.orvantis.com/os/auth/device?code=AB12CD34&tenant=acme&n=";
  url += "12345678901234567890123456789012";    // a numeric run
  url += "&sig=QWERTYUIOPASDFGHJKL0123456789";  // an alphanumeric run
  url += "&r=";
  while (url.size() < 300) url += "x7Yz-_.~";
  url.resize(300);
  ASSERT_EQ(url.size(), 300u);
  EXPECT_EQ(decode(url), url);
}

TEST_F(QrReadBack, UpperCaseUrl) {
  const std::string url = "HTTPS://TEAM.ORVANTIS.COM/P/0123456789ABCDEF";
  EXPECT_EQ(decode(url), url);
}

}  // namespace
