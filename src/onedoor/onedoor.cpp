#include "onedoor/onedoor.h"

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

}  // namespace onedoor
