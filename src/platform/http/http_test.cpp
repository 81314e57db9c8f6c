/*
 * Exercises the HTTPS client end to end against in-process fake hubs, checking what each call
 * returns, what went over the wire and what a download leaves on disk. A fixture starts a hub and
 * points the client at that hub's certificate authority through environment variables; a test then
 * scripts replies by method and path, makes a call and compares the outcome with the hub's
 * records, connection counts and relay targets. Tables of cases drive most of the failure and
 * limit checks, with one scripted path per row. A derived fixture adds a second hub as the
 * environment's proxy, so a request that takes the wrong route shows up there. Variables must be
 * set before the request they concern, because they belong to the whole process.
 */
#include "platform/http/http.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "fakehub/fakehub.h"
#include "platform/crypto/crypto.h"
#include "platform/testhooks.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A macro rather than a function: GTEST_SKIP returns from the function it stands in, so inside a
// helper it would leave only the helper and the test would run on. The fixture's SetUp has already
// run by then, and TearDown still follows.
#define NEEDS_SEAMS() \
  if (!testhooks::enabled()) GTEST_SKIP() << "needs the development test seams"

// A file that can't be opened reads as an empty string, the same as an empty file. Tests that must
// tell the two apart ask fs::exists or fs::file_size as well.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces whatever the file held. The stream is closed on return, so the full size is on disk
// before a download looks at it to work out its Range.
void spit(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A folder of this test's own, empty at start.
fs::path scratch() {
  // There is a current test only while one runs, so this can't be called from a static
  // initializer. The process id keeps parallel runs of the same test apart. A second call in the
  // same test names the same folder and empties it, so call it once and keep the path.
  auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  auto dir = fs::path(::testing::TempDir()) /
             (std::string("http-") + info->name() + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Bytes that differ at every offset, so a misplaced range shows.
std::string pattern(size_t n) {
  // Offset 0 gives 'a', offset 1 'h', and offset 251 gives (1757 + 1) % 26 = 16, 'q'. Without the
  // i / 251 term the text would repeat every 26 bytes and a shift by 26 would go unseen. A shorter
  // pattern is a prefix of a longer one.
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// GoogleTest builds a new fixture object for each test, so the hub's records, connection count and
// scripted replies start empty. That is why tests can compare exact totals.
class HttpTest : public ::testing::Test {
 protected:
  // The hub must be up before its CA path is exported, and a failed start ends SetUp here, in
  // which case GoogleTest doesn't run the test body. The pin variable is cleared too, so that a
  // value inherited from the shell can't redirect names.
  void SetUp() override {
    ASSERT_TRUE(hub.start());
    ::setenv("KOR_TEST_CA", hub.ca_path().c_str(), 1);
    ::unsetenv("KOR_TEST_RESOLVE");
  }
  // Runs after failed and skipped tests as well, so variables set halfway through a test body
  // don't leak into the next test of the process.
  void TearDown() override {
    ::unsetenv("KOR_TEST_CA");
    ::unsetenv("KOR_TEST_RESOLVE");
  }

  // The base is the hub's loopback address with its port, so no pin is needed. Tests that want a
  // host name in the URL use hub.origin() instead and set KOR_TEST_RESOLVE first.
  std::string url(std::string_view path) const { return hub.url() + std::string(path); }

  fakehub::Hub hub;
};

// Checks both directions: header lookup on the reply ignores case, and the requests as recorded by
// the hub hold no header the caller didn't give, apart from those the client documents.
TEST_F(HttpTest, GetAndPostCarryExactlyTheCallersHeaders) {
  NEEDS_SEAMS();
  fakehub::Reply ok = fakehub::Reply::json(200, {{"fine", true}});
  ok.headers.emplace_back("X-Answer", "42");
  hub.on("GET", "/plain", ok);
  hub.on("POST", "/plain", fakehub::Reply::json(201, nullptr));
  http::Client client;

  // The reply is scripted for "/plain" and the query is still served by it, while the record keeps
  // the full target. The header was scripted as X-Answer and is looked up as x-answer below.
  auto get = client.send({.method = "GET", .url = url("/plain?a=1"), .headers = {{"X-One", "1"}}});
  ASSERT_TRUE(get) << get.error().text;
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "{\"fine\":true}");
  EXPECT_EQ(get->header("x-answer"), "42");
  EXPECT_EQ(get->header("Content-Type"), "application/json");

  auto post = client.send({.method = "POST",
                           .url = url("/plain"),
                           .headers = {{"content-type", "application/json"}, {"x-two", "2"}},
                           .body = "{\"a\":1}"});
  ASSERT_TRUE(post) << post.error().text;
  EXPECT_EQ(post->status, 201);
  // A body with no Content-Type at all. libcurl adds a form type to posted data by itself unless
  // told not to, and this request is the one that would reveal it.
  auto bare = client.send({.method = "POST", .url = url("/plain"), .body = "raw"});
  ASSERT_TRUE(bare) << bare.error().text;

  // The three sends ran one after another, so the records stand in the order of the calls and can
  // be checked by index.
  auto recs = hub.records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].target, "/plain?a=1");
  EXPECT_EQ(recs[0].header("x-one"), "1");
  EXPECT_EQ(recs[1].body, "{\"a\":1}");
  EXPECT_EQ(recs[1].header("content-type"), "application/json");
  EXPECT_EQ(recs[1].header("x-two"), "2");
  EXPECT_EQ(recs[2].body, "raw");
  for (const auto& r : recs) {
    SCOPED_TRACE(r.method + " " + r.target);
    EXPECT_FALSE(r.header("user-agent"));
    EXPECT_FALSE(r.header("accept"));
    EXPECT_FALSE(r.header("expect"));
  }
  EXPECT_FALSE(recs[2].header("content-type"));  // curl's form type is not slipped in
}

TEST_F(HttpTest, RedirectIsAReplyNotFollowed) {
  NEEDS_SEAMS();
  hub.on("GET", "/from", fakehub::Reply::redirect(url("/to")));
  hub.on("GET", "/to", fakehub::Reply::json(200, nullptr));
  http::Client client;
  auto r = client.send({.url = url("/from")});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("location"), url("/to"));
  // The target of the redirect is scripted and would have answered, so a single record is the
  // proof that the client stopped at the 302.
  EXPECT_EQ(hub.records().size(), 1u);
}

// A client that opts in follows redirects to https addresses, and only to them.
TEST_F(HttpTest, OptedInClientFollowsHttpsRedirectsOnly) {
  NEEDS_SEAMS();
  ::setenv("KOR_TEST_RESOLVE", hub.pin().c_str(), 1);
  // The scripted replies form chains: "/other-host" leads by a 307 to the host name form of
  // "/relative", which leads by a 301 with a relative Location to "/to". The pin set above lets
  // that host name resolve to the hub.
  hub.on("GET", "/to", fakehub::Reply::json(200, {{"here", true}}));
  hub.on("GET", "/relative", fakehub::Reply::redirect("/to", 301));
  hub.on("GET", "/other-host", fakehub::Reply::redirect(hub.origin() + "/relative", 307));
  hub.on("GET", "/plain",
         fakehub::Reply::redirect(fmt::format("http://127.0.0.1:{}/to", hub.port())));
  hub.on("GET", "/loop", fakehub::Reply::redirect("/loop"));
  http::Client client({.follow_redirects = true});

  for (const char* from : {"/relative", "/other-host"}) {
    SCOPED_TRACE(from);
    hub.clear_records();
    auto r = client.send({.url = url(from)});
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, R"({"here":true})");
    EXPECT_EQ(hub.records("GET", "/to").size(), 1u);
  }

  hub.clear_records();
  // The redirect points at the hub's own port over plain http, so a client that followed it would
  // reach a live listener rather than fail by chance. The refusal has to come from the scheme
  // check, with the target named in the text.
  auto plain = client.send({.url = url("/plain")});
  ASSERT_FALSE(plain) << plain->status;
  EXPECT_EQ(plain.error().kind, http::Fail::Setup);
  EXPECT_EQ(plain.error().text,
            fmt::format("redirect to http://127.0.0.1:{}/to refused: only https addresses are "
                        "followed",
                        hub.port()));
  EXPECT_EQ(hub.records().size(), 1u) << "nothing went out in plain text";

  hub.clear_records();
  auto loop = client.send({.url = url("/loop")});
  ASSERT_FALSE(loop);
  // The first request plus ten followed redirects make eleven records. The kind of the failure is
  // left open here; only the count is fixed.
  EXPECT_EQ(hub.records().size(), static_cast<size_t>(http::MAX_REDIRECTS + 1));
}

