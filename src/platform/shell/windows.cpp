// Web-view windows and the scheme that serves the embedded pages.
#include <fmt/format.h>

#include <cairo.h>
#include <cmath>
#include <cstdio>
#include <exception>

#include "platform/shell/shell.h"
#include "platform/shell/shell_impl.h"
#include "platform/testhooks.h"

namespace shell {
namespace {

constexpr std::string_view kNotFound = "not found";

// Calls a caller's hook without letting an exception unwind through GTK's C frames.
template <typename F>
bool guarded(const char* what, F&& f) {
  try {
    f();
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "shell: %s failed: %s\n", what, e.what());
  } catch (...) {
    std::fprintf(stderr, "shell: %s failed\n", what);
  }
  return false;
}

void respond(WebKitURISchemeRequest* request, int status, const std::string& mime,
             std::string_view body, const std::string& policy) {
  // The bytes are the lookup's static data, or a literal: the stream need not own them.
  auto stream = adopt(
      g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr));
  auto response =
      adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : page_headers(mime, policy))
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// The path below the origin, percent-decoded, without its query and fragment; nothing for an
// address of another origin or a path that does not decode.
std::optional<std::string> asset_path(std::string_view uri) {
  if (!is_own_page(uri)) return std::nullopt;
  uri.remove_prefix(kPagesOrigin.size());
  uri = uri.substr(0, uri.find_first_of("?#"));
  if (!uri.empty() && uri.front() == '/') uri.remove_prefix(1);
  std::string raw(uri);
  GText decoded(g_uri_unescape_string(raw.c_str(), nullptr));  // refuses an encoded NUL
  if (!decoded) return std::nullopt;
  return std::string(decoded.get());
}

void serve_page(WebKitURISchemeRequest* request, gpointer data) {
  const Pages& pages = **static_cast<std::shared_ptr<const Pages>*>(data);
  auto path = asset_path(text_or_empty(webkit_uri_scheme_request_get_uri(request)));
  std::optional<Asset> asset;
  if (path && pages.assets) {
    guarded("asset lookup", [&] { asset = pages.assets(*path); });
  }
  if (!asset) {
    respond(request, 404, "text/plain; charset=utf-8", kNotFound, pages.policy);
    return;
  }
  respond(request, 200, asset->mime, asset->bytes, pages.policy);
}

void free_pages(gpointer data) {
  delete static_cast<std::shared_ptr<const Pages>*>(data);
}

bool web_address(std::string_view url) {
  auto starts = [&](std::string_view prefix) {
    return url.size() > prefix.size() &&
           g_ascii_strncasecmp(url.data(), prefix.data(), prefix.size()) == 0;
  };
  return starts("https://") || starts("http://");
}

// ---- window signals; data is the Window ----

bool ask_navigate(Window* w, Navigation nav) {
  if (!w->config.on_navigate) return true;
  bool allow = true;
  if (!guarded("navigation hook", [&] { allow = w->config.on_navigate(nav); })) allow = false;
  return allow;
}

void tell_download(const WindowConfig& config, const std::string& url) {
  if (config.on_download) guarded("download hook", [&] { config.on_download(url); });
}

