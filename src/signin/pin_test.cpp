// PIN sign-in and the office-network claim: the reply readers as tables, and whole flows against
// the test hub over TLS, which checks every request's shape and verifies the PIN proof with the
// device's key.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "hub/hub.h"
#include "logsafe/logsafe.h"
#include "signin/hub_fixture.h"
#include "signin/pin.h"
#include "store/store.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using signin_test::HubFixture;

const std::string kTail = "Scan the QR with your phone instead.";
const std::string kNoHub = "Could not reach the ORVANTIS hub. Try again.";
const std::string kNotNow = "PIN sign-in is not available right now. " + kTail;
const std::string kNotHere = "PIN sign-in is not available on this PC. " + kTail;
const std::string kSetFirst = "Set your PIN in the ORVANTIS Team app first.";
const std::string kLocked = "PIN locked. Use your phone, or ask your head or HR.";
const std::string kChallenge = "/os/api/agent/pin/challenge";
const std::string kCheck = "/os/api/agent/pin/check";
const std::string kSession = "/os/api/agent/session";
const std::string kClaim = "/os/api/agent/signin/claim";

// ---- Readers -----------------------------------------------------------------------------------

TEST(PinRules, OnlySixAsciiDigitsArePins) {
  std::pair<std::string, std::optional<std::string>> cases[] = {
      {"123456", "123456"},
      {" 123456 ", "123456"},
      {"\t012345\n", "012345"},
      {"12345", std::nullopt},
      {"1234567", std::nullopt},
      {"12a456", std::nullopt},
      {"\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4\xD9\xA5\xD9\xA6", std::nullopt},  // Arabic-Indic digits
      {"12 456", std::nullopt},
      {"", std::nullopt},
      {"      ", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(signin::pin_digits(in), want) << in;
}

TEST(PinRules, ProofText) {
  EXPECT_EQ(signin::pin_proof_text("p1", "d1", "n1"), "ko-pin.v1.p1.d1.pc_signin.n1");
  EXPECT_EQ(signin::pin_proof_text("p1", "d1", ""), "ko-pin.v1.p1.d1.pc_signin.");
}

TEST(PinRules, RepliesRead) {
  EXPECT_TRUE(signin::reply_ok(json::parse(R"({"ok":true})")));
  for (const char* no :
       {R"({"ok":"true"})", R"({"ok":1})", R"({"ok":false})", "{}", "[true]", "null", R"("ok")"})
    EXPECT_FALSE(signin::reply_ok(json::parse(no))) << no;
  EXPECT_EQ(signin::nonce_of(json::parse(R"({"ok":true,"nonce":"n1"})")), "n1");
  EXPECT_EQ(signin::nonce_of(json::parse(R"({"ok":true,"nonce":7})")), "");
  EXPECT_EQ(signin::nonce_of(json::parse(R"({"ok":true})")), "");
  EXPECT_EQ(signin::person_id_of(json::parse(R"({"person":{"id":"p-9","name":"A"}})")), "p-9");
  EXPECT_EQ(signin::person_id_of(json::parse(R"({"person":{"id":9}})")), "");
  EXPECT_EQ(signin::person_id_of(json::parse(R"({"person":"p-9"})")), "");
}

TEST(PinRules, Refusals) {
  std::pair<std::string, std::string> cases[] = {
      {R"({"ok":false,"reason":"wrong","triesLeft":2})", "Wrong PIN. 2 tries left."},
      {R"({"ok":false,"reason":"wrong"})", "Wrong PIN. 0 tries left."},
      {R"({"ok":false,"reason":"wrong","triesLeft":-1})", "Wrong PIN. 0 tries left."},
      {R"({"ok":false,"reason":"wrong","triesLeft":"2"})", "Wrong PIN. 0 tries left."},
      {R"({"ok":false,"reason":"wrong","triesLeft":2.5})", "Wrong PIN. 0 tries left."},
      {R"({"ok":false,"reason":"wrong","triesLeft":0})", "Wrong PIN. 0 tries left."},
      {R"({"ok":false,"reason":"locked","triesLeft":0})", kLocked},
      {R"({"ok":false,"reason":"not_set"})", kSetFirst},
      {R"({"ok":false,"reason":"set_new"})", kSetFirst},
      {R"({"ok":false,"reason":"waiting","waitSec":45})", "Try again in 45 s."},
      {R"({"ok":false,"reason":"waiting"})", "Try again in 30 s."},
      {R"({"ok":false,"reason":"waiting","waitSec":-3})", "Try again in 30 s."},
      {R"({"ok":false,"reason":"waiting","waitSec":"5"})", "Try again in 30 s."},
      {R"({"ok":false,"reason":"outside_office"})",
       "PIN sign-in works only on the office network. Scan the QR with your phone."},
      {R"({"ok":false,"reason":"maybe"})", kNotNow},
      {R"({"ok":false,"reason":42})", kNotNow},
      {R"({"ok":"true"})", kNotNow},
      {"null", kNotNow},  // a reply that was not JSON
      {R"(["wrong"])", kNotNow},
  };
  for (const auto& [reply, want] : cases)
    EXPECT_EQ(signin::pin_refusal(json::parse(reply)), want) << reply;
}

TEST(PinRules, ApprovedText) {
  EXPECT_EQ(signin::claim_approved_text(json::parse(R"({"approvedBy":{"name":"Bo Head"}})")),
            "Approved by Bo Head. Signing you in\u2026");
  const std::string linked = "This PC is now linked to your account. Signing you in\u2026";
  for (const char* r :
       {R"({"approvedBy":{"name":"\u0001\u0002\u007f\u0085"}})", R"({"approvedBy":{"name":""}})",
        R"({"approvedBy":{"name":7}})", R"({"approvedBy":"Bo"})", "{}", "null"})
    EXPECT_EQ(signin::claim_approved_text(json::parse(r)), linked) << r;
  EXPECT_EQ(signin::claim_approved_text(json{{"approvedBy", {{"name", std::string(80, 'x')}}}}),
            "Approved by " + std::string(60, 'x') + ". Signing you in\u2026");
  EXPECT_EQ(signin::asked_name("Bo Head (Head)"), "Bo Head");
  EXPECT_EQ(signin::asked_name("Bo Head"), "Bo Head");
  EXPECT_EQ(signin::asked_name("Bo (x) (y)"), "Bo");
  EXPECT_EQ(signin::asked_name(""), "");
}

// ---- Flows against the test hub ----------------------------------------------------------------

class PinFlow : public HubFixture {
 protected:
  void SetUp() override {
    HubFixture::SetUp();
    if (IsSkipped()) return;
    device_ = enrol("dev-1");
    make();
    signin::PERSON_ID.set("p-1");
  }
  // A new hub side (standing answers, PINs, scripts and records all fresh), a new controller.
  void reset() {
    hub_.clear_scripts();
    hub_.clear_records();
    agent_ = std::make_unique<fakehub::Agent>(hub_);
    hub::put_device(device_);
    store::del("session");
    make();
    signin::PERSON_ID.set("p-1");
  }
  std::string pin(const std::string& typed) { return rt::block_on(ctl_->pin_signin(typed)); }

  hub::Device device_;
};

TEST_F(PinFlow, MalformedPinsSendNothing) {
  agent_->set_pin("p-1", "123456");
  for (const char* typed : {"12345", "1234567", "12a456",
                            "\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4\xD9\xA5\xD9\xA6", "12 456", ""})
    EXPECT_EQ(pin(typed), "Enter your 6-digit PIN.") << typed;
  EXPECT_TRUE(hub_.records().empty());
}

TEST_F(PinFlow, NoDeviceNoRequest) {
  hub::forget_device();
  EXPECT_EQ(pin("123456"), "This PC is not set up yet.");
  EXPECT_TRUE(hub_.records().empty());
}

// One try per hub state: the answer, whether the person is now signed in, and how many
// challenges and checks were sent (never more than one of each).
TEST_F(PinFlow, HubStatesAndAnswers) {
  using Setup = std::function<void(PinFlow&)>;
  auto script = [](std::string path, fakehub::Reply r) {
    return [path, r](PinFlow& f) {
      f.agent_->set_pin("p-1", "246810");
      f.hub_.once("POST", path, r);
    };
  };
  auto text200 = [](std::string body) {
    fakehub::Reply r;
    r.body = std::move(body);
    r.content_type = "text/html";
    return r;
  };
  fakehub::Reply drop;
  drop.drop = true;
  struct Row {
    std::string name;
    Setup setup;
    std::string want;
    size_t challenges, checks;
    bool signed_in = false;
  } rows[] = {
      {"right PIN", [](PinFlow& f) { f.agent_->set_pin("p-1", "246810"); }, "", 1, 1, true},
      {"wrong PIN", [](PinFlow& f) { f.agent_->set_pin("p-1", "999999"); },
       "Wrong PIN. 2 tries left.", 1, 1},
      {"no PIN yet", [](PinFlow& f) { f.agent_->clear_pin("p-1", "not_set"); }, kSetFirst, 1, 1},
      {"a new PIN to set", [](PinFlow& f) { f.agent_->clear_pin("p-1", "set_new"); }, kSetFirst, 1,
       1},
      {"a wait",
       [](PinFlow& f) {
         f.agent_->set_pin("p-1", "246810");
         f.agent_->pin_wait("p-1", 45);
       },
       "Try again in 45 s.", 1, 1},
      {"outside the office",
       [](PinFlow& f) {
         f.agent_->set_pin("p-1", "246810");
         f.agent_->pin_outside_office(true);
       },
       "PIN sign-in works only on the office network. Scan the QR with your phone.", 1, 1},
      {"no PIN service", [](PinFlow& f) { f.agent_->pin_service(false); }, kNotNow, 1, 0},
      {"challenge 500", script(kChallenge, fakehub::Reply::json(500, {{"error", "x"}})), kNoHub, 1,
       0},
      {"challenge dropped", script(kChallenge, drop), kNoHub, 1, 0},
      {"challenge not JSON", script(kChallenge, text200("<html>ok</html>")), kNotNow, 1, 0},
      {"challenge ok as text",
       script(kChallenge, fakehub::Reply::json(200, {{"ok", "true"}, {"nonce", "n"}})), kNotNow, 1,
       0},
      {"check dropped", script(kCheck, drop), kNoHub, 1, 1},
      {"check 500", script(kCheck, fakehub::Reply::json(500, {{"error", "x"}})), kNoHub, 1, 1},
      {"check reason 42",
       script(kCheck, fakehub::Reply::json(200, {{"ok", false}, {"reason", 42}})), kNotNow, 1, 1},
      {"check ok as text", script(kCheck, fakehub::Reply::json(200, {{"ok", "true"}})), kNotNow, 1,
       1},
      {"check not JSON", script(kCheck, text200("yes")), kNotNow, 1, 1},
      {"check tries as text",
       script(kCheck,
              fakehub::Reply::json(200, {{"ok", false}, {"reason", "wrong"}, {"triesLeft", "2"}})),
       "Wrong PIN. 0 tries left.", 1, 1},
      {"session fails", script(kSession, fakehub::Reply::json(500, {{"error", "x"}})),
       "The PIN was right, but the hub did not sign you in yet. " + kTail, 1, 1},
      {"session without a token",
       script(kSession, fakehub::Reply::json(200, {{"person", {{"name", "Ana"}}}})),
       "The hub did not return a session. Try again.", 1, 1},
      {"lookup fails",
       [](PinFlow& f) {
         f.agent_->set_pin("p-1", "246810");
         signin::PERSON_ID.set(std::nullopt);
         f.agent_->set_plain_status(fakehub::Reply::json(500, {{"error", "x"}}));
       },
       kNoHub, 1, 0},
      {"no person on this PC",
       [](PinFlow& f) {
         signin::PERSON_ID.set("");
         f.agent_->set_plain_status(fakehub::Reply::json(200, {{"person", {{"name", "Ana"}}}}));
       },
       kNotHere, 1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset();
    row.setup(*this);
    EXPECT_EQ(pin("246810"), row.want);
    EXPECT_EQ(count("POST", kChallenge), row.challenges);
    EXPECT_EQ(count("POST", kCheck), row.checks);
    EXPECT_EQ(ctl_->signed_in(), row.signed_in);
    EXPECT_EQ(ctl_->signed_out.load(), !row.signed_in);
    EXPECT_EQ(phase() == "signed_in", row.signed_in);
    EXPECT_TRUE(agent_->faults().empty()) << agent_->faults().front();
  }
}

TEST_F(PinFlow, TheHubVerifiesTheExampleProof) {
  agent_->assign_person("d1", "p1");
  device_ = enrol("d1");
  signin::PERSON_ID.set("p1");
  agent_->set_pin("p1", "135790");
  agent_->pin_nonce("n1");
  EXPECT_EQ(pin(" 135790 "), "");
  // A challenge without a nonce still goes on, signing an empty last part.
  agent_->pin_nonce("");
  EXPECT_EQ(pin("135790"), "");
  EXPECT_EQ(agent_->pin_proofs(), (std::vector<std::string>{"ko-pin.v1.p1.d1.pc_signin.n1",
                                                            "ko-pin.v1.p1.d1.pc_signin."}));
  EXPECT_EQ(hub_.records("POST", kChallenge).back().body, R"({"purpose":"pc_signin"})");
  auto checks = hub_.records("POST", kCheck);
  ASSERT_EQ(checks.size(), 2u);
  json first = json::parse(checks[0].body);
  EXPECT_EQ(first["pin"], "135790");
  EXPECT_EQ(first["nonce"], "n1");
  EXPECT_EQ(json::parse(checks[1].body)["nonce"], "");
  // The signature never reaches a log line.
  EXPECT_TRUE(logsafe::holds_secret(first["signature"].get<std::string>()));
  EXPECT_TRUE(agent_->faults().empty());
}

TEST_F(PinFlow, AKnownPersonNeedsNoLookup) {
  agent_->set_pin("p-1", "246810");
  EXPECT_EQ(pin("246810"), "");
  EXPECT_EQ(agent_->plain_status_asks(), 0u);
}

// Without a known person the lookup goes out while the challenge is still unanswered: the hub
// holds the challenge until the lookup has arrived.
TEST_F(PinFlow, TheLookupRunsDuringTheChallenge) {
  for (std::optional<std::string> known :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    reset();
    signin::PERSON_ID.set(known);
    std::atomic<bool> seen{false};
    auto* agent = agent_.get();
    hub_.on("POST", kChallenge, [&seen, agent](const fakehub::Record&) {
      for (int i = 0; i < 2500 && agent->plain_status_asks() == 0; ++i)
        std::this_thread::sleep_for(2ms);
      seen = agent->plain_status_asks() == 1;
      return fakehub::Reply::json(200, {{"ok", false}});
    });
    EXPECT_EQ(pin("246810"), kNotNow);
    EXPECT_TRUE(seen);
    EXPECT_EQ(agent_->plain_status_asks(), 1u);
  }
}

TEST_F(PinFlow, WrongTriesEndInALock) {
  agent_->set_pin("p-1", "246810");
  const std::string answers[] = {"Wrong PIN. 2 tries left.", "Wrong PIN. 1 tries left.", kLocked};
  size_t tries = 0;
  for (const std::string& want : answers) {
    EXPECT_EQ(pin("111111"), want);
    ++tries;
    EXPECT_EQ(count("POST", kChallenge), tries);
    EXPECT_EQ(count("POST", kCheck), tries);
  }
  // Locked: the right PIN no longer helps, and the agent still sends one try's requests.
  EXPECT_EQ(pin("246810"), kLocked);
  EXPECT_EQ(count("POST", kCheck), tries + 1);
  // A check whose connection dropped is not sent again.
  fakehub::Reply drop;
  drop.drop = true;
  hub_.once("POST", kCheck, drop);
  EXPECT_EQ(pin("246810"), kNoHub);
  EXPECT_EQ(count("POST", kCheck), tries + 2);
  EXPECT_EQ(count("POST", kChallenge), tries + 2);
  EXPECT_FALSE(ctl_->signed_in());
  EXPECT_TRUE(agent_->faults().empty());
}

TEST_F(PinFlow, ARightPinKeepsItsSessionThroughTheTick) {
  agent_->set_pin("p-1", "246810");
  ASSERT_TRUE(ctl_->signed_out.load());
  EXPECT_EQ(pin("246810"), "");
  EXPECT_EQ(phase(), "signed_in");
  EXPECT_FALSE(ctl_->signed_out.load());
  ASSERT_TRUE(ctl_->session_slot.get());
  EXPECT_EQ(ctl_->session_slot.get()->token, agent_->tokens().back());
  tick();
  EXPECT_EQ(phase(), "signed_in");
  EXPECT_EQ(ctl_->mode(), "qr");
  ASSERT_TRUE(ctl_->session_slot.get());
  EXPECT_EQ(ctl_->session_slot.get()->token, agent_->tokens().back());
  ASSERT_FALSE(statuses().empty());
  EXPECT_EQ(statuses().back()["checkedIn"], true);
  EXPECT_EQ(agent_->tokens().size(), 1u);
  EXPECT_TRUE(agent_->faults().empty());
}

// ---- The office-network claim ------------------------------------------------------------------

class ClaimFlow : public HubFixture {
 protected:
  struct Seen {
    std::string phase, message;
  };
  // A controller whose view-change hook records every screen it passes through.
  signin::Ctl& make_watched() {
    signin::Hooks hooks;
    hooks.on_view_change = [this] {
      signin::Ctl* c = watched_.load();
      if (!c) return;
      signin::View v = c->view();
      std::lock_guard lock(mu_);
      seen_.push_back({v.phase, v.message});
    };
    ctl_ = std::make_shared<signin::Ctl>(std::move(hooks), cfg_, std::nullopt, "0.2.17", "offline",
                                         "qr");
    watched_ = ctl_.get();
    return *ctl_;
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  void TearDown() override {
    watched_ = nullptr;
    HubFixture::TearDown();
  }

  std::atomic<signin::Ctl*> watched_{nullptr};
  std::vector<Seen> seen_;
};

TEST_F(ClaimFlow, Rows) {
  const std::string waiting_note =
      "You can close this window. It signs in by itself once approved.";
  const std::string outside_note =
      "This PC is outside an office network. Sign in with the QR instead.";
  const std::string waiting = "Waiting for approval from Bo Head (Head) to register this PC.";
  const std::string linked = "This PC is now linked to your account. Signing you in\u2026";
  using Claim = fakehub::Agent::Claim;
  auto answer = [](Claim c) { return [c](ClaimFlow& f) { f.agent_->answer_claims(c); }; };
  auto script = [](fakehub::Reply r) {
    return [r](ClaimFlow& f) { f.hub_.once("POST", kClaim, r); };
  };
  auto status = [](int s) {
    fakehub::Reply r;
    r.status = s;
    return r;
  };
  fakehub::Reply drop;
  drop.drop = true;
  json session = {{"session", {{"token", "tok-claimed-0001"}, {"expiresAt", ""}}},
                  {"state", "approved"}};
  json control_name = session;
  control_name["approvedBy"] = {{"name", "\x01\x02\x7f"}};
  struct Row {
    std::string name;
    std::function<void(ClaimFlow&)> setup;
    bool result, kept;
    std::string phase, message, note;
    bool signed_in = false;
    std::string linked_text = "";  // the "linked" screen shown first, if any
  } rows[] = {
      {"approved", answer(Claim::Approved), true, false, "signed_in", "You are checked in.", "",
       true, "Approved by Bo Head. Signing you in\u2026"},
      {"approved by a name of controls", script(fakehub::Reply::json(200, control_name)), true,
       false, "signed_in", "You are checked in.", "", true, linked},
      {"approved without a session", script(fakehub::Reply::json(200, {{"state", "approved"}})),
       false, false, "linked", linked, "", false, linked},
      {"waiting", answer(Claim::Waiting), false, true, "pending", waiting, waiting_note},
      {"device pending", script(fakehub::Reply::json(403, {{"error", "device_pending"}})), false,
       true, "pending", waiting, waiting_note},
      {"unreachable", script(drop), false, true, "pending", waiting, waiting_note},
      {"revoked", script(fakehub::Reply::json(401, {{"error", "revoked"}})), false, false,
       "pending", waiting, waiting_note},
      {"200 in another state", script(fakehub::Reply::json(200, {{"state", "waiting"}})), false,
       false, "pending", waiting, waiting_note},
      {"204", script(status(204)), false, false, "pending", waiting, waiting_note},
      {"declined", answer(Claim::Declined), true, false, "declined", "Bo Head declined this PC.",
       "Nothing was changed on your account. You can start again."},
      {"expired", answer(Claim::Expired), true, false, "declined", "The approval request expired.",
       "Nothing was changed on your account. You can start again."},
      {"outside", answer(Claim::Outside), false, false, "pending", waiting, outside_note},
      {"short outside", script(fakehub::Reply::json(409, {{"error", ":outside"}})), false, false,
       "pending", waiting, outside_note},
      {"bare outside", script(fakehub::Reply::json(409, {{"error", "outside"}})), false, false,
       "pending", waiting, waiting_note},
      {"unknown claim", script(fakehub::Reply::json(409, {{"error", "unknown_claim"}})), false,
       false, "pending", waiting, waiting_note},
      {"500", script(fakehub::Reply::json(500, {{"error", "x"}})), false, false, "pending", waiting,
       waiting_note},
  };
  hub::Device device = enrol();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    hub_.clear_scripts();
    agent_ = std::make_unique<fakehub::Agent>(hub_);
    hub_.clear_records();
    store::del("session");
    make_watched();
    ctl_->waiting_screen("Bo Head (Head)");
    ASSERT_TRUE(store::put("claim", "PAIRCODE1"));
    row.setup(*this);
    const size_t before = seen().size();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rt::block_on(ctl_->try_claim(device)), row.result);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(store::get("claim").has_value(), row.kept);
    signin::View v = ctl_->view();
    EXPECT_EQ(v.phase, row.phase);
    EXPECT_EQ(v.message, row.message);
    EXPECT_EQ(v.note, row.note);
    EXPECT_EQ(ctl_->signed_in(), row.signed_in);
    EXPECT_EQ(ctl_->signed_out.load(), !row.signed_in);
    auto records = hub_.records("POST", kClaim);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].body, R"({"pairCode":"PAIRCODE1"})");
    auto screens = seen();
    if (!row.linked_text.empty()) {
      ASSERT_GT(screens.size(), before);
      EXPECT_EQ(screens[before].phase, "linked");
      EXPECT_EQ(screens[before].message, row.linked_text);
      EXPECT_GE(took, 1200ms);
    } else if (row.kept) {
      EXPECT_EQ(screens.size(), before);  // nothing on screen changed
    }
    EXPECT_TRUE(agent_->faults().empty());
  }

  // No claim kept: nothing is asked.
  hub_.clear_records();
  store::del("claim");
  EXPECT_FALSE(rt::block_on(ctl_->try_claim(device)));
  EXPECT_TRUE(hub_.records("POST", kClaim).empty());
}

