// The profiles agent's status reply: any bytes give an answer without throwing; nothing exactly
// when the bytes are not JSON; the ids survive the reply being written out and read again, and
// hang on "sessions" alone.
#include <nlohmann/json.hpp>

#include "check.h"
#include "onedoor/onedoor.h"
#include "platform/base/base.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  const auto ids = onedoor::orbita_ids_of(text);
  nlohmann::json j = nlohmann::json::parse(base::utf8_lossy(text), nullptr, false);
  FUZZ_CHECK(ids.has_value() == !j.is_discarded());
  if (!ids) return 0;
  const auto dump = [](const nlohmann::json& v) {
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  if (!j.is_object()) {
    FUZZ_CHECK(ids->empty());
    return 0;
  }
  // Texts that were valid UTF-8 come back the same; replaced bytes may differ, so compare counts.
  const auto again = onedoor::orbita_ids_of(dump(j));
  FUZZ_CHECK(again && again->size() == ids->size());
  nlohmann::json only = nlohmann::json::object();
  if (j.contains("sessions")) only["sessions"] = j["sessions"];
  const auto alone = onedoor::orbita_ids_of(dump(only));
  FUZZ_CHECK(alone && alone->size() == ids->size());
  return 0;
}
