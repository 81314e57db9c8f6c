// The desktop window shell: the event loop on the main thread, web-view windows by label, the
// agent's embedded pages and the invoke bridge that lets them call the agent's commands, the
// tray icon with its menu, the single-instance socket, the opener and the display facts.
//
// Threads. One Shell per process, created on the thread that becomes the main thread; that
// thread then runs the loop with run(). Every method is main-thread only (calling one elsewhere
// is fatal) except those marked "any thread". Every callback the shell makes runs on the main
// thread.
//
// Embedded pages. They are served from the agent's own origin "kor://app": the page "app.html" is
// "kor://app/app.html". Every response of the scheme carries kPagePolicy as its
// Content-Security-Policy header. An unknown path gets a 404 response with the text "not found".
//
// The invoke bridge. Every page of the agent's own origin, in every window, gets before its own
// scripts run:
//   window.__KOR_INVOKE(command, args) -> Promise
//   window.__KOR__.invoke(command, args) -> Promise   (the same function)
// args defaults to {} when left out. The promise resolves with the command's JSON answer or
// rejects with an error text (a string). Only pages of the agent's own origin reach the command
// handler: the origin is checked when each call arrives, both inside the page (in a script world
// of the bridge's own, which the page's scripts cannot see or change) and against the web view's
// address; a call from any other page is answered with an error and never reaches the handler.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/base.h"
#include "platform/shell/instance.h"

namespace shell {

// The scheme, host and origin of the embedded pages.
inline constexpr std::string_view kScheme = "kor";
inline constexpr std::string_view kPagesHost = "app";
inline constexpr std::string_view kPagesOrigin = "kor://app";

// The pages' content-security policy. The command channel is a script message handler rather than
// a network request, so it needs no source of its own beside the pages' origin ('self').
inline constexpr std::string_view kPagePolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
    "script-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'";

// "kor://app/" followed by path (a leading "/" of path is dropped): "app.html?err=load" gives
// "kor://app/app.html?err=load".
std::string page_url(std::string_view path);

// True when url belongs to the embedded pages' origin: scheme "kor" (in any letter case), then
// exactly "//app", with no port or user part.
bool is_own_page(std::string_view url);

// One embedded file. The bytes are not copied: they must stay valid while the shell lives (the
// embedded pages are static data).
struct Asset {
  std::string_view bytes;
  std::string mime;  // e.g. "text/html; charset=utf-8"
};

// Finds an embedded file by its path below the origin, without the leading "/" and without the
// query ("app.html", "assets/app.js"). Called on the main thread.
using AssetLookup = std::function<std::optional<Asset>(std::string_view path)>;

namespace detail {
struct Reply;
}

// Sends the one answer of a page's call. Whatever happens, the page gets exactly one answer: the
// first resolve or reject wins; a Resolver dropped unanswered (or moved over) answers with the
// error "<command>: the command gave no answer". Any thread; the answer is carried to the main
// thread.
class Resolver {
 public:
  Resolver(Resolver&& o) noexcept;
  Resolver& operator=(Resolver&& o) noexcept;
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;
  ~Resolver();

  // True when this call gave the answer (false when one was given before).
  bool resolve(nlohmann::json value);
  // The same with the value given as its JSON text, which goes to the page as it is, without being
  // read and written again: one JSON value as nlohmann::json::dump writes it, nothing else.
  bool resolve_json_text(std::string_view json_text);
  bool reject(std::string error);
  bool answered() const;

