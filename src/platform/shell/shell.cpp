/*
 * Runs the shell's main-thread core: startup and teardown, the event loop, the job queue into it,
 * and small helpers for images, page addresses, display facts and opening targets. Shell::create
 * must come first, because it initialises GTK and records the thread that main_thread_only later
 * checks against. Work from elsewhere enters through post_job, which the exit, post and
 * single-instance paths share. The exit code travels in a mutex-guarded Loop held by shared_ptr,
 * so a queued quit does not depend on the Shell still existing.
 */
#include "platform/shell/shell.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <thread>

#include "platform/proc/proc.h"
#include "platform/shell/shell_impl.h"

namespace shell {
namespace {

// Until create stores an id this holds the "no thread" value, which equals no running thread's id,
// so is_main_thread gives false everywhere.
std::atomic<std::thread::id> g_main_thread{};

// One queued job; freed by the source's destroy notify whether or not it ran.
gboolean run_job(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  // GLib calls this from C code, which an exception must not unwind through, so everything is
  // caught here.
  try {
    (*fn)();
  } catch (const std::exception& e) {
    fatal(fmt::format("shell: a job on the main thread threw: {}", e.what()));
  } catch (...) {
    fatal("shell: a job on the main thread threw");
  }
  // Removing the source makes the job run once and triggers free_job.
  return G_SOURCE_REMOVE;
}

void free_job(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

}  // namespace

bool is_main_thread() {
  return std::this_thread::get_id() == g_main_thread.load();
}

void main_thread_only(const char* what) {
  if (!is_main_thread()) fatal(fmt::format("shell: {} called off the main thread", what));
}

// The function moves to the heap because GLib carries only a pointer; from here the source owns
// it.
void post_job(std::function<void()> fn) {
  // A default-priority idle source runs before redraws and input of lower priority, in the order
  // of posting; g_idle_add_full wakes the main context from any thread.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_job, new std::function<void()>(std::move(fn)), free_job);
}

Result<GPtr<GdkPixbuf>> decode_png(std::string_view bytes) {
  GError* err = nullptr;
  // The loader is fixed to PNG, so data in another image format fails instead of being detected
  // and decoded.
  auto loader = adopt(gdk_pixbuf_loader_new_with_type("png", &err));
  if (!loader) {
    // The text is copied before g_clear_error frees the message it comes from.
    std::string msg = err ? err->message : "no PNG loader";
    g_clear_error(&err);
    return fail("image: " + msg);
  }
  bool ok = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data()),
                                    bytes.size(), &err) &&
            gdk_pixbuf_loader_close(loader.get(), &err);
  if (!ok) {
    std::string msg = err ? err->message : "cannot decode";
    g_clear_error(&err);
    // A failed write short-circuits past the close above, and gdk-pixbuf wants a loader closed
    // before its last reference goes. Closing again after a failed close does no harm.
    gdk_pixbuf_loader_close(loader.get(), nullptr);
    return fail("image: " + msg);
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!pixbuf) return fail("image: no picture in the PNG data");
  // The loader owns the picture it hands out; the extra reference keeps it alive once the loader
  // is released on return.
  return share(pixbuf);
}

std::string page_url(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return fmt::format("{}/{}", kPagesOrigin, path);
}

bool is_own_page(std::string_view url) {
  // The scheme is compared without case (WebKit lowers it); the host of a non-special scheme
  // keeps its case, and "kor://APP" would be an origin of its own, so the host is exact.
  constexpr std::string_view scheme = "kor://";
  if (url.size() < scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i) {
    if (g_ascii_tolower(url[i]) != scheme[i]) return false;
  }
  url.remove_prefix(scheme.size());
  if (!url.starts_with(kPagesHost)) return false;
  url.remove_prefix(kPagesHost.size());
  return url.empty() || url.front() == '/' || url.front() == '?' || url.front() == '#';
}

// ---- Shell ----

Shell::Shell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Shell::~Shell() {
  main_thread_only("~Shell");
  // Set before destroy_all, so that windows torn down there already see the shell as closing.
  impl_->closing = true;
  impl_->instance.reset();
  impl_->destroy_all();
}

