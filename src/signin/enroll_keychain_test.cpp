// One enrolment into the real Secret Service: a private keyring daemon on a private session bus,
// the record read back with the desktop's own tool.
#include <gtest/gtest.h>

#include "hub/enroll.h"
#include "hub_fixture.h"
#include "platform/keychain/test_keyring.h"
#include "signin/enroll.h"

namespace {

class EnrollKeychain : public signin_test::HubFixture {
 protected:
  void SetUp() override {
    HubFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto ring = keychain::TestKeyring::start();
    ASSERT_TRUE(ring) << ring.error();
    ring_ = std::move(*ring);
    unsetenv("KOR_STORE_FILE");
    make();
  }
  void TearDown() override {
    if (ring_) {
      hub::forget_device();
      store::del("device");
    }
    HubFixture::TearDown();
    ring_.reset();
  }
  static std::string lookup(const std::string& account) {
    auto ran = keychain::run_tool(
        {"secret-tool", "lookup", "service", "com.orvantis.agent", "account", account});
    EXPECT_TRUE(ran) << ran.error();
    return ran ? ran->out : std::string();
  }

  std::unique_ptr<keychain::TestKeyring> ring_;
};

}  // namespace

TEST_F(EnrollKeychain, TheDeviceRecordIsAKeychainItem) {
  agent_->invites().add("acme", "INVITE-1234", fakehub::Invites::State::Valid, "Bea Souza");
  EXPECT_EQ(rt::block_on(signin::enroll_code_command(ctl_, cfg_.hub_origin, "acme", "INVITE-1234")),
            "");
  auto device = hub::parse_device(lookup("device"));
  ASSERT_TRUE(device) << lookup("device");
  EXPECT_EQ(device->id, "enrolled-1");
  EXPECT_EQ(device->person, "Bea Souza");
  EXPECT_EQ(device->origin, hub_.origin());
  EXPECT_EQ(lookup(std::string(hub::kProbeKey)), "");
  // The record read from the keychain signs: the hub verifies a poll made with it.
  auto polled = rt::block_on(hub::call(*device, "/os/api/agent/status?approval=1"));
  ASSERT_TRUE(polled) << polled.error().display();
}