// A declared length over the request's cap fails on the head; at the cap the body is awaited.
TEST_F(HttpTest, DeclaredLengthCapRefusesOnTheHead) {
  NEEDS_SEAMS();
  constexpr uint64_t kCap = 419'430'400;
  // Builds a reply whose head announces n bytes while no body follows. That makes huge lengths
  // cheap to test, and a client that waited for the body instead of judging the head would end
  // with another kind of failure.
  auto declaring = [](int status, uint64_t n) {
    fakehub::Reply r{.status = status};
    r.declare_only = n;
    return r;
  };
  fakehub::Reply chunked{200, pattern(5000), "application/octet-stream"};
  chunked.unsized = true;
  hub.on("GET", "/at", declaring(200, kCap));
  hub.on("GET", "/over", declaring(200, kCap + 1));
  hub.on("GET", "/huge", declaring(200, 99'999'999'999'999'999));
  hub.on("GET", "/error-over", declaring(404, kCap + 1));
  // The redirect's own head is under the cap, so this path shows that the limit is applied again
  // to the head that ends the chain.
  hub.on("GET", "/moved", fakehub::Reply::redirect("/over"));
  hub.on("GET", "/chunked", chunked);
  http::Client client({.follow_redirects = true});
  auto get = [&](const char* path, uint64_t cap) {
    return client.send({.url = url(path), .max_declared = cap});
  };

  // The limit is inclusive: a length equal to the cap passes the head check. The call still fails,
  // but as Cut, which tells the two stages apart.
  auto at = get("/at", kCap);
  ASSERT_FALSE(at);
  EXPECT_EQ(at.error().kind, http::Fail::Cut) << "accepted, then the body never came";

  // One expected refusal: the path asked for, the length its final head declares and the status
  // the error must carry. For "/moved" that status is 200, not the 302 that came first.
  struct Refused {
    const char* path;
    uint64_t declared;
    uint16_t status;
  };
  for (const auto& c :
       {Refused{"/over", kCap + 1, 200}, Refused{"/huge", 99'999'999'999'999'999, 200},
        Refused{"/error-over", kCap + 1, 404}, Refused{"/moved", kCap + 1, 200}}) {
    SCOPED_TRACE(c.path);
    auto r = get(c.path, kCap);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, http::Fail::TooLarge);
    EXPECT_EQ(r.error().status, c.status);
    EXPECT_EQ(r.error().text,
              fmt::format("the reply declares {} bytes, more than {}", c.declared, kCap));
  }

  // Without a declared length the cap does not apply.
  auto whole = get("/chunked", 10);
  // 5000 bytes pass under a cap of 10 because the head declares no length. Bounding such a reply
  // is the job of max_body, not of max_declared.
  ASSERT_TRUE(whole) << whole.error().text;
  EXPECT_EQ(whole->body, pattern(5000));
}

// Two sides of the same check: a server whose CA isn't the configured one, and then the fixture's
// own hub once its CA is no longer configured.
TEST_F(HttpTest, UnknownCaIsRefused) {
  NEEDS_SEAMS();
  fakehub::Hub stranger;
  ASSERT_TRUE(stranger.start());
  stranger.on("GET", "/", fakehub::Reply::json(200, nullptr));
  http::Client client;
  auto r = client.send({.url = stranger.url() + "/"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, http::Fail::Tls) << r.error().text;

  ::unsetenv("KOR_TEST_CA");
  // This is the client built while KOR_TEST_CA was still set. The test expects the refusal all the
  // same, so a client must not go on trusting the test CA after the variable is gone.
  auto own = client.send({.url = url("/")});
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().kind, http::Fail::Tls) << own.error().text;
  // Empty records show that both attempts ended in the handshake, before a request line or header
  // was sent.
  EXPECT_TRUE(stranger.records().empty());
  EXPECT_TRUE(hub.records().empty());
}

// Each way a reply can break off is scripted once. What matters is the pair of kind and status: a
// status other than 0 is reported only when the whole head had arrived, even if the body then
// failed.
TEST_F(HttpTest, FailuresAreNetworkErrorsNeverReplies) {
  NEEDS_SEAMS();
  // The JSON text is a little over 20000 bytes, so the cut points at 10 and 1000 lie well inside
  // the body and can't pass for its end.
  const std::string big = nlohmann::json{{"data", std::string(20000, 'x')}}.dump();
  fakehub::Reply stall_head = fakehub::Reply::json(200, {{"late", true}});
  stall_head.delay = 30s;
  fakehub::Reply stall_body{200, big};
  stall_body.body_delay = 30s;
  // cut_at alone ends the connection after that many body bytes. Together with body_delay the hub
  // goes silent there instead, so the same point gives Cut in one case and Timeout in the other.
  fakehub::Reply stall_mid{200, big};
  stall_mid.cut_at = 1000;
  stall_mid.body_delay = 30s;
  fakehub::Reply cut{200, big};
  cut.cut_at = 1000;
  fakehub::Reply cut_error{500, big};
  cut_error.cut_at = 10;
  fakehub::Reply stall_error{500, pattern(100), "text/plain"};
  stall_error.cut_at = 9;
  stall_error.body_delay = 30s;
  fakehub::Reply drop;
  drop.drop = true;
  fakehub::Reply head_cut{500, big};
  head_cut.head_cut = true;
  // The same pairing applies to the head: head_cut ends the connection inside it, and with
  // body_delay the hub stalls there. In both cases the expected status is 0, although the status
  // line itself may have been received.
  fakehub::Reply head_stall{500, big};
  head_stall.head_cut = true;
  head_stall.body_delay = 30s;
  fakehub::Reply unsized_cut{200, big};
  unsized_cut.unsized = true;
  unsized_cut.cut_at = 1000;

  struct Case {
    const char* name;
    fakehub::Reply reply;
    http::Fail kind;
    uint16_t status;  // of a whole head that arrived before the failure
  };
  std::vector<Case> cases = {
      {"stalled before the head", stall_head, http::Fail::Timeout, 0},
      {"stalled after the head", stall_body, http::Fail::Timeout, 200},
      {"stalled mid-body", stall_mid, http::Fail::Timeout, 200},
      {"body cut short", cut, http::Fail::Cut, 200},
      {"error body cut short", cut_error, http::Fail::Cut, 500},
      {"error body stalled mid-body", stall_error, http::Fail::Timeout, 500},
      {"dropped without reply", drop, http::Fail::Io, 0},
      {"head cut off before its end", head_cut, http::Fail::Io, 0},
      {"head stalled before its end", head_stall, http::Fail::Timeout, 0},
      {"close-delimited body cut short", unsized_cut, http::Fail::Cut, 200},
  };
  // One client serves all rows, so a failed transfer must also leave nothing behind in the pool
  // that would spoil the following request.
  http::Client client;
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string path = "/case" + std::to_string(i);
    hub.on("GET", path, c.reply);
    auto t0 = Clock::now();
    // Long enough for a fresh TLS handshake on a loaded machine under the thread sanitizer, so
    // that only the stalls run out of time.
    auto r = client.send({.url = url(path), .total_timeout = 2s});
    ASSERT_FALSE(r) << "status " << r->status;
    EXPECT_EQ(r.error().kind, c.kind) << r.error().text;
    EXPECT_EQ(r.error().status, c.status) << r.error().text;
    EXPECT_FALSE(r.error().text.empty());
    // The scripted stalls last 30 s. Ending within 10 s shows that the client's own 2 s limit
    // ended the call and that it didn't wait for the hub.
    EXPECT_LT(Clock::now() - t0, 10s);
  }
}

// A failure before any reply names its cause with "dns", "connect" or "timed out", on plain
// requests and downloads alike.
TEST_F(HttpTest, FailuresBeforeAReplyNameTheirCause) {
  NEEDS_SEAMS();
  // A bound socket that does not listen refuses connections.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // The port stays 0 here, so bind picks a free one and getsockname writes it back into addr,
  // where the table below reads it in network byte order. The socket stays open until the loop is
  // done, which keeps the port from being given to another process.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  fakehub::Hub stranger;
  ASSERT_TRUE(stranger.start());
  fakehub::Reply late = fakehub::Reply::json(200, nullptr);
  late.delay = 30s;
  hub.on("GET", "/late", late);
  fakehub::Reply drop;
  drop.drop = true;
  hub.on("GET", "/drop", drop);

  // The word is searched for inside the error text, so the rest of the message can change freely.
  // Callers can rely on the word alone to classify the cause.
  struct Case {
    const char* name;
    std::string url;
    http::Fail kind;
    const char* word;
  };
  // A name with a label longer than 63 bytes fails in the resolver without any query sent.
  std::vector<Case> cases = {
      {"no such name", fmt::format("https://{}.invalid/", std::string(64, 'a')),
       http::Fail::Resolve, "dns"},
      {"refused", fmt::format("https://127.0.0.1:{}/", ntohs(addr.sin_port)), http::Fail::Connect,
       "connect"},
      {"untrusted certificate", stranger.url() + "/", http::Fail::Tls, "connect"},
      {"dropped without a reply", url("/drop"), http::Fail::Io, "connect"},
      {"no reply in time", url("/late"), http::Fail::Timeout, "timed out"},
  };
  http::Client client;
  auto dir = scratch();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The 300 ms matter only for the late reply. The other rows have to fail on their own within
    // that time, or they would be reported as Timeout.
    auto r = client.send({.url = c.url, .total_timeout = 300ms});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << r.error().text;
    EXPECT_NE(r.error().text.find(c.word), std::string::npos) << r.error().text;
    EXPECT_EQ(r.error().status, 0);

    // A download has no total limit by default, so head_timeout plays that part. The same late
    // reply is therefore expected as NoHead from the download and as Timeout from send.
    auto d = client.download({.url = c.url, .to = dir / "f", .head_timeout = 300ms});
    ASSERT_FALSE(d);
    http::Fail want = c.kind == http::Fail::Timeout ? http::Fail::NoHead : c.kind;
    EXPECT_EQ(d.error().kind, want) << d.error().text;
    EXPECT_NE(d.error().text.find(c.word), std::string::npos) << d.error().text;
    // The file is opened only after a final head, so nothing may exist yet. This also lets the
    // rows share one path: a file left by one row would turn the next download into a resume.
    EXPECT_FALSE(fs::exists(dir / "f"));
  }
  ::close(fd);
}

