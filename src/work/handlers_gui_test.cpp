// The work window's handlers on the real window shell (the hooks they call are posted to its main
// thread): the navigation rules, new windows, page loads with the way back and the last page,
// and the load watchdog's check on a clock the test moves.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "support/test_clock.h"
#include "work/work.h"

using namespace std::chrono_literals;

namespace {

// Records what the hooks were called with, in order, so that a case can compare whole lists: an
// extra call fails it just as a missing one does.
struct Calls {
  int logins = 0;
  std::vector<work::Gate> gates;
  std::vector<std::string> browser;
};

// Runs the handlers against a real shell with recording hooks. The hooks, TIMING, LAST_PAGE and
// RETURN_TO are globals of the work namespace, so SetUp gives them known values and TearDown takes
// out whatever points back into this object.
class WorkHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::Config c;
    // No asset exists for this shell: each lookup gets nullopt.
    c.assets = [](std::string_view) { return std::nullopt; };
    auto made = shell::Shell::create(std::move(c));
    // A failure here leaves SetUp before any hook is installed; gtest then skips the test body but
    // still runs TearDown, which therefore has to cope with an empty sh_.
    ASSERT_TRUE(made) << made.error();
    sh_ = std::move(*made);
    work::ON_LOGIN = [this] { ++calls_.logins; };
    work::ON_GATE = [this](const std::string& r, const std::string& n) {
      calls_.gates.push_back({r, n});
    };
    work::TO_BROWSER = [this](const std::string& u) { calls_.browser.push_back(u); };
    // The page load test leaves a last page behind, and a leftover way back would redirect the
    // first company page that another test finishes.
    work::LAST_PAGE.set(std::nullopt);
    work::RETURN_TO.set(std::nullopt);
    // Page ages are measured through now, so they depend on clock_.set and not on how long the
    // test really takes.
    work::TIMING.set({.now = clock_.fn(), .period = 50ms});
    cfg_.role = "staff";
    cfg_.allow["staff"] = {"*.orvantis.com"};
  }
  void TearDown() override {
    // Called while sh_ still exists; the shell itself goes last.
    work::forget_shell();
    // The hooks capture this, so they must not stay installed once the fixture is gone.
    work::ON_LOGIN = nullptr;
    work::ON_GATE = nullptr;
    work::TO_BROWSER = nullptr;
    // The now function came from clock_, which dies with the fixture, so the defaults are put
    // back.
    work::TIMING.set({});
    sh_.reset();
  }
  // Lets the posted hooks run.
  void settle() {
    // Relies on posted work running in the order it was posted: once this task has run, the hooks
    // posted before it have run too. Without that wait the checks on calls_ could come too early.
    bool done = false;
    sh_->post([&] { done = true; });
    ASSERT_TRUE(sh_->pump_until([&] { return done; }, 10s));
  }

  std::unique_ptr<shell::Shell> sh_;
  settings::WorkCfg cfg_;
  Calls calls_;
  testsupport::TestClock clock_;
};

