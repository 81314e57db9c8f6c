// The hub is driven here by cpp-httplib's own TLS client, so that its checks are tested apart
// from the agent's HTTP layer.
#include "fakehub/fakehub.h"
#include "fakehub/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "platform/build.h"

namespace {

using namespace std::chrono_literals;

// Tests that drive a fakehub::Hub over real TLS and raw sockets: its signature check, scripted
// replies, ranged and paced bodies, CONNECT relay, key helpers and start-up. The HubTest fixture
// starts a hub, pins its clock to kNow and registers dev-1. A test then scripts replies, sends
// requests through client() or the relay, and compares what the client got with what the hub
// recorded. Signed texts often spell kNow out as the literal 1700000000, so the constant and those
// strings must change together.
constexpr int64_t kNow = 1700000000;

// Takes two digits at a time, so "d7" becomes the byte 0xd7. A last odd digit is ignored, and a
// pair that does not start with a hex digit makes std::stoi throw.
std::string hex_bytes(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// GoogleTest builds a new fixture for each test, so scripts, records and devices do not carry over
// from one test to the next. The hub is a member and is destroyed, and thereby stopped, only after
// the test body's own locals are gone.
class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on against a hub
    // that did not start.
    ASSERT_TRUE(hub.start()) << "hub start";
    // With the wall clock, requests stamped kNow would lie far outside the 300 s window and be
    // refused as stale. The fixed clock also makes the window's edges exact.
    hub.set_clock([] { return kNow; });
    key = hub.add_new_device("dev-1");
  }

  std::unique_ptr<httplib::SSLClient> client() { return fakehub::trusted_client(hub); }

  // Headers of a request signed over `text` by `seed` at time `ts`.
  static httplib::Headers signed_headers(const std::string& id, const std::string& seed, int64_t ts,
                                         const std::string& text) {
    // Nothing ties ts to the time written inside text, so a test can make the header and the
    // signed bytes disagree. If signing fails, the EXPECT reports it and the header goes out with
    // nothing after "ed25519=".
    auto sig = fakehub::sign(seed, text);
    EXPECT_TRUE(sig) << sig.error();
    return {{"x-orvantis-device", id},
            {"x-orvantis-timestamp", std::to_string(ts)},
            {"x-orvantis-signature", "ed25519=" + sig.value_or("")}};
  }

  fakehub::Hub hub;
  fakehub::DeviceKey key;
};

TEST_F(HubTest, CorrectlySignedRequestsVerify) {
  hub.on("POST", "/os/api/agent/specs", fakehub::Reply::json(200, {{"ok", true}}));
  hub.on("GET", "/os/api/agent/status", fakehub::Reply::json(200, {{"state", "fine"}}));
  hub.on("POST", "/os/api/monitor/events", fakehub::Reply::json(202, nullptr));
  auto c = client();

  // Under /os/api/agent/ the signed text is timestamp, method, path and body joined by dots. The
  // body enters it byte for byte, so the {"a":1} in the text has to be the same bytes as the one
  // that is sent.
  auto post = c->Post(
      "/os/api/agent/specs",
      signed_headers("dev-1", key.seed, kNow, "1700000000.POST./os/api/agent/specs.{\"a\":1}"),
      "{\"a\":1}", "application/json");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 200);
  EXPECT_EQ(post->body, "{\"ok\":true}");

  // A GET signs the path with its query, and ends in the "." before the empty body.
  auto get = c->Get(
      "/os/api/agent/status?approval=1",
      signed_headers("dev-1", key.seed, kNow, "1700000000.GET./os/api/agent/status?approval=1."));
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);

  // Outside /os/api/agent/ only the time and the body are signed.
  auto ev = c->Post("/os/api/monitor/events",
                    signed_headers("dev-1", key.seed, kNow, "1700000000.{\"e\":[]}"), "{\"e\":[]}",
                    "application/json");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->status, 202);

  // The client waits for each answer before it sends the next request, so the records stand in
  // sending order and recs[1] is the GET.
  auto recs = hub.records();
  ASSERT_EQ(recs.size(), 3u);
  for (const auto& r : recs) {
    EXPECT_TRUE(r.checked) << r.target;
    EXPECT_TRUE(r.verified) << r.target << " " << r.refusal;
    EXPECT_EQ(r.device, "dev-1");
  }
  EXPECT_EQ(recs[1].target, "/os/api/agent/status?approval=1");
  EXPECT_EQ(recs[1].path, "/os/api/agent/status");
}

