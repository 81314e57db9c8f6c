// Tray icons on Ayatana AppIndicator. Where no StatusNotifier host runs, the indicator falls back
// on its own (or simply shows nowhere); the menu is built the same either way.
#include <fmt/format.h>
#include <glib/gstdio.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>

#include "platform/shell/shell.h"
#include "platform/shell/shell_impl.h"

namespace shell {
namespace {

constexpr const char* kItemId = "kor-item-id";
constexpr const char* kTrayId = "kor-tray-id";

void on_item_activate(GtkMenuItem* item, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (!impl->config.on_menu_event) return;
  std::string tray =
      text_or_empty(static_cast<const char*>(g_object_get_data(G_OBJECT(item), kTrayId)));
  std::string id =
      text_or_empty(static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemId)));
  try {
    impl->config.on_menu_event(tray, id);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "shell: menu handler failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "shell: menu handler failed\n");
  }
}

// Builds a menu; the caller owns the returned (sunk) reference.
GtkWidget* build_menu(Impl* impl, const std::string& tray, const std::vector<MenuItem>& items) {
  GtkWidget* menu = gtk_menu_new();
  g_object_ref_sink(menu);
  for (const MenuItem& item : items) {
    GtkWidget* entry = nullptr;
    if (item.separator) {
      entry = gtk_separator_menu_item_new();
    } else {
      // Plain labels: no mnemonic underscores are interpreted.
      entry = gtk_menu_item_new_with_label(item.label.c_str());
      gtk_widget_set_sensitive(entry, item.enabled);
      g_object_set_data_full(G_OBJECT(entry), kItemId, g_strdup(item.id.c_str()), g_free);
      g_object_set_data_full(G_OBJECT(entry), kTrayId, g_strdup(tray.c_str()), g_free);
      if (!item.submenu.empty()) {
        GtkWidget* sub = build_menu(impl, tray, item.submenu);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(entry), sub);  // takes its own reference
        g_object_unref(sub);
      } else {
        g_signal_connect(entry, "activate", G_CALLBACK(on_item_activate), impl);
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
  return menu;
}

std::vector<MenuItem> read_menu(GtkWidget* menu) {
  std::vector<MenuItem> out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* c = children; c; c = c->next) {
    GtkWidget* entry = GTK_WIDGET(c->data);
    if (GTK_IS_SEPARATOR_MENU_ITEM(entry)) {
      out.push_back(MenuItem::sep());
      continue;
    }
    MenuItem item;
    item.id = text_or_empty(static_cast<const char*>(g_object_get_data(G_OBJECT(entry), kItemId)));
    item.label = text_or_empty(gtk_menu_item_get_label(GTK_MENU_ITEM(entry)));
    item.enabled = gtk_widget_get_sensitive(entry);
    if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(entry)))
      item.submenu = read_menu(sub);
    out.push_back(std::move(item));
  }
  g_list_free(children);
  return out;
}

// The entry with that id; reachable is false when it or a submenu above it is disabled.
GtkMenuItem* find_item(GtkWidget* menu, std::string_view id, bool& reachable) {
  GtkMenuItem* found = nullptr;
  bool above = reachable;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* c = children; c && !found; c = c->next) {
    GtkWidget* entry = GTK_WIDGET(c->data);
    if (GTK_IS_SEPARATOR_MENU_ITEM(entry)) continue;
    bool here = above && gtk_widget_get_sensitive(entry);
    if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(entry))) {
      reachable = here;
      found = find_item(sub, id, reachable);
      continue;
    }
    const char* own = static_cast<const char*>(g_object_get_data(G_OBJECT(entry), kItemId));
    if (own && id == own) {
      found = GTK_MENU_ITEM(entry);
      reachable = here;
    }
  }
  g_list_free(children);
  return found;
}

void set_menu(Tray& tray, GtkWidget* menu) {
  app_indicator_set_menu(tray.indicator.get(), GTK_MENU(menu));
  if (tray.menu) {
    gtk_widget_destroy(tray.menu);
    g_object_unref(tray.menu);
  }
  tray.menu = menu;
}

}  // namespace

Tray::~Tray() {
  indicator.reset();
  if (menu) {
    gtk_widget_destroy(menu);
    g_object_unref(menu);
  }
  if (!icon_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(icon_dir, ec);
  }
}

