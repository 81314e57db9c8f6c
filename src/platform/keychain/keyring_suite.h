// A GoogleTest suite whose tests share one private keyring: started before the first test,
// stopped after the last; a test fails at once when the keyring could not start.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/keychain/test_keyring.h"

namespace keychain {

class KeyringSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto k = TestKeyring::start();
    if (k)
      ring_ = std::move(*k);
    else
      start_error_ = k.error();
  }
  static void TearDownTestSuite() { ring_.reset(); }
  void SetUp() override { ASSERT_TRUE(ring_) << start_error_; }

  // The item as the desktop's own tool sees it; empty when there is none.
  static std::string lookup(const std::string& account) {
    auto ran =
        run_tool({"secret-tool", "lookup", "service", "com.orvantis.agent", "account", account});
    EXPECT_TRUE(ran) << ran.error();
    return ran ? ran->out : std::string();
  }

  static inline std::unique_ptr<TestKeyring> ring_;
  static inline std::string start_error_;
};

}  // namespace keychain
