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

TEST(Policy, ReadsTheControls) {
  using onedoor::Level;
  struct Case {
    const char* profile;  // nullptr: no policy object
    bool personal;
    onedoor::Policy want;
  } cases[] = {
      {nullptr, false, {Level::L1, true, true, false}},
      {nullptr, true, {Level::L1, false, true, false}},
      {R"({"controls":{"level":"OFF"}})", false, {Level::Off, true, true, false}},
      {R"({"controls":{"level":"Level0"}})", false, {Level::Off, true, true, false}},
      {R"({"controls":{"level":"0"}})", false, {Level::Off, true, true, false}},
      {R"({"controls":{"level":"l2"}})", false, {Level::L2, true, true, false}},
      {R"({"controls":{"level":"level2"}})", false, {Level::L2, true, true, false}},
      {R"({"controls":{"level":"level3"}})", false, {Level::L1, true, true, false}},
      {R"({"controls":{"level":0}})", false, {Level::Off, true, true, false}},
      {R"({"controls":{"level":2}})", false, {Level::L2, true, true, false}},
      {R"({"controls":{"level":-2}})", false, {Level::L1, true, true, false}},
      {R"({"controls":{"level":2.0}})", false, {Level::L1, true, true, false}},
      {R"({"controls":{"level":null}})", false, {Level::L1, true, true, false}},
      {R"({"controls":{"monitor":{"afterCheckout":"STOP"}}})",
       false,
       {Level::L1, false, true, false}},
      {R"({"controls":{"monitor":{"afterCheckout":"keep"}}})",
       true,
       {Level::L1, true, true, false}},
      {R"({"controls":{"monitor":{"afterCheckout":false}}})",
       true,
       {Level::L1, false, true, false}},
      {R"({"controls":{"closeProfiles":false,"chromeEnroll":true}})",
       false,
       {Level::L1, true, false, true}},
      {R"({"controls":{"closeProfiles":0,"chromeEnroll":"true"}})",
       false,
       {Level::L1, true, true, false}},
      {R"({"controls":[]})", false, {Level::L1, true, true, false}},
      {R"({"chromeEnroll":true})", false, {Level::L1, true, true, false}},
  };
  for (const auto& c : cases) {
    std::optional<nlohmann::json> profile;
    if (c.profile) profile = nlohmann::json::parse(c.profile);
    EXPECT_EQ(onedoor::policy_of(profile, c.personal), c.want)
        << (c.profile ? c.profile : "(none)") << " personal " << c.personal;
  }

  onedoor::PROFILE.set(nlohmann::json::parse(R"({"controls":{"level":2,"chromeEnroll":true}})"));
  onedoor::PERSONAL = true;
  EXPECT_EQ(onedoor::policy(), (onedoor::Policy{Level::L2, false, true, true}));
  onedoor::PERSONAL = false;
  onedoor::PROFILE.set(std::nullopt);
  EXPECT_EQ(onedoor::level_name(Level::Off), "Off");
  EXPECT_EQ(onedoor::level_name(Level::L2), "L2");
}
