// What the Chrome installation reads from outside: pkgutil's report on a package, an installer
// address (a redirect's target), and the hub's enrolment reply.
//
// Input: one selector byte, then the text. 0: a report, judged signed only when a line is exactly
// the numbered signer and a line begins with a trusted status; 1: an address, allowed only as an
// https URL on the download host whose serialisation is allowed again; 2: a reply, whose token is
// usable only when it has 8 to 64 ASCII letters, digits or "-".
#include <nlohmann/json.hpp>

#include <string>

#include "check.h"
#include "chrome/chrome.h"
#include "chrome_install/chrome_install.h"
#include "platform/base/base.h"
#include "platform/url/url.h"

namespace {

bool has_line(std::string_view text, std::string_view prefix, bool whole) {
  while (!text.empty()) {
    size_t lf = text.find('\n');
    std::string_view line = base::trim(text.substr(0, lf));
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (whole ? line == prefix : line.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text = fuzz::text_of(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      if (!chrome_install::signed_by_google(text)) return 0;
      FUZZ_CHECK(has_line(text, "1. " + std::string(chrome_install::kSigner), true));
      FUZZ_CHECK(
          has_line(text, "Status: signed by a developer certificate issued by Apple", false) ||
          has_line(text, "Status: signed by a certificate trusted", false));
      return 0;
    }
    case 1: {
      if (!chrome_install::url_allowed(text)) return 0;
      auto u = url::parse(text);
      FUZZ_CHECK(u.has_value());
      FUZZ_CHECK(u->scheme() == "https" && u->host() == "dl.google.com" && !u->port());
      FUZZ_CHECK(u->username().empty() && u->password().empty());
      FUZZ_CHECK(chrome_install::url_allowed(u->href()));
      return 0;
    }
    default: {
      auto reply = nlohmann::json::parse(text, nullptr, false);
      const std::string token = chrome::token_text(reply);
      if (!chrome::usable_token(token)) return 0;
      FUZZ_CHECK(token.size() >= 8 && token.size() <= 64);
      for (unsigned char c : token)
        FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '-');
      return 0;
    }
  }
}
