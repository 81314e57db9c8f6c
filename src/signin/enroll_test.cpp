// Enrolment with an invite code against the test hub over real TLS, and the reading of enrol
// links.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <future>

#include "hub/enroll.h"
#include "hub_fixture.h"
#include "platform/crypto/crypto.h"
#include "signin/enroll.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using Invite = fakehub::Invites::State;
using namespace std::chrono_literals;

namespace {

class Enroll : public signin_test::HubFixture {
 protected:
  void SetUp() override {
    HubFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The PC's label comes from scutil.
    fs::create_directories(dir_ / "bin");
    std::ofstream(dir_ / "bin/scutil") << "#!/bin/sh\necho 'Ana\xE2\x80\x99s MacBook'\n";
    fs::permissions(dir_ / "bin/scutil", fs::perms::owner_all);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", ((dir_ / "bin").string() + ":" + old_path_).c_str(), 1);
    make();
  }
  void TearDown() override {
    if (!old_path_.empty()) setenv("PATH", old_path_.c_str(), 1);
    HubFixture::TearDown();
  }

  fakehub::Invites& invites() { return agent_->invites(); }
  std::string code_command(const std::string& code) {
    return rt::block_on(signin::enroll_code_command(ctl_, cfg_.hub_origin, cfg_.tenant, code));
  }
  size_t enrolments() const { return count("POST", "/os/api/agent/enroll"); }

  std::string old_path_;
};

std::string pub_of(const std::string& seed_b64) {
  auto seed = hub::key(seed_b64);
  EXPECT_TRUE(seed);
  auto pub = crypto::ed25519_public(*seed);
  EXPECT_TRUE(pub);
  return crypto::b64_encode(*pub);
}

}  // namespace

// Every answer of the hub and every code the command refuses: what the command answers, the
// screen, and whether a device record was kept.
TEST_F(Enroll, CodesAndHubAnswers) {
  invites().add("acme", "INVITE-VALID");
  invites().add("acme", "INVITE-USED", Invite::Used);
  invites().add("acme", "INVITE-OLD", Invite::Expired);
  invites().add("other", "INVITE-OTHER");
  auto once = [this](fakehub::Reply r) {
    return [this, r] { hub_.once("POST", "/os/api/agent/enroll", r); };
  };
  fakehub::Reply not_json;
  not_json.status = 201;
  not_json.body = "deviceId";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string code;
    std::string_view answer;
    bool sent;
  } cases[] = {
      {"valid", [] {}, "INVITE-VALID", "", true},
      {"used", [] {}, "INVITE-USED", signin::kEnrollSpent, true},
      {"expired", [] {}, "INVITE-OLD", signin::kEnrollSpent, true},
      {"unknown", [] {}, "INVITE-NONE", signin::kEnrollInvalid, true},
      {"another tenant's", [] {}, "INVITE-OTHER", signin::kEnrollInvalid, true},
      {"400", once(fakehub::Reply::json(400, {{"error", "bad"}})), "INVITE-X",
       signin::kEnrollInvalid, true},
      {"403", once(fakehub::Reply::json(403, {{"error", "not_agent"}})), "INVITE-X",
       signin::kEnrollNotForAgent, true},
      {"500", once(fakehub::Reply::json(500, json::object())), "INVITE-X", signin::kEnrollRefused,
       true},
      {"401 revoked", once(fakehub::Reply::json(401, {{"error", "revoked"}})), "INVITE-X",
       signin::kEnrollRefused, true},
      {"200 with deviceId", once(fakehub::Reply::json(200, {{"deviceId", "d-200"}})), "INVITE-X",
       signin::kEnrollRefused, true},
      {"201 without deviceId", once(fakehub::Reply::json(201, {{"person", {{"name", "A"}}}})),
       "INVITE-X", signin::kEnrollRefused, true},
      {"201 deviceId not text", once(fakehub::Reply::json(201, {{"deviceId", 42}})), "INVITE-X",
       signin::kEnrollRefused, true},
      {"201 deviceId empty", once(fakehub::Reply::json(201, {{"deviceId", ""}})), "INVITE-X",
       signin::kEnrollRefused, true},
      {"201 not JSON", once(not_json), "INVITE-X", signin::kEnrollRefused, true},
      {"5 bytes", [] {}, "12345", signin::kEnterCode, false},
      {"65 bytes", [] {}, std::string(65, 'A'), signin::kEnterCode, false},
      {"blank", [] {}, " \t\n ", signin::kEnterCode, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub::forget_device();
    hub_.clear_records();
    ctl_->show(signin::kOffline, "before");
    c.prepare();
    EXPECT_EQ(code_command(c.code), c.answer);
    EXPECT_EQ(enrolments(), c.sent ? 1u : 0u);
    auto device = hub::load_device();
    EXPECT_EQ(device.has_value(), c.answer.empty());
    if (!c.sent) {
      EXPECT_EQ(phase(), "offline");
      EXPECT_EQ(message(), "before");
    } else if (c.answer.empty()) {
      EXPECT_EQ(phase(), "offline");
      EXPECT_EQ(message(), signin::kSetUp);
    } else {
      EXPECT_EQ(phase(), "not_enrolled");
      EXPECT_EQ(message(), c.answer);
    }
  }
  EXPECT_EQ(invites().state("acme", "INVITE-VALID"), Invite::Used);
  EXPECT_EQ(invites().state("other", "INVITE-OTHER"), Invite::Valid);
  EXPECT_TRUE(invites().faults().empty()) << invites().faults()[0];
}

