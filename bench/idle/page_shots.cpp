// Pictures of the check-in page as the agent draws it, to show that a change made for memory or
// CPU leaves the page looking the same.
//
//   bench_page_shots shoot <folder>          one PNG per screen of the table below
//   bench_page_shots compare <folder> <folder>
//                                            pixel by pixel, screen by screen; exit status 1 when
//                                            any picture differs or is missing, and then a map of
//                                            the differing pixels, "<name>-diff.png", goes into
//                                            the second folder
//
// "shoot" runs the agent's own setup hook, check-in window, page and commands (without the
// background tasks), sets the sign-in controller's view for each screen and waits until the page
// shows that screen. Animations (the spinner, the pulsing clock) are paused at their start and
// the focus is taken away first, so two runs of the same page give the same pixels. Each screen
// is kept twice: "<name>.png" is the X server's screen, the pixels as shown after the web view
// presented them (what a change of painting or compositing would alter), "<name>-page.png" the
// web view's own snapshot of the page.
#include <cairo.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/app.h"
#include "settings/settings.h"
#include "signin/signin.h"

// Last: Xlib defines names such as Status and None as macros.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Screen {
  const char* name;
  const char* shows;  // a text the page has drawn once the screen is up
  signin::Change change;
};

std::vector<Screen> screens() {
  using signin::View;
  return {
      {"offline", "You are offline",
       [](View& v) {
         v.phase = signin::kOffline;
         v.message = "No connection to the hub. Trying again\u2026";
       }},
      {"welcome", "Welcome to ORVANTIS Team",
       [](View& v) {
         v.phase = signin::kNotEnrolled;
         v.message.clear();
       }},
      {"pair", "Sign in with your phone",
       [](View& v) {
         v.phase = signin::kPair;
         v.code = "K7QX-2M9P";
         v.url = "https://team.orvantis.com/pair?c=K7QX2M9P&n=42";
         v.qr_svg = signin::qr_svg(v.url);
         v.pair_number = "42";
       }},
      {"pending", "Waiting for approval",
       [](View& v) {
         v.phase = signin::kPending;
         v.message.clear();
         v.short_code = "K7QX2M";
         v.asked = "Rita Gomes (Head)";
       }},
      {"signed_in", "You are all set",
       [](View& v) {
         v.phase = signin::kSignedIn;
         v.person = "Ana Lima";
         v.mode = "qr";
         v.monitor = true;
         v.modules = {"Monitor", "Sync"};
       }},
      {"monitor_down", "Monitor is not running",
       [](View& v) {
         v.phase = signin::kMonitorDown;
         v.message = "Monitor is not running on this PC.";
         v.can_start_monitor = true;
         v.gate_known = true;
       }},
  };
}

// Resets the view to a fresh one of the same version and mode, then applies the screen's change.
signin::Change fresh(signin::Change change) {
  return [change = std::move(change)](signin::View& v) {
    signin::View next;
    next.version = v.version;
    next.mode = v.mode;
    v = std::move(next);
    change(v);
  };
}

class Agent {
 public:
  Result<void> start() {
    app_ = agent::build_app(settings::defaults());
    auto made = shell::Shell::create(agent::shell_config(app_, &handle_));
    if (!made) return fail(made.error());
    sh_ = std::move(*made);
    handle_ = sh_.get();
    if (auto ok = agent::setup_app(*sh_, app_, {"/x/orvantis-agent"}, /*start_tasks=*/false); !ok)
      return fail(ok.error());
    if (!sh_->pump_until(
            [&] { return sh_->has_window("checkin") && sh_->page_status("checkin") == 200; }, 60s))
      return fail("the check-in window did not load");
    return {};
  }

  Result<nlohmann::json> eval(const std::string& body) {
    std::optional<Result<nlohmann::json>> out;
    sh_->evaluate("checkin", body, [&](Result<nlohmann::json> r) { out = std::move(r); });
    if (!sh_->pump_until([&] { return out.has_value(); }, 60s)) return fail("no answer");
    return *out;
  }

