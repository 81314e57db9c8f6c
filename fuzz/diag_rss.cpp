// The resident size ps prints: a size it reads, printed again in decimal (with white space or a
// "+" around it), is read again unchanged; a text with anything but digits after the sign and the
// white space is never read.
#include <string>

#include "check.h"
#include "diag/diag.h"
#include "platform/base/base.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  auto v = diag::rss_of(text);
  if (!v) return 0;
  std::string_view t = base::trim(text);
  if (t.starts_with('+')) t.remove_prefix(1);
  FUZZ_CHECK(!t.empty());
  for (char c : t) FUZZ_CHECK(c >= '0' && c <= '9');
  FUZZ_CHECK(diag::rss_of(" +" + std::to_string(*v) + "\n") == v);
  return 0;
}
