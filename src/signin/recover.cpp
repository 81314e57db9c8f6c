// Recovery codes and let-in requests from the check-in page.
#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "logsafe/logsafe.h"
#include "platform/base/base.h"
#include "signin/pin.h"
#include "signin/signin.h"

namespace signin {
namespace {

using nlohmann::json;

// The caller of recover reads an empty string as success and shows other text as the reason, while
// gate_ask leaves its outcome in the view or in an opened page.
constexpr std::string_view kRecoverPath = "/os/api/agent/recover";
constexpr std::string_view kLetInPath = "/os/api/agent/let-in";
// Counted in bytes and inclusive: a code of 256 bytes is still listed as a secret, and a longer
// one is sent without being listed.
constexpr size_t kLongestListedCode = 256;

// These are the characters a URL may carry unescaped. The ranges are plain ASCII, so the result
// doesn't depend on the locale and the bytes of a UTF-8 character fail the test.
bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// The let-in outcome in the view, announced once the view lock is released.
void show_ask_note(Ctl& c, std::string text) {
  c.set([&](View& v) { v.gate_ask_note = std::move(text); });
}

// Sends the person to the hub's signed-out page in the work browser, where they can ask there.
void ask_on_web(Ctl& c) {
  // A pending gate hit names the company in its note. Without a hit, or with an empty note, the
  // controller's own tenant is used.
  std::optional<GateHit> hit = c.gate_slot.get();
  std::string slug = hit && !hit->note.empty() ? hit->note : c.tenant;
  std::string url = let_in_page(c.hub_origin, slug);
  if (c.hooks.open_link_in_work_chrome) c.hooks.open_link_in_work_chrome(url);
}

}  // namespace

std::string recover_failure(const hub::HubErr& e) {
  const hub::Http* h = e.http();
  if (h && h->status == 410) return "That code is wrong or has expired. Ask HR for a new one.";
  return e.display();
}

// An empty optional tells gate_ask to open the web page instead. That covers a reply this code
// can't read as well as a hub without the service.
std::optional<std::string> let_in_note(const hub::CallResult& got) {
  if (got) {
    const json& r = got->value;
    auto it = r.is_object() ? r.find("result") : r.end();
    // Tested before the iterator is used, so a reply that is an array, a number or an object
    // without a text result ends here.
    if (!r.is_object() || it == r.end() || !it->is_string()) return std::nullopt;
    const std::string& result = it->get_ref<const std::string&>();
    if (result == "asked") return "Your head and the Owner have been told.";
    if (result == "already_asked") return "You asked a moment ago. They have been told.";
    if (result == "not_available")
      return "Asking is not available for you right now. Please ask your head or the Owner "
             "directly.";
    return std::nullopt;
  }
  const hub::HubErr& e = got.error();
  const hub::Http* h = e.http();
  if (e.revoked() || e.pending() || (h && (h->status == 401 || h->status == 403)))
    return "This PC cannot ask right now. Please ask your head or the Owner directly.";
  // These statuses mean the hub doesn't offer the call, so the web page takes over. What remains,
  // such as 409, 500 or no reply, gets the retry text.
  if (h && (h->status == 404 || h->status == 405 || h->status == 501)) return std::nullopt;
  return "No connection to the hub. Try again in a moment.";
}

std::string let_in_page(std::string_view origin, std::string_view slug) {
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  std::string encoded;
  for (char c : slug) {
    if (unreserved(c)) {
      encoded += c;
    } else {
      // Where char is signed, the byte C3 is -61 and would print as -3D without the cast.
      encoded += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return fmt::format("{}/os/signed-out?slug={}&r=no_heartbeat", origin, encoded);
}

rt::Task<std::string> Ctl::recover(std::string typed) {
  std::optional<hub::Device> device = hub::load_device();
  if (!device) co_return std::string("not enrolled");
  std::string code(base::trim(typed));
  // Codes are short; a page that sends megabytes does not get them listed as a secret.
  if (code.size() <= kLongestListedCode) logsafe::add_passing_secret(code);
  json body = {{"code", code}};
  auto sending = hub::call(*device, std::string(kRecoverPath), std::move(body));
  hub::CallResult got = co_await std::move(sending);
  if (!got) co_return recover_failure(got.error());
  accept(*device, got->value);
  // accept returns without storing a session when the reply has no token, so a 200 alone doesn't
  // prove a sign-in. signed_out is cleared only after this check.
  if (!signed_in()) co_return std::string(kNoSessionReturned);
  signed_out = false;
  co_return std::string();
}

rt::Task<void> Ctl::gate_ask() {
  std::optional<hub::Device> device = hub::load_device();
  // A PC that isn't enrolled has nothing to call the hub with, so the request is left to the web
  // page.
  if (!device) {
    ask_on_web(*this);
    co_return;
  }
  auto sending = hub::call(*device, std::string(kLetInPath), json::object());
  hub::CallResult got = co_await std::move(sending);
  if (std::optional<std::string> note = let_in_note(got)) {
    show_ask_note(*this, std::move(*note));
  } else {
    ask_on_web(*this);
  }
}

}  // namespace signin