// Each row is one navigation, judged by its return value, its log line and the hooks it sets off.
// A refusal can still have an effect, such as a login request or a link handed to the browser, so
// the return value alone would not tell the rules apart.
TEST_F(WorkHandlers, NavigationRules) {
  // The last three fields have defaults, so a row that ends after log also claims that no hook is
  // called.
  struct Case {
    const char* label;
    bool main_frame;
    std::string url;
    bool allowed;
    std::string log;  // the one line logged, or empty
    int logins = 0;
    std::vector<work::Gate> gates = {};
    std::vector<std::string> browser = {};
  };
  const std::string kOpen = "kor-open://x/?u=";
  const Case cases[] = {
      {"main", true, "https://team.orvantis.com/os/home", true, ""},
      {"main", true, "https://team.orvantis.com/Login/", false,
       "main window: login page stopped (team.orvantis.com/Login/)", 1},
      {"main", false, "https://team.orvantis.com/Login/", true, ""},
      {"other", true, "https://team.orvantis.com/login", true, ""},
      {"main",
       true,
       "https://team.orvantis.com/os/signed-out?r=left&slug=ab$c",
       false,
       "main window: work gate page stopped (reason left)",
       0,
       {{"left", "abc"}}},
      {"main",
       true,
       "https://team.orvantis.com/os/signed-out?r=LEFT",
       false,
       "main window: work gate page stopped (reason left)",
       0,
       {{"left", ""}}},
      {"main",
       true,
       "https://team.orvantis.com/os/signed-out",
       false,
       "main window: work gate page stopped (reason no_heartbeat)",
       0,
       {{"no_heartbeat", ""}}},
      {"main", true, "https://team.orvantis.com/os/signed-out?r=nope", true, ""},
      {"main", false, "https://team.orvantis.com/os/signed-out?r=left", true, ""},
      {"main",
       true,
       "https://portal.orvantis.com/news?id=3",
       false,
       "main window: Portal link goes to the browser",
       0,
       {},
       {"https://portal.orvantis.com/news?id=3"}},
      {"main", true, "https://portal.orvantis.com/login", false,
       "main window: login page stopped (portal.orvantis.com/login)", 1},
      {"main", true, "https://portal.orvantis.com/api/me", true, ""},
      {"main", true, "https://portal.orvantis.com/.well-known/x", true, ""},
      {"main", true, "https://portal.orvantis.com/oauth2/cb", true, ""},
      {"main", false, "https://portal.orvantis.com/news", true, ""},
      {"main",
       true,
       kOpen + "https%3A%2F%2Fchat.orvantis.com%2Fa%3Fb%3D1",
       false,
       "to browser: chat.orvantis.com/a",
       0,
       {},
       {"https://chat.orvantis.com/a?b=1"}},
      {"main",
       false,
       kOpen + "https%3A%2F%2Fchat.orvantis.com%2Fa",
       false,
       "to browser: chat.orvantis.com/a",
       0,
       {},
       {"https://chat.orvantis.com/a"}},
      {"main",
       true,
       kOpen + "https%3A%2F%2Fa.orvantis.com%2F&u=https%3A%2F%2Fevil.com%2F",
       false,
       "to browser: a.orvantis.com/",
       0,
       {},
       {"https://a.orvantis.com/"}},
      {"main", true, "kor-open://x/?v=https%3A%2F%2Fchat.orvantis.com%2F", false, ""},
      {"main", true, "kor-open://x/", false, ""},
      {"main", true, kOpen + "not%20a%20url", false, ""},
      {"main", true, kOpen + "https%3A%2F%2Fevil.com%2Fx", false, "new window refused: evil.com"},
      {"main", true, kOpen + "http%3A%2F%2Fchat.orvantis.com%2F", false,
       "new window refused: chat.orvantis.com"},
      {"main", true, kOpen + "https%3A%2F%2Forvantis.com%40evil.com%2F", false,
       "new window refused: evil.com"},
      {"main", true, kOpen + "mailto%3Aa%40b.c", false, "new window refused: ?"},
      {"main", true, "https://evil.com/", false, "work: blocked navigation to evil.com"},
      {"main", false, "https://evil.com/", false, "work: blocked navigation to evil.com"},
      {"main", true, "https://orvantis.com@evil.com/", false,
       "work: blocked navigation to evil.com"},
      {"main", true, "https://evil.com\\@orvantis.com/", false,
       "work: blocked navigation to evil.com"},
      {"main", true, "http://team.orvantis.com/", false,
       "work: blocked navigation to team.orvantis.com"},
      {"main", true, "http://localhost:9/", false, "work: blocked navigation to localhost"},
      {"main", true, "data:text/html,hi", false, "work: blocked navigation to ?"},
      {"main", true, "blob:https://team.orvantis.com/1", false, "work: blocked navigation to ?"},
      {"main", true, "file:///etc/passwd", false, "work: blocked navigation to ?"},
      // A page of the window never reaches the agent's own pages by itself.
      {"main", true, "kor://app/app.html?err=load", false, "work: blocked navigation to app"},
      {"main", false, "kor://app/app.html", false, "work: blocked navigation to app"},
      {"main", true, "about:blank", true, ""},
      {"main", false, "about:srcdoc", true, ""},
      {"main", true, "::", false, "work: blocked navigation to ?"},
  };
  for (const auto& c : cases) {
    // The rows share one fixture, so calls recorded for the previous row have to go first.
    calls_ = {};
    // The capture spans the handler and the posted hooks, so a line logged by either is compared.
    testing::internal::CaptureStderr();
    // The verdict is returned at once, while the hooks arrive only through settle() below.
    bool allowed =
        work::on_navigation(*sh_, c.label, cfg_, {.url = c.url, .main_frame = c.main_frame});
    settle();
    std::string out = testing::internal::GetCapturedStderr();
    // Names the row in a failure of any check below, up to the end of this pass of the loop.
    SCOPED_TRACE(c.url + (c.main_frame ? " (main frame)" : " (frame)") + " in " + c.label);
    EXPECT_EQ(allowed, c.allowed);
    // Compares the complete output, so a second line fails the row as well.
    EXPECT_EQ(out, c.log.empty() ? "" : c.log + "\n");
    EXPECT_EQ(calls_.logins, c.logins);
    EXPECT_EQ(calls_.gates, c.gates);
    EXPECT_EQ(calls_.browser, c.browser);
  }
}