// Covers the boundary of max_body with and without a declared length, and the precedence of the
// request's limit over the client's.
TEST_F(HttpTest, BodyLimitRefusesALongerReply) {
  NEEDS_SEAMS();
  auto sized = [](int status, size_t n) {
    return fakehub::Reply{status, pattern(n), "application/octet-stream"};
  };
  fakehub::Reply unsized = sized(200, 1001);
  unsized.unsized = true;
  fakehub::Reply unsized_fits = sized(200, 1000);
  unsized_fits.unsized = true;

  // failed_status selects the branch taken in the loop: 0 expects a whole reply of the given size,
  // anything else a TooLarge failure with that head status.
  struct Case {
    const char* name;
    fakehub::Reply reply;
    std::optional<size_t> request_limit;  // over the client's 1000 bytes
    size_t size;                          // of the body taken; 0 with a failure
    uint16_t failed_status;               // of a TooLarge failure, 0 for a reply
  };
  // The client's limit is 1000, so 1000 bytes pass and 1001 fail. An empty request_limit keeps
  // that value, whereas 0 is a limit of its own: the last row passes only because a 204 has no
  // body. "/limit2", requested again after the loop, is the third row, so the order of the first
  // three matters.
  std::vector<Case> cases = {
      {"exactly the limit", sized(200, 1000), {}, 1000, 0},
      {"one byte over", sized(200, 1001), {}, 0, 200},
      {"far over", sized(200, 300000), {}, 0, 200},
      {"an error reply over", sized(500, 1001), {}, 0, 500},
      {"close-delimited, exactly the limit", unsized_fits, {}, 1000, 0},
      {"close-delimited, one byte over", unsized, {}, 0, 200},
      {"the request's own larger limit", sized(200, 1001), 2000, 1001, 0},
      {"the request's own smaller limit", sized(200, 11), 10, 0, 200},
      {"no body under a zero limit", sized(204, 0), 0, 0, 0},
  };
  http::Client client({.max_body = 1000});
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string path = "/limit" + std::to_string(i);
    hub.on("GET", path, c.reply);
    auto r = client.send({.url = url(path), .max_body = c.request_limit});
    if (c.failed_status == 0) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->status, c.reply.status);
      EXPECT_EQ(r->body, pattern(c.size));
    } else {
      ASSERT_FALSE(r) << "status " << r->status;
      EXPECT_EQ(r.error().kind, http::Fail::TooLarge) << r.error().text;
      EXPECT_EQ(r.error().status, c.failed_status);
      // The text must name the limit that was in force: 10 for the request with its own smaller
      // limit, 1000 for the rows without one.
      size_t limit = c.request_limit.value_or(1000);
      EXPECT_EQ(r.error().text, fmt::format("the reply is larger than {} bytes", limit));
    }
  }
  // A client without a limit takes any size.
  auto open = http::Client().send({.url = url("/limit2")});
  ASSERT_TRUE(open) << open.error().text;
  EXPECT_EQ(open->body.size(), 300000u);
}

// The counterpart of the unsized case cut at 1000 bytes: the end of the connection is the only
// mark of the end of the body, and a clean TLS close is what makes it count.
TEST_F(HttpTest, CloseDelimitedBodyIsWholeWhenTlsEndsCleanly) {
  NEEDS_SEAMS();
  fakehub::Reply whole{200, pattern(30000), "application/octet-stream"};
  whole.unsized = true;
  hub.on("GET", "/whole", whole);
  http::Client client;
  auto r = client.send({.url = url("/whole")});
  ASSERT_TRUE(r) << r.error().text;
  // Confirms the premise. With a Content-Length in the head, the body check below would prove
  // nothing about how the end was recognised.
  EXPECT_FALSE(r->header("content-length"));
  EXPECT_EQ(r->body, pattern(30000));
}

TEST_F(HttpTest, ClientTotalTimeoutApplies) {
  NEEDS_SEAMS();
  fakehub::Reply stall = fakehub::Reply::json(200, nullptr);
  stall.delay = 30s;
  hub.on("GET", "/stall", stall);
  // The limit comes from the client's options here, with no override in the request.
  http::Client client({.total_timeout = 500ms});
  auto t0 = Clock::now();
  auto r = client.send({.url = url("/stall")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, http::Fail::Timeout);
  // The lower bound rules out a failure that came at once for another reason. It sits 100 ms under
  // the configured 500 ms so that small differences in timing don't fail the test.
  EXPECT_GE(Clock::now() - t0, 400ms);
  EXPECT_LT(Clock::now() - t0, 10s);
}

// Needs neither a hub nor the test seams, so it runs in release builds too.
TEST(HttpNoServer, ConnectionRefusedIsANetworkError) {
  // A socket bound but not listening: the port stays ours and refuses connections.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // The kernel chose the port and stored it in network byte order, hence the conversion before it
  // goes into the URL.
  int port = ntohs(addr.sin_port);

  http::Client client;
  auto r = client.send({.url = "https://127.0.0.1:" + std::to_string(port) + "/"});
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, http::Fail::Connect) << r.error().text;
  EXPECT_EQ(r.error().status, 0);
}

