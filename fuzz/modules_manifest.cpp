// The module feed reader: a feed it accepts was one JSON value to the library as well, holds as
// many manifests as its "modules" array has entries, and written out again (every key, in the
// reader's own form) it reads back as the same manifests, each also on its own.
#include <nlohmann/json.hpp>

#include "check.h"
#include "modules/modules.h"
#include "support/modules.h"

namespace {

using Json = nlohmann::ordered_json;

Json write(const modules::Manifest& m) {
  return testsupport::manifest_json(m);
}

std::string dump(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::strict);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  auto feed = modules::parse_feed(text);
  auto single = modules::parse_manifest(text);
  if (single) {
    FUZZ_CHECK(Json::accept(text));
    auto again = modules::parse_manifest(dump(write(*single)));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *single);
  }
  if (!feed) return 0;

  FUZZ_CHECK(Json::accept(text));
  FUZZ_CHECK(!text.starts_with("\xEF\xBB\xBF"));
  const Json given = Json::parse(text);
  FUZZ_CHECK(given.is_object() && given.contains("modules") && given["modules"].is_array());
  FUZZ_CHECK(given["modules"].size() == feed->size());

  Json out = {{"modules", Json::array()}};
  for (const auto& m : *feed) {
    // An env with a name given twice would be refused, so the reader kept each name once.
    FUZZ_CHECK(write(m)["env"].size() == m.env.size());
    auto alone = modules::parse_manifest(dump(write(m)));
    FUZZ_CHECK(alone.has_value());
    FUZZ_CHECK(*alone == m);
    out["modules"].push_back(write(m));
  }
  auto again = modules::parse_feed(dump(out));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *feed);
  return 0;
}