TEST_F(HubTest, BadSignaturesAreRefusedWith401) {
  // A well-formed key that is never registered. Its signature is valid in itself but does not
  // match the public key stored for dev-1.
  auto other = fakehub::make_key();
  auto revoked_key = hub.add_new_device("dev-gone");
  hub.revoke_device("dev-gone");
  hub.on("POST", "/os/api/agent/specs", fakehub::Reply::json(200, {{"ok", true}}));

  const std::string body = "{\"a\":1}";
  // Takes its own time and body, so a case can sign something other than what its headers or its
  // request carry.
  auto text = [&](int64_t ts, std::string_view b) {
    return std::to_string(ts) + ".POST./os/api/agent/specs." + std::string(b);
  };
  struct Case {
    const char* name;
    httplib::Headers headers;
    const char* error;
  };
  // Each case spoils one thing in an otherwise good request, so the error names that one cause.
  // The revoked device, for example, signs correctly with its own key, and 301 s is one second
  // past the window on either side.
  std::vector<Case> cases = {
      {"changed body", signed_headers("dev-1", key.seed, kNow, text(kNow, "{\"a\":2}")),
       "bad_signature"},
      {"wrong key", signed_headers("dev-1", other.seed, kNow, text(kNow, body)), "bad_signature"},
      {"method not signed",
       signed_headers("dev-1", key.seed, kNow, "1700000000.GET./os/api/agent/specs." + body),
       "bad_signature"},
      {"old timestamp", signed_headers("dev-1", key.seed, kNow - 301, text(kNow - 301, body)),
       "stale_timestamp"},
      {"future timestamp", signed_headers("dev-1", key.seed, kNow + 301, text(kNow + 301, body)),
       "stale_timestamp"},
      {"timestamp not the signed one",
       signed_headers("dev-1", key.seed, kNow, text(kNow - 1, body)), "bad_signature"},
      {"unknown device", signed_headers("dev-x", key.seed, kNow, text(kNow, body)),
       "unknown_device"},
      {"revoked device", signed_headers("dev-gone", revoked_key.seed, kNow, text(kNow, body)),
       "revoked"},
      {"no signature", {{"x-orvantis-device", "dev-1"}}, "missing_signature"},
      {"not ed25519",
       {{"x-orvantis-device", "dev-1"},
        {"x-orvantis-timestamp", "1700000000"},
        {"x-orvantis-signature", "rsa=AAAA"}},
       "bad_signature"},
  };
  auto c = client();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Leaves only this case's request in the records, so recs[0] below belongs to it.
    hub.clear_records();
    auto res = c->Post("/os/api/agent/specs", tc.headers, body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    EXPECT_EQ(nlohmann::json::parse(res->body), (nlohmann::json{{"error", tc.error}}));
    auto recs = hub.records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_FALSE(recs[0].verified);
    EXPECT_EQ(recs[0].refusal, tc.error);
    EXPECT_EQ(recs[0].status, 401);
  }

  // The edge of the window is still accepted.
  auto edge = c->Post("/os/api/agent/specs",
                      signed_headers("dev-1", key.seed, kNow - 300, text(kNow - 300, body)), body,
                      "application/json");
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->status, 200);
}

TEST_F(HubTest, OpenAndNonApiPathsNeedNoSignature) {
  hub.on("POST", "/os/api/agent/pair/start", fakehub::Reply::json(200, {{"code", "K7"}}));
  hub.on("GET", "/files/look.png", fakehub::Reply{200, "PNG", "image/png"});
  auto c = client();
  auto pair = c->Post("/os/api/agent/pair/start", "{}", "application/json");
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->status, 200);
  auto file = c->Get("/files/look.png");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->body, "PNG");
  EXPECT_EQ(file->get_header_value("Content-Type"), "image/png");

  // The scripted reply stays in place, yet the same unsigned request now gets 401: the signature
  // check comes before the script lookup.
  hub.set_open("/os/api/agent/pair/start", false);
  auto closed = c->Post("/os/api/agent/pair/start", "{}", "application/json");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->status, 401);

  auto recs = hub.records();
  ASSERT_EQ(recs.size(), 3u);
  // The pairing path was open and /files/ lies outside /os/api/. Neither request offered a
  // signature, so no check was made, which differs from a check that passed.
  EXPECT_FALSE(recs[0].checked);
  EXPECT_FALSE(recs[1].checked);
  EXPECT_EQ(recs[2].refusal, "missing_signature");
}

