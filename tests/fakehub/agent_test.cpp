// The hub's sign-in endpoints and its phone, driven by cpp-httplib's own TLS client so that
// their checks are tested apart from the agent.
#include "fakehub/agent.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fmt/format.h>

#include "fakehub/fakehub.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr int64_t kNow = 1893456000;  // 2030-01-01T00:00:00Z

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub.set_clock([] { return kNow; });
    ASSERT_TRUE(hub.start());
    agent = std::make_unique<fakehub::Agent>(hub);
    key = fakehub::make_key();
  }

  std::unique_ptr<httplib::SSLClient> client() {
    auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", hub.port());
    c->set_ca_cert_path(hub.ca_path().c_str());
    c->enable_server_certificate_verification(true);
    c->set_read_timeout(10, 0);
    return c;
  }

  // A request signed as the device: POST with a body, else GET.
  httplib::Result call(const std::string& id, const std::string& target,
                       std::optional<std::string> body = std::nullopt) {
    std::string method = body ? "POST" : "GET";
    auto sig = fakehub::sign(key.seed,
                             fmt::format("{}.{}.{}.{}", kNow, method, target, body.value_or("")));
    httplib::Headers h = {{"x-orvantis-device", id},
                          {"x-orvantis-timestamp", std::to_string(kNow)},
                          {"x-orvantis-signature", "ed25519=" + sig.value_or("")}};
    auto c = client();
    if (body) return c->Post(target, h, *body, "application/json");
    return c->Get(target, h);
  }

  std::string pair_body() {
    return json{{"agentVersion", "0.2.17"},
                {"label", "Ana's Mac"},
                {"platform", "mac"},
                {"publicKey", fakehub::base64(key.public_key)},
                {"tenant", "acme"}}
        .dump();
  }

  // Starts a pairing as the agent does and answers its code.
  std::string pair() {
    auto res = client()->Post("/os/api/agent/pair/start", pair_body(), "application/json");
    EXPECT_TRUE(res);
    if (!res) return "";
    EXPECT_EQ(res->status, 201) << res->body;
    return json::parse(res->body).value("code", "");
  }

  fakehub::Hub hub;
  std::unique_ptr<fakehub::Agent> agent;
  fakehub::DeviceKey key;
};

TEST_F(AgentTest, PairingStartChecksItsShape) {
  std::string good = pair_body();
  auto with = [&](const char* k, json v) {
    json j = json::parse(good);
    j[k] = std::move(v);
    return j.dump();
  };
  struct Case {
    std::string name, body, type;
    bool signed_;
    int status;
  } cases[] = {
      {"good", good, "application/json", false, 201},
      {"keys out of order", R"({"tenant":"acme","agentVersion":"0.2.17"})", "application/json",
       false, 400},
      {"not compact", json::parse(good).dump(1), "application/json", false, 400},
      {"missing key", json{{"agentVersion", "0.2.17"}, {"label", "x"}}.dump(), "application/json",
       false, 400},
      {"wrong platform", with("platform", "linux"), "application/json", false, 400},
      {"short key", with("publicKey", fakehub::base64("abc")), "application/json", false, 400},
      {"a number", with("label", 5), "application/json", false, 400},
      {"text body", good, "text/plain", false, 400},
      {"signed", good, "application/json", true, 400},
  };
  size_t faults = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Headers h;
    if (c.signed_) h = {{"x-orvantis-device", "d"}, {"x-orvantis-timestamp", "1"}};
    auto res = client()->Post("/os/api/agent/pair/start", h, c.body, c.type.c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    if (c.status == 400) ++faults;
    if (c.status == 201) {
      json reply = json::parse(res->body);
      std::string code = agent->newest_pairing_code();
      EXPECT_EQ(reply["code"], code);
      EXPECT_EQ(reply["url"], hub.origin() + "/os/auth/device?pair=" + code);
      EXPECT_EQ(reply["expiresAt"], fakehub::iso_time(kNow + 600));
      EXPECT_TRUE(reply["number"].is_number_integer());
    }
  }
  EXPECT_EQ(agent->faults().size(), faults);
}

