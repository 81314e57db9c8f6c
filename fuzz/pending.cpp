// The pending.json reader: an accepted marker is written (through the temporary file and the
// rename) and read back unchanged, and its texts are the ones the JSON text holds.
#include <nlohmann/json.hpp>

#include "check.h"
#include "scratch.h"
#include "update/update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  auto p = update::Pending::parse(text);
  if (!p) return 0;

  // The library reads the same text the same way (a repeated key keeps its last value).
  const auto given = nlohmann::json::parse(text);
  FUZZ_CHECK(given.is_object() || (given.is_array() && given.size() == 3));
  const auto& from = given.is_array() ? given.at(0) : given.at("from");
  const auto& to = given.is_array() ? given.at(1) : given.at("to");
  FUZZ_CHECK(from == p->from && to == p->to);

  auto back = update::Pending::parse(p->to_json());
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == *p);

  const auto file = fuzz::scratch() / "pending.json";
  FUZZ_CHECK(update::write_pending(file, *p).has_value());
  auto read = update::read_pending(file);
  FUZZ_CHECK(read.has_value());
  FUZZ_CHECK(*read == *p);
  return 0;
}
