// Recovery codes and let-in requests: the readers as tables, and each outcome against the test
// hub over TLS.
#include <gtest/gtest.h>

#include <functional>

#include "hub/hub.h"
#include "logsafe/logsafe.h"
#include "signin/hub_fixture.h"
#include "signin/pin.h"
#include "store/store.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using signin_test::HubFixture;

// The paths and texts are spelled out again instead of shared with recover.cpp, so a change of
// wording or path there fails these tests.
const std::string kRecover = "/os/api/agent/recover";
const std::string kLetIn = "/os/api/agent/let-in";
const std::string kWrongCode = "That code is wrong or has expired. Ask HR for a new one.";
const std::string kTold = "Your head and the Owner have been told.";
const std::string kAgain = "You asked a moment ago. They have been told.";
const std::string kNotForYou =
    "Asking is not available for you right now. Please ask your head or the Owner directly.";
const std::string kCannot =
    "This PC cannot ask right now. Please ask your head or the Owner directly.";
const std::string kNoConnection = "No connection to the hub. Try again in a moment.";

// The slugs with reserved characters matter most: a raw "a&r=x" would add a second r pair to the
// query, and a raw "#" would cut the query short. The accented letter is two UTF-8 bytes and gives
// two escapes. An empty slug still yields a complete link.
TEST(LetInRules, SignedOutPage) {
  struct Case {
    std::string origin, slug, want;
  } cases[] = {
      {"https://team.orvantis.com", "acme",
       "https://team.orvantis.com/os/signed-out?slug=acme&r=no_heartbeat"},
      {"https://team.orvantis.com///", "acme",
       "https://team.orvantis.com/os/signed-out?slug=acme&r=no_heartbeat"},
      {"https://h", "a&r=x", "https://h/os/signed-out?slug=a%26r%3Dx&r=no_heartbeat"},
      {"https://h", "a#b c", "https://h/os/signed-out?slug=a%23b%20c&r=no_heartbeat"},
      {"https://h", "a+b/%?", "https://h/os/signed-out?slug=a%2Bb%2F%25%3F&r=no_heartbeat"},
      {"https://h", "Acme-1._~", "https://h/os/signed-out?slug=Acme-1._~&r=no_heartbeat"},
      {"https://h", "\xC3\xA9", "https://h/os/signed-out?slug=%C3%A9&r=no_heartbeat"},
      {"https://h", "", "https://h/os/signed-out?slug=&r=no_heartbeat"},
  };
  for (const auto& c : cases) EXPECT_EQ(signin::let_in_page(c.origin, c.slug), c.want) << c.slug;
}

// Runs a real controller against the test hub. Each test starts with dev-1 enrolled and a
// controller whose opened links are collected in links_, so a test can tell a note in the view
// from a page sent to the browser.
class RecoverFlow : public HubFixture {
 protected:
  void SetUp() override {
    HubFixture::SetUp();
    // A skip in the base SetUp only returns from that function, so it has to be checked here
    // before the enrolment is tried.
    if (IsSkipped()) return;
    device_ = enrol("dev-1");
    make_watched();
  }
  // A controller that records the links it is asked to open.
  void make_watched() {
    signin::Hooks hooks;
    hooks.on_view_change = [this] { ++changes_; };
    hooks.open_link_in_work_chrome = [this](const std::string& url) {
      // links_ is written by the hook and read by links(), so both take mu_, and links() hands out
      // a copy.
      std::lock_guard lock(mu_);
      links_.push_back(url);
    };
    ctl_ = std::make_shared<signin::Ctl>(std::move(hooks), cfg_, std::nullopt, "0.2.17", "offline",
                                         "qr");
    ctl_->pace.set(signin::Pace{20ms, 20ms, 5ms, 5ms});
  }
  std::vector<std::string> links() {
    std::lock_guard lock(mu_);
    return links_;
  }
  // block_on returns when the coroutine has finished, so the tests can read the view and the hub's
  // records straight after it.
  std::string recover(const std::string& code) { return rt::block_on(ctl_->recover(code)); }
  void ask() { rt::block_on(ctl_->gate_ask()); }
  std::string note() const { return ctl_->view().gate_ask_note; }

 public:
  // Public because the row lambdas call it through a RecoverFlow reference. A test body is a class
  // derived from the fixture and may not use protected members through a reference to its base.
  void later(int64_t secs) { set_now(now_ + secs); }

  hub::Device device_;
  std::vector<std::string> links_;
};

