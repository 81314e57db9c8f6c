// Device posture and the screen lock the hub can order, with the reader of the hub's request
// times. The posture report and the lock itself are not part of this build.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "hub/device.h"
#include "platform/base/base.h"
#include "platform/rt/rt.h"

namespace posture {

// When the last posture report was started (Unix seconds), 0 at start.
extern std::atomic<int64_t> LAST_POSTURE;

// Reports the PC's posture to the hub. Not available in this build: it sends nothing.
rt::Task<void> posture_pass(hub::Device device);

// Locks the screen now. Not available in this build: always fails, with
// "not available in this build".
Result<void> lock_screen();

// Unix seconds of a date and time written "YYYY-MM-DD", "T" or a blank, "HH:MM:SS", an optional
// fraction, then "Z", nothing (both UTC) or an offset "+HH:MM", "-HH:MM", "+HHMM". The caller has
// checked the length (19 or more), the "-" at index 4 and the "T" or blank at index 10. Field
// ranges are not checked; the year may be "+" or "-" and three digits. Nothing when a field is
// not a number.
std::optional<int64_t> epoch_of(std::string_view text);

}  // namespace posture
