// The sign-in tick: its rules as tables, and whole passes against the test hub and its phone,
// with the clock on the test seam and the waits of the check-in cycle shortened.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <stop_token>

#include "hub/hub.h"
#include "info/fake_tools.h"
#include "modules/modules.h"
#include "platform/crypto/crypto.h"
#include "signin/hub_fixture.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using signin_test::HubFixture;
using signin_test::kNow;

// The three escaped bytes are the UTF-8 form of the ellipsis character. Tests compare this text
// with the screen's message byte for byte, so three plain dots would not match.
const std::string kNoHub = "No connection to the hub. Trying again\xE2\x80\xA6";
const std::string kWaitingHead = "Waiting for your head's approval.";

// ---- Rules -------------------------------------------------------------------------------------

TEST(TickRules, TypedCode) {
  // The code is trimmed first and measured afterwards, so "  AB12 \n" passes as "AB12". Anything
  // refused comes back as an empty string, not as an error. The last literal is split in two
  // because a hex escape takes in every hex digit that follows it: written as one, \x84BC would be
  // a single escape.
  std::pair<std::string, std::string> cases[] = {
      {"ABCD-1234", "ABCD-1234"},
      {"  AB12 \n", "AB12"},
      {"A", "A"},
      {"ABCDEF-12345", "ABCDEF-12345"},  // 12 bytes, one "-"
      {"ABCDEFG-12345", ""},             // 13 bytes
      {"AB-CD-12", ""},                  // two "-"
      {"abcd-1234", ""},                 // lower case
      {"AB CD", ""},
      {"", ""},
      {"   ", ""},
      {"-", "-"},
      {"\xC3\x84"
       "BC",
       ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(signin::typed_code(in), want) << in;
}

TEST(TickRules, CleanText) {
  // The limit n counts characters after decoding. In the fifth case the 41st character is two
  // bytes long and is dropped whole, so no half character is left at the end. Control characters
  // vanish without leaving a gap, while a real space beside them stays.
  struct Case {
    std::string in;
    size_t n;
    std::string want;
  } cases[] = {
      {"Bo Head", 60, "Bo Head"},
      {"Bo\x01\x1f Head\x7f", 60, "Bo Head"},
      {"B\xC2\x85o", 60, "Bo"},        // C1 control U+0085
      {"\xC2\xA0x", 60, "\xC2\xA0x"},  // U+00A0 is no control
      {std::string(40, 'a') + "\xC3\xA9", 40, std::string(40, 'a')},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9"},  // characters, not bytes
      {"\x01\x02", 30, ""},
      {"a\xFF"
       "b",
       60,
       "a\xEF\xBF\xBD"
       "b"},  // invalid UTF-8 becomes U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(signin::clean_text(c.in, c.n), c.want) << c.in;
}

TEST(TickRules, IsoTimes) {
  // These pairs must hold in both directions, so they use the exact form iso_at writes: whole
  // seconds and a capital Z. -1 checks that times before 1970 round down into the previous day,
  // and 951782400 falls on the leap day of a century year divisible by 400.
  std::pair<int64_t, std::string> at[] = {{0, "1970-01-01T00:00:00Z"},
                                          {-1, "1969-12-31T23:59:59Z"},
                                          {951782400, "2000-02-29T00:00:00Z"},
                                          {1714979289, "2024-05-06T07:08:09Z"},
                                          {253402300799, "9999-12-31T23:59:59Z"}};
  for (const auto& [t, text] : at) {
    EXPECT_EQ(signin::iso_at(t), text);
    EXPECT_EQ(signin::parse_iso(text), t) << text;
  }
  // These forms are read but not written. A fraction is cut off, so 07:08:09.750Z gives the same
  // second as 07:08:09Z. An offset is subtracted: 09:08:09+02:00 and 02:08:09-0500 are both
  // 07:08:09 UTC. A text without a zone is refused, since its instant would be unknown.
  struct Case {
    std::string text;
    std::optional<int64_t> t;
  } parse[] = {
      {"2024-05-06T07:08:09.750Z", 1714979289},
      {"2024-05-06t07:08:09z", 1714979289},
      {"2024-05-06T09:08:09+02:00", 1714979289},
      {"2024-05-06T02:08:09-0500", 1714979289},
      {"2024-05-06T07:08:09", std::nullopt},  // no zone
      {"2024-05-06 07:08:09Z", std::nullopt},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-05-06T24:00:00Z", std::nullopt},
      {"2024-05-06T07:08:09.Z", std::nullopt},
      {"2024-05-06T07:08:09Zjunk", std::nullopt},
      {"", std::nullopt},
      {"soon", std::nullopt},
  };
  for (const auto& c : parse) EXPECT_EQ(signin::parse_iso(c.text), c.t) << c.text;
}

TEST(TickRules, SessionExpiryComparesTimes) {
  const int64_t now = 1714979289;  // 2024-05-06T07:08:09Z
  // An empty expiry means the session does not run out. Expiry is strict: at exactly the given
  // second the session still holds. Since fractions are cut off, 07:08:08.999Z counts as 07:08:08
  // and is over, while 07:08:09.001Z counts as the current second and is not. The offset case
  // 08:08:08+01:00 is 07:08:08 UTC, one second ago. "2024-05-06" is a prefix of the current time's
  // text and so sorts before it.
  struct Case {
    std::string expires;
    bool expired;
  } cases[] = {
      {"", false},
      {"2024-05-06T07:08:08Z", true},
      {"2024-05-06T07:08:09Z", false},
      {"2024-05-06T07:08:08.999Z", true},
      {"2024-05-06T07:08:09.001Z", false},
      // Offsets are times too: as text these would compare the other way round.
      {"2024-05-06T08:08:08+01:00", true},
      {"2024-05-06T06:08:10-01:00", false},
      // Not a time: compared as text with the current time, as before.
      {"2024-05-06", true},
      {"9999", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(signin::session_expired(c.expires, now), c.expired) << c.expires;
}

TEST(TickRules, StatusPathWithoutCompany) {
  // An unset hook and a hook that answers false must give the same path: no gateway and no access
  // point part. The Wi-Fi hash does not depend on the hook and is still added when the caller
  // passes one.
  signin::COMPANY_KNOWN.set(std::nullopt);
  EXPECT_EQ(signin::status_path(std::nullopt), "/os/api/agent/status?approval=1");
  EXPECT_EQ(signin::status_path(std::string("0123456789abcdef0123456789abcdef")),
            "/os/api/agent/status?approval=1&wifi=0123456789abcdef0123456789abcdef");
  signin::COMPANY_KNOWN.set([] { return false; });
  EXPECT_EQ(signin::status_path(std::nullopt), "/os/api/agent/status?approval=1");
  // The hook is a global shared by all tests in this process, so it is unset again before the next
  // one runs.
  signin::COMPANY_KNOWN.set(std::nullopt);
}

// ---- The beacon query --------------------------------------------------------------------------

class Beacon : public ::testing::Test {
 protected:
  // The clock is a file holding the seconds as decimal text, so a test moves time by rewriting it.
  // The cached beacon query outlives a single test and must be forgotten, or the first lookup here
  // could return a result from an earlier one. The company hook answers true because the path
  // leaves out the gateway and access point otherwise.
  void SetUp() override {
    if (!testhooks::enabled()) GTEST_SKIP() << "needs the development test seams";
    clock_ = mac_.root() / "clock";
    setenv("KOR_TEST_CLOCK", clock_.c_str(), 1);
    set_now(kNow);
    signin::forget_beacon_query();
    signin::COMPANY_KNOWN.set([] { return true; });
  }
  // This also runs when SetUp skipped the test, so each step has to work with nothing set up.
  void TearDown() override {
    signin::COMPANY_KNOWN.set(std::nullopt);
    signin::forget_beacon_query();
    unsetenv("KOR_TEST_CLOCK");
  }
  void set_now(int64_t t) { fake::write_file(clock_, std::to_string(t)); }
  // The hash is taken over the text of the address, its lower-case hex digits without colons, and
  // not over the six raw bytes.
  static std::string sha(const std::string& s) {
    return crypto::hex(crypto::sha256(crypto::bytes_of(s)));
  }

  // The order of these members matters: path_ is built from mac_.bin(), and members are
  // initialised in the order they are declared.
  fake::Mac mac_;
  fake::Path path_{mac_.bin().string()};
  std::filesystem::path clock_;
};

// The gateway line supplies the address that arp is then asked about, which is why the arp stub
// below is registered for 192.168.1.1. The access point lookup does not need this output: it also
// works in the case where route is missing.
constexpr const char* kRoute = R"(   route to: default
destination: default
       mask: default
    gateway: 192.168.1.1
  interface: en0
      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING,GLOBAL>
)";
// The octets have one digit each on purpose. They must be padded before hashing, so a:b:c:d:e:f
// becomes 0a0b0c0d0e0f.
constexpr const char* kArp = "? (192.168.1.1) at a:b:c:d:e:f on en0 ifscope [ethernet]\n";
constexpr const char* kSummary = R"(<dictionary> {
  BSSID : 1c:2b:3a:49:58:67
  SSID : office
  InterfaceType : WiFi
})";

TEST_F(Beacon, GatewayAndAccessPointAreHashedAndCachedFor300s) {
  mac_.ok("route", "-n get default", kRoute);
  mac_.ok("arp", "-n 192.168.1.1", kArp);
  mac_.ok("ipconfig", "getsummary en0", kSummary);
  // The order of the parameters is part of the expectation: approval, wifi, gw, bssid.
  std::string want = "/os/api/agent/status?approval=1&wifi=" + std::string(32, 'a') +
                     "&gw=" + sha("0a0b0c0d0e0f") + "&bssid=" + sha("1c2b3a495867");
  EXPECT_EQ(signin::status_path(std::string(32, 'a')), want);
  // At 299 seconds the tools must not run again, and at 300 they must. The path is equal in both
  // cases, so the run counts of the tools are what tells a cached answer from a new one.
  set_now(kNow + 299);
  EXPECT_EQ(signin::status_path(std::string(32, 'a')), want);
  EXPECT_EQ(mac_.count("route -n get default"), 1u);
  set_now(kNow + 300);
  EXPECT_EQ(signin::status_path(std::string(32, 'a')), want);
  EXPECT_EQ(mac_.count("route -n get default"), 2u);
  EXPECT_EQ(mac_.count("ipconfig getsummary en0"), 2u);
}

TEST_F(Beacon, PartsThatAreNotFoundAreLeftOut) {
  struct Case {
    // Each part stands alone: a failure in one lookup leaves out that part and keeps the other. In
    // the "second arp line" case the broadcast address ff:ff:ff:ff:ff:ff is passed over and the
    // search goes on to the next line. The "NotBSSID" case guards against finding the key by a
    // plain substring search.
    std::string name, route, arp, summary, want;
  } cases[] = {
      {"no tools", "", "", "", ""},
      {"gateway only", kRoute, kArp, "", "&gw=" + sha("0a0b0c0d0e0f")},
      {"access point only", "", "", kSummary, "&bssid=" + sha("1c2b3a495867")},
      {"gateway not an address", "gateway: 10.0.0.1;rm\n", kArp, "", ""},
      {"no MAC for the gateway", kRoute, "? (192.168.1.1) at (incomplete) on en0\n", "", ""},
      {"second arp line", kRoute,
       "? (192.168.1.1) at ff:ff:ff:ff:ff:ff on en0\n? (192.168.1.1) at 1:2:3:4:5:6 on en1\n", "",
       "&gw=" + sha("010203040506")},
      {"BSSID must be the key", "", "", "  NotBSSID : 1c:2b:3a:49:58:67\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock stands still during this loop, so without this call every case after the first
    // would get the cached result of the one before it.
    signin::forget_beacon_query();
    // A case registers just the tools it needs. Stubs left from the previous case would supply
    // parts that this one expects to be missing.
    for (const char* t : {"route", "arp", "ipconfig"}) mac_.remove(t);
    if (!c.route.empty()) mac_.ok("route", "-n get default", c.route);
    if (!c.arp.empty()) mac_.ok("arp", "-n 192.168.1.1", c.arp);
    if (!c.summary.empty()) mac_.ok("ipconfig", "getsummary en0", c.summary);
    // The result starts with "&" because it is appended to a path that already has a query; with
    // nothing found it is empty.
    EXPECT_EQ(signin::beacon_query(), c.want);
  }
}

// ---- Passes against the hub --------------------------------------------------------------------

class Tick : public HubFixture {
 protected:
  // The paths of the requests since `from`, "S" for a status poll, "Q" for a check-in poll.
  std::string polls(size_t from = 0) {
    // The result reads like a trace in the order the hub recorded the requests: "SQQQS" is a
    // status poll, three check-in polls and another status poll. Other requests, such as the one
    // that asks for a new code, leave no letter.
    std::string out;
    auto all = hub_.records();
    for (size_t i = from; i < all.size(); ++i) {
      if (all[i].path == "/os/api/agent/status") out += 'S';
      if (all[i].path == "/os/api/agent/qr/status") out += 'Q';
    }
    return out;
  }
  // Without an argument the session has no expiry, so a test that sees it dropped knows the reason
  // was something else.
  signin::Session session(std::string expires = "") {
    return signin::Session{"tok-held-0123456789", std::move(expires), "Ana Lima"};
  }
  // The check-in cycle of the next pass ends at its first poll.
  void end_qr_at_first_poll() {
    // Without this the cycle would go on to its limit of fifty polls. The reply is queued for one
    // request; if the pass never reaches a check-in poll it stays queued, so loops that call this
    // also clear the scripts after each case.
    hub_.once("GET", "/os/api/agent/qr/status", fakehub::Reply::json(200, {{"state", "expired"}}));
  }
};

TEST_F(Tick, PairingToCheckInEndToEnd) {
  auto& c = make();
  // The first pass opens the pairing and returns without waiting for the phone. Each later pass
  // asks once more, which is why the steps below alternate between the phone acting and a tick.
  tick();
  ASSERT_EQ(phase(), "pair");
  tick();  // the phone has not answered yet
  EXPECT_EQ(phase(), "pair");
  // Without a device a pass only pairs.
  EXPECT_EQ(count("GET", "/os/api/agent/status"), 0u);

  fakehub::PairApproval a;
  a.pending = true;
  auto id = agent_->approve_pairing(a);
  ASSERT_TRUE(id);
  tick();
  EXPECT_EQ(phase(), "pending");
  // The device is stored as soon as the phone has answered, before the head approves. The screen
  // then says "pending" although this pass sent no status poll.
  ASSERT_TRUE(hub::load_device());
  EXPECT_EQ(count("GET", "/os/api/agent/status"), 0u);

  // The head has not approved yet: the status poll says so.
  tick();
  EXPECT_EQ(phase(), "pending");
  EXPECT_EQ(message(), "Waiting for approval from Bo Head (Head) to register this PC.");
  // The person's id is known from the status reply while the PC still waits for approval, so it
  // does not depend on a session.
  EXPECT_EQ(signin::PERSON_ID.get(), "p-1");

  ASSERT_TRUE(agent_->approve_pc(*id));
  // The pass stays inside the check-in cycle until the phone answers, so it runs on another thread
  // while this one plays the phone. Calling tick() here would use up the cycle before
  // approve_checkin() could be reached.
  auto pass = tick_async();
  ASSERT_TRUE(wait_phase("qr"));
  signin::View v = c.view();
  EXPECT_EQ(v.message, "Scan with your phone to check in.");
  EXPECT_EQ(v.code, agent_->newest_checkin_code());
  EXPECT_TRUE(v.url.starts_with(hub_.origin() + "/os/auth/checkin?c=")) << v.url;
  EXPECT_EQ(v.typed.size(), 9u);
  EXPECT_FALSE(v.qr_svg.empty());
  ASSERT_TRUE(agent_->approve_checkin());
  // This waits for the pass to finish, and the checks below depend on that: the session and the
  // final screen are written by that thread.
  pass.get();

  v = c.view();
  EXPECT_EQ(v.phase, "signed_in");
  EXPECT_EQ(v.person, "Ana Lima");
  // The code is wiped from the view once it has been used, so the screen no longer offers it.
  EXPECT_EQ(v.code, "");
  auto held = c.session_slot.get();
  ASSERT_TRUE(held);
  ASSERT_EQ(agent_->tokens().size(), 1u);
  EXPECT_EQ(held->token, agent_->tokens()[0]);
  EXPECT_FALSE(c.signed_out.load());
  EXPECT_EQ(known(), std::vector<std::string>{*id});

  // The hub now counts the person as checked in: the next pass keeps the session.
  size_t qr = count("POST", "/os/api/agent/qr");
  tick();
  EXPECT_EQ(phase(), "signed_in");
  EXPECT_EQ(count("POST", "/os/api/agent/qr"), qr);
  EXPECT_EQ(c.session_slot.get(), held);
  EXPECT_TRUE(agent_->faults().empty()) << agent_->faults().front();
  // Every status reply went to the status hook.
  EXPECT_EQ(statuses().size(), count("GET", "/os/api/agent/status"));
}

TEST_F(Tick, CheckInCycleCadenceAndLimit) {
  make();
  enrol();
  tick();
  // 50 check-in polls, a status poll before every fourth one, then the pass ends on its own.
  std::string want;
  // i counts from 0, so i = 3 is the fourth check-in poll and the cycle reads QQQSQQQSQ and so on.
  // For 50 polls the status poll comes at i = 3, 7, up to 47, which is 12 times. With the pass's
  // own poll at the start this makes the 13 status hooks expected below.
  for (int i = 0; i < 50; ++i) want += i % 4 == 3 ? "SQ" : "Q";
  EXPECT_EQ(polls(), "S" + want);
  EXPECT_EQ(count("POST", "/os/api/agent/qr"), 1u);
  // Reaching the limit is not a failure: the QR screen stays up until the next pass replaces its
  // code.
  EXPECT_EQ(phase(), "qr");
  EXPECT_EQ(statuses().size(), 13u);
  // The hook may run tools: the pass's own poll and the cycle's polls all hand it to the pool.
  EXPECT_EQ(hooks_on_io_.load(), 0);
  // The next pass shows a new code.
  std::string code = ctl_->view().code;
  end_qr_at_first_poll();
  tick();
  EXPECT_NE(ctl_->view().code, code);
  EXPECT_TRUE(agent_->faults().empty()) << agent_->faults().front();
}

TEST_F(Tick, CheckInCycleEnds) {
  // act queues the hub's replies in the order they will be used. The field polls leaves out the
  // pass's own status poll, except in the last case, which scripts that poll itself and so spells
  // it out. An ended code leaves the phase at "qr". So does the 401 "revoked", which just stops
  // the cycle here, while "device_pending" changes the screen at once.
  struct Case {
    std::string name;
    std::function<void(Tick&)> act;
    std::string polls;
    std::string phase;
  } cases[] = {
      {"expired",
       [](Tick& t) {
         t.hub_.once("GET", "/os/api/agent/qr/status",
                     fakehub::Reply::json(200, {{"state", "expired"}}));
       },
       "Q", "qr"},
      {"invalid",
       [](Tick& t) {
         t.hub_.once("GET", "/os/api/agent/qr/status",
                     fakehub::Reply::json(200, {{"state", "invalid"}}));
       },
       "Q", "qr"},
      {"collected after two waits",
       [](Tick& t) {
         for (const char* s : {"waiting", "scanned", "collected"})
           t.hub_.once("GET", "/os/api/agent/qr/status", fakehub::Reply::json(200, {{"state", s}}));
       },
       "QQQ", "qr"},
      {"errors are polled through",
       [](Tick& t) {
         t.hub_.once("GET", "/os/api/agent/qr/status", fakehub::Reply::json(500, json::object()));
         t.hub_.once("GET", "/os/api/agent/qr/status",
                     fakehub::Reply::json(200, {{"state", "expired"}}));
       },
       "QQ", "qr"},
      {"revoked",
       [](Tick& t) {
         t.hub_.once("GET", "/os/api/agent/qr/status",
                     fakehub::Reply::json(401, {{"error", "revoked"}}));
       },
       "Q", "qr"},
      {"device pending",
       [](Tick& t) {
         t.hub_.once("GET", "/os/api/agent/qr/status",
                     fakehub::Reply::json(403, {{"error", "device_pending"}}));
       },
       "Q", "pending"},
      {"status poll says pending",
       [](Tick& t) {
         for (int i = 0; i < 3; ++i)
           t.hub_.once("GET", "/os/api/agent/qr/status",
                       fakehub::Reply::json(200, {{"state", "waiting"}}));
         // The pass's own status poll, then the cycle's first.
         t.hub_.once("GET", "/os/api/agent/status",
                     fakehub::Reply::json(200, {{"checkedIn", false}}));
         t.hub_.once("GET", "/os/api/agent/status",
                     fakehub::Reply::json(403, {{"error", "device_pending"}}));
       },
       "SQQQS", "pending"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    make();
    // Every case needs a newly enrolled device, because the device kept by the previous case
    // belongs to an agent that has since been replaced.
    hub::forget_device();
    enrol();
    // enrol() may have sent requests of its own, and polls() reads from the first record, so the
    // list is emptied right before the pass.
    hub_.clear_records();
    k.act(*this);
    tick();
    // "Q" is compared as "SQ", while "SQQQS" already contains the first poll and is compared as it
    // is.
    EXPECT_EQ(polls(), k.polls.starts_with("S") ? k.polls : "S" + k.polls);
    EXPECT_EQ(phase(), k.phase);
    hub_.clear_scripts();
    // A new agent forgets the devices and codes of this case. Replies that were queued but not
    // used are dropped just before it for the same reason.
    agent_ = std::make_unique<fakehub::Agent>(hub_);
  }
}

TEST_F(Tick, AnotherFlowReplacingTheQrScreenEndsTheCycle) {
  auto& c = make();
  enrol();
  ctl_->pace.set(signin::Pace{20ms, 20ms, 30ms, 5ms});
  auto pass = tick_async();
  ASSERT_TRUE(wait_phase("qr"));
  // This changes the phase under the running cycle. The cycle has to notice that its screen is
  // gone and stop without writing its own phase back, or it would overwrite what the other flow
  // shows.
  c.show("offline", "Signing in\xE2\x80\xA6");
  pass.get();
  // One poll may already have been sent before the screen was replaced, so zero and one are both
  // right.
  EXPECT_LE(count("GET", "/os/api/agent/qr/status"), 1u);
  EXPECT_EQ(phase(), "offline");
}

TEST_F(Tick, APassWaitsWhileAnotherHoldsThePass) {
  auto& c = make();
  enrol();
  ctl_->pace.set(signin::Pace{20ms, 20ms, 30ms, 5ms});
  // The test holds the lock that a pass takes for its whole length. try_lock is enough because no
  // pass is running yet.
  std::optional<rt::Mutex::Guard> other = c.pass_mu.try_lock();
  ASSERT_TRUE(other.has_value());
  auto pass = tick_async();
  // A timeout here means the pass is waiting for the lock. Had it given up instead, the future
  // would be ready.
  EXPECT_EQ(pass.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(count("GET", "/os/api/agent/status"), 0u);
  // Released, the waiting pass runs: its status poll, then the check-in QR, ended here.
  other.reset();
  ASSERT_TRUE(wait_phase("qr"));
  // This ends the check-in cycle early; otherwise the pass would go on to its poll limit.
  c.show("offline", "Signing in\xE2\x80\xA6");
  pass.get();
  // The cycle adds status polls of its own before every fourth check-in poll, so the exact number
  // depends on how quickly it was ended.
  EXPECT_GE(count("GET", "/os/api/agent/status"), 1u);
}

TEST_F(Tick, RefusedCheckInsBlock) {
  // The first four reasons have a text of their own. "busy" shows the general refusal, so a reason
  // is not put on the screen as it came.
  std::pair<std::string, std::string> cases[] = {
      {"not_your_pc", "This is not your PC."},
      {"inactive", "Your account is not active. Ask HR."},
      {"outside", "This only works from the office."},
      {"pending", "Waiting for your head's approval."},
      {"busy", "The check-in was refused. Try again."},
  };
  for (const auto& [reason, text] : cases) {
    SCOPED_TRACE(reason);
    make();
    hub::forget_device();
    enrol();
    auto pass = tick_async();
    // The phone can refuse only a code that exists, so the test waits for the QR screen first.
    ASSERT_TRUE(wait_phase("qr"));
    ASSERT_TRUE(agent_->refuse_checkin(reason));
    pass.get();
    EXPECT_EQ(phase(), "blocked");
    EXPECT_EQ(message(), text);
    EXPECT_FALSE(ctl_->signed_in());
  }
}

TEST_F(Tick, OfficeRuleBlocksBeforeAnyCheckIn) {
  // The hub's own text is shown when it sends one. An empty text falls back to the built-in
  // sentence, so the blocked screen is never blank.
  std::pair<std::string, std::string> cases[] = {
      {"Only from the Lisbon office.", "Only from the Lisbon office."},
      {"", "This only works from the office."},
  };
  for (const auto& [given, shown] : cases) {
    make();
    hub::forget_device();
    enrol();
    fakehub::Policy p;
    p.office_ok = false;
    p.office_message = given;
    agent_->set_policy(p);
    // The records are not cleared between cases, so the test compares the count before and after.
    // An equal count shows that the pass stopped before asking for a code.
    size_t qr = count("POST", "/os/api/agent/qr");
    tick();
    EXPECT_EQ(phase(), "blocked");
    EXPECT_EQ(message(), shown);
    EXPECT_EQ(count("POST", "/os/api/agent/qr"), qr);
  }
}

TEST_F(Tick, RevokedDeviceGoesBackToTheWelcomeScreen) {
  auto& c = make(session());
  auto d = enrol();
  int revoked = 0;
  // The hook holds a reference to the local counter, so it must be unset before this test returns.
  // It has to run exactly once per removal.
  signin::ON_REVOKED.set([&] { ++revoked; });
  agent_->revoke(d.id);
  tick();
  EXPECT_EQ(phase(), "not_enrolled");
  EXPECT_EQ(message(),
            "This PC was removed by the company. Open your invite link to set it up again.");
  EXPECT_FALSE(hub::load_device());
  EXPECT_FALSE(c.signed_in());
  EXPECT_EQ(revoked, 1);
  signin::ON_REVOKED.set(std::nullopt);
}

TEST_F(Tick, NoHubShowsOfflineUnlessSignedIn) {
  for (bool signed_in : {false, true}) {
    SCOPED_TRACE(signed_in);
    auto& c = make(signed_in ? std::optional(session()) : std::nullopt);
    // This gives the view the phase that a checked-in status reply would give it. The pass should
    // then leave that screen alone when the hub cannot be reached.
    if (signed_in) c.set(signin::signed_in_by_status("Ana Lima"));
    hub::forget_device();
    enrol();
    // The hub goes away: nothing listens at its address any more.
    hub::Device gone = *hub::load_device();
    gone.origin = "https://team.orvantis.com:1";
    ASSERT_TRUE(hub::put_device(gone));
    // The new entry sends the name and port to this machine, where the connection fails at once
    // with no name lookup. The hub's own pin stays in the list beside it.
    setenv("KOR_TEST_RESOLVE", (hub_.pin() + ",team.orvantis.com:1:127.0.0.1").c_str(), 1);
    testing::internal::CaptureStderr();
    tick();
    std::string log = testing::internal::GetCapturedStderr();
    // The log proves that the request failed on the network. Without this check, an error reply
    // from the hub could lead to the same offline screen and the test would still pass.
    EXPECT_NE(log.find("status: network: "), std::string::npos) << log;
    if (signed_in) {
      EXPECT_EQ(phase(), "signed_in");
      EXPECT_TRUE(c.signed_in());
    } else {
      EXPECT_EQ(phase(), "offline");
      EXPECT_EQ(message(), kNoHub);
    }
  }
}

TEST_F(Tick, PendingDeviceWaits) {
  make();
  enrol();
  // This refusal carries no name of an approver, so the screen falls back to the general sentence
  // about the head.
  hub_.once("GET", "/os/api/agent/status",
            fakehub::Reply::json(403, {{"error", "device_pending"}}));
  tick();
  EXPECT_EQ(phase(), "pending");
  EXPECT_EQ(message(), kWaitingHead);
}

TEST_F(Tick, ModeFollowsTheHubAndIsKept) {
  make();
  enrol();
  auto file = signin::mode_file();
  // The value under "policy" comes first, and the one at the top level is used when that is
  // missing or not a string, as with the number 5. The comparison is exact, so "AUTO" is no known
  // mode and gives "qr", the default that a reply without a mode gets too.
  struct Case {
    json status;
    std::string mode;
  } cases[] = {
      {{{"policy", {{"checkInMode", "auto"}}}, {"checkInMode", "none"}}, "auto"},
      {{{"checkInMode", "none"}}, "none"},
      {{{"policy", {{"checkInMode", 5}}}, {"checkInMode", "auto"}}, "auto"},
      {{{"policy", {{"checkInMode", "AUTO"}}}}, "qr"},
      {json::object(), "qr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status.dump());
    json reply = c.status;
    reply["device"] = {{"state", "pending"}};  // ends the pass at the waiting screen
    hub_.once("GET", "/os/api/agent/status", fakehub::Reply::json(200, reply));
    tick();
    EXPECT_EQ(ctl_->mode(), c.mode);
    // The mode must be on disk as well as in memory when the pass ends.
    EXPECT_EQ(fake::read_file(file), c.mode);
  }
  // An unchanged mode does not rewrite the file.
  fake::write_file(file, "qr ");
  hub_.once("GET", "/os/api/agent/status",
            fakehub::Reply::json(200, {{"device", {{"state", "pending"}}}}));
  tick();
  // The trailing space is a marker. The mode in memory was already "qr", so a pass that wrote the
  // file anyway would have replaced the text with "qr" and lost the space.
  EXPECT_EQ(fake::read_file(file), "qr ");
}

// Modules that take the identity may start once the hub has approved the PC, except in the mode
// that signs nobody in; a PC that waits for approval withdraws it.
TEST_F(Tick, ApprovedPcSetsTheModulesIdentityFlag) {
  make();
  enrol();
  struct Case {
    json status;
    bool ok;
  } cases[] = {
      {{{"checkInMode", "auto"}}, true},
      {{{"checkInMode", "none"}}, false},
      {{{"checkInMode", "auto"}, {"device", {{"state", "pending"}}}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status.dump());
    // The flag starts at the opposite value, so a pass that left it untouched would fail the check
    // in every case.
    modules::IDENTITY_OK = !c.ok;
    hub_.once("GET", "/os/api/agent/status", fakehub::Reply::json(200, c.status));
    tick();
    EXPECT_EQ(modules::IDENTITY_OK.load(), c.ok);
  }
  // The flag is shared by the whole process, so it is put back for the tests that follow.
  modules::IDENTITY_OK = false;
}

TEST_F(Tick, HeldSessionKeptOrDropped) {
  // The expiry is looked at first: a session past its time goes in any mode. 00:30:00+01:00 on 1
  // January is 23:30:00 UTC on the day before, so it has run out although its text looks later. If
  // the session is still valid, being checked in keeps it. Without a check-in it is kept in "auto"
  // and "none", provided there was a proof in this run; in "qr" it is dropped.
  struct Case {
    std::string name;
    std::string mode;
    bool signed_out;  // no proof yet in this run
    bool checked_in;
    std::string expires;
    bool kept;
  } cases[] = {
      {"checked in, no expiry", "qr", true, true, "", true},
      {"checked in, expires later", "qr", true, true, "2030-01-01T00:00:01Z", true},
      {"checked in, expired", "qr", false, true, "2029-12-31T23:59:59Z", false},
      {"checked in, expired by its offset", "qr", false, true, "2030-01-01T00:30:00+01:00", false},
      {"not checked in, qr", "qr", false, false, "", false},
      {"not checked in, auto, after a proof", "auto", false, false, "", true},
      {"not checked in, none, after a proof", "none", false, false, "", true},
      {"not checked in, auto, no proof since start", "auto", true, false, "", false},
      {"auto, expired", "auto", false, false, "2029-12-31T00:00:00Z", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto& c = make(session(k.expires), k.mode);
    // A start sets this flag, so the cases that need a proof given earlier in the run have to
    // clear it here.
    c.signed_out = k.signed_out;
    // The session is also put in the store, so that the test can tell whether a drop removes both
    // copies. One left on disk could come back at the next start.
    ASSERT_TRUE(store::put("session", signin::session_json(session(k.expires))));
    hub::forget_device();
    auto d = enrol();
    fakehub::Policy p;
    p.mode = k.mode;
    p.fresh_proof = true;  // a dropped session is not handed out again here
    agent_->set_policy(p);
    agent_->set_checked_in(d.id, k.checked_in);
    end_qr_at_first_poll();
    size_t qr = count("POST", "/os/api/agent/qr");
    tick();
    EXPECT_EQ(c.signed_in(), k.kept);
    EXPECT_EQ(store::get("session").has_value(), k.kept);
    if (k.kept) {
      EXPECT_EQ(phase(), "signed_in");
      EXPECT_EQ(ctl_->view().message, "You are checked in.");
      EXPECT_EQ(count("POST", "/os/api/agent/qr"), qr);
    } else {
      // A dropped session does not end the pass: the same tick goes on and asks for a check-in
      // code.
      EXPECT_EQ(count("POST", "/os/api/agent/qr"), qr + 1);
    }
    // In the cases that keep the session the scripted check-in reply was never used, and it would
    // otherwise answer a poll of the next case.
    hub_.clear_scripts();
    agent_ = std::make_unique<fakehub::Agent>(hub_);
  }
}

TEST_F(Tick, AutoModeDoesNotAcceptTheSessionAgainOnEveryPass) {
  auto& c = make(std::nullopt, "auto");
  auto d = enrol();
  fakehub::Policy p;
  p.mode = "auto";
  agent_->set_policy(p);
  agent_->set_checked_in(d.id, false);
  // A cleared flag stands for a proof given earlier in this run. With it set, the pass would go to
  // the check-in QR and not ask for a session.
  c.signed_out = false;
  tick();
  ASSERT_TRUE(c.signed_in());
  ASSERT_EQ(agent_->tokens().size(), 1u);
  // The hub still says "not checked in" on these passes. In this mode that must not lead to
  // another session request, so the count of tokens stays at one and the held token stays the
  // same.
  for (int i = 0; i < 3; ++i) tick();
  EXPECT_EQ(agent_->tokens().size(), 1u);
  EXPECT_EQ(count("POST", "/os/api/agent/session"), 1u);
  EXPECT_EQ(known().size(), 1u);
  EXPECT_EQ(c.session_slot.get()->token, agent_->tokens()[0]);
  EXPECT_EQ(phase(), "signed_in");
}

TEST_F(Tick, SessionWithoutProof) {
  // The replies fall into three groups. 404, 405 and 501 mean that the hub does not offer this
  // request, so the pass goes on to the QR. "fresh_proof_required" does the same and also sets the
  // signed-out flag, so later passes skip the request until there is a proof. The rest end the
  // pass without a code.
  struct Case {
    std::string name;
    fakehub::Reply reply;
    std::string phase;
    std::string message;
    bool qr;          // the pass went on to the check-in cycle
    bool signed_out;  // the flag afterwards
  };
  json good = {{"session", {{"token", "tok-0123456789"}, {"expiresAt", "2030-01-02T00:00:00Z"}}},
               {"person", {{"name", "Ana Lima"}}}};
  Case cases[] = {
      {"a session", fakehub::Reply::json(200, good), "signed_in", "You are checked in.", false,
       false},
      {"no token", fakehub::Reply::json(200, {{"person", {{"name", "Ana"}}}}), "offline",
       "The hub did not return a session. Trying again\xE2\x80\xA6", false, false},
      {"404", fakehub::Reply::json(404, json::object()), "qr", "", true, false},
      {"405", fakehub::Reply::json(405, json::object()), "qr", "", true, false},
      {"501", fakehub::Reply::json(501, json::object()), "qr", "", true, false},
      {"fresh proof", fakehub::Reply::json(403, {{"error", "fresh_proof_required"}}), "qr", "",
       true, true},
      {"other 403", fakehub::Reply::json(403, {{"error", "nope"}}), "offline", kNoHub, false,
       false},
      {"pending", fakehub::Reply::json(403, {{"error", "device_pending"}}), "pending", kWaitingHead,
       false, false},
      {"revoked", fakehub::Reply::json(401, {{"error", "revoked"}}), "offline", "", false, false},
      {"500", fakehub::Reply::json(500, json::object()), "offline", kNoHub, false, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto& c = make(std::nullopt, "auto");
    c.signed_out = false;
    hub::forget_device();
    enrol();
    fakehub::Policy p;
    p.mode = "auto";
    agent_->set_policy(p);
    // The scripted reply comes before the agent's own answer, which would hand out a session under
    // this policy.
    hub_.once("POST", "/os/api/agent/session", k.reply);
    end_qr_at_first_poll();
    size_t qr = count("POST", "/os/api/agent/qr");
    tick();
    EXPECT_EQ(phase(), k.phase);
    // The QR screen brings its own message, so the text is compared only where the pass stopped
    // before it.
    if (!k.qr) {
      EXPECT_EQ(message(), k.message);
    }
    EXPECT_EQ(count("POST", "/os/api/agent/qr"), qr + (k.qr ? 1 : 0));
    EXPECT_EQ(c.signed_out.load(), k.signed_out);
    hub_.clear_scripts();
    agent_ = std::make_unique<fakehub::Agent>(hub_);
  }
}

TEST_F(Tick, FreshProofNeededGoesStraightToTheCheckIn) {
  auto& c = make(std::nullopt, "auto");
  enrol();
  fakehub::Policy p;
  p.mode = "auto";
  agent_->set_policy(p);
  // Signed-out flag set (as at every start): no session is asked for without a proof.
  ASSERT_TRUE(c.signed_out.load());
  end_qr_at_first_poll();
  tick();
  EXPECT_EQ(count("POST", "/os/api/agent/session"), 0u);
  EXPECT_EQ(count("POST", "/os/api/agent/qr"), 1u);
}

TEST_F(Tick, ApprovalScreens) {
  // The approval state outranks the device state: "active" with a declined approval is still
  // declined. The name of who decided is cleaned, so "Bo\x07 Head" shows without the control
  // character; without that name, the person who was asked is shown. asked holds the name with the
  // role in brackets and is empty unless the request is pending with a name.
  struct Case {
    std::string name;
    json device;
    std::string phase;
    std::string message;
    std::string asked;
  } cases[] = {
      {"declined by a name",
       {{"state", "active"},
        {"approval", {{"state", "declined"}, {"decidedBy", {{"name", "Bo\x07 Head"}}}}}},
       "declined",
       "Bo Head declined this PC.",
       ""},
      {"declined, only who was asked",
       {{"state", "pending"}, {"approval", {{"state", "declined"}, {"askedName", "Cy"}}}},
       "declined",
       "Cy declined this PC.",
       ""},
      {"expired",
       {{"approval", {{"state", "expired"}, {"askedName", "Cy"}}}},
       "declined",
       "The approval request expired.",
       ""},
      {"pending with name and role",
       {{"approval", {{"state", "pending"}, {"askedName", "Bo"}, {"askedRole", "HR"}}}},
       "pending",
       "Waiting for approval from Bo (HR) to register this PC.",
       "Bo (HR)"},
      {"pending by the device state, no name",
       {{"state", "pending"}, {"approval", {{"askedRole", "HR"}}}},
       "pending",
       "Waiting for your Head or HR to approve this PC.",
       ""},
      {"a role longer than 30 is cut",
       {{"state", "pending"},
        {"approval", {{"askedName", "Bo"}, {"askedRole", std::string(40, 'r')}}}},
       "pending",
       "Waiting for approval from Bo (" + std::string(30, 'r') + ") to register this PC.",
       "Bo (" + std::string(30, 'r') + ")"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    make();
    hub::forget_device();
    enrol();
    hub_.once("GET", "/os/api/agent/status", fakehub::Reply::json(200, {{"device", k.device}}));
    tick();
    EXPECT_EQ(phase(), k.phase);
    EXPECT_EQ(message(), k.message);
    EXPECT_EQ(ctl_->view().asked, k.asked);
  }
  // A declined screen stays while the hub still says pending.
  hub_.once("GET", "/os/api/agent/status",
            fakehub::Reply::json(200, {{"device", {{"approval", {{"state", "declined"}}}}}}));
  // This pass puts up the declined screen. The next reply has a device state but no approval
  // state, so it brings no newer decision and must not turn the screen back to waiting.
  tick();
  hub_.once("GET", "/os/api/agent/status",
            fakehub::Reply::json(200, {{"device", {{"state", "pending"}}}}));
  tick();
  EXPECT_EQ(phase(), "declined");
  // A device state "declined" without an approval state counts as approved.
  hub_.once("GET", "/os/api/agent/status",
            fakehub::Reply::json(200, {{"device", {{"state", "declined"}}}}));
  end_qr_at_first_poll();
  tick();
  EXPECT_EQ(phase(), "qr");
}

TEST_F(Tick, WorkGate) {
  auto& c = make(session());
  c.set(signin::signed_in_by_status("Ana Lima"));
  auto d = enrol();
  agent_->set_checked_in(d.id, true);
  // Each call queues one status reply and runs one whole pass. The reply says the person is
  // checked in, so a session lost here was lost because of the gate.
  auto status = [&](json gate) {
    json reply = {{"checkedIn", true}, {"gate", gate}};
    hub_.once("GET", "/os/api/agent/status", fakehub::Reply::json(200, reply));
    tick();
  };
  // An unknown reason is logged and the pass goes on.
  status({{"ok", false}, {"reason", "maintenance"}});
  EXPECT_EQ(phase(), "signed_in");
  EXPECT_TRUE(ctl_->view().gate_known);
  // The reason is read in lower case; the session goes.
  status({{"ok", false}, {"reason", "Permission"}});
  EXPECT_EQ(phase(), "monitor_down");
  EXPECT_EQ(ctl_->view().gate_reason, "permission");
  EXPECT_EQ(c.gate_slot.get()->note, "acme");
  EXPECT_FALSE(c.signed_in());
  // The hit survives a reply without a gate.
  hub_.once("GET", "/os/api/agent/status", fakehub::Reply::json(200, json::object()));
  tick();
  EXPECT_EQ(phase(), "monitor_down");
  EXPECT_FALSE(ctl_->view().gate_known);
  EXPECT_TRUE(c.gate_active());
  // Start Monitor succeeded long ago: the wait gives up with its note.
  c.set([](signin::View& v) { v.gate_wait = true; });
  // The wait is measured on the steady clock and not on the test clock, so the start is moved back
  // by 121 seconds to put it past its limit.
  c.gate_wait_start.set(std::chrono::steady_clock::now() - 121s);
  status({{"ok", false}, {"reason", "stale"}});
  EXPECT_FALSE(ctl_->view().gate_wait);
  EXPECT_TRUE(ctl_->view().gate_note.starts_with("Monitor is on, but the company"));
  // "applies" false clears it.
  end_qr_at_first_poll();
  status({{"applies", false}});
  EXPECT_FALSE(c.gate_active());
  // The session was dropped when the gate closed, so with the gate cleared the pass goes on to the
  // check-in, and the reply scripted above ends it there.
  EXPECT_NE(phase(), "monitor_down");
  // A missing reason is no heartbeat; with the hold set nobody is held at the gate.
  c.hold = true;
  status({{"ok", false}});
  EXPECT_EQ(phase(), "signed_out");
  EXPECT_FALSE(c.gate_active());
  c.hold = false;
  status({{"ok", false}});
  EXPECT_EQ(ctl_->view().gate_reason, "no_heartbeat");
  EXPECT_TRUE(ctl_->view().can_start_monitor);
  end_qr_at_first_poll();
  status({{"ok", true}});
  EXPECT_FALSE(c.gate_active());
}

TEST_F(Tick, ApproverNameAndMonitoredFlag) {
  make();
  enrol();
  // A name that is not a string is passed over and the next place is tried: headName is 7, so
  // head.name is used, cut from 70 characters to 60.
  json reply = {{"headName", 7},
                {"head", {{"name", std::string(70, 'h')}}},
                {"modules", {{"monitored", false}}},
                {"device", {{"state", "pending"}}}};
  hub_.once("GET", "/os/api/agent/status", fakehub::Reply::json(200, reply));
  tick();
  EXPECT_EQ(ctl_->view().head, std::string(60, 'h'));
  EXPECT_TRUE(ctl_->view().monitor_off);
  // The approver's name comes before head.name, which is still in this reply.
  reply["approver"] = {{"name", "Bo"}};
  reply["modules"]["monitored"] = "false";  // only the JSON false counts
  hub_.once("GET", "/os/api/agent/status", fakehub::Reply::json(200, reply));
  tick();
  EXPECT_EQ(ctl_->view().head, "Bo");
  // The flag was true after the pass before. A reply without a plain JSON false switches it back,
  // so it follows the latest reply.
  EXPECT_FALSE(ctl_->view().monitor_off);
}

TEST_F(Tick, HoldKeepsTheSignedOutScreen) {
  auto& c = make();
  enrol();
  c.hold = true;
  tick();
  EXPECT_EQ(phase(), "signed_out");
  EXPECT_EQ(message(), "You are signed out of this PC.");
  // The hold is checked before a code is requested, so the hub hears nothing about a check-in
  // while the person stays signed out.
  EXPECT_EQ(count("POST", "/os/api/agent/qr"), 0u);
}

TEST_F(Tick, MisaddressedCheckInCodes) {
  std::string origin = hub_.origin();
  // Each reply breaks one rule: another host under the same domain, plain http, and a code with a
  // dash in it although its address is right.
  json cases[] = {
      {{"code", "abc123"}, {"url", "https://chat.orvantis.com/c"}, {"short", "AB-12"}},
      {{"code", "abc123"}, {"url", "http://team.orvantis.com/c"}},
      {{"code", "abc-123"}, {"url", origin + "/c"}},
  };
  for (const auto& reply : cases) {
    SCOPED_TRACE(reply.dump());
    make();
    hub::forget_device();
    enrol();
    hub_.once("POST", "/os/api/agent/qr", fakehub::Reply::json(200, reply));
    tick();
    EXPECT_EQ(phase(), "offline");
    EXPECT_EQ(message(), "The hub sent an unexpected address. Trying again\xE2\x80\xA6");
    // Nothing from a refused reply reaches the view, so there is no code on the screen that could
    // be scanned.
    EXPECT_EQ(ctl_->view().code, "");
  }
}

TEST_F(Tick, TheCheckInRequestCarriesTheWifiHashOnlyWhenKnown) {
  make();
  enrol();
  end_qr_at_first_poll();
  tick();
  auto qr = hub_.records("POST", "/os/api/agent/qr");
  ASSERT_EQ(qr.size(), 1u);
  EXPECT_EQ(qr[0].body, "{}");  // networksetup is missing here: no Wi-Fi hash
  // An unknown hash leaves out the whole parameter; no empty "wifi=" is sent.
  EXPECT_EQ(hub_.records("GET", "/os/api/agent/status")[0].target,
            "/os/api/agent/status?approval=1");
}

TEST_F(Tick, TheLoopWaitsByWhetherASessionIsHeld) {
  for (bool signed_in : {true, false}) {
    SCOPED_TRACE(signed_in);
    auto& c = make(signed_in ? std::optional(session()) : std::nullopt);
    hub::forget_device();
    auto d = enrol();
    agent_->set_checked_in(d.id, true);
    if (!signed_in) c.hold = true;  // each pass ends at the signed-out screen
    // The first value is the pause while a session is held, the second the pause without one. They
    // are far apart so that the two cases cannot be confused on a slow machine.
    c.pace.set(signin::Pace{20ms, 250ms, 5ms, 5ms});
    std::stop_source stop;
    auto start = std::chrono::steady_clock::now();
    auto loop = std::async(std::launch::async, [c = ctl_, token = stop.get_token()] {
      rt::block_on(signin::signin_tick_loop(c, token));
    });
    // The first pass starts at once.
    ASSERT_TRUE(hub_.wait_records(hub_.records().size() + 1, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    size_t from = count("GET", "/os/api/agent/status");
    // In 700 ms a pause of 250 ms leaves room for at most three passes, while 20 ms would allow
    // about 35. The lower bound of four for the short pause leaves plenty of margin for slow
    // requests.
    auto until = std::chrono::steady_clock::now() + 700ms;
    while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    size_t passes = count("GET", "/os/api/agent/status") - from;
    stop.request_stop();
    // The stop request must also end a loop that is in the middle of its pause. Five seconds is
    // far beyond either pause, so a timeout means the request was not noticed.
    ASSERT_EQ(loop.wait_for(5s), std::future_status::ready);
    loop.get();
    if (signed_in) {
      EXPECT_GE(passes, 4u);  // 20 ms apart
    } else {
      EXPECT_LE(passes, 3u);  // 250 ms apart
      EXPECT_GE(passes, 1u);
    }
  }
}

}  // namespace
