// The hub's sign-in endpoints and its phone, driven by cpp-httplib's own TLS client so that
// their checks are tested apart from the agent; the development feed's demo module read back with
// the agent's own feed reader, signature check and unpacker, and run as a module is run.
#include "fakehub/agent.h"
#include "fakehub/client.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "fakehub/fakehub.h"
#include "fakehub/modsign.h"
#include "modules/modules.h"
#include "platform/build.h"
#include "platform/crypto/crypto.h"
#include "platform/proc/proc.h"
#include "platform/zip/zip.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The hub's clock stands still at this second, so times in replies can be compared exactly: a
// pairing started now expires at kNow + 600, 2030-01-01T00:10:00Z, and a session at kNow + 8 *
// 3600, 08:00:00Z the same day. Nothing in these tests moves the clock, so a round that has to
// expire is ended through the agent instead.
constexpr int64_t kNow = 1893456000;  // 2030-01-01T00:00:00Z

// Gives each test its own started hub, an Agent installed on it and one device key. The hub does
// not know the key at first: a test either pairs and lets the phone approve, which registers it,
// or calls hub.add_device to skip the pairing. Signed requests made with call() are refused with
// 401 until one of these has happened.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the hub starts, so even the first request is judged by kNow, the same time that
    // call() signs with.
    hub.set_clock([] { return kNow; });
    ASSERT_TRUE(hub.start());
    agent = std::make_unique<fakehub::Agent>(hub);
    key = fakehub::make_key();
  }

  // Each call opens a new client, so no connection or header carries over from one request to the
  // next.
  std::unique_ptr<httplib::SSLClient> client() { return fakehub::trusted_client(hub); }

  // A request signed as the device: POST with a body, else GET.
  httplib::Result call(const std::string& id, const std::string& target,
                       std::optional<std::string> body = std::nullopt) {
    // Whether a body is given picks the method, not what it holds: an empty string would still be
    // a POST. The signed text joins time, method, target and body with dots, the target with its
    // query. A status poll signs "1893456000.GET./os/api/agent/status?approval=1." and ends in a
    // dot because its body is empty.
    std::string method = body ? "POST" : "GET";
    auto sig = fakehub::sign(key.seed,
                             fmt::format("{}.{}.{}.{}", kNow, method, target, body.value_or("")));
    // The timestamp header must repeat the very number that was signed, since the hub gets the
    // time from nowhere else in the request. If signing fails the request still goes out, with
    // nothing after "ed25519=".
    httplib::Headers h = {{"x-orvantis-device", id},
                          {"x-orvantis-timestamp", std::to_string(kNow)},
                          {"x-orvantis-signature", "ed25519=" + sig.value_or("")}};
    auto c = client();
    // The result is false when no reply came at all, which differs from any error status; the
    // dropped answer in ChromeEnrollmentAnswersAsScripted depends on that.
    if (body) return c->Post(target, h, *body, "application/json");
    return c->Get(target, h);
  }

  // The JSON library keeps object keys sorted and dump() writes no spaces, which gives the
  // ascending, compact body the hub insists on, whatever order the keys are written in here. The
  // public key is the fixture's own, so once this pairing is approved the requests of call()
  // verify.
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
    // Unsigned, because a PC that is still pairing has no device id to sign as. The checks are
    // EXPECT since an ASSERT cannot leave a function that returns a value; without a reply, or
    // without a code in it, the caller gets an empty string.
    auto res = client()->Post("/os/api/agent/pair/start", pair_body(), "application/json");
    EXPECT_TRUE(res);
    if (!res) return "";
    EXPECT_EQ(res->status, 201) << res->body;
    return json::parse(res->body).value("code", "");
  }

  // Declared before the agent and so destroyed after it, which keeps the rule that the hub
  // outlives the agent's use.
  fakehub::Hub hub;
  std::unique_ptr<fakehub::Agent> agent;
  fakehub::DeviceKey key;
};

TEST_F(AgentTest, PairingStartChecksItsShape) {
  std::string good = pair_body();
  // Changes one value of the valid body and writes it out again sorted and compact, so the row is
  // refused for that value alone and not for its form.
  auto with = [&](const char* k, json v) {
    json j = json::parse(good);
    j[k] = std::move(v);
    return j.dump();
  };
  // A row with signed_ set sends the valid body with a device and a timestamp header: the presence
  // of signing headers is enough for a 400 here. The short key is proper base64, but of 3 bytes,
  // where an Ed25519 public key has 32.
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
  // Counts the refused rows; the comparison at the end then shows that each refusal recorded
  // exactly one fault and that the accepted row recorded none.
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

// Follows one PC from pairing to active. Two states are kept apart: the pairing is "approved" as
// soon as the phone agrees, while the device stays "pending" until a head approves the PC itself.
TEST_F(AgentTest, ThePhoneApprovesAndTheNewKeySigns) {
  std::string code = pair();
  auto poll = [&] { return client()->Get("/os/api/agent/pair/status?code=" + code); };
  auto res = poll();
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body)["state"], "waiting");

  // Before the approval the hub does not know the key.
  auto early = call("dev-1", "/os/api/agent/status?approval=1");
  ASSERT_TRUE(early);
  // The signature itself is sound, but the name dev-1 belongs to no device yet. The same call gets
  // 200 further down, after the approval has registered the key under that id.
  EXPECT_EQ(early->status, 401);

  // With pending set, the approval still creates the device and registers its key, so the PC can
  // sign its status polls while it waits for the head. The fields left alone supply the values
  // checked below: Bo Head as the one asked, p-1 as the person.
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
  // Moves the device from pending to active; the key and the id stay, so the next poll is signed
  // exactly as before.
  ASSERT_TRUE(agent->approve_pc("dev-1"));
  status = call("dev-1", "/os/api/agent/status?approval=1");
  EXPECT_EQ(json::parse(status->body)["device"]["state"], "active");

  // No waiting round is left to approve.
  EXPECT_FALSE(agent->approve_pairing());
  // The 401 and the 403 met on the way are not faults: only requests that break a shape rule are
  // listed there.
  EXPECT_TRUE(agent->faults().empty());
}

