// Phone pairing: its rules as tables, and the pairing step against the test hub and its phone.
#include <gtest/gtest.h>

#include <future>

#include "hub/hub.h"
#include "signin/hub_fixture.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using signin_test::HubFixture;

// The texts are written out again here, so a changed wording in the source fails these tests. The
// three escaped bytes are the UTF-8 form of the ellipsis.
const std::string kLinked = "This PC is now linked to your account. Signing you in\xE2\x80\xA6";
const std::string kNoHub =
    "Could not reach the ORVANTIS hub. Check the internet. This PC tries again by itself; you can "
    "also tap the button.";
const std::string kRefused =
    "Phone sign-in is not available yet. Use the code from your invite link.";
const std::string kBadAddress =
    "The hub sent an unexpected address. Use your invite link or code instead.";

// ---- Rules -------------------------------------------------------------------------------------

TEST(PairRules, PairNumber) {
  // Covers each branch of pair_number: signed and unsigned integers at both ends of the range,
  // texts kept without padding, and types that are refused. json(7u) is there to reach the
  // unsigned branch, as a plain 7 is stored as signed.
  struct Case {
    json number;
    std::string want;
  } cases[] = {
      {7, "07"},        {0, "00"},  {99, "99"},   {100, ""},     {-1, ""},
      {json(7u), "07"}, {"7", "7"}, {"07", "07"}, {"123", ""},   {"a1", ""},
      {"", ""},         {7.0, ""},  {true, ""},   {nullptr, ""}, {json::array({7}), ""},
      {"\xD9\xA7", ""},  // an Arabic-Indic digit is not an ASCII digit
  };
  for (const auto& c : cases) EXPECT_EQ(signin::pair_number(c.number), c.want) << c.number.dump();
}

TEST(PairRules, WaitsAfterConnectionFailures) {
  // The largest count shows that values far past the table still give 120 s instead of reading
  // beyond its end.
  std::pair<uint32_t, int> cases[] = {{0, 5},   {1, 15},  {2, 60},
                                      {3, 120}, {4, 120}, {4000000000u, 120}};
  for (auto [n, secs] : cases) EXPECT_EQ(signin::pair_wait(n).count(), secs) << n;
}

TEST(PairRules, ShortCode) {
  // Covers a code that is cut, one shorter than six characters, an empty one and one of exactly
  // six.
  std::pair<std::string, std::string> cases[] = {
      {"ab12cd34", "AB12CD"}, {"Xy9", "XY9"}, {"", ""}, {"abcdef", "ABCDEF"}};
  for (const auto& [code, want] : cases) EXPECT_EQ(signin::short_of(code), want) << code;
}

TEST(PairRules, HubLinkChecks) {
  const std::string hub = "https://team.orvantis.com";
  // The accepted link the code cases share, so that in those rows only the code can decide the
  // result.
  const std::string ok_url = "https://team.orvantis.com/os/auth/device?pair=abc123";
  struct Case {
    std::string code, url, origin;
    bool ok;
  } cases[] = {
      {"abc123", ok_url, hub, true},
      {"ABCxyz09", ok_url, hub + ":8443/", true},  // port and slash ignored
      {"abc123", "https://TEAM.Orvantis.COM/x", "https://team.orvantis.com", true},  // case
      {"abc123", "https://chat.orvantis.com/x", hub, false},                         // another host
      {"abc123", "https://team.orvantis.com.evil.example/x", hub, false},
      {"abc123", "http://team.orvantis.com/x", hub, false},       // plain http
      {"abc123", "HTTPS://team.orvantis.com/x", hub, false},      // the prefix is exact
      {"abc123", "https://user@team.orvantis.com/x", hub, true},  // same host
      {"abc-123", ok_url, hub, false},                            // "-" in the code
      {"", ok_url, hub, false},
      {std::string(32, 'a'), ok_url, hub, true},
      {std::string(33, 'a'), ok_url, hub, false},
      {"abc\xC3\xA9", ok_url, hub, false},  // not ASCII
      {"abc 12", ok_url, hub, false},
      {"abc123", "not a url", hub, false},        // no host against a host
      {"abc123", "https://", "not a url", true},  // two missing hosts
      {"abc123", "https:/", "not a url", false},  // shorter than 8 bytes
  };
  for (const auto& c : cases)
    EXPECT_EQ(signin::hub_link_ok(c.code, c.url, c.origin), c.ok) << c.code << " " << c.url;
}

