#include "posture/posture.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "hub/hub.h"
#include "info/info.h"
#include "platform/base/base.h"
#include "platform/testhooks.h"

namespace posture {

std::atomic<int64_t> LAST_POSTURE{0};

namespace {

using nlohmann::json;

constexpr const char* kFdesetup = "/usr/bin/fdesetup";
constexpr const char* kSpctl = "/usr/sbin/spctl";
constexpr const char* kDefaults = "/usr/bin/defaults";
constexpr const char* kPmset = "/usr/bin/pmset";
constexpr const char* kLoginFramework =
    "/System/Library/PrivateFrameworks/login.framework/Versions/Current/login";
constexpr const char* kXprotectInfo =
    "/Library/Apple/System/Library/CoreServices/XProtect.bundle/Contents/Info";
constexpr const char* kUpdatePrefs = "/Library/Preferences/com.apple.SoftwareUpdate";

void log_line(const std::string& text) {
  std::string line = text + "\n";
  std::fputs(line.c_str(), stderr);
}

std::optional<bool> either_phrase(std::string_view out, std::string_view yes, std::string_view no) {
  const std::string low = base::ascii_lower(out);
  if (low.find(yes) != std::string::npos) return true;
  if (low.find(no) != std::string::npos) return false;
  return std::nullopt;
}

bool digit(char c) {
  return c >= '0' && c <= '9';
}

struct Closer {
  void operator()(void* handle) const { dlclose(handle); }
};
using Library = std::unique_ptr<void, Closer>;

// SACLockScreenImmediate of the login framework; false when the framework does not load or
// lacks the function.
bool lock_with_framework() {
  const std::string path = testhooks::sys_path(kLoginFramework);
  Library lib(dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL));
  if (!lib) return false;
  void* sym = dlsym(lib.get(), "SACLockScreenImmediate");
  if (!sym) return false;
  // The function takes no arguments; its result, when it has one, says nothing useful.
  auto lock = reinterpret_cast<void (*)()>(sym);
  lock();
  return true;
}

}  // namespace

std::optional<bool> encrypted_of(std::string_view out) {
  return either_phrase(out, "filevault is on", "filevault is off");
}

std::optional<bool> gatekeeper_of(std::string_view out) {
  return either_phrase(out, "assessments enabled", "assessments disabled");
}

std::optional<std::string> xprotect_of(std::string_view out) {
  std::string kept;
  for (char c : out) {
    if (kept.size() == 20) break;
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter || digit(c) || c == '.' || c == '-') kept.push_back(c);
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

std::optional<std::string> last_update_of(std::string_view out) {
  std::string_view t = base::trim(out);
  if (t.size() < 10) return std::nullopt;
  t = t.substr(0, 10);
  for (size_t i = 0; i < t.size(); ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? t[i] != '-' : !digit(t[i])) return std::nullopt;
  }
  return std::string(t);
}

json collect() {
  json out = json::object();

  auto fde = info::run_any(testhooks::sys_path(kFdesetup), {"status"});
  if (auto v = encrypted_of(fde.value_or(""))) out["encrypted"] = *v;

  const std::string spctl = testhooks::sys_path(kSpctl);
  auto gk = info::run_any(spctl, {"--status"});
  if (!gk) gk = info::run_any(spctl, {"--status"});
  if (auto v = gatekeeper_of(gk.value_or(""))) out["gatekeeper"] = *v;

  const std::string defaults = testhooks::sys_path(kDefaults);
  auto xp = info::run(defaults, {"read", kXprotectInfo, "CFBundleShortVersionString"});
  if (auto v = xprotect_of(xp.value_or(""))) out["xprotect"] = *v;

  auto lu = info::run(defaults, {"read", kUpdatePrefs, "LastSuccessfulDate"});
  if (auto v = last_update_of(lu.value_or(""))) out["lastUpdate"] = *v;
  return out;
}

json report(const std::string& tenant) {
  json body = info::specs(tenant);
  if (!body.is_object()) body = json::object();
  const json keys = collect();
  for (const auto& [k, v] : keys.items()) body[k] = v;
  for (auto it = body.begin(); it != body.end();) {
    if (it->is_null())
      it = body.erase(it);
    else
      ++it;
  }
  return body;
}

rt::Task<void> posture_pass(hub::Device device) {
  std::string tenant = device.tenant;
  auto gather = rt::blocking([](std::string t) { return report(t); }, std::move(tenant));
  json body = co_await std::move(gather);
  auto send =
      hub::call(std::move(device), "/os/api/agent/specs", std::optional<json>(std::move(body)));
  hub::CallResult res = co_await std::move(send);
  if (res) co_return;
  log_line(fmt::format("posture: {}", res.error().display()));
  LAST_POSTURE = std::max<int64_t>(0, secs() - kRetryBack);
}

Result<void> lock_screen() {
  if (lock_with_framework()) {
    log_line("lock: screen locked (SACLockScreenImmediate)");
    return {};
  }
  if (info::run(testhooks::sys_path(kPmset), {"displaysleepnow"})) {
    log_line("lock: no login framework, display put to sleep (pmset displaysleepnow)");
    return {};
  }
  return fail("lock failed");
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