TEST_F(AgentTest, ThePhoneApprovesAndTheNewKeySigns) {
  std::string code = pair();
  auto poll = [&] { return client()->Get("/os/api/agent/pair/status?code=" + code); };
  auto res = poll();
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body)["state"], "waiting");

  // Before the approval the hub does not know the key.
  auto early = call("dev-1", "/os/api/agent/status?approval=1");
  ASSERT_TRUE(early);
  EXPECT_EQ(early->status, 401);

  fakehub::PairApproval a;
  a.pending = true;
  auto id = agent->approve_pairing(a);
  ASSERT_EQ(id, "dev-1");
  res = poll();
  json reply = json::parse(res->body);
  EXPECT_EQ(reply["state"], "approved");
  EXPECT_EQ(reply["deviceId"], "dev-1");
  EXPECT_EQ(reply["deviceState"], "pending");
  EXPECT_EQ(reply["asked"], (json{{"name", "Bo Head"}, {"role", "Head"}}));

  auto status = call("dev-1", "/os/api/agent/status?approval=1");
  ASSERT_TRUE(status);
  ASSERT_EQ(status->status, 200) << status->body;
  json s = json::parse(status->body);
  EXPECT_EQ(s["device"]["state"], "pending");
  EXPECT_EQ(s["device"]["approval"]["state"], "pending");
  EXPECT_EQ(s["person"]["id"], "p-1");

  // A pending PC gets no session and no check-in code.
  auto qr = call("dev-1", "/os/api/agent/qr", "{}");
  EXPECT_EQ(qr->status, 403);
  EXPECT_EQ(json::parse(qr->body)["error"], "device_pending");
  ASSERT_TRUE(agent->approve_pc("dev-1"));
  status = call("dev-1", "/os/api/agent/status?approval=1");
  EXPECT_EQ(json::parse(status->body)["device"]["state"], "active");

  // No waiting round is left to approve.
  EXPECT_FALSE(agent->approve_pairing());
  EXPECT_TRUE(agent->faults().empty());
}

TEST_F(AgentTest, PairingRoundsEndAndRefuse) {
  std::string code = pair();
  ASSERT_TRUE(agent->refuse_pairing("not_allowed"));
  auto res = client()->Get("/os/api/agent/pair/status?code=" + code);
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(json::parse(res->body)["error"], "not_allowed");
  code = pair();
  ASSERT_TRUE(agent->expire_pairing());
  res = client()->Get("/os/api/agent/pair/status?code=" + code);
  EXPECT_EQ(res->status, 410);
  res = client()->Get("/os/api/agent/pair/status?code=nope");
  EXPECT_EQ(res->status, 404);
  res = client()->Get("/os/api/agent/pair/status?code=" + code + "&x=1");
  EXPECT_EQ(res->status, 400);
}

TEST_F(AgentTest, StatusQueryShape) {
  hub.add_device("dev-1", key.public_key);
  std::string h32(32, 'a'), h64(64, 'b');
  std::pair<std::string, int> cases[] = {
      {"/os/api/agent/status?approval=1", 200},
      {"/os/api/agent/status?approval=1&wifi=" + h32, 200},
      {"/os/api/agent/status?approval=1&wifi=" + h32 + "&gw=" + h64 + "&bssid=" + h64, 200},
      {"/os/api/agent/status?approval=1&bssid=" + h64, 200},
      {"/os/api/agent/status", 400},
      {"/os/api/agent/status?approval=1&wifi=ABC", 400},
      {"/os/api/agent/status?approval=1&bssid=" + h64 + "&gw=" + h64, 400},
      {"/os/api/agent/status?approval=1&other=1", 400},
  };
  for (const auto& [target, status] : cases) {
    auto res = call("dev-1", target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, status) << target << " " << res->body;
  }
  // The policy and the extra keys show in the reply.
  fakehub::Policy p;
  p.mode = "auto";
  p.office_ok = false;
  p.office_message = "Office only.";
  p.extra = {{"gate", {{"ok", false}}}, {"modules", {{"monitored", false}}}};
  agent->set_policy(p);
  json s = json::parse(call("dev-1", "/os/api/agent/status?approval=1")->body);
  EXPECT_EQ(s["policy"]["checkInMode"], "auto");
  EXPECT_EQ(s["office"], (json{{"ok", false}, {"message", "Office only."}}));
  EXPECT_EQ(s["gate"]["ok"], false);
  EXPECT_EQ(s["modules"]["monitored"], false);
  EXPECT_EQ(s["checkedIn"], false);
}