TEST_F(HubTest, RecordsTheRequestAsReceived) {
  hub.on("PUT", "/os/api/agent/thing", fakehub::Reply::json(200, nullptr));
  auto c = client();
  // The query is signed as it travels, with %2F still escaped and the parameters in their order.
  // Decoding it before signing or checking would give other bytes and a bad signature.
  auto h = signed_headers("dev-1", key.seed, kNow,
                          "1700000000.PUT./os/api/agent/thing?x=%2F&y=1.body bytes");
  h.emplace("X-Extra", "yes");
  auto res = c->Put("/os/api/agent/thing?x=%2F&y=1", h, "body bytes", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  ASSERT_TRUE(hub.wait_records(1, 5s));
  // The lower-case "put" finds a request recorded as PUT, so the lookup ignores the method's case.
  // at(0) throws on an empty list, which fails the test instead of reading past the end.
  auto r = hub.records("put", "/os/api/agent/thing").at(0);
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.target, "/os/api/agent/thing?x=%2F&y=1");
  EXPECT_EQ(r.body, "body bytes");
  EXPECT_EQ(r.header("x-extra"), "yes");
  EXPECT_EQ(r.header("content-type"), "text/plain");
  // The client never sent REMOTE_ADDR. Some server libraries add such entries to the request's
  // headers, and a record must hold only what came over the wire.
  EXPECT_FALSE(r.header("REMOTE_ADDR"));
  EXPECT_TRUE(r.verified);
  EXPECT_GT(r.remote_port, 0);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(hub.records("GET", "/os/api/agent/thing").size(), 0u);
}

TEST_F(HubTest, ScriptedRepliesInOrder) {
  hub.set_open("/os/api/agent/s", true);
  // The standing reply is set before the one-shots and still has to wait for them: the kind of
  // reply decides, not the order of on() and once() calls.
  hub.on("GET", "/os/api/agent/s", fakehub::Reply::json(200, {{"n", "standing"}}));
  hub.once("GET", "/os/api/agent/s", fakehub::Reply::json(500, {{"n", "first"}}));
  hub.once("GET", "/os/api/agent/s", fakehub::Reply::json(503, {{"n", "second"}}));
  hub.on("GET", "/os/api/agent/s?q=1", fakehub::Reply::json(200, {{"n", "query"}}));
  int calls = 0;
  // The handler holds a reference to a local of this test, while the hub lives on in the fixture.
  // No request for /h may therefore arrive after the test body ends.
  hub.on("GET", "/h", [&calls](const fakehub::Record& r) {
    ++calls;
    return fakehub::Reply::json(201, {{"saw", r.target}});
  });
  auto c = client();
  struct Step {
    std::string target;
    int status;
    std::string n;
  };
  // The first two requests use up the one-shots (500, then 503), and after that the standing reply
  // repeats. "?q=1" has a script for its whole target, while "?q=2" has none and falls back to the
  // one for the path alone.
  std::vector<Step> steps = {
      {"/os/api/agent/s", 500, "first"},     {"/os/api/agent/s", 503, "second"},
      {"/os/api/agent/s", 200, "standing"},  {"/os/api/agent/s", 200, "standing"},
      {"/os/api/agent/s?q=1", 200, "query"}, {"/os/api/agent/s?q=2", 200, "standing"}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.target);
    auto res = c->Get(s.target.c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, s.status);
    EXPECT_EQ(nlohmann::json::parse(res->body)["n"], s.n);
  }
  auto h = c->Get("/h?z=9");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 201);
  EXPECT_EQ(nlohmann::json::parse(h->body)["saw"], "/h?z=9");
  EXPECT_EQ(calls, 1);

  auto none = c->Get("/nothing");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 404);
  EXPECT_EQ(nlohmann::json::parse(none->body)["error"], "not_found");
}

TEST_F(HubTest, RedirectDropAndCut) {
  hub.on("GET", "/r", fakehub::Reply::redirect("https://elsewhere.invalid/x"));
  fakehub::Reply drop;
  drop.drop = true;
  hub.on("GET", "/drop", drop);
  // The JSON text is 5011 bytes long (5000 and 11 of framing). The head announces all of them and
  // 100 arrive, so the client must report a failed read, not a short body.
  fakehub::Reply cut = fakehub::Reply::json(200, {{"long", std::string(5000, 'x')}});
  cut.cut_at = 100;
  hub.on("GET", "/cut", cut);
  fakehub::Reply slow = fakehub::Reply::json(200, {{"slow", true}});
  slow.delay = 300ms;
  hub.on("GET", "/slow", slow);

  auto c = client();
  auto r = c->Get("/r");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->get_header_value("Location"), "https://elsewhere.invalid/x");

  // Both requests fail on the client's side, and the same client then opens a new connection for
  // the next one.
  EXPECT_FALSE(c->Get("/drop"));
  EXPECT_FALSE(c->Get("/cut"));

  auto t0 = std::chrono::steady_clock::now();
  auto s = c->Get("/slow");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, 200);
  // The bound lies 50 ms below the scripted 300 ms to leave room for timer differences. There is
  // no upper bound, since a busy machine may be slower.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);

  auto recs = hub.records();
  // Four calls make four records: the dropped and the cut request count too, and a retry by the
  // client would show up here as a fifth.
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[1].status, 0);  // dropped
}

