// hub::call against the test hub over real TLS on 127.0.0.1.
#include "hub/hub.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "fakehub/fakehub.h"
#include "platform/testhooks.h"

using namespace std::chrono_literals;

namespace {

// Gives each test a hub of its own that knows one device, "dev-1", and a matching record in
// device_. The hub's side and the client's side hold the same key, so call() passes the signature
// check until a test changes device_ or the hub.
class HubCall : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hub is reached through the development seams (its CA and a pinned name).
    if (!testhooks::enabled()) GTEST_SKIP() << "needs the development test seams";
    // The hub has to be running before its CA path, pin and origin are read below.
    ASSERT_TRUE(hub_.start());
    setenv("KOR_TEST_CA", hub_.ca_path().c_str(), 1);
    setenv("KOR_TEST_RESOLVE", hub_.pin().c_str(), 1);
    auto key = hub_.add_new_device("dev-1");
    device_ = {"dev-1", hub_.origin(), "orvantis", "Ana", key.seed};
  }
  // Also runs after a skipped SetUp, where unsetting variables that were never set does nothing.
  void TearDown() override {
    unsetenv("KOR_TEST_CA");
    unsetenv("KOR_TEST_RESOLVE");
  }

  hub::CallResult call(const std::string& path, std::optional<nlohmann::json> body = {}) {
    // hub::call takes the record by value, so a change a test makes to device_ counts from its
    // next call on.
    return rt::block_on(hub::call(device_, path, std::move(body)));
  }

  fakehub::Hub hub_;
  hub::Device device_;
};

// A port on 127.0.0.1 where nothing listens.
uint16_t closed_port() {
  // The port field stays 0, so bind lets the system pick a free port and getsockname reads it
  // back. The socket never listens and is closed before returning, so a connection to that port is
  // refused at once instead of timing out.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Arrays nested n levels deep: [[...]].
std::string deep_arrays(size_t n) {
  // For n = 3 this is [[[]]]; the innermost empty array counts as a level.
  return std::string(n, '[') + std::string(n, ']');
}

// Objects nested n levels deep: {"a":{"a":...{}}}.
std::string deep_objects(size_t n) {
  // Needs n >= 1, because n - 1 is unsigned. For n = 3 the loop adds two openings, "{}" is the
  // third level and two braces close: {"a":{"a":{}}}. That is five characters to open and one to
  // close each outer level, so 6 * n bytes are enough.
  std::string s;
  s.reserve(6 * n);
  for (size_t i = 1; i < n; ++i) s += "{\"a\":";
  s += "{}";
  s.append(n - 1, '}');
  return s;
}

// A JSON object of exactly n bytes (n >= 10): {"pad":"xx...x"}.
std::string padded(size_t n) {
  // The 10 fixed bytes are the eight of {"pad":" and the two of "} at the end.
  return "{\"pad\":\"" + std::string(n - 10, 'x') + "\"}";
}

// Levels of nesting of a value (a scalar is 0), without recursion.
size_t depth_of(const nlohmann::json& v) {
  // Follows only the first child at each level, which is enough for the single chains built above.
  // [[]] counts 1 for the outer array, then 1 more in the return for the empty inner one;
  // {"pad":"x"} ends at a string and gives 1.
  size_t depth = 0;
  const nlohmann::json* at = &v;
  while (at->is_structured() && !at->empty()) {
    ++depth;
    at = at->is_array() ? &(*at)[0] : &at->begin().value();
  }
  return at->is_structured() ? depth + 1 : depth;
}

}  // namespace

TEST(HubText, SignedTextRule) {
  EXPECT_EQ(hub::signed_text(1767139200, "POST", "/os/api/agent/specs", "{\"a\":1}"),
            "1767139200.POST./os/api/agent/specs.{\"a\":1}");
  EXPECT_EQ(hub::signed_text(1767139200, "POST", "/os/api/monitor/events", "{\"a\":1}"),
            "1767139200.{\"a\":1}");
  EXPECT_EQ(hub::signed_text(1767139200, "GET", "/os/api/agent/status", ""),
            "1767139200.GET./os/api/agent/status.");
  // The bare prefix already selects the long form. One character less, as in the next case, falls
  // back to the short form, and with an empty body only "5." is left.
  EXPECT_EQ(hub::signed_text(5, "GET", "/os/api/agent/", ""), "5.GET./os/api/agent/.");
  EXPECT_EQ(hub::signed_text(5, "GET", "/os/api/agent", ""), "5.");
}

