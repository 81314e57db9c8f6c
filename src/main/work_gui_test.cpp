// The work window of a signed-in agent on the real window shell, showing the test hub's pages of
// the company's hosts (reached through the hub's relay, trusted through the test CA), under a
// private X server and session bus.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "fakehub/agent.h"
#include "fakehub/fakehub.h"
#include "fakehub/work_pages.h"
#include "hub/device.h"
#include "main/agent_window_test.h"
#include "main/app.h"
#include "onedoor/onedoor.h"
#include "platform/testhooks.h"
#include "settings/settings.h"
#include "signin/signin.h"
#include "store/store.h"
#include "support/test_clock.h"
#include "work/work.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The origin without a trailing slash: paths are appended to it, and the root page is compared as
// kTeam + "/", the form in which the window reports its address.
const std::string kTeam = "https://team.orvantis.com";

// Each test gets its own data folder, hub, clock and shell. The test's own thread drives the shell
// through pump_until, so a test has to pump before it can see the effect of a navigation or a
// click. What the work module would hand to the browser or the sign-in is only recorded in
// browser_, logins_ and gates_.
class WorkGui : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip returns from SetUp here, but gtest still runs TearDown, which therefore has to cope
    // with an empty dir_ and a null sh_.
    if (!testhooks::enabled()) GTEST_SKIP() << "needs the development test seams";
    char tmpl[] = "/tmp/kor-workgui-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // The data folder and the store file are redirected before put_device and put_session write
    // anything.
    setenv("KOR_DATA_DIR", (dir_ / "data").c_str(), 1);
    setenv("KOR_STORE_FILE", (dir_ / "store").c_str(), 1);
    // The hub has to run before its CA path, pin, proxy and origin are asked for below, and the
    // environment has to hold them before the agent opens.
    ASSERT_TRUE(hub_.start());
    fakehub::serve_work_pages(hub_);
    setenv("KOR_TEST_CA", hub_.ca_path().c_str(), 1);
    setenv("KOR_TEST_RESOLVE", hub_.pin().c_str(), 1);
    setenv("KOR_TEST_PROXY", hub_.proxy().c_str(), 1);
    auto key = hub_.add_new_device("dev-1");
    ASSERT_TRUE(hub::put_device({"dev-1", hub_.origin(), "orvantis", "Ana", key.seed}));
    put_session("Ana");
    fs::create_directories(settings::data_dir());

    // The work module reads its time from clock_, so a test can jump over a time limit by setting
    // the clock. The period of 50 ms is kept short so that a jump is noticed soon.
    work::TIMING.set({.now = clock_.fn(), .period = 50ms});
    settings::Settings cfg = settings::defaults();
    cfg.shell = true;
    testsupport::open_agent(cfg, app_, sh_, handle_);
    // A failed ASSERT inside open_agent only returns from open_agent, so SetUp has to check for it
    // before it goes on.
    if (HasFatalFailure()) return;
    work::TO_BROWSER = [this](const std::string& u) { browser_.push_back(u); };
    work::ON_LOGIN = [this] { ++logins_; };
    work::ON_GATE = [this](const std::string& r, const std::string& n) {
      gates_.push_back({r, n});
    };
  }
  void TearDown() override {
    // The work module lets go of the shell before sh_ destroys it. TIMING, LAST_PAGE and RETURN_TO
    // outlive a test in the same process, so they are put back, or the next test would start with
    // this one's clock and pages.
    work::forget_shell();
    work::TIMING.set({});
    work::LAST_PAGE.set(std::nullopt);
    work::RETURN_TO.set(std::nullopt);
    sh_.reset();
    hub::forget_device();
    hub_.stop();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Writes the stored session only. A controller that is already running keeps the session in its
  // session_slot, so a test that changes the person also sets the slot from load_session. The
  // person's name is part of the token, which lets a test tell from a posted hand-off whose
  // session was used.
  void put_session(const std::string& person) {
    ASSERT_TRUE(store::put(
        "session", signin::session_json(
                       {.token = "session-token-" + person, .expires_at = "", .person = person})));
  }

  // The body is run as a function body: it needs a return to give a value, and it may use await. A
  // script that is run for its effect ends with "return 1", so that the result can be checked like
  // any other.
  Result<json> eval(const std::string& body, const std::string& label = "main") {
    return testsupport::page_eval(*sh_, label, body, 30s);
  }
  // A failed evaluation or a page without a body gives an empty string, so a search in the text
  // fails as an ordinary expectation.
  std::string text(const std::string& label = "main") {
    auto body = eval("return document.body ? document.body.innerText : ''", label);
    return body && body->is_string() ? body->get<std::string>() : "";
  }
  // A window that has no entry yet counts as not loaded.
  bool loaded(const std::string& label = "main") {
    auto m = work::LOADED.get();
    auto it = m.find(label);
    return it != m.end() && !it->second.loading;
  }
  // Waits until the window shows url, loaded.
  bool shows(const std::string& url, const std::string& label = "main") {
    return sh_->pump_until(
        [&] {
          if (sh_->window_url(label) != url || !loaded(label)) return false;
          auto page = eval("return document.readyState + ' ' + location.href", label);
          return page && *page == json("complete " + url);
        },
        30s);
  }
  // Sends the window to url and waits for it there, with that load's end reported.
  bool go(const std::string& url, const std::string& label = "main") {
    // The mark is set by hand before navigating. Without it, a window that already shows url would
    // satisfy shows() with the old load, as when the links page is opened again for each case.
    work::LOADED.with([&](auto& m) { m[label].loading = true; });
    return sh_->navigate(label, url) && shows(url, label);
  }
  // Lets the window run for a while: for things that must not happen.
  void idle(std::chrono::milliseconds d = 1500ms) {
    // The condition is never true, so the pump runs for the whole time d, and its result means
    // nothing.
    sh_->pump_until([] { return false; }, d);
  }
  void sign_in() {
    // The new phase comes first, then the old one. This applies the view change directly and
    // leaves the controller's own phase alone; the tests that need that phase call show() instead.
    agent::apply_view_change(*sh_, *app_, "signed_in", "offline");
    ASSERT_TRUE(shows(kTeam + "/")) << sh_->window_url("main").value_or("(no window)");
    // The page's end has been reported.
    ASSERT_TRUE(sh_->pump_until(
        [&] {
          auto last = work::LAST_PAGE.get();
          return last && last->second == kTeam + "/";
        },
        30s));
  }
  void snapshot(const std::string& name, const std::string& label = "main") {
    // Pictures are taken only when KOR_ARTIFACTS names a folder; otherwise the call does nothing.
    const char* out = std::getenv("KOR_ARTIFACTS");
    if (!out) return;
    fs::create_directories(out);
    // The outer optional tells "no answer yet" from an answer that is an error. The callback
    // writes to this local, so the function pumps until it has come.
    std::optional<Result<void>> shot;
    sh_->snapshot(label, fs::path(out) / name, [&](Result<void> r) { shot = r; });
    ASSERT_TRUE(sh_->pump_until([&] { return shot.has_value(); }, 30s));
    EXPECT_TRUE(*shot) << shot->error();
  }
  bool relayed(const std::string& host) {
    // Targets have the form host:port. The colon keeps a host from matching a longer name that
    // merely begins with it.
    for (const auto& t : hub_.relay_targets())
      if (t.starts_with(host + ":")) return true;
    return false;
  }

  fs::path dir_;
  fakehub::Hub hub_;
  // Counts its reads in s->reads, from which the stuck page test knows that the watchdog has
  // looked at a new time.
  testsupport::TestClock clock_;
  std::shared_ptr<agent::App> app_;
  shell::Shell* handle_ = nullptr;
  std::unique_ptr<shell::Shell> sh_;
  std::vector<std::string> browser_;
  int logins_ = 0;
  std::vector<work::Gate> gates_;
};