TEST_F(HubTest, StopWakesDelayedReplies) {
  fakehub::Reply stall = fakehub::Reply::json(200, nullptr);
  stall.delay = 60s;
  hub.on("GET", "/stall", stall);
  auto c = client();
  // Get blocks until the hub lets go of the reply, so it runs on its own thread. The client is
  // declared before the future, whose destructor waits for that thread, so the client outlives the
  // call even on an early return.
  auto pending =
      std::async(std::launch::async, [&] { return static_cast<bool>(c->Get("/stall")); });
  // The request is recorded before its delay is over. Without this wait, stop() could run before
  // the request reached the hub, and the test would prove nothing about delayed replies.
  ASSERT_TRUE(hub.wait_records(1, 10s));
  auto t0 = std::chrono::steady_clock::now();
  hub.stop();
  EXPECT_FALSE(pending.get());
  // Far below the 60 s delay, so passing means that stop() woke the reply and did not sit the
  // delay out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
}

// File-backed bodies answer Range requests themselves: the asked part with its Content-Range,
// 416 past the end, and on request a 206 that starts at the wrong place.
TEST_F(HubTest, FileBodiesAnswerRanges) {
  // The process id in the name keeps test runs at the same time out of each other's folders.
  auto dir =
      std::filesystem::path(::testing::TempDir()) / ("fakehub-range-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string data(100000, '\0');
  // i * 7 alone would repeat every 26 bytes, and i / 251 shifts the letters once per 251 bytes to
  // break that up. Byte 0 is 'a', byte 1 is 'h', and byte 251 is 'q' where it would otherwise be
  // 'p'. A part sent from the wrong offset thus seldom looks right.
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  {
    // The stream lives in its own block so that it is flushed and closed before the hub reads the
    // file.
    std::ofstream out(dir / "a.zip", std::ios::binary);
    out << data;
  }
  hub.on("GET", "/a.zip", fakehub::Reply::archive((dir / "a.zip").string()));
  fakehub::Reply wrong = fakehub::Reply::archive((dir / "a.zip").string());
  wrong.range_start = 0;
  hub.on("GET", "/wrong.zip", wrong);
  hub.on("GET", "/memory", fakehub::Reply{200, data, "application/octet-stream"});
  hub.on("GET", "/missing.zip", fakehub::Reply::archive((dir / "none.zip").string()));

  struct Case {
    const char* path;
    const char* range;  // "" for none
    int status;
    const char* content_range;
    // Half-open, unlike the Range header, whose last byte is included: "bytes=10-19" is from 10,
    // to 20, ten bytes.
    size_t from, to;  // of the bytes expected
  };
  // The rows around the end mark the limit: 99999 is the last byte of 100000 and gives a part of
  // one byte, while 100000 is already past it and gives 416. "-5" counts from the end, so it
  // starts at 99995. For /wrong.zip the reply names offset 0 although 40000 was asked.
  std::vector<Case> cases = {
      {"/a.zip", "", 200, "", 0, 100000},
      {"/a.zip", "bytes=40000-", 206, "bytes 40000-99999/100000", 40000, 100000},
      {"/a.zip", "bytes=10-19", 206, "bytes 10-19/100000", 10, 20},
      {"/a.zip", "bytes=-5", 206, "bytes 99995-99999/100000", 99995, 100000},
      {"/a.zip", "bytes=99999-", 206, "bytes 99999-99999/100000", 99999, 100000},
      {"/a.zip", "bytes=100000-", 416, "bytes */100000", 0, 0},
      {"/a.zip", "bytes=200000-", 416, "bytes */100000", 0, 0},
      {"/wrong.zip", "bytes=40000-", 206, "bytes 0-99999/100000", 0, 100000},
      {"/memory", "bytes=99000-", 206, "bytes 99000-99999/100000", 99000, 100000},
  };
  auto c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.path) + " " + k.range);
    httplib::Headers h;
    if (*k.range) h.emplace("Range", k.range);
    auto res = c->Get(k.path, h);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, k.status);
    EXPECT_EQ(res->get_header_value("Content-Range"), k.content_range);
    if (k.status != 416) {
      EXPECT_EQ(res->body, data.substr(k.from, k.to - k.from));
      EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(k.to - k.from));
    }
  }
  auto recs = hub.records("GET", "/a.zip");
  // Seven of the rows ask for /a.zip, and the filtered records keep their order: index 1 is
  // "bytes=40000-" and index 5 is "bytes=100000-", the first of the two 416 rows.
  ASSERT_EQ(recs.size(), 7u);
  EXPECT_EQ(recs[5].status, 416);
  EXPECT_EQ(recs[1].header("range"), "bytes=40000-");

  // Scripting a file that does not exist is no error in itself. The file is looked up when the
  // request comes, and only then is it answered with 500.
  auto missing = c->Get("/missing.zip");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 500);
  std::filesystem::remove_all(dir);
}

