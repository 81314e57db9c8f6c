#include "itadmin/itadmin.h"

#include <algorithm>
#include <array>

#include "platform/base/base.h"

namespace itadmin {

namespace {

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

template <size_t N>
bool reserved(std::string_view name, const std::array<std::string_view, N>& names) {
  std::string lower = ascii_lower(name);
  return std::find(names.begin(), names.end(), lower) != names.end();
}

constexpr std::array<std::string_view, 5> kReservedAccounts = {
    "administrator", "guest", "defaultaccount", "wdagutilityaccount", "system"};
constexpr std::array<std::string_view, 5> kReservedUsers = {
    "administrator", "guest", "defaultaccount", "wdagutilityaccount", "orvantis"};
constexpr std::string_view kPasswordMarks = "!@#%^*_-+=?";

}  // namespace

bool valid_account(std::string_view name) {
  if (name.size() < 3 || name.size() > 20) return false;
  for (char c : name)
    if (!ascii_alnum(c) && c != '-' && c != '_') return false;
  return !reserved(name, kReservedAccounts);
}

bool valid_user(std::string_view name) {
  if (name.empty() || name.size() > 20) return false;
  for (char c : name)
    if (!ascii_alnum(c) && c != ' ' && c != '-' && c != '.' && c != '_') return false;
  auto edge = [](char c) { return c == ' ' || c == '.'; };
  if (edge(name.front()) || edge(name.back())) return false;
  return !reserved(name, kReservedUsers);
}

bool valid_password(std::string_view password) {
  if (password.size() < 24 || password.size() > 64) return false;
  for (char c : password)
    if (!ascii_alnum(c) && kPasswordMarks.find(c) == std::string_view::npos) return false;
  return true;
}

std::optional<ItAccount> parse_it(std::string_view payload) {
  std::string_view text = base::trim(payload);
  size_t lf = text.find('\n');
  if (lf == std::string_view::npos) return std::nullopt;
  std::string_view account = base::trim(text.substr(0, lf));
  std::string_view password = base::trim(text.substr(lf + 1));
  if (!valid_account(account) || !valid_password(password)) return std::nullopt;
  return ItAccount{std::string(account), std::string(password)};
}

}  // namespace itadmin
