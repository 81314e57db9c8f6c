#include "pclook/pclook.h"

#include <cstdio>

#include "platform/base/base.h"

namespace pclook {

std::atomic<bool> PCLOOK_BUSY{false};
std::atomic<int64_t> PCLOOK_RETRY_AT{0};

bool valid_lock_message(std::string_view message) {
  if (!base::utf8_valid(message)) return false;
  size_t chars = 0;
  for (size_t i = 0; i < message.size(); ++i) {
    auto b = static_cast<unsigned char>(message[i]);
    if (b < 0x20 || b == 0x7F) return false;
    // U+0080 to U+009F are the two bytes C2 80 to C2 9F.
    if (b == 0xC2 && static_cast<unsigned char>(message[i + 1]) <= 0x9F) return false;
    if ((b & 0xC0) != 0x80) ++chars;
  }
  return chars >= 1 && chars <= 300;
}

std::optional<Look> parse(const nlohmann::json&, std::string_view) {
  return std::nullopt;
}

rt::Task<void> pclook_pass(hub::Device, Look) {
  std::fputs("pcLook: not available in this build\n", stderr);
  PCLOOK_BUSY = false;
  co_return;
}

}  // namespace pclook
