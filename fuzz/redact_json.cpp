// The JSON log filter: no registered secret survives in any string of the value it gives, and it
// keeps the value's shape: the same types at every place, the same keys (keys are never masked),
// the same array lengths, every non-string unchanged and every string exactly as the line filter
// gives it.
//
// Input: up to four secrets, each ended by the byte 0x1e (see secrets.h), then the JSON text. A
// text that is not JSON is walked as the one string of a list.
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "check.h"
#include "logsafe/logsafe.h"
#include "secrets.h"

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

void no_secret(const json& out, const std::vector<std::string>& secrets) {
  if (out.is_string()) {
    const auto& s = out.get_ref<const std::string&>();
    for (const std::string& secret : secrets)
      if (!fuzz::in_mask(secret)) FUZZ_CHECK(s.find(secret) == std::string::npos);
  } else if (out.is_structured()) {
    for (const json& v : out) no_secret(v, secrets);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::take_secrets(fuzz::text_of(data, size));
  json in = json::parse(text, nullptr, false);
  if (in.is_discarded()) {
    // Made ASCII: JSON strings are UTF-8.
    std::string s;
    for (char c : text) s.push_back(static_cast<unsigned char>(c) < 0x80 ? c : '?');
    in = json::array({s});
  }
  const json out = logsafe::redact_json::walk(in);
  same_shape(in, out);
  no_secret(out, logsafe::SECRETS.list());
  return 0;
}
