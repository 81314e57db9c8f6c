// The IT-admin readers against their rules read on their own: the account-and-password payload
// of the root side's it-admin step, and the name and password checks of its pw-reset step.
//
// Input: the whole text is the payload; it is also split at its first line feed into a user
// name and a password, as the password reset reads it.
#include <algorithm>
#include <string>

#include "check.h"
#include "itadmin/itadmin.h"

namespace {

constexpr std::string_view kWs = " \t\r\n\f\v";

std::string_view trimmed(std::string_view t) {
  while (!t.empty() && kWs.find(t.front()) != std::string_view::npos) t.remove_prefix(1);
  while (!t.empty() && kWs.find(t.back()) != std::string_view::npos) t.remove_suffix(1);
  return t;
}

bool alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_reserved(std::string_view name, std::string_view last) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  for (std::string_view r : {"administrator", "guest", "defaultaccount", "wdagutilityaccount"})
    if (lower == r) return true;
  return lower == last;
}

bool account_rule(std::string_view n) {
  return n.size() >= 3 && n.size() <= 20 &&
         std::all_of(n.begin(), n.end(), [](char c) { return alnum(c) || c == '-' || c == '_'; }) &&
         !is_reserved(n, "system");
}

bool user_rule(std::string_view n) {
  if (n.empty() || n.size() > 20) return false;
  for (char c : n)
    if (!alnum(c) && std::string_view(" -._").find(c) == std::string_view::npos) return false;
  for (char c : {n.front(), n.back()})
    if (c == ' ' || c == '.') return false;
  return !is_reserved(n, "orvantis");
}

bool password_rule(std::string_view p) {
  return p.size() >= 24 && p.size() <= 64 && std::all_of(p.begin(), p.end(), [](char c) {
           return alnum(c) || std::string_view("!@#%^*_-+=?").find(c) != std::string_view::npos;
         });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::text_of(data, size);

  // The payload.
  const std::string_view t = trimmed(text);
  const size_t lf = t.find('\n');
  const auto got = itadmin::parse_it(text);
  if (lf == std::string_view::npos) {
    FUZZ_CHECK(!got);
  } else {
    const std::string_view account = trimmed(t.substr(0, lf));
    const std::string_view password = trimmed(t.substr(lf + 1));
    const bool ok = account_rule(account) && password_rule(password);
    FUZZ_CHECK(got.has_value() == ok);
    if (got) {
      FUZZ_CHECK(got->account == account && got->password == password);
      // What was read is written back as "{}\n{}" and read the same.
      FUZZ_CHECK(itadmin::parse_it(got->account + "\n" + got->password) == got);
    }
  }

  // The checks on their own, on the whole text and on its two halves.
  const size_t first = text.find('\n');
  const std::string_view head = text.substr(0, first);
  const std::string_view tail =
      first == std::string_view::npos ? std::string_view() : text.substr(first + 1);
  for (std::string_view s : {text, head, tail}) {
    FUZZ_CHECK(itadmin::valid_account(s) == account_rule(s));
    FUZZ_CHECK(itadmin::valid_user(s) == user_rule(s));
    FUZZ_CHECK(itadmin::valid_password(s) == password_rule(s));
  }
  return 0;
}
