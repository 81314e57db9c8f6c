#include "diag/diag.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "logsafe/logsafe.h"
#include "platform/testhooks.h"
#include "support/files.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using nlohmann::json;

TEST(RssOf, ReadsOnlyAnUnsignedNumber) {
  const struct {
    const char* text;
    std::optional<uint64_t> want;
  } cases[] = {
      {"12345", 12345},
      {"  812\n", 812},
      {"+7", 7},
      {"0", 0},
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"12 kB", std::nullopt},
      {"++1", std::nullopt},
      {"1.5", std::nullopt},
      {"99999999999999999999999", std::nullopt},  // past 64 bits
  };
  for (const auto& c : cases) EXPECT_EQ(diag::rss_of(c.text), c.want) << c.text;
}

class Diag : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KOR_DATA_DIR", dir_.path.c_str(), 1);
    manager_ = std::make_shared<modules::Manager>();
  }
  void TearDown() override {
    unsetenv("KOR_DATA_DIR");
    unsetenv("KOR_TEST_CLOCK");
  }
  void clock(int64_t t) {
    testsupport::spit(dir_.path / "clock", std::to_string(t));
    setenv("KOR_TEST_CLOCK", (dir_.path / "clock").c_str(), 1);
  }

  testsupport::TempDir dir_;
  std::shared_ptr<modules::Manager> manager_;
};

TEST_F(Diag, TheSnapshotOfAFreshAgent) {
  const std::string path = diag::write_diag(std::nullopt, *manager_);
  const std::string text = testsupport::slurp(path);
  json j = json::parse(text);
  EXPECT_EQ(j["arch"], "aarch64");
  EXPECT_EQ(j["os"], "macos");
  EXPECT_EQ(j["core_pid"], ::getpid());
  ASSERT_TRUE(j["core_rss_kb"].is_number_unsigned()) << text;  // the real ps
  EXPECT_GT(j["core_rss_kb"].get<uint64_t>(), 0u);
  EXPECT_TRUE(j["signed_in_as"].is_null());
  EXPECT_EQ(j["modules"], json::array());
  EXPECT_EQ(j["recent_errors"], json::array());
  EXPECT_EQ(fs::path(path).parent_path(), dir_.path / "diagnostics");
  // Pretty-printed with two spaces, keys in alphabetical order.
  EXPECT_TRUE(text.starts_with("{\n  \"arch\": \"aarch64\",\n  \"core_pid\": ")) << text;
  EXPECT_LT(text.find("\"core_pid\""), text.find("\"core_rss_kb\""));
  EXPECT_LT(text.find("\"recent_errors\""), text.find("\"signed_in_as\""));
}

TEST_F(Diag, ModulesErrorsAndSecrets) {
  const std::string secret = "zT4-diag-secret-91qv";
  logsafe::add_secret(secret);
  manager_->err_line("check-out: http 500: oops");
  fs::create_directories(dir_.path / "modules/notes/1.2.0");
  ASSERT_TRUE(modules::Manager::set_ptr(dir_.path / "modules", "notes", "current", "1.2.0"));
  json j =
      json::parse(testsupport::slurp(diag::write_diag("ana@orvantis.com " + secret, *manager_)));
  EXPECT_EQ(j["modules"], json::parse(R"([{"id":"notes","running":false,"version":"1.2.0"}])"));
  EXPECT_EQ(j["recent_errors"], json::array({"check-out: http 500: oops"}));
  EXPECT_EQ(j["signed_in_as"], "ana@orvantis.com <redacted>");
}

TEST_F(Diag, OneFilePerSecond) {
  if (!testhooks::enabled()) GTEST_SKIP() << "needs the clock seam";
  clock(1'800'000'000);
  const std::string first = diag::write_diag("a", *manager_);
  EXPECT_EQ(fs::path(first).filename(), "diag-1800000000.json");
  EXPECT_EQ(diag::write_diag("b", *manager_), first);  // the same second: replaced
  EXPECT_EQ(json::parse(testsupport::slurp(first))["signed_in_as"], "b");
  clock(1'800'000'002);
  const std::string second = diag::write_diag("c", *manager_);
  EXPECT_NE(second, first);
  EXPECT_TRUE(fs::exists(first));
  EXPECT_TRUE(fs::exists(second));
}

TEST_F(Diag, AnUnwritableFolderLeavesNoSnapshot) {
  testsupport::spit(dir_.path / "diagnostics", "a file in the folder's place");
  const std::string path = diag::write_diag(std::nullopt, *manager_);
  EXPECT_EQ(fs::path(path).parent_path(), dir_.path / "diagnostics");
  EXPECT_FALSE(fs::is_regular_file(path));
}
