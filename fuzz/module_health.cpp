// A module's health reply: any bytes give a verdict without throwing; bytes that are not one JSON
// object are never "in use"; an object's verdict survives being written out and read again, and
// hangs on exactly the four keys (an object holding only those of them gives the same verdict).
#include <nlohmann/json.hpp>

#include "check.h"
#include "modules/modules.h"
#include "platform/base/base.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  const bool verdict = modules::in_use_answer(text);
  nlohmann::json j = nlohmann::json::parse(base::utf8_lossy(text), nullptr, false);
  if (!j.is_object()) {
    FUZZ_CHECK(!verdict);
    return 0;
  }
  const std::string again = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  FUZZ_CHECK(modules::in_use_answer(again) == verdict);
  nlohmann::json only = nlohmann::json::object();
  for (const char* key : {"busy", "sessions", "chromeSessions", "updateInFlight"})
    if (j.contains(key)) only[key] = j[key];
  FUZZ_CHECK(modules::in_use_answer(
                 only.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) == verdict);
  return 0;
}
