// The enrol-link reader: the input's first line is the configured hub origin, the rest the link.
// A link it takes keeps the limits on its decoded code and tenant and names the configured hub;
// one it does not take carries nothing.
#include <string>

#include "check.h"
#include "hub/device.h"
#include "signin/enroll.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  size_t nl = text.find('\n');
  std::string_view origin =
      nl == std::string_view::npos ? "https://team.orvantis.com" : text.substr(0, nl);
  std::string_view link = nl == std::string_view::npos ? text : text.substr(nl + 1);
  using K = signin::EnrollLink::Kind;
  auto read = signin::read_enroll_link(link, origin);
  if (read.kind != K::Enroll) {
    FUZZ_CHECK(read.code.empty() && read.tenant.empty() && read.server.empty());
    return 0;
  }
  FUZZ_CHECK(link.size() >= 17);
  FUZZ_CHECK(read.code.size() <= 64);
  FUZZ_CHECK(read.tenant.size() <= 40);
  for (char c : read.tenant)
    FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-');
  FUZZ_CHECK(hub::norm_origin(read.server) == hub::norm_origin(origin));
  // Reading is a function of the text: the same link reads the same again.
  auto again = signin::read_enroll_link(link, origin);
  FUZZ_CHECK(again.kind == read.kind && again.code == read.code && again.tenant == read.tenant &&
             again.server == read.server);
  return 0;
}