TEST(HubText, BodyKeysAscendCompactly) {
  nlohmann::json b = {{"zeta", 1}, {"alpha", {{"y", true}, {"b", nullptr}}}, {"mid", "é"}};
  EXPECT_EQ(hub::body_text(b), "{\"alpha\":{\"b\":null,\"y\":true},\"mid\":\"é\",\"zeta\":1}");
}

TEST(HubText, ReplyMapping) {
  // An empty display can stand for success because an error never displays as empty text: even a
  // bodiless 302 gives "http 302: ". The table also shows that a verdict needs its own status,
  // since "revoked" with 403 is an ordinary Http error.
  struct Case {
    uint16_t status;
    std::string body;
    std::string display;  // empty: success
  } cases[] = {
      {200, "{\"ok\":true}", ""},
      {204, "", ""},
      {500, "{\"error\":\"busy\"}", "http 500: busy"},
      {500, "{\"state\":\"declined\",\"reason\":\"expired\"}", "http 500: declined:expired"},
      {500, "{\"state\":\"declined\",\"reason\":\"\"}", "http 500: declined"},
      {500, "{\"state\":\"declined\"}", "http 500: declined"},
      {500, "{\"error\":\"\",\"state\":\"s\"}", "http 500: s"},
      {500, "{\"error\":7}", "http 500: "},
      {500, "<html>oops</html>", "http 500: "},
      {401, "{\"error\":\"revoked\"}", "revoked"},
      {401, "{\"error\":\"bad_signature\"}", "http 401: bad_signature"},
      {403, "{\"error\":\"device_pending\"}", "device_pending"},
      {403, "{\"error\":\"revoked\"}", "http 403: revoked"},
      {302, "", "http 302: "},
  };
  for (const auto& c : cases) {
    auto r = hub::map_reply(c.status, c.body);
    if (c.display.empty()) {
      ASSERT_TRUE(r) << c.body;
      EXPECT_EQ(r->status, c.status);
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().display(), c.display) << c.body;
    }
  }
  auto empty = hub::map_reply(200, "");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->value.is_null());
  // The byte 0xFF is not valid UTF-8 and is replaced before parsing. The text is still not JSON,
  // so the 200 remains a success with a null value.
  auto junk = hub::map_reply(200, "not json \xff");
  ASSERT_TRUE(junk);
  EXPECT_TRUE(junk->value.is_null());
}

TEST(HubText, RepliesPastTheLimitsAreMalformed) {
  // The depth is compared only for bodies that parse. A body that is broken but within the limits
  // yields null, which has depth 0.
  struct Case {
    std::string body;
    std::string error;  // empty: parsed
    size_t depth;
  } cases[] = {
      {deep_arrays(hub::kMaxReplyDepth), "", hub::kMaxReplyDepth},
      {deep_arrays(hub::kMaxReplyDepth + 1), "reply nested too deeply", 0},
      {deep_objects(hub::kMaxReplyDepth), "", hub::kMaxReplyDepth},
      {deep_objects(hub::kMaxReplyDepth + 1), "reply nested too deeply", 0},
      {deep_arrays(200000), "reply nested too deeply", 0},
      {deep_objects(200000), "reply nested too deeply", 0},
      // Too deep is found before the document turns out broken.
      {std::string(200000, '['), "reply nested too deeply", 0},
      {std::string(hub::kMaxReplyDepth + 5, '[') + std::string("\"\0\"odas\0\0}", 10),
       "reply nested too deeply", 0},
      // Broken within the limit: not JSON, so null.
      {std::string(100, '['), "", 0},
      {padded(hub::kMaxReplyBytes), "", 1},
      {padded(hub::kMaxReplyBytes + 1), "reply too large", 0},
      {std::string(hub::kMaxReplyBytes + 1, ' '), "reply too large", 0},
  };
  for (const auto& c : cases) {
    // Only the first 20 characters go into the trace, since some bodies are over 4 MiB.
    SCOPED_TRACE(c.body.substr(0, 20) + " (" + std::to_string(c.body.size()) + " bytes)");
    auto parsed = hub::parse_reply(c.body);
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), c.error);
      // The limit error wins over the status: even a 401 becomes an Http error with the limit's
      // text.
      for (uint16_t status : {200, 401, 500}) {
        auto r = hub::map_reply(status, c.body);
        ASSERT_FALSE(r);
        ASSERT_TRUE(r.error().http());
        EXPECT_EQ(r.error().display(), fmt::format("http {}: {}", status, c.error));
      }
    } else {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(depth_of(*parsed), c.depth);
      auto r = hub::map_reply(200, c.body);
      ASSERT_TRUE(r) << r.error().display();
      nlohmann::json copy = r->value;  // a value within the limit copies safely
      EXPECT_EQ(copy, *parsed);
    }
  }
}