  Result<void> shoot(const Screen& s, const fs::path& png) {
    agent::ctl(*app_)->set(fresh(s.change));
    bool up = sh_->pump_until(
        [&] {
          auto text = eval("return document.body.innerText");
          return text && text->is_string() &&
                 text->get<std::string>().find(s.shows) != std::string::npos;
        },
        30s);
    if (!up) return fail(fmt::format("{}: the page did not show \"{}\"", s.name, s.shows));
    // Every animation at its first frame, no focus ring, the fonts in, then two frames drawn.
    auto still = eval(R"JS(
      await document.fonts.ready;
      if (document.activeElement) document.activeElement.blur();
      for (const a of document.getAnimations()) { a.pause(); a.currentTime = 0; }
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      return [document.visibilityState, document.getAnimations().length];)JS");
    std::fprintf(stderr, "%s: page %s, %s animations\n", s.name,
                 still ? still->dump().c_str() : "?", "");
    if (!still) return fail(fmt::format("{}: {}", s.name, still.error()));
    settle(1500ms);
    if (auto screen = grab_screen(png); !screen)
      return fail(fmt::format("{}: {}", s.name, screen.error()));
    fs::path page = png;
    page.replace_filename(fmt::format("{}-page.png", s.name));
    std::optional<Result<void>> shot;
    sh_->snapshot("checkin", page, [&](Result<void> r) { shot = std::move(r); });
    if (!sh_->pump_until([&] { return shot.has_value(); }, 30s))
      return fail(fmt::format("{}: no snapshot", s.name));
    return *shot;
  }

  // The whole screen of the X server (the window is its only one) as a PNG.
  static Result<void> grab_screen(const fs::path& png) {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return fail("cannot open the X display");
    int screen = DefaultScreen(dpy);
    int w = DisplayWidth(dpy, screen), h = DisplayHeight(dpy, screen);
    XImage* img = XGetImage(dpy, RootWindow(dpy, screen), 0, 0, static_cast<unsigned>(w),
                            static_cast<unsigned>(h), AllPlanes, ZPixmap);
    Result<void> out;
    if (!img) {
      out = fail("cannot read the screen");
    } else {
      cairo_surface_t* surf = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
      unsigned char* data = cairo_image_surface_get_data(surf);
      int stride = cairo_image_surface_get_stride(surf);
      for (int y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
        for (int x = 0; x < w; ++x) {
          unsigned long p = XGetPixel(img, x, y);
          auto channel = [p](unsigned long mask) {
            int shift = 0;
            while (mask && !(mask & 1)) {
              mask >>= 1;
              ++shift;
            }
            return static_cast<uint32_t>(((p >> shift) & mask) * 255 / (mask ? mask : 1));
          };
          row[x] = channel(img->red_mask) << 16 | channel(img->green_mask) << 8 |
                   channel(img->blue_mask);
        }
      }
      cairo_surface_mark_dirty(surf);
      if (cairo_surface_write_to_png(surf, png.c_str()) != CAIRO_STATUS_SUCCESS)
        out = fail("cannot write the screen's PNG");
      cairo_surface_destroy(surf);
      XDestroyImage(img);
    }
    XCloseDisplay(dpy);
    return out;
  }

  void stop() { sh_.reset(); }

  // Lets the shell run for a while: the web view presents its last frame to the X server.
  void settle(std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    sh_->pump_until([&] { return std::chrono::steady_clock::now() >= until; }, d + 1s);
  }

 private:
  std::shared_ptr<agent::App> app_;
  shell::Shell* handle_ = nullptr;
  std::unique_ptr<shell::Shell> sh_;
};

int shoot(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  Agent agent;
  if (auto ok = agent.start(); !ok) {
    std::fprintf(stderr, "bench_page_shots: %s\n", ok.error().c_str());
    return 1;
  }
  int status = 0;
  for (const Screen& s : screens()) {
    fs::path png = folder / fmt::format("{}.png", s.name);
    if (auto ok = agent.shoot(s, png); !ok) {
      std::fprintf(stderr, "bench_page_shots: %s\n", ok.error().c_str());
      status = 1;
      continue;
    }
    std::printf("%s\n", png.c_str());
  }
  agent.stop();
  return status;
}

