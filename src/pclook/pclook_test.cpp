#include <gtest/gtest.h>

#include <string>

#include "pclook/pclook.h"

TEST(LockMessage, CharactersAndControls) {
  // 300 characters of two bytes each: the limit counts characters, not bytes.
  std::string umlauts;
  for (int i = 0; i < 300; ++i) umlauts += "\xc3\xa4";
  const struct {
    std::string text;
    bool want;
  } cases[] = {
      {"Property of ACME. Call 555-0100 if found.", true},
      {"x", true},
      {" ", true},
      {std::string(300, 'm'), true},
      {umlauts, true},
      {"Gr\xc3\xbc\xc3\x9f"
       "e \xe2\x82\xac \xf0\x9f\x94\x92",
       true},
      {"\xc2\xa0no-break space", true},  // U+00A0 is the first character past the controls
      {"", false},
      {std::string(301, 'm'), false},
      {umlauts + "x", false},
      {"first line\nsecond line", false},
      {"tab\there", false},
      {"carriage\rreturn", false},
      {std::string("nul\0byte", 8), false},
      {"\x1f", false},
      {"delete\x7f", false},
      {"c1 \xc2\x80", false},  // U+0080
      {"c1 \xc2\x9f", false},  // U+009F
      {"bad \xc3", false},     // cut sequence
      {"bad \xff", false},
      {"overlong \xc0\xaf", false},
      {"surrogate \xed\xa0\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(pclook::valid_lock_message(c.text), c.want) << c.text;
}
