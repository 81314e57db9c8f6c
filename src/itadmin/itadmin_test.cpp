#include <gtest/gtest.h>

#include <string>

#include "itadmin/itadmin.h"

using itadmin::ItAccount;

namespace {

struct Case {
  std::string text;
  bool want;
};

// A password of 24 bytes from the whole alphabet, and one of the longest length.
const std::string kPw24 = "Ab3!@#%^*_-+=?xyzXYZ0189";
const std::string kPw64(64, 'k');

}  // namespace

TEST(ItAdmin, AccountNames) {
  const Case cases[] = {
      {"it-admin_01", true},
      {"abc", true},
      {std::string(20, 'a'), true},
      {"ab", false},
      {std::string(21, 'a'), false},
      {"", false},
      {"Administrator", false},
      {"SYSTEM", false},
      {"guest", false},
      {"DefaultAccount", false},
      {"WDAGUtilityAccount", false},
      {"orvantis", true},  // reserved only for password resets
      {"it admin", false},
      {"it.admin", false},
      {"it-admin\n", false},
      {"adm\xc3\xa9n", false},
      {std::string("it\0admin", 8), false},
  };
  for (const auto& c : cases) EXPECT_EQ(itadmin::valid_account(c.text), c.want) << c.text;
}

TEST(ItAdmin, UserNames) {
  const Case cases[] = {
      {"Anna Berg", true},
      {"anna.berg", true},
      {"a", true},
      {"anna_berg-2", true},
      {std::string(20, 'u'), true},
      {"system", true},  // refused as an IT account, fine as a user
      {"", false},
      {std::string(21, 'u'), false},
      {" anna", false},
      {"anna ", false},
      {".anna", false},
      {"anna.", false},
      {"Guest", false},
      {"ORVANTIS", false},
      {"administrator", false},
      {"defaultaccount", false},
      {"wdagutilityaccount", false},
      {"anna\tberg", false},
      {"anna/berg", false},
      {"\xc3\x85sa", false},
  };
  for (const auto& c : cases) EXPECT_EQ(itadmin::valid_user(c.text), c.want) << c.text;
}

TEST(ItAdmin, Passwords) {
  const Case cases[] = {
      {kPw24, true},
      {kPw64, true},
      {std::string(23, 'k'), false},
      {std::string(65, 'k'), false},
      {"", false},
      {kPw24 + " ", false},
      {kPw24 + "$", false},
      {kPw24 + "&", false},
      {kPw24 + "~", false},
      {kPw24 + "\n", false},
      {kPw24 + ".", false},
      {kPw24.substr(0, 22) + "\xc3\xa9", false},  // 24 bytes, one of them outside ASCII
      {std::string(30, 'k') + std::string(1, '\0'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(itadmin::valid_password(c.text), c.want) << c.text;
}

TEST(ItAdmin, ParsesAccountAndPassword) {
  EXPECT_EQ(itadmin::parse_it("it-admin\n" + kPw24), (ItAccount{"it-admin", kPw24}));
  // White space around the payload and around each part is dropped.
  EXPECT_EQ(itadmin::parse_it("\n\n  it-admin \r\n\t" + kPw64 + "  \n\n"),
            (ItAccount{"it-admin", kPw64}));

  const std::string refused[] = {
      "it-admin " + kPw24,              // no line feed
      "it-admin\n" + kPw24 + "\nmore",  // three lines: the password holds a line feed
      "it-admin\n\n" + kPw24 + "\nx",
      "system\n" + kPw24,                  // reserved account
      "ab\n" + kPw24,                      // account too short
      "it-admin\n" + kPw24.substr(0, 23),  // password too short
      "it-admin\n" + kPw24 + "$",          // password outside the alphabet
      "\n" + kPw24,                        // no account
      "it-admin\n",                        // no password
      "",
  };
  for (const auto& t : refused) EXPECT_FALSE(itadmin::parse_it(t).has_value()) << t;
}
