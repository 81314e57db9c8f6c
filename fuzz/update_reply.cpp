// The updater's reply reader: a reply it accepts was one JSON object to the library as well,
// whose three texts are the offer; written out again the offer reads back the same; and the
// version order never holds both ways.
#include <nlohmann/json.hpp>

#include "check.h"
#include "platform/shell/updater.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  auto offer = shell::read_offer(text);
  if (!offer) return 0;
  FUZZ_CHECK(nlohmann::json::accept(text));
  const auto j = nlohmann::json::parse(text);
  FUZZ_CHECK(j.is_object());
  FUZZ_CHECK(j.at("version") == offer->version);
  FUZZ_CHECK(j.at("url") == offer->url);
  FUZZ_CHECK(j.at("signature") == offer->signature);

  nlohmann::json out = {
      {"version", offer->version}, {"url", offer->url}, {"signature", offer->signature}};
  auto again =
      shell::read_offer(out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (fuzz::valid_utf8(offer->version) && fuzz::valid_utf8(offer->url) &&
      fuzz::valid_utf8(offer->signature)) {
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->version == offer->version && again->url == offer->url &&
               again->signature == offer->signature);
  }

  if (shell::check_offer(*offer)) {
    const std::string& v = offer->version;
    FUZZ_CHECK(!v.empty() && v.size() <= shell::kMaxVersion);
    FUZZ_CHECK(v.find_first_not_of("0123456789.") == std::string::npos);
    FUZZ_CHECK(offer->url.starts_with("https://"));
    FUZZ_CHECK(!(shell::newer(v, "0.2.17") && shell::newer("0.2.17", v)));
    FUZZ_CHECK(!shell::newer(v, v));
  }
  return 0;
}