// Each way a round can end has its own status: 403 with the error the phone gave, 410 for an
// expired round, 404 for a code the hub never made.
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
  // This code has expired and would be answered 410 by itself. The 400 shows that the query's
  // shape is checked before the code is looked up.
  res = client()->Get("/os/api/agent/pair/status?code=" + code + "&x=1");
  EXPECT_EQ(res->status, 400);
}

TEST_F(AgentTest, StatusQueryShape) {
  // Registers the key directly, without a pairing. The device then is active and belongs to the
  // default person, p-1.
  hub.add_device("dev-1", key.public_key);
  // The lengths the hub asks for: wifi takes 32 lower-case hex digits, gw and bssid 64 each. The
  // table also fixes the order. approval=1 must be there as soon as there is any query, then wifi,
  // gw and bssid follow in that order, and each may be left out; bssid before gw is refused
  // although both values are good.
  std::string h32(32, 'a'), h64(64, 'b');
  std::pair<std::string, int> cases[] = {
      {"/os/api/agent/status?approval=1", 200},
      {"/os/api/agent/status?approval=1&wifi=" + h32, 200},
      {"/os/api/agent/status?approval=1&wifi=" + h32 + "&gw=" + h64 + "&bssid=" + h64, 200},
      {"/os/api/agent/status?approval=1&bssid=" + h64, 200},
      {"/os/api/agent/status", 200},  // the plain request
      {"/os/api/agent/status?wifi=" + h32, 400},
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
  // Merged over the finished reply, so it can add a key the reply lacks (gate) as well as change
  // one it has: modules.monitored is true by default and becomes false here.
  p.extra = {{"gate", {{"ok", false}}}, {"modules", {{"monitored", false}}}};
  agent->set_policy(p);
  json s = json::parse(call("dev-1", "/os/api/agent/status?approval=1")->body);
  EXPECT_EQ(s["policy"]["checkInMode"], "auto");
  EXPECT_EQ(s["office"], (json{{"ok", false}, {"message", "Office only."}}));
  EXPECT_EQ(s["gate"]["ok"], false);
  EXPECT_EQ(s["modules"]["monitored"], false);
  EXPECT_EQ(s["checkedIn"], false);
}

TEST_F(AgentTest, PlainStatusIsCountedAndScripted) {
  hub.add_device("dev-1", key.public_key);
  json s = json::parse(call("dev-1", "/os/api/agent/status")->body);
  EXPECT_EQ(s["person"]["id"], "p-1");
  // Replaces the answer to the plain request only, and stays in force until it is set again,
  // unlike a reply scripted on the hub with once().
  agent->set_plain_status(fakehub::Reply::json(500, {{"error", "down"}}));
  EXPECT_EQ(call("dev-1", "/os/api/agent/status")->status, 500);
  // The polls with a query are not plain and keep their reply.
  EXPECT_EQ(call("dev-1", "/os/api/agent/status?approval=1")->status, 200);
  agent->revoke("dev-1");
  EXPECT_EQ(call("dev-1", "/os/api/agent/status")->status, 401);
  // The revoked request never reached the status handler.
  EXPECT_EQ(agent->plain_status_asks(), 2u);
}

// Plays the check-in in mode "qr", the default: no session without a proof, then a code, the
// phone's approval, and the session handed over through the code's status.
TEST_F(AgentTest, CheckInCodesAndSessions) {
  hub.add_device("dev-1", key.public_key);
  // The session endpoint wants a proof in mode "qr".
  auto res = call("dev-1", "/os/api/agent/session", R"({"agentVersion":"0.2.17"})");
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(json::parse(res->body)["error"], "fresh_proof_required");
  // A well-formed request is answered 403 in this mode, as above, so this 400 shows that the body
  // is checked before the question of a proof comes up.
  EXPECT_EQ(call("dev-1", "/os/api/agent/session", R"({"v":1})")->status, 400);

  EXPECT_EQ(call("dev-1", "/os/api/agent/qr", R"({"wifi":"nothex"})")->status, 400);
  res = call("dev-1", "/os/api/agent/qr", R"({"wifi":")" + std::string(32, 'c') + R"("})");
  ASSERT_EQ(res->status, 200);
  json qr = json::parse(res->body);
  std::string code = qr["code"];
  EXPECT_EQ(code, agent->newest_checkin_code());
  EXPECT_EQ(qr["url"], hub.origin() + "/os/auth/checkin?c=" + code);
  EXPECT_EQ(qr["short"].get<std::string>().size(), 9u);
  // Polling is not a plain read. The first poll after an approval hands over the session and marks
  // the code as collected, and later polls say only "collected". That is why the approved reply is
  // stored below before anything is checked on it.
  auto poll = [&] {
    return json::parse(call("dev-1", "/os/api/agent/qr/status?code=" + code)->body);
  };
  EXPECT_EQ(poll()["state"], "waiting");
  ASSERT_TRUE(agent->approve_checkin());
  json approved = poll();
  EXPECT_EQ(approved["state"], "approved");
  // Index 0 also shows that the session request refused with 403 above left no token behind.
  EXPECT_EQ(approved["session"]["token"], agent->tokens().at(0));
  EXPECT_EQ(approved["session"]["expiresAt"], fakehub::iso_time(kNow + 8 * 3600));
  EXPECT_EQ(approved["person"]["name"], "Ana Lima");
  EXPECT_EQ(poll()["state"], "collected");
  // The approval itself marks the person as checked in; no request of the device does it.
  EXPECT_EQ(json::parse(call("dev-1", "/os/api/agent/status?approval=1")->body)["checkedIn"], true);
  // Another device's code is invalid here.
  EXPECT_EQ(json::parse(call("dev-1", "/os/api/agent/qr/status?code=zzz")->body)["state"],
            "invalid");

  // A fresh code is needed, as the phone acts on the newest one that still waits and the first is
  // already collected.
  call("dev-1", "/os/api/agent/qr", "{}");
  ASSERT_TRUE(agent->refuse_checkin("outside"));
  json refused = json::parse(
      call("dev-1", "/os/api/agent/qr/status?code=" + agent->newest_checkin_code())->body);
  EXPECT_EQ(refused, (json{{"state", "refused"}, {"reason", "outside"}}));

  fakehub::Policy p;
  // In mode "none" the session endpoint hands out a session without a proof, because fresh_proof
  // is off by default. The token is the newest in the list, after the one from the check-in.
  p.mode = "none";
  agent->set_policy(p);
  res = call("dev-1", "/os/api/agent/session", R"({"agentVersion":"0.2.17"})");
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(json::parse(res->body)["session"]["token"], agent->tokens().back());
}

// The claim's answer is a standing setting rather than the result of a lookup: no pairing is
// started in this test, and yet every well-formed pairCode gets what was scripted last.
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
  // Approved is still set at this point, but the body names its key "code" instead of "pairCode"
  // and is refused before the scripted answer applies.
  EXPECT_EQ(call("dev-1", "/os/api/agent/signin/claim", R"({"code":"x"})")->status, 400);
}

