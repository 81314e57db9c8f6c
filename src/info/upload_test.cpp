// The specs upload against the test hub over real TLS, with fake macOS tools.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <thread>

#include "fakehub/fakehub.h"
#include "info/fake_tools.h"
#include "info/info.h"
#include "platform/testhooks.h"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr int64_t kNow = 1'767'139'200;

class Upload : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testhooks::enabled()) GTEST_SKIP() << "needs the development test seams";
    fake::write_file(clock_file_, std::to_string(kNow));
    setenv("KOR_TEST_CLOCK", clock_file_.c_str(), 1);
    hub_.set_clock([this] { return hub_now_.load(); });
    ASSERT_TRUE(hub_.start());
    setenv("KOR_TEST_CA", hub_.ca_path().c_str(), 1);
    setenv("KOR_TEST_RESOLVE", hub_.pin().c_str(), 1);
    auto key = hub_.add_new_device("dev-1");
    device_ = {"dev-1", hub_.origin(), "orvantis", "Ana", key.seed};
    fake::good_mac(mac_);
    // Every case runs at the same virtual time with the same tenant, so an answer kept by an
    // earlier case would still be fresh.
    info::forget_wifi_hash();
  }
  void TearDown() override {
    unsetenv("KOR_TEST_CA");
    unsetenv("KOR_TEST_RESOLVE");
    unsetenv("KOR_TEST_CLOCK");
  }

  // Moves the agent's and the hub's clocks together.
  void set_clock(int64_t t) {
    fake::write_file(clock_file_, std::to_string(t));
    hub_now_ = t;
  }

  // Runs the upload and gives what it wrote to standard error.
  std::string upload() {
    ::testing::internal::CaptureStderr();
    rt::block_on(info::specs_upload_task(device_));
    return ::testing::internal::GetCapturedStderr();
  }

  fake::Mac mac_;
  fake::Path path_{mac_.bin().string()};
  std::filesystem::path clock_file_ = mac_.root() / "clock";
  std::atomic<int64_t> hub_now_{kNow};
  fakehub::Hub hub_;
  hub::Device device_;
};

}  // namespace

TEST_F(Upload, PostsTheSpecsSigned) {
  hub_.on("POST", "/os/api/agent/specs", fakehub::Reply::json(200, {{"ok", true}}));
  info::LAST_SPECS = 777;
  std::string err = upload();

  auto recs = hub_.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].method, "POST");
  EXPECT_EQ(recs[0].target, "/os/api/agent/specs");
  EXPECT_EQ(recs[0].device, "dev-1");
  EXPECT_TRUE(recs[0].verified) << recs[0].refusal;
  EXPECT_EQ(recs[0].header("content-type"), "application/json");
  EXPECT_EQ(
      recs[0].body,
      R"({"cpu":"Apple M2 Pro","diskFreeGb":155.9,"diskGb":460.4,)"
      R"("hostname":"Anas-MacBook-Pro",)"
      R"("macs":["1A:2B:3C:4D:5E:6F","36:8F:2C:A1:B0:40","3C:22:FB:9A:11:0E","5E:0A:2C:91:3B:7E"],)"
      R"("make":"Apple","model":"MacBook Pro","monitors":2,"os":"macOS","osVersion":"14.5",)"
      R"("ramGb":16.0,"serial":"C02XK1ABJGH5","wifi":"7c90a8e09d68d5fd8d174d0757357aa5"})");
  // A success leaves the mark as the dispatcher set it and logs nothing.
  EXPECT_EQ(info::LAST_SPECS.load(), 777);
  EXPECT_EQ(err.find("specs:"), std::string::npos) << err;
}

TEST_F(Upload, NullKeysAreLeftOut) {
  hub_.on("POST", "/os/api/agent/specs", fakehub::Reply{204, ""});
  // Wi-Fi off, no hardware record, no disk, no OS version.
  mac_.ok("networksetup", "-getairportnetwork en0", fake::kWifiOff);
  mac_.tool("system_profiler", {{"SPHardwareDataType -json", "", 1},
                                {"SPDisplaysDataType -json", fake::kDisplaysTwoGpus}});
  mac_.tool("df", {{"-k /System/Volumes/Data", "", 1}, {"-k /", "", 1}});
  mac_.failing("sw_vers", "-productVersion");
  info::LAST_SPECS = 0;
  upload();

  auto recs = hub_.records("POST", "/os/api/agent/specs");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(recs[0].verified) << recs[0].refusal;
  EXPECT_EQ(
      recs[0].body,
      R"({"hostname":"Anas-MacBook-Pro",)"
      R"("macs":["1A:2B:3C:4D:5E:6F","36:8F:2C:A1:B0:40","3C:22:FB:9A:11:0E","5E:0A:2C:91:3B:7E"],)"
      R"("make":"Apple","monitors":3,"os":"macOS","ramGb":16.0})");
  EXPECT_EQ(info::LAST_SPECS.load(), 0);
}

