// The one shared application state and the window shell's start.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "settings/settings.h"

namespace agent {

// Shared state for the process's life. Each mutex guards the one field beside it.
struct App {
  settings::Settings settings;

  mutable std::mutex identity_mu;
  std::optional<std::string> identity;  // text after the first "|" of the stored identity

  std::mutex last_phase_mu;
  std::string last_phase;
  std::mutex last_tray_mu;
  std::string last_tray;
};

// The identity as App holds it: the text after the first "|", or nothing without one.
std::optional<std::string> identity_from_entry(const std::optional<std::string>& entry);

// Builds App from the settings and the stored identity. App is shared by every command,
// callback and task for the process's life.
std::shared_ptr<App> build_app(settings::Settings cfg);

// Starts the window shell and runs it for the rest of the process; returns the exit status.
int run_shell(std::shared_ptr<App> app, const std::vector<std::string>& args);

}  // namespace agent