TEST_F(AgentTest, CheckInCodesAndSessions) {
  hub.add_device("dev-1", key.public_key);
  // The session endpoint wants a proof in mode "qr".
  auto res = call("dev-1", "/os/api/agent/session", R"({"agentVersion":"0.2.17"})");
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(json::parse(res->body)["error"], "fresh_proof_required");
  EXPECT_EQ(call("dev-1", "/os/api/agent/session", R"({"v":1})")->status, 400);

  EXPECT_EQ(call("dev-1", "/os/api/agent/qr", R"({"wifi":"nothex"})")->status, 400);
  res = call("dev-1", "/os/api/agent/qr", R"({"wifi":")" + std::string(32, 'c') + R"("})");
  ASSERT_EQ(res->status, 200);
  json qr = json::parse(res->body);
  std::string code = qr["code"];
  EXPECT_EQ(code, agent->newest_checkin_code());
  EXPECT_EQ(qr["url"], hub.origin() + "/os/auth/checkin?c=" + code);
  EXPECT_EQ(qr["short"].get<std::string>().size(), 9u);
  auto poll = [&] {
    return json::parse(call("dev-1", "/os/api/agent/qr/status?code=" + code)->body);
  };
  EXPECT_EQ(poll()["state"], "waiting");
  ASSERT_TRUE(agent->approve_checkin());
  json approved = poll();
  EXPECT_EQ(approved["state"], "approved");
  EXPECT_EQ(approved["session"]["token"], agent->tokens().at(0));
  EXPECT_EQ(approved["session"]["expiresAt"], fakehub::iso_time(kNow + 8 * 3600));
  EXPECT_EQ(approved["person"]["name"], "Ana Lima");
  EXPECT_EQ(poll()["state"], "collected");
  EXPECT_EQ(json::parse(call("dev-1", "/os/api/agent/status?approval=1")->body)["checkedIn"], true);
  // Another device's code is invalid here.
  EXPECT_EQ(json::parse(call("dev-1", "/os/api/agent/qr/status?code=zzz")->body)["state"],
            "invalid");

  call("dev-1", "/os/api/agent/qr", "{}");
  ASSERT_TRUE(agent->refuse_checkin("outside"));
  json refused = json::parse(
      call("dev-1", "/os/api/agent/qr/status?code=" + agent->newest_checkin_code())->body);
  EXPECT_EQ(refused, (json{{"state", "refused"}, {"reason", "outside"}}));

  fakehub::Policy p;
  p.mode = "none";
  agent->set_policy(p);
  res = call("dev-1", "/os/api/agent/session", R"({"agentVersion":"0.2.17"})");
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(json::parse(res->body)["session"]["token"], agent->tokens().back());
}

TEST_F(AgentTest, ClaimsAnswerAsScripted) {
  hub.add_device("dev-1", key.public_key);
  struct Case {
    fakehub::Agent::Claim claim;
    int status;
    json body;
  } cases[] = {
      {fakehub::Agent::Claim::Waiting, 202, {{"state", "waiting"}}},
      {fakehub::Agent::Claim::Declined, 409, {{"error", "declined"}}},
      {fakehub::Agent::Claim::Expired, 409, {{"error", "expired"}}},
      {fakehub::Agent::Claim::Outside, 409, {{"state", "refused"}, {"reason", "outside"}}},
  };
  for (const auto& c : cases) {
    agent->answer_claims(c.claim);
    auto res = call("dev-1", "/os/api/agent/signin/claim", R"({"pairCode":"abc123"})");
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(json::parse(res->body), c.body);
  }
  agent->answer_claims(fakehub::Agent::Claim::Approved, "Cy");
  json ok = json::parse(call("dev-1", "/os/api/agent/signin/claim", R"({"pairCode":"x"})")->body);
  EXPECT_EQ(ok["state"], "approved");
  EXPECT_EQ(ok["approvedBy"]["name"], "Cy");
  EXPECT_TRUE(ok["session"]["token"].is_string());
  EXPECT_EQ(call("dev-1", "/os/api/agent/signin/claim", R"({"code":"x"})")->status, 400);
}

