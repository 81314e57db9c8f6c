// Work Chrome: whether the hub wants it on this Mac, and the pass that installs, prepares and
// enrols it. The pass is not part of this build.
#pragma once

#include <atomic>
#include <memory>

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

// Installs, prepares and enrols work Chrome. Not available in this build: it changes nothing.
rt::Task<void> chrome_pass(hub::Device device, std::shared_ptr<modules::Manager> manager);

}  // namespace chrome
