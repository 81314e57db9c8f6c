// Enrol links and invite codes on the real window shell under a private X server: the built agent
// taking links from later starts, and the setup hook's controller in this process, with a
// recording osascript on PATH that answers as the test tells it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <list>

#include "fakehub/agent.h"
#include "fakehub/fakehub.h"
#include "hub/device.h"
#include "main/agent_window_test.h"
#include "main/app.h"
#include "platform/proc/proc.h"
#include "platform/shell/instance.h"
#include "platform/testhooks.h"
#include "settings/settings.h"
#include "signin/enroll.h"
#include "signin/signin.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::slurp;
using testsupport::spit;
using Invite = fakehub::Invites::State;

namespace {

const std::string kAgent = KOR_AGENT_EXE;

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::string link_for(const std::string& code, const std::string& rest = "&tenant=acme") {
  return "orvantis-agent://enroll?code=" + code + rest;
}

// The dialogs: each call appends "---" and its arguments, one a line, to osascript.log. The
// answer comes from osascript.mode: "yes" presses "Set up", "cancel" fails as Cancel does, and
// "hold" keeps the dialog open until osascript.release exists, then answers as it says.
void fake_osascript(const fs::path& bin, const fs::path& dir) {
  spit(bin / "osascript",
       fmt::format(R"(#!/bin/sh
d='{}'
# The answer is read before the call is recorded: a test that sees the call may change the answer
# for the next one at once.
mode=$(cat "$d/osascript.mode" 2>/dev/null)
{{ echo ---; for a in "$@"; do printf '%s\n' "$a"; done; }} >> "$d/osascript.log"
if [ "$mode" = hold ]; then
  while [ ! -e "$d/osascript.release" ]; do sleep 0.02; done
  mode=$(cat "$d/osascript.release")
fi
case "$mode" in
  yes) echo 'Set up' ;;
  cancel) echo 'execution error: User canceled. (-128)' >&2; exit 1 ;;
esac
)",
                   dir.string()),
       fs::perms::owner_all);
}

class Dialogs {
 public:
  explicit Dialogs(fs::path dir) : dir_(std::move(dir)) {}
  void answer(const std::string& mode) { spit(dir_ / "osascript.mode", mode); }
  void release(const std::string& mode) {
    spit(dir_ / "osascript.release.new", mode);
    fs::rename(dir_ / "osascript.release.new", dir_ / "osascript.release");
  }
  std::string log() const { return slurp(dir_ / "osascript.log"); }
  size_t calls() const { return count(log(), "---\n"); }
  size_t asks() const { return count(log(), "\nSet up this PC\n"); }
  size_t notices() const {
    return count(log(),
                 "\nORVANTIS Team\nThis PC is already set up. To move it, ask IT to remove "
                 "it first.\n");
  }

 private:
  fs::path dir_;
};

// ---- The built agent --------------------------------------------------------------------------

class LiveLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testhooks::enabled()) GTEST_SKIP() << "needs the development test seams";
    ASSERT_TRUE(hub_.start());
    root_ = tmp_.path;
    fake_osascript(root_ / "bin", root_);
    spit(root_ / "settings.json", json{{"hub_origin", hub_.origin()},
                                       {"feed_url", hub_.origin() + "/os/api/agent/feed"},
                                       {"tenant", "acme"}}
                                      .dump());
  }
  void TearDown() override {
    children_.clear();
    hub_.stop();
  }

  proc::ChildOptions options() const {
    proc::ChildOptions opt;
    opt.env = {{"HOME", (root_ / "home").string()},
               {"KOR_DATA_DIR", (root_ / "data").string()},
               {"KOR_SETTINGS", (root_ / "settings.json").string()},
               {"KOR_STORE_FILE", (root_ / "store").string()},
               {"KOR_TEST_CA", hub_.ca_path()},
               {"KOR_TEST_RESOLVE", hub_.pin()},
               // Every other name goes to the hub's relay: nothing leaves this machine.
               {"KOR_TEST_PROXY", hub_.proxy()},
               {"PATH", (root_ / "bin").string() + ":/usr/bin:/bin"}};
    opt.cwd = root_;
    opt.out = proc::Stream::null;
    opt.err = proc::Stream::null;
    return opt;
  }
  proc::Child& start(const std::vector<std::string>& args = {}) {
    auto c = proc::Child::start(kAgent, args, options());
    if (!c) throw std::runtime_error("the agent did not start: " + c.error());
    children_.push_back(std::move(*c));
    return children_.back();
  }
  // A later start that hands its arguments over and ends with status 0.
  void hand_over(const std::string& link) {
    auto& later = start({link});
    auto status = later.wait_for(60s);
    ASSERT_TRUE(status) << "the later start still runs";
    EXPECT_EQ(status->code, 0);
  }
  // The first start holds the data folder: later starts hand over to it from now on.
  bool up() {
    return eventually([&] { return fs::exists(shell::instance_socket(root_ / "data")); }, 60s);
  }
  std::string log() const { return slurp(root_ / "data/logs/core.log"); }
  std::optional<hub::Device> stored() const {
    auto text = slurp(root_ / "store.device");
    if (text.empty()) return std::nullopt;
    return hub::parse_device(text);
  }
  size_t enrolments() const { return hub_.records("POST", "/os/api/agent/enroll").size(); }

  testsupport::TempDir tmp_;
  fs::path root_;
  fakehub::Hub hub_;
  fakehub::Agent agent_{hub_};
  Dialogs dialogs_{tmp_.path};
  std::list<proc::Child> children_;
};

}  // namespace

// Links that later starts hand over: the running agent ignores or refuses a link without a
// dialog or a request, sends nothing after Cancel, enrols after "Set up", and once set up only
// shows the notice.
TEST_F(LiveLinks, LinksFromLaterStarts) {
  agent_.invites().add("acme", "FIRST-CODE");
  agent_.invites().add("acme", "SECOND-CODE");
  auto& running = start();
  ASSERT_TRUE(up()) << log();

  // Refused or ignored: no dialog, no request. The Cancel link that follows is handled after
  // them (hand-overs reach the main thread in order), so once its dialog is seen they are done.
  dialogs_.answer("cancel");
  hand_over(link_for("FIRST-CODE", "&tenant=acme&server=https://team.orvantis.com.evil.example"));
  hand_over("orvantis-agent://Enroll?code=FIRST-CODE&tenant=acme");
  hand_over(link_for("FIRST-CODE", "&tenant=a_b"));
  hand_over(link_for("FIRST-CODE"));
  ASSERT_TRUE(eventually([&] { return dialogs_.calls() >= 1; }, 30s)) << log();
  EXPECT_EQ(dialogs_.calls(), 1u);
  EXPECT_NE(dialogs_.log().find(fmt::format("\nSet up this PC\nSet up this PC for acme ({})?\nSet "
                                            "up\nCancel\n",
                                            "team.orvantis.com")),
            std::string::npos)
      << dialogs_.log();
  EXPECT_EQ(count(log(), "enroll link refused: unexpected hub\n"), 1u) << log();

  // "Set up": the second link enrols; the one cancelled before sent nothing.
  dialogs_.answer("yes");
  hand_over(link_for("SECOND-CODE", "&tenant=acme&server=%20" + hub_.origin() + "/%20"));
  ASSERT_TRUE(eventually([&] { return stored().has_value(); }, 30s)) << log();
  EXPECT_EQ(dialogs_.asks(), 2u);
  EXPECT_EQ(enrolments(), 1u);
  EXPECT_EQ(stored()->id, "enrolled-1");
  EXPECT_EQ(agent_.invites().state("acme", "FIRST-CODE"), Invite::Valid);
  EXPECT_EQ(agent_.invites().state("acme", "SECOND-CODE"), Invite::Used);
  ASSERT_TRUE(eventually([&] {
    return log().find("enroll: this PC is set up") != std::string::npos;
  })) << log();

  // Set up: a link now shows only the notice.
  agent_.invites().add("acme", "THIRD-CODE");
  hand_over(link_for("THIRD-CODE"));
  ASSERT_TRUE(eventually([&] { return dialogs_.notices() == 1; }, 30s)) << dialogs_.log();
  EXPECT_EQ(dialogs_.asks(), 2u);
  EXPECT_EQ(enrolments(), 1u);
  EXPECT_EQ(stored()->id, "enrolled-1");

  // No code or link reached the log.
  for (const char* secret : {"FIRST-CODE", "SECOND-CODE", "THIRD-CODE", "orvantis-agent://"})
    EXPECT_EQ(log().find(secret), std::string::npos) << secret << "\n" << log();
  EXPECT_FALSE(running.try_wait());
}

