// The module manager: the one record through which the agent knows its managed modules. This
// build installs and starts none, so every operation finds nothing to act on.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace modules {

// Whether the "sync" module runs the profile synchronisation; handed to every module as
// AGENT_SYNC_RUNNER. True at start.
extern std::atomic<bool> SYNC_RUNNER;

class Manager {
 public:
  Manager() = default;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Stops the module's process when this manager started one; blocks the calling thread while
  // it ends. Nothing runs in this build, so it returns at once.
  void stop(std::string_view id);
  // The installed version of the module and its folder; nothing when it is not installed.
  std::optional<std::pair<std::string, std::filesystem::path>> current(std::string_view id) const;
  // Whether the manifest map holds an entry for the module.
  bool has_manifest(std::string_view id) const;
  // Stops the monitor and deletes what it collected on this PC. Blocking.
  void purge_monitor_data();
};

}  // namespace modules
