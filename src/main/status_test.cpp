#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <filesystem>
#include <fstream>
#include <thread>
#include <tuple>

#include "chrome/chrome.h"
#include "info/info.h"
#include "main/status.h"
#include "onedoor/onedoor.h"
#include "platform/testhooks.h"
#include "posture/posture.h"
#include "support/status_state.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr int64_t kNow = 1'750'000'000;  // a Unix time well after the first uploads

using Steps = std::vector<companysetup::Step>;

Steps one_step() {
  return {{.id = "rename", .text = "Name this PC MAC-042", .state = "todo", .note = ""}};
}

// Recording doubles for every component the dispatcher calls. `calls` keeps the order of the
// calls; the other fields keep what each call received.
struct Recorder {
  // Answers.
  bool handle = true;
  companysetup::Facts facts;
  Steps steps;
  std::optional<pclook::Look> look;
  Result<void> lock_result = fail("lock failed");
  std::optional<std::string> scutil = "mac-42";
  std::optional<std::string> groups = "staff everyone";
  bool manifest = true;
  bool installed = true;

  // Records.
  std::vector<std::string> calls;
  std::vector<std::string> logs;
  std::vector<std::optional<std::string>> ownership;
  std::vector<hub::Device> chrome_passes;
  std::vector<std::shared_ptr<modules::Manager>> chrome_managers;
  std::vector<json> gathered;
  std::vector<companysetup::Facts> planned;
  std::vector<std::string> runs;  // program and arguments joined by blanks
  int shows = 0;
  std::vector<std::string> stops;
  std::vector<hub::Device> specs;
  std::vector<std::pair<hub::Device, std::string>> renames;
  std::vector<std::pair<json, std::string>> parsed;
  std::vector<pclook::Look> look_passes;
  std::vector<hub::Device> postures;
  int locks = 0;
  std::vector<std::string> epochs;
  int sign_outs = 0;
  std::vector<std::tuple<std::string, std::string, bool>> gate_hits;
  int purges = 0;

  agent::StatusDeps deps() {
    agent::StatusDeps d;
    d.has_handle = [this] { return handle; };
    d.log = [this](const std::string& line) { logs.push_back(line); };
    d.chrome_named = [this](const json& r) {
      calls.push_back("chrome_named");
      return chrome::chrome_named(r);
    };
    d.start_chrome_pass = [this](hub::Device dev, std::shared_ptr<modules::Manager> m) {
      calls.push_back("chrome_pass");
      chrome_passes.push_back(std::move(dev));
      chrome_managers.push_back(std::move(m));
    };
    d.set_ownership = [this](std::optional<std::string> o) {
      calls.push_back("set_ownership");
      ownership.push_back(o);
      onedoor::set_ownership(o);
    };
    d.gather = [this](const json& r) {
      calls.push_back("gather");
      gathered.push_back(r);
      return facts;
    };
    d.plan = [this](const companysetup::Facts& f) {
      calls.push_back("plan");
      planned.push_back(f);
      return steps;
    };
    d.show_company_setup = [this] {
      calls.push_back("show_company_setup");
      ++shows;
    };
    d.run = [this](const std::string& program, const std::vector<std::string>& args) {
      std::string line = program;
      for (const auto& a : args) line += " " + a;
      calls.push_back("run " + line);
      runs.push_back(line);
      return program == "id" ? groups : scutil;
    };
    d.stop_module = [this](modules::Manager&, const std::string& id) {
      calls.push_back("stop " + id);
      stops.push_back(id);
    };
    d.start_specs_upload = [this](hub::Device dev) {
      calls.push_back("specs");
      specs.push_back(std::move(dev));
    };
    d.start_rename = [this](hub::Device dev, std::string name) {
      calls.push_back("rename");
      renames.emplace_back(std::move(dev), std::move(name));
    };
    d.parse_look = [this](const json& l, const std::string& person) {
      calls.push_back("parse_look");
      parsed.emplace_back(l, person);
      return look;
    };
    d.start_pclook_pass = [this](hub::Device, pclook::Look l) {
      calls.push_back("pclook_pass");
      look_passes.push_back(std::move(l));
    };
    d.start_posture_pass = [this](hub::Device dev) {
      calls.push_back("posture");
      postures.push_back(std::move(dev));
    };
    d.lock_screen = [this] {
      calls.push_back("lock_screen");
      ++locks;
      return lock_result;
    };
    d.epoch_of = [this](std::string_view s) {
      epochs.emplace_back(s);
      return posture::epoch_of(s);
    };
    d.sign_out_local = [this](signin::Ctl& c) {
      calls.push_back("sign_out_local");
      ++sign_outs;
      c.session_slot.set(std::nullopt);  // what the real sign-out leaves behind
    };
    d.gate_hit = [this](signin::Ctl&, const std::string& reason, const std::string& note,
                        bool monitor) {
      calls.push_back("gate_hit");
      gate_hits.emplace_back(reason, note, monitor);
    };
    d.purge_monitor_data = [this](modules::Manager&) {
      calls.push_back("purge");
      ++purges;
    };
    d.has_manifest = [this](const modules::Manager&, const std::string& id) {
      return id == "monitor" && manifest;
    };
    d.installed = [this](const modules::Manager&, const std::string& id) {
      return id == "monitor" && installed;
    };
    return d;
  }

  int count(const std::string& call) const {
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
  }
};