TEST_F(AgentTest, SessionEndAndSpecs) {
  hub.add_device("dev-1", key.public_key);
  EXPECT_EQ(call("dev-1", "/os/api/agent/session/end", "{}")->status, 200);
  EXPECT_EQ(call("dev-1", "/os/api/agent/session/end", R"({"a":1})")->status, 400);
  // One, not two: the request whose body was not an empty object ended nothing.
  EXPECT_EQ(agent->sessions_ended(), 1u);

  json specs = {{"make", "Apple"}, {"os", "macOS"}, {"ramGb", 16.0}, {"monitors", 2}};
  EXPECT_EQ(call("dev-1", "/os/api/agent/specs", specs.dump())->status, 200);
  EXPECT_EQ(agent->last_specs(), specs);
  // A value the PC does not know has to be left out of the report; sending it as null breaks the
  // shape just as an unknown key does.
  json with_null = specs;
  with_null["serial"] = nullptr;
  json unknown = specs;
  unknown["colour"] = "red";
  EXPECT_EQ(call("dev-1", "/os/api/agent/specs", with_null.dump())->status, 400);
  EXPECT_EQ(call("dev-1", "/os/api/agent/specs", unknown.dump())->status, 400);
  // One for the session end with a body and two for the specs. The accepted requests added none.
  EXPECT_EQ(agent->faults().size(), 3u);
}

// The posture keys ride on the specs body, each in its own shape; nulls are refused as for the
// other keys.
TEST_F(AgentTest, SpecsTakePostureKeysInShape) {
  hub.add_device("dev-1", key.public_key);
  const json base = {{"make", "Apple"}, {"os", "macOS"}};
  // The two long xprotect values mark the limit: "2.3.4-" is 6 characters, with a to n it makes 20
  // and is accepted, with a to o it makes 21 and is refused. A space is refused at any length.
  // lastUpdate takes a date with dashes and no time of day, and a number is not accepted in place
  // of a text.
  struct Case {
    json keys;
    std::string rule;  // empty: accepted
  } cases[] = {
      {{{"encrypted", true},
        {"gatekeeper", false},
        {"xprotect", "5286"},
        {"lastUpdate", "2025-03-04"}},
       ""},
      {{{"xprotect", "2.3.4-abcdefghijklmn"}}, ""},
      {{{"encrypted", nullptr}}, "null encrypted"},
      {{{"gatekeeper", nullptr}}, "null gatekeeper"},
      {{{"xprotect", nullptr}}, "null xprotect"},
      {{{"lastUpdate", nullptr}}, "null lastUpdate"},
      {{{"encrypted", "true"}}, "encrypted is not a boolean"},
      {{{"gatekeeper", 1}}, "gatekeeper is not a boolean"},
      {{{"xprotect", 5286}}, "xprotect is not a text"},
      {{{"xprotect", ""}}, "xprotect is not a version"},
      {{{"xprotect", "2.3.4-abcdefghijklmno"}}, "xprotect is not a version"},
      {{{"xprotect", "5286 b"}}, "xprotect is not a version"},
      {{{"lastUpdate", "2025-03-04 10:11:12"}}, "lastUpdate is not YYYY-MM-DD"},
      {{{"lastUpdate", "2025/03/04"}}, "lastUpdate is not YYYY-MM-DD"},
      {{{"lastUpdate", 20250304}}, "lastUpdate is not a text"},
      {{{"firewall", true}}, "unknown key firewall"},
  };
  size_t refused = 0;
  for (const auto& c : cases) {
    json body = base;
    // Adds the row's keys to the base object, which stays sorted, so "encrypted" comes before
    // "make" in the body and the key order cannot be what the hub objects to.
    body.update(c.keys);
    auto res = call("dev-1", "/os/api/agent/specs", body.dump());
    ASSERT_TRUE(res) << body.dump();
    if (c.rule.empty()) {
      EXPECT_EQ(res->status, 200) << res->body;
      EXPECT_EQ(agent->last_specs(), body);
    } else {
      EXPECT_EQ(res->status, 400) << body.dump();
      // The reply names the broken rule too, so each row proves that it was refused for its own
      // reason and not for another.
      EXPECT_EQ(json::parse(res->body)["rule"], c.rule);
      ++refused;
    }
  }
  EXPECT_EQ(agent->faults().size(), refused);
}