// Nothing has to listen for these rows. The expected kind carries the proof: a request that got as
// far as connecting would end as something other than Setup.
TEST(HttpNoServer, BadRequestsAreRefusedBeforeSending) {
  http::Client client;
  struct Case {
    const char* name;
    http::Request rq;
  };
  // Each row breaks one rule only: the default protocols allow https alone, a line break in a
  // value would start a second header, a space can't stand in a header name, the method must be
  // upper case, and the URL can't be empty.
  std::vector<Case> cases = {
      {"plain http", {.url = "http://127.0.0.1:1/"}},
      {"header injection", {.url = "https://127.0.0.1:1/", .headers = {{"x-a", "1\r\nx-b: 2"}}}},
      {"bad header name", {.url = "https://127.0.0.1:1/", .headers = {{"x a", "1"}}}},
      {"bad method", {.method = "get", .url = "https://127.0.0.1:1/"}},
      {"no url", {.url = ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client.send(c.rq);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, http::Fail::Setup) << r.error().text;
  }
}

// The pin changes only the address that is connected to. The URL keeps its host name, which the
// Host header below and the certificate check still go by.
TEST_F(HttpTest, ResolvePinReachesLoopback) {
  NEEDS_SEAMS();
  hub.on("GET", "/pinned", fakehub::Reply::json(200, {{"here", true}}));
  ::setenv("KOR_TEST_RESOLVE", hub.pin().c_str(), 1);
  http::Client client;
  auto r = client.send({.url = hub.origin() + "/pinned"});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200);
  auto recs = hub.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].header("host"), "team.orvantis.com:" + std::to_string(hub.port()));
}

// Counts connections, not just successes: the 20 GETs share one, and the three POSTs then open one
// each, which makes 1 + 3 = 4.
TEST_F(HttpTest, SequentialRequestsReuseOneConnection) {
  NEEDS_SEAMS();
  hub.on("GET", "/n", fakehub::Reply::json(200, nullptr));
  hub.on("POST", "/n", fakehub::Reply::json(200, nullptr));
  http::Client client;
  for (int i = 0; i < 20; ++i) {
    auto r = client.send({.method = "GET", .url = url("/n"), .body = {}});
    ASSERT_TRUE(r) << i << ": " << r.error().text;
  }
  EXPECT_EQ(hub.records().size(), 20u);
  EXPECT_EQ(hub.connections(), 1u);
  // A request that changes state never rides on a reused connection, which curl would
  // otherwise resend silently when that connection turns out to be dead.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.send({.method = "POST", .url = url("/n")}));
  EXPECT_EQ(hub.connections(), 4u);
}

TEST_F(HttpTest, ConnectionIdleTooLongIsNotReused) {
  NEEDS_SEAMS();
  // The hub has to keep idle connections open for longer than the test sleeps. If it closed them
  // first, a second connection would appear whatever the client's max_idle did. It has a CA of its
  // own, so KOR_TEST_CA is pointed at it.
  fakehub::Hub patient({.keep_alive = 30s});
  ASSERT_TRUE(patient.start());
  ::setenv("KOR_TEST_CA", patient.ca_path().c_str(), 1);
  patient.on("GET", "/n", fakehub::Reply::json(200, nullptr));
  http::Client client({.max_idle = 1s});
  ASSERT_TRUE(client.send({.url = patient.url() + "/n"}));
  // This second request comes at once and must share the connection. Without that step, a client
  // that never pooled anything would pass the final check as well.
  ASSERT_TRUE(client.send({.url = patient.url() + "/n"}));
  EXPECT_EQ(patient.connections(), 1u);
  // Comfortably past the 1 s max_idle, so the pooled connection is too old when the third request
  // finds it.
  std::this_thread::sleep_for(2100ms);
  ASSERT_TRUE(client.send({.url = patient.url() + "/n"}));
  EXPECT_EQ(patient.connections(), 2u);
}

// What the transfer left running at exit answered, handed from its thread to an exit handler.
struct AtExit {
  // Guards answer. The waiting side checks answer under this lock, so a result stored before the
  // wait begins isn't missed.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> answer;
};
AtExit& at_exit() {
  // Allocated once and never deleted on purpose: the exit handler and the detached thread both use
  // it while the process is ending, when an ordinary static object could already be destroyed.
  static AtExit* a = new AtExit;
  return *a;
}

TEST_F(HttpTest, ATransferStillRunningAtExitIsStoppedFirst) {
  NEEDS_SEAMS();
  // The session-end call Quit stops waiting for can still be running when the process exits:
  // it is stopped, and no thread is inside a transfer once OpenSSL cleans up after the exit
  // handlers. The handler below is registered before the client starts, so it runs after the
  // client's own one and before OpenSSL's; it shows what the transfer answered.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In the "threadsafe" style GoogleTest runs the binary again for the statement below, so the
  // child goes through SetUp and this script itself and has a hub with live threads of its own.
  fakehub::Reply stall = fakehub::Reply::json(200, {{"late", true}});
  // As long as the request's own 60 s time-out, and far longer than the waits in the statement, so
  // neither a reply nor a time-out can be what ends the transfer.
  stall.delay = 60s;
  hub.on("GET", "/stall", stall);
  // The child exits only once "/stall" is on record, polling for at most 1000 × 10 ms = 10 s, so
  // the transfer is in flight at that moment. Exit code 2 means that the request never arrived or
  // arrived more than once, which keeps a broken setup from passing for a stopped transfer.
  EXPECT_EXIT(
      {
        std::atexit([] {
          // std::atexit takes a plain function pointer, so this lambda can't capture anything and
          // reaches the shared state through the function.
          AtExit& a = at_exit();
          std::unique_lock lock(a.mu);
          // Gives the transfer up to 20 s to answer. If it doesn't, "still running" is printed,
          // the expected text is missing from stderr and the test fails instead of hanging.
          a.cv.wait_for(lock, 20s, [&] { return a.answer.has_value(); });
          std::fprintf(stderr, "answer: %s\n", a.answer.value_or("still running").c_str());
        });
        auto* client = new http::Client;  // used by its thread until the exit
        std::thread([client, u = url("/stall")] {
          auto r = client->send({.url = u, .total_timeout = 60s});
          std::string text = r ? "a reply" : r.error().text;
          AtExit& a = at_exit();
          {
            std::lock_guard lock(a.mu);
            a.answer = text;
            a.cv.notify_all();
          }
          // The thread lives on, as the blocking pool's threads do: were it to end now, OpenSSL's
          // per-thread clean-up would run beside its clean-up of the whole process.
          for (;;) std::this_thread::sleep_for(1h);
        }).detach();
        for (int i = 0; i < 1000 && hub.records("GET", "/stall").empty(); ++i)
          std::this_thread::sleep_for(10ms);
        std::exit(hub.records("GET", "/stall").size() == 1 ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "answer: the process is exiting");
}

TEST_F(HttpTest, ConcurrentRequestsFromManyThreads) {
  NEEDS_SEAMS();
  // The reply echoes the request's target, so a reply delivered to the wrong thread is noticed and
  // not merely counted.
  hub.on("GET", "/c", [](const fakehub::Record& r) {
    return fakehub::Reply::json(200, {{"echo", r.target}});
  });
  http::Client client;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is copied because the loop changes it while the thread runs. The rest is captured by
    // reference, which holds because all threads are joined before those locals go.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string path = "/c?t=" + std::to_string(t) + "&i=" + std::to_string(i);
        auto r = client.send({.url = url(path)});
        if (r && r->status == 200 && r->body == nlohmann::json{{"echo", path}}.dump()) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  // 8 threads with 10 requests each. A request counts only if its status and body match its own
  // path, so any mix-up lowers the total.
  EXPECT_EQ(good.load(), 80);
  EXPECT_EQ(hub.records().size(), 80u);
  // Connections are pooled, not one per request.
  EXPECT_LT(hub.connections(), 40u);
}

TEST_F(HttpTest, DownloadWholeAndResumed) {
  NEEDS_SEAMS();
  const std::string data = pattern(300000);
  hub.on("GET", "/blob", fakehub::Reply{200, data, "application/octet-stream"});
  auto dir = scratch();
  http::Client client;

  // Hold the values of the last progress call only. At the end both must be 300000: the bytes
  // written so far and the full size learned from the head.
  uint64_t last_done = 0, last_total = 0;
  auto whole = client.download(
      {.url = url("/blob"), .to = dir / "whole", .progress = [&](uint64_t done, uint64_t total) {
         last_done = done;
         last_total = total;
         return true;
       }});
  ASSERT_TRUE(whole) << whole.error().text;
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->size, data.size());
  EXPECT_EQ(whole->resumed, 0u);
  EXPECT_EQ(slurp(dir / "whole"), data);
  EXPECT_EQ(last_done, data.size());
  EXPECT_EQ(last_total, data.size());

  // The first 120000 bytes are genuine, so only a resume from exactly that offset, with the rest
  // appended, gives the full pattern again.
  spit(dir / "part", data.substr(0, 120000));
  auto rest = client.download({.url = url("/blob"), .to = dir / "part"});
  ASSERT_TRUE(rest) << rest.error().text;
  EXPECT_EQ(rest->status, 206);
  EXPECT_EQ(rest->resumed, 120000u);
  EXPECT_EQ(rest->size, data.size());
  EXPECT_EQ(slurp(dir / "part"), data);
  auto recs = hub.records("GET", "/blob");
  ASSERT_EQ(recs.size(), 2u);
  // A file that doesn't exist yet has nothing to resume, so the first request must carry no Range
  // at all rather than one starting at 0.
  EXPECT_FALSE(recs[0].header("range"));
  EXPECT_EQ(recs[1].header("range"), "bytes=120000-");
}

TEST_F(HttpTest, DownloadCutThenResumed) {
  NEEDS_SEAMS();
  const std::string data = pattern(200000);
  fakehub::Reply cut{200, data, "application/octet-stream"};
  cut.cut_at = 70000;
  // The one-time reply answers the first request and the standing one the next, so a single path
  // can fail once and then recover.
  hub.once("GET", "/blob", cut);
  hub.on("GET", "/blob", fakehub::Reply{200, data, "application/octet-stream"});
  auto dir = scratch();
  http::Client client;

  auto first = client.download({.url = url("/blob"), .to = dir / "f"});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, http::Fail::Cut) << first.error().text;
  // The bytes that came before the cut must stay in the file, because the second call has only the
  // file's size to resume from.
  EXPECT_EQ(slurp(dir / "f"), data.substr(0, 70000));

  auto second = client.download({.url = url("/blob"), .to = dir / "f"});
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(second->resumed, 70000u);
  EXPECT_EQ(slurp(dir / "f"), data);
}

