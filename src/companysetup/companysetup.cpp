#include "companysetup/companysetup.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>

namespace companysetup {

signin::Guarded<std::optional<CView>> VIEW;
std::atomic<bool> HOLD{false};
std::atomic<bool> DISMISSED{false};
std::atomic<bool> RENAME_BUSY{false};

CView view() {
  return VIEW.get().value_or(CView{});
}

Facts gather(const nlohmann::json&) {
  return {};
}

std::vector<Step> plan(const Facts& facts) {
  std::vector<Step> steps;
  auto add = [&](const char* id, std::string text) {
    steps.push_back({.id = id, .text = std::move(text), .state = "todo", .note = ""});
  };
  if (facts.rename) add("rename", fmt::format("Name this PC {}", *facts.rename));
  if (facts.lockmsg) add("lockmsg", "Show the company wallpaper and lock-screen message");
  if (facts.install_chrome && facts.connect_chrome)
    add("chrome", "Install Work Chrome (Google's own installer) and connect it to the company");
  else if (facts.install_chrome)
    add("chrome", "Install Work Chrome (Google's own installer)");
  else if (facts.connect_chrome)
    add("chrome", "Connect Work Chrome to the company");
  return steps;
}

void show_company_setup_window(shell::Shell&) {
  std::fputs("company setup: not available in this build\n", stderr);
}

rt::Task<void> rename_task(hub::Device, std::string) {
  std::fputs("rename: not available in this build\n", stderr);
  // The same pause as after a real attempt, so repeated requests do not fill the log.
  co_await rt::sleep(std::chrono::seconds(600));
  RENAME_BUSY = false;
}

}  // namespace companysetup
