// The hub's PIN, recovery and let-in endpoints, driven by cpp-httplib's own TLS client so that
// their checks are tested apart from the agent.
#include "fakehub/pin.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>

#include <fmt/format.h>

#include "fakehub/agent.h"
#include "fakehub/fakehub.h"

namespace {

using nlohmann::json;

constexpr int64_t kNow = 1893456000;  // 2030-01-01T00:00:00Z

// Each test gets its own hub, Agent and signed-in device key, and moves time by changing now, so
// waits and expiry need no sleeping.
class PinDeskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hub reads this clock while it serves requests, which is why now is atomic.
    hub.set_clock([this] { return now.load(); });
    ASSERT_TRUE(hub.start());
    agent = std::make_unique<fakehub::Agent>(hub);
    key = hub.add_new_device("dev-1");
  }

  // A POST signed as dev-1.
  std::pair<int, json> post(const std::string& path, const std::string& body) {
    // The signed text and the timestamp header must carry the same second, so the clock is read
    // once. The text looks like "1893456000.POST./os/api/agent/let-in.{}".
    int64_t t = now.load();
    auto sig = fakehub::sign(key.seed, fmt::format("{}.POST.{}.{}", t, path, body));
    httplib::Headers h = {{"x-orvantis-device", "dev-1"},
                          {"x-orvantis-timestamp", std::to_string(t)},
                          {"x-orvantis-signature", "ed25519=" + sig.value_or("")}};
    httplib::SSLClient c("127.0.0.1", hub.port());
    c.set_ca_cert_path(hub.ca_path().c_str());
    c.enable_server_certificate_verification(true);
    auto res = c.Post(path, h, body, "application/json");
    // Status 0 stands for no answer at all and fails any status the tests expect. A body that is
    // not JSON becomes a discarded value and does not throw.
    if (!res) return {0, json()};
    return {res->status, json::parse(res->body, nullptr, false)};
  }

  std::string challenge() {
    auto [status, reply] = post("/os/api/agent/pin/challenge", R"({"purpose":"pc_signin"})");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(reply["ok"], true);
    return reply.value("nonce", "");
  }

  // A check as the agent sends it, signed for this nonce (or for another text).
  std::pair<int, json> check(const std::string& nonce, const std::string& pin,
                             std::optional<std::string> proof = std::nullopt) {
    // Another proof changes just the signed text; the nonce in the body stays the one given.
    std::string text = proof.value_or("ko-pin.v1.p-1.dev-1.pc_signin." + nonce);
    json body = {{"nonce", nonce},
                 {"pin", pin},
                 {"purpose", "pc_signin"},
                 {"signature", fakehub::sign(key.seed, text).value_or("")}};
    return post("/os/api/agent/pin/check", body.dump());
  }

  // Members are destroyed in reverse order, so the Agent goes before the hub it was built on, and
  // now outlasts the hub whose clock reads it.
  std::atomic<int64_t> now{kNow};
  fakehub::Hub hub;
  std::unique_ptr<fakehub::Agent> agent;
  fakehub::DeviceKey key;
};

TEST_F(PinDeskTest, NoncesAreOneTimeAndExpire) {
  agent->set_pin("p-1", "246810");
  std::string n = challenge();
  EXPECT_EQ(n.size(), 32u);
  EXPECT_EQ(check(n, "246810").second, json({{"ok", true}}));
  json stale = {{"ok", false}, {"reason", "challenge_expired"}};
  // The second use of a nonce fails although its PIN and signature are right.
  EXPECT_EQ(check(n, "246810").second, stale);
  std::string late = challenge();
  EXPECT_NE(late, n);
  // One second more than the lifetime, because a nonce still works in its last second.
  now += fakehub::kPinNonceSecs + 1;
  EXPECT_EQ(check(late, "246810").second, stale);
  EXPECT_EQ(check("never-given", "246810").second, stale);
  // Four checks were sent, but three were stopped at the nonce, so one proof is recorded.
  EXPECT_EQ(agent->pin_proofs(), std::vector<std::string>{"ko-pin.v1.p-1.dev-1.pc_signin." + n});
  // Refusals answered with 200 are normal replies and leave no fault behind.
  EXPECT_TRUE(agent->faults().empty());
}