// What an installer does with the hooks: on the head, start the hash again and feed it the
// bytes kept from before; then every chunk as it is written.
struct Hashing {
  // Made anew on each accepted head and null before the first. on_chunk uses it without a check,
  // relying on the client to call on_head before any chunk.
  std::unique_ptr<crypto::Sha256> sha;
  // Grows over all attempts and is never cleared, so with a reused object index 1 is the head of
  // the second attempt.
  std::vector<http::Head> heads;
  // Bytes passed to on_chunk since the last accepted head. Bytes kept from an earlier attempt
  // aren't included.
  uint64_t chunked = 0;
  // The head's verdict; no text: go on.
  std::function<std::optional<std::string>(const http::Head&)> stop_if;

  // The hooks keep a pointer to this object, so it must outlive the download and stay where it is.
  // The target path is copied, so changing d.to afterwards would leave the hook reading the old
  // file. Attaching once is enough for several attempts.
  void attach(http::Download& d) {
    d.on_head = [this, to = d.to](const http::Head& h) -> std::expected<void, std::string> {
      heads.push_back(h);
      // Asked before anything is reset, so a refused head is recorded but leaves the running hash
      // and the count as they were.
      if (stop_if)
        if (auto why = stop_if(h)) return std::unexpected(*why);
      sha = std::make_unique<crypto::Sha256>();
      chunked = 0;
      // The file still holds the kept bytes at this point because on_head runs before it is
      // opened. With 40000 bytes kept, those 40000 go into the hash first and the chunks continue
      // from there. A 200 has offset 0, so old contents are left out.
      if (h.to_file && h.offset > 0) sha->update(crypto::bytes_of(slurp(to).substr(0, h.offset)));
      return {};
    };
    d.on_chunk = [this](std::string_view chunk) -> std::expected<void, std::string> {
      sha->update(crypto::bytes_of(chunk));
      chunked += chunk.size();
      return {};
    };
  }
  // Finishes the running hash, so it needs a head that was accepted. The tests call it once, after
  // the attempt has ended.
  std::string hex() { return crypto::hex(sha->finish()); }
};

std::string sha_hex(std::string_view data) {
  return crypto::hex(crypto::sha256(crypto::bytes_of(data)));
}

// A transfer cut after 10 MiB resumes from there; the hash made while writing is the file's.
TEST_F(HttpTest, DownloadCutAtTenMiBResumesWithItsRange) {
  NEEDS_SEAMS();
  // 10 × 1024 × 1024 bytes, which is where the "bytes=10485760-" checked further down comes from.
  constexpr size_t kCut = 10'485'760;
  auto dir = scratch();
  const std::string data = pattern(kCut + 300'000);
  spit(dir / "a.zip", data);
  fakehub::Reply cut = fakehub::Reply::archive((dir / "a.zip").string());
  cut.cut_at = kCut;
  hub.once("GET", "/a.zip", cut);
  hub.on("GET", "/a.zip", fakehub::Reply::archive((dir / "a.zip").string()));
  http::Client client;
  Hashing hash;
  http::Download d{.url = url("/a.zip"), .to = dir / ".dl-a.zip"};
  // Both attempts use the same d and hash. The hash is right at the end only because the second
  // head starts it again from the bytes on disk.
  hash.attach(d);

  auto first = client.download(d);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, http::Fail::Cut) << first.error().text;
  EXPECT_EQ(first.error().status, 200);
  EXPECT_EQ(fs::file_size(dir / ".dl-a.zip"), kCut);
  EXPECT_EQ(hash.chunked, kCut);

  auto second = client.download(d);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(second->status, 206);
  EXPECT_EQ(second->resumed, kCut);
  EXPECT_EQ(second->size, data.size());
  // Only the 300000 bytes of the second attempt, since its head set the count back to zero.
  EXPECT_EQ(hash.chunked, data.size() - kCut);
  EXPECT_EQ(hash.hex(), sha_hex(data));
  EXPECT_EQ(slurp(dir / ".dl-a.zip"), data);

  auto recs = hub.records("GET", "/a.zip");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_FALSE(recs[0].header("range"));
  EXPECT_EQ(recs[1].header("range"), "bytes=10485760-");
  EXPECT_EQ(recs[1].status, 206);
  ASSERT_EQ(hash.heads.size(), 2u);
  EXPECT_EQ(hash.heads[0].length, data.size());
  // The length in a 206 head is that of the part being sent, not of the whole file. A caller who
  // needs the full size has to add the offset.
  EXPECT_EQ(hash.heads[1].length, data.size() - kCut);
  EXPECT_EQ(hash.heads[1].offset, kCut);
  EXPECT_EQ(hash.heads[1].headers.size(), second->headers.size());
  // The last position in Content-Range is inclusive, hence size - 1: "bytes
  // 10485760-10785759/10785760". find_header is found without its namespace because the element
  // type of the headers belongs to http.
  EXPECT_EQ(find_header(hash.heads[1].headers, "content-range"),
            fmt::format("bytes {}-{}/{}", kCut, data.size() - 1, data.size()));
}