TEST_F(AgentTest, SessionEndAndSpecs) {
  hub.add_device("dev-1", key.public_key);
  EXPECT_EQ(call("dev-1", "/os/api/agent/session/end", "{}")->status, 200);
  EXPECT_EQ(call("dev-1", "/os/api/agent/session/end", R"({"a":1})")->status, 400);
  EXPECT_EQ(agent->sessions_ended(), 1u);

  json specs = {{"make", "Apple"}, {"os", "macOS"}, {"ramGb", 16.0}, {"monitors", 2}};
  EXPECT_EQ(call("dev-1", "/os/api/agent/specs", specs.dump())->status, 200);
  EXPECT_EQ(agent->last_specs(), specs);
  json with_null = specs;
  with_null["serial"] = nullptr;
  json unknown = specs;
  unknown["colour"] = "red";
  EXPECT_EQ(call("dev-1", "/os/api/agent/specs", with_null.dump())->status, 400);
  EXPECT_EQ(call("dev-1", "/os/api/agent/specs", unknown.dump())->status, 400);
  EXPECT_EQ(agent->faults().size(), 3u);
}

// The module feed answers without a signature, with the scripted body as it was given.
TEST_F(AgentTest, FeedIsServedUnsigned) {
  auto first = client()->Get("/os/api/agent/feed");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, R"({"modules":[]})");
  agent->set_feed(R"({"modules":[{"id":"a"}]} trailing)");
  auto second = client()->Get("/os/api/agent/feed");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, R"({"modules":[{"id":"a"}]} trailing)");
  auto recs = hub.records("GET", "/os/api/agent/feed");
  ASSERT_EQ(recs.size(), 2u);
  for (const auto& r : recs) {
    EXPECT_FALSE(r.checked);
    for (const auto& [name, value] : r.headers)
      EXPECT_FALSE(name.starts_with("x-orvantis-")) << name;
  }
}

TEST_F(AgentTest, DevelopmentControls) {
  agent->serve_dev();
  auto get = [&](const std::string& path) { return client()->Get(path); };
  EXPECT_EQ(get("/dev/approve")->status, 404);
  pair();
  auto res = get("/dev/approve?pending=1");
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "approved the pairing: the PC is now dev-1, waiting for its head\n");
  // Signed requests of the paired PC verify.
  EXPECT_EQ(call("dev-1", "/os/api/agent/status?approval=1")->status, 200);
  EXPECT_EQ(get("/dev/approve")->body, "the head approved dev-1\n");
  call("dev-1", "/os/api/agent/qr", "{}");
  EXPECT_EQ(get("/dev/approve")->body, "approved the check-in\n");
  EXPECT_EQ(get("/dev/mode?m=auto")->status, 200);
  EXPECT_EQ(agent->policy().mode, "auto");
  EXPECT_EQ(get("/dev/mode?m=loud")->status, 400);
  json state = json::parse(get("/dev/state")->body);
  EXPECT_EQ(state["pcs"]["dev-1"]["pending"], false);
  EXPECT_EQ(state["checkins"][0]["state"], "approved");
  EXPECT_EQ(get("/dev/revoke")->body, "revoked dev-1\n");
  EXPECT_EQ(call("dev-1", "/os/api/agent/status?approval=1")->status, 401);
  EXPECT_TRUE(get("/dev/")->body.find("/dev/approve") != std::string::npos);
}

}  // namespace