struct Surface {
  cairo_surface_t* s = nullptr;
  explicit Surface(const fs::path& png) : s(cairo_image_surface_create_from_png(png.c_str())) {}
  ~Surface() { cairo_surface_destroy(s); }
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;
  bool ok() const { return cairo_surface_status(s) == CAIRO_STATUS_SUCCESS; }
};

int compare(const fs::path& a, const fs::path& b) {
  int status = 0;
  std::printf("%-18s %11s %16s %14s %12s\n", "screen", "size", "pixels differ", "max channel",
              "by over 16");
  std::vector<std::string> files;
  for (const Screen& s : screens()) {
    files.push_back(s.name);
    files.push_back(fmt::format("{}-page", s.name));
  }
  for (const std::string& name : files) {
    const char* shown = name.c_str();
    std::string file = fmt::format("{}.png", name);
    Surface x(a / file), y(b / file);
    if (!x.ok() || !y.ok()) {
      std::printf("%-18s missing or unreadable\n", shown);
      status = 1;
      continue;
    }
    cairo_surface_flush(x.s);
    cairo_surface_flush(y.s);
    int w = cairo_image_surface_get_width(x.s), h = cairo_image_surface_get_height(x.s);
    if (w != cairo_image_surface_get_width(y.s) || h != cairo_image_surface_get_height(y.s) ||
        cairo_image_surface_get_format(x.s) != cairo_image_surface_get_format(y.s)) {
      std::printf("%-18s sizes differ: %dx%d and %dx%d\n", shown, w, h,
                  cairo_image_surface_get_width(y.s), cairo_image_surface_get_height(y.s));
      status = 1;
      continue;
    }
    // Both are 32-bit pixels (ARGB or RGB with an unused byte), row by row with a stride.
    const unsigned char* px = cairo_image_surface_get_data(x.s);
    const unsigned char* py = cairo_image_surface_get_data(y.s);
    int stride = cairo_image_surface_get_stride(x.s);
    bool alpha = cairo_image_surface_get_format(x.s) == CAIRO_FORMAT_ARGB32;
    long differ = 0, visible = 0;
    int worst = 0;
    cairo_surface_t* map = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    unsigned char* pm = cairo_image_surface_get_data(map);
    int mstride = cairo_image_surface_get_stride(map);
    for (int row = 0; row < h; ++row) {
      const unsigned char* rx = px + static_cast<ptrdiff_t>(row) * stride;
      const unsigned char* ry = py + static_cast<ptrdiff_t>(row) * stride;
      for (int col = 0; col < w; ++col) {
        int d = 0;
        for (int c = 0; c < (alpha ? 4 : 3); ++c)
          d = std::max(d, std::abs(int(rx[4 * col + c]) - int(ry[4 * col + c])));
        if (d > 0) ++differ;
        if (d > 16) ++visible;
        worst = std::max(worst, d);
        // The map: the new picture faded, with every differing pixel in red.
        auto* m = reinterpret_cast<uint32_t*>(pm + static_cast<ptrdiff_t>(row) * mstride) + col;
        uint32_t grey = (ry[4 * col] + ry[4 * col + 1] + ry[4 * col + 2]) / 3 / 2 + 128;
        *m = d > 0 ? 0xffff0000u : 0xff000000u | grey << 16 | grey << 8 | grey;
      }
    }
    std::printf("%-18s %5dx%-5d %9ld of %-6ld %9d %12ld\n", shown, w, h, differ, long(w) * h, worst,
                visible);
    cairo_surface_mark_dirty(map);
    if (differ > 0) {
      status = 1;
      cairo_surface_write_to_png(map, (b / fmt::format("{}-diff.png", name)).c_str());
    }
    cairo_surface_destroy(map);
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "shoot") return shoot(args[1]);
  if (args.size() == 3 && args[0] == "compare") return compare(args[1], args[2]);
  std::fprintf(stderr,
               "usage: bench_page_shots shoot <folder>\n"
               "       bench_page_shots compare <folder> <folder>\n");
  return 2;
}