TEST_F(WorkGui, ASignInOpensTheTeamPageByHandOffAndHidesTheIdleCheckinWindow) {
  ASSERT_FALSE(sh_->has_window("main"));
  sign_in();
  auto posted = fakehub::hand_offs(hub_);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(json::parse(posted[0]).value("t", ""), "session-token-Ana");
  EXPECT_NE(text().find("Signed in (s1)."), std::string::npos) << text();
  EXPECT_EQ(eval("return document.title"), json("Team"));
  // The hand-off page is neither the last page nor did it take the way back.
  EXPECT_EQ(work::LAST_PAGE.get(),
            std::make_optional(std::pair<std::string, std::string>("Ana", kTeam + "/")));
  // The window is hidden, not closed: its page still answers, and it is one of the two windows
  // counted below.
  EXPECT_EQ(eval("return document.visibilityState", "checkin"), json("hidden"));
  EXPECT_TRUE(fs::is_directory(work::store_folder("Ana")));
  snapshot("work-window-team.png");

  // Opening again only navigates the same window through a fresh hand-off.
  agent::open_in_main(*sh_, *app_, "Team");
  // The hub's count is waited for first. The window already shows the Team page, so shows() alone
  // could pass before the second hand-off had begun.
  ASSERT_TRUE(sh_->pump_until([&] { return fakehub::hand_offs(hub_).size() == 2; }, 30s));
  EXPECT_TRUE(shows(kTeam + "/"));
  EXPECT_EQ(sh_->window_labels().size(), 2u);
}