Result<std::unique_ptr<Shell>> Shell::create(Config config) {
  static bool gtk_ready = false;
  // GTK is initialised once per process; a failed attempt leaves the flag false, so a later create
  // tries again.
  if (!gtk_ready) {
    if (!gtk_init_check(nullptr, nullptr)) return fail("shell: cannot open the display");
    gtk_ready = true;
  }
  g_main_thread.store(std::this_thread::get_id());

  auto impl = std::make_unique<Impl>();
  impl->loop = std::make_shared<Loop>();
  impl->loop->loop = g_main_loop_new(nullptr, FALSE);
  impl->pages = std::make_shared<const Pages>(Pages{config.assets, config.page_policy});
  if (!config.window_icon_png.empty()) {
    auto icon = decode_png(config.window_icon_png);
    if (!icon) return fail("shell: window icon: " + icon.error());
    gtk_window_set_default_icon(icon->get());
  }
  DataStore common = config.data;
  // "shared" means the store described by this very setting, so here it would refer to itself; it
  // falls back to ephemeral.
  if (common.kind == DataStore::Kind::shared) common.kind = DataStore::Kind::ephemeral;
  auto context = impl->make_context(common);
  if (!context) return fail(context.error());
  impl->shared_context = std::move(*context);
  // Moved last, since the steps above still read the config; Pages holds its own copies of the
  // lookup and policy.
  impl->config = std::move(config);
  return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

int Shell::run() {
  main_thread_only("run");
  g_main_loop_run(impl_->loop->loop);
  std::lock_guard lock(impl_->loop->m);
  int code = impl_->loop->code.value_or(0);
  // Cleared so that a later run starts without the old code and exit can claim a new one.
  impl_->loop->code.reset();
  return code;
}

bool Shell::pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  main_thread_only("pump_until");
  auto deadline = std::chrono::steady_clock::now() + limit;
  // A short timer keeps the iteration from blocking past the deadline.
  guint tick = g_timeout_add(
      20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && std::chrono::steady_clock::now() < deadline)
    g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  // Asked afresh, so a condition met during the last iteration counts even past the deadline. It
  // must still hold when asked twice.
  return done();
}

void Shell::exit(int code) {
  // The job captures this pointer instead of the Shell, which may be gone by the time it runs.
  std::shared_ptr<Loop> loop = impl_->loop;
  {
    std::lock_guard lock(loop->m);
    // After exit(3), an exit(5) returns here without queuing a second quit, and run gives 3.
    if (loop->code) return;
    loop->code = code;
  }
  // Queued rather than called: a quit asked before the loop runs must still end it.
  post_job([loop] { g_main_loop_quit(loop->loop); });
}

void Shell::post(std::function<void()> fn) {
  post_job(std::move(fn));
}

bool Shell::on_main_thread() const {
  return is_main_thread();
}

void Shell::set_activation_policy(ActivationPolicy policy) {
  main_thread_only("set_activation_policy");
  impl_->policy = policy;
}

ActivationPolicy Shell::activation_policy() const {
  main_thread_only("activation_policy");
  return impl_->policy;
}

std::optional<Display> Shell::primary_display() const {
  main_thread_only("primary_display");
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // A display may name no primary monitor; the first one then stands in.
  if (!monitor && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  GdkRectangle geometry{};
  gdk_monitor_get_geometry(monitor, &geometry);
  int scale = gdk_monitor_get_scale_factor(monitor);
  // Keeps the multiplication below from giving a zero size. A 1920 by 1080 logical monitor at
  // scale 2 is reported as 3840 by 2160.
  if (scale < 1) scale = 1;
  // GDK gives the geometry in logical pixels.
  return Display{geometry.width * scale, geometry.height * scale, static_cast<double>(scale)};
}

Result<void> Shell::open(const std::string& target) const {
  if (target.empty()) return fail("opener: nothing to open");
  if (target.front() == '-') return fail("opener: refused an argument that looks like an option");
  auto pid = proc::spawn_detached("xdg-open", {target});
  if (!pid) return fail("opener: " + pid.error());
  // Success means only that xdg-open was started, not that it opened the target.
  return {};
}

Result<void> Shell::listen_single_instance(const std::filesystem::path& socket, SecondStart cb) {
  main_thread_only("listen_single_instance");
  if (impl_->instance) return fail("instance: already listening");
  auto server = InstanceServer::listen(
      socket, [cb = std::move(cb)](const std::vector<std::string>& args, const std::string& cwd) {
        if (!cb) return;
        // The job takes its own copies of the callback and arguments, so it needs neither the
        // server nor the caller's references when it runs.
        post_job([cb, args, cwd] { cb(args, cwd); });
      });
  if (!server) return fail(server.error());
  impl_->instance = std::move(*server);
  return {};
}

}  // namespace shell