// A response that WebKit would save rather than show: one marked as an attachment, or of a type
// the view cannot show.
bool is_download(WebKitResponsePolicyDecision* decision) {
  if (!webkit_response_policy_decision_is_mime_type_supported(decision)) return true;
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
  SoupMessageHeaders* headers = response ? webkit_uri_response_get_http_headers(response) : nullptr;
  if (!headers) return false;
  char* disposition = nullptr;
  bool attachment = soup_message_headers_get_content_disposition(headers, &disposition, nullptr) &&
                    disposition && g_ascii_strcasecmp(disposition, "attachment") == 0;
  g_free(disposition);
  return attachment;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    std::string url = text_or_empty(
        webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response)));
    bool main = webkit_response_policy_decision_is_main_frame_main_resource(response);
    if (main && !ask_navigate(w, Navigation{.url = url, .main_frame = true})) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (is_download(response)) {
      // Nothing is saved: the response is dropped before any byte of it is written anywhere.
      tell_download(w->config, url);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::string url =
      text_or_empty(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    if (w->config.on_new_window) guarded("new-window hook", [&] { w->config.on_new_window(url); });
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Which frame navigates is not known yet: asked as a frame's now, and again at the response
  // when it proves to be the main frame's.
  if (ask_navigate(w, Navigation{.url = url, .main_frame = false})) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// window.open asks for a new web view here without a policy decision first (a link with a target
// comes through the new-window decision, which refuses it, so this is never reached for it).
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* w = static_cast<Window*>(data);
  std::string url =
      text_or_empty(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  if (w->config.on_new_window) guarded("new-window hook", [&] { w->config.on_new_window(url); });
  return nullptr;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (!w->config.on_load) return;
  std::optional<LoadEvent> e;
  if (event == WEBKIT_LOAD_STARTED) e = LoadEvent::started;
  if (event == WEBKIT_LOAD_FINISHED) e = LoadEvent::finished;
  if (!e) return;
  std::string url = text_or_empty(webkit_web_view_get_uri(view));
  guarded("load hook", [&] { w->config.on_load(*e, url); });
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (w->config.on_load_failed) {
    std::string url = text_or_empty(uri);
    std::string text = error ? error->message : "load failed";
    guarded("load-failed hook", [&] { w->config.on_load_failed(url, text); });
  }
  return FALSE;  // WebKit shows its own error page
}

// A download that was asked for its file after all is stopped there.
gboolean on_download_destination(WebKitDownload* download, gchar*, gpointer) {
  webkit_download_cancel(download);
  return TRUE;  // no destination is ever set
}

// A download a page asked for (a link with a download attribute) or that WebKit started itself
// is cancelled before it chooses a file; data is the Impl.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_download_destination), nullptr);
  webkit_download_cancel(download);
  std::string url =
      text_or_empty(webkit_uri_request_get_uri(webkit_download_get_request(download)));
  WebKitWebView* view = webkit_download_get_web_view(download);
  for (const auto& [label, w] : impl->windows) {
    if (w->view == view) {
      tell_download(w->config, url);
      break;
    }
  }
}

// Development builds: a certificate that the test CA (KOR_TEST_CA) vouches for, for the host
// the view asked for, is allowed for that host in the window's context and the page is loaded
// again. Any other certificate fails as it would without the seam.
gboolean on_tls_errors(WebKitWebView* view, gchar* uri, GTlsCertificate* certificate,
                       GTlsCertificateFlags, gpointer data) {
  if constexpr (!testhooks::enabled()) return FALSE;
  auto* w = static_cast<Window*>(data);
  auto ca = testhooks::extra_ca();
  if (!ca || !certificate || !uri) return FALSE;
  std::unique_ptr<GUri, decltype(&g_uri_unref)> parsed(g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr),
                                                       g_uri_unref);
  if (!parsed) return FALSE;
  std::string name = text_or_empty(g_uri_get_host(parsed.get()));
  if (name.empty()) return FALSE;
  GError* err = nullptr;
  auto db = adopt(g_tls_file_database_new(ca->c_str(), &err));
  if (!db) {
    std::fprintf(stderr, "shell: test CA %s: %s\n", ca->c_str(), err ? err->message : "unreadable");
    g_clear_error(&err);
    return FALSE;
  }
  auto identity = adopt(g_network_address_new(name.c_str(), 443));
  GTlsCertificateFlags flags = g_tls_database_verify_chain(
      G_TLS_DATABASE(db.get()), certificate, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER,
      G_SOCKET_CONNECTABLE(identity.get()), nullptr, G_TLS_DATABASE_VERIFY_NONE, nullptr, &err);
  g_clear_error(&err);
  // Allowed once per host: a second failure there is a real one.
  if (flags != 0 || !w->test_ca_hosts.insert(name).second) return FALSE;
  webkit_web_context_allow_tls_certificate_for_host(w->context.get(), certificate, name.c_str());
  webkit_web_view_load_uri(view, uri);
  return TRUE;
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  Impl* impl = w->impl;
  g_signal_handlers_disconnect_by_data(w->content.get(), w);
  g_signal_handlers_disconnect_by_data(w->view, w);
  g_signal_handlers_disconnect_by_data(w->window, w);
  if (w->context.get() != impl->shared_context.get())
    g_signal_handlers_disconnect_by_data(w->context.get(), impl);
  std::string label = w->label;
  auto node = impl->windows.extract(label);  // w dies with node, at the end of this scope
  if (!impl->closing && impl->config.on_window_destroyed) {
    guarded("window-destroyed hook", [&] { impl->config.on_window_destroyed(label); });
  }
}

// ---- evaluate and snapshot ----

struct Evaluation {
  std::function<void(Result<nlohmann::json>)> done;
};

void evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Evaluation> ev(static_cast<Evaluation*>(data));
  GError* err = nullptr;
  auto value = adopt(
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &err));
  Result<nlohmann::json> out = nlohmann::json();
  if (!value) {
    out = fail(fmt::format("script: {}", err ? err->message : "failed"));
    g_clear_error(&err);
  } else if (!jsc_value_is_undefined(value.get())) {
    GText json(jsc_value_to_json(value.get(), 0));
    try {
      out = json ? nlohmann::json::parse(json.get()) : nlohmann::json();
    } catch (const std::exception& e) {
      out = fail(fmt::format("script: the value is not JSON: {}", e.what()));
    }
  }
  guarded("evaluation callback", [&] { ev->done(std::move(out)); });
}

struct Snapshot {
  std::filesystem::path png;
  std::function<void(Result<void>)> done;
};

void snapped(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Snapshot> snap(static_cast<Snapshot*>(data));
  GError* err = nullptr;
  cairo_surface_t* surface =
      webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &err);
  Result<void> out;
  if (!surface) {
    out = fail(fmt::format("snapshot: {}", err ? err->message : "failed"));
    g_clear_error(&err);
  } else {
    cairo_status_t st = cairo_surface_write_to_png(surface, snap->png.c_str());
    if (st != CAIRO_STATUS_SUCCESS)
      out = fail(fmt::format("snapshot: {}", cairo_status_to_string(st)));
    cairo_surface_destroy(surface);
  }
  guarded("snapshot callback", [&] { snap->done(std::move(out)); });
}

struct Clearing {
  std::function<void(Result<void>)> done;
};

void cleared(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Clearing> job(static_cast<Clearing*>(data));
  GError* err = nullptr;
  Result<void> out;
  if (!webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result,
                                                &err)) {
    out = fail(fmt::format("clearing website data: {}", err ? err->message : "failed"));
    g_clear_error(&err);
  }
  guarded("clearing callback", [&] { job->done(std::move(out)); });
}

Result<Window*> need(const Impl& impl, std::string_view label) {
  Window* w = impl.find(label);
  if (!w) return fail(fmt::format("no window labelled {}", label));
  return w;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> page_headers(const std::string& mime,
                                                              const std::string& policy) {
  // WebKit checks nosniff against the Content-Type header itself, not the response's MIME type,
  // so the header is given as well.
  return {
      {"Content-Security-Policy", policy},
      {"Content-Type", mime},
      {"X-Content-Type-Options", "nosniff"},
      {"Cache-Control", "no-store"},
  };
}

// ---- Impl ----

Result<GPtr<WebKitWebContext>> Impl::make_context(const DataStore& store) {
  GPtr<WebKitWebsiteDataManager> data;
  switch (store.kind) {
    case DataStore::Kind::shared:
      return share(shared_context.get());
    case DataStore::Kind::ephemeral:
      data = adopt(webkit_website_data_manager_new_ephemeral());
      break;
    case DataStore::Kind::folder: {
      if (store.folder.empty()) return fail("shell: a data folder needs a path");
      std::string base = store.folder.string();
      std::string cache = (store.folder / "cache").string();
      data = adopt(webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                                   "base-cache-directory", cache.c_str(), nullptr));
      // Cookies too live in the folder, from one window of the store to the next; without this
      // WebKit keeps them in memory only, for the web process's life.
      if (data) {
        std::string cookies = (store.folder / "cookies.sqlite").string();
        webkit_cookie_manager_set_persistent_storage(
            webkit_website_data_manager_get_cookie_manager(data.get()), cookies.c_str(),
            WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
      }
      break;
    }
  }
  if (!data) return fail("shell: cannot make a web data store");
  if constexpr (testhooks::enabled()) {
    // Development builds: every name but loopback ones goes through the test proxy.
    if (auto proxy = testhooks::proxy()) {
      bool v6 = proxy->address.find(':') != std::string::npos;
      std::string uri = v6 ? fmt::format("http://[{}]:{}", proxy->address, proxy->port)
                           : fmt::format("http://{}:{}", proxy->address, proxy->port);
      const char* direct[] = {"localhost", "127.0.0.0/8", "::1", nullptr};
      std::unique_ptr<WebKitNetworkProxySettings, decltype(&webkit_network_proxy_settings_free)>
          settings(webkit_network_proxy_settings_new(uri.c_str(), direct),
                   webkit_network_proxy_settings_free);
      webkit_website_data_manager_set_network_proxy_settings(
          data.get(), WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings.get());
    }
  }
  auto context = adopt(webkit_web_context_new_with_website_data_manager(data.get()));
  webkit_web_context_register_uri_scheme(context.get(), kScheme.data(), serve_page,
                                         new std::shared_ptr<const Pages>(pages), free_pages);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
  // A secure context for the pages. As a "local" scheme, pages of other schemes may not link to
  // them or load them (and the pages themselves cannot fetch() from it: they talk to the agent
  // through the bridge only).
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme.data());
  webkit_security_manager_register_uri_scheme_as_local(security, kScheme.data());
  g_signal_connect(context.get(), "download-started", G_CALLBACK(on_download_started), this);
  return context;
}