TEST_F(RecoverFlow, WithoutADeviceNothingIsSent) {
  hub::forget_device();
  EXPECT_EQ(recover("ABCD-EFGH"), "not enrolled");
  // recover returns before building a request, so the hub's log has to stay empty, not just lack a
  // recovery call.
  EXPECT_TRUE(hub_.records().empty());
}

TEST_F(RecoverFlow, ACodeSignsInOnce) {
  std::string code = agent_->make_recovery_code();
  ASSERT_TRUE(ctl_->signed_out.load());
  EXPECT_EQ(recover("  " + code + "\n"), "");
  // The code was typed with blanks and a newline around it. The body must hold the trimmed code
  // and nothing else.
  EXPECT_EQ(hub_.records("POST", kRecover).back().body, json({{"code", code}}).dump());
  EXPECT_TRUE(ctl_->signed_in());
  EXPECT_FALSE(ctl_->signed_out.load());
  EXPECT_EQ(ctl_->view().phase, "signed_in");
  EXPECT_TRUE(logsafe::holds_secret(code));
  // The hub counts the person as checked in, so the next pass keeps the session.
  tick();
  EXPECT_EQ(ctl_->view().phase, "signed_in");
  EXPECT_EQ(ctl_->session_slot.get()->token, agent_->tokens().back());
  // Still one token after the pass: the session came from the recovery reply and the pass didn't
  // fetch another.
  EXPECT_EQ(agent_->tokens().size(), 1u);
  // One use only.
  ctl_->drop_session();
  // This text is produced for status 410 alone, so the hub must have refused the used code with
  // that status.
  EXPECT_EQ(recover(code), kWrongCode);
  EXPECT_TRUE(agent_->faults().empty());
}

