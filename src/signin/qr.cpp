// QR codes on libqrencode. The encoder's own splitter is a heuristic, so the segments are chosen
// here (shortest bit stream for each version's character-count widths) and handed over with
// their modes; libqrencode then does the error correction, placement and mask choice.
#include <fmt/format.h>
#include <qrencode.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "signin/signin.h"

namespace signin {
namespace {

enum Mode { kNum = 0, kAlnum = 1, kByte = 2 };
constexpr int kModes = 3;

// Data codewords of versions 1 to 40 at error-correction level M (ISO/IEC 18004, table 7).
constexpr std::array<int, 41> kDataCodewordsM = {
    0,    16,   28,   44,   64,   86,   108,  124,  154,  182,  216,  254,  290,  334,
    365,  415,  453,  507,  563,  627,  669,  714,  782,  860,  914,  1000, 1062, 1128,
    1193, 1267, 1373, 1455, 1541, 1631, 1725, 1812, 1914, 1992, 2102, 2216, 2334};

int count_bits(Mode m, int version) {
  int group = version <= 9 ? 0 : version <= 26 ? 1 : 2;
  constexpr int bits[kModes][3] = {{10, 12, 14}, {9, 11, 13}, {8, 16, 16}};
  return bits[m][group];
}

bool is_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == ' ' || c == '$' || c == '%' ||
         c == '*' || c == '+' || c == '-' || c == '.' || c == '/' || c == ':';
}

bool fits(Mode m, unsigned char c) {
  switch (m) {
    case kNum:
      return c >= '0' && c <= '9';
    case kAlnum:
      return is_alnum(c);
    case kByte:
      return true;
  }
  return false;
}

struct Segment {
  Mode mode;
  size_t begin;
  size_t size;
};

// Exact length in bits of one segment, header included.
int64_t segment_bits(Mode m, size_t n, int version) {
  int64_t body = 0;
  auto count = static_cast<int64_t>(n);
  switch (m) {
    case kNum:
      body = 10 * (count / 3) + (count % 3 == 1 ? 4 : count % 3 == 2 ? 7 : 0);
      break;
    case kAlnum:
      body = 11 * (count / 2) + 6 * (count % 2);
      break;
    case kByte:
      body = 8 * count;
      break;
  }
  return 4 + count_bits(m, version) + body;
}

// The segmentation with the fewest bits for the character-count widths of `version`. Costs are
// kept in sixths of a bit so that numeric (10 bits per 3) and alphanumeric (11 per 2) characters
// cost whole units; a segment's cost is rounded up to whole bits when it ends.
std::vector<Segment> best_segments(std::string_view text, int version) {
  constexpr int64_t kInf = std::numeric_limits<int64_t>::max() / 4;
  constexpr int64_t kCharCost[kModes] = {20, 33, 48};
  int64_t head[kModes];
  for (int m = 0; m < kModes; ++m) head[m] = (4 + count_bits(Mode(m), version)) * 6;

  const size_t n = text.size();
  // from[i][m]: the mode of character i-1's segment when character i ends in mode m.
  std::vector<std::array<int8_t, kModes>> from(n);
  std::array<int64_t, kModes> prev;
  for (int m = 0; m < kModes; ++m) prev[m] = head[m];
  for (size_t i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    std::array<int64_t, kModes> cur;
    for (int m = 0; m < kModes; ++m) {
      cur[m] = kInf;
      from[i][m] = -1;
      if (fits(Mode(m), c)) {
        cur[m] = prev[m] + kCharCost[m];
        from[i][m] = static_cast<int8_t>(m);
      }
    }
    // Starting a new segment at character i: the previous segment ends at i-1 and is rounded.
    // cur[] already holds character i, so the switch is priced on i in the new mode.
    std::array<int64_t, kModes> with_switch = cur;
    if (i > 0) {
      for (int m = 0; m < kModes; ++m) {
        if (!fits(Mode(m), c)) continue;
        for (int k = 0; k < kModes; ++k) {
          if (k == m || prev[k] >= kInf) continue;
          int64_t cost = (prev[k] + 5) / 6 * 6 + head[m] + kCharCost[m];
          if (cost < with_switch[m]) {
            with_switch[m] = cost;
            from[i][m] = static_cast<int8_t>(k);
          }
        }
      }
    }
    prev = with_switch;
  }

  std::vector<Segment> out;
  if (n == 0) return out;
  int mode = 0;
  for (int m = 1; m < kModes; ++m) {
    if ((prev[m] + 5) / 6 < (prev[mode] + 5) / 6) mode = m;
  }
  // Walk back: from[i][mode] is the mode in force at character i-1.
  size_t end = n;
  for (size_t i = n; i-- > 0;) {
    int before = from[i][mode];
    if (i == 0 || before != mode) {
      out.push_back(Segment{Mode(mode), i, end - i});
      end = i;
      mode = before;
    }
  }
  return {out.rbegin(), out.rend()};
}

struct Plan {
  int version;
  std::vector<Segment> segments;
};

std::optional<Plan> plan(std::string_view text) {
  std::vector<Segment> segs;
  int group = -1;
  for (int v = 1; v <= 40; ++v) {
    int g = v <= 9 ? 0 : v <= 26 ? 1 : 2;
    if (g != group) {
      segs = best_segments(text, v);
      group = g;
    }
    int64_t bits = 0;
    for (const Segment& s : segs) bits += segment_bits(s.mode, s.size, v);
    if (bits <= int64_t{kDataCodewordsM[v]} * 8) return Plan{v, segs};
  }
  return std::nullopt;
}

struct InputFree {
  void operator()(QRinput* p) const { QRinput_free(p); }
};
struct CodeFree {
  void operator()(QRcode* p) const { QRcode_free(p); }
};

}  // namespace