// A link in the first start's own arguments enrols too.
TEST_F(LiveLinks, ALinkAtStart) {
  agent_.invites().add("acme", "START-CODE");
  dialogs_.answer("yes");
  start({link_for("START-CODE", "&tenant=acme&server=" + hub_.origin())});
  ASSERT_TRUE(eventually([&] { return stored().has_value(); }, 60s)) << log();
  EXPECT_EQ(dialogs_.asks(), 1u);
  EXPECT_EQ(agent_.invites().state("acme", "START-CODE"), Invite::Used);
  EXPECT_EQ(log().find("START-CODE"), std::string::npos) << log();
}

// ---- The setup hook's controller in this process ----------------------------------------------

namespace {

class LinkGui : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testhooks::enabled()) GTEST_SKIP() << "needs the development test seams";
    dir_ = tmp_.path;
    ASSERT_TRUE(hub_.start());
    setenv("KOR_DATA_DIR", (dir_ / "data").c_str(), 1);
    setenv("KOR_STORE_FILE", (dir_ / "store").c_str(), 1);
    setenv("KOR_TEST_CA", hub_.ca_path().c_str(), 1);
    setenv("KOR_TEST_RESOLVE", hub_.pin().c_str(), 1);
    setenv("KOR_TEST_PROXY", hub_.proxy().c_str(), 1);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    fake_osascript(dir_ / "bin", dir_);
    setenv("PATH", ((dir_ / "bin").string() + ":" + old_path_).c_str(), 1);
    hub::forget_device();
    auto cfg = settings::defaults();
    cfg.hub_origin = hub_.origin();
    cfg.tenant = "acme";
    testsupport::open_agent(cfg, app_, sh_, handle_);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(eval("return document.readyState").has_value());
  }
  void TearDown() override {
    if (!dialogs_.log().empty()) dialogs_.release("cancel");
    sh_.reset();
    hub_.stop();
    hub::forget_device();
    if (!old_path_.empty()) setenv("PATH", old_path_.c_str(), 1);
    for (const char* v :
         {"KOR_DATA_DIR", "KOR_STORE_FILE", "KOR_TEST_CA", "KOR_TEST_RESOLVE", "KOR_TEST_PROXY"})
      unsetenv(v);
  }

  Result<json> eval(const std::string& body) {
    return testsupport::page_eval(*sh_, "checkin", body);
  }
  json invoke(const std::string& command, const json& args = json::object()) {
    return testsupport::page_invoke(*sh_, command, args);
  }
  // Waits for the condition while the main loop runs.
  bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
    return sh_->pump_until(done, limit);
  }
  bool page_shows(const std::string& text) {
    return pump_until([&] {
      auto body = eval("return document.body.innerText");
      return body && body->is_string() && body->get<std::string>().find(text) != std::string::npos;
    });
  }

  testsupport::TempDir tmp_;
  fs::path dir_;
  std::string old_path_;
  fakehub::Hub hub_;
  fakehub::Agent agent_{hub_};
  Dialogs dialogs_{tmp_.path};
  std::shared_ptr<agent::App> app_;
  shell::Shell* handle_ = nullptr;
  std::unique_ptr<shell::Shell> sh_;
};

}  // namespace

