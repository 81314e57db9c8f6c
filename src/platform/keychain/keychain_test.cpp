#include "platform/keychain/keychain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/keychain/keyring_suite.h"
#include "platform/keychain/test_keyring.h"

namespace {

using testing::HasSubstr;
using testing::Not;

class KeychainTest : public keychain::KeyringSuite {};

TEST_F(KeychainTest, ValuesRoundTripByteForByte) {
  struct Case {
    const char* account;
    std::string value;
  };
  const Case cases[] = {
      {"empty", ""},
      {"plain", "s3cret"},
      {"multibyte", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x94\x91"},
      {"nul-inside", std::string("a\0b", 3)},
      {"not-utf8", "\xff\xfe"},
      {"large", std::string(20000, 'x') + "end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    auto w = keychain::write(c.account, c.value);
    ASSERT_TRUE(w) << w.error();
    auto r = keychain::read(c.account);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(**r, c.value);
  }
}

TEST_F(KeychainTest, ItemIsAGenericPasswordUnderServiceAndAccount) {
  ASSERT_TRUE(keychain::write("device", "{\"id\":\"d1\"}"));
  EXPECT_EQ(lookup("device"), "{\"id\":\"d1\"}");
  EXPECT_EQ(lookup("other"), "");

  auto ran = keychain::run_tool(
      {"secret-tool", "search", "--all", "service", "com.orvantis.agent", "account", "device"});
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_THAT(ran->out, HasSubstr("label = com.orvantis.agent: device"));
  EXPECT_THAT(ran->err, HasSubstr("attribute.service = com.orvantis.agent"));
  EXPECT_THAT(ran->err, HasSubstr("attribute.account = device"));
}

TEST_F(KeychainTest, WriteReplacesTheItem) {
  ASSERT_TRUE(keychain::write("session", "first"));
  ASSERT_TRUE(keychain::write("session", "second"));
  EXPECT_EQ(lookup("session"), "second");
  auto ran = keychain::run_tool(
      {"secret-tool", "search", "--all", "service", "com.orvantis.agent", "account", "session"});
  ASSERT_TRUE(ran) << ran.error();
  size_t items = 0;
  for (size_t at = ran->out.find("label = "); at != std::string::npos;
       at = ran->out.find("label = ", at + 1))
    ++items;
  EXPECT_EQ(items, 1u) << ran->out;
}

TEST_F(KeychainTest, MissingItemIsNotFoundAndRemoveSaysWhetherOneWasThere) {
  auto r = keychain::read("never-written");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->has_value());

  ASSERT_TRUE(keychain::write("claim", "123456"));
  ASSERT_TRUE(keychain::write("claim-other", "kept"));
  auto first = keychain::remove("claim");
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(*first);
  auto again = keychain::remove("claim");
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(*again);
  auto gone = keychain::read("claim");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  EXPECT_EQ(lookup("claim"), "");
  auto kept = keychain::read("claim-other");
  ASSERT_TRUE(kept && kept->has_value());
  EXPECT_EQ(**kept, "kept");
}

TEST_F(KeychainTest, ItemWrittenByAnotherToolIsNotOurs) {
  // secret-tool files its item without our schema: the store neither reads nor replaces it.
  auto ran = keychain::run_tool({"secret-tool", "store", "--label=foreign", "service",
                                 "com.orvantis.agent", "account", "foreign"},
                                "theirs");
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_EQ(ran->status, 0);
  auto r = keychain::read("foreign");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->has_value());
}

TEST_F(KeychainTest, LockedKeyringRefusesWritesAndReadsAsNotFound) {
  ASSERT_TRUE(keychain::write("identity", "x|y"));
  ASSERT_TRUE(ring_->lock());
  auto w = keychain::write("identity", "new");
  ASSERT_FALSE(w);
  EXPECT_THAT(w.error(), HasSubstr("keychain: "));
  EXPECT_THAT(w.error(), HasSubstr("locked"));
  auto r = keychain::read("identity");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->has_value());
  // A locked item cannot be found, so there is nothing to remove either.
  auto d = keychain::remove("identity");
  ASSERT_TRUE(d) << d.error();
  EXPECT_FALSE(*d);
}

TEST(KeychainNames, InvalidAccountNamesAreRefusedBeforeAnyCall) {
  const std::string names[] = {std::string("de\0vice", 7), "\xc3(", "\xff"};
  for (const auto& name : names) {
    EXPECT_FALSE(keychain::valid_account(name));
    auto r = keychain::read(name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid account name");
    auto w = keychain::write(name, "v");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), "invalid account name");
    auto d = keychain::remove(name);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), "invalid account name");
  }
  EXPECT_TRUE(keychain::valid_account("session#12"));
  EXPECT_TRUE(keychain::valid_account("gr\xc3\xbc\xc3\x9f"));
}

// Without a usable Secret Service every operation fails soon, with a text about the keychain.
TEST(KeychainUnavailable, EveryOperationFailsQuicklyMentioningTheKeychain) {
  auto bus_only = keychain::TestKeyring::start(keychain::TestKeyring::Mode::kNoService);
  ASSERT_TRUE(bus_only) << bus_only.error();
  const std::string bus_address = (*bus_only)->address();
  const std::string dead = "unix:path=" + ((*bus_only)->dir() + "/no-such-socket");

  struct Case {
    const char* name;
    std::string address;
  };
  const Case cases[] = {
      {"dead socket", dead},
      {"bus without a Secret Service", bus_address},
      {"unparsable address", "nonsense"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", c.address.c_str(), 1);
    const auto t0 = std::chrono::steady_clock::now();
    auto w = keychain::write("device", "v");
    auto r = keychain::read("device");
    auto d = keychain::remove("device");
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(w);
    ASSERT_FALSE(r);
    ASSERT_FALSE(d);
    for (const auto& e : {w.error(), r.error(), d.error()}) {
      EXPECT_THAT(e, HasSubstr("keychain: "));
      EXPECT_THAT(e, Not(HasSubstr("invalid account name")));
    }
    EXPECT_LT(took, std::chrono::seconds(5));
  }
  // The keyring object puts its own address back; the dead one must not outlive the test.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_address.c_str(), 1);
}

}  // namespace