TEST(HubText, BackoffWindows) {
  EXPECT_EQ(hub::backoff(2, 0), 250ms);
  // The base is 250 ms and the jitter is r % 40 percent of it, rounded down: 39 percent of 250 is
  // 97, giving 347. With r = 40 the remainder is 0 again.
  EXPECT_EQ(hub::backoff(2, 39), 347ms);
  EXPECT_EQ(hub::backoff(2, 40), 250ms);
  EXPECT_EQ(hub::backoff(3, 0), 750ms);
  // 0xFFFFFFFF % 40 is 15, so 112 ms are added to 750. The product is taken in 64 bits, so the
  // largest r cannot overflow.
  EXPECT_EQ(hub::backoff(3, 0xFFFFFFFF), 750ms + 750ms * (0xFFFFFFFFu % 40) / 100);
  // The base triples at most three times, 250 * 27 = 6750, so attempt 9 waits no longer than
  // attempt 5.
  EXPECT_EQ(hub::backoff(5, 0), 6750ms);
  EXPECT_EQ(hub::backoff(9, 0), 6750ms);
}

TEST_F(HubCall, SignedGetAndPostAreVerifiedByTheHub) {
  hub_.on("GET", "/os/api/agent/status", fakehub::Reply::json(200, {{"mode", "qr"}}));
  hub_.on("POST", "/os/api/agent/specs", fakehub::Reply::json(200, {{"ok", true}}));

  auto r = call("/os/api/agent/status");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->value["mode"], "qr");

  auto p = call("/os/api/agent/specs", nlohmann::json{{"b", 1}, {"a", "x"}});
  ASSERT_TRUE(p) << p.error().display();

  auto recs = hub_.records();
  ASSERT_EQ(recs.size(), 2u);
  for (const auto& rec : recs) {
    // The hub checks the signature against the bytes it received, so this covers the signed text,
    // the path and the body together.
    EXPECT_TRUE(rec.verified) << rec.refusal;
    EXPECT_EQ(rec.header("x-orvantis-device"), "dev-1");
    EXPECT_EQ(rec.header("user-agent"), std::nullopt);
    auto sig = rec.header("x-orvantis-signature");
    ASSERT_TRUE(sig);
    EXPECT_TRUE(sig->starts_with("ed25519="));
    // 8 characters of "ed25519=" and 88 of base64.
    EXPECT_EQ(sig->size(), 8u + 88u);
  }
  EXPECT_EQ(recs[0].body, "");
  // The keys were given as b, a. The hub receives them sorted, in the same text that was signed.
  EXPECT_EQ(recs[1].body, "{\"a\":\"x\",\"b\":1}");
  EXPECT_EQ(recs[1].header("content-type"), "application/json");
  // Kept-alive GETs share one connection; a POST always gets one of its own.
  ASSERT_TRUE(call("/os/api/agent/status"));
  // Three calls but two connections: the second GET reuses the first one's.
  EXPECT_EQ(hub_.connections(), 2u);
}

TEST_F(HubCall, HubVerdictsMapToTheirErrors) {
  hub_.on("GET", "/os/api/agent/moved", fakehub::Reply::redirect("https://example.invalid/"));
  hub_.on("GET", "/os/api/agent/busy",
          fakehub::Reply::json(500, {{"state", "declined"}, {"reason", "expired"}}));
  hub_.on("GET", "/os/api/agent/pending", fakehub::Reply::json(403, {{"error", "device_pending"}}));
  hub_.on("GET", "/os/api/agent/empty", fakehub::Reply{.status = 200, .body = ""});

  // The redirect comes back as an error with its own status; following it would have ended in a
  // network failure, as the target name cannot resolve.
  EXPECT_EQ(call("/os/api/agent/moved").error().display(), "http 302: ");
  EXPECT_EQ(call("/os/api/agent/busy").error().display(), "http 500: declined:expired");
  EXPECT_TRUE(call("/os/api/agent/pending").error().pending());
  auto empty = call("/os/api/agent/empty");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->value.is_null());
  // Exactly one request each: only network failures are tried again.
  EXPECT_EQ(hub_.records().size(), 4u);

  hub_.revoke_device("dev-1");
  // No reply is set for this path in this test, so the verdict comes from the hub's own device
  // check.
  EXPECT_TRUE(call("/os/api/agent/status").error().revoked());
  // A signature the hub cannot check is an ordinary 401.
  device_.seed = fakehub::make_key().seed;
  // "dev-1" is still revoked at the hub, yet the error is a plain 401, because the signature made
  // with the new key fails first.
  auto bad = call("/os/api/agent/status");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().revoked());
  ASSERT_TRUE(bad.error().http());
  EXPECT_EQ(bad.error().http()->status, 401);
}