std::shared_ptr<agent::App> make_app(bool session) {
  auto app = std::make_shared<agent::App>();
  std::optional<signin::Session> s;
  if (session) s = signin::Session{.token = "tok-0123456789", .expires_at = "", .person = "Ann"};
  auto c = std::make_shared<signin::Ctl>(signin::Hooks{}, settings::Settings{}, s, "0.2.17",
                                         signin::kOffline, "qr");
  std::lock_guard lock(app->ctl_mu);
  app->ctl_slot = std::move(c);
  return app;
}

// The process-wide state as a fresh agent has it, with the clock at kNow. Specs and posture
// start as just done, so that a case sees only what it sets up itself.
class Status : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testhooks::enabled()) GTEST_SKIP() << "needs the development clock seam";
    char tmpl[] = "/tmp/kor-status-XXXXXX";
    const char* made = mkdtemp(tmpl);
    ASSERT_NE(made, nullptr);
    dir_ = made;
    setenv("KOR_TEST_CLOCK", (dir_ / "clock").c_str(), 1);
    set_now(kNow);
    reset();
    info::LAST_SPECS = kNow;
    posture::LAST_POSTURE = kNow;
    device_ = {.id = "dev-1",
               .origin = "https://team.example.com",
               .tenant = "acme",
               .person = "Ann",
               .seed = "c2VlZA=="};
  }
  void TearDown() override {
    reset();
    unsetenv("KOR_TEST_CLOCK");
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  static void reset() { testsupport::reset_status_state(); }
  void set_now(int64_t t) { std::ofstream(dir_ / "clock", std::ios::trunc) << t; }
  void status(const std::shared_ptr<agent::App>& app, const json& reply) {
    agent::on_status(app, device_, reply, rec_.deps());
  }

  fs::path dir_;
  hub::Device device_;
  Recorder rec_;
};

json j(const char* text) {
  return json::parse(text);
}

using List = std::optional<std::vector<std::string>>;
const List kNoIds = std::vector<std::string>{};  // an empty list, unlike no list

}  // namespace

// ---- Keys present, absent and malformed --------------------------------------------------------

