// The company setup: the facts a status reply leaves to do on this Mac, the plan built from
// them, the view of the company-setup window and the flags that pause other passes while an
// offer stands. Also the PC rename the hub can ask for. Gathering the facts, the window and the
// rename itself are not part of this build.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hub/device.h"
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

// A copy of the stored view, or the default view.
CView view();

// The facts of a status reply. Not available in this build: it finds nothing to do.
Facts gather(const nlohmann::json& status);

// The steps for the facts, in the order rename, lockmsg, chrome, each "todo" with no note.
std::vector<Step> plan(const Facts& facts);

// Shows the company-setup window. Main thread. Not available in this build: it opens nothing.
void show_company_setup_window(shell::Shell& sh);

// ---- PC rename ---------------------------------------------------------------------------------

// A rename runs, or its ten-minute pause after the result: set by whoever starts rename_task,
// cleared by the task.
extern std::atomic<bool> RENAME_BUSY;

// Gives the Mac the wanted name (already checked with info::valid_pc_name) and reports the
// outcome to the hub, then keeps further renames away for 600 s before it clears RENAME_BUSY.
// Not available in this build: it renames nothing and reports nothing, but keeps the pause.
rt::Task<void> rename_task(hub::Device device, std::string name);

}  // namespace companysetup
