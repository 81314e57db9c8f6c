#include <gtest/gtest.h>

#include "companysetup/companysetup.h"

using companysetup::Facts;

TEST(Plan, StepsFollowTheFacts) {
  struct Case {
    Facts facts;
    std::vector<std::pair<std::string, std::string>> steps;  // id, text
  } cases[] = {
      {{}, {}},
      {{.rename = "MAC-042"}, {{"rename", "Name this PC MAC-042"}}},
      {{.rename = "MAC-042",
        .lockmsg = "Property of Example",
        .install_chrome = true,
        .connect_chrome = true},
       {{"rename", "Name this PC MAC-042"},
        {"lockmsg", "Show the company wallpaper and lock-screen message"},
        {"chrome", "Install Work Chrome (Google's own installer) and connect it to the company"}}},
      {{.install_chrome = true}, {{"chrome", "Install Work Chrome (Google's own installer)"}}},
      {{.connect_chrome = true}, {{"chrome", "Connect Work Chrome to the company"}}},
      {{.lockmsg = ""}, {{"lockmsg", "Show the company wallpaper and lock-screen message"}}},
  };
  for (const auto& c : cases) {
    auto got = companysetup::plan(c.facts);
    ASSERT_EQ(got.size(), c.steps.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].id, c.steps[i].first);
      EXPECT_EQ(got[i].text, c.steps[i].second);
      EXPECT_EQ(got[i].state, "todo");
      EXPECT_EQ(got[i].note, "");
    }
  }
}

TEST(View, DefaultUntilStored) {
  companysetup::VIEW.set(std::nullopt);
  EXPECT_EQ(companysetup::view(), companysetup::CView{});
  EXPECT_EQ(companysetup::view().phase, "idle");
  companysetup::CView offer;
  offer.phase = "offer";
  offer.pc = "mac";
  companysetup::VIEW.set(offer);
  EXPECT_EQ(companysetup::view(), offer);
  companysetup::VIEW.set(std::nullopt);
}
