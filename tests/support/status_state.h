// Puts back the process-wide values that the hub status dispatcher reads and changes, so each
// test (or fuzz input) starts from the state of a fresh agent.
#pragma once

#include <optional>

#include "chrome/chrome.h"
#include "companysetup/companysetup.h"
#include "info/info.h"
#include "main/status.h"
#include "modules/modules.h"
#include "onedoor/onedoor.h"
#include "pclook/pclook.h"
#include "posture/posture.h"

namespace testsupport {

inline void reset_status_state(bool company_known = false) {
  agent::LAST_STATUS.set(nullptr);
  agent::ASSIGNED.set(std::nullopt);
  agent::ASSIGNED_DIRTY = false;
  agent::LAST_LOCK = 0;
  chrome::CHROME_WANTED = false;
  modules::SYNC_RUNNER = true;
  info::LAST_SPECS = 0;
  posture::LAST_POSTURE = 0;
  companysetup::RENAME_BUSY = false;
  pclook::PCLOOK_BUSY = false;
  pclook::PCLOOK_RETRY_AT = 0;
  companysetup::VIEW.set(std::nullopt);
  companysetup::HOLD = false;
  companysetup::DISMISSED = false;
  onedoor::PROFILE.set(std::nullopt);
  onedoor::COMPANY_KNOWN = company_known;
  onedoor::PERSONAL = false;
}

}  // namespace testsupport
