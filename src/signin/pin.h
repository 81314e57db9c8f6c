// PIN sign-in, the office-network claim, recovery codes and let-in requests: the readers of the
// hub's replies, kept apart from the controller so they can be checked (and fuzzed) on their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "hub/hub.h"

namespace signin {

// The tail of the PIN answers that send the person back to the phone.
inline constexpr std::string_view kScanInstead = "Scan the QR with your phone instead.";
inline constexpr std::string_view kNoHubTryAgain = "Could not reach the ORVANTIS hub. Try again.";
inline constexpr std::string_view kNoSessionReturned =
    "The hub did not return a session. Try again.";

// The typed PIN with ASCII white space trimmed from both ends, when that is exactly six ASCII
// digits; nothing otherwise.
std::optional<std::string> pin_digits(std::string_view typed);
// The line the device signs to prove a PIN try comes from this PC:
// "ko-pin.v1.{person}.{device}.pc_signin.{nonce}".
std::string pin_proof_text(std::string_view person, std::string_view device,
                           std::string_view nonce);
// Whether the reply's "ok" is the JSON value true (the text "true" is not).
bool reply_ok(const nlohmann::json& reply);
// The challenge's nonce: the text at "nonce", "" when missing or not text.
std::string nonce_of(const nlohmann::json& reply);
// The person of a status reply: the text at person.id, "" when missing or not text.
std::string person_id_of(const nlohmann::json& reply);
// What the person is told about a check reply whose "ok" is not true, by its reason, tries left
// and wait.
std::string pin_refusal(const nlohmann::json& reply);

// What a claim request's outcome means for the pending claim.
enum class ClaimOutcome { Approved, Waiting, Declined, Outside, Refused };
ClaimOutcome claim_outcome(const hub::CallResult& got);
// The "linked" screen's text for an approved claim, naming the approver when the reply does.
std::string claim_approved_text(const nlohmann::json& reply);
// The approver's name as the waiting screen shows it ("name (role)"), without the role.
std::string asked_name(std::string_view asked);

// The recovery answer for a failed request.
std::string recover_failure(const hub::HubErr& e);

// The note a let-in request's outcome shows; nothing when the person is sent to the web page
// instead.
std::optional<std::string> let_in_note(const hub::CallResult& got);
// The hub's signed-out page where a person asks on the web: the origin without trailing '/',
// the slug percent-encoded (everything but ASCII letters, digits and "-._~").
std::string let_in_page(std::string_view origin, std::string_view slug);

}  // namespace signin