// The outcome shows only in the log and the browser list. Allowed https is handed over without a
// log line. The new-window rule is stricter than the navigation rule: about:blank may be navigated
// to, yet it is refused here. It has no host, so the log shows "?", as it does for the empty URL.
TEST_F(WorkHandlers, NewWindowsAreRefusedAndAllowedHttpsGoesToTheBrowser) {
  struct Case {
    std::string url;
    std::string log;
    std::vector<std::string> browser;
  };
  const Case cases[] = {
      {"https://chat.orvantis.com/x", "", {"https://chat.orvantis.com/x"}},
      {"https://evil.com/x", "new window refused: evil.com\n", {}},
      {"http://chat.orvantis.com/x", "new window refused: chat.orvantis.com\n", {}},
      {"about:blank", "new window refused: ?\n", {}},
      {"", "new window refused: ?\n", {}},
  };
  for (const auto& c : cases) {
    calls_ = {};
    testing::internal::CaptureStderr();
    work::on_new_window(*sh_, cfg_, c.url);
    settle();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log) << c.url;
    EXPECT_EQ(calls_.browser, c.browser) << c.url;
  }
}

// The steps build on one another through RETURN_TO and LAST_PAGE, so their order matters: each
// expectation depends on what the loads before it took or left.
TEST_F(WorkHandlers, PageLoadsFollowTheWayBackOnceAndKeepTheLastPage) {
  using shell::LoadEvent;
  // Reports one load event for the person "Ana" and returns everything logged, including by posted
  // work.
  auto load = [&](const std::string& label, LoadEvent e, const std::string& url) {
    testing::internal::CaptureStderr();
    work::on_page_load(*sh_, label, "Ana", e, url);
    settle();
    return testing::internal::GetCapturedStderr();
  };
  using Page = std::optional<std::pair<std::string, std::string>>;

  // The query is part of the way back and has to survive until the page is recorded further down.
  work::RETURN_TO.set("https://team.orvantis.com/os/people?team=7");
  // The hand-off page keeps both: its token is still to be used.
  EXPECT_EQ(load("main", LoadEvent::finished,
                 "https://team.orvantis.com/os/auth/device?next=x#token=secret"),
            "window main: load Finished team.orvantis.com/os/auth/device\n");
  EXPECT_EQ(work::LAST_PAGE.get(), Page());
  EXPECT_TRUE(work::RETURN_TO.get());
  // Loads elsewhere do not take it either.
  load("main", LoadEvent::started, "https://team.orvantis.com/os/home");
  // With the started event above, these calls each miss one condition for taking the way back: the
  // event, the window label, a page that is not a login page, and a company host.
  load("other", LoadEvent::finished, "https://team.orvantis.com/os/home");
  load("main", LoadEvent::finished, "https://team.orvantis.com/login");
  load("main", LoadEvent::finished, "https://evil.com/os/home");
  EXPECT_TRUE(work::RETURN_TO.get());
  EXPECT_EQ(work::LAST_PAGE.get(), Page());

  // The first company page that finishes sends the window back, once.
  EXPECT_EQ(load("main", LoadEvent::finished, "https://team.orvantis.com/os/home#top"),
            "main window: back to /os/people\n"
            "window main: load Finished team.orvantis.com/os/home\n");
  // Taken when the window is sent back; if it stayed, the next finished page could be redirected
  // again.
  EXPECT_EQ(work::RETURN_TO.get(), std::nullopt);
  // The page being left is not recorded, since the window is already on its way to another one.
  EXPECT_EQ(work::LAST_PAGE.get(), Page());
  EXPECT_EQ(load("main", LoadEvent::finished, "https://team.orvantis.com/os/people?team=7#a"),
            "window main: load Finished team.orvantis.com/os/people\n");
  // The stored URL keeps "?team=7" and drops "#a"; the log line shows neither.
  EXPECT_EQ(work::LAST_PAGE.get(), Page({"Ana", "https://team.orvantis.com/os/people?team=7"}));

  // The way back that is this very page (fragment aside) is simply taken up.
  work::RETURN_TO.set("https://chat.orvantis.com/c/1#x");
  // RETURN_TO ends in "#x" and the loaded page has no fragment. They compare equal without it, so
  // no "back to" line appears and the page is recorded straight away.
  EXPECT_EQ(load("main", LoadEvent::finished, "https://chat.orvantis.com/c/1"),
            "window main: load Finished chat.orvantis.com/c/1\n");
  EXPECT_EQ(work::RETURN_TO.get(), std::nullopt);
  EXPECT_EQ(work::LAST_PAGE.get(), Page({"Ana", "https://chat.orvantis.com/c/1"}));
  // Another query is another page.
  work::RETURN_TO.set("https://chat.orvantis.com/c/1?q=2");
  // Here q=2 and q=1 differ, so the window is sent back, although the log names the same path for
  // both.
  EXPECT_EQ(load("main", LoadEvent::finished, "https://chat.orvantis.com/c/1?q=1"),
            "main window: back to /c/1\nwindow main: load Finished chat.orvantis.com/c/1\n");

  // The agent's own page is logged as host and path, again without its query.
  EXPECT_EQ(load("main", LoadEvent::started, "kor://app/app.html?err=load"),
            "window main: load Started app/app.html\n");
  // An about URL has no host: the log puts "local" in its place and the path "blank" follows
  // directly.
  EXPECT_EQ(load("main", LoadEvent::started, "about:blank"),
            "window main: load Started localblank\n");
}

