// The work pages and per-host pages of the test hub, driven by cpp-httplib's TLS client through
// the hub's relay under the company's host names, certificates checked.
#include "fakehub/work_pages.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fmt/format.h>

#include "platform/build.h"
#include "support/ports.h"

namespace {

// Checks the hub's scripted web pages and the profiles agent over real sockets. The fixture starts
// a new hub for each test and installs the pages on it, so session numbers and request records
// begin afresh. Each page test asks for a client bound to one company host, sends requests through
// the hub's relay, and then compares the replies with what the hub itself recorded. The last test
// needs no hub: it talks plain HTTP to an agent on a free loopback port and switches that agent's
// mode while it runs.
class WorkPagesTest : public ::testing::Test {
 protected:
  // The fatal assertion ends the set-up before any page is installed if the hub did not start; the
  // test body is then skipped.
  void SetUp() override {
    ASSERT_TRUE(hub.start());
    fakehub::serve_work_pages(hub);
  }

  // The connection goes to the relay on loopback, while the given host stays the name used for TLS
  // and for the Host header. So one hub can be asked as many hosts, and its certificate must cover
  // each name under the hub's own CA.
  std::unique_ptr<httplib::SSLClient> client(const std::string& host) {
    auto c = std::make_unique<httplib::SSLClient>(host, 443);
    c->set_proxy("127.0.0.1", hub.relay_port());
    c->set_ca_cert_path(hub.ca_path().c_str());
    c->enable_server_certificate_verification(true);
    c->set_read_timeout(10, 0);
    return c;
  }

  fakehub::Hub hub;
};

// Redirects are not followed, which is cpp-httplib's default, so the /account case sees the 302
// and its Location rather than the login page.
TEST_F(WorkPagesTest, EachPageAnswersOnTheCompanysHosts) {
  struct Case {
    std::string host;
    std::string path;
    int status;
    std::string in_body;  // "" for none
    std::string header;   // "" for none
    std::string value;
  } cases[] = {
      {"team.orvantis.com", "/", 200, "<title>Team</title>", "", ""},
      {"team.orvantis.com", "/", 200, "Not signed in.", "", ""},
      {"chat.orvantis.com", "/", 200, "<title>Chat</title>", "", ""},
      {"orvantis.com", "/login", 200, "<title>Sign in</title>", "", ""},
      {"finance.orvantis.com", "/account", 302, "", "Location", "/login"},
      {"team.orvantis.com", "/os/signed-out?r=left&slug=ab", 200, "signed out", "", ""},
      {"team.orvantis.com", "/framed", 200, "<iframe src=\"/login\">", "", ""},
      {"team.orvantis.com", "/links", 200, "target=\"_blank\" href=\"https://outside.example/\"",
       "", ""},
      {"team.orvantis.com", "/links", 200, "window.open('http://team.orvantis.com/')", "", ""},
      {"team.orvantis.com", "/os/auth/device?next=https%3A%2F%2Fchat.orvantis.com%2F", 200,
       "location.replace(next)", "", ""},
      {"chat.orvantis.com", "/report.txt", 200, "rent,100", "Content-Disposition",
       "attachment; filename=\"report.txt\""},
      {"chat.orvantis.com", "/data.bin", 200, "", "Content-Type", "application/octet-stream"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.host + k.path);
    auto res = client(k.host)->Get(k.path);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, k.status);
    // An empty expectation skips its check: the /data.bin case tests the status and Content-Type
    // but says nothing about the body.
    if (!k.in_body.empty()) {
      EXPECT_NE(res->body.find(k.in_body), std::string::npos) << res->body;
    }
    if (!k.header.empty()) {
      EXPECT_EQ(res->get_header_value(k.header), k.value);
    }
  }
}

TEST_F(WorkPagesTest, HandOffPostSetsASessionThatTheAppPageSees) {
  auto c = client(std::string(build::kHubHost));
  std::string body = R"({"t":"tok-1","tenant":"acme","n":"abc"})";
  auto res = c->Post("/os/auth/device", body, "application/json");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Set-Cookie"), "kor_session=s1; Path=/; Secure; HttpOnly");
  EXPECT_EQ(fakehub::hand_offs(hub), std::vector<std::string>{body});

  // The client keeps no cookies between requests, so the session is sent by hand. It stands second
  // in the header to show that it is found among other cookies.
  auto page = c->Get("/", {{"Cookie", "other=1; kor_session=s1"}});
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("Signed in (s1)."), std::string::npos) << page->body;
  // The number counts posts, not tokens: a body of {} with no token still gets s2.
  auto second = c->Post("/os/auth/device", "{}", "application/json");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->get_header_value("Set-Cookie"), "kor_session=s2; Path=/; Secure; HttpOnly");
}