// What a head decides, before any body byte: the status and length, where the body goes, and
// the caller's and the layer's refusals.
TEST_F(HttpTest, DownloadHeadDecidesBeforeTheBody) {
  NEEDS_SEAMS();
  constexpr uint64_t kCap = 419'430'400;
  auto dir = scratch();
  const std::string data = pattern(100'000);
  spit(dir / "a.zip", data);
  auto archive = [&] { return fakehub::Reply::archive((dir / "a.zip").string()); };
  // Three ways a server can answer a Range badly or at too great a length: ignore it and send a
  // 200, send a 206 that starts at byte 0, or declare one byte more than the cap.
  fakehub::Reply ignoring = archive();
  ignoring.ignore_range = true;
  fakehub::Reply misplaced = archive();
  misplaced.range_start = 0;
  fakehub::Reply declaring{.status = 200};
  declaring.declare_only = kCap + 1;
  fakehub::Reply unsized{200, pattern(200'000), "application/octet-stream"};
  unsized.unsized = true;
  fakehub::Reply busy = fakehub::Reply::json(503, {{"error", "busy"}});

  using Stop = std::function<std::optional<std::string>(const http::Head&)>;
  // Sees redirects and error replies alike, so it must let 206 through as well as 200, or every
  // resumed download would be stopped.
  Stop bad_status = [](const http::Head& h) -> std::optional<std::string> {
    if (h.status != 200 && h.status != 206) return fmt::format("http {}", h.status);
    return std::nullopt;
  };
  Stop too_long = [](const http::Head& h) -> std::optional<std::string> {
    if (h.length && *h.length > 50'000) return "module too large";
    return std::nullopt;
  };
  // status chooses the branch: when it isn't 0, a Fetched is expected and kind isn't compared with
  // an error; when it is 0, kind, failed_status and text describe the failure.
  struct Case {
    const char* name;
    fakehub::Reply reply;
    std::string partial;  // in the file before; "" for no file
    Stop stop_if;
    std::optional<uint64_t> max_size;
    // A Fetched with this status, or (0) a failure of this kind.
    uint16_t status;
    http::Fail kind;
    uint16_t failed_status;            // of the head a failure came after
    std::string text;                  // of the failure, "" unchecked
    std::string after;                 // the file's bytes after it ("-" for no file)
    std::optional<std::string> range;  // the request's Range header
    size_t heads;                      // heads the callback saw
  };
  const std::string half = data.substr(0, 40'000);
  // The expected Range follows from the size of the partial file: 40000 for half, 28 for the stale
  // text, and 100000 for the complete file, where nothing is left and the hub answers 416. heads
  // is 0 where the client itself refuses the head, before the callback gets to see it.
  std::vector<Case> cases = {
      {"fresh", archive(), "", {}, {}, 200, {}, 0, "", data, {}, 1},
      {"resumed", archive(), half, {}, {}, 206, {}, 0, "", data, "bytes=40000-", 1},
      {"a 200 to a range starts over",
       ignoring,
       "stale bytes of another build",
       {},
       {},
       200,
       {},
       0,
       "",
       data,
       "bytes=28-",
       1},
      {"416 at the end, file kept",
       archive(),
       data,
       {},
       {},
       416,
       {},
       0,
       "",
       data,
       "bytes=100000-",
       1},
      {"a 206 at the wrong place",
       misplaced,
       half,
       {},
       {},
       0,
       http::Fail::Range,
       206,
       "the server resumed at the wrong place (bytes 0-99999/100000) for byte 40000",
       half,
       "bytes=40000-",
       0},
      {"caller stops on a bad status",
       busy,
       half,
       bad_status,
       {},
       0,
       http::Fail::Canceled,
       503,
       "http 503",
       half,
       "bytes=40000-",
       1},
      {"error status without a stop", busy, "", {}, {}, 503, {}, 0, "", "-", {}, 1},
      {"caller stops on the length",
       archive(),
       "",
       too_long,
       {},
       0,
       http::Fail::Canceled,
       200,
       "module too large",
       "-",
       {},
       1},
      {"declared over the cap",
       declaring,
       half,
       {},
       {},
       0,
       http::Fail::TooLarge,
       200,
       fmt::format("the reply declares {} bytes, more than {}", kCap + 1, kCap),
       half,
       "bytes=40000-",
       0},
      {"unsized past the size cap",
       unsized,
       "",
       {},
       100'000,
       0,
       http::Fail::TooLarge,
       200,
       "the download is larger than 100000 bytes",
       "",
       {},
       1},
      {"resumed past the size cap",
       archive(),
       half,
       {},
       99'999,
       0,
       http::Fail::TooLarge,
       206,
       "the download is larger than 99999 bytes",
       "",
       "bytes=40000-",
       1},
      {"at the size cap", archive(), "", {}, 100'000, 200, {}, 0, "", data, {}, 1},
  };
  http::Client client;
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string path = fmt::format("/case{}", i);
    hub.on("GET", path, c.reply);
    fs::path to = dir / fmt::format("dl-{}", i);
    if (!c.partial.empty()) spit(to, c.partial);
    Hashing hash;
    hash.stop_if = c.stop_if;
    // The declared cap is the same for all rows; only one reply goes over it. max_size is set only
    // in the rows that test it.
    http::Download d{.url = url(path), .to = to, .max_declared = kCap, .max_size = c.max_size};
    hash.attach(d);
    auto r = client.download(d);
    if (c.status) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->status, c.status);
      if (c.status == 200 || c.status == 206) {
        EXPECT_EQ(r->size, data.size());
        // The digest is compared with the file as it now stands on disk, so a chunk written but
        // not handed to the hook, or handed over twice, would show.
        EXPECT_EQ(hash.hex(), sha_hex(slurp(to)));
      } else {
        EXPECT_FALSE(r->error_body.empty());
        EXPECT_EQ(hash.chunked, 0u) << "an error body is not the file's";
      }
    } else {
      ASSERT_FALSE(r) << "status " << r->status;
      EXPECT_EQ(r.error().kind, c.kind) << r.error().text;
      EXPECT_EQ(r.error().status, c.failed_status);
      if (!c.text.empty()) {
        EXPECT_EQ(r.error().text, c.text);
      }
    }
    if (c.after == "-") {
      // A stop in on_head, or a status other than 200 and 206, comes before the file is opened, so
      // not even an empty one may appear.
      EXPECT_FALSE(fs::exists(to));
    } else if (c.kind == http::Fail::TooLarge && c.after.empty()) {
      // Refused once past the cap: what was written stays within it.
      EXPECT_LE(fs::file_size(to), *c.max_size);
      // The chunk that would cross the limit is neither written nor handed to the hook, so hook
      // and file must agree. How far the file got depends on how the body was split into chunks,
      // hence no exact size.
      EXPECT_EQ(hash.chunked + c.partial.size(), fs::file_size(to));
    } else {
      EXPECT_EQ(slurp(to), c.after);
    }
    auto recs = hub.records("GET", path);
    ASSERT_EQ(recs.size(), 1u);
    // Both sides are optional: an empty expectation means that the header must be absent, not that
    // it is blank.
    EXPECT_EQ(recs[0].header("range"), c.range);
    ASSERT_EQ(hash.heads.size(), c.heads);
    if (c.heads) {
      const auto& h = hash.heads[0];
      EXPECT_EQ(h.status, recs[0].status);
      EXPECT_EQ(h.to_file, h.status == 200 || h.status == 206);
      // For a 206 the body continues at the size the file had before the call. For a 200 it starts
      // at 0 even when an old file was there.
      EXPECT_EQ(h.offset, h.status == 206 ? c.partial.size() : 0u);
    }
  }
}

// A head that never comes and a body that stops are caught by their own time-outs; what
// arrived stays, and the next attempt resumes it.
TEST_F(HttpTest, DownloadWatchesForTheHeadAndForStalls) {
  NEEDS_SEAMS();
  auto dir = scratch();
  const std::string data = pattern(60'000);
  spit(dir / "a.zip", data);
  auto archive = [&] { return fakehub::Reply::archive((dir / "a.zip").string()); };
  fakehub::Reply no_head = archive();
  no_head.delay = 30s;
  fakehub::Reply half_head = archive();
  half_head.head_cut = true;
  half_head.body_delay = 30s;
  // Sends 5000 of the 60000 bytes and then goes silent, which leaves a partial file for the second
  // attempt to continue.
  fakehub::Reply mid = archive();
  mid.cut_at = 5000;
  mid.body_delay = 30s;
  fakehub::Reply before_body = archive();
  before_body.body_delay = 30s;
  fakehub::Reply slow = archive();
  // At this rate a slice is 60000 × 0.05 = 3000 bytes. The transfer takes longer than the 300 ms
  // stall limit as a whole, but no gap comes near it, which shows that the limit counts silence
  // and not duration.
  slow.rate = 60'000;  // about 1 s, in slices every 50 ms

  struct Case {
    const char* name;
    fakehub::Reply first;
    http::Fail kind;  // Canceled here: the download succeeds
    std::string text;
    uint16_t status;
    uint64_t kept;  // bytes in the file after the first attempt
  };
  std::vector<Case> cases = {
      {"no head", no_head, http::Fail::NoHead, "timed out: no reply head within 300 ms", 0, 0},
      {"head never ends", half_head, http::Fail::NoHead, "timed out: no reply head within 300 ms",
       0, 0},
      {"stall mid-body", mid, http::Fail::Stalled, "timed out: no data for 300 ms", 200, 5000},
      {"stall before the body", before_body, http::Fail::Stalled, "timed out: no data for 300 ms",
       200, 0},
      {"slow but steady", slow, http::Fail::Canceled, "", 0, 60'000},
  };
  http::Client client;
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string path = fmt::format("/case{}", i);
    hub.once("GET", path, c.first);
    hub.on("GET", path, archive());
    fs::path to = dir / fmt::format("dl-{}", i);
    Hashing hash;
    // Only the watch a case is about is short: a TLS handshake on a loaded machine (or under a
    // sanitizer) may take longer than the other would allow.
    const bool head_case = c.kind == http::Fail::NoHead;
    // With kind NoHead this gives head_timeout 300 ms and stall 10 s, and the other way round for
    // the remaining rows.
    http::Download d{.url = url(path),
                     .to = to,
                     .stall = head_case ? 10s : 300ms,
                     .head_timeout = head_case ? 300ms : 10s};
    hash.attach(d);
    auto t0 = Clock::now();
    auto r = client.download(d);
    EXPECT_LT(Clock::now() - t0, 10s);
    // A missing file counts as 0 bytes, so rows that keep nothing don't depend on whether the file
    // had already been created.
    EXPECT_EQ(fs::exists(to) ? fs::file_size(to) : 0u, c.kept);
    if (c.kind == http::Fail::Canceled) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(hash.hex(), sha_hex(data));
      continue;
    }
    ASSERT_FALSE(r) << "status " << r->status;
    EXPECT_EQ(r.error().kind, c.kind) << r.error().text;
    EXPECT_EQ(r.error().text, c.text);
    EXPECT_EQ(r.error().status, c.status);

    // The retry gets long limits on both watches, because it is about resuming and a slow
    // handshake shouldn't fail it.
    d.stall = d.head_timeout = 10s;
    auto again = client.download(d);
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(again->resumed, c.kept);
    EXPECT_EQ(slurp(to), data);
    // The digest covers the kept bytes and the new ones: for the stall after 5000 bytes, the hook
    // reads those 5000 back from disk and the 55000 that follow arrive as chunks.
    EXPECT_EQ(hash.hex(), sha_hex(data));
    auto recs = hub.records("GET", path);
    ASSERT_EQ(recs.size(), 2u);
    // With nothing kept the second request must be a plain one. With 5000 bytes kept it must ask
    // for "bytes=5000-".
    EXPECT_EQ(recs[1].header("range"),
              c.kept ? std::optional(fmt::format("bytes={}-", c.kept)) : std::nullopt);
  }
}

// A download follows redirects as its own setting says, over the client's.
TEST_F(HttpTest, DownloadFollowsRedirectsWhenAsked) {
  NEEDS_SEAMS();
  auto dir = scratch();
  hub.on("GET", "/moved", fakehub::Reply::redirect("/blob"));
  hub.on("GET", "/blob", fakehub::Reply{200, pattern(1000), "application/octet-stream"});
  http::Client plain;
  http::Client following({.follow_redirects = true});
  struct Case {
    const char* name;
    // A reference, so the two clients above have to live as long as the table. Client can't be
    // copied.
    const http::Client& client;
    std::optional<bool> follow;
    uint16_t status;
  };
  // An empty setting falls back to the client's, while true and false each override the opposite
  // default. The optional is what separates "not given" from "no".
  std::vector<Case> cases = {{"client default", plain, {}, 302},
                             {"download opts in", plain, true, 200},
                             {"client follows", following, {}, 200},
                             {"download opts out", following, false, 302}};
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    fs::path to = dir / fmt::format("dl-{}", i);
    std::vector<uint16_t> seen;
    auto r =
        c.client.download({.url = url("/moved"),
                           .to = to,
                           .on_head = [&](const http::Head& h) -> std::expected<void, std::string> {
                             seen.push_back(h.status);
                             return {};
                           },
                           .follow_redirects = c.follow});
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(seen, std::vector<uint16_t>{c.status}) << "only the final head is shown";
    // An unfollowed 302 is a successful Fetched, but its body isn't the file's, so the target path
    // must stay unused.
    EXPECT_EQ(fs::exists(to), c.status == 200);
  }
}

TEST_F(HttpTest, DownloadCanBeCanceled) {
  NEEDS_SEAMS();
  fakehub::Reply slow{200, pattern(100000), "application/octet-stream"};
  // After 5000 bytes the hub is silent for 30 s, the same as the default stall limit. An end
  // within 10 s can therefore only come from the progress callback.
  slow.cut_at = 5000;
  slow.body_delay = 30s;
  hub.on("GET", "/blob", slow);
  auto dir = scratch();
  http::Client client;
  auto t0 = Clock::now();
  auto r = client.download({.url = url("/blob"),
                            .to = dir / "f",
                            .progress = [](uint64_t done, uint64_t) { return done < 5000; }});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, http::Fail::Canceled) << r.error().text;
  EXPECT_LT(Clock::now() - t0, 10s);
  // The bytes that triggered the stop were written before progress was told of them, and they stay
  // for a later resume.
  EXPECT_EQ(fs::file_size(dir / "f"), 5000u);
}

// ---- The loopback proxy seam -------------------------------------------------------------------

// KOR_TEST_PROXY names the hub's relay. The environment's own proxy is a second hub's relay, so a
// request the seam does not take stays on this machine too, and shows where it went.
class ProxyTest : public HttpTest {
 protected:
  // The base must come first, since it starts the hub whose proxy address is exported below.
  void SetUp() override {
    HttpTest::SetUp();
    ASSERT_TRUE(other.start());
    ::setenv("https_proxy", ("http://" + other.proxy()).c_str(), 1);
    ::setenv("KOR_TEST_PROXY", hub.proxy().c_str(), 1);
  }
  // Clears this fixture's own variables before handing over to the base, so no proxy setting
  // reaches a later test.
  void TearDown() override {
    ::unsetenv("https_proxy");
    ::unsetenv("KOR_TEST_PROXY");
    HttpTest::TearDown();
  }

  // Its CA is not the one in KOR_TEST_CA, so a request that strays through its relay fails the
  // certificate check besides leaving a relay target behind.
  fakehub::Hub other;
};

// Every name but loopback and pinned ones goes through the relay, a URL without a port included;
// the certificate is checked for the URL's host all the same.
TEST_F(ProxyTest, OtherNamesGoThroughTheRelay) {
  NEEDS_SEAMS();
  hub.on("GET", "/x", fakehub::Reply::json(200, {{"here", true}}));
  const std::string port = std::to_string(hub.port());
  // target is what the relay must be asked for, or empty when the request has to go direct. host
  // is checked in both cases.
  struct Case {
    std::string name, url;
    bool pinned;
    std::optional<std::string> target;  // of the tunnel, when one is made
    std::string host;                   // the Host header the hub sees
  };
  // Without a port in the URL the tunnel still has to name 443, whereas the Host header leaves the
  // default port out. The same hub host appears twice to show that the pin alone decides between
  // the relay and a direct connection.
  std::vector<Case> cases = {
      {"download host", "https://dl.google.com/x", false, "dl.google.com:443", "dl.google.com"},
      {"download host with a port", "https://dl.google.com:8443/x", false, "dl.google.com:8443",
       "dl.google.com:8443"},
      {"hub host, not pinned", "https://team.orvantis.com/x", false, "team.orvantis.com:443",
       "team.orvantis.com"},
      {"hub host, pinned", hub.origin() + "/x", true, std::nullopt, "team.orvantis.com:" + port},
      {"loopback address", url("/x"), false, std::nullopt, "127.0.0.1:" + port},
      {"localhost", "https://localhost:" + port + "/x", false, std::nullopt, "localhost:" + port},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.pinned) {
      ::setenv("KOR_TEST_RESOLVE", hub.pin().c_str(), 1);
    } else {
      ::unsetenv("KOR_TEST_RESOLVE");
    }
    hub.clear_records();
    // Clearing the records leaves the list of relay targets growing, so the check below compares
    // against its size before the request.
    size_t before = hub.relay_targets().size();
    http::Client client;  // no pooled connection from an earlier case
    auto r = client.send({.url = c.url});
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, 200);
    auto recs = hub.records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].header("host"), c.host);
    auto targets = hub.relay_targets();
    ASSERT_EQ(targets.size(), before + (c.target ? 1 : 0));
    if (c.target) {
      EXPECT_EQ(targets.back(), *c.target);
    }
  }
  EXPECT_TRUE(other.relay_targets().empty());
}