// Drives watchdog_check by hand at chosen times, then follows the pass it leaves for the error
// page. The clock moves only between calls, so the limit can be tested to the millisecond.
TEST_F(WorkHandlers, TheWatchdogReplacesAPageStillLoadingAfter25WholeSeconds) {
  using shell::LoadEvent;
  const auto t0 = work::Clock::time_point(100s);
  clock_.set(t0);
  testing::internal::CaptureStderr();
  work::on_page_load(*sh_, "w", "", LoadEvent::started, "https://team.orvantis.com/slow");
  // A second start (a redirect) keeps the first one's time.
  clock_.set(t0 + 10s);
  // If this start reset the time, the check at t0 + 26 s would see a load only 16 s old and leave
  // it alone.
  work::on_page_load(*sh_, "w", "", LoadEvent::started, "https://team.orvantis.com/slower");
  // Age counts in whole seconds and has to exceed 25: 25.999 s counts as 25 and the page stays,
  // while 26 s is too long.
  clock_.set(t0 + 25s + 999ms);
  work::watchdog_check(*sh_, "w");
  EXPECT_TRUE(work::LOADED.get().at("w").loading);
  clock_.set(t0 + 26s);
  work::watchdog_check(*sh_, "w");
  auto state = work::LOADED.get().at("w");
  EXPECT_FALSE(state.loading);
  // The record is stamped with the time of the check that gave up, not with the start of the load.
  EXPECT_EQ(state.at, t0 + 26s);
  // The record no longer says loading, so this check stays silent; the expected output has a
  // single "still loading" line.
  work::watchdog_check(*sh_, "w");
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out,
            "window w: load Started team.orvantis.com/slow\n"
            "window w: load Started team.orvantis.com/slower\n"
            "window w: still loading after 25 s, showing the error page\n");
  // The error page the watchdog sent the window to is let in once, and only in the main frame's
  // second ask.
  settings::WorkCfg none;
  // The navigation rules refuse this URL otherwise, so an allowed ask below can only come from the
  // watchdog's pass. The empty settings add no host of their own.
  const std::string err = "kor://app/app.html?err=load";
  testing::internal::CaptureStderr();
  // The order of these four asks matters. The pass belongs to "w", so "other" is refused. The
  // frame's ask does not use it up; the main frame's first ask does, and its next one is refused.
  // The two refusals are the two log lines expected below.
  EXPECT_FALSE(work::on_navigation(*sh_, "other", none, {.url = err, .main_frame = true}));
  EXPECT_TRUE(work::on_navigation(*sh_, "w", none, {.url = err, .main_frame = false}));
  EXPECT_TRUE(work::on_navigation(*sh_, "w", none, {.url = err, .main_frame = true}));
  EXPECT_FALSE(work::on_navigation(*sh_, "w", none, {.url = err, .main_frame = true}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "work: blocked navigation to app\nwork: blocked navigation to app\n");

  // A page that finished is never touched.
  clock_.set(t0 + 30s);
  testing::internal::CaptureStderr();
  work::on_page_load(*sh_, "w", "", LoadEvent::started, "https://team.orvantis.com/a");
  work::on_page_load(*sh_, "w", "", LoadEvent::finished, "https://team.orvantis.com/a");
  // The load started at t0 + 30 s, so its age would be 270 s, far past the limit; the finished
  // event alone keeps the watchdog quiet.
  clock_.set(t0 + 300s);
  work::watchdog_check(*sh_, "w");
  // A label with no load on record adds no log line.
  work::watchdog_check(*sh_, "unknown");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "window w: load Started team.orvantis.com/a\n"
            "window w: load Finished team.orvantis.com/a\n");
  EXPECT_FALSE(work::LOADED.get().at("w").loading);
}

}  // namespace