// Three replies compete for one path. A page for the exact host wins, then the "*" page, then the
// plain route, so chat gets "chat", team gets "any" and "route" is never seen. The mixed-case
// registration also shows that host names match without regard to case.
TEST_F(WorkPagesTest, HostPagesComeBeforeEveryHostAndCookiesAreRecorded) {
  hub.on("GET", "/plain", fakehub::Reply::json(200, {{"from", "route"}}));
  hub.page("Chat.Orvantis.com", "GET", "/plain", fakehub::Reply::json(200, {{"from", "chat"}}));
  hub.page("*", "GET", "/plain", fakehub::Reply::json(200, {{"from", "any"}}));
  struct Case {
    std::string host;
    std::string cookie;
    std::string from;
  } cases[] = {
      {"chat.orvantis.com", "a=1", "chat"},
      {"team.orvantis.com", "", "any"},
      {"chat.orvantis.com", "", "chat"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.host);
    httplib::Headers h;
    if (!k.cookie.empty()) h.emplace("Cookie", k.cookie);
    auto res = client(k.host)->Get("/plain", h);
    ASSERT_TRUE(res);
    EXPECT_EQ(nlohmann::json::parse(res->body)["from"], k.from);
  }
  // A request without a Cookie header is recorded as an empty string, so the list has one item per
  // request, in order, kept apart by host.
  EXPECT_EQ(hub.cookies_seen("chat.orvantis.com", "/plain"), (std::vector<std::string>{"a=1", ""}));
  EXPECT_EQ(hub.cookies_seen("team.orvantis.com", "/plain"), std::vector<std::string>{""});
  // Clearing drops the host page, the "*" page and the route alike; if one were left, this would
  // not be a 404.
  hub.clear_scripts();
  auto res = client("chat.orvantis.com")->Get("/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

TEST_F(WorkPagesTest, EndlessPageSendsItsFirstChunkAndHoldsWithoutStoppingTheHub) {
  std::string got;
  bool other_answered = false;
  // The receiver runs as soon as body bytes arrive, so the nested login request is made while the
  // endless reply is still open. Returning false cancels the transfer, which leaves the result
  // without a response.
  auto res = client("team.orvantis.com")->Get("/endless", [&](const char* data, size_t n) {
    got.append(data, n);
    // While this reply holds its connection, others are answered.
    auto login = client("team.orvantis.com")->Get("/login");
    other_answered = login && login->status == 200;
    return false;  // go away
  });
  EXPECT_FALSE(res);  // the reply never ended: the client gave up on it
  EXPECT_TRUE(got.starts_with("<!doctype html><html><head><title>Loading</title>")) << got;
  EXPECT_TRUE(other_answered);
  EXPECT_EQ(hub.records("GET", "/endless").at(0).status, 200);
}

TEST(HubProfilesAgent, AnswersEachModeAndRecordsTheRequests) {
  using M = fakehub::ProfilesAgent::Mode;
  uint16_t port = testsupport::free_port();
  fakehub::ProfilesAgent agent;
  ASSERT_TRUE(agent.start(port));
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(10, 0);
  struct Case {
    M mode;
    int status;
    std::string status_body;
    // Modes differ in reach: non_json also spoils the answer to the stop request, while error500
    // changes only the status request and stop still answers {}.
    std::string stop_body;
  } cases[] = {
      {M::sessions, 200, R"({"sessions":[{"profileId":"p1"},{"profileId":"p2"}]})", "{}"},
      {M::empty, 200, R"({"sessions":[]})", "{}"},
      {M::non_json, 200, "<html>not json</html>", "<html>not json</html>"},
      {M::error500, 500, R"({"sessions":[{"profileId":"p1"},{"profileId":"p2"}]})", "{}"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(static_cast<int>(k.mode));
    agent.set_mode(k.mode);
    auto st = c.Get("/session/status");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->status, k.status);
    EXPECT_EQ(st->body, k.status_body);
    auto stop =
        c.Post("/session/stop", R"({"engine":"orbita","profileId":"p1"})", "application/json");
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->body, k.stop_body);
  }
  EXPECT_EQ(c.Get("/other")->status, 404);
  // Index 0 is the first status request, so index 1 is the first stop, recorded with its body.
  EXPECT_EQ(agent.requests().at(1), R"(POST /session/stop {"engine":"orbita","profileId":"p1"})");
  // Four modes with two requests each make 8, and the unknown path, recorded despite its 404,
  // makes 9.
  EXPECT_EQ(agent.requests().size(), 9u);
  EXPECT_EQ(fakehub::profiles_mode("500"), M::error500);
  EXPECT_EQ(fakehub::profiles_mode("loud"), std::nullopt);

  // A held answer: the client gives up, and stop() still ends at once.
  agent.set_mode(M::hang);
  httplib::Client impatient("127.0.0.1", port);
  // Zero seconds plus 200000 microseconds: the client waits 0.2 s for an answer.
  impatient.set_read_timeout(0, 200000);
  EXPECT_FALSE(impatient.Get("/session/status"));
  agent.stop();
}

}  // namespace
