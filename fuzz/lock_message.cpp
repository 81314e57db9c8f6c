// The lock-screen message check against its rule read on its own: well-formed UTF-8 of 1 to 300
// characters, none below U+0020 nor in U+007F to U+009F.
//
// Input: the message's bytes.
#include <cstdint>

#include "check.h"
#include "pclook/pclook.h"

namespace {

bool rule(std::string_view s) {
  if (!fuzz::valid_utf8(s)) return false;
  size_t chars = 0;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    uint32_t cp = len == 1 ? b : b & (0x3F >> (len - 1));
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
    ++chars;
    i += len;
  }
  return chars >= 1 && chars <= 300;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  FUZZ_CHECK(pclook::valid_lock_message(text) == rule(text));
  return 0;
}
