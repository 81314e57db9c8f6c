// The hub's reply mapping, against the envelope's rules read on their own: a body whose arrays
// and objects reach past the depth limit before the text ends or breaks is a malformed reply
// (Http with the status and the limit's text, whatever the status); else 401 with the error
// "revoked" is Revoked, 403 with "device_pending" is DevicePending, 2xx is a success with the
// parsed body (null when it is not JSON), anything else Http with the body text chosen from
// error, state:reason or state.
//
// Input: the status as two bytes, high byte first, then the body.
#include <nlohmann/json.hpp>

#include <algorithm>

#include "check.h"
#include "hub/hub.h"
#include "platform/base/base.h"

using nlohmann::json;

namespace {

// The deepest nesting the reader reaches in a text, up to where the text ends or turns out broken.
struct Depth : nlohmann::json_sax<json> {
  size_t now = 0, most = 0;
  bool open() {
    most = std::max(most, ++now);
    return true;
  }
  bool close() {
    --now;
    return true;
  }
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(size_t) override { return open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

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
  const hub::CallResult r = hub::map_reply(status, body);

  const std::string text = base::utf8_lossy(body);
  Depth depth;
  json::sax_parse(text, &depth);
  if (body.size() > hub::kMaxReplyBytes || depth.most > hub::kMaxReplyDepth) {
    const std::string_view why =
        body.size() > hub::kMaxReplyBytes ? hub::kReplyTooLarge : hub::kReplyTooDeep;
    FUZZ_CHECK(!r && r.error().http());
    FUZZ_CHECK(r.error().http()->status == status && r.error().http()->body == why);
    return 0;
  }

  json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) value = nullptr;
  const std::string error = text_at(value, "error");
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
    const std::string want = !error.empty()                      ? error
                             : !state.empty() && !reason.empty() ? state + ":" + reason
                                                                 : state;
    FUZZ_CHECK(r.error().http()->status == status);
    FUZZ_CHECK(r.error().http()->body == want);
    FUZZ_CHECK(r.error().display() == "http " + std::to_string(status) + ": " + want);
  }
  return 0;
}