TEST_F(HubCall, BrokenSeedIsANetworkErrorWithItsCause) {
  // Valid base64, but of three bytes only, so signing fails before a request is built.
  device_.seed = "AAAA";
  // A POST gets one attempt. A GET would go through both backoff waits first, because a signing
  // failure is also of the Network kind and is retried.
  auto r = call("/os/api/agent/specs", nlohmann::json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "network: bad device key");
  EXPECT_TRUE(hub_.records().empty());
}

TEST_F(HubCall, GetIsTriedThreeTimesWithBackoffAndPostOnce) {
  // A refused connection fails quickly, so the time measured below is almost all backoff.
  device_.origin = "https://127.0.0.1:" + std::to_string(closed_port());
  auto t0 = std::chrono::steady_clock::now();
  auto r = call("/os/api/agent/status");
  auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().network());
  // Two waits: 250-347 ms and 750-1042 ms.
  EXPECT_GE(waited, 1000ms);
  // Three attempts that each ran into the 3 s connect time-out would take at least 9 s, so this
  // bound also shows that the connections were refused.
  EXPECT_LT(waited, 5000ms);

  t0 = std::chrono::steady_clock::now();
  auto p = call("/os/api/agent/specs", nlohmann::json::object());
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().network());
  // 250 ms is the shortest possible first wait, so a second attempt cannot have been made.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 250ms);
}

TEST_F(HubCall, PostIsNeverRepeatedEvenWhenTheReplyIsLost) {
  // The hub records the request and then drops the connection. The client cannot tell whether the
  // POST took effect, so sending it again could apply it twice.
  hub_.on("POST", "/os/api/agent/checkin", fakehub::Reply{.drop = true});
  auto r = call("/os/api/agent/checkin", nlohmann::json{{"at", 1}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().network());
  EXPECT_EQ(hub_.records("POST", "/os/api/agent/checkin").size(), 1u);
}

TEST_F(HubCall, PostOnAKeptAliveConnectionIsNotRepeatedWhenTheReplyIsLost) {
  hub_.on("GET", "/os/api/agent/status", fakehub::Reply::json(200, {{"ok", true}}));
  hub_.on("POST", "/os/api/agent/checkin", fakehub::Reply{.drop = true});
  // Leaves an idle connection behind. HTTP clients commonly resend a request by themselves when a
  // reused connection dies, and the count below shows that this does not happen to the POST.
  ASSERT_TRUE(call("/os/api/agent/status"));
  auto r = call("/os/api/agent/checkin", nlohmann::json{{"at", 1}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().network());
  EXPECT_EQ(hub_.records("POST", "/os/api/agent/checkin").size(), 1u);
}

TEST_F(HubCall, CutOffErrorBodyIsAnHttpErrorWithEmptyText) {
  // The status line arrives and only three bytes of the body follow. The 500 is known, so the
  // result is an Http error, but the fragment is not used as text.
  hub_.on("GET", "/os/api/agent/status",
          fakehub::Reply{.status = 500, .body = "{\"error\":\"busy\"}", .cut_at = 3});
  auto r = call("/os/api/agent/status");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "http 500: ");
  // A GET would be sent three times if this were taken for a network failure.
  EXPECT_EQ(hub_.records("GET", "/os/api/agent/status").size(), 1u);
}

TEST_F(HubCall, StalledErrorBodyIsAnHttpErrorWithEmptyTextAndNotRetried) {
  // 100 bytes announced, 9 sent, then silence until the client's 8 s total time-out.
  std::string body = "{\"error\":\"busy\",\"pad\":\"";
  // The 2 leaves room for the closing quote and brace, which brings the whole body to 100 bytes.
  body += std::string(100 - body.size() - 2, 'x') + "\"}";
  ASSERT_EQ(body.size(), 100u);
  // The complete body would give "busy", so the empty text further down can only come from the
  // stall.
  ASSERT_EQ(hub::map_reply(500, body).error().display(), "http 500: busy");
  // The 60 s pause is far longer than the client's total time-out, so the client always gives up
  // first and the test lasts about 8 s.
  hub_.on("GET", "/os/api/agent/status",
          fakehub::Reply{.status = 500, .body = body, .cut_at = 9, .body_delay = 60s});
  auto r = call("/os/api/agent/status");
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().http()) << r.error().display();
  EXPECT_EQ(r.error().http()->status, 500);
  EXPECT_EQ(r.error().http()->body, "");
  EXPECT_EQ(hub_.records("GET", "/os/api/agent/status").size(), 1u);
}

