// The posture report and the screen lock with fake macOS tools in real child processes, fake
// system folders under KOR_TEST_ROOT, a real shared object standing in for the login framework
// and the test hub over real TLS, driven directly and through the status dispatcher.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fakehub/agent.h"
#include "fakehub/fakehub.h"
#include "info/fake_tools.h"
#include "info/info.h"
#include "main/status.h"
#include "onedoor/onedoor.h"
#include "platform/testhooks.h"
#include "posture/posture.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr int64_t kNow = 1'767'139'200;

constexpr const char* kLoginPath =
    "System/Library/PrivateFrameworks/login.framework/Versions/Current/login";
constexpr const char* kXprotectArgs =
    "read /Library/Apple/System/Library/CoreServices/XProtect.bundle/Contents/Info "
    "CFBundleShortVersionString";
constexpr const char* kUpdateArgs =
    "read /Library/Preferences/com.apple.SoftwareUpdate LastSuccessfulDate";

// What info::specs gives for fake::good_mac, as the hub receives it.
constexpr const char* kSpecs =
    R"({"cpu":"Apple M2 Pro","diskFreeGb":155.9,"diskGb":460.4,"hostname":"Anas-MacBook-Pro",)"
    R"("macs":["1A:2B:3C:4D:5E:6F","36:8F:2C:A1:B0:40","3C:22:FB:9A:11:0E","5E:0A:2C:91:3B:7E"],)"
    R"("make":"Apple","model":"MacBook Pro","monitors":2,"os":"macOS","osVersion":"14.5",)"
    R"("ramGb":16.0,"serial":"C02XK1ABJGH5","wifi":"7c90a8e09d68d5fd8d174d0757357aa5"})";

// The tools under KOR_TEST_ROOT and the test CA, clock and pins, set for one test.
class Posture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testhooks::enabled()) GTEST_SKIP() << "needs the development test seams";
    for (const char* d : {"usr/bin", "usr/sbin"}) fs::create_directories(sys() / d);
    // The system paths lead to the fake tools, which log their calls with the others.
    for (const char* t :
         {"usr/bin/fdesetup", "usr/sbin/spctl", "usr/bin/defaults", "usr/bin/pmset"})
      fs::create_symlink(mac_.bin() / fs::path(t).filename(), sys() / t);
    setenv("KOR_TEST_ROOT", sys().c_str(), 1);
    set_clock(kNow);
    setenv("KOR_TEST_CLOCK", clock_file_.c_str(), 1);
    hub_.set_clock([this] { return hub_now_.load(); });
    ASSERT_TRUE(hub_.start());
    setenv("KOR_TEST_CA", hub_.ca_path().c_str(), 1);
    setenv("KOR_TEST_RESOLVE", hub_.pin().c_str(), 1);
    auto key = hub_.add_new_device("dev-1");
    device_ = {"dev-1", hub_.origin(), "orvantis", "Ana", key.seed};
    fake::good_mac(mac_);
    info::forget_wifi_hash();
  }
  void TearDown() override {
    for (const char* v : {"KOR_TEST_ROOT", "KOR_TEST_CLOCK", "KOR_TEST_CA", "KOR_TEST_RESOLVE"})
      unsetenv(v);
  }

  fs::path sys() const { return mac_.root() / "sys"; }
  fs::path marker() const { return sys() / "locked"; }

  void set_clock(int64_t t) {
    fake::write_file(clock_file_, std::to_string(t));
    hub_now_ = t;
  }

  // A tool that answers its nth call (with these arguments) with the nth answer, the last one
  // again after that, and logs every call as the other fakes do.
  void series(const std::string& name, const std::string& args,
              const std::vector<fake::Answer>& answers) {
    std::string script = fmt::format(
        "#!/bin/sh\nPATH=/usr/bin:/bin\nprintf '%s\\n' \"{} $*\" >> '{}'\n"
        "[ \"$*\" = '{}' ] || exit 64\n"
        "n=$(cat '{}' 2>/dev/null || echo 0); n=$((n + 1)); echo $n > '{}'\n"
        "[ $n -gt {} ] && n={}\ncase $n in\n",
        name, mac_.log().string(), args, (mac_.data() / (name + ".n")).string(),
        (mac_.data() / (name + ".n")).string(), answers.size(), answers.size());
    for (size_t i = 0; i < answers.size(); ++i) {
      fs::path out = mac_.data() / fmt::format("{}.s{}", name, i);
      fake::write_file(out, answers[i].out);
      script += fmt::format("  {}) cat '{}'; exit {};;\n", i + 1, out.string(), answers[i].status);
    }
    script += "esac\n";
    fs::remove(mac_.data() / (name + ".n"));
    fs::path tmp = mac_.bin() / ("." + name);
    fake::write_file(tmp, script);
    ASSERT_EQ(chmod(tmp.c_str(), 0755), 0);
    fs::rename(tmp, mac_.bin() / name);
  }

  // Runs a pass to its end and gives what it wrote to standard error.
  std::string pass() {
    ::testing::internal::CaptureStderr();
    rt::block_on(posture::posture_pass(device_));
    return ::testing::internal::GetCapturedStderr();
  }

  // Puts a copy of the file at the login framework's place (none: removes it).
  void login_framework(const std::optional<fs::path>& from) {
    fs::path to = sys() / kLoginPath;
    fs::create_directories(to.parent_path());
    fs::remove(to);
    if (from) fs::copy_file(*from, to);
  }

  size_t locks() const {
    std::string text = fake::read_file(marker());
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  fake::Mac mac_;
  fake::Path path_{mac_.bin().string()};
  fs::path clock_file_ = mac_.root() / "clock";
  std::atomic<int64_t> hub_now_{kNow};
  fakehub::Hub hub_;
  fakehub::Agent agent_{hub_};
  hub::Device device_;
};

