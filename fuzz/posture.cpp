// The readers of the posture tools' outputs (fdesetup, spctl, defaults): any text gives an answer
// in its shape, letter case never changes the two yes-or-no answers, and a known value reads
// back as itself.
#include <string>

#include "check.h"
#include "posture/posture.h"

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::text_of(data, size);

  FUZZ_CHECK(posture::encrypted_of(text) == posture::encrypted_of(upper(text)));
  FUZZ_CHECK(posture::gatekeeper_of(text) == posture::gatekeeper_of(upper(text)));
  if (auto on = posture::encrypted_of(text); on && !*on)
    FUZZ_CHECK(upper(text).find("FILEVAULT IS ON") == std::string::npos);

  if (auto v = posture::xprotect_of(text)) {
    FUZZ_CHECK(!v->empty() && v->size() <= 20);
    for (char c : *v)
      FUZZ_CHECK(digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                 c == '-');
    FUZZ_CHECK(posture::xprotect_of(*v) == v);
  }

  if (auto d = posture::last_update_of(text)) {
    FUZZ_CHECK(d->size() == 10 && (*d)[4] == '-' && (*d)[7] == '-');
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) FUZZ_CHECK(digit((*d)[i]));
    FUZZ_CHECK(text.find(*d) != std::string_view::npos);
    FUZZ_CHECK(posture::last_update_of(*d) == d);
  }
  return 0;
}
