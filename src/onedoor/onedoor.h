// The one-door rule's shared state: the company's work-data policy from the last status reply
// and what the hub says about who owns this Mac, and the policy as the agent reads it. The
// sign-out clean-up itself arrives later.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "signin/signin.h"

namespace onedoor {

// The hub's work-data policy object of the last status reply; nothing when that reply had none.
extern signin::Guarded<std::optional<nlohmann::json>> PROFILE;
// The hub has said that this Mac belongs to the company.
extern std::atomic<bool> COMPANY_KNOWN;
// The hub has said that this Mac is the person's own.
extern std::atomic<bool> PERSONAL;

// Records the hub's word on ownership (exact texts): "company" marks the Mac as the company's,
// "personal" as the person's own, any other text as neither; nothing clears PERSONAL only and
// leaves COMPANY_KNOWN as it was.
void set_ownership(const std::optional<std::string>& ownership);

// How much of the sign-out clean-up runs.
enum class Level { Off, L1, L2 };
// "Off", "L1" or "L2".
std::string_view level_name(Level level);

// The company's work-data policy, from "controls" of the work-data policy object.
struct Policy {
  Level level = Level::L1;
  bool keep_monitor_at_check_out = true;  // the monitor module keeps running after a check-out
  bool close_profiles = true;             // the browser profiles are closed at sign-out
  bool chrome_enroll = false;             // work Chrome is enrolled with the company

  bool operator==(const Policy&) const = default;
};

// The policy of a work-data policy object (nothing: every default). "level": a text (ASCII case
// ignored) "off", "0" or "level0" is Off, "2", "l2" or "level2" is L2, any other text L1; a
// non-negative integer 0 is Off, 2 is L2, any other L1; any other value L1.
// "monitor"."afterCheckout": a text equal to "stop" (case ignored) keeps nothing, any other text
// keeps the monitor; with no text the monitor is kept unless personal. "closeProfiles": only false
// gives false. "chromeEnroll": only true gives true.
Policy policy_of(const std::optional<nlohmann::json>& profile, bool personal);
// policy_of PROFILE and PERSONAL as they are now.
Policy policy();

}  // namespace onedoor
