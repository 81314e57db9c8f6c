#include <array>
#include <mutex>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser/browser.h"
#include "browser/fake_chrome.h"
#include "hub/device.h"
#include "main/app.h"
#include "platform/crypto/crypto.h"
#include "platform/url/url.h"
#include "settings/settings.h"
#include "signin/signin.h"

namespace fs = std::filesystem;
using fake_chrome::read_file;

namespace {

// The links the work window hands to the browser, with the real controller and the stand-in
// Chrome in the person's own Applications folder.
class Links : public fake_chrome::Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    hub::forget_device();
    ASSERT_TRUE(hub::put_device({"dev-1", "https://team.orvantis.com", "acme", "Device Person",
                                 "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}));
    install(home_ / "Applications");
    ASSERT_TRUE(browser::make_work_profile());
    out_.open_default = [this](const std::string& target) -> Result<void> {
      std::lock_guard lock(mu_);
      opened_.push_back(target);
      return {};
    };
  }
  void TearDown() override {
    app_.reset();
    hub::forget_device();
    Fixture::TearDown();
  }

  // The App with the given apps and a controller whose open-link hook is the agent's own.
  agent::App& make(std::vector<settings::Pair> apps, std::optional<signin::Session> session) {
    app_ = std::make_shared<agent::App>();
    app_->settings = settings::defaults();
    app_->settings.apps = std::move(apps);
    if (session) signin::register_session_secret(*session);
    signin::Hooks hooks;
    hooks.open_link_in_work_chrome = [out = out_](const std::string& link) {
      agent::open_link_in_work_chrome(link, out);
    };
    app_->ctl_slot = std::make_shared<signin::Ctl>(std::move(hooks), app_->settings, session,
                                                   "0.2.17", "offline", "qr");
    return *app_;
  }

  std::vector<std::string> opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }

  static std::string fresh_token() {
    std::array<uint8_t, 12> b{};
    crypto::random_bytes(b);
    std::string t = "sess-";
    for (auto x : b) t += fmt::format("{:02x}", x);
    return t;
  }

  // The link a forwarding page leads to.
  static std::string page_link(const std::string& page_url) {
    std::string html =
        read_file(url::percent_decode(page_url.substr(std::string("file://").size())));
    const std::string open = "location.replace(";
    size_t a = html.find(open);
    if (a == std::string::npos) return "(no page)";
    a += open.size();
    return nlohmann::json::parse(html.substr(a, html.find(");", a) - a)).get<std::string>();
  }

  agent::LinkOut out_;
  std::mutex mu_;
  std::vector<std::string> opened_;
  std::shared_ptr<agent::App> app_;
};

const std::string kHandoffBase =
    "https://team.orvantis.com/os/auth/device?next=https%3A%2F%2Fchat.orvantis.com%2F";

// With a session, a link to the Chat app's host opens a fresh hand-off link in work Chrome,
// through a forwarding page since the link carries the session's token; the URL itself is not
// opened.
TEST_F(Links, ChatHostWithASessionOpensAHandOff) {
  const std::string custom = "https://chat.orvantis.com/?t={token}&c={tenant}";
  struct Case {
    std::vector<settings::Pair> apps;
    std::string log;
    std::string link_start;  // with the token after it
    std::string link_rest;   // after the token
  } cases[] = {
      {settings::defaults().apps, "opened Chat: " + kHandoffBase + " (hand-off token: no)\n",
       kHandoffBase + "#t=", "&tenant=acme&n="},
      {{{"Vault", "https://vault.orvantis.com/"}, {"Chat", custom}, {"Chat2", custom}},
       "opened Chat: " + custom + " (hand-off token: yes)\n",
       "https://chat.orvantis.com/?t=",
       "&c=acme"},
  };
  size_t n = 0;
  for (auto& c : cases) {
    const std::string token = fresh_token();
    auto& app = make(c.apps, signin::Session{token, "", "Ana"});
    testing::internal::CaptureStderr();
    agent::open_url_in_browser(app, "https://chat.orvantis.com/room/5", out_);
    auto runs = wait_runs(++n);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log);
    ASSERT_EQ(runs.size(), n);
    std::string page_url;
    for (auto& r : runs)
      if (r.args.size() == 3 && page_link(r.args[2]).find(token) != std::string::npos)
        page_url = r.args[2];
    ASSERT_TRUE(page_url.starts_with("file://")) << "no start of Chrome with this token's page";
    const std::string link = page_link(page_url);
    EXPECT_TRUE(link.starts_with(c.link_start + token + c.link_rest)) << link;
    if (c.link_rest.ends_with("n=")) {
      EXPECT_THAT(link.substr(link.find("&n=") + 3), testing::MatchesRegex("[A-Za-z0-9_-]{32}"));
    }
    EXPECT_TRUE(opened().empty());
  }
}

// Without a session the URL itself opens in work Chrome, after the line naming the app whose
// host it is; a URL on no app's host opens without a line.
TEST_F(Links, WithoutASessionTheUrlOpensPlain) {
  auto& app = make(settings::defaults().apps, std::nullopt);
  const std::pair<std::string, std::string> cases[] = {
      {"https://chat.orvantis.com/room/5", "to browser: no session for Chat, opening plain\n"},
      {"https://team.orvantis.com/os/x", "to browser: no session for Team, opening plain\n"},
      {"https://example.org/page?q=1", ""},
  };
  size_t n = 0;
  for (auto& [url, log] : cases) {
    testing::internal::CaptureStderr();
    agent::open_url_in_browser(app, url, out_);
    auto runs = wait_runs(++n);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), log);
    ASSERT_EQ(runs.size(), n);
    bool seen = false;
    for (auto& r : runs)
      seen = seen ||
             r.args == std::vector<std::string>{"--user-data-dir=" + browser::work_dir().string(),
                                                "--no-first-run", url};
    EXPECT_TRUE(seen) << url;
  }
  EXPECT_TRUE(opened().empty());
}

// A link that is not https is refused on both routes; nothing opens anywhere.
TEST_F(Links, HttpIsRefusedOnBothRoutes) {
  auto& app = make({}, std::nullopt);
  testing::internal::CaptureStderr();
  agent::open_url_in_browser(app, "http://example.org/", out_);
  agent::open_link_in_work_chrome("http://example.org/", out_);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "browser: refused a link that is not https\n"
            "browser: refused a link that is not https\n");
  EXPECT_TRUE(opened().empty());
  EXPECT_TRUE(runs().empty());
}

}  // namespace
