#include "main/app.h"

#include <cstdio>

#include "logsafe/logsafe.h"
#include "platform/build.h"
#include "store/store.h"

namespace agent {

std::optional<std::string> identity_from_entry(const std::optional<std::string>& entry) {
  if (!entry) return std::nullopt;
  auto bar = entry->find('|');
  if (bar == std::string::npos) return std::nullopt;
  return entry->substr(bar + 1);
}

std::shared_ptr<App> build_app(settings::Settings cfg) {
  auto app = std::make_shared<App>();
  app->settings = std::move(cfg);
  app->identity = identity_from_entry(store::get("identity"));
  return app;
}

int run_shell(std::shared_ptr<App> /*app*/, const std::vector<std::string>& /*args*/) {
  // The desktop shell (windows, tray, background tasks) is not part of this build yet: say so
  // plainly instead of pretending to run.
  std::fprintf(stderr, "core: start-up finished; the window shell is not available yet\n");
  std::printf("%s %s: start-up finished; the window shell is not available in this build.\n",
              build::kProduct.data(), build::kVersion.data());
  logsafe::stop_pump();
  return 0;
}

}  // namespace agent