TEST_F(PinDeskTest, MalformedRequestsAreFaults) {
  agent->set_pin("p-1", "246810");
  // One of the bodies differs from a good one by a single space: the same JSON, but no longer
  // equal to its compact dump. The empty let-in body fails because that endpoint wants the two
  // characters "{}".
  struct Case {
    std::string path, body;
  } cases[] = {
      {"/os/api/agent/pin/challenge", R"({"purpose":"other"})"},
      {"/os/api/agent/pin/challenge", R"({"purpose":"pc_signin","x":1})"},
      {"/os/api/agent/pin/challenge", R"({ "purpose":"pc_signin"})"},
      {"/os/api/agent/pin/check", R"({"nonce":"n","pin":"246810","purpose":"pc_signin"})"},
      {"/os/api/agent/recover", R"({"code":7})"},
      {"/os/api/agent/recover", R"({"code":"ABCD-EFGH","x":1})"},
      {"/os/api/agent/let-in", R"({"a":1})"},
      {"/os/api/agent/let-in", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(post(c.path, c.body).first, 400) << c.body;
  // A PIN that is not six digits, and a signature of another text or key.
  std::string n = challenge();
  EXPECT_EQ(check(n, "24681").first, 400);
  // The hub builds the text with p-1, so a signature over p-2 does not verify.
  EXPECT_EQ(check(n, "246810", "ko-pin.v1.p-2.dev-1.pc_signin." + n).first, 400);
  // Eight cases and the two bad checks above make ten faults.
  EXPECT_EQ(agent->faults().size(), std::size(cases) + 2);
  // None of them used the nonce.
  EXPECT_EQ(check(n, "246810").second, json({{"ok", true}}));
}

// Walks one person through the answers in turn. Each check takes a fresh challenge, since a check
// that reaches the PIN step has spent its nonce.
TEST_F(PinDeskTest, TriesWaitsAndTheSession) {
  EXPECT_EQ(check(challenge(), "246810").second, json({{"ok", false}, {"reason", "not_set"}}));
  agent->clear_pin("p-1", "set_new");
  EXPECT_EQ(check(challenge(), "246810").second, json({{"ok", false}, {"reason", "set_new"}}));
  agent->set_pin("p-1", "246810");
  // Has to follow set_pin, which would wipe the wait.
  agent->pin_wait("p-1", 40);
  EXPECT_EQ(check(challenge(), "246810").second,
            json({{"ok", false}, {"reason", "waiting"}, {"waitSec", 40}}));
  // now equals wait_until after this, which ends the wait, so the later right PIN is accepted.
  now += 40;
  agent->pin_outside_office(true);
  EXPECT_EQ(check(challenge(), "246810").second,
            json({{"ok", false}, {"reason", "outside_office"}}));
  agent->pin_outside_office(false);

  // In mode "qr" a session needs a proof; a right PIN is one, for one session.
  const std::string version = R"({"agentVersion":"0.2.17"})";
  EXPECT_EQ(post("/os/api/agent/session", version).first, 403);
  EXPECT_EQ(check(challenge(), "246810").second, json({{"ok", true}}));
  auto [status, session] = post("/os/api/agent/session", version);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(session["session"]["token"], agent->tokens().back());
  // The session above used up the proof, so the next request is refused again.
  EXPECT_EQ(post("/os/api/agent/session", version).first, 403);

  // The right PIN above restored all tries, so the wrong ones count from kPinTries - 1 down to 1.
  // One more then gives "locked" and not a triesLeft of 0.
  for (int left = fakehub::kPinTries - 1; left > 0; --left)
    EXPECT_EQ(check(challenge(), "111111").second,
              json({{"ok", false}, {"reason", "wrong"}, {"triesLeft", left}}));
  json locked = {{"ok", false}, {"reason", "locked"}};
  EXPECT_EQ(check(challenge(), "111111").second, locked);
  // Once locked, even the right PIN is refused.
  EXPECT_EQ(check(challenge(), "246810").second, locked);
  agent->pin_service(false);
  EXPECT_EQ(post("/os/api/agent/pin/challenge", R"({"purpose":"pc_signin"})").second,
            json({{"ok", false}}));
  EXPECT_TRUE(agent->faults().empty());
}

TEST_F(PinDeskTest, RecoveryCodes) {
  std::string code = agent->make_recovery_code(60);
  std::string old = agent->make_recovery_code(60);
  auto body = [](const std::string& c) { return json{{"code", c}}.dump(); };
  auto [status, reply] = post("/os/api/agent/recover", body(code));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(reply["session"]["token"], agent->tokens().back());
  EXPECT_EQ(post("/os/api/agent/recover", body(code)),
            std::make_pair(410, json({{"error", "used"}})));
  // Both codes last 60 seconds and are still good at 60, so 61 is the first second at which the
  // unused one is expired.
  now += 61;
  EXPECT_EQ(post("/os/api/agent/recover", body(old)),
            std::make_pair(410, json({{"error", "expired"}})));
  // Well formed but never made, so it is 410 and not 400.
  EXPECT_EQ(post("/os/api/agent/recover", body("ZZZZ-ZZZZ")).first, 410);
  // Three of these are shorter than four characters; "x!yz" is long enough but holds a character
  // outside letters, digits and '-'.
  for (const char* bad : {"", "a b", "abc", "x!yz"})
    EXPECT_EQ(post("/os/api/agent/recover", body(bad)),
              std::make_pair(400, json({{"error", "malformed_code"}})));
  EXPECT_TRUE(agent->faults().empty());
}

TEST_F(PinDeskTest, LetIn) {
  auto ask = [&] { return post("/os/api/agent/let-in", "{}"); };
  EXPECT_EQ(ask(), std::make_pair(200, json({{"result", "asked"}})));
  EXPECT_EQ(ask(), std::make_pair(200, json({{"result", "already_asked"}})));
  // Exactly the pause after the first ask; the refused one in between did not restart it.
  now += fakehub::kLetInAgainSecs;
  EXPECT_EQ(ask(), std::make_pair(200, json({{"result", "asked"}})));
  agent->answer_let_in(fakehub::Agent::LetIn::NotAvailable);
  EXPECT_EQ(ask(), std::make_pair(200, json({{"result", "not_available"}})));
  agent->answer_let_in(fakehub::Agent::LetIn::Missing);
  EXPECT_EQ(ask().first, 404);
  // All five asks count, including the repeat and the 404.
  EXPECT_EQ(agent->let_in_asks(), 5u);
}

TEST_F(PinDeskTest, DevLinks) {
  agent->serve_dev({.demo_rate = 0});
  httplib::SSLClient c("127.0.0.1", hub.port());
  c.set_ca_cert_path(hub.ca_path().c_str());
  c.enable_server_certificate_verification(true);
  // The development PIN works at once; /dev/pin sets another.
  EXPECT_EQ(check(challenge(), std::string(fakehub::kDevPin)).second, json({{"ok", true}}));
  // Five digits are refused before the stored PIN is touched.
  EXPECT_EQ(c.Get("/dev/pin?pin=12345")->status, 400);
  EXPECT_EQ(c.Get("/dev/pin?pin=135790")->status, 200);
  EXPECT_EQ(check(challenge(), "135790").second, json({{"ok", true}}));
  auto made = c.Get("/dev/recovery-code");
  ASSERT_EQ(made->status, 200);
  // The reply reads "recovery code XXXX-XXXX (...": skipping the 5 characters of "code " leaves
  // the 9 of the code itself.
  std::string code = made->body.substr(made->body.find("code ") + 5, 9);
  EXPECT_EQ(post("/os/api/agent/recover", json{{"code", code}}.dump()).first, 200);
  EXPECT_EQ(c.Get("/dev/let-in?r=none")->status, 200);
  EXPECT_EQ(post("/os/api/agent/let-in", "{}").first, 404);
  EXPECT_EQ(c.Get("/dev/let-in?r=not_available")->status, 200);
  EXPECT_EQ(post("/os/api/agent/let-in", "{}").second["result"], "not_available");
  EXPECT_EQ(c.Get("/dev/let-in?r=asked")->status, 200);
  // The two asks above were answered before their time was stored, so this counts as the device's
  // first.
  EXPECT_EQ(post("/os/api/agent/let-in", "{}").second["result"], "asked");
  EXPECT_NE(c.Get("/dev/")->body.find("/dev/recovery-code"), std::string::npos);
}

}  // namespace
