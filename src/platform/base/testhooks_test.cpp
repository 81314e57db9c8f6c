// Runs in every build: a development build honours the seams, a release build must ignore
// them even when every variable is set.
#include "platform/testhooks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/base/base.h"

namespace {

struct Seams : ::testing::Test {
  std::filesystem::path dir;
  void SetUp() override {
    char tmpl[] = "/tmp/kor-hooks-XXXXXX";
    dir = mkdtemp(tmpl);
    std::ofstream(dir / "clock") << " 1234567 \n";
    setenv("KOR_TEST_CLOCK", (dir / "clock").c_str(), 1);
    setenv("KOR_TEST_ROOT", "/fake/root", 1);
    setenv("KOR_TEST_CA", "/fake/ca.pem", 1);
    setenv("KOR_TEST_RESOLVE",
           "team.orvantis.com:443:127.0.0.1,evil.com:443:10.0.0.1,v6.orvantis.com:8443:[::1],"
           "bad:99999:127.0.0.1,junk",
           1);
    setenv("KOR_TEST_PROXY", "127.0.0.1:3128", 1);
  }
  void TearDown() override {
    for (const char* v :
         {"KOR_TEST_CLOCK", "KOR_TEST_ROOT", "KOR_TEST_CA", "KOR_TEST_RESOLVE", "KOR_TEST_PROXY"})
      unsetenv(v);
    std::filesystem::remove_all(dir);
  }
};

}  // namespace

TEST_F(Seams, FollowTheBuild) {
  if (testhooks::enabled()) {
    EXPECT_EQ(base::secs(), 1234567);
    EXPECT_EQ(testhooks::sys_path("/usr/bin/osascript"), "/fake/root/usr/bin/osascript");
    EXPECT_EQ(testhooks::extra_ca(), "/fake/ca.pem");
    auto pins = testhooks::resolve_pins();
    ASSERT_EQ(pins.size(), 2u);  // the private address and the malformed entries are refused
    EXPECT_EQ(pins[0].host, "team.orvantis.com");
    EXPECT_EQ(pins[0].port, 443);
    EXPECT_EQ(pins[0].address, "127.0.0.1");
    EXPECT_EQ(pins[1].address, "::1");
    auto proxy = testhooks::proxy();
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxy->address, "127.0.0.1");
    EXPECT_EQ(proxy->port, 3128);
  } else {
    EXPECT_GT(base::secs(), 1700000000);
    EXPECT_EQ(testhooks::sys_path("/usr/bin/osascript"), "/usr/bin/osascript");
    EXPECT_EQ(testhooks::extra_ca(), std::nullopt);
    EXPECT_TRUE(testhooks::resolve_pins().empty());
    EXPECT_FALSE(testhooks::proxy());
  }
}

TEST_F(Seams, ProxyIsALoopbackAddressAndAPortOrNothing) {
  if (!testhooks::enabled()) GTEST_SKIP() << "needs the development test seams";
  struct Case {
    const char* value;
    const char* address;  // null: ignored
    uint16_t port;
  } cases[] = {
      {"127.0.0.1:3128", "127.0.0.1", 3128},
      {"127.0.0.2:1", "127.0.0.2", 1},
      {"[::1]:65535", "::1", 65535},
      {"10.0.0.1:3128", nullptr, 0},
      {"192.168.1.1:80", nullptr, 0},
      {"localhost:3128", nullptr, 0},
      {"proxy.example.com:3128", nullptr, 0},
      {"127.0.0.1", nullptr, 0},
      {"127.0.0.1:", nullptr, 0},
      {"127.0.0.1:0", nullptr, 0},
      {"127.0.0.1:65536", nullptr, 0},
      {"127.0.0.1:-1", nullptr, 0},
      {"127.0.0.1:80x", nullptr, 0},
      {"127.1:80", nullptr, 0},
      {"::1:80", nullptr, 0},
      {"[127.0.0.1]:80", nullptr, 0},
      {"[::2]:80", nullptr, 0},
      {"http://127.0.0.1:80", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    setenv("KOR_TEST_PROXY", c.value, 1);
    auto p = testhooks::proxy();
    ASSERT_EQ(p.has_value(), c.address != nullptr);
    if (!p) continue;
    EXPECT_EQ(p->address, c.address);
    EXPECT_EQ(p->port, c.port);
  }
  unsetenv("KOR_TEST_PROXY");
  EXPECT_FALSE(testhooks::proxy());
}

TEST_F(Seams, UnreadableClockFileFallsBackToTheSystemClock) {
  setenv("KOR_TEST_CLOCK", (dir / "missing").c_str(), 1);
  EXPECT_GT(base::secs(), 1700000000);
  std::ofstream(dir / "clock", std::ios::trunc) << "12abc";
  setenv("KOR_TEST_CLOCK", (dir / "clock").c_str(), 1);
  EXPECT_GT(base::secs(), 1700000000);
}

TEST(Base, Utf8LossyReplacesEachBadSequence) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                              // truncated three-byte sequence
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::utf8_lossy(c.in), c.out) << c.in;
}