TEST_F(WorkGui, TheCheckinWindowStaysWhileSetupIsActiveOrFailed) {
  auto progress = app_->modules->progress();
  // The item goes from registered to failed to done, with an opening after each step. The first
  // two openings leave the check-in window visible, and only the one after "done" hides it.
  progress->register_item("demo", 1);
  sign_in();
  EXPECT_EQ(eval("return document.visibilityState", "checkin"), json("visible"));
  progress->fail("demo", "no room");
  agent::open_in_main(*sh_, *app_, "Team");
  ASSERT_TRUE(sh_->pump_until([&] { return fakehub::hand_offs(hub_).size() == 2; }, 30s));
  ASSERT_TRUE(shows(kTeam + "/"));
  EXPECT_EQ(eval("return document.visibilityState", "checkin"), json("visible"));
  progress->state("demo", "done");
  agent::open_in_main(*sh_, *app_, "Team");
  EXPECT_TRUE(sh_->pump_until(
      [&] { return eval("return document.visibilityState", "checkin") == json("hidden"); }, 30s));
}

TEST_F(WorkGui, LinksAndNewWindows) {
  sign_in();
  const std::string links = kTeam + std::string(fakehub::kLinksPath);
  struct Case {
    std::string element;
    std::vector<std::string> browser;
    std::string log;  // a line that must be logged
  };
  // The same three targets are tried through the blank- and the open- elements. The http pair is
  // refused although the log names the team host itself, so a company host alone is not enough for
  // a link to pass.
  const Case cases[] = {
      {"blank-allowed", {std::string(fakehub::kAllowedLink)}, "to browser: chat.orvantis.com/"},
      {"blank-outside", {}, "new window refused: outside.example"},
      {"blank-http", {}, "new window refused: team.orvantis.com"},
      {"open-allowed", {std::string(fakehub::kAllowedLink)}, "to browser: chat.orvantis.com/"},
      {"open-outside", {}, "new window refused: outside.example"},
      {"open-http", {}, "new window refused: team.orvantis.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.element);
    ASSERT_TRUE(go(links));
    browser_.clear();
    // The capture starts after the page has loaded and is fetched before anything is asserted,
    // because gtest allows only one capture of stderr at a time and an early return would leave it
    // open.
    testing::internal::CaptureStderr();
    auto clicked = eval(fmt::format("document.getElementById('{}').click(); return 1", c.element));
    idle();
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(clicked) << (clicked ? "" : clicked.error());
    EXPECT_EQ(browser_, c.browser);
    // The added line break makes the match reach the end of the line, which shows that nothing
    // follows the host, or the host and its slash, in the log.
    EXPECT_NE(out.find(c.log + "\n"), std::string::npos) << out;
    // The window stays where it was and opened nothing.
    EXPECT_EQ(sh_->window_url("main"), links);
    EXPECT_EQ(sh_->window_labels().size(), 2u);
  }
  // Neither the outside host nor the chat app was reached from the window.
  EXPECT_FALSE(relayed("outside.example"));
  EXPECT_FALSE(relayed("chat.orvantis.com"));
  snapshot("work-window-links.png");
}

TEST_F(WorkGui, LoginGateAndPortalPagesInTheMainFrameOnly) {
  sign_in();
  // The address asked for is on the team host and only the hub's redirect leads to the portal, so
  // the case covers a redirect as well as a direct navigation.
  hub_.page("team.orvantis.com", "GET", "/to-portal",
            fakehub::Reply::redirect("https://portal.orvantis.com/news"));
  struct Case {
    std::string path;
    int logins;
    std::vector<work::Gate> gates;
    std::vector<std::string> browser;
    std::string stays;  // the page the window shows afterwards
  };
  // Where stays is "/", the window was kept on the page it had before. "/Login/" counts as the
  // login page despite its capital and its last slash, while a login page inside a frame counts
  // for nothing. The signed-out page is a gate for r=left, with "ab$c" handed on as "abc", but for
  // r=later it is a page like any other.
  const Case cases[] = {
      {"/Login/", 1, {}, {}, "/"},
      {std::string(fakehub::kToLoginPath), 1, {}, {}, "/"},
      {std::string(fakehub::kFramedLoginPath), 0, {}, {}, std::string(fakehub::kFramedLoginPath)},
      {"/os/signed-out?r=left&slug=ab$c", 0, {{"left", "abc"}}, {}, "/"},
      {"/os/signed-out?r=later", 0, {}, {}, "/os/signed-out?r=later"},
      {"/to-portal", 0, {}, {"https://portal.orvantis.com/news"}, "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(go(kTeam + "/"));
    logins_ = 0;
    gates_.clear();
    browser_.clear();
    ASSERT_TRUE(sh_->navigate("main", kTeam + c.path));
    // The window is on the Team page already, so shows() could pass before the navigation had been
    // dealt with. The idle time lets it play out first.
    idle();
    EXPECT_TRUE(shows(kTeam + c.stays)) << sh_->window_url("main").value_or("");
    EXPECT_EQ(logins_, c.logins);
    EXPECT_EQ(gates_, c.gates);
    EXPECT_EQ(browser_, c.browser);
  }
  ASSERT_TRUE(go(kTeam + std::string(fakehub::kFramedLoginPath)));
  // The frame did load the login page.
  EXPECT_FALSE(hub_.records("GET", std::string(fakehub::kLoginPath)).empty());
  snapshot("work-window-framed-login.png");
}

TEST_F(WorkGui, DownloadsAreRefused) {
  sign_in();
  const std::string links = kTeam + std::string(fakehub::kLinksPath);
  ASSERT_TRUE(go(links));
  testing::internal::CaptureStderr();
  ASSERT_TRUE(eval("document.getElementById('attachment').click(); return 1"));
  // Once the hub has served the attachment, the idle time below covers the moment at which a file
  // would be saved.
  ASSERT_TRUE(sh_->pump_until(
      [&] { return !hub_.records("GET", std::string(fakehub::kAttachmentPath)).empty(); }, 30s));
  idle();
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("work: download refused: team.orvantis.com\n"), std::string::npos) << out;
  // Nothing was saved anywhere below the home folder or the data folder.
  for (const fs::path& root : {fs::path(std::getenv("HOME")), dir_})
    for (const auto& e : fs::recursive_directory_iterator(root))
      EXPECT_EQ(e.path().filename().string().find("report"), std::string::npos) << e.path();
}

TEST_F(WorkGui, AStuckPageGivesTheErrorPageWhoseRetryIsAFreshHandOff) {
  sign_in();
  const std::string endless = kTeam + std::string(fakehub::kEndlessPath);
  const auto start = clock_.fn()();
  ASSERT_TRUE(sh_->navigate("main", endless));
  // The loading mark has to be seen before the clock moves, so that the watchdog has a running
  // load to measure.
  ASSERT_TRUE(sh_->pump_until(
      [&] {
        auto m = work::LOADED.get();
        return m["main"].loading && sh_->window_url("main") == endless;
      },
      30s));
  // Two more checks of the watchdog have seen the time.
  clock_.set(start + 25s + 999ms);
  // One read may already have been under way when the clock was set. With two more, at least one
  // check has used the new time.
  const uint64_t seen = clock_.s->reads.load();
  ASSERT_TRUE(sh_->pump_until([&] { return clock_.s->reads.load() >= seen + 2; }, 30s));
  EXPECT_EQ(sh_->window_url("main"), endless);
  // One millisecond decides: at 25.999 s the window was still on the endless page, and at 26 s it
  // goes to the error page.
  clock_.set(start + 26s);
  const std::string err = "kor://app/app.html?err=load";
  ASSERT_TRUE(sh_->pump_until(
      [&] {
        return sh_->window_url("main") == err && text().find("Try again") != std::string::npos;
      },
      30s))
      << sh_->window_url("main").value_or("");
  EXPECT_NE(text().find("ORVANTIS Team could not open"), std::string::npos);
  snapshot("work-window-error-page.png");

  // The count is taken just before the click, so exactly one more hand-off shows that the retry
  // signs in afresh.
  const size_t before = fakehub::hand_offs(hub_).size();
  ASSERT_TRUE(eval("document.querySelector('[data-action=open]').click(); return 1"));
  ASSERT_TRUE(sh_->pump_until([&] { return fakehub::hand_offs(hub_).size() == before + 1; }, 30s));
  EXPECT_TRUE(shows(kTeam + "/"));
  // The hub's page has no bridge to the agent's commands, and cannot go to the agent's pages.
  EXPECT_EQ(eval("return typeof window.__KOR_INVOKE + ' ' + typeof window.__KOR__"),
            json("undefined undefined"));
  ASSERT_TRUE(eval("location.href = 'kor://app/app.html?err=load'; return 1"));
  idle();
  EXPECT_EQ(sh_->window_url("main"), kTeam + "/");
}

TEST_F(WorkGui, ASignInReturnsToTheLastPageOnce) {
  sign_in();
  // With r=later the signed-out page opens no gate and stays in the window, so it can serve as an
  // ordinary last page.
  const std::string page = kTeam + std::string(fakehub::kSignedOutPath) + "?r=later";
  ASSERT_TRUE(go(page));
  EXPECT_EQ(work::LAST_PAGE.get()->second, page);
  // Signed out and in again: the window is rebuilt on the same person's page.
  agent::apply_view_change(*sh_, *app_, "signed_out", "signed_in");
  EXPECT_FALSE(sh_->has_window("main"));
  testing::internal::CaptureStderr();
  agent::apply_view_change(*sh_, *app_, "signed_in", "signed_out");
  ASSERT_TRUE(shows(page));
  idle();
  std::string out = testing::internal::GetCapturedStderr();
  // The log names the path only: the query "?r=later" of the page is left out.
  EXPECT_NE(out.find("main window: back to /os/signed-out\n"), std::string::npos) << out;
  // One request came from go() and one from the way back. RETURN_TO is empty afterwards, so it
  // cannot be used a second time.
  EXPECT_EQ(hub_.records("GET", std::string(fakehub::kSignedOutPath)).size(), 2u);
  EXPECT_EQ(work::RETURN_TO.get(), std::nullopt);
  EXPECT_EQ(work::LAST_PAGE.get()->second, page);

  // Another person starts at the Team page, in a store of their own, even when a way back was
  // left unused by the sign-in before (its window never reached a company page).
  put_session("Bo");
  agent::ctl(*app_)->session_slot.set(signin::load_session());
  agent::apply_view_change(*sh_, *app_, "signed_out", "signed_in");
  // Ana's page is planted as an unused way back just before Bo signs in. Bo has to land on the
  // Team page all the same.
  work::RETURN_TO.set(page);
  agent::apply_view_change(*sh_, *app_, "signed_in", "signed_out");
  ASSERT_TRUE(shows(kTeam + "/"));
  EXPECT_EQ(work::LAST_PAGE.get(),
            std::make_optional(std::pair<std::string, std::string>("Bo", kTeam + "/")));
  // The hub numbers its sessions: s1 was Ana's sign-in, s2 her return to the last page and s3 is
  // Bo's. The way back therefore goes through a hand-off too.
  EXPECT_NE(text().find("Signed in (s3)."), std::string::npos) << text();
  EXPECT_TRUE(fs::is_directory(work::store_folder("Bo")));
}

TEST_F(WorkGui, TheSignedInPhaseOpensMainAndTheTrayBringsItBack) {
  // The controller's own phase change, as a sign-in makes it.
  agent::ctl(*app_)->show(signin::kSignedIn, "");
  ASSERT_TRUE(shows(kTeam + "/"));
  ASSERT_TRUE(sh_->close_window("main"));
  // The tray is built anew for the current state before its "open" item is activated.
  agent::rebuild_tray(*sh_, *app_);
  ASSERT_TRUE(sh_->activate_tray_item("main", "open"));
  ASSERT_TRUE(sh_->pump_until([&] { return sh_->has_window("main"); }, 30s));
  EXPECT_TRUE(shows(kTeam + "/"));
  EXPECT_EQ(fakehub::hand_offs(hub_).size(), 2u);
  // Leaving the phase closes it.
  agent::ctl(*app_)->show(signin::kSignedOut, "You are signed out of this PC.");
  EXPECT_TRUE(sh_->pump_until([&] { return !sh_->has_window("main"); }, 30s));
}

TEST_F(WorkGui, ThePageCommandsOpenChatAndTeam) {
  // The commands are called from the check-in window, whose page has the bridge. There is no
  // sign_in() here, so open_chat has to make the main window itself, using the session stored by
  // SetUp.
  auto call = [&](const std::string& command) {
    return eval("return await window.__KOR_INVOKE('" + command + "')", "checkin");
  };
  EXPECT_EQ(call("open_chat"), json(nullptr));
  ASSERT_TRUE(shows("https://chat.orvantis.com/"));
  EXPECT_EQ(eval("return document.title"), json("Chat"));
  EXPECT_EQ(call("open_main_cmd"), json(nullptr));
  EXPECT_TRUE(shows(kTeam + "/"));
  // One hand-off for Chat and one for Team: changing the app in an open window takes a fresh one
  // as well.
  EXPECT_EQ(fakehub::hand_offs(hub_).size(), 2u);
}

TEST_F(WorkGui, WithoutASessionOrWithTheShellOffNoWindowOpens) {
  testing::internal::CaptureStderr();
  agent::open_in_main(*sh_, *app_, "Payroll");
  agent::ctl(*app_)->session_slot.set(std::nullopt);
  agent::open_in_main(*sh_, *app_, "Team");
  // The two causes share one message: Payroll has no address although there is a session, and Team
  // has an address but the session is gone. The comparison is exact, so nothing else may be
  // written to stderr.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "main window: no session or app address for Payroll\n"
            "main window: no session or app address for Team\n");
  EXPECT_FALSE(sh_->has_window("main"));
  EXPECT_EQ(eval("return document.visibilityState", "checkin"), json("visible"));

  put_session("Ana");
  // The session is put back so that the shell setting is the only thing left that can keep the
  // window closed.
  agent::ctl(*app_)->session_slot.set(signin::load_session());
  app_->settings.shell = false;
  agent::apply_view_change(*sh_, *app_, "signed_in", "offline");
  idle();
  EXPECT_FALSE(sh_->has_window("main"));
  EXPECT_TRUE(hub_.records("GET", std::string(fakehub::kHandOffPath)).empty());
}

