// The hub client: every request of an enrolled PC, signed with the device key and sent over one
// shared HTTPS client, and the unsigned requests made before a device record exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "hub/device.h"
#include "platform/http/http.h"
#include "platform/rt/rt.h"

namespace hub {

// The four ways a hub request fails.
struct Revoked {};
struct DevicePending {};
struct Http {
  uint16_t status;
  std::string body;
};
struct Network {
  std::string text;
};

struct HubErr {
  std::variant<Revoked, DevicePending, Http, Network> v;

  bool revoked() const { return std::holds_alternative<Revoked>(v); }
  bool pending() const { return std::holds_alternative<DevicePending>(v); }
  const Http* http() const { return std::get_if<Http>(&v); }
  const Network* network() const { return std::get_if<Network>(&v); }
  // "revoked", "device_pending", "http {status}: {body}" or "network: {text}".
  std::string display() const;
};

// Hub replies are small JSON documents. A reply body above kMaxReplyBytes is not read further,
// and one with arrays and objects nested more than kMaxReplyDepth levels (a lone [] is one
// level) is never built into a value. Either is a malformed reply: an Http error with the
// reply's status and the text kReplyTooLarge or kReplyTooDeep, whatever the status, so a 2xx
// that cannot be read is neither a success nor tried again as a network failure.
inline constexpr size_t kMaxReplyBytes = 4 * 1024 * 1024;
inline constexpr size_t kMaxReplyDepth = 128;
inline constexpr std::string_view kReplyTooLarge = "reply too large";
inline constexpr std::string_view kReplyTooDeep = "reply nested too deeply";

// A successful reply: a 2xx status and the parsed body (null when empty or not JSON).
struct Reply {
  uint16_t status;
  nlohmann::json value;
};

using CallResult = std::expected<Reply, HubErr>;

// The body text of an Http error: the reply's non-empty "error" string; else "state:reason"
// when both are non-empty strings; else "state"; else empty.
std::string http_body_text(const nlohmann::json& reply);

// The text that is signed: "T.METHOD.PATH.BODY" under /os/api/agent/, else "T.BODY".
std::string signed_text(int64_t t, std::string_view method, std::string_view path,
                        std::string_view body);

// The compact JSON of a request body with object keys in ascending order.
std::string body_text(const nlohmann::json& body);

// The JSON value of a reply body, decoded as UTF-8 with invalid sequences replaced: null when
// the body is empty or not JSON; kReplyTooLarge or kReplyTooDeep when it breaks the limits above.
std::expected<nlohmann::json, std::string> parse_reply(std::string_view body);

// Maps a complete HTTP reply to the call's outcome.
CallResult map_reply(uint16_t status, std::string_view body);

// The shared client for hub requests, created once: redirects never followed, 3 s connect and
// 8 s total time-outs, 30 s keep-alive, idle connections closed after 90 s, and reply bodies
// of at most kMaxReplyBytes.
http::Client& client();

// The wait before attempt k (k >= 2) with the jitter r (any 32-bit number).
std::chrono::milliseconds backoff(int attempt, uint32_t r);

// One signed request: a POST with the body when one is given, else a GET (retried after
// network failures, three attempts in all).
rt::Task<CallResult> call(Device device, std::string path,
                          std::optional<nlohmann::json> body = std::nullopt);

// An unsigned request to a full URL on the shared client (pairing and enrolment): the same reply
// mapping, one attempt.
rt::Task<CallResult> call_unsigned(std::string url, std::optional<nlohmann::json> body);

}  // namespace hub