// A rate limit paces the body without cutting it; a cut part ends where it was told to.
TEST_F(HubTest, RateLimitAndCutParts) {
  std::string data(40000, 'r');
  fakehub::Reply slow{200, data, "application/octet-stream"};
  slow.rate = 100000;  // 0.4 s for the whole body
  hub.on("GET", "/slow", slow);
  fakehub::Reply cut{200, data, "application/octet-stream"};
  cut.cut_at = 30000;
  // Ten times faster than /slow, so the 30000 bytes take about 0.03 s. The pacing must not change
  // where the cut falls.
  cut.rate = 1000000;
  hub.on("GET", "/cut", cut);
  auto c = client();
  auto t0 = std::chrono::steady_clock::now();
  auto res = c->Get("/slow");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, data);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 350ms);

  // Counted in the receiver because a failed Get returns no response to take a body from. The
  // bytes that came before the cut are seen only here.
  size_t got = 0;
  auto part = c->Get("/cut", [&](const char*, size_t n) {
    got += n;
    return true;
  });
  EXPECT_FALSE(part);
  EXPECT_EQ(got, 30000u);
}

// ---- Generated bodies --------------------------------------------------------------------------

TEST(Generated, BytesFollowTheirOffset) {
  // The documented formula: the top byte of i * 0x9E3779B97F4A7C15.
  EXPECT_EQ(fakehub::generated_bytes(0, 6), std::string("\x00\x9e\x3c\xda\x78\x17", 6));
  // Longer than 65536 bytes, so the slice taken from 65530 crosses that boundary. A generator that
  // started over at some block size would differ from the slice of the long run.
  std::string head = fakehub::generated_bytes(0, 70000);
  EXPECT_EQ(fakehub::generated_bytes(65530, 4470), head.substr(65530));
  // A constant or short repeating pattern would show few distinct values in 256 bytes. Together
  // with the unequal 4096-byte blocks below, this makes a misplaced slice visible in a comparison.
  std::set<char> seen(head.begin(), head.begin() + 256);
  EXPECT_GT(seen.size(), 200u);
  EXPECT_NE(head.substr(0, 4096), head.substr(4096, 4096));
}

// A generated body is sent as a file body is: ranges, cuts, no length, pacing and delays.
TEST_F(HubTest, GeneratedBodiesAnswerAsOtherBodies) {
  // 3 * 65536 + 12345 = 208953, which is no multiple of 65536, so the body ends in a partial block
  // of that size.
  constexpr uint64_t kSize = 3 * 65536 + 12345;
  const std::string all = fakehub::generated_bytes(0, kSize);
  // Starts from a fresh generated reply each time, so a change made for one path cannot leak into
  // another.
  auto with = [&](auto change) {
    fakehub::Reply r = fakehub::Reply::bytes(kSize);
    change(r);
    return r;
  };
  hub.on("GET", "/g", fakehub::Reply::bytes(kSize));
  hub.on("GET", "/g-cut", with([](auto& r) { r.cut_at = 70000; }));
  hub.on("GET", "/g-unsized", with([](auto& r) { r.unsized = true; }));
  hub.on("GET", "/g-paced", with([](auto& r) {
           r.rate = 4'000'000;
           r.delay = 20ms;
           r.body_delay = 20ms;
         }));
  // One byte more than 600 MiB is announced and none of it is sent.
  hub.on("GET", "/g-declared", with([](auto& r) { r.declare_only = 629'145'601; }));

  struct Case {
    const char* path;
    const char* range;
    bool whole;  // the reply arrives whole
    int status;
    const char* content_range;
    const char* length;  // Content-Length, "" when none
    uint64_t from, to;   // of the bytes that arrive
  };
  const std::string size = std::to_string(kSize);
  // Cuts count from the start of the part, not of the body: "bytes=100000-" with cut_at 70000
  // delivers bytes 100000 to 169999. Its Content-Length still names the whole part, 208953 -
  // 100000 = 108953, so the client sees the reply as incomplete.
  std::vector<Case> cases = {
      {"/g", "", true, 200, "", size.c_str(), 0, kSize},
      {"/g", "bytes=123456-", true, 206, "bytes 123456-208952/208953", "85497", 123456, kSize},
      {"/g", "bytes=10-19", true, 206, "bytes 10-19/208953", "10", 10, 20},
      {"/g", "bytes=-100", true, 206, "bytes 208853-208952/208953", "100", 208853, kSize},
      {"/g", "bytes=208953-", true, 416, "bytes */208953", "", 0, 0},
      {"/g-cut", "", false, 200, "", size.c_str(), 0, 70000},
      {"/g-cut", "bytes=100000-", false, 206, "bytes 100000-208952/208953", "108953", 100000,
       170000},
      {"/g-unsized", "", true, 200, "", "", 0, kSize},
      {"/g-paced", "bytes=1000-", true, 206, "bytes 1000-208952/208953", "207953", 1000, kSize},
      {"/g-declared", "", false, 200, "", "629145601", 0, 0},
  };
  auto c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.path) + " " + k.range);
    httplib::Headers h;
    if (*k.range) h.emplace("Range", k.range);
    std::string got;
    httplib::Response head;
    // The form with two callbacks keeps the head and the bytes of replies that end early. For
    // those the result itself is empty, and the status and length could not be checked from it.
    auto res = c->Get(
        k.path, h,
        [&](const httplib::Response& r) {
          head = r;
          return true;
        },
        [&](const char* d, size_t n) {
          got.append(d, n);
          return true;
        });
    EXPECT_EQ(static_cast<bool>(res), k.whole);
    EXPECT_EQ(head.status, k.status);
    EXPECT_EQ(head.get_header_value("Content-Range"), k.content_range);
    // An empty length means that the header is not compared for this row.
    if (*k.length) {
      EXPECT_EQ(head.get_header_value("Content-Length"), k.length);
    }
    if (k.status != 416) {
      // Compared inside EXPECT_TRUE so that a mismatch prints the number of bytes received and not
      // some 200 KB of binary data.
      EXPECT_TRUE(got == all.substr(k.from, k.to - k.from)) << got.size();
    }
  }
}