TEST_F(Upload, WithoutAnyToolTheFixedKeysStillGo) {
  hub_.on("POST", "/os/api/agent/specs", fakehub::Reply::json(200, json::object()));
  for (const char* t :
       {"system_profiler", "df", "sysctl", "ifconfig", "scutil", "sw_vers", "networksetup"})
    mac_.remove(t);
  upload();
  auto recs = hub_.records("POST", "/os/api/agent/specs");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].body, R"({"macs":[],"make":"Apple","monitors":1,"os":"macOS","ramGb":0.0})");
}

// Any failure is logged and sets the mark 82,800 s back, so the next try comes in about an hour;
// the POST is never repeated.
TEST_F(Upload, FailureMovesTheMarkBack) {
  struct Case {
    const char* what;
    std::function<void(fakehub::Hub&)> script;
    std::string log;  // the start of the logged line
  } cases[] = {
      // First, while the client holds no connection to the hub: a dead kept-alive connection
      // is one the HTTP layer may try a second time.
      {"connection dropped",
       [](fakehub::Hub& h) {
         fakehub::Reply r;
         r.drop = true;
         h.on("POST", "/os/api/agent/specs", r);
       },
       "specs: network: "},
      {"server error",
       [](fakehub::Hub& h) {
         h.on("POST", "/os/api/agent/specs", fakehub::Reply::json(500, {{"error", "busy"}}));
       },
       "specs: http 500: busy\n"},
      {"not found", [](fakehub::Hub&) {}, "specs: http 404: not_found\n"},
      {"revoked", [](fakehub::Hub& h) { h.revoke_device("dev-1"); }, "specs: revoked\n"},
      {"pending",
       [](fakehub::Hub& h) {
         h.on("POST", "/os/api/agent/specs",
              fakehub::Reply::json(403, {{"error", "device_pending"}}));
       },
       "specs: device_pending\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    hub_.clear_scripts();
    hub_.clear_records();
    hub_.add_device("dev-1", *fakehub::public_key_of(device_.seed));
    c.script(hub_);
    info::LAST_SPECS = 5;
    std::string err = upload();
    EXPECT_EQ(info::LAST_SPECS.load(), kNow - 82'800);
    EXPECT_TRUE(err.starts_with(c.log)) << err;
    EXPECT_TRUE(err.ends_with("\n")) << err;
    EXPECT_EQ(hub_.records("POST", "/os/api/agent/specs").size(), 1u);
  }
}

TEST_F(Upload, FailureEarlyInTheEpochStopsAtZero) {
  set_clock(82'799);
  hub_.on("POST", "/os/api/agent/specs", fakehub::Reply::json(503, {{"error", "down"}}));
  info::LAST_SPECS = 999;
  std::string err = upload();
  EXPECT_EQ(err, "specs: http 503: down\n");
  EXPECT_EQ(info::LAST_SPECS.load(), 0);
  ASSERT_EQ(hub_.records().size(), 1u);
  EXPECT_TRUE(hub_.records()[0].verified);

  set_clock(82'801);
  upload();
  EXPECT_EQ(info::LAST_SPECS.load(), 1);
}

TEST_F(Upload, HubUnreachable) {
  hub_.stop();
  info::LAST_SPECS = 0;
  std::string err = upload();
  EXPECT_TRUE(err.starts_with("specs: network: ")) << err;
  EXPECT_EQ(info::LAST_SPECS.load(), kNow - 82'800);
}

// Started detached on the run time, as the status dispatcher does; the mark shows it has ended.
TEST_F(Upload, RunsAsASpawnedTask) {
  hub_.on("POST", "/os/api/agent/specs", fakehub::Reply::json(500, {{"error", "busy"}}));
  info::LAST_SPECS = 0;
  rt::spawn(info::specs_upload_task(device_));
  auto until = std::chrono::steady_clock::now() + 20s;
  while (info::LAST_SPECS.load() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(info::LAST_SPECS.load(), kNow - 82'800);
  ASSERT_EQ(hub_.records().size(), 1u);
  EXPECT_TRUE(hub_.records()[0].verified);
}
