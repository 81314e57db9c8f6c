// SVG text rendered to a PNG file with librsvg on cairo; text goes through Pango and fontconfig.
// The document is read from memory with no base location, so it reaches no file and no network:
// an image or style it refers to by any address but a data: URL is left out.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/base/base.h"

namespace svg {

struct Size {
  int width = 0;
  int height = 0;

  bool operator==(const Size&) const = default;
};

// Largest picture rendered: a side of at most this many pixels, and at most kMaxPixels in all.
inline constexpr int kMaxSide = 16384;
inline constexpr long long kMaxPixels = 1LL << 26;

// The pixel size the document renders at: its own width and height when both are absolute
// lengths (at 96 dpi, rounded up); for a document sized only by its viewBox, `display` when
// given, else the viewBox's own width and height. Errors: the parser's text for text that is not
// an SVG document, "no size" when neither rule gives one, "too large" past the limits above.
Result<Size> measure(std::string_view text, std::optional<Size> display = std::nullopt);

// Renders the document at measure()'s size and writes the PNG to a hidden file beside `out`,
// renamed over `out` once complete; nothing is left at `out` on failure. The size written, or
// why nothing was.
Result<Size> render_png(std::string_view text, const std::filesystem::path& out,
                        std::optional<Size> display = std::nullopt);

}  // namespace svg