// Phone pairing, the phone approves, the hub approves the claim, and the tick signs the person
// in.
TEST_F(ClaimFlow, ThroughTheTick) {
  make_watched();
  ctl_->pace.set(signin::Pace{20ms, 20ms, 5ms, 5ms});
  tick();
  ASSERT_FALSE(agent_->newest_pairing_code().empty());
  ASSERT_TRUE(agent_->approve_pairing());
  tick();
  ASSERT_TRUE(hub::load_device());
  EXPECT_EQ(store::get("claim"), agent_->newest_pairing_code());
  agent_->answer_claims(fakehub::Agent::Claim::Approved, "Bo Head");
  tick();
  EXPECT_EQ(phase(), "signed_in");
  EXPECT_TRUE(ctl_->signed_in());
  EXPECT_FALSE(ctl_->signed_out.load());
  EXPECT_FALSE(store::get("claim"));
  EXPECT_EQ(ctl_->session_slot.get()->token, agent_->tokens().back());
  bool linked = false;
  for (const Seen& s : seen())
    linked =
        linked || (s.phase == "linked" && s.message == "Approved by Bo Head. Signing you in\u2026");
  EXPECT_TRUE(linked);
  // The claim made it checked in: the next pass keeps the session.
  tick();
  EXPECT_EQ(phase(), "signed_in");
  EXPECT_EQ(agent_->tokens().size(), 1u);
  EXPECT_TRUE(agent_->faults().empty());
}

}  // namespace
