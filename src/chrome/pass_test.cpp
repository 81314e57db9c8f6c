// The whole Chrome pass: its single flight, the install, the work profile, the enrolment and the
// lines it logs, and how it leaves a retried "chrome" row.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "browser/browser.h"
#include "chrome/chrome.h"
#include "chrome/chrome_run_test.h"
#include "chrome_install/chrome_install.h"
#include "companysetup/companysetup.h"
#include "elev/elev.h"
#include "support/eventually.h"

namespace {

namespace fs = std::filesystem;
using chrometest::kTokenPath;

const std::string kToken = "Pq-2vX9wLm40Tz7c";

class Pass : public chrometest::Mac {
 protected:
  void SetUp() override {
    Mac::SetUp();
    if (IsSkipped()) return;
    manager_ = std::make_shared<modules::Manager>();
    chrome::CHROME_WANTED = true;
    companysetup::HOLD = false;
    hub_.on("GET", kTokenPath, fakehub::Reply::json(200, {{"token", kToken}}));
    fs::create_directories(home() / "Applications/Google Chrome.app");
  }
  void TearDown() override {
    chrome::CHROME_WANTED = false;
    chrome::CHROME_BUSY = false;
    companysetup::HOLD = false;
    Mac::TearDown();
  }

  // The pass to its end; what it logged.
  std::string pass() {
    ::testing::internal::CaptureStderr();
    rt::block_on(
        chrome::chrome_pass(device_, manager_, chrome::Timing{std::chrono::milliseconds(2)}));
    return ::testing::internal::GetCapturedStderr();
  }
  std::optional<setup::Item> row() const {
    for (const auto& item : manager_->progress()->view().items)
      if (item.id == "chrome") return item;
    return std::nullopt;
  }
  fs::path prefs() const { return browser::work_dir() / "Default/Preferences"; }

  std::shared_ptr<modules::Manager> manager_;
};

bool has(const std::string& log, const std::string& line) {
  return log.find(line + "\n") != std::string::npos;
}

}  // namespace

TEST_F(Pass, MakesTheProfileAndEnrols) {
  std::string log = pass();
  EXPECT_TRUE(has(log, "work chrome: profile \"ORVANTIS Work\" is there")) << log;
  EXPECT_TRUE(has(log, "chrome enrollment: TokenWritten")) << log;
  EXPECT_EQ(log.find(kToken), std::string::npos);
  EXPECT_EQ(testsupport::slurp(prefs()),
            R"({"profile":{"name":"ORVANTIS Work","using_default_avatar":true,)"
            R"("using_default_name":false}})");
  EXPECT_EQ(testsupport::slurp(fakes_.token_file()), kToken);
  EXPECT_FALSE(chrome::CHROME_BUSY);
  EXPECT_FALSE(row());  // Chrome was there: nothing was downloaded or shown

  // A profile that cannot be made is logged, and the enrolment still runs.
  fs::remove_all(browser::work_dir());
  testsupport::spit(browser::work_dir() / "Default", "a file");
  std::error_code ec;
  fs::remove_all(fakes_.root() / "Library", ec);
  log = pass();
  EXPECT_NE(log.find("work chrome: profile not made ("), std::string::npos) << log;
  EXPECT_FALSE(has(log, "work chrome: profile \"ORVANTIS Work\" is there")) << log;
  EXPECT_TRUE(has(log, "chrome enrollment: TokenWritten")) << log;
  EXPECT_EQ(hub_.records("GET", kTokenPath).size(), 2u);
}

TEST_F(Pass, AFailedInstallEndsThePass) {
  fs::remove_all(home() / "Applications");
  setenv("KOR_TEST_RESOLVE",
         (hub_.pin() + fmt::format(",dl.google.com:443:127.0.0.1:{}", hub_.port())).c_str(), 1);
  // No package at the hub.
  const std::string log = pass();
  EXPECT_TRUE(has(log, "chrome install: Download failed: http 404")) << log;
  EXPECT_EQ(log.find("chrome enrollment"), std::string::npos) << log;
  EXPECT_EQ(log.find("work chrome"), std::string::npos) << log;
  ASSERT_TRUE(row());
  EXPECT_EQ(row()->state, "failed");
  EXPECT_TRUE(hub_.records("GET", kTokenPath).empty());
  EXPECT_FALSE(chrome::CHROME_BUSY);
}

TEST_F(Pass, OneAtATime) {
  chrome::CHROME_BUSY = true;
  EXPECT_EQ(pass(), "");
  EXPECT_TRUE(chrome::CHROME_BUSY);  // the running pass's flag is left alone
  EXPECT_TRUE(hub_.records().empty());
  EXPECT_FALSE(fs::exists(prefs()));
}

// A row that the setup retry put back to waiting is never left waiting by a pass.
TEST_F(Pass, SettlesARetriedRow) {
  const struct {
    const char* why;
    bool wanted, hold, installed;
    std::string state, error;
  } cases[] = {
      {"not wanted", false, false, false, "failed",
       "The company does not ask for work Chrome on this Mac."},
      {"not wanted, Chrome there", false, false, true, "done", ""},
      {"held for the company setup", true, true, false, "failed",
       "Work Chrome waits for the company setup."},
      {"Chrome already there", true, false, true, "done", ""},
  };
  onedoor::PROFILE.set(std::nullopt);  // no enrolment: the pass ends after the profile
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::error_code ec;
    fs::remove_all(home() / "Applications", ec);
    if (c.installed) fs::create_directories(home() / "Applications/Google Chrome.app");
    chrome::CHROME_WANTED = c.wanted;
    companysetup::HOLD = c.hold;
    manager_->progress()->register_item("chrome", chrome_install::kExpectBytes);
    pass();
    ASSERT_TRUE(row());
    EXPECT_EQ(row()->state, c.state);
    EXPECT_EQ(row()->error, c.error);
    EXPECT_FALSE(chrome::CHROME_BUSY);
  }
}

TEST_F(Pass, StartsWhenTheDeviceBecomesKnown) {
  chrome::on_device_known(device_, manager_, false);
  chrome::CHROME_WANTED = false;
  chrome::on_device_known(device_, manager_, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(hub_.records().empty());
  EXPECT_FALSE(fs::exists(prefs()));

  chrome::CHROME_WANTED = true;
  chrome::on_device_known(device_, manager_, true);
  EXPECT_TRUE(testsupport::eventually([&] { return fs::exists(fakes_.token_file()); }));
  // Chrome enrols: the pass, probing every second, ends.
  testsupport::spit(enrolment() / "policy", "device");
  EXPECT_TRUE(testsupport::eventually([] { return !chrome::CHROME_BUSY; }));
  EXPECT_EQ(hub_.records("GET", kTokenPath).size(), 1u);
}

// The enrolment's elevation and a rename asked for at the same moment each reach root with their
// own payload.
TEST_F(Pass, ConcurrentElevationsKeepTheirPayloads) {
  std::thread rename([] { EXPECT_EQ(elev::elevate("rename", "Work-Mac-7").value_or(-1), 0); });
  const std::string log = pass();
  rename.join();
  EXPECT_TRUE(has(log, "chrome enrollment: TokenWritten")) << log;
  EXPECT_EQ(testsupport::slurp(fakes_.token_file()), kToken);
  EXPECT_EQ(testsupport::slurp(fakes_.state() / "LocalHostName"), "Work-Mac-7");
  const std::string calls = this->calls();
  EXPECT_NE(calls.find("elevate [rename] [Work-Mac-7]"), std::string::npos) << calls;
  EXPECT_NE(calls.find("elevate [chrome-enroll] [" + kToken + "]"), std::string::npos) << calls;
}
