#include <gtest/gtest.h>

#include "posture/posture.h"

TEST(EpochOf, ReadsTheHubsTimes) {
  constexpr int64_t k0800 = 1735718400;  // 2025-01-01 08:00:00 UTC
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  } cases[] = {
      {"2025-01-01T10:00:00+02:00", k0800},
      {"2025-01-01T10:00:00.123+02:00", k0800},
      {"2025-01-01 10:00:00+0200", k0800},
      {"2025-01-01T06:30:00-01:30", k0800},
      {"2025-01-01T10:00:00Z", k0800 + 7200},
      {"2025-01-01T10:00:00", k0800 + 7200},
      {"2025-01-01T10:00:00+02", k0800},            // hours only
      {"2025-01-01T10:00:00+xx:00", k0800 + 7200},  // an unreadable part counts 0
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", -1},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"2000-03-01T00:00:00Z", 951868800},
      {"+970-01-01T00:00:00Z", -31556908800},
      {"2025-13-01T00:00:00Z", 1767225600},  // ranges are not checked: month 13 is next January
      {"2025-01-0xT10:00:00Z", std::nullopt},
      {"2025-01-01T1a:00:00Z", std::nullopt},
      {"20a5-01-01T10:00:00Z", std::nullopt},
      {"2025-01-01T10:00:0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(posture::epoch_of(c.text), c.want) << c.text;
}

// The readers of the tools' outputs, as the tools print them on a Mac.
TEST(Readers, Encrypted) {
  struct Case {
    std::string out;
    std::optional<bool> want;
  } cases[] = {
      {"FileVault is On.", true},
      {"FileVault is Off.", false},
      {"FileVault is Off, but will be enabled after the next restart.", false},
      {"FileVault is On.\nFileVault master keychain appears to be installed.", true},
      {"filevault IS on", true},
      {"Error: Unable to retrieve FileVault status (-69808).", std::nullopt},
      {"FileVault is", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(posture::encrypted_of(c.out), c.want) << c.out;
}

TEST(Readers, Gatekeeper) {
  struct Case {
    std::string out;
    std::optional<bool> want;
  } cases[] = {
      {"assessments enabled", true},
      {"assessments disabled", false},
      {"Assessments Enabled\n", true},
      {"ASSESSMENTS DISABLED", false},
      {"spctl: unrecognized option `--stat'", std::nullopt},
      {"assessments", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(posture::gatekeeper_of(c.out), c.want) << c.out;
}

TEST(Readers, Xprotect) {
  struct Case {
    std::string out;
    std::optional<std::string> want;
  } cases[] = {
      {"5286", "5286"},
      {"5286\n", "5286"},
      {"2.3.4-abcdefghijklmnopqrstuvwxyz", "2.3.4-abcdefghijklmn"},  // 30 allowed: the first 20
      {"v 1_2/3 (b\xC3\xBC)", "v123b"},
      {"12345678901234567890123", "12345678901234567890"},
      {"!!! ___", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(posture::xprotect_of(c.out), c.want) << c.out;
}

TEST(Readers, LastUpdate) {
  struct Case {
    std::string out;
    std::optional<std::string> want;
  } cases[] = {
      {"2025-03-04 10:11:12 +0000", "2025-03-04"},
      {"  2025-03-04\n", "2025-03-04"},
      {"2025-03-04", "2025-03-04"},
      {"9999-99-99junk", "9999-99-99"},  // the form only, not the date, is checked
      {"Mar 4, 2025 at 10:11:12", std::nullopt},
      {"2025-3-04 10:11:12", std::nullopt},
      {"2025/03/04", std::nullopt},
      {"2025-03-0", std::nullopt},
      {"+025-03-04", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(posture::last_update_of(c.out), c.want) << c.out;
}