// The notice of a PC already set up waits for its OK off the main thread: the page's commands
// are answered while it is open.
TEST_F(LinkGui, TheNoticeLeavesTheWindowAnswering) {
  auto key = hub_.add_new_device("dev-1");
  ASSERT_TRUE(hub::put_device({"dev-1", hub_.origin(), "acme", "Ana Lima", key.seed}));
  agent_.invites().add("acme", "SOME-CODE");
  dialogs_.answer("hold");
  agent::on_second_start(*sh_, app_, {"/x/orvantis-agent", link_for("SOME-CODE")});
  ASSERT_TRUE(pump_until([&] { return dialogs_.notices() == 1; })) << dialogs_.log();
  auto view = invoke("get_view");
  ASSERT_TRUE(view.contains("ok")) << view.dump();
  EXPECT_EQ(view["ok"]["phase"], "offline");
  EXPECT_EQ(dialogs_.calls(), 1u);
  EXPECT_FALSE(fs::exists(dir_ / "osascript.release"));  // still open
  dialogs_.release("cancel");
  EXPECT_EQ(hub_.records("POST", "/os/api/agent/enroll").size(), 0u);
}

// A link and a typed code at once: the code waits for the link's enrolment, finds the device on
// its turn and spends nothing.
TEST_F(LinkGui, ALinkAndACodeAtOnceStoreOneDeviceAndSpendOneCode) {
  agent_.invites().add("acme", "LINK-CODE");
  agent_.invites().add("acme", "TYPED-CODE");
  agent_.invites().set_delay(500ms);
  dialogs_.answer("yes");
  agent::on_second_start(*sh_, app_, {"/x/orvantis-agent", link_for("LINK-CODE")});
  ASSERT_TRUE(pump_until([&] { return hub_.records().size() >= 1; }));
  auto typed = invoke("enroll_code", {{"code", "TYPED-CODE"}});
  EXPECT_EQ(typed["ok"], signin::kEnrollRefused) << typed.dump();
  EXPECT_EQ(hub_.records("POST", "/os/api/agent/enroll").size(), 1u);
  EXPECT_EQ(agent_.invites().state("acme", "LINK-CODE"), Invite::Used);
  EXPECT_EQ(agent_.invites().state("acme", "TYPED-CODE"), Invite::Valid);
  auto device = hub::load_device();
  ASSERT_TRUE(device);
  EXPECT_EQ(device->id, "enrolled-1");
}

// The invite flow as a person goes through it: the welcome screen's code box, then the set-up
// screen.
TEST_F(LinkGui, TheInviteFlowOnThePage) {
  std::string code = agent_.invites().make("acme");
  agent::ctl(*app_)->show(signin::kNotEnrolled, "");
  ASSERT_TRUE(page_shows("I have an invite code"));
  ASSERT_TRUE(eval("document.querySelector('[data-action=\"showcode\"]').click(); return true;"));
  ASSERT_TRUE(pump_until([&] {
    auto r = eval("return !!document.querySelector('[data-box=\"code\"] input');");
    return r && *r == true;
  }));
  auto typed = eval("const i = document.querySelector('[data-box=\"code\"] input'); i.value = " +
                    json(" " + code + " ").dump() +
                    "; document.querySelector('[data-action=\"enroll\"]').click(); return true;");
  ASSERT_TRUE(typed) << typed.error();
  ASSERT_TRUE(page_shows("This PC is set up.")) << eval("return document.body.innerText")->dump();
  EXPECT_EQ(agent_.invites().state("acme", code), Invite::Used);
  ASSERT_TRUE(hub::load_device());

  if (const char* out = std::getenv("KOR_ARTIFACTS")) {
    fs::create_directories(out);
    std::optional<Result<void>> shot;
    sh_->snapshot("checkin", fs::path(out) / "enroll-invite.png",
                  [&](Result<void> r) { shot = r; });
    ASSERT_TRUE(pump_until([&] { return shot.has_value(); }));
    EXPECT_TRUE(*shot) << shot->error();
  }
}