 private:
  friend struct detail::Reply;
  explicit Resolver(std::shared_ptr<detail::Reply> reply);
  std::shared_ptr<detail::Reply> reply_;
};

// One call of a page.
struct Message {
  std::string window;   // label of the window whose page called
  std::string command;  // the name as the page gave it
  nlohmann::json args;  // always a JSON object
  Resolver resolver;
};

// Takes a message: true when the name is a known command (the handler then owns the answer);
// false when it is not, and the shell answers "unknown command: <name>". A handler that throws
// has the call answered with "<command> failed: <what>" unless it answered first.
using CommandHandler = std::function<bool(Message)>;

enum class ActivationPolicy { regular, accessory };

// The primary monitor: size in physical pixels and the scale factor (physical per logical).
struct Display {
  int width = 0;
  int height = 0;
  double scale = 1;
};

// Where a window's cookies, storage and caches live.
struct DataStore {
  enum class Kind { shared, ephemeral, folder };
  Kind kind = Kind::shared;      // shared: the shell's common store (Config::data)
  std::filesystem::path folder;  // for Kind::folder: data below it, caches in its "cache" folder
};

enum class LoadEvent { started, finished };

// One navigation the window's web view is about to make.
struct Navigation {
  std::string url;
  bool main_frame = true;  // false: a frame (iframe) of the page
};

struct WindowConfig {
  std::string label;
  // page_url(...) for an embedded page, or an https (or http) address.
  std::string url;
  std::string title;
  double width = 800;  // inner size in logical points (rounded to whole pixels)
  double height = 600;
  double min_width = 0;  // minimum inner size; 0: none
  double min_height = 0;
  bool resizable = true;
  bool centered = true;
  bool visible = true;  // shown at once
  DataStore data;
  // A script added to every page of the window, in every frame, before the page's own scripts.
  std::string user_script;
  // Asked before navigations of the main frame and of frames alike, marked which: true allows
  // it. Not set: all allowed. WebKit does not say which frame navigates until the response
  // arrives, so every navigation is asked first as a frame's (main_frame false) before its
  // request is made (also for each redirect), and one that proves to be the main frame's is
  // asked again, marked, when its response arrives and before its page is shown. A refusal at
  // either point stops it: a main-frame navigation must pass both. One refused at its response
  // had started loading: it ends as a failed load (on_load_failed with WebKit's text "Frame load
  // interrupted"), and the page shown before stays.
  std::function<bool(const Navigation& nav)> on_navigate;
  // Every download is refused (cancelled before any file is written); this is told its address.
  // A page's response that would be saved (an attachment, or a type the view cannot show) is
  // dropped the same way, and the page shown before stays.
  std::function<void(const std::string& url)> on_download;
  // Told of every request for a new window (window.open, target=_blank); the shell always refuses
  // the new window itself.
  std::function<void(const std::string& url)> on_new_window;
  // A page started loading, or finished (also after a failure, which on_load_failed reports
  // first).
  std::function<void(LoadEvent event, const std::string& url)> on_load;
  std::function<void(const std::string& url, const std::string& error)> on_load_failed;
};

// One entry of a tray menu. A separator ignores the other fields; an entry with a submenu opens
// it and reports no event of its own.
struct MenuItem {
  std::string id;
  std::string label;
  bool enabled = true;
  bool separator = false;
  std::vector<MenuItem> submenu;

  static MenuItem sep() { return MenuItem{.separator = true}; }
  bool operator==(const MenuItem&) const = default;
};

struct TrayConfig {
  std::string id;
  std::string icon_png;  // the PNG file's bytes (64 by 64 RGBA for the agent)
  std::string tooltip;   // also the indicator's title
  std::vector<MenuItem> menu;
};

struct Config {
  AssetLookup assets;
  std::string page_policy = std::string(kPagePolicy);
  // The common store of the windows with DataStore::Kind::shared (ephemeral or a folder).
  DataStore data{.kind = DataStore::Kind::ephemeral};
  std::string window_icon_png;  // PNG bytes for every window's icon; empty: none
  CommandHandler on_command;
  // A window was destroyed (closed by the person or by close_window), with its label.
  std::function<void(const std::string& label)> on_window_destroyed;
  // An entry of a tray menu was chosen: the tray's id and the entry's id.
  std::function<void(const std::string& tray, const std::string& item)> on_menu_event;
};

// The second start's hand-over, delivered on the main thread.
using SecondStart = std::function<void(std::vector<std::string> args, std::string cwd)>;

struct Impl;

class Shell {
 public:
  // Initialises GTK on the calling thread, which becomes the main thread. Fails without a
  // display or when a window icon cannot be decoded.
  static Result<std::unique_ptr<Shell>> create(Config config);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Runs the event loop until exit(code) and gives that code; the caller ends the process with it
  // at once (nothing in the shell needs tearing down). Closing the last window does not end the
  // loop: the agent lives on in the tray.
  int run();
  // Runs the event loop until done() holds or limit passes; gives done(). For tests and for
  // code that must wait on the main thread while windows keep working.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit);
  // Any thread. Ends the loop of run(), which returns code; the first code asked for wins. Asked
  // before run(), the next run() ends at once.
  void exit(int code);
  // Any thread. Queues fn to run on the main thread and returns at once, also on the main thread
  // itself. Jobs run in the order posted. An exception escaping fn is fatal.
  void post(std::function<void()> fn);
  // Any thread.
  bool on_main_thread() const;

