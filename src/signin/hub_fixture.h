// Test support: a controller against the test hub over real TLS on 127.0.0.1, with the hub's
// sign-in endpoints and its phone, a data folder and secure store of its own, and the clock on
// the test seam (the hub reads the same clock, so signatures stay fresh when time is moved).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fakehub/agent.h"
#include "fakehub/fakehub.h"
#include "hub/device.h"
#include "modules/modules.h"
#include "platform/testhooks.h"
#include "signin/signin.h"
#include "store/store.h"

namespace signin_test {

using namespace std::chrono_literals;

inline constexpr int64_t kNow = 1893456000;  // 2030-01-01T00:00:00Z

class HubFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testhooks::enabled()) GTEST_SKIP() << "needs the development test seams";
    std::string tmpl = (std::filesystem::temp_directory_path() / "signin-hub-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    setenv("KOR_STORE_FILE", (dir_ / "store").c_str(), 1);
    setenv("KOR_DATA_DIR", (dir_ / "data").c_str(), 1);
    setenv("KOR_TEST_CLOCK", (dir_ / "clock").c_str(), 1);
    set_now(kNow);
    hub_.set_clock([this] { return now_.load(); });
    ASSERT_TRUE(hub_.start());
    setenv("KOR_TEST_CA", hub_.ca_path().c_str(), 1);
    setenv("KOR_TEST_RESOLVE", hub_.pin().c_str(), 1);
    agent_ = std::make_unique<fakehub::Agent>(hub_);

    hub::forget_device();
    signin::PERSON_ID.set(std::nullopt);
    signin::COMPANY_KNOWN.set(std::nullopt);
    signin::ON_REVOKED.set(std::nullopt);
    modules::IDENTITY_OK = false;
    signin::forget_beacon_query();
    cfg_.hub_origin = hub_.origin();
    cfg_.tenant = "acme";
    cfg_.shell = true;
  }

  void TearDown() override {
    ctl_.reset();
    agent_.reset();
    hub_.stop();
    hub::forget_device();
    for (const char* v :
         {"KOR_STORE_FILE", "KOR_DATA_DIR", "KOR_TEST_CLOCK", "KOR_TEST_CA", "KOR_TEST_RESOLVE"})
      unsetenv(v);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void set_now(int64_t t) {
    now_ = t;
    std::ofstream(dir_ / ".clock") << t;
    std::filesystem::rename(dir_ / ".clock", dir_ / "clock");
  }

  // A controller with short waits: the check-in polls and the refusal pause take 5 ms.
  signin::Ctl& make(std::optional<signin::Session> session = std::nullopt,
                    std::string mode = "qr") {
    signin::Hooks hooks;
    hooks.on_view_change = [this] { ++changes_; };
    hooks.on_hub_status = [this](const hub::Device&, const nlohmann::json& reply) {
      if (rt::on_io_thread()) ++hooks_on_io_;
      std::lock_guard lock(mu_);
      statuses_.push_back(reply);
    };
    hooks.on_device_known = [this](const hub::Device& d) {
      std::lock_guard lock(mu_);
      known_.push_back(d.id);
    };
    ctl_ = std::make_shared<signin::Ctl>(std::move(hooks), cfg_, std::move(session), "0.2.17",
                                         "offline", std::move(mode));
    ctl_->pace.set(signin::Pace{20ms, 20ms, 5ms, 5ms});
    return *ctl_;
  }

  // A device the hub knows, stored as this PC's.
  hub::Device enrol(const std::string& id = "dev-1") {
    auto key = hub_.add_new_device(id);
    hub::Device d{id, hub_.origin(), "acme", "Ana Lima", key.seed};
    EXPECT_TRUE(hub::put_device(d));
    return d;
  }

  void tick() { rt::block_on(ctl_->tick()); }
  void unenrolled() { rt::block_on(ctl_->unenrolled()); }
  // A pass on a thread of its own, for tests that act while it runs.
  std::future<void> tick_async() {
    return std::async(std::launch::async, [c = ctl_] { rt::block_on(c->tick()); });
  }
  bool wait_phase(std::string_view phase, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (ctl_->view().phase == phase) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  std::string phase() const { return ctl_->view().phase; }
  std::string message() const { return ctl_->view().message; }
  size_t count(const std::string& method, const std::string& path) const {
    return hub_.records(method, path).size();
  }
  std::vector<nlohmann::json> statuses() {
    std::lock_guard lock(mu_);
    return statuses_;
  }
  std::vector<std::string> known() {
    std::lock_guard lock(mu_);
    return known_;
  }

  // Open to the tables of the tests, which set up cases through the fixture.
 public:
  std::filesystem::path dir_;
  std::atomic<int64_t> now_{kNow};
  fakehub::Hub hub_{fakehub::Options{.keep_alive = std::chrono::seconds(1)}};
  std::unique_ptr<fakehub::Agent> agent_;
  settings::Settings cfg_;
  std::shared_ptr<signin::Ctl> ctl_;
  std::mutex mu_;
  std::vector<nlohmann::json> statuses_;
  std::vector<std::string> known_;
  std::atomic<int> changes_{0};      // calls of the view-change hook
  std::atomic<int> hooks_on_io_{0};  // calls of the status hook on an io thread
};

}  // namespace signin_test
