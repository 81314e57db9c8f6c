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

TEST(LockScreen, IsNotAvailableHere) {
  auto r = posture::lock_screen();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "not available in this build");
}