// ---- The pairing step --------------------------------------------------------------------------

class Pairing : public HubFixture {
 protected:
  // Runs a step while the scripted answer is held back, and acts in the meantime.
  template <typename F>
  void step_while_answer_waits(const std::string& method, const std::string& path, F act) {
    // Counted before the step starts, so that waiting for one more record means waiting for this
    // step's own request.
    size_t before = hub_.records().size();
    // The step runs on a thread of its own because act must run while it is suspended on the
    // answer. The control is captured by value, so the thread does not depend on the ctl_ member.
    auto pass = std::async(std::launch::async, [c = ctl_] { rt::block_on(c->unenrolled()); });
    // A failed ASSERT leaves only this helper. The future's destructor then still waits for the
    // step, so the thread does not outlive the call.
    ASSERT_TRUE(hub_.wait_records(before + 1, 10s));
    ASSERT_EQ(hub_.records().back().path, path);
    ASSERT_EQ(hub_.records().back().method, method);
    // Runs once the hub has the request and while its delayed answer is outstanding. This is the
    // window in which a cancel, a restart or another record must be noticed.
    act();
    // Waits for the step to finish, so the checks after this call see its final state.
    pass.get();
  }
};

// Walks a whole round: start, a poll without approval, then an approval that still needs a head.
// Each unenrolled() call is one pass of the step.
TEST_F(Pairing, PhoneApprovesAndThePcWaitsForItsHead) {
  auto& c = make();
  unenrolled();
  signin::View v = c.view();
  ASSERT_EQ(v.phase, "pair");
  EXPECT_EQ(v.message, "Scan with ORVANTIS Team on your phone.");
  EXPECT_EQ(v.code, agent_->newest_pairing_code());
  EXPECT_TRUE(v.url.starts_with(hub_.origin() + "/os/auth/device?pair=")) << v.url;
  EXPECT_EQ(v.expires_at, fakehub::iso_time(signin_test::kNow + 600));
  EXPECT_EQ(v.pair_number.size(), 2u);
  EXPECT_TRUE(v.qr_svg.starts_with("<?xml")) << v.qr_svg.substr(0, 40);
  // The round must be stored as well as shown, because the next pass polls from this slot.
  ASSERT_TRUE(c.pairing.get());

  // Still waiting: the round stays, nothing is stored.
  unenrolled();
  // The poll found no approval, so the pass ended without touching the screen.
  EXPECT_EQ(phase(), "pair");
  EXPECT_FALSE(hub::load_device());

  fakehub::PairApproval a;
  a.pending = true;
  // The control character checks that the name is cleaned before it is shown: the message below
  // has "Bo Head". The space after \x01 also ends the hex escape, which would otherwise take in
  // following hex digits.
  a.asked_name = "Bo\x01 Head";
  a.asked_role = "Head of Sales";
  auto id = agent_->approve_pairing(a);
  ASSERT_TRUE(id);
  unenrolled();

  auto d = hub::load_device();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->id, *id);
  EXPECT_EQ(d->origin, hub_.origin());
  EXPECT_EQ(d->tenant, "acme");
  EXPECT_EQ(d->person, "Ana Lima");
  // The claim keeps the full code as the hub issued it, while the view's short_code further down
  // is its first six characters in upper case.
  EXPECT_EQ(store::get("claim"), v.code);
  v = c.view();
  EXPECT_EQ(v.phase, "pending");
  EXPECT_EQ(v.message, "Waiting for approval from Bo Head (Head of Sales) to register this PC.");
  EXPECT_EQ(v.asked, "Bo Head (Head of Sales)");
  EXPECT_EQ(v.short_code, signin::short_of(agent_->newest_pairing_code()));
  // Both must be cleared after a stored record, or the next pass would poll the used code or ask
  // for a new one.
  EXPECT_FALSE(c.pair_wanted.load());
  EXPECT_FALSE(c.pairing.get());

  // The stored key is the one the hub registered: a signed request verifies.
  auto res = rt::block_on(hub::call(*d, "/os/api/agent/status?approval=1"));
  ASSERT_TRUE(res) << res.error().display();
  EXPECT_TRUE(hub_.records().back().verified);
  // The streamed text is evaluated only when the expectation fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(agent_->faults().empty()) << agent_->faults().front();
  // Pairing is unsigned and sent to the hub origin, the body keys ascending.
  auto start = hub_.records("POST", "/os/api/agent/pair/start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_FALSE(start[0].checked);
  json body = json::parse(start[0].body);
  EXPECT_EQ(body["agentVersion"], "0.2.17");
  EXPECT_EQ(body["platform"], "mac");
  EXPECT_EQ(body["tenant"], "acme");
  EXPECT_EQ(body["label"], "PC");  // scutil is missing here
}