TEST_F(WorkGui, AnotherPersonsWindowIsMadeAgainWithTheirOwnStore) {
  sign_in();
  ASSERT_TRUE(eval("localStorage.setItem('who', 'Ana'); return 1"));
  put_session("Bo");
  agent::ctl(*app_)->session_slot.set(signin::load_session());
  testing::internal::CaptureStderr();
  agent::open_in_main(*sh_, *app_, "Team");
  ASSERT_TRUE(sh_->pump_until([&] { return fakehub::hand_offs(hub_).size() == 2; }, 30s));
  ASSERT_TRUE(shows(kTeam + "/"));
  // The address is the same for both persons, so the name in LAST_PAGE is what shows that the new
  // window has reported its page.
  ASSERT_TRUE(sh_->pump_until([&] { return work::LAST_PAGE.get()->first == "Bo"; }, 30s));
  testing::internal::GetCapturedStderr();
  // getItem gives null for a key that does not exist, so Bo's store never held the value that
  // Ana's page wrote.
  EXPECT_EQ(eval("return localStorage.getItem('who')"), json(nullptr));
  EXPECT_EQ(json::parse(fakehub::hand_offs(hub_).back()).value("t", ""), "session-token-Bo");
  // Bo's hand-off carried none of Ana's cookies.
  EXPECT_EQ(hub_.cookies_seen("team.orvantis.com", std::string(fakehub::kHandOffPath)).back(), "");
  // And back to Ana: her own store again.
  put_session("Ana");
  agent::ctl(*app_)->session_slot.set(signin::load_session());
  agent::open_in_main(*sh_, *app_, "Team");
  ASSERT_TRUE(sh_->pump_until([&] { return fakehub::hand_offs(hub_).size() == 3; }, 30s));
  ASSERT_TRUE(shows(kTeam + "/"));
  EXPECT_EQ(eval("return localStorage.getItem('who')"), json("Ana"));
}

