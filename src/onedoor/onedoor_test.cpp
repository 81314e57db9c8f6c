#include <gtest/gtest.h>

#include "onedoor/onedoor.h"

TEST(Ownership, FollowsTheHubsWord) {
  struct Case {
    bool known_before;
    bool personal_before;
    std::optional<std::string> ownership;
    bool known;
    bool personal;
  } cases[] = {
      {false, false, "company", true, false},
      {true, true, "personal", false, true},
      {true, false, "Company", false, false},  // the comparison keeps case
      {true, true, "shared", false, false},
      {true, true, std::nullopt, true, false},  // nothing leaves the company flag
      {false, true, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    onedoor::COMPANY_KNOWN = c.known_before;
    onedoor::PERSONAL = c.personal_before;
    onedoor::set_ownership(c.ownership);
    EXPECT_EQ(onedoor::COMPANY_KNOWN.load(), c.known) << c.ownership.value_or("(nothing)");
    EXPECT_EQ(onedoor::PERSONAL.load(), c.personal) << c.ownership.value_or("(nothing)");
  }
  onedoor::COMPANY_KNOWN = false;
  onedoor::PERSONAL = false;
}
