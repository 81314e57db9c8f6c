// Device posture and the screen lock the hub can order, with the reader of the hub's request
// times.
//
// The posture report is the specs object (info::specs) with four more keys, each left out when
// its tool cannot tell: encrypted (FileVault, from fdesetup), gatekeeper (spctl), xprotect (the
// malware definitions' version) and lastUpdate (the last successful software update, YYYY-MM-DD),
// the last two from defaults. The tools are run by their absolute paths.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "hub/device.h"
#include "platform/base/base.h"
#include "platform/rt/rt.h"

namespace posture {

// When the last posture report was started (Unix seconds), 0 at start. The status dispatcher
// sets it when it starts a pass; a pass the hub refuses moves it back.
extern std::atomic<int64_t> LAST_POSTURE;

// A refused report moves LAST_POSTURE to now minus this, so that with the dispatcher's
// 21,600 s period the next report goes about an hour later.
inline constexpr int64_t kRetryBack = 18'000;

// ---- Readers of the tools' outputs (nothing: unknown) ------------------------------------------

// "fdesetup status": true when the output, ASCII lower-cased, holds "filevault is on", else false
// when it holds "filevault is off".
std::optional<bool> encrypted_of(std::string_view out);
// "spctl --status": true for "assessments enabled", else false for "assessments disabled"
// (lower-cased).
std::optional<bool> gatekeeper_of(std::string_view out);
// The XProtect version: the output's ASCII letters, digits, "." and "-", the first 20 of them.
std::optional<std::string> xprotect_of(std::string_view out);
// LastSuccessfulDate: the first 10 characters of the trimmed output when they read YYYY-MM-DD
// (digits and the two "-" only; the date itself is not checked).
std::optional<std::string> last_update_of(std::string_view out);

// ---- The report --------------------------------------------------------------------------------

// Runs fdesetup, spctl (a second time when the first run gives nothing) and defaults twice, and
// gives an object of the posture keys that are known. fdesetup's and spctl's output counts
// whatever their exit status. Blocking.
nlohmann::json collect();

// The body of a report: info::specs(tenant) with the posture keys put in (replacing same-named
// keys) and every null entry removed. Blocking, and it can take seconds.
nlohmann::json report(const std::string& tenant);

// Collects the report on the blocking pool and POSTs it once to "/os/api/agent/specs" as the
// device. A hub error is logged as "posture: {error}" and moves LAST_POSTURE to
// now - kRetryBack (not below 0); a success changes nothing.
rt::Task<void> posture_pass(hub::Device device);

// ---- The screen lock ---------------------------------------------------------------------------

// Locks the screen now: SACLockScreenImmediate of the login framework, loaded at run time; when
// that cannot be loaded or lacks the function, "pmset displaysleepnow" (the display sleeps, and
// the Mac asks for the password on waking when it is set to). Logs which of the two ran. Fails
// with "lock failed" only when neither did. Blocks for as long as pmset runs.
Result<void> lock_screen();

// ---- The hub's request times -------------------------------------------------------------------

// Unix seconds of a date and time written "YYYY-MM-DD", "T" or a blank, "HH:MM:SS", an optional
// fraction, then "Z", nothing (both UTC) or an offset "+HH:MM", "-HH:MM", "+HHMM". The caller has
// checked the length (19 or more), the "-" at index 4 and the "T" or blank at index 10. Field
// ranges are not checked; the year may be "+" or "-" and three digits. Nothing when a field is
// not a number.
std::optional<int64_t> epoch_of(std::string_view text);

}  // namespace posture
