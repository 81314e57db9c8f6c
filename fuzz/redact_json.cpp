// The JSON log filter keeps the value's shape: the same types at every place, the same keys, the
// same array lengths, every non-string unchanged and every string exactly as the line filter
// gives it.
#include <nlohmann/json.hpp>

#include "check.h"
#include "logsafe/logsafe.h"

using nlohmann::json;

namespace {

void same_shape(const json& in, const json& out) {
  FUZZ_CHECK(in.type() == out.type());
  if (in.is_string()) {
    FUZZ_CHECK(out.get_ref<const std::string&>() ==
               logsafe::redact(in.get_ref<const std::string&>()));
  } else if (in.is_array()) {
    FUZZ_CHECK(in.size() == out.size());
    for (size_t i = 0; i < in.size(); ++i) same_shape(in[i], out[i]);
  } else if (in.is_object()) {
    FUZZ_CHECK(in.size() == out.size());
    for (const auto& [key, value] : in.items()) {
      auto it = out.find(key);
      FUZZ_CHECK(it != out.end());
      same_shape(value, *it);
    }
  } else {
    FUZZ_CHECK(in == out);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  json in = json::parse(text, nullptr, false);
  if (in.is_discarded()) {
    // A text that is not JSON is walked as the one string of a list (made ASCII: JSON strings
    // are UTF-8).
    std::string s;
    for (char c : text) s.push_back(static_cast<unsigned char>(c) < 0x80 ? c : '?');
    in = json::array({s});
  }
  same_shape(in, logsafe::redact_json::walk(in));
  return 0;
}