TEST_F(WorkGui, TheTraysCheckOutClosesTheWindowThroughOneDoor) {
  // The check-out posts to the hub, so these paths are given answers before it starts.
  hub_.on("POST", "/os/api/monitor/events", fakehub::Reply::json(200, json::object()));
  hub_.on("POST", "/os/api/agent/attendance", fakehub::Reply::json(200, json::object()));
  hub_.on("POST", "/os/api/agent/session/end", fakehub::Reply::json(200, json::object()));
  // No browser profiles to close on this PC: the profiles agent is never asked.
  onedoor::PERSONAL = true;
  agent::ctl(*app_)->show(signin::kSignedIn, "");
  ASSERT_TRUE(shows(kTeam + "/"));
  ASSERT_TRUE(eval("localStorage.setItem('draft', 'x'); return 1"));
  agent::rebuild_tray(*sh_, *app_);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(sh_->activate_tray_item("main", "checkout"));
  // This folder lies above the stores of the single persons, and the check-out has to remove it
  // whole.
  const fs::path stores = settings::data_dir() / "work-window";
  bool gone = sh_->pump_until([&] { return !sh_->has_window("main") && !fs::exists(stores); }, 60s);
  idle(500ms);
  std::string out = testing::internal::GetCapturedStderr();
  // Put back before the first ASSERT that follows, because a failed one returns from the test and
  // would leave the global set for the tests after it.
  onedoor::PERSONAL = false;
  ASSERT_TRUE(gone) << out;
  EXPECT_NE(out.find("one door: check-out -> level L1\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("not available"), std::string::npos) << out;
  EXPECT_FALSE(agent::ctl(*app_)->signed_in());
  EXPECT_FALSE(hub_.records("POST", "/os/api/monitor/events").empty());

  // The next sign-in finds nothing of what the page kept.
  put_session("Ana");
  agent::ctl(*app_)->session_slot.set(signin::load_session());
  sign_in();
  EXPECT_EQ(eval("return localStorage.getItem('draft')"), json(nullptr));
}

// One door with the real windows: at level L1 what the hub's pages kept in "main" is gone at the
// next sign-in; at level Off it is still there.
class WorkOneDoor : public WorkGui, public ::testing::WithParamInterface<onedoor::Level> {};

TEST_P(WorkOneDoor, TheWindowsCookiesFollowTheLevel) {
  // A cookie kept for an hour, beside the hand-off's session cookie.
  fakehub::Reply keep = fakehub::Reply::redirect("/");
  // Max-Age makes this cookie outlive the window, unlike the hand-off's kor_session. The pair
  // shows which part of a store is kept at each level.
  keep.headers.emplace_back("Set-Cookie", "keep=1; Max-Age=3600; Path=/; Secure; HttpOnly");
  hub_.page("team.orvantis.com", "GET", "/keep", keep);
  const auto cookies = [&] {
    return hub_.cookies_seen("team.orvantis.com", std::string(fakehub::kHandOffPath));
  };
  sign_in();
  ASSERT_EQ(cookies().back(), "");
  // go() does not fit here, because /keep redirects and the window ends on "/". The loading mark
  // is set by hand for the same reason as there: the window is on "/" already.
  work::LOADED.with([](auto& m) { m["main"].loading = true; });
  ASSERT_TRUE(sh_->navigate("main", kTeam + "/keep"));
  ASSERT_TRUE(shows(kTeam + "/"));
  // The next visit carries both.
  agent::open_in_main(*sh_, *app_, "Team");
  ASSERT_TRUE(sh_->pump_until([&] { return fakehub::hand_offs(hub_).size() == 2; }, 30s));
  ASSERT_TRUE(shows(kTeam + "/"));
  // Cookies are read from requests to the hand-off path, so what /keep has set becomes visible
  // only with this second hand-off.
  ASSERT_EQ(cookies().back(), "kor_session=s1; keep=1");
  ASSERT_TRUE(eval("localStorage.setItem('draft', 'q3 plan'); return 1"));

  auto deps = onedoor::real_deps(app_->modules, sh_.get());
  const onedoor::Level level = GetParam();
  // Takes the policy as it is and replaces the level alone with the one under test.
  deps.policy = [level] {
    auto p = onedoor::policy();
    p.level = level;
    return p;
  };
  deps.personal = [] { return true; };  // no Orbita profiles here
  bool done = false;
  testing::internal::CaptureStderr();
  // The sign-out works on windows of the shell that this thread pumps, so it runs on a thread of
  // its own while the pump below goes on. done is set by a posted call, which runs in the pump, so
  // the plain bool is not shared between threads.
  std::thread door([&] {
    onedoor::on_sign_out(false, deps);
    sh_->post([&] { done = true; });
  });
  ASSERT_TRUE(sh_->pump_until([&] { return done; }, 60s));
  door.join();
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(sh_->has_window("main"));
  EXPECT_TRUE(sh_->has_window("checkin"));
  EXPECT_EQ(out.find("not available"), std::string::npos) << out;
  // The folder of the stores is left only at Off. At L1 it is gone before the next sign-in, which
  // then has to start with an empty one.
  EXPECT_EQ(fs::exists(settings::data_dir() / "work-window"), level == onedoor::Level::Off);

  sign_in();
  const bool off = level == onedoor::Level::Off;
  EXPECT_EQ(eval("return localStorage.getItem('draft')"), off ? json("q3 plan") : json(nullptr));
  // The lasting cookie went with the store at L1 and is sent again at Off (the session cookie
  // ends with the window at any level).
  EXPECT_EQ(cookies().back(), off ? "keep=1" : "") << cookies().back();
}

// The level's name becomes the end of the test's name, where gtest accepts only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Levels, WorkOneDoor,
                         ::testing::Values(onedoor::Level::L1, onedoor::Level::Off),
                         [](const auto& info) {
                           return std::string(onedoor::level_name(info.param));
                         });

}  // namespace
