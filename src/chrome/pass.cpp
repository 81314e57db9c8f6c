// The Chrome pass: one at a time, install, work profile, enrolment, each outcome logged.
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "browser/browser.h"
#include "chrome/chrome.h"
#include "chrome_install/chrome_install.h"
#include "companysetup/companysetup.h"

namespace chrome {

namespace {

// A "chrome" row that a retry left waiting gets its end: done when Chrome is there, else failed
// with the reason. Rows the install itself moved on are left as they are.
void settle(setup::Progress& progress, std::string_view reason) {
  for (const auto& item : progress.view().items) {
    if (item.id != chrome_install::kItem || item.state != "waiting") continue;
    if (chrome_install::installed())
      progress.state(chrome_install::kItem, "done");
    else
      progress.fail(chrome_install::kItem, reason);
  }
}

void make_profile() {
  if (!browser::work_profile_exists()) {
    if (auto made = browser::make_work_profile(); !made) {
      fmt::print(stderr, "work chrome: profile not made ({})\n", made.error());
      return;
    }
  }
  fmt::print(stderr, "work chrome: profile \"{}\" is there\n", browser::kProfileName);
}

struct Busy {
  ~Busy() { CHROME_BUSY = false; }
};

}  // namespace

rt::Task<void> chrome_pass(hub::Device device, std::shared_ptr<modules::Manager> manager,
                           Timing timing) {
  if (CHROME_BUSY.exchange(true)) co_return;
  Busy busy;
  std::shared_ptr<setup::Progress> progress = manager->progress();
  if (!CHROME_WANTED) {
    settle(*progress, "The company does not ask for work Chrome on this Mac.");
    co_return;
  }
  if (companysetup::HOLD) {
    settle(*progress, "Work Chrome waits for the company setup.");
    co_return;
  }

  Result<void> installed = co_await chrome_install::ensure_installed(progress);
  if (!installed) {
    fmt::print(stderr, "chrome install: {}\n", installed.error());
    co_return;
  }
  settle(*progress, "");

  co_await rt::blocking(&make_profile);
  Outcome outcome = co_await ensure(std::move(device), timing);
  fmt::print(stderr, "chrome enrollment: {}\n", describe(outcome));
}

void on_device_known(const hub::Device& device, std::shared_ptr<modules::Manager> manager,
                     bool chrome_enroll_setting) {
  if (!chrome_enroll_setting || !CHROME_WANTED) return;
  rt::spawn(chrome_pass(device, std::move(manager)));
}

}  // namespace chrome