TEST_F(Pairing, ApprovedWithoutPendingShowsLinked) {
  auto& c = make();
  unenrolled();
  // Approved without the pending flag, so the step takes the linked branch instead of the waiting
  // screen.
  ASSERT_TRUE(agent_->approve_pairing());
  unenrolled();
  EXPECT_EQ(phase(), "linked");
  EXPECT_EQ(message(), kLinked);
  EXPECT_TRUE(hub::load_device());
  // With a device stored the next pairing step starts nothing.
  EXPECT_FALSE(c.pair_wanted.load());
}

// Runs the wait table through the real step, then checks that a successful start brings the next
// failure back to 5 s.
TEST_F(Pairing, ConnectionFailuresBackOffAndASuccessResetsTheSequence) {
  auto& c = make();
  // A reply that never comes: the connection closes without one.
  fakehub::Reply lost;
  lost.drop = true;
  // The waits for failure counts 0 to 4. The second 120 shows that the wait stays at its highest
  // value.
  for (int secs : {5, 15, 60, 120, 120}) {
    // Scripted anew in each turn, since each turn sends one start request and uses up one answer.
    hub_.once("POST", "/os/api/agent/pair/start", lost);
    size_t sent = count("POST", "/os/api/agent/pair/start");
    unenrolled();
    EXPECT_EQ(count("POST", "/os/api/agent/pair/start"), sent + 1);
    EXPECT_EQ(phase(), "not_enrolled");
    EXPECT_EQ(message(), kNoHub);
    auto retry = c.pair_retry_at.get();
    ASSERT_TRUE(retry);
    auto left = *retry - std::chrono::steady_clock::now();
    // Some time has passed since the retry time was set, so what is left is at most the full wait.
    // The lower bound allows two seconds for a slow run and still tells the steps of 5, 15, 60 and
    // 120 apart.
    EXPECT_LE(left, std::chrono::seconds(secs)) << secs;
    EXPECT_GT(left, std::chrono::seconds(secs) - 2s) << secs;

    // Before the retry time nothing is sent.
    unenrolled();
    // The count has not moved, so the second pass returned at the retry time without sending.
    EXPECT_EQ(count("POST", "/os/api/agent/pair/start"), sent + 1);
    // The wait is over.
    c.pair_retry_at.set(std::chrono::steady_clock::now() - 1ms);
  }
  // Connection failures, however many, leave pairing wanted; only refusals clear it.
  EXPECT_TRUE(c.pair_wanted.load());

  unenrolled();
  EXPECT_EQ(phase(), "pair");
  // Five failures were counted before this start, and one success clears both the count and the
  // retry time.
  EXPECT_EQ(c.pair_failures.load(), 0u);
  EXPECT_FALSE(c.pair_retry_at.get());

  // The round expires; the next start fails and waits 5 s again.
  ASSERT_TRUE(agent_->expire_pairing());
  // This pass only learns that the round has expired and empties the slot. The next one sends the
  // new start.
  unenrolled();
  EXPECT_FALSE(c.pairing.get());
  hub_.once("POST", "/os/api/agent/pair/start", lost);
  unenrolled();
  auto retry = c.pair_retry_at.get();
  ASSERT_TRUE(retry);
  // With the old count of five the wait would be 120 s, so at most 5 s shows that the count began
  // again at 0.
  EXPECT_LE(*retry - std::chrono::steady_clock::now(), 5s);
}