// ---- The CONNECT relay -------------------------------------------------------------------------

// A plain connection to the relay. Reads give up after 20 s, so a relay that fails to end a
// connection fails the test instead of hanging it.
base::Fd dial(uint16_t port) {
  base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  timeval guard{20, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  // A refused connection gives an empty Fd, which tests as false. StopEndsEveryTunnel relies on
  // this to see that the listener is gone.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return base::Fd();
  return fd;
}

// MSG_NOSIGNAL turns a write to a closed peer into an error, where SIGPIPE would end the test
// process. The ASSERT leaves only this helper: the calling test goes on after a failure.
void put(int fd, std::string_view text) {
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Everything until the peer ends the connection; "<timeout>" when it does not.
std::string rest(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return out;
    // EAGAIN means that the receive timeout set in dial() ran out. Another error, such as a reset,
    // counts as the peer's end and returns what came before it.
    if (n < 0) return errno == EAGAIN ? out + "<timeout>" : out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// The relay's answer head, read byte by byte so nothing after it is taken.
std::string answer_head(int fd) {
  // The same socket may carry TLS next, so a byte taken too many would break the handshake. If the
  // peer ends early, the partial head is returned and fails the caller's comparison.
  std::string out;
  char c;
  while (!out.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) out += c;
  return out;
}

// Requests for any name, with or without a port, reach the hub through the relay with their
// certificate checked for that name; each tunnel's target is kept in order.
TEST_F(HubTest, RelayTunnelsAnyNameToTheHub) {
  hub.on("GET", "/x", fakehub::Reply::json(200, {{"here", true}}));
  EXPECT_EQ(hub.proxy(), "127.0.0.1:" + std::to_string(hub.relay_port()));
  EXPECT_NE(hub.relay_port(), hub.port());
  // The client leaves the port out of the Host header for 443 and writes it for 8443. The relay
  // leads both to the hub's own port, so the port in the CONNECT line need not be one that
  // anything listens on.
  struct Case {
    std::string host;
    int port;
    std::string host_header;
  } cases[] = {
      {std::string(build::kChromeDownloadHost), 443, std::string(build::kChromeDownloadHost)},
      {std::string(build::kHubHost), 8443, std::string(build::kHubHost) + ":8443"},
  };
  // Collected over the whole loop, although the records are cleared in each round: clear_records()
  // does not touch the list of relay targets.
  std::vector<std::string> targets;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.host);
    hub.clear_records();
    httplib::SSLClient c(k.host, k.port);
    c.set_proxy("127.0.0.1", hub.relay_port());
    c.set_ca_cert_path(hub.ca_path().c_str());
    c.enable_server_certificate_verification(true);
    c.set_read_timeout(10, 0);
    auto res = c.Get("/x");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    auto recs = hub.records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].header("host"), k.host_header);
    targets.push_back(fmt::format("{}:{}", k.host, k.port));
  }
  EXPECT_EQ(hub.relay_targets(), targets);
}