Window* Impl::find(std::string_view label) const {
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second.get();
}

void Impl::destroy_all() {
  if (shared_context) g_signal_handlers_disconnect_by_data(shared_context.get(), this);
  while (!windows.empty()) {
    // The destroy handler takes the entry out of the map.
    gtk_widget_destroy(windows.begin()->second->window);
  }
  trays.clear();
}

// ---- Shell: windows ----

Result<void> Shell::create_window(WindowConfig config) {
  main_thread_only("create_window");
  if (config.label.empty()) return fail("a window needs a label");
  if (impl_->find(config.label))
    return fail(fmt::format("a window labelled {} exists", config.label));
  if (!is_own_page(config.url) && !web_address(config.url))
    return fail(
        fmt::format("a window shows only the agent's pages or web addresses, not {}", config.url));
  auto context = impl_->make_context(config.data);
  if (!context) return fail(context.error());

  auto w = std::make_unique<Window>();
  w->impl = impl_.get();
  w->label = config.label;
  w->context = std::move(*context);
  w->content = adopt(webkit_user_content_manager_new());
  WebKitUserContentManager* content = w->content.get();

  auto add_script = [&](const char* source, const char* world, const char* const* only) {
    auto frames = WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES;
    auto when = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
    auto script = world
                      ? webkit_user_script_new_for_world(source, frames, when, world, only, nullptr)
                      : webkit_user_script_new(source, frames, when, only, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  };
  // The page-world function goes only where it can work; the relay goes everywhere, so that a page
  // of another origin that speaks its events is answered with the refusal.
  static const char* const own_pages[] = {"kor://app/*", nullptr};
  add_script(bridge_relay_script().c_str(), kBridgeWorld, nullptr);
  add_script(bridge_page_script(), nullptr, own_pages);
  if (!config.user_script.empty()) add_script(config.user_script.c_str(), nullptr, nullptr);
  g_signal_connect(content, "script-message-with-reply-received::kor",
                   G_CALLBACK(on_bridge_message), w.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandler,
                                                                         kBridgeWorld);

  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", w->context.get(),
                                         "user-content-manager", content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  // Every window.open reaches the new-window decision (and its hook), which refuses it there; the
  // pop-up blocker would drop the ones without a click unseen.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // The agent's own pages are painted on the CPU into one backing store. With acceleration on,
  // Skia paints them through GL (a software rasteriser where no GPU driver is loaded) and its
  // texture caches, tiles and blur targets held about 65 MiB more in the web process for the
  // check-in page's card shadow, gradient and text than for a bare page, for the same pixels.
  // Windows of web addresses keep the default, as web apps may need the GPU.
  if (is_own_page(config.url))
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w->window);
  gtk_window_set_title(win, config.title.c_str());
  gtk_window_set_default_size(win, static_cast<int>(std::lround(config.width)),
                              static_cast<int>(std::lround(config.height)));
  gtk_window_set_resizable(win, config.resizable);
  if (config.centered) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  if (config.min_width > 0 || config.min_height > 0) {
    gtk_widget_set_size_request(GTK_WIDGET(w->view),
                                static_cast<int>(std::lround(config.min_width)),
                                static_cast<int>(std::lround(config.min_height)));
  }
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  gtk_widget_show(GTK_WIDGET(w->view));

  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
  g_signal_connect(w->view, "create", G_CALLBACK(on_create), w.get());
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w.get());
  g_signal_connect(w->view, "load-failed", G_CALLBACK(on_load_failed), w.get());
  if constexpr (testhooks::enabled())
    g_signal_connect(w->view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_errors), w.get());
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_window_destroy), w.get());

  std::string url = config.url;
  bool visible = config.visible;
  w->config = std::move(config);
  WebKitWebView* view = w->view;
  GtkWidget* window = w->window;
  impl_->windows.emplace(w->label, std::move(w));
  webkit_web_view_load_uri(view, url.c_str());
  if (visible) gtk_widget_show(window);
  return {};
}

