// Checks of a request's shape shared by the hub's endpoints.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <string>

#include "fakehub/fakehub.h"

namespace fakehub {

// The body as a JSON object, only when the agent wrote it canonically: compact, keys ascending.
inline std::optional<nlohmann::json> canonical_object(const std::string& body) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object() || j.dump() != body) return std::nullopt;
  return j;
}

// True when the object's keys are exactly these.
inline bool keys_are(const nlohmann::json& j, const std::set<std::string>& keys) {
  std::set<std::string> got;
  for (auto& [k, v] : j.items()) got.insert(k);
  return got == keys;
}

// True when the request carries any of the device-signature headers.
inline bool has_signature_headers(const Record& r) {
  return r.header("x-orvantis-device") || r.header("x-orvantis-timestamp") ||
         r.header("x-orvantis-signature");
}

}  // namespace fakehub