// The module feed answers without a signature, with the scripted body as it was given.
TEST_F(AgentTest, FeedIsServedUnsigned) {
  auto first = client()->Get("/os/api/agent/feed");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, R"({"modules":[]})");
  // The text after the closing brace makes this invalid JSON on purpose. It has to come back byte
  // for byte, so that a test can hand the agent a broken feed.
  agent->set_feed(R"({"modules":[{"id":"a"}]} trailing)");
  auto second = client()->Get("/os/api/agent/feed");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, R"({"modules":[{"id":"a"}]} trailing)");
  auto recs = hub.records("GET", "/os/api/agent/feed");
  ASSERT_EQ(recs.size(), 2u);
  // Looks at the requests as the hub recorded them: the client sent no signing headers and the hub
  // checked no signature, so the 200 cannot have depended on either.
  for (const auto& r : recs) {
    EXPECT_FALSE(r.checked);
    for (const auto& [name, value] : r.headers)
      EXPECT_FALSE(name.starts_with("x-orvantis-")) << name;
  }
}

// Walks the control links in the order a person would use them. /dev/approve serves three
// purposes: it approves whatever waits, here first the pairing, then the PC that waits for its
// head, then the check-in code, and answers 404 when nothing does.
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
  // The link names no PC and takes dev-1, the only one here; from then on that device's signed
  // requests get 401.
  EXPECT_EQ(get("/dev/revoke")->body, "revoked dev-1\n");
  EXPECT_EQ(call("dev-1", "/os/api/agent/status?approval=1")->status, 401);
  std::string page = get("/dev/")->body;
  for (const char* link : {"/dev/approve", "/dev/demo-update", "/dev/demo-broken"})
    EXPECT_NE(page.find(link), std::string::npos) << link;
}