Tray* Impl::find_tray(std::string_view id) const {
  auto it = trays.find(id);
  return it == trays.end() ? nullptr : it->second.get();
}

Result<void> Shell::create_tray(TrayConfig config) {
  main_thread_only("create_tray");
  if (config.id.empty()) return fail("tray: an icon needs an identifier");
  if (impl_->find_tray(config.id)) return fail(fmt::format("tray: {} exists", config.id));
  auto pixbuf = decode_png(config.icon_png);
  if (!pixbuf) return fail("tray: " + pixbuf.error());

  auto tray = std::make_unique<Tray>();
  tray->id = config.id;
  // The indicator takes its picture from a file: a private folder (mode 0700) holds it, in the
  // user's runtime folder, which the session clears at its end should the agent not.
  std::string tmpl = (std::filesystem::path(g_get_user_runtime_dir()) / "kor-tray-XXXXXX").string();
  if (!g_mkdtemp(tmpl.data())) return fail(fmt::format("tray: {}", g_strerror(errno)));
  tray->icon_dir = tmpl;
  GError* err = nullptr;
  std::string icon = (std::filesystem::path(tray->icon_dir) / "icon.png").string();
  if (!gdk_pixbuf_save(pixbuf->get(), icon.c_str(), "png", &err, nullptr)) {
    std::string msg = err ? err->message : "cannot write the icon";
    g_clear_error(&err);
    return fail("tray: " + msg);
  }
  std::string indicator_id =
      fmt::format("{}-{}", g_get_prgname() ? g_get_prgname() : "kor", config.id);
  tray->indicator = adopt(app_indicator_new(indicator_id.c_str(), icon.c_str(),
                                            APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
  if (!tray->indicator) return fail("tray: the indicator cannot be built");
  app_indicator_set_title(tray->indicator.get(), config.tooltip.c_str());
  app_indicator_set_status(tray->indicator.get(), APP_INDICATOR_STATUS_ACTIVE);
  // An indicator must always hold a menu.
  set_menu(*tray, build_menu(impl_.get(), config.id, config.menu));
  impl_->trays.emplace(config.id, std::move(tray));
  return {};
}

bool Shell::has_tray(std::string_view id) const {
  main_thread_only("has_tray");
  return impl_->find_tray(id) != nullptr;
}

Result<void> Shell::set_tray_menu(std::string_view id, const std::vector<MenuItem>& menu) {
  main_thread_only("set_tray_menu");
  Tray* tray = impl_->find_tray(id);
  if (!tray) return fail(fmt::format("tray: no icon {}", id));
  set_menu(*tray, build_menu(impl_.get(), tray->id, menu));
  return {};
}

Result<void> Shell::set_tray_tooltip(std::string_view id, const std::string& tooltip) {
  main_thread_only("set_tray_tooltip");
  Tray* tray = impl_->find_tray(id);
  if (!tray) return fail(fmt::format("tray: no icon {}", id));
  app_indicator_set_title(tray->indicator.get(), tooltip.c_str());
  return {};
}

std::optional<std::vector<MenuItem>> Shell::tray_menu(std::string_view id) const {
  main_thread_only("tray_menu");
  Tray* tray = impl_->find_tray(id);
  if (!tray) return std::nullopt;
  return read_menu(tray->menu);
}

std::optional<std::string> Shell::tray_tooltip(std::string_view id) const {
  main_thread_only("tray_tooltip");
  Tray* tray = impl_->find_tray(id);
  if (!tray) return std::nullopt;
  return text_or_empty(app_indicator_get_title(tray->indicator.get()));
}

Result<void> Shell::activate_tray_item(std::string_view id, std::string_view item) {
  main_thread_only("activate_tray_item");
  Tray* tray = impl_->find_tray(id);
  if (!tray) return fail(fmt::format("tray: no icon {}", id));
  bool reachable = true;
  GtkMenuItem* entry = find_item(tray->menu, item, reachable);
  if (!entry) return fail(fmt::format("tray: no entry {}", item));
  if (!reachable) return fail(fmt::format("tray: {} is disabled", item));
  gtk_menu_item_activate(entry);
  return {};
}

}  // namespace shell
