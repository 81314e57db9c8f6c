// PIN sign-in and the office-network claim, with the readers of their hub replies.
#include "signin/pin.h"

#include <fmt/format.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "hub/claim.h"
#include "logsafe/logsafe.h"
#include "platform/base/base.h"
#include "platform/build.h"
#include "signin/signin.h"
#include "store/store.h"

namespace signin {
namespace {

using nlohmann::json;

constexpr std::string_view kChallengePath = "/os/api/agent/pin/challenge";
constexpr std::string_view kCheckPath = "/os/api/agent/pin/check";
constexpr std::string_view kStatusPath = "/os/api/agent/status";
constexpr std::string_view kSessionPath = "/os/api/agent/session";
// The same value goes into the challenge request, the signed text and the check request, so the
// three agree on what the PIN is used for.
constexpr std::string_view kPurpose = "pc_signin";
constexpr std::string_view kOutsideNote =
    "This PC is outside an office network. Sign in with the QR instead.";
// How long try_claim leaves the approval text on the screen before it takes over the session.
constexpr std::chrono::milliseconds kLinkedPause{1200};

// A JSON integer of at least 0 (2.0 and "2" are not).
std::optional<int64_t> count_at(const json& j, const char* key) {
  const json& v = base::json_at(j, key);
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    // A larger value would turn negative in the cast, so it counts as no number at all.
    if (n > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(n);
  }
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return v.get<int64_t>();
  return std::nullopt;
}

std::string with_tail(std::string_view head) {
  return fmt::format("{} {}", head, kScanInstead);
}

// The person id the PIN proof names: the one the status replies gave, else a lookup of its own.
// Nothing when the lookup fails.
rt::Task<std::optional<std::string>> person_for_pin(hub::Device device,
                                                    std::optional<std::string> known) {
  // An empty id counts as unknown and is looked up.
  if (known && !known->empty()) co_return known;
  auto asking = hub::call(std::move(device), std::string(kStatusPath));
  hub::CallResult got = co_await std::move(asking);
  // Nothing means the lookup failed, while empty text means the reply named no person. pin_signin
  // tells the two apart: the first asks for another try, the second says PIN sign-in is not
  // available on this PC.
  if (!got) co_return std::nullopt;
  co_return person_id_of(got->value);
}

}  // namespace

// ---- Readers -----------------------------------------------------------------------------------

std::optional<std::string> pin_digits(std::string_view typed) {
  // Only the ends are trimmed: " 123456 " is accepted, but "123 456" has seven bytes and is
  // refused. The comparison with '0' and '9' also refuses digits outside ASCII.
  std::string_view t = base::trim(typed);
  if (t.size() != 6) return std::nullopt;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return std::string(t);
}

std::string pin_proof_text(std::string_view person, std::string_view device,
                           std::string_view nonce) {
  // The exact text that is signed, so a change in order or punctuation changes the proof. Person
  // p1, device d1 and nonce n1 give "ko-pin.v1.p1.d1.pc_signin.n1".
  return fmt::format("ko-pin.v1.{}.{}.{}.{}", person, device, kPurpose, nonce);
}

bool reply_ok(const json& reply) {
  // Only the JSON value true counts. A missing "ok", a 1 or the text "true" is a no.
  const json& ok = base::json_at(reply, "ok");
  return ok.is_boolean() && ok.get<bool>();
}

std::string nonce_of(const json& reply) {
  return base::json_text_at(reply, "nonce").value_or("");
}

std::string person_id_of(const json& reply) {
  return base::json_text_at(base::json_at(reply, "person"), "id").value_or("");
}

// Turns the hub's reason into the text for the person. An unknown or missing reason falls through
// to the general sentence at the end.
std::string pin_refusal(const json& reply) {
  const std::string r = base::json_text_at(reply, "reason").value_or("");
  if (r == "wrong")
    return fmt::format("Wrong PIN. {} tries left.", count_at(reply, "triesLeft").value_or(0));
  if (r == "locked") return "PIN locked. Use your phone, or ask your head or HR.";
  if (r == "not_set" || r == "set_new") return "Set your PIN in the ORVANTIS Team app first.";
  // Without a usable waitSec the text says 30 s. A negative number or one sent as text counts as
  // missing, because count_at refuses it.
  if (r == "waiting")
    return fmt::format("Try again in {} s.", count_at(reply, "waitSec").value_or(30));
  if (r == "outside_office")
    return "PIN sign-in works only on the office network. Scan the QR with your phone.";
  return with_tail("PIN sign-in is not available right now.");
}

// Decides what happens to the stored code: try_claim keeps it on Waiting and deletes it on Refused
// and Outside. A success status other than 202, or a 200 without the state "approved", is Refused.
ClaimOutcome claim_outcome(const hub::CallResult& got) {
  if (got) {
    if (got->status == 202) return ClaimOutcome::Waiting;
    if (got->status == 200 && base::json_text_at(got->value, "state") == "approved")
      return ClaimOutcome::Approved;
    return ClaimOutcome::Refused;
  }
  const hub::HubErr& e = got.error();
  if (e.revoked()) return ClaimOutcome::Refused;
  // Neither case is a decision by the hub, so the code is kept and can be tried again.
  if (e.pending() || e.network()) return ClaimOutcome::Waiting;
  const hub::Http* h = e.http();
  if (h && h->status == 409) {
    // These two bodies must match exactly, while the outside case below is known by its ending,
    // whatever stands before the colon.
    if (h->body == "declined" || h->body == "expired") return ClaimOutcome::Declined;
    if (h->body.size() >= 8 && h->body.ends_with(":outside")) return ClaimOutcome::Outside;
  }
  return ClaimOutcome::Refused;
}

std::string claim_approved_text(const json& reply) {
  std::optional<std::string> name = base::json_text_at(base::json_at(reply, "approvedBy"), "name");
  std::string clean = name ? hub::clip(*name) : std::string();
  // Tested after clipping, so a name of which nothing is left gives the general text and not
  // "Approved by .".
  if (clean.empty()) return "This PC is now linked to your account. Signing you in\u2026";
  return fmt::format("Approved by {}. Signing you in\u2026", clean);
}

std::string asked_name(std::string_view asked) {
  // "Bo Head (Head of Sales)" gives "Bo Head". Without " (" find returns npos and the whole text
  // is kept.
  return std::string(asked.substr(0, asked.find(" (")));
}

// ---- PIN sign-in -------------------------------------------------------------------------------

rt::Task<std::string> Ctl::pin_signin(std::string typed) {
  // Checked before any request, so a mistyped PIN costs no try at the hub. The method returns the
  // text to show, and empty text means signed in.
  std::optional<std::string> pin = pin_digits(typed);
  if (!pin) co_return std::string("Enter your 6-digit PIN.");
  std::optional<hub::Device> device = hub::load_device();
  if (!device) co_return std::string("This PC is not set up yet.");
  std::optional<std::string> known = PERSON_ID.get();

  // The challenge and the person lookup travel at the same time.
  json ask = {{"purpose", kPurpose}};
  // The lambda captures nothing and takes its values as parameters, so the coroutine frame owns
  // all that it needs while suspended. The && waits for both calls. A failed call comes back as a
  // value, so it does not cut the other one short.
  auto both = [](hub::Device d, json body, std::optional<std::string> person)
      -> rt::Task<std::tuple<hub::CallResult, std::optional<std::string>>> {
    using namespace asio::experimental::awaitable_operators;
    auto pair = hub::call(d, std::string(kChallengePath), std::move(body)) &&
                person_for_pin(d, std::move(person));
    co_return co_await std::move(pair);
  };
  auto asking = both(*device, std::move(ask), std::move(known));
  auto [challenge, person] = co_await std::move(asking);

  if (!challenge) co_return std::string(kNoHubTryAgain);
  if (!reply_ok(challenge->value)) co_return with_tail("PIN sign-in is not available right now.");
  std::string nonce = nonce_of(challenge->value);
  // Registered as soon as it is known, before the proof is built and sent. The signature below is
  // handled in the same way.
  logsafe::add_passing_secret(nonce);
  if (!person) co_return std::string(kNoHubTryAgain);
  if (person->empty()) co_return with_tail("PIN sign-in is not available on this PC.");

  // Signed with the device's seed, which ties the attempt to this PC and this nonce. The PIN is
  // not part of the signed text and travels in the check request.
  auto signature = hub::sign_text(device->seed, pin_proof_text(*person, device->id, nonce));
  if (!signature) co_return with_tail("PIN sign-in is not available on this PC.");
  logsafe::add_passing_secret(*signature);

  json check = {{"purpose", kPurpose}, {"nonce", nonce}, {"signature", *signature}, {"pin", *pin}};
  auto checking = hub::call(*device, std::string(kCheckPath), std::move(check));
  hub::CallResult checked = co_await std::move(checking);
  if (!checked) co_return std::string(kNoHubTryAgain);
  if (!reply_ok(checked->value)) co_return pin_refusal(checked->value);

  json version = {{"agentVersion", build::version()}};
  auto opening = hub::call(*device, std::string(kSessionPath), std::move(version));
  hub::CallResult session = co_await std::move(opening);
  // The PIN has already been accepted here, so the text must not suggest a wrong one.
  if (!session) co_return with_tail("The PIN was right, but the hub did not sign you in yet.");
  // accept takes the session from the reply, and signed_in then tells whether there was one.
  // signed_out is cleared only after that, so a reply without a session leaves it as it was.
  accept(*device, session->value);
  if (!signed_in()) co_return std::string(kNoSessionReturned);
  signed_out = false;
  co_return std::string();
}

// ---- Office-network claim ----------------------------------------------------------------------

rt::Task<bool> Ctl::try_claim(hub::Device device) {
  // The pairing code that the pairing step stored. Without it there is nothing to claim. The
  // method returns true after a sign-in or a declined screen, and false in the other cases.
  std::optional<std::string> code = store::get("claim");
  if (!code) co_return false;
  auto asking = hub::claim(device, *code);
  hub::CallResult got = co_await std::move(asking);
  switch (claim_outcome(got)) {
    case ClaimOutcome::Waiting:
      co_return false;
    case ClaimOutcome::Refused:
      // The hub has given a final no, so the code is removed and later calls return at once.
      store::del("claim");
      co_return false;
    case ClaimOutcome::Outside:
      store::del("claim");
      set([](View& v) { v.note = std::string(kOutsideNote); });
      co_return false;
    case ClaimOutcome::Declined: {
      // The error is an Http one here, since claim_outcome gives Declined only for a 409 reply.
      // The reference stays valid because got lives in this frame.
      const std::string& reason = got.error().http()->body;
      std::string name = asked_name(view_slot.with([](const View& v) { return v.asked; }));
      declined_screen(reason, name);
      co_return true;
    }
    case ClaimOutcome::Approved:
      break;
  }
  show(kLinked, claim_approved_text(got->value));
  co_await rt::sleep(kLinkedPause);
  // Deleted before the session is taken, so an approval that brings no session does not claim the
  // same code again.
  store::del("claim");
  accept(device, got->value);
  if (!signed_in()) co_return false;
  signed_out = false;
  co_return true;
}

}  // namespace signin
