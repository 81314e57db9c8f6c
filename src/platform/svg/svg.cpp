/*
 * Turns SVG text into a PNG file, or only into the pixel size that file would have. Both entry
 * points parse the text with load and settle the size with size_of, so they agree for the same
 * text and display. Rendering then draws through cairo into mapped pages, writes a temporary file
 * and renames it into place. The only state shared between calls is an atomic counter used in
 * temporary names.
 */
#include "platform/svg/svg.h"

#include <cairo.h>
#include <gio/gio.h>
#include <librsvg/rsvg.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <system_error>

#include <fmt/format.h>

namespace svg {

namespace {

namespace fs = std::filesystem;

// These deleters need no null check, since unique_ptr skips its deleter when it holds null.
struct GObjectFree {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct SurfaceFree {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoFree {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};

using Handle = std::unique_ptr<RsvgHandle, GObjectFree>;
using Stream = std::unique_ptr<GInputStream, GObjectFree>;
using Error = std::unique_ptr<GError, GErrorFree>;
using Surface = std::unique_ptr<cairo_surface_t, SurfaceFree>;
using Cairo = std::unique_ptr<cairo_t, CairoFree>;

// The pixels of one picture in pages of their own, given back to the system when dropped: a
// picture this large freed to malloc would raise its mapping threshold and stay resident in the
// heap for the life of the process.
class Pixels {
 public:
  // A failed mapping leaves data() null and errno set, so the caller must test data() before
  // another call changes errno.
  explicit Pixels(size_t bytes) : bytes_(bytes) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    data_ = p == MAP_FAILED ? nullptr : static_cast<unsigned char*>(p);
  }
  ~Pixels() {
    if (data_) ::munmap(data_, bytes_);
  }
  // A copy would unmap the same pages twice.
  Pixels(const Pixels&) = delete;
  Pixels& operator=(const Pixels&) = delete;
  unsigned char* data() const { return data_; }

 private:
  size_t bytes_;
  unsigned char* data_ = nullptr;
};

std::string message(const Error& e, std::string_view otherwise) {
  return e && e->message ? std::string(e->message) : std::string(otherwise);
}

// The document parsed from memory: no base file, so librsvg resolves no reference but data: URLs.
Result<Handle> load(std::string_view text) {
  // The stream borrows the text, which outlives the parse below.
  Stream in(
      g_memory_input_stream_new_from_data(text.data(), static_cast<gssize>(text.size()), nullptr));
  if (!in) return fail("no input stream");
  GError* raw = nullptr;
  Handle h(
      rsvg_handle_new_from_stream_sync(in.get(), nullptr, RSVG_HANDLE_FLAGS_NONE, nullptr, &raw));
  // Takes ownership at once, so the error is freed on either path.
  Error err(raw);
  if (!h) return fail(message(err, "not an SVG document"));
  // Set before any size is read, as it fixes how physical units convert: a width of 1in becomes 96
  // pixels.
  rsvg_handle_set_dpi(h.get(), 96.0);
  return h;
}

// Rounds up, so 0.2 x 10.5 becomes 1 x 11 and no side reaches zero. The limits are tested before
// the cast to int, and the area is multiplied as long long so it cannot overflow.
Result<Size> checked(double w, double h) {
  if (!std::isfinite(w) || !std::isfinite(h) || w <= 0 || h <= 0) return fail("no size");
  if (w > kMaxSide || h > kMaxSide) return fail("too large");
  Size s{static_cast<int>(std::ceil(w)), static_cast<int>(std::ceil(h))};
  if (s.width > kMaxSide || s.height > kMaxSide ||
      static_cast<long long>(s.width) * s.height > kMaxPixels)
    return fail("too large");
  return s;
}

// A document's own absolute size wins over display. With a relative size, a viewBox is required:
// for a 24 x 24 viewBox, a display of 200 x 100 gives 200 x 100, and an absent or non-positive one
// gives 24 x 24.
Result<Size> size_of(RsvgHandle* h, std::optional<Size> display) {
  double w = 0, hh = 0;
  // False when width or height is relative (a percentage, or left out: 100%).
  if (rsvg_handle_get_intrinsic_size_in_pixels(h, &w, &hh)) return checked(w, hh);
  gboolean has_w = false, has_h = false, has_vb = false;
  RsvgLength lw{}, lh{};
  RsvgRectangle vb{};
  rsvg_handle_get_intrinsic_dimensions(h, &has_w, &lw, &has_h, &lh, &has_vb, &vb);
  if (!has_vb) return fail("no size");
  if (display && display->width > 0 && display->height > 0)
    return checked(display->width, display->height);
  return checked(vb.width, vb.height);
}

std::atomic<unsigned> g_serial{0};

}  // namespace

Result<Size> measure(std::string_view text, std::optional<Size> display) {
  auto h = load(text);
  if (!h) return fail(h.error());
  return size_of(h->get(), display);
}

Result<Size> render_png(std::string_view text, const fs::path& out, std::optional<Size> display) {
  std::error_code ec;
  // Removed first so that a later failure does not leave an earlier picture looking like the
  // result.
  fs::remove(out, ec);
  auto h = load(text);
  if (!h) return fail(h.error());
  auto size = size_of(h->get(), display);
  if (!size) return size;

  const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, size->width);
  if (stride <= 0) return fail("too large");
  // Declared before the surface that draws into them, so they outlive it.
  Pixels pixels(static_cast<size_t>(stride) * static_cast<size_t>(size->height));
  if (!pixels.data()) return fail(std::strerror(errno));
  Surface surface(cairo_image_surface_create_for_data(pixels.data(), CAIRO_FORMAT_ARGB32,
                                                      size->width, size->height, stride));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
    return fail(cairo_status_to_string(cairo_surface_status(surface.get())));
  {
    Cairo cr(cairo_create(surface.get()));
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS)
      return fail(cairo_status_to_string(cairo_status(cr.get())));
    RsvgRectangle viewport{0, 0, static_cast<double>(size->width),
                           static_cast<double>(size->height)};
    GError* raw = nullptr;
    bool drawn = rsvg_handle_render_document(h->get(), cr.get(), &viewport, &raw);
    Error err(raw);
    if (!drawn) return fail(message(err, "could not draw the document"));
  }
  cairo_surface_flush(surface.get());

  // Stays in the target's directory so the rename does not cross filesystems. Process id and
  // counter keep concurrent renders apart: icon.png may become .icon.png.1234-0.
  fs::path tmp = out.parent_path() / fmt::format(".{}.{}-{}", out.filename().string(), ::getpid(),
                                                 g_serial.fetch_add(1));
  cairo_status_t st = cairo_surface_write_to_png(surface.get(), tmp.c_str());
  if (st != CAIRO_STATUS_SUCCESS) {
    fs::remove(tmp, ec);
    return fail(fmt::format("{}: {}", tmp.string(), cairo_status_to_string(st)));
  }
  fs::rename(tmp, out, ec);
  if (ec) {
    // Copied first, because the removal below overwrites ec.
    std::string why = ec.message();
    fs::remove(tmp, ec);
    return fail(why);
  }
  return size;
}

}  // namespace svg
