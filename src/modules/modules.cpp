#include "modules/modules.h"

namespace modules {

std::atomic<bool> SYNC_RUNNER{true};

// Module installation and start are not part of this build: no module is installed, none runs
// and no manifest is known, so there is nothing to stop or delete.

void Manager::stop(std::string_view) {}

std::optional<std::pair<std::string, std::filesystem::path>> Manager::current(
    std::string_view) const {
  return std::nullopt;
}

bool Manager::has_manifest(std::string_view) const {
  return false;
}

void Manager::purge_monitor_data() {}

}  // namespace modules
