// The Info.plist version reader: a version it finds, put back into a fresh property list with
// the markup characters escaped, is found again unchanged.
#include <string>

#include "check.h"
#include "platform/shell/updater.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  auto v = shell::plist_short_version(text);
  if (!v) return 0;
  std::string escaped;
  for (char c : *v) {
    if (c == '&')
      escaped += "&amp;";
    else if (c == '<')
      escaped += "&lt;";
    else if (c == '>')
      escaped += "&gt;";
    else
      escaped += c;
  }
  auto again = shell::plist_short_version(
      "<plist version=\"1.0\"><dict><key>CFBundleShortVersionString</key><string>" + escaped +
      "</string></dict></plist>");
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *v);
  return 0;
}
