/*
 * Runs chrome_named over a table of replies: both list places, both entry forms, and near misses
 * that must give false.
 */
#include <gtest/gtest.h>

#include "chrome/chrome.h"

using nlohmann::json;

TEST(ChromeNamed, ReadsTheModuleList) {
  struct Case {
    const char* reply;
    bool want;
  } cases[] = {
      {R"({"modules":{"want":["chrome"]}})", true},
      {R"({"modules":[{"id":"work_chrome"}]})", true},
      {R"({"modules":["sync","workchrome"]})", true},
      {R"({"modules":{"want":"chrome"}})", false},  // want must be an array
      {R"({"modules":{"want":["Chrome","chromium"]}})", false},
      {R"({"modules":{"want":[{"id":1},{"name":"chrome"}]}})", false},
      {R"({"modules":{"chrome":true}})", false},
      {R"({"modules":"chrome"})", false},
      {R"({})", false},
      {R"([])", false},
      {R"(null)", false},
  };
  // The raw reply is printed with a mismatch, and EXPECT_EQ lets the remaining rows still run.
  for (const auto& c : cases)
    EXPECT_EQ(chrome::chrome_named(json::parse(c.reply)), c.want) << c.reply;
}
