// The settings reader: a record it accepts is written out, to text and to a file, and read back
// unchanged; the text was JSON to the library as well; every key the text names takes the text's
// value and every other key its default.
#include <nlohmann/json.hpp>

#include <fstream>

#include "check.h"
#include "scratch.h"
#include "settings/settings.h"

using nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  auto s = settings::parse(text);
  if (!s) return 0;

  FUZZ_CHECK(json::accept(text));
  const json given = json::parse(text);
  FUZZ_CHECK(given.is_object());

  const std::string written = settings::to_json(*s).dump();
  auto again = settings::parse(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *s);
  // The file reader falls back to the defaults on any fault, so a faulty write shows too.
  const auto file = fuzz::scratch() / "settings.json";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << written;
  FUZZ_CHECK(settings::read(file) == *s);

  // The library keeps the last of repeated keys, as the reader does below the two strict levels.
  const json out = json::parse(written);
  const json defaults = json::parse(settings::to_json(settings::defaults()).dump());
  for (const auto& [key, value] : out.items()) {
    auto it = given.find(key);
    if (it == given.end()) {
      FUZZ_CHECK(value == defaults[key]);
    } else if (key == "work") {
      FUZZ_CHECK(value["enabled"] == it->value("enabled", false));
      for (const char* k : {"person", "role", "start_url", "bookmarks", "allow"})
        FUZZ_CHECK(value[k] == (*it)[k]);
    } else {
      FUZZ_CHECK(value == *it);
    }
  }
  return 0;
}