// Only a loopback address and a port are taken; anything else leaves the client as it is
// without the seam (here: the environment's proxy).
TEST_F(ProxyTest, OnlyALoopbackProxyIsTaken) {
  NEEDS_SEAMS();
  hub.on("GET", "/x", fakehub::Reply::json(200, nullptr));
  const std::string port = std::to_string(hub.relay_port());
  struct Case {
    std::optional<std::string> value;
    bool seam;  // the hub's relay carries the request, else the environment's proxy
  };
  // Besides the accepted value: an address outside loopback, a name instead of an address, an
  // address without a port, and no value at all. Each of the four must fall through to the
  // environment's proxy.
  std::vector<Case> cases = {{hub.proxy(), true},
                             {"10.0.0.1:" + port, false},
                             {"localhost:" + port, false},
                             {"127.0.0.1", false},
                             {std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("unset"));
    if (c.value) {
      ::setenv("KOR_TEST_PROXY", c.value->c_str(), 1);
    } else {
      ::unsetenv("KOR_TEST_PROXY");
    }
    // Both relays are counted, so each request has to add exactly one tunnel to the expected relay
    // and none to the other.
    size_t ours = hub.relay_targets().size(), env = other.relay_targets().size();
    http::Client client;
    auto r = client.send({.url = "https://dl.google.com/x"});
    // The other hub's certificate is not from the test CA.
    EXPECT_EQ(r.has_value(), c.seam) << (r ? "" : r.error().text);
    EXPECT_EQ(hub.relay_targets().size(), ours + (c.seam ? 1 : 0));
    EXPECT_EQ(other.relay_targets().size(), env + (c.seam ? 0 : 1));
  }
}

