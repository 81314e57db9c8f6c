// Inside the shell: the GTK, WebKit and AppIndicator objects behind the public interface. Only
// the shell's own sources include this header.
#pragma once

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/shell/shell.h"

namespace shell {

struct GObjectUnref {
  void operator()(void* p) const {
    if (p) g_object_unref(p);
  }
};
// An owned reference to a GObject.
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

// Takes over a reference the caller already owns.
template <typename T>
GPtr<T> adopt(T* p) {
  return GPtr<T>(p);
}
// Takes a new reference.
template <typename T>
GPtr<T> share(T* p) {
  if (p) g_object_ref(p);
  return GPtr<T>(p);
}

struct GFreer {
  void operator()(void* p) const { g_free(p); }
};
using GText = std::unique_ptr<char, GFreer>;

inline std::string text_or_empty(const char* s) {
  return s ? std::string(s) : std::string();
}

// The thread that created the shell.
bool is_main_thread();
// Ends the process when called off the main thread: GTK and WebKit are not thread-safe.
void main_thread_only(const char* what);
// Queues fn on the main loop (any thread, never runs it inline).
void post_job(std::function<void()> fn);

// Decodes PNG bytes.
Result<GPtr<GdkPixbuf>> decode_png(std::string_view bytes);

// The bridge's names: the script world that holds the relay and the message handler, and the
// handler's name in it.
inline constexpr const char* kBridgeWorld = "kor-bridge";
inline constexpr const char* kBridgeHandler = "kor";
// The answer to a call from a page of another origin.
inline constexpr std::string_view kRefused =
    "commands are only accepted from the agent's own pages";

// The scripts behind window.__KOR_INVOKE: one in the page's world, the relay in the bridge's.
const char* bridge_page_script();
const std::string& bridge_relay_script();

struct Window;

// The handler of the bridge's messages (the "script-message-with-reply-received" signal); data is
// the Window.
gboolean on_bridge_message(WebKitUserContentManager* manager, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer data);

namespace detail {

// The state of one call: its answer is given once, and the WebKit objects are touched and
// released only on the main thread.
struct Reply {
  Reply(WebKitScriptMessageReply* reply, JSCContext* context, std::string command);
  ~Reply();

  // Makes the Resolver that the command handler gets.
  static Resolver resolver(std::shared_ptr<Reply> self) { return Resolver(std::move(self)); }
  // Sends an answer envelope ({"ok":true,"value":...} or {"ok":false,"error":"..."}) now on the
  // main thread, or through the main loop from elsewhere. The caller has claimed the answer.
  static void send(const std::shared_ptr<Reply>& self, std::string envelope);
  static std::string ok(const nlohmann::json& value);
  static std::string ok_text(std::string_view json_text);
  static std::string error(std::string_view text);

  const std::string command;
  std::mutex m;
  bool answered = false;    // the answer is claimed
  bool dispatching = true;  // the command handler has not returned yet
  bool dropped = false;     // the Resolver died unanswered while the handler ran

 private:
  void send_now(const std::string& envelope);
  WebKitScriptMessageReply* reply_;  // owned reference, main thread only
  JSCContext* context_;              // owned reference, main thread only
};

}  // namespace detail

// What the scheme handler needs; shared with every web context of the shell.
struct Pages {
  AssetLookup assets;
  std::string policy;
};

// The headers of every response of the pages' scheme.
std::vector<std::pair<std::string, std::string>> page_headers(const std::string& mime,
                                                              const std::string& policy);

struct Impl;

struct Window {
  Impl* impl = nullptr;
  std::string label;
  WindowConfig config;          // the hooks; the rest as created
  GtkWidget* window = nullptr;  // owned by GTK's list of toplevels until destroyed
  WebKitWebView* view = nullptr;
  GPtr<WebKitUserContentManager> content;
  GPtr<WebKitWebContext> context;
  // Development builds: the hosts whose certificate the test CA vouched for (each allowed once).
  std::set<std::string> test_ca_hosts;
};

struct Tray {
  ~Tray();
  std::string id;
  GPtr<AppIndicator> indicator;
  GtkWidget* menu = nullptr;  // our own reference (sunk)
  std::string icon_dir;       // private folder holding the icon file for the indicator
};

// The event loop's exit state; shared with queued jobs, which may outlive the shell.
struct Loop {
  GMainLoop* loop = nullptr;
  std::mutex m;
  std::optional<int> code;
  ~Loop() { g_main_loop_unref(loop); }
};

struct Impl {
  Config config;
  std::shared_ptr<const Pages> pages;
  GPtr<WebKitWebContext> shared_context;
  std::shared_ptr<Loop> loop;
  ActivationPolicy policy = ActivationPolicy::regular;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
  std::map<std::string, std::unique_ptr<Tray>, std::less<>> trays;
  std::unique_ptr<InstanceServer> instance;
  bool closing = false;  // the shell is being destroyed: no more window events

  Result<GPtr<WebKitWebContext>> make_context(const DataStore& store);
  Window* find(std::string_view label) const;
  Tray* find_tray(std::string_view id) const;
  void destroy_all();
};

}  // namespace shell
