#include "onedoor/onedoor.h"

#include "platform/base/base.h"

namespace onedoor {

signin::Guarded<std::optional<nlohmann::json>> PROFILE;
std::atomic<bool> COMPANY_KNOWN{false};
std::atomic<bool> PERSONAL{false};

void set_ownership(const std::optional<std::string>& ownership) {
  if (!ownership) {
    PERSONAL = false;
    return;
  }
  PERSONAL = *ownership == "personal";
  COMPANY_KNOWN = *ownership == "company";
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Off:
      return "Off";
    case Level::L2:
      return "L2";
    case Level::L1:
      break;
  }
  return "L1";
}

namespace {

Level level_of(const nlohmann::json& v) {
  if (v.is_string()) {
    std::string s = base::ascii_lower(v.get_ref<const std::string&>());
    if (s == "off" || s == "0" || s == "level0") return Level::Off;
    if (s == "2" || s == "l2" || s == "level2") return Level::L2;
    return Level::L1;
  }
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0)) {
    int64_t n = v.get<int64_t>();
    if (n == 0) return Level::Off;
    if (n == 2) return Level::L2;
  }
  return Level::L1;
}

}  // namespace

Policy policy_of(const std::optional<nlohmann::json>& profile, bool personal) {
  Policy p;
  p.keep_monitor_at_check_out = !personal;
  if (!profile || !profile->is_object()) return p;
  auto controls = profile->find("controls");
  if (controls == profile->end() || !controls->is_object()) return p;
  const nlohmann::json& c = *controls;
  if (auto it = c.find("level"); it != c.end()) p.level = level_of(*it);
  if (auto m = c.find("monitor"); m != c.end() && m->is_object()) {
    if (auto after = m->find("afterCheckout"); after != m->end() && after->is_string())
      p.keep_monitor_at_check_out =
          base::ascii_lower(after->get_ref<const std::string&>()) != "stop";
  }
  if (auto it = c.find("closeProfiles"); it != c.end() && it->is_boolean() && !it->get<bool>())
    p.close_profiles = false;
  if (auto it = c.find("chromeEnroll"); it != c.end() && it->is_boolean() && it->get<bool>())
    p.chrome_enroll = true;
  return p;
}

Policy policy() {
  return PROFILE.with(
      [](const std::optional<nlohmann::json>& profile) { return policy_of(profile, PERSONAL); });
}

}  // namespace onedoor
