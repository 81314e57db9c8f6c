#include "posture/posture.h"

#include <fmt/format.h>

#include <cstdio>
#include <string>

namespace posture {

std::atomic<int64_t> LAST_POSTURE{0};

rt::Task<void> posture_pass(hub::Device) {
  std::fputs("posture: not available in this build\n", stderr);
  co_return;
}

Result<void> lock_screen() {
  return fail("not available in this build");
}

namespace {

// A decimal number of the whole field, with an optional leading sign and at least one digit.
std::optional<int64_t> number(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

std::optional<int64_t> year_of(std::string_view s) {
  if (s.front() == '+' || s.front() == '-') return number(s);
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  return number(s);
}

// Days from 1970-01-01 to the proleptic Gregorian date, with a March-based year.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

std::optional<int64_t> epoch_of(std::string_view text) {
  if (text.size() < 19) return std::nullopt;
  auto year = year_of(text.substr(0, 4));
  auto month = number(text.substr(5, 2));
  auto day = number(text.substr(8, 2));
  auto hour = number(text.substr(11, 2));
  auto minute = number(text.substr(14, 2));
  auto second = number(text.substr(17, 2));
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  int64_t t = days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;

  std::string_view rest = text.substr(19);
  size_t i = 0;
  while (i < rest.size() && ((rest[i] >= '0' && rest[i] <= '9') || rest[i] == '.')) ++i;
  if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) {
    const bool plus = rest[i] == '+';
    std::string_view r = rest.substr(i + 1);
    int64_t hours = number(r.substr(0, 2)).value_or(0);
    int64_t minutes = 0;
    if (r.size() > 4)
      minutes = number(r.substr(3, 2)).value_or(0);
    else if (r.size() == 4)
      minutes = number(r.substr(2, 2)).value_or(0);
    const int64_t offset = hours * 3600 + minutes * 60;
    t = plus ? t - offset : t + offset;
  }
  return t;
}

}  // namespace posture