// The request is the one unsigned POST the hub expects, the record holds the seed behind its
// public key, and that key signs the next status poll.
TEST_F(Enroll, TheRequestIsExactAndTheStoredKeySignsTheNextPoll) {
  invites().add("acme", "INVITE-1234", Invite::Valid, "Bea Souza");
  ctl_->pairing.set(signin::Round{{.code = "old"}, hub_.origin(), "acme"});
  uint64_t gen = ctl_->pair_gen.load();
  cfg_.hub_origin += "/";
  EXPECT_EQ(code_command("  INVITE-1234 \n"), "");

  auto device = hub::load_device();
  ASSERT_TRUE(device);
  EXPECT_EQ(*device, (hub::Device{"enrolled-1", hub_.origin(), "acme", "Bea Souza", device->seed}));
  auto sent = hub_.records("POST", "/os/api/agent/enroll");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  for (const char* h : {"x-orvantis-device", "x-orvantis-timestamp", "x-orvantis-signature"})
    EXPECT_FALSE(sent[0].header(h)) << h;
  EXPECT_EQ(sent[0].body,
            fmt::format(R"({{"agentVersion":"0.2.17","code":"INVITE-1234","label":"Ana)"
                        "\xE2\x80\x99"
                        R"(s MacBook","platform":"mac","publicKey":"{}","tenant":"acme"}})",
                        pub_of(device->seed)));
  // The pairing round was abandoned, and the tick starts no new one.
  EXPECT_GT(ctl_->pair_gen.load(), gen);
  EXPECT_FALSE(ctl_->pairing.get());
  EXPECT_FALSE(ctl_->pair_wanted);

  auto polled = rt::block_on(hub::call(*device, "/os/api/agent/status?approval=1"));
  ASSERT_TRUE(polled) << polled.error().display();
  EXPECT_EQ(polled->status, 200);
  tick();
  ASSERT_FALSE(statuses().empty());
}

