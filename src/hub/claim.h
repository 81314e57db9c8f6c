// The office-network claim of a paired PC: the hub says whether someone approved it.
#pragma once

#include <string>

#include "hub/device.h"
#include "hub/hub.h"
#include "platform/rt/rt.h"

namespace hub {

// POST /os/api/agent/signin/claim with {"pairCode": pair_code}, signed with the device key.
rt::Task<CallResult> claim(Device device, std::string pair_code);

}  // namespace hub