// Through the relay replies keep what they are: a redirect chain on the download host, a body
// sized or delimited by the end of the stream (close_notify passes), cuts, drops and declared
// lengths.
TEST_F(ProxyTest, RepliesThroughTheRelayAreAsDirectOnes) {
  NEEDS_SEAMS();
  // 48 blocks of 65536 bytes and 17 more, so the body doesn't end on a block boundary.
  constexpr uint64_t kSize = 3 * 1048576 + 17;
  hub.on("GET", "/dl/a", fakehub::Reply::redirect("https://dl.google.com/dl/b"));
  hub.on("GET", "/dl/b", fakehub::Reply::redirect("https://dl.google.com/dl/c", 301));
  hub.on("GET", "/dl/c", fakehub::Reply::redirect("https://dl.google.com/dl/x.pkg", 307));
  hub.on("GET", "/dl/x.pkg", fakehub::Reply::bytes(kSize));
  // Takes the change as a function so that each variant can be written in one line at the place
  // where its path is scripted.
  auto with = [](uint64_t size, auto change) {
    fakehub::Reply r = fakehub::Reply::bytes(size);
    change(r);
    return r;
  };
  hub.on("GET", "/unsized", with(70000, [](auto& r) { r.unsized = true; }));
  hub.on("GET", "/unsized-cut", with(70000, [](auto& r) {
           r.unsized = true;
           r.cut_at = 5000;
         }));
  hub.on("GET", "/cut", with(70000, [](auto& r) { r.cut_at = 5000; }));
  hub.on("GET", "/drop", with(70000, [](auto& r) { r.drop = true; }));
  hub.on("GET", "/declared", with(0, [](auto& r) { r.declare_only = 629'145'601; }));

  auto dir = scratch();
  http::Client client({.follow_redirects = true});
  Hashing hash;
  http::Download d{.url = "https://dl.google.com/dl/a", .to = dir / "x.pkg"};
  hash.attach(d);
  auto got = client.download(d);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->size, kSize);
  crypto::Sha256 want;
  // Computes the reference digest block by block instead of building the whole body in memory. The
  // 49th and last round asks for the remaining 17 bytes.
  for (uint64_t at = 0; at < kSize; at += 65536) {
    std::string part = fakehub::generated_bytes(at, std::min<uint64_t>(65536, kSize - at));
    want.update(crypto::bytes_of(part));
  }
  EXPECT_EQ(hash.hex(), crypto::hex(want.finish()));
  auto recs = hub.records();
  // Three redirects and the package itself. Each hop names the same host, so the records must all
  // show it.
  ASSERT_EQ(recs.size(), 4u);
  for (const auto& r : recs) EXPECT_EQ(r.header("host"), "dl.google.com") << r.target;
  // The number of tunnels isn't fixed, since a hop may reuse an open connection. Only their target
  // is.
  for (const auto& t : hub.relay_targets()) EXPECT_EQ(t, "dl.google.com:443");

  // The relay's own "200 Connection established" is never taken for the reply's head.
  struct Case {
    const char* path;
    std::optional<http::Fail> fail;
    uint16_t status;  // of the failure
  } cases[] = {{"/unsized", std::nullopt, 0},
               {"/unsized-cut", http::Fail::Cut, 200},
               {"/cut", http::Fail::Cut, 200},
               {"/drop", http::Fail::Io, 0},
               {"/declared", http::Fail::TooLarge, 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = client.send(
        {.url = std::string("https://dl.google.com") + c.path, .max_declared = 629'145'600});
    ASSERT_EQ(r.has_value(), !c.fail) << (r ? "" : r.error().text);
    if (r) {
      // Compared inside EXPECT_TRUE so that a mismatch doesn't print two bodies of 70000 bytes.
      EXPECT_TRUE(r->body == fakehub::generated_bytes(0, 70000));
    } else {
      EXPECT_EQ(r.error().kind, *c.fail) << r.error().text;
      EXPECT_EQ(r.error().status, c.status) << r.error().text;
    }
  }
  EXPECT_TRUE(other.relay_targets().empty());
}

// A release build never takes the seam: the request goes where the environment's proxy sends it.
TEST_F(ProxyTest, ReleaseBuildIgnoresTheProxySeam) {
  // The opposite guard to the other tests: with the seams compiled in, the variable would be
  // honoured and there would be nothing to check.
  if (testhooks::enabled()) GTEST_SKIP() << "release builds only";
  http::Client client;
  auto r = client.send({.url = "https://dl.google.com/x"});
  EXPECT_FALSE(r);
  EXPECT_TRUE(hub.relay_targets().empty());
  // The request fails on the second hub's certificate, but its tunnel is recorded. That one entry
  // shows that the environment's proxy was used and KOR_TEST_PROXY was not.
  EXPECT_EQ(other.relay_targets(), std::vector<std::string>{"dl.google.com:443"});
}

// The fixture still exports KOR_TEST_CA. A build without the seams must ignore it and refuse the
// hub's certificate, which only that CA vouches for.
TEST_F(HttpTest, ReleaseBuildIgnoresTheTestCa) {
  if (testhooks::enabled()) GTEST_SKIP() << "release builds only";
  hub.on("GET", "/", fakehub::Reply::json(200, nullptr));
  http::Client client;
  auto r = client.send({.url = url("/")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, http::Fail::Tls) << r.error().text;
}

}  // namespace
