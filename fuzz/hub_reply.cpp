// The hub's reply mapping, against the envelope's rules read on their own: 401 with the error
// "revoked" is Revoked, 403 with "device_pending" is DevicePending, 2xx is a success with the
// parsed body (null when it is not JSON), anything else Http with the body text chosen from
// error, state:reason or state.
//
// Input: the status as two bytes, high byte first, then the body.
#include <nlohmann/json.hpp>

#include "check.h"
#include "hub/hub.h"
#include "platform/base/base.h"

using nlohmann::json;

namespace {

std::string text_at(const json& v, const char* key) {
  if (!v.is_object()) return "";
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const auto status = static_cast<uint16_t>(data[0] << 8 | data[1]);
  const std::string_view body = fuzz::text_of(data + 2, size - 2);

  json value = json::parse(base::utf8_lossy(body), nullptr, false);
  if (value.is_discarded()) value = nullptr;
  const std::string error = text_at(value, "error");

  const hub::CallResult r = hub::map_reply(status, body);
  if (status == 401 && error == "revoked") {
    FUZZ_CHECK(!r && r.error().revoked());
    FUZZ_CHECK(r.error().display() == "revoked");
  } else if (status == 403 && error == "device_pending") {
    FUZZ_CHECK(!r && r.error().pending());
    FUZZ_CHECK(r.error().display() == "device_pending");
  } else if (status >= 200 && status <= 299) {
    FUZZ_CHECK(r.has_value());
    FUZZ_CHECK(r->status == status);
    FUZZ_CHECK(r->value == value);
  } else {
    FUZZ_CHECK(!r && r.error().http());
    const std::string state = text_at(value, "state");
    const std::string reason = text_at(value, "reason");
    const std::string text = !error.empty()                      ? error
                             : !state.empty() && !reason.empty() ? state + ":" + reason
                                                                 : state;
    FUZZ_CHECK(r.error().http()->status == status);
    FUZZ_CHECK(r.error().http()->body == text);
    FUZZ_CHECK(r.error().display() == "http " + std::to_string(status) + ": " + text);
  }
  return 0;
}