// Covers refusals by the hub and refusals made on this PC. Both show the same text and stop
// pairing, and only the number of requests differs.
TEST_F(Pairing, RefusedStartsStopPairingUntilAskedAgain) {
  struct Case {
    std::string name;
    std::function<void(HubFixture&)> setup;
    size_t requests;
  } cases[] = {
      {"status 200 instead of 201",
       [](HubFixture& f) {
         // The body has a usable code and url, so the status alone causes the refusal.
         f.hub_.once("POST", "/os/api/agent/pair/start",
                     fakehub::Reply::json(200, {{"code", "abc123"}, {"url", f.hub_.origin()}}));
       },
       1},
      {"403",
       [](HubFixture& f) {
         f.hub_.once("POST", "/os/api/agent/pair/start",
                     fakehub::Reply::json(403, {{"error", "pairing_off"}}));
       },
       1},
      {"origin outside the company",
       [](HubFixture& f) { f.cfg_.hub_origin = "https://evil.example"; }, 0},
      {"plain http origin", [](HubFixture& f) { f.cfg_.hub_origin = "http://team.orvantis.com"; },
       0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // An earlier case may have changed the configured origin, so it is put back before each setup.
    // The setup comes before make(), so that its origin is the one in use.
    cfg_.hub_origin = hub_.origin();
    // Clears the requests of the previous case, since the counts below are per case.
    hub_.clear_records();
    k.setup(*this);
    auto& c = make();
    unenrolled();
    // A hub refusal costs one request. A disallowed origin costs none, because pair_start checks
    // it before it sends.
    EXPECT_EQ(hub_.records().size(), k.requests);
    EXPECT_EQ(phase(), "not_enrolled");
    EXPECT_EQ(message(), kRefused);
    EXPECT_FALSE(c.pair_wanted.load());
    // A refusal sets no retry time, so waiting alone does not start pairing again.
    EXPECT_FALSE(c.pair_retry_at.get());
    // Pairing rests until the person asks for it; the screen stays as it is.
    int changes = changes_;
    // pair_wanted is now false and the phase is already not_enrolled, so this pass neither sends
    // nor redraws.
    unenrolled();
    EXPECT_EQ(hub_.records().size(), k.requests);
    EXPECT_EQ(message(), kRefused);
    EXPECT_EQ(changes_, changes);
  }
}

// pair_start looks for a stored record before anything else, so the refusal comes without a
// request.
TEST_F(Pairing, AStoredDeviceRefusesANewRound) {
  auto& c = make();
  enrol();
  unenrolled();
  EXPECT_EQ(hub_.records().size(), 0u);
  EXPECT_EQ(message(), kRefused);
  EXPECT_FALSE(c.pair_wanted.load());
}

// Each reply has status 201, so the start itself succeeds and the refusal comes from hub_link_ok.
// The rows are another host, plain http, a code with "-", a code that is not a text and a missing
// code.
TEST_F(Pairing, MisaddressedRoundsAreNotShown) {
  std::string origin = hub_.origin();
  json cases[] = {
      {{"code", "abc123"}, {"url", "https://chat.orvantis.com/pair"}},
      {{"code", "abc123"}, {"url", "http://team.orvantis.com/pair"}},
      {{"code", "abc-123"}, {"url", origin + "/pair"}},
      {{"code", 123}, {"url", origin + "/pair"}},
      {{"url", origin + "/pair"}},
  };
  for (const auto& reply : cases) {
    SCOPED_TRACE(reply.dump());
    hub_.once("POST", "/os/api/agent/pair/start", fakehub::Reply::json(201, reply));
    auto& c = make();
    unenrolled();
    signin::View v = c.view();
    EXPECT_EQ(v.phase, "not_enrolled");
    EXPECT_EQ(v.message, kBadAddress);
    // The refused code must not reach the screen, and no QR image may be drawn for it.
    EXPECT_EQ(v.code, "");
    EXPECT_EQ(v.qr_svg, "");
    EXPECT_FALSE(c.pairing.get());
    // A wrong address is handled like a refusal and not like a lost connection: pairing stops and
    // no retry is planned.
    EXPECT_FALSE(c.pair_wanted.load());
  }
}

TEST_F(Pairing, AnExpiredRoundIsFollowedByANewCode) {
  auto& c = make();
  unenrolled();
  std::string first = c.view().code;
  // The body is an empty object, so the status 410 alone must end the round.
  hub_.once("GET", "/os/api/agent/pair/status", fakehub::Reply::json(410, json::object()));
  unenrolled();
  EXPECT_FALSE(c.pairing.get());
  // Expiry ends the round but not the wish to pair, so the next pass may ask for a new code.
  EXPECT_TRUE(c.pair_wanted.load());
  unenrolled();
  EXPECT_EQ(phase(), "pair");
  // The new code must differ from the expired one as well as match the newest code the hub issued.
  EXPECT_NE(c.view().code, first);
  EXPECT_EQ(c.view().code, agent_->newest_pairing_code());

  // "expired" in the body counts whatever the status.
  hub_.once("GET", "/os/api/agent/pair/status", fakehub::Reply::json(200, {{"state", "expired"}}));
  unenrolled();
  EXPECT_FALSE(c.pairing.get());
}

// None of these answers ends the round: the same code stays on the screen, no record is stored,
// and a proper approval afterwards still works.
TEST_F(Pairing, ApprovedAnswersThatCannotBeTakenStoreNothing) {
  auto& c = make();
  unenrolled();
  std::string code = c.view().code;
  // Without deviceId; refused; a body that is not JSON; a lost reply three times.
  hub_.once("GET", "/os/api/agent/pair/status", fakehub::Reply::json(200, {{"state", "approved"}}));
  hub_.once("GET", "/os/api/agent/pair/status", fakehub::Reply::json(403, {{"error", "no"}}));
  fakehub::Reply garbage;
  garbage.body = "<html>";
  hub_.once("GET", "/os/api/agent/pair/status", garbage);
  fakehub::Reply lost;
  lost.drop = true;
  // Three lost replies match the three tries of one pair_poll, so a single step uses them all.
  for (int i = 0; i < 3; ++i) hub_.once("GET", "/os/api/agent/pair/status", lost);
  // One step for each kind of bad answer: no deviceId, the 403, the text that is not JSON and the
  // three lost replies.
  for (int i = 0; i < 4; ++i) {
    unenrolled();
    EXPECT_FALSE(hub::load_device());
    EXPECT_EQ(phase(), "pair");
    EXPECT_EQ(c.view().code, code);
    ASSERT_TRUE(c.pairing.get());
  }
  // The lost replies were tried again within the step (the HTTP client may itself repeat a GET
  // once on a kept-alive connection that died, so the count has a margin above).
  EXPECT_GE(count("GET", "/os/api/agent/pair/status"), 6u);
  EXPECT_LE(count("GET", "/os/api/agent/pair/status"), 9u);
  // And the round is still polled and paired.
  ASSERT_TRUE(agent_->approve_pairing());
  unenrolled();
  EXPECT_TRUE(hub::load_device());
}

// The late answer is a complete approval, so a record would be stored if the step did not compare
// the round after the poll.
TEST_F(Pairing, CancelWhileAPollIsOnItsWayDropsTheAnswer) {
  auto& c = make();
  unenrolled();
  ASSERT_TRUE(agent_->approve_pairing());
  fakehub::Reply late = fakehub::Reply::json(
      200, {{"state", "approved"}, {"deviceId", "dev-1"}, {"deviceState", "active"}});
  late.delay = 300ms;
  hub_.once("GET", "/os/api/agent/pair/status", late);
  // Started before the step, because the dropped answer is reported on stderr and nowhere on the
  // screen.
  testing::internal::CaptureStderr();
  step_while_answer_waits("GET", "/os/api/agent/pair/status",
                          [&] { signin::cancel_pair_command(c); });
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("pairing: an old answer was dropped"), std::string::npos) << log;
  EXPECT_FALSE(hub::load_device());
  // The claim is written only after the record is stored, so a dropped approval leaves neither.
  EXPECT_FALSE(store::get("claim"));
  signin::View v = c.view();
  EXPECT_EQ(v.phase, "not_enrolled");
  EXPECT_EQ(v.message, "");
  EXPECT_EQ(v.short_code, "");
  EXPECT_FALSE(c.pairing.get());
  // And the welcome screen stays.
  unenrolled();
  EXPECT_EQ(phase(), "not_enrolled");
  // The cancel also cleared the wish to pair, so the extra step sends no second start.
  EXPECT_EQ(count("POST", "/os/api/agent/pair/start"), 1u);
}