// The token request is a signed GET without body or query; the endpoint answers as scripted.
TEST_F(AgentTest, ChromeEnrollmentAnswersAsScripted) {
  hub.add_device("dev-1", key.public_key);
  const std::string path = "/os/api/agent/chrome-enrollment";
  // A signed request of any method.
  auto send = [&](const std::string& method, const std::string& target, const std::string& body) {
    // Signs with the real method, which call() cannot do for PUT or DELETE. The signature has to
    // be good, or the rows below would be answered 401 before the rules for the token request are
    // looked at. GET and DELETE send no body, so their rows leave it empty to match what is
    // signed.
    auto sig = fakehub::sign(key.seed, fmt::format("{}.{}.{}.{}", kNow, method, target, body));
    httplib::Headers h = {{"x-orvantis-device", "dev-1"},
                          {"x-orvantis-timestamp", std::to_string(kNow)},
                          {"x-orvantis-signature", "ed25519=" + sig.value_or("")}};
    auto c = client();
    if (method == "GET") return c->Get(target, h);
    if (method == "DELETE") return c->Delete(target, h);
    if (method == "PUT") return c->Put(target, h, body, "application/json");
    return c->Post(target, h, body, "application/json");
  };
  // A bare "?" with nothing after it already counts as a query. The fault text names the path
  // without the query, so both GET rows expect the same text.
  struct Rule {
    std::string method, target, body, fault;
  } rules[] = {
      {"POST", path, "{}", "POST " + path + ": the token request is a GET"},
      {"PUT", path, "{}", "PUT " + path + ": the token request is a GET"},
      {"DELETE", path, "", "DELETE " + path + ": the token request is a GET"},
      {"GET", path + "?device=1", "", "GET " + path + ": the token request has no query"},
      {"GET", path + "?", "", "GET " + path + ": the token request has no query"},
  };
  std::vector<std::string> faults;
  for (const auto& r : rules) {
    SCOPED_TRACE(r.method + " " + r.target);
    auto res = send(r.method, r.target, r.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    faults.push_back(r.fault);
  }
  EXPECT_EQ(agent->faults(), faults);
  EXPECT_EQ(client()->Get(path)->status, 401);  // unsigned
  // Neither the refused requests nor the unsigned one count; the counter holds only those that got
  // the standing answer.
  EXPECT_EQ(agent->chrome_enrollment_requests(), 0u);

  // A reply that is never sent. The client then has no result at all, which the table writes as
  // status 0.
  fakehub::Reply drop;
  drop.drop = true;
  struct Answer {
    std::optional<fakehub::Reply> set;  // none: the default
    int status;                         // 0: no reply
    std::string body;
  } answers[] = {
      {std::nullopt, 404, R"({"error":"not_found"})"},
      {fakehub::Reply::json(200, {{"token", "tok-12345678"}}), 200, R"({"token":"tok-12345678"})"},
      {fakehub::Reply::json(500, {{"error", "boom"}}), 500, R"({"error":"boom"})"},
      {drop, 0, ""},
  };
  // The order matters: a set answer stays until the next one replaces it, so the row that expects
  // the default 404 has to come first.
  for (const auto& a : answers) {
    SCOPED_TRACE(a.status);
    if (a.set) agent->set_chrome_enrollment(*a.set);
    auto res = call("dev-1", path);
    ASSERT_EQ(static_cast<bool>(res), a.status != 0);
    if (res) {
      EXPECT_EQ(res->status, a.status);
      EXPECT_EQ(res->body, a.body);
    }
  }
  // The dropped request is counted as well, since it met the rules and the drop was its standing
  // answer.
  EXPECT_EQ(agent->chrome_enrollment_requests(), std::size(answers));
  EXPECT_EQ(agent->faults().size(), faults.size());
}

// With Chrome wanted the status asks for it and its enrolment beside what it held, the token is
// handed out and the installer served under Google's host; turned off, all of that is gone.
TEST_F(AgentTest, DevelopmentChromeSwitch) {
  // Only the demo archive is sent at once; the Chrome installer keeps its default rate. Its
  // 8388608 bytes at 1048576 a second would take 8 seconds, so the range below starts at 8388000
  // and fetches the last 608 bytes.
  agent->serve_dev(fakehub::DevOptions{.demo_rate = 0});
  hub.add_device("dev-1", key.public_key);
  fakehub::Policy p;
  p.extra = {{"modules", {{"want", {"monitor"}}}},
             {"workProfile", {{"controls", {{"workWindow", true}}}}}};
  agent->set_policy(p);
  auto status = [&] { return json::parse(call("dev-1", "/os/api/agent/status?approval=1")->body); };
  const std::string enrol = "/os/api/agent/chrome-enrollment";
  // The installer through the relay, as the agent fetches it: its tail, to spare the wait.
  auto installer_tail = [&]() -> httplib::Result {
    // The client is made for the real download host but goes through the hub's relay, and it
    // trusts the hub's own certificate authority. Certificate checks stay on, so the fetch works
    // only if the hub presents a certificate for that host name.
    httplib::SSLClient c(std::string(build::kChromeDownloadHost), 443);
    c.set_proxy("127.0.0.1", hub.relay_port());
    c.set_ca_cert_path(hub.ca_path().c_str());
    c.enable_server_certificate_verification(true);
    c.set_read_timeout(10, 0);
    return c.Get(std::string(fakehub::kChromePackagePath), {{"Range", "bytes=8388000-"}});
  };

  EXPECT_EQ(client()->Get("/dev/chrome?v=2")->status, 400);
  ASSERT_EQ(client()->Get("/dev/chrome?v=1")->status, 200);
  json on = status();
  // "chrome" joins the ids the policy already wants, and "monitored", which comes from the default
  // reply, is still there.
  EXPECT_EQ(on["modules"], (json{{"monitored", true}, {"want", {"monitor", "chrome"}}}));
  EXPECT_EQ(on["workProfile"],
            (json{{"controls", {{"workWindow", true}, {"chromeEnroll", true}}}}));
  auto token = call("dev-1", enrol);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->status, 200);
  std::string t = json::parse(token->body).value("token", "");
  EXPECT_EQ(t, fakehub::kDevChromeToken);
  EXPECT_GE(t.size(), 8u);
  EXPECT_LE(t.size(), 64u);
  EXPECT_TRUE(std::all_of(t.begin(), t.end(), [](char c) { return std::isalnum(c) || c == '-'; }));
  auto tail = installer_tail();
  ASSERT_TRUE(tail) << httplib::to_string(tail.error());
  EXPECT_EQ(tail->status, 206);
  EXPECT_EQ(
      tail->get_header_value("Content-Range"),
      fmt::format("bytes 8388000-{}/{}", fakehub::kDevChromeSize - 1, fakehub::kDevChromeSize));
  // The body can be worked out for any offset and length, so the tail is compared without fetching
  // the rest. Comparing inside EXPECT_TRUE keeps the raw bytes out of a failure message.
  EXPECT_TRUE(tail->body == fakehub::generated_bytes(8388000, fakehub::kDevChromeSize - 8388000));
  EXPECT_EQ(hub.records("GET", std::string(fakehub::kChromePackagePath)).at(0).header("host"),
            build::kChromeDownloadHost);
  // A modules array gets the id too.
  p.extra = {{"modules", json::array({{{"id", "demo"}}})}};
  // The switch is still on while the policy is replaced. Chrome is laid over whatever policy is
  // current when a status is asked for, so here it is appended to the array: the demo object
  // first, then "chrome".
  agent->set_policy(p);
  EXPECT_EQ(status()["modules"], json::array({{{"id", "demo"}}, "chrome"}));
  EXPECT_EQ(json::parse(client()->Get("/dev/state")->body)["chrome"]["wanted"], true);

  ASSERT_EQ(client()->Get("/dev/chrome?v=0")->status, 200);
  json off = status();
  // The stored policy was never changed by the switch, so turning it off brings back exactly the
  // array that was set.
  EXPECT_EQ(off["modules"], p.extra["modules"]);  // the policy's own
  EXPECT_FALSE(off.contains("workProfile"));
  EXPECT_EQ(call("dev-1", enrol)->status, 404);
  auto gone = installer_tail();
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
  agent->set_policy({});
  EXPECT_EQ(status()["modules"], (json{{"monitored", true}}));
  std::string page = client()->Get("/dev/")->body;
  for (const char* link : {"/dev/chrome?v=1", "/dev/chrome?v=0"})
    EXPECT_NE(page.find(link), std::string::npos) << link;
}

