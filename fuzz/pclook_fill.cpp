// Filling a wallpaper template against the rule read step by step: theme groups, then each token
// in name order replaced everywhere, then left-over placeholders removed from the start again and
// again until a "{{" has no "}}" within 39 characters. With values that hold no braces and spell
// no token name, the one-pass fill must give exactly that text.
//
// Input: the template's bytes.
#include <cstdint>
#include <string>

#include "check.h"
#include "pclook/pclook.h"

namespace {

std::string by_the_rule(std::string_view t, const pclook::Look& look) {
  std::string out;
  const std::string_view mark = "<g id=\"theme-";
  size_t i = 0;
  for (size_t p; (p = t.find(mark, i)) != std::string_view::npos;) {
    const size_t q = t.find('"', p + mark.size());
    if (q == std::string_view::npos) break;
    const std::string_view name = t.substr(p + mark.size(), q - p - mark.size());
    out.append(t.substr(i, p - i));
    out += std::string("<g display=\"") +
           (name == look.tokens.at("OFFICE_THEME") ? "inline" : "none") + "\" id=\"theme-" +
           std::string(name) + "\"";
    i = q + 1;
  }
  out.append(t.substr(i));
  for (const auto& [name, value] : look.tokens) {
    const std::string ph = "{{" + name + "}}", v = pclook::xml_escape(value);
    std::string next;
    size_t at = 0;
    for (size_t p; (p = out.find(ph, at)) != std::string::npos; at = p + ph.size())
      next += out.substr(at, p - at) + v;
    next += out.substr(at);
    out = next;
  }
  for (;;) {
    const size_t p = out.find("{{");
    if (p == std::string::npos) break;
    const size_t q = out.find("}}", p);
    if (q == std::string::npos || fuzz::code_points(std::string_view(out).substr(p, q - p)) > 39)
      break;
    out.erase(p, q + 2 - p);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  pclook::Look look;
  look.tokens = {{"", "e"},
                 {"A", "a&b"},
                 {"OFFICE", "z\xc3\xbc<r>"},
                 {"OFFICE_THEME", "north"},
                 {"PC_NAME", "mac-042"},
                 {"SUPPORT", "\"it\" 'x'"},
                 {"Z_", ""}};
  FUZZ_CHECK(pclook::fill(text, look) == by_the_rule(text, look));
  return 0;
}