TEST_F(Status, EachKeyReachesItsConsumer) {
  struct Case {
    const char* reply;
    std::optional<std::string> ownership;
    std::optional<json> profile;
    bool chrome;
    bool runner;
    std::vector<std::string> stops;
    List assigned;
    bool dirty;
  } cases[] = {
      {R"({})", std::nullopt, std::nullopt, false, true, {}, std::nullopt, false},
      {R"(null)", std::nullopt, std::nullopt, false, true, {}, std::nullopt, false},
      {R"([1,2])", std::nullopt, std::nullopt, false, true, {}, std::nullopt, false},
      {R"({"workProfile":{"controls":{"level":"off"}},"device":{"ownership":"company"}})",
       "company",
       j(R"({"controls":{"level":"off"}})"),
       false,
       true,
       {},
       std::nullopt,
       false},
      {R"({"workProfile":[1],"device":{"ownership":5}})",
       std::nullopt,
       std::nullopt,
       false,
       true,
       {},
       std::nullopt,
       false},
      {R"({"workProfile":"x","device":"company"})",
       std::nullopt,
       std::nullopt,
       false,
       true,
       {},
       std::nullopt,
       false},
      {R"({"modules":{"want":["plurio","monitor","Chrome",{"id":"profiles"}]}})",
       std::nullopt,
       std::nullopt,
       false,
       true,
       {},
       List({"monitor", "sync"}),
       true},
      {R"({"modules":{"want":["profiles"]}})",
       std::nullopt,
       std::nullopt,
       false,
       false,
       {"sync"},
       List({"sync"}),
       true},
      {R"({"modules":{"want":["sync","profiles"]}})",
       std::nullopt,
       std::nullopt,
       false,
       true,
       {},
       List({"sync"}),
       true},
      {R"({"modules":["profiles","chrome",{"id":"monitor"}]})",
       std::nullopt,
       std::nullopt,
       true,
       false,
       {"sync"},
       List({"monitor", "sync"}),
       true},
      {R"({"modules":{"want":[]}})", std::nullopt, std::nullopt, false, true, {}, kNoIds, true},
      {R"({"modules":{"want":["Profiles","MONITOR",7,{"id":2},{"name":"sync"},null]}})",
       std::nullopt,
       std::nullopt,
       false,
       true,
       {},
       kNoIds,
       true},
      {R"({"modules":{"want":"sync"}})",
       std::nullopt,
       std::nullopt,
       false,
       true,
       {},
       std::nullopt,
       false},
      {R"({"modules":{"want":{"id":"sync"}}})",
       std::nullopt,
       std::nullopt,
       false,
       true,
       {},
       std::nullopt,
       false},
      {R"({"modules":"profiles"})",
       std::nullopt,
       std::nullopt,
       false,
       true,
       {},
       std::nullopt,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    reset();
    info::LAST_SPECS = kNow;
    Recorder rec;
    auto app = make_app(false);
    json reply = j(c.reply);
    agent::on_status(app, device_, reply, rec.deps());

    ASSERT_EQ(rec.ownership.size(), 1u);
    EXPECT_EQ(rec.ownership[0], c.ownership);
    EXPECT_EQ(onedoor::PROFILE.get(), c.profile);
    EXPECT_EQ(agent::LAST_STATUS.get(), reply);
    EXPECT_EQ(rec.chrome_passes.size(), c.chrome ? 1u : 0u);
    EXPECT_EQ(chrome::CHROME_WANTED.load(), c.chrome);
    EXPECT_EQ(modules::SYNC_RUNNER.load(), c.runner);
    EXPECT_EQ(rec.stops, c.stops);
    EXPECT_EQ(agent::ASSIGNED.get(), c.assigned);
    EXPECT_EQ(agent::ASSIGNED_DIRTY.load(), c.dirty);
  }
}

TEST_F(Status, EmptyReplyClearsThePolicyAndKeepsTheRest) {
  auto app = make_app(false);
  onedoor::PROFILE.set(j(R"({"controls":{}})"));
  onedoor::COMPANY_KNOWN = true;
  onedoor::PERSONAL = true;
  modules::SYNC_RUNNER = false;
  agent::ASSIGNED.set(List({"monitor"}));
  info::LAST_SPECS = 0;  // an upload is due

  status(app, j("{}"));

  EXPECT_EQ(agent::LAST_STATUS.get(), j("{}"));
  EXPECT_EQ(onedoor::PROFILE.get(), std::nullopt);
  EXPECT_FALSE(onedoor::PERSONAL);
  EXPECT_TRUE(onedoor::COMPANY_KNOWN);
  EXPECT_FALSE(modules::SYNC_RUNNER);
  EXPECT_EQ(agent::ASSIGNED.get(), List({"monitor"}));
  EXPECT_FALSE(agent::ASSIGNED_DIRTY);
  ASSERT_EQ(rec_.specs.size(), 1u);
  EXPECT_EQ(rec_.specs[0], device_);
  EXPECT_TRUE(rec_.stops.empty());
}

TEST_F(Status, StepsRunInTheirOrder) {
  auto app = make_app(true);
  info::LAST_SPECS = 0;
  posture::LAST_POSTURE = 0;
  modules::SYNC_RUNNER = false;
  rec_.steps = one_step();
  rec_.look = pclook::Look{.name = "MAC-042"};
  json reply = {
      {"modules", {{"want", {"chrome", "sync"}}}},
      {"device", {{"ownership", "company"}}},
      {"rename", {{"name", "MAC-042"}}},
      {"pcLook", {{"name", "MAC-042"}}},
      {"posture", {{"collect", true}}},
      {"lock", {{"requestedAt", kNow}}},
      {"signout", {{"reason", "lost"}, {"lock", true}}},
  };
  status(app, reply);
  std::vector<std::string> want = {"chrome_named", "chrome_pass", "set_ownership", "gather", "plan",
                                   "run /usr/sbin/scutil --get LocalHostName", "run id -Gn",
                                   "show_company_setup", "stop sync", "specs",
                                   // the offer holds the rename back
                                   "parse_look", "pclook_pass", "posture", "lock_screen",
                                   "sign_out_local", "lock_screen"};
  EXPECT_EQ(rec_.calls, want);
  EXPECT_EQ(rec_.chrome_managers.at(0), app->modules);
  EXPECT_EQ(rec_.gathered.at(0), reply);
  EXPECT_EQ(rec_.logs,
            (std::vector<std::string>{"lock: screen lock requested by the hub", "lock: lock failed",
                                      "signout: ordered by the hub (lost)", "lock: lock failed"}));
}

// ---- Work Chrome -------------------------------------------------------------------------------

TEST_F(Status, ChromePassOnlyOnTheRisingEdge) {
  struct Case {
    const char* name;
    std::vector<std::pair<bool, bool>> replies;  // (names chrome, handle set)
    size_t passes;
    bool wanted;
  } cases[] = {
      {"named twice", {{true, true}, {true, true}}, 1, true},
      {"dropped and named again", {{true, true}, {false, true}, {true, true}}, 2, true},
      {"never named", {{false, true}, {false, true}}, 0, false},
      {"named before the handle", {{true, false}, {true, true}}, 0, true},
      {"dropped last", {{true, true}, {false, true}}, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    info::LAST_SPECS = kNow;
    Recorder rec;
    auto app = make_app(false);
    for (auto [named, handle] : c.replies) {
      rec.handle = handle;
      json reply = named ? j(R"({"modules":{"want":["work_chrome"]}})") : j("{}");
      agent::on_status(app, device_, reply, rec.deps());
    }
    EXPECT_EQ(rec.chrome_passes.size(), c.passes);
    for (const auto& d : rec.chrome_passes) EXPECT_EQ(d, device_);
    EXPECT_EQ(chrome::CHROME_WANTED.load(), c.wanted);
  }
}

// ---- Assigned modules --------------------------------------------------------------------------

TEST_F(Status, AssignedListChangesOnlyWithItsContent) {
  auto app = make_app(false);
  struct Step {
    const char* reply;
    List assigned;
    bool dirty;
  } steps[] = {
      {R"({"modules":{"want":["plurio","monitor","Chrome",{"id":"profiles"}]}})",
       List({"monitor", "sync"}), true},
      // The same list again, after the watch loop took the flag.
      {R"({"modules":{"want":["monitor","sync"]}})", List({"monitor", "sync"}), false},
      {R"({"modules":{"want":["sync","monitor","monitor"]}})", List({"monitor", "sync"}), false},
      {R"({})", List({"monitor", "sync"}), false},  // no list: unchanged
      {R"({"modules":{"want":[]}})", kNoIds, true},
      {R"({"modules":{"monitored":true}})", kNoIds, false},
      {R"({"modules":[]})", kNoIds, false},
      {R"({"modules":["monitor"]})", List({"monitor"}), true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.reply);
    agent::ASSIGNED_DIRTY = false;  // as the watch loop swaps it back
    status(app, j(s.reply));
    EXPECT_EQ(agent::ASSIGNED.get(), s.assigned);
    EXPECT_EQ(agent::ASSIGNED_DIRTY.load(), s.dirty);
  }
}

TEST(AssignedOf, NormalisesSortsAndDropsRepeats) {
  struct Case {
    std::vector<std::string> ids;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {}},
      {{"profiles", "monitor"}, {"monitor", "sync"}},
      {{"sync", "plurio", "profiles"}, {"sync"}},
      {{"chrome", "Monitor", "monitor "}, {}},
      {{"monitor", "monitor"}, {"monitor"}},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::assigned_of(c.ids), c.want);
}

// ---- Periods: specs and posture ----------------------------------------------------------------

TEST_F(Status, SpecsUploadAtMostDaily) {
  struct Case {
    int64_t last;
    int64_t now;
    bool upload;
  } cases[] = {
      {0, kNow, true},              // the first reply after start
      {kNow - 86400, kNow, false},  // exactly a day is not more than a day
      {kNow - 86401, kNow, true},
      {kNow - 82800 - 3601, kNow, true},  // an hour after a failed upload moved it back
      {kNow - 3600, kNow, false},
      {kNow + 500, kNow, false},  // the clock went back
  };
  auto app = make_app(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last);
    Recorder rec;
    info::LAST_SPECS = c.last;
    set_now(c.now);
    agent::on_status(app, device_, j("{}"), rec.deps());
    EXPECT_EQ(rec.specs.size(), c.upload ? 1u : 0u);
    EXPECT_EQ(info::LAST_SPECS.load(), c.upload ? c.now : c.last);
  }
}

