// The lock-message rule on its own: the root side of the elevated steps checks it too.
#include "pclook/pclook.h"

namespace pclook {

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

}  // namespace pclook
