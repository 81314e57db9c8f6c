// The one shared application state, the setup hook, the check-in window and the handlers the
// window shell calls.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "attendance/attendance.h"
#include "browser/browser.h"
#include "hub/device.h"
#include "modules/modules.h"
#include "platform/rt/rt.h"
#include "platform/shell/shell.h"
#include "settings/settings.h"
#include "setup/setup.h"
#include "signin/signin.h"
#include "update/update.h"

namespace agent {

// Shared by every command, callback and task for the process's life. Each mutex guards the one
// field beside it and is never held together with another.
struct App {
  settings::Settings settings;
  // The module manager, one for the process. It holds the setup progress model, which every
  // producer and reader reaches through it (modules->progress()).
  std::shared_ptr<modules::Manager> modules = std::make_shared<modules::Manager>();

  // The attendance record, one for the process: the loop, the page and the tray share it.
  std::shared_ptr<attendance::Book> attendance;

  std::mutex identity_mu;
  std::optional<std::string> identity;  // text after the first "|" of the stored identity

  std::mutex ctl_mu;
  std::shared_ptr<signin::Ctl> ctl_slot;  // set once by setup_app, never cleared

  std::mutex last_phase_mu;
  std::string last_phase;
  std::mutex last_tray_mu;
  std::string last_tray;
};

// The shell, for code that runs outside a window or command; set once by setup_app.
extern shell::Shell* APP_HANDLE;

// The shared sign-in controller. setup_app stores it before any command, callback or task runs.
std::shared_ptr<signin::Ctl> ctl(App& app);

// The identity as App holds it: the text after the first "|", or nothing without one.
std::optional<std::string> identity_from_entry(const std::optional<std::string>& entry);

// Builds App from the settings, the module manager (without one: a manager on the data
// folder with its own client) and the stored identity.
std::shared_ptr<App> build_app(settings::Settings cfg,
                               std::shared_ptr<modules::Manager> manager = nullptr);

// The first argument that is a deep link of the agent ("orvantis-work://" or
// "orvantis-agent://"), the program path included.
std::optional<std::string> link_in_args(const std::vector<std::string>& args);

// The check-in window's inner size and minimum size in logical points for the primary display.
struct WindowSize {
  double width, height, min_width, min_height;
};
WindowSize checkin_size(const std::optional<shell::Display>& display);

// Shows the check-in window, creating it when needed. Main thread.
void open_checkin(shell::Shell& sh);

// The setup hook: builds the controller, wires the callbacks, creates the tray, starts the
// background tasks and opens the check-in window. An error stops the start.
// Tests leave the background tasks out.
Result<void> setup_app(shell::Shell& sh, const std::shared_ptr<App>& app,
                       const std::vector<std::string>& args, bool start_tasks = true);

// A window was destroyed.
void on_window_event(shell::Shell& sh, const std::string& label);
// A later start handed over its arguments and working folder: a deep link among them goes to
// enroll_from_link, otherwise the check-in window opens. Main thread.
void on_second_start(shell::Shell& sh, const std::shared_ptr<App>& app,
                     const std::vector<std::string>& args, const std::string& cwd = {});

// The page commands: true when the name is one of the agent's commands (the message is then
// answered by it), false for an unknown name.
bool dispatch_command(const std::shared_ptr<App>& app, shell::Shell& sh, shell::Message msg);

// The tray menu for the current state.
struct TrayInput {
  signin::View view;
  std::optional<std::string> setup_line;
  std::string device_person;
  bool shell = true;
};
std::vector<shell::MenuItem> tray_menu(const TrayInput& in);
std::string tray_status(const TrayInput& in);
// Builds the menu and tooltip of the tray "main". Main thread.
void rebuild_tray(shell::Shell& sh, App& app);
// The controller's view changed (any thread): a new phase is logged and handed to
// apply_view_change on the main thread; a new update text alone rebuilds the tray.
void on_view_change(shell::Shell& sh, const std::shared_ptr<App>& app);
// Opens the check-in window for the phases that need it and rebuilds the tray. Main thread.
void apply_view_change(shell::Shell& sh, App& app, const std::string& now, const std::string& old);
// A tray entry was chosen. Main thread.
void on_menu_event(shell::Shell& sh, const std::shared_ptr<App>& app, const std::string& item);

// ---- Enrol links --------------------------------------------------------------------------------

// An enrol link (signin::read_enroll_link against the settings' hub origin), on the main thread:
// an ignored link changes nothing, a link for another hub is logged "enroll link refused:
// unexpected hub"; on a PC already set up only the notice saying so is shown (from the blocking
// pool); otherwise the check-in window opens and enroll_from_link_task starts. Returns at once.
void enroll_from_link(shell::Shell& sh, const std::shared_ptr<App>& app, const std::string& link);
// Asks "Set up this PC for {tenant} ({server's host})?" on the blocking pool and enrols only when
// the answer is "Set up"; the view shows the outcome.
rt::Task<void> enroll_from_link_task(std::shared_ptr<App> app, std::string server,
                                     std::string tenant, std::string code);

// ---- The work window ---------------------------------------------------------------------------

// The person the work window is opened for: the session's, or the device record's when the
// session names nobody (or there is none).
std::string window_person(App& app);
// Opens the hub app labelled name ("Team", "Chat") in the work window "main" through a fresh
// hand-off link, or in the browser when the setting shell is off. Without a session, a device
// record or the app the check-in window opens instead. Main thread.
void open_in_main(shell::Shell& sh, App& app, const std::string& name);

// ---- Links to the browser ----------------------------------------------------------------------

// Where the link callbacks send what work Chrome does not take, and how long a forwarding page
// stays. An empty opener stands for an unset APP_HANDLE.
struct LinkOut {
  browser::Opener open_default;
  std::chrono::milliseconds page_life = browser::kPageLife;
};
// The shell's opener (xdg-open here) on sh; empty for a null sh.
LinkOut link_out(shell::Shell* sh);

// The controller's open-link hook: browser::open_in_work_chrome, with a missing work profile made
// first while the hub wants work Chrome (chrome::CHROME_WANTED). Any thread.
void open_link_in_work_chrome(const std::string& link, const LinkOut& out);

// work::TO_BROWSER: a URL on the home host of one of the settings' apps (the first such app
// only) opens that app's fresh hand-off link through the controller instead, logged as
// "opened <label>: <template before its "#"> (hand-off token: yes|no)"; without a session it is
// logged as "to browser: no session for <label>, opening plain" and the URL itself opens. Without
// an opener nothing more happens; otherwise open_in_work_chrome with the URL. Any thread.
void open_url_in_browser(App& app, const std::string& url, const LinkOut& out);

// ---- Modules and the setup retry ---------------------------------------------------------------

// The ids of the modules this PC is meant to have: modules::wanted over the hub's assigned list
// (ASSIGNED), the enabled setting and the installed modules.
std::vector<std::string> wanted(App& app);

// Brings the modules on this PC in line with the hub and reports one line per module handled
// (modules::run_sync with the settings, the hub's assigned list, the check-in mode and a sign-in
// pass after a removal). Runs queue: one at a time.
rt::Task<std::vector<std::string>> sync_modules(App& app);

// The update loop's period from the text of KOR_UPDATE_SECS: an unsigned decimal number of
// seconds with an optional leading "+"; 1800 s when the text is missing, empty, 0, signed with
// "-", holds anything but digits or overflows 64 bits. At most about 100 years.
std::chrono::seconds update_period(const char* text);

// The update loop: a synchronisation at once, its lines logged as "modules: {}", then "ready",
// the post-update task and the delayed update run; then after every period (KOR_UPDATE_SECS) a
// synchronisation, logged the same way, and an update run whose outcome is dropped. Never ends.
rt::Task<void> update_loop(std::shared_ptr<App> app);

// ---- Updates -----------------------------------------------------------------------------------

// What an update run needs of the application: the offer shown in the sign-in view, the busy test
// of the module manager, and the restart (modules stopped as Quit stops them, without a check-out,
// the new executable started once this process has ended, the shell told to exit).
update::RunEnv update_env(const std::shared_ptr<App>& app);
// check_core_update with now true, its outcome dropped.
rt::Task<void> install_update(std::shared_ptr<App> app);
// 90 s after start, one run logged as "core: {}".
rt::Task<void> delayed_core_update_task(std::shared_ptr<App> app);
// The tray's "Check for updates": a synchronisation and a run, both results dropped.
rt::Task<void> menu_update_task(std::shared_ptr<App> app);

// The calls the setup retry makes outside itself; tests put recording doubles in the slots.
struct RetryDeps {
  std::function<std::optional<hub::Device>()> load_device;
  std::function<rt::Task<void>(hub::Device, std::shared_ptr<modules::Manager>)> chrome_pass;
  std::function<rt::Task<std::vector<std::string>>(App&)> sync_modules;
};
const RetryDeps& real_retry_deps();

// The retry_setup task: the failed setup items go back to waiting; when "chrome" was among them
// the Chrome pass runs to its end (only with a device record; without one the item waits), then,
// when any other id was, the synchronisation runs to its end, its lines dropped.
rt::Task<void> retry_setup(std::shared_ptr<App> app, const RetryDeps& deps = real_retry_deps());

// Quit's module step: every module that status lists is stopped, one after another.
void stop_modules(modules::Manager& manager);

// The shell's configuration: the embedded pages and their policy, the window icon, and the
// command, window and menu handlers, which reach the shell through *handle once it exists.
shell::Config shell_config(const std::shared_ptr<App>& app, shell::Shell** handle);

// Starts the window shell and runs it for the rest of the process; returns the exit status.
// instance is this process's claim on the data folder; hand-overs it kept reach on_second_start
// on the main thread once the shell is up.
int run_shell(std::shared_ptr<App> app, const std::vector<std::string>& args,
              std::unique_ptr<shell::InstanceServer> instance);

}  // namespace agent