TEST_F(Status, SpecsUploadFollowsVirtualTime) {
  auto app = make_app(false);
  info::LAST_SPECS = 0;
  int64_t t = kNow;
  std::vector<size_t> uploads;
  for (int64_t step : {0, 3600, 80000, 2800, 1, 86400, 1}) {
    t += step;
    set_now(t);
    status(app, j("{}"));
    uploads.push_back(rec_.specs.size());
  }
  // At kNow, then past kNow + 86,400, then past that + 86,400.
  EXPECT_EQ(uploads, (std::vector<size_t>{1, 1, 1, 1, 2, 2, 3}));
}

TEST_F(Status, PostureAtMostEverySixHoursOnACompanyPc) {
  struct Case {
    const char* reply;
    bool known;
    int64_t last;
    bool pass;
  } cases[] = {
      {R"({"posture":{"collect":true}})", true, 0, true},
      {R"({"posture":{"collect":true}})", true, kNow - 21600, false},
      {R"({"posture":{"collect":true}})", true, kNow - 21601, true},
      {R"({"posture":{"collect":true}})", true, kNow + 10, false},
      {R"({"posture":{"collect":true}})", false, 0, false},
      {R"({"posture":{"collect":false}})", true, 0, false},
      {R"({"posture":{"collect":"true"}})", true, 0, false},
      {R"({"posture":{"collect":1}})", true, 0, false},
      {R"({"posture":true})", true, 0, false},
      {R"({})", true, 0, false},
  };
  auto app = make_app(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    Recorder rec;
    onedoor::COMPANY_KNOWN = c.known;
    posture::LAST_POSTURE = c.last;
    agent::on_status(app, device_, j(c.reply), rec.deps());
    EXPECT_EQ(rec.postures.size(), c.pass ? 1u : 0u);
    EXPECT_EQ(posture::LAST_POSTURE.load(), c.pass ? kNow : c.last);
  }
}

// ---- Screen lock -------------------------------------------------------------------------------

TEST_F(Status, ScreenLockWithinItsWindow) {
  constexpr int64_t k0800 = 1735718400;  // 2025-01-01 08:00:00 UTC
  struct Case {
    const char* name;
    json requested_at;
    int64_t now;
    int64_t last;
    bool lock;
    int64_t last_after;
  } cases[] = {
      {"milliseconds", json(kNow * 1000), kNow, 0, true, kNow},
      {"seconds", json(kNow), kNow, 0, true, kNow},
      {"the same request again", json(kNow * 1000), kNow + 5, kNow, false, kNow},
      {"older than the last one", json(kNow - 10), kNow, kNow, false, kNow},
      {"900 s old", json(kNow - 900), kNow, 0, true, kNow - 900},
      {"901 s old", json(kNow - 901), kNow, 0, false, 0},
      {"60 s ahead", json(kNow + 60), kNow, 0, true, kNow + 60},
      {"61 s ahead", json(kNow + 61), kNow, 0, false, 0},
      {"milliseconds, 901 s old", json((kNow - 901) * 1000), kNow, 0, false, 0},
      {"text with an offset", json("2025-01-01T10:00:00+02:00"), k0800 + 10, 0, true, k0800},
      {"text with a blank, UTC", json("2025-01-01 08:00:00Z"), k0800, 0, true, k0800},
      {"text read as local would be ahead", json("2025-01-01T10:00:00"), k0800 + 10, 0, false, 0},
      {"text without the date shape", json("2025/01/01T08:00:00Z"), k0800, 0, false, 0},
      {"text too short", json("2025-01-01T08:00"), k0800, 0, false, 0},
      {"text that does not read", json("2025-0x-01T08:00:00Z"), k0800, 0, false, 0},
      {"a fraction", json(static_cast<double>(kNow)), kNow, 0, false, 0},
      {"a boolean", json(true), kNow, 0, false, 0},
      {"null", json(nullptr), kNow, 0, false, 0},
      {"2^63", json(static_cast<uint64_t>(INT64_MAX) + 1), kNow, 0, false, 0},
      {"negative", json(-5), kNow, -1000, false, -1000},
  };
  auto app = make_app(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    onedoor::COMPANY_KNOWN = true;
    agent::LAST_LOCK = c.last;
    set_now(c.now);
    json reply = {{"lock", {{"requestedAt", c.requested_at}}}};
    agent::on_status(app, device_, reply, rec.deps());
    EXPECT_EQ(rec.locks, c.lock ? 1 : 0);
    EXPECT_EQ(agent::LAST_LOCK.load(), c.last_after);
    std::vector<std::string> logs;
    if (c.lock) logs = {"lock: screen lock requested by the hub", "lock: lock failed"};
    EXPECT_EQ(rec.logs, logs);
  }
}