// The posture and lock switches change what the status reply asks of the PC.
TEST_F(AgentTest, DevelopmentPostureAndLockSwitches) {
  agent->serve_dev();
  hub.add_device("dev-1", key.public_key);
  auto get = [&](const std::string& path) { return client()->Get(path); };
  auto status = [&] { return json::parse(call("dev-1", "/os/api/agent/status?approval=1")->body); };
  // A reading from before any switch is used, so that what appears later can be put down to the
  // links.
  json before = status();
  EXPECT_FALSE(before.contains("posture"));
  EXPECT_FALSE(before.contains("lock"));
  EXPECT_EQ(get("/dev/specs")->status, 404);

  EXPECT_EQ(get("/dev/posture")->status, 200);
  json asked = status();
  EXPECT_EQ(asked["posture"], json({{"collect", true}}));
  EXPECT_EQ(asked["device"]["ownership"], "company");
  EXPECT_EQ(asked["device"]["state"], "active");  // the rest of device stays
  EXPECT_FALSE(asked.contains("lock"));

  EXPECT_EQ(get("/dev/lock")->status, 200);
  // The time is in milliseconds, 1893456000000 here, and equals the pinned clock exactly.
  EXPECT_EQ(status()["lock"], json({{"requestedAt", kNow * 1000}}));
  EXPECT_EQ(get("/dev/posture?v=0")->status, 200);
  // Turning it off leaves the key in place with collect false, unlike /dev/setup?v=0, which takes
  // "rename" out of the reply altogether.
  EXPECT_EQ(status()["posture"], json({{"collect", false}}));

  // The posture report has no endpoint of its own: it arrives as a specs upload, and /dev/specs
  // shows the last one accepted.
  json report = {{"encrypted", true}, {"make", "Apple"}, {"os", "macOS"}};
  EXPECT_EQ(call("dev-1", "/os/api/agent/specs", report.dump())->status, 200);
  auto last = get("/dev/specs");
  EXPECT_EQ(last->status, 200);
  EXPECT_EQ(json::parse(last->body), report);
  std::string page = get("/dev/")->body;
  for (const char* link : {"/dev/posture", "/dev/posture?v=0", "/dev/lock", "/dev/specs"})
    EXPECT_NE(page.find(link), std::string::npos) << link;
  EXPECT_TRUE(agent->faults().empty());
}

// The rename report's shape: "applied" alone, or "failed" with an error of 1 to 200 characters
// (counted as characters, not bytes); anything else is a fault and is not kept.
TEST_F(AgentTest, RenameResultChecksItsShape) {
  hub.add_device("dev-1", key.public_key);
  std::string e200;
  for (int i = 0; i < 200; ++i) e200 += "\xc3\xa9";  // 200 characters, 400 bytes
  // The raw strings are written by hand because dump() can produce neither unsorted keys nor a
  // space. The row with "x" added has 201 characters, one too many. "applied" must stand alone,
  // even beside an error that would be valid with "failed".
  const struct {
    std::string body;
    int status;
  } cases[] = {
      {R"({"state":"applied"})", 200},
      {R"({"error":"helper exit 2","state":"failed"})", 200},
      {json{{"error", e200}, {"state", "failed"}}.dump(), 200},
      {json{{"error", e200 + "x"}, {"state", "failed"}}.dump(), 400},
      {R"({"error":"","state":"failed"})", 400},
      {R"({"state":"failed"})", 400},
      {R"({"error":"x","state":"applied"})", 400},
      {R"({"error":7,"state":"failed"})", 400},
      {R"({"state":"done"})", 400},
      {R"({"state":"failed","error":"x"})", 400},  // keys not ascending
      {R"({ "state":"applied"})", 400},            // not compact
  };
  size_t kept = 0;
  for (const auto& c : cases) {
    auto res = call("dev-1", "/os/api/agent/rename-result", c.body);
    ASSERT_TRUE(res) << c.body;
    EXPECT_EQ(res->status, c.status) << c.body;
    if (c.status == 200) ++kept;
  }
  auto got = agent->rename_results();
  ASSERT_EQ(got.size(), kept);
  EXPECT_EQ(got[0], json({{"state", "applied"}}));
  // Index 2 is the third accepted report, as refused ones are not kept and the list runs oldest
  // first. The whole text comes back, so nothing was cut at 200 bytes.
  EXPECT_EQ(got[2]["error"], e200);
  EXPECT_EQ(agent->faults().size(), std::size(cases) - kept);
}