TEST_F(HubCall, RepliesPastTheLimitsAreMalformedAndNotRetried) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool open;          // sent unsigned, as pairing and enrolment are
    std::string error;  // empty: a success
    size_t depth = 0;
  };
  const size_t cap = hub::kMaxReplyBytes;
  const size_t deep = hub::kMaxReplyDepth;
  std::vector<Case> cases = {
      {"200,000 levels of arrays", 200, deep_arrays(200000), false,
       "http 200: reply nested too deeply"},
      {"200,000 levels of objects", 200, deep_objects(200000), false,
       "http 200: reply nested too deeply"},
      {"an error reply nested too deeply", 500, deep_arrays(200000), false,
       "http 500: reply nested too deeply"},
      {"arrays at the depth limit", 200, deep_arrays(deep), false, "", deep},
      {"arrays one past the depth limit", 200, deep_arrays(deep + 1), false,
       "http 200: reply nested too deeply"},
      {"objects at the depth limit", 200, deep_objects(deep), false, "", deep},
      {"objects one past the depth limit", 200, deep_objects(deep + 1), false,
       "http 200: reply nested too deeply"},
      {"exactly the size limit", 200, padded(cap), false, "", 1},
      {"one byte past the size limit", 200, padded(cap + 1), false, "http 200: reply too large"},
      {"an error reply past the size limit", 503, padded(cap + 1), false,
       "http 503: reply too large"},
      {"unsigned, nested too deeply", 200, deep_objects(200000), true,
       "http 200: reply nested too deeply"},
      {"unsigned, past the size limit", 201, padded(cap + 1), true, "http 201: reply too large"},
      {"unsigned, at both limits", 201, padded(cap), true, "", 1},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // Each case has a path of its own, so the records counted below belong to that case alone.
    std::string path = "/os/api/agent/limit" + std::to_string(i);
    // An open path makes the hub answer a request that carries no signature.
    hub_.set_open(path, c.open);
    // Both methods are set up because the signed cases send a GET and the unsigned ones, which
    // carry a body, a POST.
    hub_.on("GET", path, fakehub::Reply{.status = c.status, .body = c.body});
    hub_.on("POST", path, fakehub::Reply{.status = c.status, .body = c.body});
    auto r = c.open
                 ? rt::block_on(hub::call_unsigned(hub_.origin() + path, nlohmann::json::object()))
                 : call(path);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(depth_of(r->value), c.depth);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), c.error);
    }
    const auto recs = hub_.records(c.open ? "POST" : "GET", path);
    // The signed cases are GETs, which are repeated after network failures. A single record proves
    // that a reply past a limit does not count as one.
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].verified, !c.open);
  }
}

TEST_F(HubCall, CutOffSuccessBodyIsANetworkFailureAndGetRetries) {
  hub_.on("GET", "/os/api/agent/status",
          fakehub::Reply{.status = 200, .body = "{\"policies\":{\"wipe\":false}}", .cut_at = 5});
  auto r = call("/os/api/agent/status");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().network()) << r.error().display();
  // Unlike a cut-off 500, a 200 without its whole body is a network failure, so the GET uses all
  // three attempts.
  EXPECT_EQ(hub_.records("GET", "/os/api/agent/status").size(), 3u);
}

TEST_F(HubCall, CertificateFromAnUnknownAuthorityIsRefused) {
  fakehub::Hub other;
  ASSERT_TRUE(other.start());
  // The second hub knows the same device and public key, so the signature would pass there and
  // only the certificate can cause the failure.
  other.add_device("dev-1", *fakehub::public_key_of(device_.seed));
  // The other hub answers for the hub's name, but its CA is not trusted.
  setenv("KOR_TEST_RESOLVE", other.pin().c_str(), 1);
  device_.origin = other.origin();
  auto r = call("/os/api/agent/specs", nlohmann::json::object());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().network());
  // The TLS handshake fails before anything is sent, so the other hub never sees the request.
  EXPECT_TRUE(other.records().empty());
}

TEST_F(HubCall, StallingHubHitsTheTotalTimeout) {
  // The reply would come after 12 s, past the client's total limit of 8 s. No status has arrived
  // by then, so the failure is of the Network kind.
  hub_.on("POST", "/os/api/agent/specs", fakehub::Reply{.status = 200, .delay = 12s});
  auto t0 = std::chrono::steady_clock::now();
  auto r = call("/os/api/agent/specs", nlohmann::json::object());
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().network());
  EXPECT_GE(took, 7500ms);
  // Below the hub's 12 s delay, so the call ended by time-out and not by a late reply. It also
  // rules out a second attempt of the same length.
  EXPECT_LT(took, 11s);
}