TEST_F(Status, ScreenLockOnceAndQuietWhenItWorks) {
  auto app = make_app(false);
  onedoor::COMPANY_KNOWN = true;
  rec_.lock_result = {};
  json reply = {{"lock", {{"requestedAt", kNow * 1000}}}};
  status(app, reply);
  set_now(kNow + 5);
  status(app, reply);
  EXPECT_EQ(rec_.locks, 1);
  EXPECT_EQ(rec_.logs, std::vector<std::string>{"lock: screen lock requested by the hub"});
  EXPECT_EQ(agent::LAST_LOCK.load(), kNow);
}

TEST(LockDue, SignedBounds) {
  EXPECT_TRUE(agent::lock_due(-5, -10, -5));
  EXPECT_FALSE(agent::lock_due(-10, -10, -5));
  EXPECT_FALSE(agent::lock_due(INT64_MIN + 1, INT64_MIN, 0));
}

// ---- Sign-out order ----------------------------------------------------------------------------

TEST_F(Status, SignOutOrderActsOnlyWithASession) {
  struct Case {
    const char* name;
    json signout;
    bool known;
    bool session;
    bool handle;
    bool with_app;
    bool acts;
    std::string logged;
    int locks;
  } cases[] = {
      {"reason cleaned",
       {{"reason", "device lost!"}},
       true,
       true,
       true,
       true,
       true,
       "signout: ordered by the hub (devicelost)",
       0},
      {"reason cut",
       {{"reason", std::string(30, 'a')}},
       true,
       true,
       true,
       true,
       true,
       "signout: ordered by the hub (" + std::string(24, 'a') + ")",
       0},
      {"reason cut after cleaning",
       {{"reason", "a-b-c_d 0123456789012345678901"}},
       true,
       true,
       true,
       true,
       true,
       "signout: ordered by the hub (abc_d0123456789012345678)",
       0},
      {"reason not a text",
       {{"reason", 5}},
       true,
       true,
       true,
       true,
       true,
       "signout: ordered by the hub ()",
       0},
      {"no reason, lock",
       {{"lock", true}},
       true,
       true,
       true,
       true,
       true,
       "signout: ordered by the hub ()",
       1},
      {"lock as text",
       {{"lock", "true"}},
       true,
       true,
       true,
       true,
       true,
       "signout: ordered by the hub ()",
       0},
      {"no session", {{"reason", "x"}, {"lock", true}}, true, false, true, true, false, "", 0},
      {"company not known", {{"reason", "x"}}, false, true, true, true, false, "", 0},
      {"no handle", {{"reason", "x"}}, true, true, false, true, false, "", 0},
      {"no app", {{"reason", "x"}}, true, true, true, false, false, "", 0},
      {"not an object", json("now"), true, true, true, true, false, "", 0},
      {"an array", json::array({"x"}), true, true, true, true, false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    rec.handle = c.handle;
    onedoor::COMPANY_KNOWN = c.known;
    auto app = c.with_app ? make_app(c.session) : nullptr;
    agent::on_status(app, device_, {{"signout", c.signout}}, rec.deps());
    EXPECT_EQ(rec.sign_outs, c.acts ? 1 : 0);
    EXPECT_EQ(rec.locks, c.locks);
    std::vector<std::string> logs;
    if (c.acts) logs.push_back(c.logged);
    if (c.locks) logs.push_back("lock: lock failed");
    EXPECT_EQ(rec.logs, logs);
  }
}

TEST_F(Status, RepeatedSignOutOrderActsOnce) {
  auto app = make_app(true);
  onedoor::COMPANY_KNOWN = true;
  json reply = {{"signout", {{"reason", "lost"}}}};
  status(app, reply);
  status(app, reply);
  EXPECT_EQ(rec_.sign_outs, 1);
}

// ---- Company not known -------------------------------------------------------------------------

TEST_F(Status, UnknownCompanyIgnoresOrdersAndWithdrawsTheOffer) {
  struct Case {
    const char* ownership;  // nullptr: no ownership key
    bool known_before;
    bool obeyed;
  } cases[] = {
      {nullptr, false, false},  {"personal", true, false}, {"other", true, false},
      {"company", false, true}, {nullptr, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ownership ? c.ownership : "(none)");
    reset();
    info::LAST_SPECS = kNow;
    posture::LAST_POSTURE = 0;
    onedoor::COMPANY_KNOWN = c.known_before;
    companysetup::HOLD = true;
    companysetup::CView offer;
    offer.phase = "offer";
    offer.steps = one_step();
    offer.error = "earlier";
    companysetup::VIEW.set(offer);

    Recorder rec;
    rec.steps = one_step();
    rec.look = pclook::Look{.name = "MAC-042"};
    auto app = make_app(true);
    json reply = {
        {"rename", {{"name", "MAC-042"}}}, {"pcLook", {{"name", "MAC-042"}}},
        {"posture", {{"collect", true}}},  {"lock", {{"requestedAt", kNow}}},
        {"signout", {{"reason", "x"}}},
    };
    if (c.ownership) reply["device"] = {{"ownership", c.ownership}};
    agent::on_status(app, device_, reply, rec.deps());

    const int n = c.obeyed ? 1 : 0;
    EXPECT_EQ(rec.count("parse_look"), n);
    EXPECT_EQ(rec.count("posture"), n);
    EXPECT_EQ(rec.count("lock_screen"), n);
    EXPECT_EQ(rec.count("sign_out_local"), n);
    EXPECT_EQ(rec.count("rename"), 0);  // held by the standing offer, or not known
    if (c.obeyed) {
      EXPECT_TRUE(companysetup::HOLD);
      EXPECT_EQ(companysetup::view().phase, "offer");
      EXPECT_EQ(companysetup::view().error, "earlier");
    } else {
      EXPECT_FALSE(companysetup::HOLD);
      EXPECT_EQ(companysetup::view(), companysetup::CView{});
      EXPECT_EQ(rec.count("gather"), 0);
    }
  }
}

// ---- Rename and PC look ------------------------------------------------------------------------

TEST_F(Status, RenameOneAtATime) {
  struct Case {
    const char* name;
    json wanted;
    bool known;
    bool offer;  // the company-setup plan has steps, so the offer holds the passes
    bool run;    // a company-setup run holds them (the offer step is not reached)
    bool busy;
    bool starts;
  } cases[] = {
      {"starts", "MAC-042", true, false, false, false, true},
      {"one already runs", "MAC-042", true, false, false, true, false},
      {"held by the offer", "MAC-042", true, true, false, false, false},
      {"held by a run", "MAC-042", true, false, true, false, false},
      {"company not known", "MAC-042", false, false, false, false, false},
      {"all digits", "123", true, false, false, false, false},
      {"leading dash", "-mac", true, false, false, false, false},
      {"too long", "a-very-long-pc-name", true, false, false, false, false},
      {"not a text", 42, true, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    rec.handle = !c.run;
    if (c.offer) rec.steps = one_step();
    auto app = make_app(false);
    onedoor::COMPANY_KNOWN = c.known;
    companysetup::HOLD = c.run;
    companysetup::RENAME_BUSY = c.busy;
    agent::on_status(app, device_, {{"rename", {{"name", c.wanted}}}}, rec.deps());
    ASSERT_EQ(rec.renames.size(), c.starts ? 1u : 0u);
    if (c.starts) {
      EXPECT_EQ(rec.renames[0].first, device_);
      EXPECT_EQ(rec.renames[0].second, "MAC-042");
    }
    // The flag is taken by the start and left for the task to clear.
    EXPECT_EQ(companysetup::RENAME_BUSY.load(), c.busy || c.starts);
  }
}

TEST_F(Status, PcLookOnePassAtATime) {
  struct Case {
    const char* reply;
    bool known;
    int64_t retry_at;
    bool parses;  // the parser gives a look
    bool busy;
    int parse_calls;
    std::string person;
    bool pass;
  } cases[] = {
      {R"({"pcLook":{"name":"MAC-1"},"person":{"name":"Ann"}})", true, 0, true, false, 1, "Ann",
       true},
      {R"({"pcLook":{"name":"MAC-1"},"person":{"name":7}})", true, 0, true, false, 1, "", true},
      {R"({"pcLook":{"name":"MAC-1"},"person":"Ann"})", true, kNow, true, false, 1, "", true},
      {R"({"pcLook":{"name":"MAC-1"}})", true, kNow + 1, true, false, 0, "", false},
      {R"({"pcLook":{"name":"MAC-1"}})", true, 0, true, true, 1, "", false},
      {R"({"pcLook":{"name":"MAC-1"}})", true, 0, false, false, 1, "", false},
      {R"({"pcLook":{"name":"MAC-1"}})", false, 0, true, false, 0, "", false},
      {R"({"pcLook":null})", true, 0, true, false, 0, "", false},
      {R"({"pcLook":"x"})", true, 0, true, false, 1, "", true},  // the parser judges the value
      {R"({})", true, 0, true, false, 0, "", false},
  };
  auto app = make_app(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    Recorder rec;
    pclook::Look look{.name = "MAC-1", .url = "https://x/t.svg"};
    if (c.parses) rec.look = look;
    onedoor::COMPANY_KNOWN = c.known;
    pclook::PCLOOK_RETRY_AT = c.retry_at;
    pclook::PCLOOK_BUSY = c.busy;
    json reply = j(c.reply);
    agent::on_status(app, device_, reply, rec.deps());
    ASSERT_EQ(rec.parsed.size(), static_cast<size_t>(c.parse_calls));
    if (c.parse_calls) {
      EXPECT_EQ(rec.parsed[0].first, reply["pcLook"]);
      EXPECT_EQ(rec.parsed[0].second, c.person);
    }
    ASSERT_EQ(rec.look_passes.size(), c.pass ? 1u : 0u);
    if (c.pass) {
      EXPECT_EQ(rec.look_passes[0], look);
    }
    EXPECT_EQ(pclook::PCLOOK_BUSY.load(), c.busy || c.pass);
  }
}

// ---- The company-setup offer -------------------------------------------------------------------

TEST_F(Status, CompanySetupOfferTransitions) {
  companysetup::CView offer_with_error;
  offer_with_error.phase = "offer";
  offer_with_error.error = "The administrator prompt was declined.";
  offer_with_error.pc = "old";
  companysetup::CView idle_with_error;
  idle_with_error.error = "stale";
  idle_with_error.steps = one_step();
  companysetup::CView working;
  working.phase = "working";
  companysetup::CView allset;
  allset.phase = "allset";

  struct Case {
    const char* name;
    std::optional<companysetup::CView> view;
    bool known;
    bool session;
    bool dismissed;
    bool handle;
    bool hold_before;
    Steps steps;
    std::optional<std::string> scutil;
    std::optional<std::string> groups;
    // Expected.
    bool gathered;
    bool hold;
    std::string phase;
    std::string error;
    std::string pc;
    bool needs_it;
    int shows;
  } cases[] = {
      {"offer made", std::nullopt, true, true, false, true, false, one_step(), " mac-42\n",
       "staff everyone", true, true, "offer", "", "mac-42", true, 1},
      {"an administrator", std::nullopt, true, true, false, true, false, one_step(), "mac-42",
       "staff admin everyone", true, true, "offer", "", "mac-42", false, 1},
      {"admin only as part of a word", std::nullopt, true, true, false, true, false, one_step(),
       "mac-42", "administrators", true, true, "offer", "", "mac-42", true, 1},
      {"tools fail", std::nullopt, true, true, false, true, false, one_step(), std::nullopt,
       std::nullopt, true, true, "offer", "", "", true, 1},
      {"offer stands", offer_with_error, true, true, false, true, true, one_step(), "mac-42",
       "admin", true, true, "offer", "The administrator prompt was declined.", "mac-42", false, 0},
      {"idle view with an old error", idle_with_error, true, true, false, true, false, one_step(),
       "mac-42", "admin", true, true, "offer", "", "mac-42", false, 1},
      {"no session", std::nullopt, true, false, false, true, false, one_step(), "mac-42", "admin",
       true, true, "idle", "", "", false, 0},
      {"dismissed", std::nullopt, true, true, true, true, false, one_step(), "mac-42", "admin",
       true, true, "idle", "", "", false, 0},
      {"nothing to do",
       offer_with_error,
       true,
       true,
       false,
       true,
       true,
       {},
       "mac-42",
       "admin",
       true,
       false,
       "idle",
       "",
       "",
       false,
       0},
      {"company not known", offer_with_error, false, true, false, true, true, one_step(), "mac-42",
       "admin", false, false, "idle", "", "", false, 0},
      {"company not known, run going", working, false, true, false, true, true, one_step(),
       "mac-42", "admin", false, false, "working", "", "", false, 0},
      {"run going", working, true, true, false, true, true, one_step(), "mac-42", "admin", false,
       true, "working", "", "", false, 0},
      {"run finished", allset, true, true, false, true, false, one_step(), "mac-42", "admin", false,
       false, "allset", "", "", false, 0},
      {"no handle",
       offer_with_error,
       true,
       true,
       false,
       false,
       false,
       {},
       "mac-42",
       "admin",
       false,
       false,
       "offer",
       "The administrator prompt was declined.",
       "old",
       false,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    info::LAST_SPECS = kNow;
    companysetup::VIEW.set(c.view);
    onedoor::COMPANY_KNOWN = c.known;
    companysetup::DISMISSED = c.dismissed;
    companysetup::HOLD = c.hold_before;
    Recorder rec;
    rec.handle = c.handle;
    rec.steps = c.steps;
    rec.scutil = c.scutil;
    rec.groups = c.groups;
    rec.facts = {.rename = "MAC-042"};
    auto app = make_app(c.session);
    json reply = j(R"({"rename":{"name":"MAC-042"}})");
    agent::on_status(app, device_, reply, rec.deps());

    ASSERT_EQ(rec.gathered.size(), c.gathered ? 1u : 0u);
    if (c.gathered) {
      EXPECT_EQ(rec.gathered[0], reply);
      ASSERT_EQ(rec.planned.size(), 1u);
      EXPECT_EQ(rec.planned[0], rec.facts);
    }
    EXPECT_EQ(companysetup::HOLD.load(), c.hold);
    companysetup::CView v = companysetup::view();
    EXPECT_EQ(v.phase, c.phase);
    EXPECT_EQ(v.error, c.error);
    EXPECT_EQ(v.pc, c.pc);
    EXPECT_EQ(v.needs_it, c.needs_it);
    EXPECT_EQ(rec.shows, c.shows);
    if (c.phase == "offer" && c.handle) {
      EXPECT_EQ(v.steps, c.steps);
      EXPECT_TRUE(v.next.empty());
      EXPECT_TRUE(v.guided.empty());
      EXPECT_EQ(rec.runs,
                (std::vector<std::string>{"/usr/sbin/scutil --get LocalHostName", "id -Gn"}));
    } else {
      EXPECT_TRUE(rec.runs.empty());
    }
    // The offer holds the rename back; without one the company's rename goes ahead.
    EXPECT_EQ(rec.renames.size(), !c.hold && c.known ? 1u : 0u);
  }
}

TEST_F(Status, OfferWaitsForTheFirstReplyAfterSignIn) {
  auto app = make_app(false);
  onedoor::COMPANY_KNOWN = true;
  rec_.steps = one_step();
  status(app, j("{}"));
  EXPECT_TRUE(companysetup::HOLD);
  EXPECT_EQ(companysetup::view().phase, "idle");
  EXPECT_EQ(rec_.shows, 0);

  ctl(*app)->session_slot.set(signin::Session{.token = "t", .expires_at = "", .person = "Ann"});
  status(app, j("{}"));
  EXPECT_EQ(companysetup::view().phase, "offer");
  EXPECT_EQ(rec_.shows, 1);
  status(app, j("{}"));  // the window is shown once per offer
  EXPECT_EQ(rec_.shows, 1);
}

// ---- Without the application -------------------------------------------------------------------

TEST_F(Status, BeforeTheSetupHookOnlyTheStepsWithoutTheAppRun) {
  for (bool with_app : {false, true}) {
    SCOPED_TRACE(with_app);
    reset();
    info::LAST_SPECS = 0;
    onedoor::COMPANY_KNOWN = true;
    Recorder rec;
    rec.handle = false;  // APP_HANDLE not yet set
    rec.steps = one_step();
    auto app = with_app ? make_app(true) : nullptr;
    json reply = {
        {"modules", {{"want", {"chrome", "profiles"}}}},
        {"signout", {{"reason", "x"}}},
        {"rename", {{"name", "MAC-042"}}},
    };
    agent::on_status(app, device_, reply, rec.deps());
    EXPECT_TRUE(chrome::CHROME_WANTED);
    EXPECT_EQ(rec.count("chrome_pass"), 0);
    EXPECT_EQ(rec.count("gather"), 0);
    EXPECT_FALSE(modules::SYNC_RUNNER);
    EXPECT_TRUE(rec.stops.empty());
    EXPECT_EQ(agent::ASSIGNED.get(), List({"sync"}));
    EXPECT_EQ(rec.specs.size(), 1u);
    EXPECT_EQ(rec.renames.size(), 1u);
    EXPECT_EQ(rec.sign_outs, 0);
    EXPECT_EQ(agent::LAST_STATUS.get(), reply);
  }
}

// ---- The status hook and the work window's callbacks -------------------------------------------

TEST_F(Status, NotMonitoredPurgesAfterEveryReply) {
  struct Case {
    const char* reply;
    int purges;
  } cases[] = {
      {R"({"modules":{"monitored":false}})", 1},
      {R"({"modules":{"monitored":true}})", 0},
      {R"({"modules":{"monitored":"false"}})", 0},
      {R"({"modules":{"monitored":0}})", 0},
      {R"({"modules":{"want":[]}})", 0},
      {R"({"modules":[false]})", 0},
      {R"({})", 0},
  };
  auto app = make_app(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    Recorder rec;
    for (int i = 0; i < 2; ++i) agent::on_hub_status(app, device_, j(c.reply), rec.deps());
    EXPECT_EQ(rec.purges, 2 * c.purges);
    EXPECT_EQ(agent::LAST_STATUS.get(), j(c.reply));
    if (c.purges) {
      // After the dispatcher's own steps.
      EXPECT_EQ(rec.calls.back(), "purge");
      EXPECT_EQ(rec.count("set_ownership"), 2);
    }
  }
}

TEST_F(Status, GateHitCountsTheMonitor) {
  struct Case {
    bool monitor_off;
    bool manifest;
    bool installed;
    bool present;
  } cases[] = {
      {false, true, true, true},
      {true, true, true, false},
      {false, false, true, false},
      {false, true, false, false},
  };
  for (const auto& c : cases) {
    Recorder rec;
    rec.manifest = c.manifest;
    rec.installed = c.installed;
    auto app = make_app(true);
    ctl(*app)->view_slot.with([&](signin::View& v) { v.monitor_off = c.monitor_off; });
    agent::on_gate_hit(app, "no_monitor", "acme", rec.deps());
    ASSERT_EQ(rec.gate_hits.size(), 1u);
    EXPECT_EQ(rec.gate_hits[0],
              std::make_tuple(std::string("no_monitor"), std::string("acme"), c.present));
  }
  Recorder rec;
  agent::on_gate_hit(nullptr, "no_monitor", "acme", rec.deps());
  EXPECT_TRUE(rec.gate_hits.empty());
}

TEST_F(Status, LoginPageSignsOutLocally) {
  Recorder rec;
  auto app = make_app(true);
  agent::on_local_sign_out(app, rec.deps());
  EXPECT_EQ(rec.sign_outs, 1);
  agent::on_local_sign_out(nullptr, rec.deps());
  EXPECT_EQ(rec.sign_outs, 1);
}

// ---- The tray's setup line ---------------------------------------------------------------------

TEST(TrayLine, ChangesAreNoticedOnce) {
  agent::TrayLineWatch w;
  using L = std::optional<std::string>;
  struct Step {
    L line;
    bool changed;
  } steps[] = {
      {std::nullopt, false},
      {"Setting up… 10%", true},
      {"Setting up… 10%", false},
      {"Setting up… 20%", true},
      {std::nullopt, true},
      {std::nullopt, false},
      {"", true},
  };
  for (const auto& s : steps) EXPECT_EQ(w.changed(s.line), s.changed) << s.line.value_or("(none)");
}

TEST(TrayLine, LoopCallsBackWhenTheProgressLineChanges) {
  auto app = std::make_shared<agent::App>();
  std::atomic<int> changes{0};
  std::stop_source stop;
  rt::spawn(agent::setup_tray_line_loop(
      app, [&changes] { ++changes; }, std::chrono::milliseconds(5), stop.get_token()));
  auto wait_for = [&](int n) {
    for (int i = 0; i < 400 && changes.load() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return changes.load();
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(changes.load(), 0);  // no line, as at start
  app->modules->progress()->register_item("sync", 100);
  EXPECT_EQ(wait_for(1), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(changes.load(), 1);  // the same line again
  app->modules->progress()->state("sync", "done");
  EXPECT_EQ(wait_for(2), 2);  // the line went away
  stop.request_stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
}