// A failed enrolment keeps its message: the tick does not start a phone pairing over it until
// the person asks for one.
TEST_F(Enroll, AFailureStaysUntilPairingIsAskedFor) {
  invites().add("acme", "INVITE-USED", Invite::Used);
  auto result = rt::block_on(ctl_->enroll(cfg_.hub_origin, "acme", "INVITE-USED", "PC"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "http 410: used");
  tick();
  tick();
  EXPECT_EQ(count("POST", "/os/api/agent/pair/start"), 0u);
  EXPECT_EQ(message(), signin::kEnrollSpent);
  signin::start_pair_command(*ctl_);
  tick();
  EXPECT_EQ(count("POST", "/os/api/agent/pair/start"), 1u);
  EXPECT_EQ(phase(), "pair");
}

// Refusals made before anything is sent, and a hub that cannot be reached.
TEST_F(Enroll, RefusedBeforeSendingOrUnreachable) {
  invites().add("acme", "INVITE-1234");
  // A PC that is set up already keeps its device.
  hub::Device mine = enrol("dev-mine");
  EXPECT_EQ(code_command("INVITE-1234"), signin::kEnrollRefused);
  EXPECT_EQ(hub::load_device(), mine);
  hub::forget_device();
  // Not the company's hub.
  cfg_.hub_origin = "http://team.orvantis.com";
  EXPECT_EQ(code_command("INVITE-1234"), signin::kEnrollRefused);
  EXPECT_EQ(phase(), "not_enrolled");
  EXPECT_EQ(enrolments(), 0u);
  // The hub is gone.
  cfg_.hub_origin = hub_.origin();
  hub_.stop();
  EXPECT_EQ(code_command("INVITE-1234"), signin::kEnrollNoHub);
  EXPECT_EQ(message(), signin::kEnrollNoHub);
  EXPECT_FALSE(hub::load_device());
  EXPECT_EQ(invites().state("acme", "INVITE-1234"), Invite::Valid);
}

// A store that takes no writes fails before the invite is spent; a record the store refuses
// after the hub said yes is logged and leaves the PC unenrolled.
TEST_F(Enroll, AStoreThatRefusesWrites) {
  invites().add("acme", "INVITE-1234");
  invites().add("acme", "INVITE-5678");
  // A folder that cannot be written (a file stands where the store's folder would be).
  std::ofstream(dir_ / "not-a-folder") << "x";
  setenv("KOR_STORE_FILE", (dir_ / "not-a-folder/store").c_str(), 1);
  EXPECT_EQ(code_command("INVITE-1234"), signin::kEnrollNoHub);
  EXPECT_EQ(enrolments(), 0u);
  EXPECT_EQ(invites().state("acme", "INVITE-1234"), Invite::Valid);

  // Only the device record is refused: a folder stands where its file goes.
  setenv("KOR_STORE_FILE", (dir_ / "store").c_str(), 1);
  fs::create_directories(dir_ / "store.device/x");
  testing::internal::CaptureStderr();
  EXPECT_EQ(code_command("INVITE-5678"), signin::kEnrollNoHub);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("enroll: the device record was not kept: "), std::string::npos) << log;
  EXPECT_EQ(log.find("INVITE-5678"), std::string::npos) << log;
  EXPECT_EQ(enrolments(), 1u);
  EXPECT_EQ(phase(), "not_enrolled");
  EXPECT_FALSE(hub::load_device());
  EXPECT_FALSE(fs::exists(dir_ / std::string("store.").append(hub::kProbeKey)));
}

// Two enrolments at once run one after the other: the second finds the first one's device on
// its turn and spends nothing.
TEST_F(Enroll, EnrolmentsAtOnceStoreOneDeviceAndSpendOneCode) {
  invites().add("acme", "INVITE-AAAA");
  invites().add("acme", "INVITE-BBBB");
  invites().set_delay(300ms);
  auto first = std::async(std::launch::async, [this] { return code_command("INVITE-AAAA"); });
  ASSERT_TRUE(hub_.wait_records(1, 10s));
  auto second = std::async(std::launch::async, [this] { return code_command("INVITE-BBBB"); });
  EXPECT_EQ(first.get(), "");
  EXPECT_EQ(second.get(), signin::kEnrollRefused);
  EXPECT_EQ(enrolments(), 1u);
  EXPECT_EQ(invites().devices(), std::vector<std::string>{"enrolled-1"});
  EXPECT_EQ(invites().state("acme", "INVITE-BBBB"), Invite::Valid);
  ASSERT_TRUE(hub::load_device());
  EXPECT_EQ(hub::load_device()->id, "enrolled-1");
}

// A tick pass asked for while an enrolment runs waits for it, then finds the new device.
TEST_F(Enroll, ATickPassWaitsForTheEnrolment) {
  invites().add("acme", "INVITE-AAAA");
  invites().set_delay(300ms);
  auto enrolling = std::async(std::launch::async, [this] { return code_command("INVITE-AAAA"); });
  ASSERT_TRUE(hub_.wait_records(1, 10s));
  EXPECT_FALSE(ctl_->pass_mu.try_lock().has_value());
  EXPECT_EQ(phase(), "pending");
  EXPECT_EQ(message(), signin::kSettingUp);
  auto pass = tick_async();
  EXPECT_EQ(enrolling.get(), "");
  pass.get();
  EXPECT_EQ(count("POST", "/os/api/agent/pair/start"), 0u);
  // The pass ran with the device: its status poll verified.
  EXPECT_FALSE(statuses().empty());
}

// ---- Enrol links ----

TEST(EnrollLink, Reading) {
  using K = signin::EnrollLink::Kind;
  const std::string hub = "https://team.orvantis.com";
  const std::string code64(64, 'c');
  const std::string tenant40(40, 't');
  std::string ff21, ff21_decoded;
  for (int i = 0; i < 21; ++i) {
    ff21 += "%FF";
    ff21_decoded += "\xEF\xBF\xBD";
  }
  struct Case {
    std::string link;
    K kind;
    std::string code = "", tenant = "", server = "";
  } cases[] = {
      {"orvantis-agent://enroll?code=ABC123&tenant=acme", K::Enroll, "ABC123", "acme", hub},
      {"orvantis-work://enroll?code=ABC123&tenant=acme", K::Enroll, "ABC123", "acme", hub},
      {"ORVANTIS-AGENT://enroll?code=ABC123&tenant=", K::Enroll, "ABC123", "", hub},
      {"orvantis-agent://Enroll?code=ABC123&tenant=acme", K::Ignored},
      {"orvantis-agent://enrol?code=ABC123&tenant=acme", K::Ignored},
      {"orvantis-agent:enroll?code=ABC123&tenant=acme", K::Ignored},
      {"orvantis-other://enroll?code=ABC123&tenant=acme", K::Ignored},
      {"https://enroll?code=ABC123&tenant=acme", K::Ignored},
      {"orvantis-agent://enroll?tenant=acme", K::Ignored},
      {"orvantis-agent://enroll?code=ABC123", K::Ignored},
      {"orvantis-agent://enroll", K::Ignored},
      {"orvantis-agent://enroll?code=ABC123&tenant=" + tenant40, K::Enroll, "ABC123", tenant40,
       hub},
      {"orvantis-agent://enroll?code=ABC123&tenant=" + tenant40 + "t", K::Ignored},
      {"orvantis-agent://enroll?code=ABC123&tenant=a_b", K::Ignored},
      {"orvantis-agent://enroll?code=ABC123&tenant=a%5Fb", K::Ignored},
      {"orvantis-agent://enroll?code=ABC123&tenant=a.b", K::Ignored},
      {"orvantis-agent://enroll?code=ABC123&tenant=a+b", K::Ignored},
      {"orvantis-agent://enroll?code=" + code64 + "&tenant=acme", K::Enroll, code64, "acme", hub},
      {"orvantis-agent://enroll?code=" + code64.substr(1) + "%41&tenant=acme", K::Enroll,
       code64.substr(1) + "A", "acme", hub},
      {"orvantis-agent://enroll?code=" + code64 + "%41&tenant=acme", K::Ignored},
      // Decoded as UTF-8, a stray byte is U+FFFD: three bytes toward the limit.
      {"orvantis-agent://enroll?code=%FF&tenant=acme", K::Enroll, "\xEF\xBF\xBD", "acme", hub},
      {"orvantis-agent://enroll?code=" + ff21 + "&tenant=acme", K::Enroll, ff21_decoded, "acme",
       hub},
      {"orvantis-agent://enroll?code=" + ff21 + "%FF&tenant=acme", K::Ignored},
      {"orvantis-agent://enroll?code=a+b&tenant=acme", K::Enroll, "a b", "acme", hub},
      {"orvantis-agent://enroll?code=FIRST1&code=SECOND&tenant=acme&tenant=x_y", K::Enroll,
       "FIRST1", "acme", hub},
      {"orvantis-agent://enroll?code=ABC123&tenant=acme&server=https%3A%2F%2Fteam.orvantis.com%2F",
       K::Enroll, "ABC123", "acme", "https://team.orvantis.com/"},
      {"orvantis-agent://enroll?code=ABC123&tenant=acme&server=+https://team.orvantis.com+",
       K::Enroll, "ABC123", "acme", " https://team.orvantis.com "},
      {"orvantis-agent://enroll?code=ABC123&tenant=acme&server=https://other.orvantis.com",
       K::OtherHub},
      {"orvantis-agent://enroll?code=ABC123&tenant=acme&server=http://team.orvantis.com",
       K::OtherHub},
      {"orvantis-agent://enroll?code=ABC123&tenant=acme&server=https://user@team.orvantis.com",
       K::OtherHub},
      {"orvantis-agent://enroll?code=ABC123&tenant=acme&server=https://team.orvantis.com.evil."
       "example",
       K::OtherHub},
      {"orvantis-agent://enroll?code=ABC123&tenant=acme&server=", K::OtherHub},
      {"not a link", K::Ignored},
      {"", K::Ignored},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto read = signin::read_enroll_link(c.link, hub);
    EXPECT_EQ(read.kind, c.kind);
    EXPECT_EQ(read.code, c.code);
    EXPECT_EQ(read.tenant, c.tenant);
    EXPECT_EQ(read.server, c.server);
  }
  // The configured origin may carry the trailing slash itself.
  EXPECT_EQ(signin::read_enroll_link(
                "orvantis-agent://enroll?code=ABC123&tenant=acme&server=" + hub, hub + "/")
                .kind,
            K::Enroll);
}