// ---- The report ----------------------------------------------------------------------------

TEST_F(Posture, ReportsTheToolsAnswersWithTheSpecs) {
  mac_.ok("fdesetup", "status", "FileVault is On.\n");
  series("spctl", "--status", {{"", "assessments enabled\n"}});
  mac_.tool("defaults", {{kXprotectArgs, "5286\n"}, {kUpdateArgs, "2025-03-04 10:11:12 +0000\n"}});
  posture::LAST_POSTURE = 777;
  std::string err = pass();

  auto recs = hub_.records("POST", "/os/api/agent/specs");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(recs[0].verified) << recs[0].refusal;
  EXPECT_EQ(
      recs[0].body,
      R"({"cpu":"Apple M2 Pro","diskFreeGb":155.9,"diskGb":460.4,"encrypted":true,)"
      R"("gatekeeper":true,"hostname":"Anas-MacBook-Pro","lastUpdate":"2025-03-04",)"
      R"("macs":["1A:2B:3C:4D:5E:6F","36:8F:2C:A1:B0:40","3C:22:FB:9A:11:0E","5E:0A:2C:91:3B:7E"],)"
      R"("make":"Apple","model":"MacBook Pro","monitors":2,"os":"macOS","osVersion":"14.5",)"
      R"("ramGb":16.0,"serial":"C02XK1ABJGH5","wifi":"7c90a8e09d68d5fd8d174d0757357aa5",)"
      R"("xprotect":"5286"})");
  EXPECT_TRUE(agent_.faults().empty()) << agent_.faults()[0];
  EXPECT_EQ(mac_.count("fdesetup status"), 1u);
  EXPECT_EQ(mac_.count("spctl --status"), 1u);
  EXPECT_EQ(posture::LAST_POSTURE.load(), 777);  // a success leaves the dispatcher's mark
  EXPECT_EQ(err.find("posture"), std::string::npos) << err;
}