  // Kept as asked; on this desktop it changes nothing that can be seen.
  void set_activation_policy(ActivationPolicy policy);
  ActivationPolicy activation_policy() const;

  // The primary monitor (or the first one), or nothing when there is none.
  std::optional<Display> primary_display() const;

  // Any thread. Opens a URL or a file with the desktop's default handler (xdg-open, not waited
  // for). An empty target or one beginning with "-" is refused.
  Result<void> open(const std::string& target) const;

  // Listens on the single-instance socket; each later start's arguments and working folder reach
  // cb on the main thread. Fails when another instance listens there.
  Result<void> listen_single_instance(const std::filesystem::path& socket, SecondStart cb);

  // Windows. Every label names at most one window.
  Result<void> create_window(WindowConfig config);
  bool has_window(std::string_view label) const;
  std::vector<std::string> window_labels() const;
  Result<void> show_window(std::string_view label);
  Result<void> hide_window(std::string_view label);
  Result<void> unminimize_window(std::string_view label);
  Result<void> focus_window(std::string_view label);  // also shows and raises it
  Result<void> close_window(std::string_view label);  // destroys it
  // The same addresses as for create_window.
  Result<void> navigate(std::string_view label, const std::string& url);
  // The address of the window's page, or nothing without such a window.
  std::optional<std::string> window_url(std::string_view label) const;

  // Trays, by id. create_tray fails when the image cannot be decoded or the indicator cannot be
  // built; where no tray host runs, the indicator still builds.
  Result<void> create_tray(TrayConfig config);
  bool has_tray(std::string_view id) const;
  // Replaces the whole menu; the tray keeps its previous one on failure.
  Result<void> set_tray_menu(std::string_view id, const std::vector<MenuItem>& menu);
  Result<void> set_tray_tooltip(std::string_view id, const std::string& tooltip);

  // Inspection, for tests and diagnostics.
  // The menu as the tray holds it now, read back from its widgets.
  std::optional<std::vector<MenuItem>> tray_menu(std::string_view id) const;
  std::optional<std::string> tray_tooltip(std::string_view id) const;
  // Activates the entry with that id as a click would (on_menu_event follows).
  Result<void> activate_tray_item(std::string_view id, std::string_view item);
  // The status of the response that holds the window's page (200, or 404 for an unknown path).
  std::optional<int> page_status(std::string_view label) const;
  // Runs body as an async function in the window's page (in the bridge's own script world when
  // bridge_world is set) and gives the JSON of the value it returns (null for undefined).
  void evaluate(std::string_view label, const std::string& body,
                std::function<void(Result<nlohmann::json>)> done, bool bridge_world = false);
  // Clears all the website data of the window's data store (cookies, local storage, IndexedDB,
  // caches, service workers, ...), then gives the outcome to done on the main thread (at once,
  // with an error, when there is no such window).
  void clear_website_data(std::string_view label, std::function<void(Result<void>)> done);
  // Writes a PNG of the window's visible page. Both give their outcome to done on the main
  // thread (at once when there is no such window).
  void snapshot(std::string_view label, const std::filesystem::path& png,
                std::function<void(Result<void>)> done);

 private:
  explicit Shell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell
