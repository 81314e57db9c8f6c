// The company setup: the facts a status reply leaves to do on this Mac, the plan built from
// them, the view of the company-setup window and the flags that pause other passes while an
// offer stands; the run that carries the plan out behind one administrator prompt; and the PC
// rename the hub can ask for. The window itself is not part of this build.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "hub/device.h"
#include "hub/hub.h"
#include "modules/modules.h"
#include "platform/base/base.h"
#include "platform/rt/rt.h"
#include "platform/shell/shell.h"
#include "signin/signin.h"

namespace companysetup {

// What is still to be done on this Mac.
struct Facts {
  std::optional<std::string> rename;   // the wanted PC name, when the Mac does not carry it
  std::optional<std::string> lockmsg;  // the lock-screen message, when it is not applied
  bool install_chrome = false;
  bool connect_chrome = false;

  bool operator==(const Facts&) const = default;
};

// One line of the plan. state: "todo", "working", "done" or "failed"; note: "" or a failure.
struct Step {
  std::string id;  // "rename", "lockmsg" or "chrome"
  std::string text;
  std::string state;
  std::string note;

  bool operator==(const Step&) const = default;
};

// A manual follow-up item; none is ever produced.
struct Guided {
  std::string id;
  std::string text;
  std::string button;

  bool operator==(const Guided&) const = default;
};

// The company-setup window's view. The default is the one shown when nothing is stored.
struct CView {
  std::string phase = "idle";  // "idle", "offer", "working" or "allset"
  std::vector<Step> steps;
  std::vector<std::string> next;
  std::vector<Guided> guided;
  std::string error;
  std::string pc;         // the Mac's local host name when the offer was made
  bool needs_it = false;  // the macOS user is no administrator

  bool operator==(const CView&) const = default;
};

// The current view; nothing reads as the default view.
extern signin::Guarded<std::optional<CView>> VIEW;
// An offer stands or a run goes: the Chrome pass and the rename do not start, the PC look skips
// its lock message.
extern std::atomic<bool> HOLD;
// The person chose "Not now": no new offer until the agent restarts.
extern std::atomic<bool> DISMISSED;
// A run goes (single flight, taken by the run with a swap).
extern std::atomic<bool> BUSY;
// The PC name the last run applied; gather counts it as in place.
extern signin::Guarded<std::string> LAST_RENAMED;

// A copy of the stored view, or the default view.
CView view();

// The view as compact JSON, keys in the order phase, steps (id, text, state, note), next,
// guided (id, text, button), error, pc, needs_it. Every text is a JSON string as it is, so hub
// text in a note stays text for the page.
std::string view_json(const CView& v);

// ---- The calls out -----------------------------------------------------------------------------

// A downloaded and checked Chrome installer. Dropping `hold` removes the file and frees the
// install lock.
struct Package {
  std::string path;
  std::shared_ptr<void> hold;
};

// Every call gather, run and rename_task make outside this component. Tests put recording
// doubles in the slots; real_deps() holds the agent's own.
struct Deps {
  // A tool run: trimmed standard output, or nothing when it failed (info::run). Blocks.
  std::function<std::optional<std::string>(const std::string&, const std::vector<std::string>&)>
      run;
  // The lock-screen message of the status reply's pcLook for the person, when a look results.
  std::function<std::optional<std::string>(const nlohmann::json&, const std::string&)> lock_message;
  std::function<bool(std::string_view)> valid_lock_message;
  // The PC-look state (an object; empty when there is none), and setting one key of it (read,
  // changed and written back under the PC look's own lock).
  std::function<nlohmann::json()> read_state;
  std::function<Result<void>(std::string_view key, const std::string& value)> set_state;

  std::function<bool(const nlohmann::json&)> chrome_named;
  std::function<bool()> chrome_installed;
  // The one-door policy asks for Chrome enrolment; the Mac is marked personal.
  std::function<bool()> chrome_enroll;
  std::function<bool()> personal;
  std::function<bool()> chrome_enrolled;
  std::function<bool()> chrome_policy_written;
  // A token the root side takes: 8 to 64 ASCII letters, digits or "-".
  std::function<bool(std::string_view)> usable_token;
  // The Chrome pass's single-flight flag.
  std::atomic<bool>* chrome_busy = nullptr;
  // Downloads and checks the installer, moving the progress row "chrome"; nothing when Chrome is
  // installed; the error is the row's message.
  std::function<rt::Task<Result<std::optional<Package>>>(std::shared_ptr<setup::Progress>)>
      prepare_chrome;
  std::function<rt::Task<void>(hub::Device, std::shared_ptr<modules::Manager>)> chrome_pass;

  std::function<rt::Task<hub::CallResult>(hub::Device, std::string, std::optional<nlohmann::json>)>
      call;
  // elev::elevate: blocks; run on the blocking pool. An exception is the job failing.
  std::function<Result<int>(const std::string&, const std::string&)> elevate;
  std::function<rt::Task<void>(std::chrono::steady_clock::duration)> sleep;
  // One log line, without its line break.
  std::function<void(const std::string&)> log;
};

// The agent's own components in the slots.
const Deps& real_deps();

// The facts of a status reply: the wanted name unless the Mac has it (LocalHostName or
// LAST_RENAMED, ASCII case ignored; an invalid name runs nothing), the look's lock message
// unless the state's "msg" is its SHA-256, and the Chrome facts when the reply names work
// Chrome. Blocks (scutil).
Facts gather(const nlohmann::json& status, const Deps& deps = real_deps());

// The steps for the facts, in the order rename, lockmsg, chrome, each "todo" with no note.
std::vector<Step> plan(const Facts& facts);

// Shows the company-setup window "companysetup" (company-setup.html, 760 x 640, at least
// 640 x 520, own pages only), or brings the open one forward. Main thread; failures are ignored.
void show_company_setup_window(shell::Shell& sh);
// Destroys that window when it is open; nothing happens otherwise.
void close_company_setup(shell::Shell& sh);

// The page's commands without the window: get_company_setup answers view_json of the view;
// "Not now" sets DISMISSED and the phase "idle", keeping the rest; "Done" stores the default
// view and leaves DISMISSED alone. The caller closes the window after either.
std::string get_company_setup_command();
void company_setup_later_command();
void company_setup_done_command();

// ---- The run -----------------------------------------------------------------------------------

// The privileged lines of one run, in the order they were added.
struct Batch {
  struct Line {
    std::string id;       // the plan step: "rename", "lockmsg" or "chrome"
    std::string step;     // the root step: "rename", "lockmsg", "chrome-install", "chrome-enroll"
    std::string payload;  // its argument

    bool operator==(const Line&) const = default;
  };
  std::vector<Line> lines;

  // "step<TAB>payload" per line, a line feed in a payload written as byte 31, lines joined by a
  // line feed, none at the end.
  std::string text() const;
  // The plan steps the root side's exit code names: line i for bit i (i modulo 32), then with
  // bit 7 every line; each id once, in the order of first naming.
  std::vector<std::string> failed_steps(uint32_t code) const;
};

// The at most n first characters (UTF-8 code points) of s; never splits a character.
std::string first_chars(std::string_view s, size_t n);

// Carries the plan of the status reply out behind one administrator prompt and records the
// outcome in the view, the hub's rename report, LAST_RENAMED, the PC-look state and the progress
// row "chrome"; then one Chrome pass when Chrome was planned. One at a time (BUSY); it waits,
// showing "working", while a Chrome pass runs, and holds the Chrome pass's flag until its own.
rt::Task<void> run(hub::Device device, nlohmann::json status,
                   std::shared_ptr<modules::Manager> manager, const Deps& deps = real_deps());

// ---- PC rename ---------------------------------------------------------------------------------

// A rename runs, or its ten-minute pause after the result: set by whoever starts rename_task,
// cleared by the task.
extern std::atomic<bool> RENAME_BUSY;

// Gives the Mac the wanted name (already checked with info::valid_pc_name) and reports the
// outcome to the hub ("applied" at once, with no prompt, when the LocalHostName or LAST_RENAMED
// already is the name, ASCII case ignored), then keeps further renames away for 600 s before it
// clears RENAME_BUSY.
rt::Task<void> rename_task(hub::Device device, std::string name, const Deps& deps = real_deps());

// The rename report's failure texts, cut to this many characters; a step's note to kNoteChars.
inline constexpr size_t kReportChars = 200;
inline constexpr size_t kNoteChars = 160;

}  // namespace companysetup