// /dev/setup asks for a company setup (company-owned, a PC name, no Chrome); v=0 stops asking
// for the name; /dev/renames lists the reports.
TEST_F(AgentTest, DevelopmentSetupSwitch) {
  agent->serve_dev();
  hub.add_device("dev-1", key.public_key);
  auto get = [&](const std::string& path) { return client()->Get(path); };
  auto status = [&] { return json::parse(call("dev-1", "/os/api/agent/status?approval=1")->body); };
  EXPECT_FALSE(status().contains("rename"));

  EXPECT_EQ(get("/dev/setup")->status, 200);
  json asked = status();
  EXPECT_EQ(asked["rename"], json({{"name", "MAC-042"}}));
  EXPECT_EQ(asked["device"]["ownership"], "company");
  EXPECT_FALSE(asked.contains("workProfile"));
  // A company setup on its own must not ask for Chrome. When the reply has no modules the fallback
  // prints as "null", so the search works either way.
  EXPECT_EQ(asked.value("modules", json()).dump().find("chrome"), std::string::npos);
  EXPECT_EQ(get("/dev/setup?name=MAC-7")->status, 200);
  EXPECT_EQ(status()["rename"]["name"], "MAC-7");
  EXPECT_EQ(get("/dev/setup?v=0")->status, 200);
  // Only the request for a name is withdrawn here; the reports already received are listed
  // separately by /dev/renames.
  EXPECT_FALSE(status().contains("rename"));

  EXPECT_EQ(json::parse(get("/dev/renames")->body), json::array());
  EXPECT_EQ(call("dev-1", "/os/api/agent/rename-result", R"({"state":"applied"})")->status, 200);
  EXPECT_EQ(json::parse(get("/dev/renames")->body), json::parse(R"([{"state":"applied"}])"));
  std::string page = get("/dev/")->body;
  for (const char* link : {"/dev/setup", "/dev/setup?v=0", "/dev/renames"})
    EXPECT_NE(page.find(link), std::string::npos) << link;
  EXPECT_TRUE(agent->faults().empty());
}

// ---- The demo module of the development feed ----------------------------------------------------

class DemoTest : public AgentTest {
 protected:
  // The base fixture has to run first, since it starts the hub and creates the agent that
  // serve_dev is called on. Afterwards demo 1.0 is in the feed, which the tests below take as
  // their starting point.
  void SetUp() override {
    AgentTest::SetUp();
    // Sent at full speed here; the rate only slows the download down for a person to watch.
    agent->serve_dev(fakehub::DevOptions{.demo_rate = 0});
  }

  // The feed as the agent reads it.
  std::vector<modules::Manifest> feed() {
    // Returns an empty list on any failure, so a caller that checks the size stops there instead
    // of reading a manifest that does not exist.
    auto res = client()->Get("/os/api/agent/feed");
    EXPECT_TRUE(res);
    if (!res) return {};
    EXPECT_EQ(res->status, 200);
    auto f = modules::parse_feed(res->body);
    EXPECT_TRUE(f) << f.error();
    return f ? *f : std::vector<modules::Manifest>{};
  }