TEST_F(HubTest, RelayAnswersOnlyAWellFormedConnect) {
  // answer is the start of the expected reply: the full text for 405, only the status for 400. The
  // two long heads pass the 8 KiB limit with 9000 and 20000 bytes of padding. The second never
  // sends its blank line, so the relay must refuse it without waiting for the end of the head.
  struct Case {
    std::string name, head, answer;
  } cases[] = {
      {"another method", "GET / HTTP/1.1\r\nHost: dl.google.com\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\nAllow: CONNECT\r\nContent-Length: 0\r\n\r\n"},
      {"no port", "CONNECT dl.google.com HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
      {"port 0", "CONNECT dl.google.com:0 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
      {"no host", "CONNECT :443 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
      {"not HTTP/1", "CONNECT dl.google.com:443 HTTP/2\r\n\r\n", "HTTP/1.1 400 "},
      {"head too long",
       "CONNECT dl.google.com:443 HTTP/1.1\r\nX-Pad: " + std::string(9000, 'p') + "\r\n\r\n",
       "HTTP/1.1 400 "},
      {"endless head", "CONNECT dl.google.com:443 HTTP/1.1\r\nX-Pad: " + std::string(20000, 'p'),
       "HTTP/1.1 400 "},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    base::Fd fd = dial(hub.relay_port());
    ASSERT_TRUE(fd);
    put(fd.get(), k.head);
    std::string got = rest(fd.get());  // the answer, then the relay's end
    EXPECT_TRUE(got.starts_with(k.answer)) << got;
    // Also fails when the relay keeps the connection open, since rest() then ends its text with
    // "<timeout>".
    EXPECT_TRUE(got.ends_with("\r\n\r\n")) << got;
  }
  // A refused head leaves no trace: it is not listed as a tunnel and nothing of it reaches the
  // hub.
  EXPECT_TRUE(hub.relay_targets().empty());
  EXPECT_TRUE(hub.records().empty());
}

// The end of each side reaches the other: the hub's close_notify and end after a body that only
// the end delimits, and a client's end, on which the hub ends the tunnel too.
TEST_F(HubTest, RelayPassesEachSidesEndOn) {
  constexpr uint64_t kSize = 100000;
  fakehub::Reply unsized = fakehub::Reply::bytes(kSize);
  // Without a Content-Length only the end of the connection marks the end of the body, so the
  // relay must deliver that end as faithfully as the bytes.
  unsized.unsized = true;
  hub.on("GET", "/unsized", unsized);
  const std::string host(build::kChromeDownloadHost);
  const std::string connect = "CONNECT " + host + ":443 HTTP/1.1\r\nHost: " + host + ":443\r\n\r\n";

  base::Fd fd = dial(hub.relay_port());
  ASSERT_TRUE(fd);
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        &SSL_CTX_free);
  ASSERT_TRUE(ctx);
  ASSERT_EQ(SSL_CTX_load_verify_locations(ctx.get(), hub.ca_path().c_str(), nullptr), 1);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
  // This name tells the server which host is meant. The next call makes OpenSSL compare the
  // certificate with the host, because SSL_VERIFY_PEER alone checks the chain and not the name.
  SSL_set_tlsext_host_name(ssl.get(), host.c_str());
  SSL_set1_host(ssl.get(), host.c_str());
  // SSL_set_fd does not take ownership of the socket, so it stays usable through fd after the TLS
  // session has ended.
  SSL_set_fd(ssl.get(), fd.get());
  // CONNECT and its answer travel in the clear. SSL_connect may start only after the whole answer
  // head has been read from the socket.
  put(fd.get(), connect);
  EXPECT_EQ(answer_head(fd.get()), "HTTP/1.1 200 Connection established\r\n\r\n");
  ASSERT_EQ(SSL_connect(ssl.get()), 1);
  std::string rq = "GET /unsized HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  ASSERT_EQ(SSL_write(ssl.get(), rq.data(), static_cast<int>(rq.size())),
            static_cast<int>(rq.size()));
  std::string got;
  char buf[16384];
  int n;
  while ((n = SSL_read(ssl.get(), buf, sizeof buf)) > 0) got.append(buf, n);
  // SSL_ERROR_ZERO_RETURN stands for a proper close_notify. A bare end of the TCP stream would
  // give another error, so this tells a finished body from one that was cut off.
  EXPECT_EQ(SSL_get_error(ssl.get(), n), SSL_ERROR_ZERO_RETURN) << "close_notify";
  auto body = got.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_TRUE(got.substr(body + 4) == fakehub::generated_bytes(0, kSize));
  EXPECT_EQ(rest(fd.get()), "");  // and then the end of the stream

  base::Fd quiet = dial(hub.relay_port());
  ASSERT_TRUE(quiet);
  put(quiet.get(), connect);
  EXPECT_EQ(answer_head(quiet.get()), "HTTP/1.1 200 Connection established\r\n\r\n");
  // Closes only the sending half, so what the hub still sends back can be read.
  ASSERT_EQ(::shutdown(quiet.get(), SHUT_WR), 0);
  // The hub's TLS side meets the end where it waits for a handshake: at most an alert, then its
  // own end.
  std::string last = rest(quiet.get());
  EXPECT_FALSE(last.ends_with("<timeout>"));
  // 0x15 is the record type of a TLS alert.
  EXPECT_TRUE(last.empty() || last[0] == '\x15') << last;

  // The quiet tunnel is listed too, although no request rode it. That is why there are two targets
  // here and only one record below.
  EXPECT_EQ(hub.relay_targets(), (std::vector<std::string>{host + ":443", host + ":443"}));
  auto recs = hub.records("GET", "/unsized");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].header("host"), host);
}

