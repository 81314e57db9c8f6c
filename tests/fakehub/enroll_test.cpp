// The hub's enrolment endpoint, driven by cpp-httplib's own TLS client: the request shape it
// insists on, its invites, and the key it registers.
#include "fakehub/enroll.h"
#include "fakehub/client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fmt/format.h>

#include "fakehub/agent.h"
#include "fakehub/fakehub.h"

using nlohmann::json;
using Invite = fakehub::Invites::State;

namespace {

constexpr int64_t kNow = 1893456000;

class InvitesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub.set_clock([] { return kNow; });
    ASSERT_TRUE(hub.start());
    agent = std::make_unique<fakehub::Agent>(hub);
    key = fakehub::make_key();
  }
  std::unique_ptr<httplib::SSLClient> client() { return fakehub::trusted_client(hub); }
  std::string body(const std::string& code, const std::string& tenant = "acme") {
    return json{{"agentVersion", "0.2.17"},
                {"code", code},
                {"label", "Ana's Mac"},
                {"platform", "mac"},
                {"publicKey", fakehub::base64(key.public_key)},
                {"tenant", tenant}}
        .dump();
  }

  fakehub::Hub hub;
  std::unique_ptr<fakehub::Agent> agent;
  fakehub::DeviceKey key;
};

}  // namespace

TEST_F(InvitesTest, EnrolmentChecksItsShapeAndSpendsTheCodeOnce) {
  auto& invites = agent->invites();
  invites.add("acme", "GOOD-CODE", Invite::Valid, "Bea Souza");
  invites.add("acme", "OLD-CODE", Invite::Expired);
  invites.add("other", "OTHER-CODE");
  std::string good = body("GOOD-CODE");
  auto with = [&](const char* k, json v) {
    json j = json::parse(good);
    j[k] = std::move(v);
    return j.dump();
  };
  auto without = [&](const char* k) {
    json j = json::parse(good);
    j.erase(k);
    return j.dump();
  };
  struct Case {
    std::string name, body, type;
    bool signed_;
    int status;
    std::string error;
  } cases[] = {
      {"not compact", json::parse(good).dump(1), "application/json", false, 400, "bad_request"},
      {"keys out of order",
       R"({"tenant":"acme","code":"GOOD-CODE","agentVersion":"0.2.17","label":"x",)"
       R"("platform":"mac","publicKey":"x"})",
       "application/json", false, 400, "bad_request"},
      {"no label", without("label"), "application/json", false, 400, "bad_request"},
      {"an extra key", with("person", "x"), "application/json", false, 400, "bad_request"},
      {"a number", with("code", 5), "application/json", false, 400, "bad_request"},
      {"wrong platform", with("platform", "linux"), "application/json", false, 400, "bad_request"},
      {"short key", with("publicKey", fakehub::base64("abc")), "application/json", false, 400,
       "bad_request"},
      {"no version", with("agentVersion", ""), "application/json", false, 400, "bad_request"},
      {"text body", good, "text/plain", false, 400, "bad_request"},
      {"signed", good, "application/json", true, 400, "bad_request"},
      {"unknown", body("NO-CODE"), "application/json", false, 404, "unknown_code"},
      {"another tenant's", body("OTHER-CODE"), "application/json", false, 404, "unknown_code"},
      {"expired", body("OLD-CODE"), "application/json", false, 410, "expired"},
      {"good", good, "application/json", false, 201, ""},
      {"good again", good, "application/json", false, 410, "used"},
  };
  size_t faults = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Headers h;
    if (c.signed_) h = {{"x-orvantis-device", "d"}, {"x-orvantis-timestamp", "1"}};
    auto res = client()->Post("/os/api/agent/enroll", h, c.body, c.type.c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    json reply = json::parse(res->body);
    if (c.status == 400) ++faults;
    if (c.status == 201) {
      EXPECT_EQ(reply, (json{{"deviceId", "enrolled-1"}, {"person", {{"name", "Bea Souza"}}}}));
    } else {
      EXPECT_EQ(reply["error"], c.error);
    }
  }
  EXPECT_EQ(invites.faults().size(), faults);
  EXPECT_EQ(invites.devices(), std::vector<std::string>{"enrolled-1"});
  EXPECT_EQ(invites.state("acme", "GOOD-CODE"), Invite::Used);
  EXPECT_EQ(invites.state("other", "OTHER-CODE"), Invite::Valid);

  // The key sent with the code signs the new device's requests.
  std::string target = "/os/api/agent/status?approval=1";
  auto sig = fakehub::sign(key.seed, fmt::format("{}.GET.{}.", kNow, target));
  ASSERT_TRUE(sig);
  httplib::Headers h = {{"x-orvantis-device", "enrolled-1"},
                        {"x-orvantis-timestamp", std::to_string(kNow)},
                        {"x-orvantis-signature", "ed25519=" + *sig}};
  auto res = client()->Get(target, h);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
}

TEST_F(InvitesTest, TheDevelopmentHubMakesInvites) {
  agent->serve_dev();
  auto res = client()->Get("/dev/invite?tenant=acme");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  auto at = res->body.find("tenant acme: ");
  ASSERT_NE(at, std::string::npos) << res->body;
  std::string code = res->body.substr(at + 13, 12);
  EXPECT_EQ(agent->invites().state("acme", code), Invite::Valid);
  EXPECT_NE(res->body.find(fmt::format("enrol link: orvantis-agent://enroll?code={}&tenant=acme&"
                                       "server=https%3A%2F%2Fteam.orvantis.com%3A{}\n",
                                       code, hub.port())),
            std::string::npos)
      << res->body;
  auto enrolled = client()->Post("/os/api/agent/enroll", body(code), "application/json");
  ASSERT_TRUE(enrolled);
  EXPECT_EQ(enrolled->status, 201);
}
