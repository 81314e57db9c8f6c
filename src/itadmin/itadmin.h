// Rules for the local account data that the root side accepts: the hidden IT administrator
// account, an existing user whose password is reset, their passwords, and the text that carries
// an account name together with its password. Pure checks, no system access.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace itadmin {

// An IT account and its password, as read from an account-and-password payload.
struct ItAccount {
  std::string account;
  std::string password;

  bool operator==(const ItAccount&) const = default;
};

// True for an IT account name of 3 to 20 bytes, each an ASCII letter, digit, "-" or "_", that is
// not (letter case ignored) administrator, guest, defaultaccount, wdagutilityaccount or system.
bool valid_account(std::string_view name);

// True for an existing user's name of 1 to 20 bytes, each an ASCII letter, digit, space, "-", "."
// or "_", neither beginning nor ending with a space or ".", that is not (letter case ignored)
// administrator, guest, defaultaccount, wdagutilityaccount or orvantis.
bool valid_user(std::string_view name);

// True for a password of 24 to 64 bytes, each an ASCII letter, digit or one of "!@#%^*_-+=?".
bool valid_password(std::string_view password);

// Reads "account\npassword": the payload and each part are trimmed of white space, the parts
// split at the first line feed. Nothing unless the account passes valid_account and the password
// valid_password (a further line feed stays in the password and fails it).
std::optional<ItAccount> parse_it(std::string_view payload);

}  // namespace itadmin