// Each case: the tools' answers and the posture keys the hub receives on top of the specs.
TEST_F(Posture, ToolAnswersGiveTheKeys) {
  const std::string version30 = "2.3.4-abcdefghijklmnopqrstuvwxyz";
  struct Case {
    const char* what;
    std::optional<fake::Answer> fdesetup;          // none: no such tool
    std::vector<fake::Answer> spctl;               // empty: no such tool
    std::optional<fake::Answer> xprotect, update;  // none: defaults fails
    json keys;
    size_t spctl_calls;
  } cases[] = {
      {"off, and gatekeeper disabled with exit status 1",
       fake::Answer{"status", "FileVault is Off.\n"},
       {{"", "assessments disabled\n", 1}},
       fake::Answer{kXprotectArgs, "5286\n"},
       std::nullopt,
       {{"encrypted", false}, {"gatekeeper", false}, {"xprotect", "5286"}},
       1},
      {"off until the next restart; spctl first prints nothing",
       fake::Answer{"status", "FileVault is Off, but will be enabled after the next restart.\n"},
       {{"", "", 0}, {"", "assessments enabled\n"}},
       std::nullopt,
       fake::Answer{kUpdateArgs, "2025-03-04 10:11:12 +0000\n"},
       {{"encrypted", false}, {"gatekeeper", true}, {"lastUpdate", "2025-03-04"}},
       2},
      {"any letter case; spctl prints nothing twice",
       fake::Answer{"status", "FILEVAULT IS ON.\n"},
       {{"", "\n", 1}},
       fake::Answer{kXprotectArgs, version30},
       fake::Answer{kUpdateArgs, "Mar 4, 2025 at 10:11:12\n"},
       {{"encrypted", true}, {"xprotect", "2.3.4-abcdefghijklmn"}},
       2},
      {"an error text; defaults' missing keys",
       fake::Answer{"status", "Error: Unable to retrieve FileVault status (-69808).\n", 1},
       {{"", "spctl: unrecognized option\n", 2}},
       fake::Answer{kXprotectArgs,
                    "The domain/default pair of (/Library/Apple/System/Library/CoreServices/"
                    "XProtect.bundle/Contents/Info, CFBundleShortVersionString) does not exist\n",
                    1},
       fake::Answer{kUpdateArgs,
                    "The domain/default pair of (/Library/Preferences/com.apple.SoftwareUpdate, "
                    "LastSuccessfulDate) does not exist\n",
                    1},
       json::object(),
       1},
      {"none of the tools", std::nullopt, {}, std::nullopt, std::nullopt, json::object(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    hub_.clear_records();
    fs::remove(mac_.log());
    if (c.fdesetup)
      mac_.tool("fdesetup", {*c.fdesetup});
    else
      mac_.remove("fdesetup");
    if (c.spctl.empty())
      mac_.remove("spctl");
    else
      series("spctl", "--status", c.spctl);
    std::vector<fake::Answer> defaults;
    defaults.push_back(c.xprotect.value_or(fake::Answer{kXprotectArgs, "", 1}));
    defaults.push_back(c.update.value_or(fake::Answer{kUpdateArgs, "", 1}));
    mac_.tool("defaults", defaults);

    std::string err = pass();
    auto recs = hub_.records("POST", "/os/api/agent/specs");
    ASSERT_EQ(recs.size(), 1u);
    json want = json::parse(kSpecs);
    want.update(c.keys);
    EXPECT_EQ(recs[0].body, want.dump());
    EXPECT_EQ(mac_.count("spctl --status"), c.spctl_calls);
    EXPECT_EQ(mac_.count("fdesetup status"), c.fdesetup ? 1u : 0u);
    EXPECT_EQ(mac_.count(std::string("defaults ") + kXprotectArgs), 1u);
    EXPECT_EQ(mac_.count(std::string("defaults ") + kUpdateArgs), 1u);
    EXPECT_EQ(err.find("posture"), std::string::npos) << err;
  }
  EXPECT_TRUE(agent_.faults().empty());
}

// A report the hub refuses moves the mark back by 18,000 s, so that the dispatcher, which
// reports at most every 21,600 s, tries again one hour and one second later; the report that
// then goes through keeps the new start time.
TEST_F(Posture, RefusedReportIsRetriedAnHourLaterThroughTheDispatcher) {
  mac_.ok("fdesetup", "status", "FileVault is On.\n");
  series("spctl", "--status", {{"", "assessments enabled\n"}});
  mac_.tool("defaults", {{kXprotectArgs, "5286\n"}, {kUpdateArgs, "", 1}});
  hub_.once("POST", "/os/api/agent/specs", fakehub::Reply::json(500, {{"error", "busy"}}));

  int passes = 0;
  agent::StatusDeps deps = agent::real_status_deps();
  deps.start_specs_upload = [](hub::Device) {};
  deps.start_posture_pass = [&](hub::Device d) {
    ++passes;
    rt::block_on(posture::posture_pass(std::move(d)));
  };
  const json reply = {{"device", {{"ownership", "company"}}}, {"posture", {{"collect", true}}}};
  info::LAST_SPECS = kNow;
  posture::LAST_POSTURE = 0;

  struct Step {
    int64_t at;
    int passes;
    int64_t mark;
    std::string log;
  } steps[] = {
      {kNow, 1, kNow - 18'000, "posture: http 500: busy\n"},
      {kNow + 3'600, 1, kNow - 18'000, ""},
      {kNow + 3'601, 2, kNow + 3'601, ""},
      {kNow + 3'602, 2, kNow + 3'601, ""},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at - kNow);
    set_clock(s.at);
    ::testing::internal::CaptureStderr();
    agent::on_status(nullptr, device_, reply, deps);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), s.log);
    EXPECT_EQ(passes, s.passes);
    EXPECT_EQ(posture::LAST_POSTURE.load(), s.mark);
  }
  auto recs = hub_.records("POST", "/os/api/agent/specs");
  ASSERT_EQ(recs.size(), 2u);
  for (const auto& r : recs) EXPECT_TRUE(r.verified) << r.refusal;
  ASSERT_TRUE(agent_.last_specs());
  EXPECT_EQ((*agent_.last_specs())["encrypted"], true);
  EXPECT_EQ((*agent_.last_specs())["xprotect"], "5286");
  EXPECT_TRUE(agent_.faults().empty());
}