bool Shell::has_window(std::string_view label) const {
  main_thread_only("has_window");
  return impl_->find(label) != nullptr;
}

std::vector<std::string> Shell::window_labels() const {
  main_thread_only("window_labels");
  std::vector<std::string> out;
  for (const auto& [label, w] : impl_->windows) out.push_back(label);
  return out;
}

Result<void> Shell::show_window(std::string_view label) {
  main_thread_only("show_window");
  auto w = need(*impl_, label);
  if (!w) return fail(w.error());
  gtk_widget_show((*w)->window);
  return {};
}

Result<void> Shell::hide_window(std::string_view label) {
  main_thread_only("hide_window");
  auto w = need(*impl_, label);
  if (!w) return fail(w.error());
  gtk_widget_hide((*w)->window);
  return {};
}

Result<void> Shell::unminimize_window(std::string_view label) {
  main_thread_only("unminimize_window");
  auto w = need(*impl_, label);
  if (!w) return fail(w.error());
  gtk_window_deiconify(GTK_WINDOW((*w)->window));
  return {};
}

Result<void> Shell::focus_window(std::string_view label) {
  main_thread_only("focus_window");
  auto w = need(*impl_, label);
  if (!w) return fail(w.error());
  gtk_window_present(GTK_WINDOW((*w)->window));
  return {};
}

Result<void> Shell::close_window(std::string_view label) {
  main_thread_only("close_window");
  auto w = need(*impl_, label);
  if (!w) return fail(w.error());
  gtk_widget_destroy((*w)->window);
  return {};
}

Result<void> Shell::navigate(std::string_view label, const std::string& url) {
  main_thread_only("navigate");
  auto w = need(*impl_, label);
  if (!w) return fail(w.error());
  if (!is_own_page(url) && !web_address(url))
    return fail(fmt::format("a window shows only the agent's pages or web addresses, not {}", url));
  webkit_web_view_load_uri((*w)->view, url.c_str());
  return {};
}

std::optional<std::string> Shell::window_url(std::string_view label) const {
  main_thread_only("window_url");
  Window* w = impl_->find(label);
  if (!w) return std::nullopt;
  return text_or_empty(webkit_web_view_get_uri(w->view));
}

std::optional<int> Shell::page_status(std::string_view label) const {
  main_thread_only("page_status");
  Window* w = impl_->find(label);
  if (!w) return std::nullopt;
  WebKitWebResource* resource = webkit_web_view_get_main_resource(w->view);
  WebKitURIResponse* response = resource ? webkit_web_resource_get_response(resource) : nullptr;
  if (!response) return std::nullopt;
  return static_cast<int>(webkit_uri_response_get_status_code(response));
}

void Shell::evaluate(std::string_view label, const std::string& body,
                     std::function<void(Result<nlohmann::json>)> done, bool bridge_world) {
  main_thread_only("evaluate");
  Window* w = impl_->find(label);
  if (!w) {
    done(fail(fmt::format("no window labelled {}", label)));
    return;
  }
  webkit_web_view_call_async_javascript_function(
      w->view, body.c_str(), static_cast<gssize>(body.size()), nullptr,
      bridge_world ? kBridgeWorld : nullptr, nullptr, nullptr, evaluated,
      new Evaluation{std::move(done)});
}

void Shell::clear_website_data(std::string_view label, std::function<void(Result<void>)> done) {
  main_thread_only("clear_website_data");
  Window* w = impl_->find(label);
  if (!w) {
    done(fail(fmt::format("no window labelled {}", label)));
    return;
  }
  WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(w->context.get());
  webkit_website_data_manager_clear(data, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr, cleared,
                                    new Clearing{std::move(done)});
}

void Shell::snapshot(std::string_view label, const std::filesystem::path& png,
                     std::function<void(Result<void>)> done) {
  main_thread_only("snapshot");
  Window* w = impl_->find(label);
  if (!w) {
    done(fail(fmt::format("no window labelled {}", label)));
    return;
  }
  webkit_web_view_get_snapshot(w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                               WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, snapped,
                               new Snapshot{png, std::move(done)});
}

}  // namespace shell