// Unlike a cancel, a restart keeps pairing wanted. The old approval is dropped and the next step
// asks for a code of its own.
TEST_F(Pairing, RestartWhileAPollIsOnItsWayDropsTheAnswer) {
  auto& c = make();
  unenrolled();
  ASSERT_TRUE(agent_->approve_pairing());
  fakehub::Reply late = fakehub::Reply::json(200, {{"state", "approved"}, {"deviceId", "dev-1"}});
  late.delay = 300ms;
  hub_.once("GET", "/os/api/agent/pair/status", late);
  step_while_answer_waits("GET", "/os/api/agent/pair/status", [&] { c.start_pair(); });
  EXPECT_FALSE(hub::load_device());
  EXPECT_TRUE(c.pair_wanted.load());
  // The next step starts a fresh round.
  unenrolled();
  EXPECT_EQ(phase(), "pair");
  // One start for the abandoned round and one for the fresh round.
  EXPECT_EQ(count("POST", "/os/api/agent/pair/start"), 2u);
}

TEST_F(Pairing, ADeviceStoredMeanwhileIsKept) {
  auto& c = make();
  unenrolled();
  ASSERT_TRUE(agent_->approve_pairing());
  fakehub::Reply late = fakehub::Reply::json(200, {{"state", "approved"}, {"deviceId", "dev-9"}});
  late.delay = 300ms;
  hub_.once("GET", "/os/api/agent/pair/status", late);
  hub::Device other;
  // Stores another device while the poll is outstanding, so the step comes back with an approval
  // for a PC that already has a record.
  step_while_answer_waits("GET", "/os/api/agent/pair/status", [&] { other = enrol("dev-2"); });
  // The whole record is compared, which shows that dev-9 has neither replaced it nor changed a
  // field.
  EXPECT_EQ(hub::load_device(), other);
  EXPECT_FALSE(store::get("claim"));
  EXPECT_NE(phase(), "linked");
  (void)c;
}