TEST_F(Posture, EarlyFailureStopsTheMarkAtZero) {
  set_clock(17'999);
  hub_.on("POST", "/os/api/agent/specs", fakehub::Reply::json(503, {{"error", "down"}}));
  posture::LAST_POSTURE = 17'999;
  EXPECT_EQ(pass(), "posture: http 503: down\n");
  EXPECT_EQ(posture::LAST_POSTURE.load(), 0);
}

// ---- The screen lock -----------------------------------------------------------------------

TEST_F(Posture, LockUsesTheFrameworkElsePmset) {
  enum class Lib { none, real, bare, garbage };
  enum class Pmset { absent, ok, fails };
  struct Case {
    Lib lib;
    Pmset pmset;
    bool ok;
    size_t locked, pmset_calls;
    std::string log;
  } cases[] = {
      {Lib::real, Pmset::ok, true, 1, 0, "lock: screen locked (SACLockScreenImmediate)\n"},
      {Lib::real, Pmset::absent, true, 1, 0, "lock: screen locked (SACLockScreenImmediate)\n"},
      {Lib::none, Pmset::ok, true, 0, 1,
       "lock: no login framework, display put to sleep (pmset displaysleepnow)\n"},
      {Lib::bare, Pmset::ok, true, 0, 1,
       "lock: no login framework, display put to sleep (pmset displaysleepnow)\n"},
      {Lib::garbage, Pmset::ok, true, 0, 1,
       "lock: no login framework, display put to sleep (pmset displaysleepnow)\n"},
      {Lib::bare, Pmset::fails, false, 0, 1, ""},
      {Lib::none, Pmset::absent, false, 0, 0, ""},
  };
  const fs::path garbage = mac_.data() / "garbage";
  fake::write_file(garbage, "not a shared object\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(
        fmt::format("library {} pmset {}", static_cast<int>(c.lib), static_cast<int>(c.pmset)));
    fs::remove(marker());
    fs::remove(mac_.log());
    switch (c.lib) {
      case Lib::none:
        login_framework(std::nullopt);
        break;
      case Lib::real:
        login_framework(fs::path(KOR_TEST_LOGIN));
        break;
      case Lib::bare:
        login_framework(fs::path(KOR_TEST_LOGIN_BARE));
        break;
      case Lib::garbage:
        login_framework(garbage);
        break;
    }
    switch (c.pmset) {
      case Pmset::absent:
        mac_.remove("pmset");
        break;
      case Pmset::ok:
        mac_.ok("pmset", "displaysleepnow", "");
        break;
      case Pmset::fails:
        mac_.failing("pmset", "displaysleepnow");
        break;
    }
    ::testing::internal::CaptureStderr();
    auto r = posture::lock_screen();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.log);
    EXPECT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(r ? std::string() : r.error(), c.ok ? "" : "lock failed");
    EXPECT_EQ(locks(), c.locked);
    EXPECT_EQ(mac_.count("pmset displaysleepnow"), c.pmset_calls);
  }
}

