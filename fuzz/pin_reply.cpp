// The readers of PIN, claim, recovery and let-in replies, each against its rule read on its own:
// the typed PIN, the PIN check's refusal text, the claim outcome and its approval text, the
// let-in note and the signed-out page address.
//
// Input: the first line is the HTTP status of the reply (a number, else 200), the rest its body
// as the hub client maps it; the whole text is also the typed PIN and the slug of the page.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>

#include "check.h"
#include "hub/hub.h"
#include "platform/url/url.h"
#include "signin/pin.h"

using nlohmann::json;

namespace {

bool digits_only(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "{prefix}{n}{suffix}" with n a plain non-negative number.
bool counted(std::string_view text, std::string_view prefix, std::string_view suffix) {
  if (!text.starts_with(prefix) || !text.ends_with(suffix)) return false;
  if (text.size() <= prefix.size() + suffix.size()) return false;
  std::string_view n = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
  return digits_only(n) && (n.size() == 1 || n[0] != '0');
}

void pin(std::string_view text) {
  auto got = signin::pin_digits(text);
  if (!got) return;
  FUZZ_CHECK(got->size() == 6 && digits_only(*got));
  FUZZ_CHECK(text.find(*got) != std::string_view::npos);
}

void refusal(const json& reply) {
  const std::string t = signin::pin_refusal(reply);
  const bool fixed =
      t == "PIN locked. Use your phone, or ask your head or HR." ||
      t == "Set your PIN in the ORVANTIS Team app first." ||
      t == "PIN sign-in works only on the office network. Scan the QR with your phone." ||
      t == "PIN sign-in is not available right now. Scan the QR with your phone instead.";
  FUZZ_CHECK(fixed || counted(t, "Wrong PIN. ", " tries left.") ||
             counted(t, "Try again in ", " s."));
  const bool text_reason =
      reply.is_object() && reply.contains("reason") && reply["reason"].is_string();
  if (t.starts_with("Wrong PIN. ")) FUZZ_CHECK(text_reason && reply["reason"] == "wrong");
  if (t.starts_with("Try again in ")) FUZZ_CHECK(text_reason && reply["reason"] == "waiting");
  (void)signin::reply_ok(reply);
  (void)signin::nonce_of(reply);
  (void)signin::person_id_of(reply);
}

void claim(uint16_t status, const hub::CallResult& got) {
  const signin::ClaimOutcome o = signin::claim_outcome(got);
  if (o == signin::ClaimOutcome::Approved) {
    FUZZ_CHECK(got && got->status == 200);
    FUZZ_CHECK(got->value.is_object() && got->value.value("state", json()) == "approved");
    const std::string t = signin::claim_approved_text(got->value);
    FUZZ_CHECK(t.ends_with("Signing you in\u2026"));
  }
  if (o == signin::ClaimOutcome::Outside) {
    FUZZ_CHECK(!got && got.error().http() && status == 409);
    FUZZ_CHECK(got.error().http()->body.size() >= 8 &&
               got.error().http()->body.ends_with(":outside"));
  }
  if (o == signin::ClaimOutcome::Declined) FUZZ_CHECK(!got && status == 409);
  if (o == signin::ClaimOutcome::Waiting) FUZZ_CHECK(got ? status == 202 : status == 403);
}

void let_in(uint16_t status, const hub::CallResult& got) {
  const std::optional<std::string> note = signin::let_in_note(got);
  if (!note) FUZZ_CHECK(got || status == 404 || status == 405 || status == 501);
  if (!got) (void)signin::recover_failure(got.error());
}

void page(std::string_view text) {
  const std::string origin = "https://team.orvantis.com//";
  const std::string url = signin::let_in_page(origin, text);
  const std::string head = "https://team.orvantis.com/os/signed-out?slug=";
  const std::string tail = "&r=no_heartbeat";
  FUZZ_CHECK(url.starts_with(head) && url.ends_with(tail));
  const std::string_view slug =
      std::string_view(url).substr(head.size(), url.size() - head.size() - tail.size());
  FUZZ_CHECK(std::all_of(slug.begin(), slug.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == '%';
  }));
  FUZZ_CHECK(url::percent_decode(slug) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  const size_t nl = text.find('\n');
  const std::string_view first = text.substr(0, nl);
  const std::string_view body = nl == std::string_view::npos ? text : text.substr(nl + 1);
  uint16_t status = 200;
  unsigned n = 0;
  auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), n);
  if (ec == std::errc() && end == first.data() + first.size() && n >= 100 && n <= 599)
    status = static_cast<uint16_t>(n);

  pin(text);
  page(text);
  const hub::CallResult got = hub::map_reply(status, body);
  if (got) refusal(got->value);
  claim(status, got);
  let_in(status, got);
  return 0;
}
