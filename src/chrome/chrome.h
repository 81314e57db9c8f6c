// Work Chrome: whether the hub wants it on this Mac, and the pass that installs Google Chrome,
// prepares the work profile and enrols Chrome with the company's cloud management: a token from
// the hub, written by an elevated step into Chrome's machine-wide policy file, then a restart of
// Chrome (when the person agrees) and a wait for Chrome's own enrolment.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "hub/device.h"
#include "modules/modules.h"
#include "platform/rt/rt.h"

namespace chrome {

// The last status reply's module list names the work Chrome module.
extern std::atomic<bool> CHROME_WANTED;
// A Chrome pass runs (single flight, taken by the pass itself).
extern std::atomic<bool> CHROME_BUSY;

// True when the reply's module list (modules.want when that is an array, else modules when that
// is an array) has an entry "workchrome", "chrome" or "work_chrome", as a text or as an object's
// "id".
bool chrome_named(const nlohmann::json& status);

// What an enrolment came to.
struct NotAllowed {};       // the company's policy does not enrol Chrome, or the Mac is personal
struct AlreadyEnrolled {};  // Chrome's enrolment folder already holds data
struct Enrolled {};         // Chrome enrolled while the agent waited
struct TokenWritten {};     // the token is in place; Chrome has not enrolled yet
struct Declined {};         // the person declined the administrator prompt
struct NoHubEndpoint {};    // the hub does not offer Chrome enrolment (404)
struct Failed {
  std::string text;
};
using Outcome = std::variant<NotAllowed, AlreadyEnrolled, Enrolled, TokenWritten, Declined,
                             NoHubEndpoint, Failed>;
// The variant's name ("TokenWritten"), or "failed ({text})".
std::string describe(const Outcome& outcome);

// The enrolment token of a hub reply: its "token" when that is a text, else the empty text.
std::string token_text(const nlohmann::json& reply);
// A token the agent hands on: 8 to 64 characters, each an ASCII letter, digit or "-".
bool usable_token(std::string_view token);

// "pgrep -x 'Google Chrome'" finds a process. Blocks.
bool running();
// Asks Chrome to quit through osascript; the outcome is not known. Blocks.
void quit_chrome();
// Chrome's enrolment folder (Library/Application Support/Google/Chrome Cloud Enrollment in HOME)
// holds an entry, links not followed, whose size is not 0.
bool enrolled();
// The machine-wide enrolment token file exists and is not empty.
bool policy_written();

// Probes for Chrome to have quit after "Restart now", and for the enrolment to appear.
inline constexpr int kQuitProbes = 45;
inline constexpr int kEnrolProbes = 120;
// The wait between two probes; tests shorten it.
struct Timing {
  std::chrono::milliseconds probe{1000};
};

// The enrolment. Reads the one-door policy (chromeEnroll, not personal), then: enrolled already;
// else a token from the hub unless one is written (8 to 64 ASCII letters, digits or "-"; it is
// registered as a log secret as it arrives and never logged), written by the elevated step
// "chrome-enroll"; then, when Chrome runs, the question "Chrome needs a restart" (Restart now:
// quit, wait, start again with the last session), and a wait for Chrome's enrolment.
rt::Task<Outcome> ensure(hub::Device device, Timing timing = {});

// Installs, prepares and enrols work Chrome, once at a time (CHROME_BUSY), and logs the outcome.
// It runs only while CHROME_WANTED is set and the company setup's hold is not; either way a
// retried "chrome" row of the manager's setup progress that is still waiting when the pass ends
// is settled: "done" when Chrome is installed, else failed with the reason.
rt::Task<void> chrome_pass(hub::Device device, std::shared_ptr<modules::Manager> manager,
                           Timing timing = {});

// The device became known: with the chrome_enroll setting on and work Chrome wanted, starts a
// pass in the background.
void on_device_known(const hub::Device& device, std::shared_ptr<modules::Manager> manager,
                     bool chrome_enroll_setting);

}  // namespace chrome