// A start may end as a refusal, as a lost reply or as a success. Once the round has been
// restarted, none of them may change the screen, the counters or the stored round.
TEST_F(Pairing, StaleStartAnswersChangeNothing) {
  struct Case {
    std::string name;
    fakehub::Reply reply;
  };
  fakehub::Reply refused = fakehub::Reply::json(500, {{"error", "down"}});
  refused.delay = 300ms;
  fakehub::Reply cut = fakehub::Reply::json(201, {{"code", "abc123"}, {"url", "x"}});
  cut.delay = 300ms;
  cut.cut_at = 1;
  // A valid code and an address on the hub's own host, so nothing but the ended round can keep
  // this answer off the screen.
  fakehub::Reply good =
      fakehub::Reply::json(201, {{"code", "abc123"}, {"url", hub_.origin() + "/p"}, {"number", 5}});
  good.delay = 300ms;
  Case cases[] = {{"refusal", refused}, {"no reply", cut}, {"success", good}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto& c = make();
    hub_.once("POST", "/os/api/agent/pair/start", k.reply);
    step_while_answer_waits("POST", "/os/api/agent/pair/start", [&] { c.start_pair(); });
    signin::View v = c.view();
    // A step that took its answer as current would have left "not_enrolled" or "pair" here.
    EXPECT_EQ(v.phase, "offline");
    EXPECT_EQ(v.message, "");
    EXPECT_EQ(v.code, "");
    EXPECT_TRUE(c.pair_wanted.load());
    // The round is compared before the error is looked at, so a lost reply of an old round does
    // not lengthen the next wait.
    EXPECT_EQ(c.pair_failures.load(), 0u);
    EXPECT_FALSE(c.pair_retry_at.get());
    EXPECT_FALSE(c.pairing.get());
  }
}

TEST_F(Pairing, NotWantedShowsTheWelcomeScreenOnce) {
  auto& c = make();
  c.pair_wanted = false;
  unenrolled();
  unenrolled();
  EXPECT_EQ(phase(), "not_enrolled");
  EXPECT_EQ(message(), "");
  // Two steps but one change: the second finds the phase already in place and does not show it
  // again.
  EXPECT_EQ(changes_, 1);
  EXPECT_EQ(hub_.records().size(), 0u);
}

}  // namespace
