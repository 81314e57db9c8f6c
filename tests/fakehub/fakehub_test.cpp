// The hub is driven here by cpp-httplib's own TLS client, so that its checks are tested apart
// from the agent's HTTP layer.
#include "fakehub/fakehub.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr int64_t kNow = 1700000000;

std::string hex_bytes(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hub.start()) << "hub start";
    hub.set_clock([] { return kNow; });
    key = hub.add_new_device("dev-1");
  }

  std::unique_ptr<httplib::SSLClient> client() {
    auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", hub.port());
    c->set_ca_cert_path(hub.ca_path().c_str());
    c->enable_server_certificate_verification(true);
    c->set_read_timeout(10, 0);
    return c;
  }

  // Headers of a request signed over `text` by `seed` at time `ts`.
  static httplib::Headers signed_headers(const std::string& id, const std::string& seed, int64_t ts,
                                         const std::string& text) {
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
  auto other = fakehub::make_key();
  auto revoked_key = hub.add_new_device("dev-gone");
  hub.revoke_device("dev-gone");
  hub.on("POST", "/os/api/agent/specs", fakehub::Reply::json(200, {{"ok", true}}));

  const std::string body = "{\"a\":1}";
  auto text = [&](int64_t ts, std::string_view b) {
    return std::to_string(ts) + ".POST./os/api/agent/specs." + std::string(b);
  };
  struct Case {
    const char* name;
    httplib::Headers headers;
    const char* error;
  };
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

  hub.set_open("/os/api/agent/pair/start", false);
  auto closed = c->Post("/os/api/agent/pair/start", "{}", "application/json");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->status, 401);

  auto recs = hub.records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_FALSE(recs[0].checked);
  EXPECT_FALSE(recs[1].checked);
  EXPECT_EQ(recs[2].refusal, "missing_signature");
}

TEST_F(HubTest, RecordsTheRequestAsReceived) {
  hub.on("PUT", "/os/api/agent/thing", fakehub::Reply::json(200, nullptr));
  auto c = client();
  auto h = signed_headers("dev-1", key.seed, kNow,
                          "1700000000.PUT./os/api/agent/thing?x=%2F&y=1.body bytes");
  h.emplace("X-Extra", "yes");
  auto res = c->Put("/os/api/agent/thing?x=%2F&y=1", h, "body bytes", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  ASSERT_TRUE(hub.wait_records(1, 5s));
  auto r = hub.records("put", "/os/api/agent/thing").at(0);
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.target, "/os/api/agent/thing?x=%2F&y=1");
  EXPECT_EQ(r.body, "body bytes");
  EXPECT_EQ(r.header("x-extra"), "yes");
  EXPECT_EQ(r.header("content-type"), "text/plain");
  EXPECT_FALSE(r.header("REMOTE_ADDR"));
  EXPECT_TRUE(r.verified);
  EXPECT_GT(r.remote_port, 0);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(hub.records("GET", "/os/api/agent/thing").size(), 0u);
}

TEST_F(HubTest, ScriptedRepliesInOrder) {
  hub.set_open("/os/api/agent/s", true);
  hub.on("GET", "/os/api/agent/s", fakehub::Reply::json(200, {{"n", "standing"}}));
  hub.once("GET", "/os/api/agent/s", fakehub::Reply::json(500, {{"n", "first"}}));
  hub.once("GET", "/os/api/agent/s", fakehub::Reply::json(503, {{"n", "second"}}));
  hub.on("GET", "/os/api/agent/s?q=1", fakehub::Reply::json(200, {{"n", "query"}}));
  int calls = 0;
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

  EXPECT_FALSE(c->Get("/drop"));
  EXPECT_FALSE(c->Get("/cut"));

  auto t0 = std::chrono::steady_clock::now();
  auto s = c->Get("/slow");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);

  auto recs = hub.records();
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[1].status, 0);  // dropped
}

TEST_F(HubTest, StopWakesDelayedReplies) {
  fakehub::Reply stall = fakehub::Reply::json(200, nullptr);
  stall.delay = 60s;
  hub.on("GET", "/stall", stall);
  auto c = client();
  auto pending =
      std::async(std::launch::async, [&] { return static_cast<bool>(c->Get("/stall")); });
  ASSERT_TRUE(hub.wait_records(1, 10s));
  auto t0 = std::chrono::steady_clock::now();
  hub.stop();
  EXPECT_FALSE(pending.get());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
}

// File-backed bodies answer Range requests themselves: the asked part with its Content-Range,
// 416 past the end, and on request a 206 that starts at the wrong place.
TEST_F(HubTest, FileBodiesAnswerRanges) {
  auto dir =
      std::filesystem::path(::testing::TempDir()) / ("fakehub-range-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string data(100000, '\0');
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  {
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
    size_t from, to;  // of the bytes expected
  };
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
  ASSERT_EQ(recs.size(), 7u);
  EXPECT_EQ(recs[5].status, 416);
  EXPECT_EQ(recs[1].header("range"), "bytes=40000-");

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
  cut.rate = 1000000;
  hub.on("GET", "/cut", cut);
  auto c = client();
  auto t0 = std::chrono::steady_clock::now();
  auto res = c->Get("/slow");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, data);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 350ms);

  size_t got = 0;
  auto part = c->Get("/cut", [&](const char*, size_t n) {
    got += n;
    return true;
  });
  EXPECT_FALSE(part);
  EXPECT_EQ(got, 30000u);
}

TEST(HubKeys, Ed25519KnownAnswer) {
  // The first test vector for Ed25519 (empty message).
  std::string seed = fakehub::base64(
      hex_bytes("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  auto pub = fakehub::public_key_of(seed);
  ASSERT_TRUE(pub);
  EXPECT_EQ(*pub, hex_bytes("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
  auto sig = fakehub::sign(seed, "");
  ASSERT_TRUE(sig);
  EXPECT_EQ(*sig, fakehub::base64(hex_bytes(
                      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
                      "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b")));
  EXPECT_EQ(sig->size(), 88u);
}

TEST(HubKeys, Base64IsStrict) {
  struct Case {
    const char* text;
    bool ok;
    const char* bytes;
  };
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
      EXPECT_EQ(fakehub::base64(*r), c.text);
    }
  }
  auto k = fakehub::make_key();
  EXPECT_EQ(k.seed.size(), 44u);
  EXPECT_EQ(fakehub::public_key_of(k.seed).value_or(""), k.public_key);
  EXPECT_FALSE(fakehub::public_key_of(fakehub::base64(std::string(31, 'a'))));
}

TEST(HubStart, WritesTheCaWhereAsked) {
  auto dir =
      std::filesystem::path(::testing::TempDir()) / ("fakehub-ca-" + std::to_string(::getpid()));
  fakehub::Options o;
  o.ca_out = (dir / "sub" / "ca.pem").string();
  {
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
    EXPECT_EQ(res->status, 404);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
