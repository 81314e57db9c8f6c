// PIN sign-in, a recovery code and a let-in request typed and clicked on the real check-in page,
// against the test hub over TLS, with standard error routed into core.log as the agent routes it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fakehub/agent.h"
#include "fakehub/fakehub.h"
#include "hub/device.h"
#include "logsafe/logsafe.h"
#include "main/agent_window_test.h"
#include "main/app.h"
#include "platform/testhooks.h"
#include "settings/settings.h"
#include "signin/signin.h"
#include "store/store.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

class SigninPage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testhooks::enabled()) GTEST_SKIP() << "needs the development test seams";
    char tmpl[] = "/tmp/kor-signingui-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("KOR_DATA_DIR", (dir_ / "data").c_str(), 1);
    setenv("KOR_STORE_FILE", (dir_ / "store").c_str(), 1);
    ASSERT_TRUE(hub_.start());
    setenv("KOR_TEST_CA", hub_.ca_path().c_str(), 1);
    setenv("KOR_TEST_RESOLVE", hub_.pin().c_str(), 1);
    auto key = hub_.add_new_device("dev-1");
    ASSERT_TRUE(hub::put_device({"dev-1", hub_.origin(), "orvantis", "Ana", key.seed}));
    agent_.set_pin("p-1", kPin);

    log_ = dir_ / "data/logs/core.log";
    fs::create_directories(log_.parent_path());
    ASSERT_TRUE(logsafe::start_pump(log_));
    fprintf(stderr, "signin page test: started\n");

    cfg_ = settings::defaults();
    cfg_.hub_origin = hub_.origin();
    testsupport::open_agent(cfg_, app_, sh_, handle_);
    if (HasFatalFailure()) return;
    ctl_ = agent::ctl(*app_);
  }
  void TearDown() override {
    sh_.reset();
    hub::forget_device();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  Result<json> eval(const std::string& body) {
    return testsupport::page_eval(*sh_, "checkin", body);
  }
  bool page_has(const std::string& text) {
    auto body = eval("return document.body.innerText");
    return body && body->is_string() && body->get<std::string>().find(text) != std::string::npos;
  }
  bool wait_text(const std::string& text) {
    return sh_->pump_until([&] { return page_has(text); }, 30s);
  }
  // Waits until the selector finds an element, then runs the action on it once.
  ::testing::AssertionResult once_there(const std::string& selector, const std::string& act) {
    const std::string find =
        "return document.querySelector(" + json(selector).dump() + ") !== null;";
    bool there = sh_->pump_until(
        [&] {
          auto r = eval(find);
          return r && *r == true;
        },
        30s);
    if (there) {
      auto r = eval("const e = document.querySelector(" + json(selector).dump() + "); " + act +
                    " return true;");
      if (r && *r == true) return ::testing::AssertionSuccess();
    }
    auto html = eval("return document.body.innerHTML");
    return ::testing::AssertionFailure()
           << "no " << selector << " on the page: " << (html ? html->dump() : html.error());
  }
  // Clicks the first element with this action.
  ::testing::AssertionResult click(const std::string& action) {
    return once_there("[data-action=\"" + action + "\"]", "e.click();");
  }
  // Types the text into the input of the box and clicks the box's button.
  ::testing::AssertionResult type_into(const std::string& box, const std::string& text) {
    return once_there("[data-box=\"" + box + "\"]",
                      "e.querySelector('input').value = " + json(text).dump() +
                          "; e.querySelector('[data-action]').click();");
  }
  void snapshot(const std::string& name) {
    const char* out = std::getenv("KOR_ARTIFACTS");
    if (!out) return;
    fs::create_directories(out);
    std::optional<Result<void>> shot;
    sh_->snapshot("checkin", fs::path(out) / name, [&](Result<void> r) { shot = r; });
    ASSERT_TRUE(sh_->pump_until([&] { return shot.has_value(); }, 30s));
    EXPECT_TRUE(*shot) << shot->error();
  }
  // Ends the routing of standard error and gives what reached the log.
  std::string log() {
    logsafe::stop_pump();
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static constexpr const char* kPin = "246810";
  fs::path dir_, log_;
  fakehub::Hub hub_;
  fakehub::Agent agent_{hub_};
  settings::Settings cfg_;
  std::shared_ptr<agent::App> app_;
  std::shared_ptr<signin::Ctl> ctl_;
  shell::Shell* handle_ = nullptr;
  std::unique_ptr<shell::Shell> sh_;
};

TEST_F(SigninPage, APinSignsIn) {
  ctl_->show(signin::kQr, "");
  ASSERT_TRUE(click("showpin"));
  ASSERT_TRUE(type_into("pin", "135799"));
  ASSERT_TRUE(wait_text("Wrong PIN. 2 tries left."));
  snapshot("pin-wrong.png");
  ASSERT_TRUE(type_into("pin", kPin));
  // The session is kept first, then the sign-out mark is cleared: both, before looking.
  ASSERT_TRUE(sh_->pump_until([&] { return ctl_->signed_in() && !ctl_->signed_out.load(); }, 30s));
  EXPECT_EQ(ctl_->view().phase, "signed_in");
  EXPECT_FALSE(ctl_->signed_out.load());
  ASSERT_TRUE(wait_text("Ana"));
  snapshot("pin-signed-in.png");

  auto checks = hub_.records("POST", "/os/api/agent/pin/check");
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_TRUE(agent_.faults().empty());
  std::string text = log();
  EXPECT_NE(text.find("signin page test: started"), std::string::npos);
  for (const auto& c : checks) {
    json body = json::parse(c.body);
    for (const char* key : {"pin", "nonce", "signature"}) {
      const std::string secret = body[key];
      EXPECT_EQ(text.find(secret), std::string::npos) << key;
    }
  }
}

TEST_F(SigninPage, ARecoveryCodeSignsIn) {
  ctl_->show(signin::kQr, "");
  const std::string code = agent_.make_recovery_code();
  ASSERT_TRUE(click("showcode"));
  ASSERT_TRUE(type_into("code", "ZZZZ-ZZZZ"));
  ASSERT_TRUE(wait_text("That code is wrong or has expired. Ask HR for a new one."));
  snapshot("recovery-wrong.png");
  ASSERT_TRUE(type_into("code", " " + code + " "));
  ASSERT_TRUE(sh_->pump_until([&] { return ctl_->signed_in(); }, 30s));
  ASSERT_TRUE(wait_text("Ana"));
  snapshot("recovery-signed-in.png");
  EXPECT_TRUE(agent_.faults().empty());
  std::string text = log();
  EXPECT_NE(text.find("signin page test: started"), std::string::npos);
  EXPECT_EQ(text.find(code), std::string::npos);
}

TEST_F(SigninPage, ALetInRequestIsAnswered) {
  ctl_->gate_hit("no_heartbeat", "", false);
  ASSERT_TRUE(click("askletin"));
  ASSERT_TRUE(wait_text("Your head and the Owner have been told."));
  snapshot("let-in-asked.png");
  ASSERT_TRUE(click("askletin"));
  ASSERT_TRUE(wait_text("You asked a moment ago. They have been told."));
  EXPECT_EQ(agent_.let_in_asks(), 2u);
  EXPECT_TRUE(agent_.faults().empty());
}

}  // namespace
