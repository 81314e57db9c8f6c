#include "pclook/pclook.h"

#include <cstdio>

namespace pclook {

std::atomic<bool> PCLOOK_BUSY{false};
std::atomic<int64_t> PCLOOK_RETRY_AT{0};

std::optional<Look> parse(const nlohmann::json&, std::string_view) {
  return std::nullopt;
}

rt::Task<void> pclook_pass(hub::Device, Look) {
  std::fputs("pcLook: not available in this build\n", stderr);
  PCLOOK_BUSY = false;
  co_return;
}

}  // namespace pclook