// The hub's order through the dispatcher: each request time locks once; a failure is logged.
TEST_F(Posture, HubOrderedLockRunsOncePerRequest) {
  login_framework(fs::path(KOR_TEST_LOGIN));
  mac_.ok("pmset", "displaysleepnow", "");
  agent::StatusDeps deps = agent::real_status_deps();
  deps.start_specs_upload = [](hub::Device) {};
  info::LAST_SPECS = kNow;
  agent::LAST_LOCK = 0;
  auto order = [](json at) {
    return json{{"device", {{"ownership", "company"}}}, {"lock", {{"requestedAt", at}}}};
  };
  const std::string requested = "lock: screen lock requested by the hub\n";
  const std::string locked = "lock: screen locked (SACLockScreenImmediate)\n";
  struct Step {
    json reply;
    std::function<void()> before;
    std::string log;
    size_t locks;
  } steps[] = {
      {order(kNow * 1000), nullptr, requested + locked, 1},
      {order(kNow * 1000), nullptr, "", 1},             // the same request again
      {order("2025-12-31T00:00:00Z"), nullptr, "", 1},  // that is kNow itself: not newer
      {order(fakehub::iso_time(kNow + 5)),
       [&] {
         login_framework(std::nullopt);
         mac_.remove("pmset");
       },
       requested + "lock: lock failed\n", 1},
      {order(fakehub::iso_time(kNow + 5)), nullptr, "", 1},  // a failed request is not retried
  };
  set_clock(kNow + 10);
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    if (steps[i].before) steps[i].before();
    ::testing::internal::CaptureStderr();
    agent::on_status(nullptr, device_, steps[i].reply, deps);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), steps[i].log);
    EXPECT_EQ(locks(), steps[i].locks);
  }
  EXPECT_EQ(agent::LAST_LOCK.load(), kNow + 5);
  EXPECT_EQ(mac_.count("pmset displaysleepnow"), 0u);
}

// A build without the test seams uses the real system paths, which hold none of the tools or the
// framework here: the fakes under KOR_TEST_ROOT are never reached.
TEST(PostureRelease, IgnoresTheTestRoot) {
  if (testhooks::enabled()) GTEST_SKIP() << "for builds without the test seams";
  fake::Mac mac;
  fake::Path path(mac.bin().string());
  const fs::path sys = mac.root() / "sys";
  fs::create_directories((sys / kLoginPath).parent_path());
  fs::copy_file(KOR_TEST_LOGIN, sys / kLoginPath);
  fs::create_directories(sys / "usr/bin");
  mac.ok("pmset", "displaysleepnow", "");
  mac.ok("fdesetup", "status", "FileVault is On.\n");
  for (const char* t : {"pmset", "fdesetup"})
    fs::create_symlink(mac.bin() / t, sys / "usr/bin" / t);
  setenv("KOR_TEST_ROOT", sys.c_str(), 1);
  auto r = posture::lock_screen();
  json keys = posture::collect();
  unsetenv("KOR_TEST_ROOT");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "lock failed");
  EXPECT_EQ(keys, json::object());
  EXPECT_TRUE(mac.calls().empty());
  EXPECT_FALSE(fs::exists(sys / "locked"));
}

}  // namespace
