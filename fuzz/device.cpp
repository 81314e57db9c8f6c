// The device record reader: an accepted record is written and read back unchanged, as text in the
// written key order and through the (file) secure store; the reader agrees with the library's
// view of the JSON text. Also the two small text rules of the record's fields.
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "check.h"
#include "hub/device.h"
#include "scratch.h"

using nlohmann::json;

namespace {

// Code points of valid UTF-8 text.
size_t chars(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::text_of(data, size);

  // clip: no C0, DEL or C1 control survives, at most 60 characters.
  const std::string clipped = hub::clip(text);
  if (fuzz::valid_utf8(text)) {
    FUZZ_CHECK(fuzz::valid_utf8(clipped));
    FUZZ_CHECK(chars(clipped) <= 60);
    for (size_t i = 0; i < clipped.size(); ++i) {
      const auto c = static_cast<unsigned char>(clipped[i]);
      FUZZ_CHECK(c >= 0x20 && c != 0x7f);
      if (c == 0xC2 && i + 1 < clipped.size())
        FUZZ_CHECK(static_cast<unsigned char>(clipped[i + 1]) > 0x9f);
    }
  }
  // norm_origin: a piece of the text without a trailing "/" (white space before the slashes
  // stays: the trim comes first).
  const std::string origin = hub::norm_origin(text);
  FUZZ_CHECK(origin.empty() || origin.back() != '/');
  FUZZ_CHECK(text.find(origin) != std::string_view::npos);

  auto d = hub::parse_device(text);
  if (!d) return 0;

  const json given = json::parse(text);
  const char* keys[] = {"id", "seed", "origin", "tenant", "person"};
  const std::string* fields[] = {&d->id, &d->seed, &d->origin, &d->tenant, &d->person};
  for (int k = 0; k < 5; ++k) {
    const json& v = given.is_array() ? given.at(k) : given.at(keys[k]);
    FUZZ_CHECK(v.is_string() && v.get<std::string>() == *fields[k]);
  }
  FUZZ_CHECK(given.is_object() || (given.is_array() && given.size() == 5));

  const std::string written = hub::device_json(*d);
  auto back = hub::parse_device(written);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == *d);
  const auto ordered = nlohmann::ordered_json::parse(written);
  FUZZ_CHECK(ordered.size() == 5);
  int k = 0;
  for (const auto& [key, value] : ordered.items()) FUZZ_CHECK(key == keys[k++]);

  static const std::string store = (fuzz::scratch() / "item").string();
  setenv("KOR_STORE_FILE", store.c_str(), 1);
  FUZZ_CHECK(hub::put_device(*d).has_value());
  FUZZ_CHECK(hub::load_device() == d);
  hub::forget_device();
  FUZZ_CHECK(!hub::load_device().has_value());
  return 0;
}
