// The one-door rule's shared state: the company's work-data policy from the last status reply
// and what the hub says about who owns this Mac. The sign-out clean-up itself arrives later.
#pragma once

#include <atomic>
#include <optional>
#include <string>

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

}  // namespace onedoor