TEST_F(HubTest, StopEndsEveryTunnel) {
  // Two connections in different states, one with a working tunnel and one stopped in the middle
  // of its head, so that stop() has to end both kinds.
  base::Fd open_tunnel = dial(hub.relay_port());
  base::Fd half_head = dial(hub.relay_port());
  ASSERT_TRUE(open_tunnel && half_head);
  put(open_tunnel.get(), "CONNECT dl.google.com:443 HTTP/1.1\r\n\r\n");
  // Reading the answer first makes sure that the tunnel stands before stop() is called.
  EXPECT_EQ(answer_head(open_tunnel.get()), "HTTP/1.1 200 Connection established\r\n\r\n");
  put(half_head.get(), "CONNECT dl.goo");
  uint16_t port = hub.relay_port();
  hub.stop();
  // An empty result also rules out "<timeout>", so the connection really ended.
  EXPECT_EQ(rest(open_tunnel.get()), "");
  EXPECT_EQ(rest(half_head.get()), "");
  EXPECT_FALSE(dial(port));
}

TEST(HubKeys, Ed25519KnownAnswer) {
  // The first test vector for Ed25519 (empty message).
  std::string seed = fakehub::base64(
      hex_bytes("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  auto pub = fakehub::public_key_of(seed);
  ASSERT_TRUE(pub);
  EXPECT_EQ(*pub, hex_bytes("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
  // Ed25519 signatures are deterministic: the same seed and message always give the same 64 bytes,
  // so a fixed expected value can be compared.
  auto sig = fakehub::sign(seed, "");
  ASSERT_TRUE(sig);
  EXPECT_EQ(*sig, fakehub::base64(hex_bytes(
                      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
                      "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b")));
  // 64 bytes make 22 groups of at most three, and each group becomes four characters: 88 with the
  // padding.
  EXPECT_EQ(sig->size(), 88u);
}

TEST(HubKeys, Base64IsStrict) {
  struct Case {
    const char* text;
    bool ok;
    const char* bytes;
  };
  // "Zh==" and "Zm9=" have the right length and padding, but the unused low bits of their last
  // letter are not zero. Accepting them would give one value several spellings. The other refused
  // rows lack padding, have it in the wrong place or use the URL alphabet's "-" and "_".
  for (const Case& c : std::vector<Case>{{"", true, ""},
                                         {"Zm9v", true, "foo"},
                                         {"Zm8=", true, "fo"},
                                         {"Zg==", true, "f"},
                                         {"Zg", false, ""},
                                         {"Zh==", false, ""},
                                         {"Zm9=", false, ""},
                                         {"Z===", false, ""},
                                         {"Zg=a", false, ""},
                                         {"Zm9v-_==", false, ""},
                                         {"Zg==Zg==", false, ""}}) {
    SCOPED_TRACE(c.text);
    auto r = fakehub::unbase64(c.text);
    EXPECT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.bytes);
      // An accepted text must encode back to itself, so it is the one spelling of its bytes.
      EXPECT_EQ(fakehub::base64(*r), c.text);
    }
  }
  auto k = fakehub::make_key();
  EXPECT_EQ(k.seed.size(), 44u);
  EXPECT_EQ(fakehub::public_key_of(k.seed).value_or(""), k.public_key);
  // Valid base64, but of 31 bytes: the seed's length is checked as well as its encoding.
  EXPECT_FALSE(fakehub::public_key_of(fakehub::base64(std::string(31, 'a'))));
}

TEST(HubStart, WritesTheCaWhereAsked) {
  auto dir =
      std::filesystem::path(::testing::TempDir()) / ("fakehub-ca-" + std::to_string(::getpid()));
  fakehub::Options o;
  // Neither the folder nor "sub" is made here, so start() must create the missing folders itself.
  o.ca_out = (dir / "sub" / "ca.pem").string();
  {
    // The inner block stops the hub before the folder that holds its CA file is removed.
    fakehub::Hub h(o);
    ASSERT_TRUE(h.start());
    EXPECT_EQ(h.ca_path(), o.ca_out);
    std::ifstream in(o.ca_out);
    std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(pem, h.ca_pem());
    EXPECT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----"));
    EXPECT_NE(h.port(), 0);
    EXPECT_EQ(h.pin(), "team.orvantis.com:" + std::to_string(h.port()) + ":127.0.0.1");

    // The named host answers too, with the same CA.
    httplib::SSLClient c("localhost", h.port());
    c.set_ca_cert_path(h.ca_path().c_str());
    c.enable_server_certificate_verification(true);
    auto res = c.Get("/");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    // "/" lies outside /os/api/ and has no script, so the answer is the 404 for unknown paths and
    // not a 401.
    EXPECT_EQ(res->status, 404);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
