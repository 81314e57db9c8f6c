#include "hub/claim.h"

#include <utility>

namespace hub {

rt::Task<CallResult> claim(Device device, std::string pair_code) {
  nlohmann::json body = {{"pairCode", std::move(pair_code)}};
  auto sending = call(std::move(device), "/os/api/agent/signin/claim", std::move(body));
  co_return co_await std::move(sending);
}

}  // namespace hub