// Each row prepares the hub, types a code and checks the text returned. The rows share one
// controller, which works because a failed recovery must leave it signed out, as the end of the
// loop checks.
TEST_F(RecoverFlow, Failures) {
  fakehub::Reply drop;
  drop.drop = true;
  struct Row {
    std::string name;
    std::function<std::string(RecoverFlow&)> setup;  // gives the code to type
    std::string want;                                // "network: " only as a prefix
  } rows[] = {
      {"expired",
       [](RecoverFlow& f) {
         // The code is made with a life of 60 and the clock then moves on 120 seconds, so it has
         // run out before it is typed.
         std::string c = f.agent_->make_recovery_code(60);
         f.later(120);
         return c;
       },
       kWrongCode},
      {"unknown", [](RecoverFlow&) { return std::string("ZZZZ-ZZZZ"); }, kWrongCode},
      {"empty", [](RecoverFlow&) { return std::string("   "); }, "http 400: malformed_code"},
      {"malformed", [](RecoverFlow&) { return std::string("a b!"); }, "http 400: malformed_code"},
      {"no session in the reply",
       [](RecoverFlow& f) {
         // A 200 without a session object: accept finds no token and returns early, and recover
         // reports the missing session.
         f.hub_.once("POST", kRecover, fakehub::Reply::json(200, {{"ok", true}}));
         return std::string("ABCD-EFGH");
       },
       "The hub did not return a session. Try again."},
      {"device pending",
       [](RecoverFlow& f) {
         // A pending device is shown by its bare name, unlike the malformed code above, which
         // keeps its "http 400: " prefix.
         f.hub_.once("POST", kRecover, fakehub::Reply::json(403, {{"error", "device_pending"}}));
         return std::string("ABCD-EFGH");
       },
       "device_pending"},
      {"unreachable",
       [drop](RecoverFlow& f) {
         f.hub_.once("POST", kRecover, drop);
         return std::string("ABCD-EFGH");
       },
       "network: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Cleared for each row, so the count of one below proves that this row sent its code exactly
    // once, without a retry.
    hub_.clear_records();
    std::string code = row.setup(*this);
    std::string got = recover(code);
    if (row.want == "network: ") {
      // What follows the prefix describes the transport error and may vary, so it isn't compared.
      EXPECT_TRUE(got.starts_with("network: ")) << got;
    } else {
      EXPECT_EQ(got, row.want);
    }
    EXPECT_EQ(count("POST", kRecover), 1u);
    EXPECT_FALSE(ctl_->signed_in());
    EXPECT_TRUE(ctl_->signed_out.load());
  }
  // The last row's request was dropped without an answer, yet it is still in the hub's records.
  EXPECT_EQ(json::parse(hub_.records("POST", kRecover).back().body)["code"], "ABCD-EFGH");
  // A revoked PC is told so.
  agent_->revoke("dev-1");
  EXPECT_EQ(recover("ABCD-EFGH"), "revoked");
  EXPECT_TRUE(agent_->faults().empty());
}

// Covers both outcomes of gate_ask: a row with a note expects that text and no new link, and a row
// with an empty note expects one new link and no text. The row order matters, because "asked
// again" sets nothing up and relies on the request made by the row before it.
TEST_F(RecoverFlow, LetInAnswers) {
  fakehub::Reply drop;
  drop.drop = true;
  using LetIn = fakehub::Agent::LetIn;
  auto script = [](fakehub::Reply r) {
    // The reply is captured by value, since the returned setup runs later, when the parameter r is
    // gone.
    return [r](RecoverFlow& f) { f.hub_.once("POST", kLetIn, r); };
  };
  // The error name "x" has no meaning to the client, so these rows are decided by the status
  // alone.
  auto status = [](int s) { return fakehub::Reply::json(s, {{"error", "x"}}); };
  // No gate hit is pending in this test, so the slug falls back to the tenant.
  const std::string web = hub_.origin() + "/os/signed-out?slug=acme&r=no_heartbeat";
  struct Row {
    std::string name;
    std::function<void(RecoverFlow&)> setup;
    std::string note;  // "" : the web page opens instead
  } rows[] = {
      {"asked", [](RecoverFlow& f) { f.agent_->answer_let_in(LetIn::Asked); }, kTold},
      {"asked again", [](RecoverFlow&) {}, kAgain},
      {"asked twice by the hub", script(fakehub::Reply::json(200, {{"result", "asked"}})), kTold},
      {"not available", [](RecoverFlow& f) { f.agent_->answer_let_in(LetIn::NotAvailable); },
       kNotForYou},
      {"no such service", [](RecoverFlow& f) { f.agent_->answer_let_in(LetIn::Missing); }, ""},
      {"405", script(status(405)), ""},
      {"501", script(status(501)), ""},
      {"unknown result", script(fakehub::Reply::json(200, {{"result", "maybe"}})), ""},
      {"result not text", script(fakehub::Reply::json(200, {{"result", 7}})), ""},
      {"no result", script(fakehub::Reply::json(200, json::object())), ""},
      {"device pending", script(fakehub::Reply::json(403, {{"error", "device_pending"}})), kCannot},
      {"revoked", script(fakehub::Reply::json(401, {{"error", "revoked"}})), kCannot},
      {"401", script(status(401)), kCannot},
      {"403", script(status(403)), kCannot},
      {"500", script(status(500)), kNoConnection},
      {"409", script(status(409)), kNoConnection},
      {"unreachable", script(drop), kNoConnection},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    hub_.clear_records();
    // Opening the web page doesn't touch the note, so a text left by the previous row would fail
    // the rows that expect none.
    ctl_->view_slot.with([](signin::View& v) { v.gate_ask_note.clear(); });
    // Links pile up over the rows, so each row is judged by how many it adds.
    size_t links_before = links().size();
    row.setup(*this);
    ask();
    auto sent = hub_.records("POST", kLetIn);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, "{}");
    EXPECT_EQ(note(), row.note);
    auto opened = links();
    if (row.note.empty()) {
      ASSERT_EQ(opened.size(), links_before + 1);
      EXPECT_EQ(opened.back(), web);
    } else {
      EXPECT_EQ(opened.size(), links_before);
    }
  }
  EXPECT_TRUE(agent_->faults().empty());
}

// The web page names the company of the pending gate hit, else the tenant; the origin loses its
// trailing slashes; and a PC without a device goes there at once.
TEST_F(RecoverFlow, LetInWebPage) {
  agent_->answer_let_in(fakehub::Agent::LetIn::Missing);
  cfg_.hub_origin = "https://team.orvantis.com//";
  // A new controller is made after the origin changes. hub::call is given just the stored device,
  // so the changed origin shapes the web link while the request still goes to the test hub.
  make_watched();
  // The blank, the "&" and the "#" in this note must come out escaped in the first link below.
  ctl_->gate_hit("no_heartbeat", "north & co#1", false);
  ask();
  ctl_->gate_clear();
  // A hit with an empty note behaves like no hit: the second link names the tenant.
  ctl_->gate_hit("no_heartbeat", "", false);
  ask();
  hub::forget_device();
  hub_.clear_records();
  ask();
  EXPECT_TRUE(hub_.records().empty());
  EXPECT_EQ(links(),
            (std::vector<std::string>{
                "https://team.orvantis.com/os/signed-out?slug=north%20%26%20co%231&r=no_heartbeat",
                "https://team.orvantis.com/os/signed-out?slug=acme&r=no_heartbeat",
                "https://team.orvantis.com/os/signed-out?slug=acme&r=no_heartbeat"}));
  EXPECT_EQ(note(), "");
}

}  // namespace