  // A demo manifest of this version as the agent installs it: signed with the development key,
  // its archive fetched from the hub's origin (whole, and its tail as a resumed download would
  // ask), matching size and sha256, unpacked with the agent's unpacker into folder.
  void install(const modules::Manifest& m, const std::string& version, const fs::path& folder) {
    EXPECT_EQ(m.id, "demo");
    EXPECT_EQ(m.version, version);
    EXPECT_TRUE(modules::for_this_pc(m)) << m.os << "-" << m.arch;
    EXPECT_EQ(m.entry, "demo.sh");
    EXPECT_FALSE(m.lazy_port);
    EXPECT_FALSE(m.identity_stdin);

    // The length is checked before the copy, as the key type holds a fixed number of bytes. The
    // signed message is rebuilt from the manifest as it was parsed, so a field lost or changed in
    // reading the feed would make the check fail.
    auto pub = crypto::b64_decode(fakehub::kModulePublicKey);
    auto sig = crypto::b64_decode(m.sig);
    ASSERT_TRUE(pub && pub->size() == 32 && sig);
    crypto::PublicKey key;
    std::copy(pub->begin(), pub->end(), key.begin());
    EXPECT_TRUE(crypto::ed25519_verify(key, crypto::bytes_of(modules::signature_message(m)), *sig));

    std::string path = "/dev/modules/demo-" + version + ".zip";
    ASSERT_EQ(m.url, hub.origin() + path);
    auto whole = client()->Get(path);
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->status, 200);
    EXPECT_EQ(whole->get_header_value("Content-Type"), "application/zip");
    const std::string& zip = whole->body;
    EXPECT_EQ(zip.size(), m.size);
    EXPECT_GT(zip.size(), fakehub::kDemoPad);
    EXPECT_EQ(crypto::hex(crypto::sha256(crypto::bytes_of(zip))), m.sha256);
    // Asks for the second half alone, as a download broken off midway would. It must be answered
    // 206 and continue exactly where the first half ends.
    size_t have = zip.size() / 2;
    auto tail = client()->Get(path, {{"Range", fmt::format("bytes={}-", have)}});
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->status, 206);
    EXPECT_TRUE(tail->body == zip.substr(have));

    // The archive goes beside the version folder: for 1.0 that is 1.0.zip next to 1.0. The stream
    // is a temporary, closed at the end of its statement, so the file is complete before unpack
    // opens it.
    fs::path file = folder.parent_path() / (version + ".zip");
    std::ofstream(file, std::ios::binary)
        .write(zip.data(), static_cast<std::streamsize>(zip.size()));
    auto unpacked = zip::unpack(file, folder);
    ASSERT_TRUE(unpacked) << unpacked.error();
    // The execute bit has to survive the packing and unpacking, because start() runs demo.sh
    // directly and not through a shell named here.
    auto perms = fs::status(folder / "demo.sh").permissions();
    EXPECT_EQ(perms & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_EQ(fs::file_size(folder / "pad.bin"), fakehub::kDemoPad);
  }

  // Starts the entry as the agent starts a module: in its version folder, its input /dev/null.
  proc::Child start(const fs::path& folder) {
    proc::ChildOptions o;
    o.cwd = folder;
    auto c = proc::Child::start((folder / "demo.sh").string(), {}, std::move(o));
    if (!c) ADD_FAILURE() << c.error();
    return std::move(c.value());
  }

  static std::string read_all(const base::Fd& fd) {
    // Reads until end of file, which comes only when nobody holds the writing end any more. Call
    // it after the child has ended; on a running one it would wait.
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
  }

  // A healthy version is ready (still running after the 2 s a module without a lazy port needs)
  // and ends on SIGTERM, as the agent's stop sends it; a broken one exits 1 at once.
  void run(const fs::path& folder, const std::string& version, bool healthy) {
    proc::Child c = start(folder);
    // The output is taken over from the child at the start, so it can still be read after the
    // process is gone.
    base::Fd out = c.take_stdout();
    if (healthy) {
      // Still running after 2.5 s, just above the 2 s the agent waits for. terminate then allows
      // up to 10 s for the end, and exit code 0 together with the "stopping" line shows that the
      // script handled the signal instead of being killed by it.
      EXPECT_FALSE(c.wait_for(2500ms)) << "demo " << version << " ended";
      proc::Status st = c.terminate(10s);
      EXPECT_EQ(st.code, 0);
      EXPECT_EQ(read_all(out), fmt::format("demo {0} running\ndemo {0} stopping\n", version));
    } else {
      auto st = c.wait_for(30s);
      ASSERT_TRUE(st);
      EXPECT_EQ(st->code, 1);
      EXPECT_EQ(read_all(out), fmt::format("demo {} is broken: exits at once\n", version));
    }
  }

  testsupport::TempDir tmp;
};

// The development feed holds demo 1.0: a manifest the agent reads, signed with the development
// key, whose archive comes from the hub's own origin and unpacks to a module that runs.
TEST_F(DemoTest, TheFeedHoldsTheSignedDemoModule) {
  auto f = feed();
  ASSERT_EQ(f.size(), 1u);
  // An ASSERT inside install() leaves only that method. Without this wrapper the test would go on
  // and try to run a module that was never unpacked.
  ASSERT_NO_FATAL_FAILURE(install(f[0], "1.0", tmp.path / "1.0"));
  run(tmp.path / "1.0", "1.0", true);
  // A version is the same bytes whenever it is made, so a download survives a hub restart.
  auto again = fakehub::make_demo("1.0", true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->manifest["sha256"], f[0].sha256);
  json state = json::parse(client()->Get("/dev/state")->body);
  EXPECT_EQ(state["feed"], (json{{"demo", "1.0"}}));
}

// Each link puts the next version alone in the feed, healthy or broken, as its reply says.
TEST_F(DemoTest, PublishedVersionsReplaceTheDemo) {
  // The rows depend on each other. SetUp published 1.0, and every link takes the next number
  // whether the version is healthy or broken, so the update becomes 1.1 and the broken one 1.2.
  struct Case {
    std::string link, version;
    bool healthy;
    std::string reply;
  } cases[] = {
      {"/dev/demo-update", "1.1", true,
       "published demo 1.1 (healthy: keeps running); the agent installs it at its next module "
       "sync\n"},
      {"/dev/demo-broken", "1.2", false,
       "published demo 1.2 (broken: exits at once); an agent that updates to it finds it not "
       "ready and rolls back\n"},
  };
  // Holds the hash of the version published last and moves on with each round, so every archive is
  // shown to differ from the one just before it.
  std::string before = feed().at(0).sha256;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto res = client()->Get(c.link);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, c.reply);
    auto f = feed();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_NE(f[0].sha256, before);
    before = f[0].sha256;
    ASSERT_NO_FATAL_FAILURE(install(f[0], c.version, tmp.path / c.version));
    run(tmp.path / c.version, c.version, c.healthy);
    json state = json::parse(client()->Get("/dev/state")->body);
    EXPECT_EQ(state["feed"], (json{{"demo", c.version}}));
    EXPECT_EQ(state["demo"]["healthy"], c.healthy);
  }
  // Archives published before stay served, for a download that began before the change.
  EXPECT_EQ(client()->Get("/dev/modules/demo-1.0.zip")->status, 200);
  // A feed set by hand takes the demo's place until another version is published, and an empty
  // module list is still a valid feed for the agent's reader.
  agent->set_feed(R"({"modules":[]})");
  EXPECT_TRUE(feed().empty());
}

}  // namespace