std::string qr_svg(std::string_view text) {
  // libqrencode refuses empty input, and a code that carries nothing is of no use to a phone.
  if (text.empty()) return {};
  auto p = plan(text);
  if (!p) return {};
  std::unique_ptr<QRinput, InputFree> input(QRinput_new2(p->version, QR_ECLEVEL_M));
  if (!input) return {};
  for (const Segment& s : p->segments) {
    constexpr QRencodeMode kQrMode[kModes] = {QR_MODE_NUM, QR_MODE_AN, QR_MODE_8};
    const auto* data = reinterpret_cast<const unsigned char*>(text.data() + s.begin);
    if (QRinput_append(input.get(), kQrMode[s.mode], static_cast<int>(s.size), data) != 0) {
      return {};
    }
  }
  std::unique_ptr<QRcode, CodeFree> code(QRcode_encodeInput(input.get()));
  if (!code) return {};

  constexpr int kQuiet = 4;
  const int n = code->width;
  const int total = n + 2 * kQuiet;
  const int unit = std::max(1, (240 + total - 1) / total);
  const int size = unit * total;

  std::string out = fmt::format(
      "<?xml version=\"1.0\" standalone=\"yes\"?>"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"{0}\" height=\"{0}\" "
      "viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\">"
      "<rect x=\"0\" y=\"0\" width=\"{0}\" height=\"{0}\" fill=\"#ffffff\"/>"
      "<path fill=\"#101828\" d=\"",
      size);
  out.reserve(out.size() + static_cast<size_t>(n) * static_cast<size_t>(n) * 12);
  for (int row = 0; row < n; ++row) {
    for (int col = 0; col < n; ++col) {
      if ((code->data[row * n + col] & 1) == 0) continue;
      int x = (kQuiet + col) * unit;
      int y = (kQuiet + row) * unit;
      fmt::format_to(std::back_inserter(out), "M{} {}h{}v{}H{}V{}", x, y, unit, unit, x, y);
    }
  }
  out += "\"/></svg>";
  return out;
}

}  // namespace signin
