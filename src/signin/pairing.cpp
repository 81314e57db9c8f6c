// Phone pairing: the two unsigned pairing requests, the checks of the hub's answer and the
// pairing step that the tick runs while no device record is stored.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "hub/hub.h"
#include "info/info.h"
#include "modules/modules.h"
#include "platform/build.h"
#include "platform/http/http.h"
#include "platform/url/url.h"
#include "signin/signin.h"
#include "store/store.h"

namespace signin {
namespace {

using nlohmann::json;

// Goes to stderr and not to the screen. By the time it is logged, the round has been given up or
// another record is in place, so the view belongs to another flow.
constexpr std::string_view kDropped = "pairing: an old answer was dropped";
constexpr std::string_view kNoHubText =
    "Could not reach the ORVANTIS hub. Check the internet. This PC tries again by itself; you can "
    "also tap the button.";
constexpr std::string_view kRefusedText =
    "Phone sign-in is not available yet. Use the code from your invite link.";
constexpr std::string_view kBadAddressText =
    "The hub sent an unexpected address. Use your invite link or code instead.";
constexpr std::string_view kLinkedText =
    "This PC is now linked to your account. Signing you in\u2026";

// The kind of error decides what unenrolled does next. A network error keeps pairing wanted and is
// tried again after a wait, while an Http error from pair_start ends it until pairing is asked for
// again.
hub::HubErr network(std::string text) {
  return hub::HubErr{hub::Network{std::move(text)}};
}

// Status 0 marks a refusal decided on this PC before any request was sent. It is still an Http
// error, so it stops pairing as a refusal by the hub does.
hub::HubErr refused(uint16_t status, std::string text) {
  return hub::HubErr{hub::Http{status, std::move(text)}};
}

// The reply body as JSON; a body that is not JSON is null.
json body_json(std::string_view body) {
  // The false argument makes the parser return a discarded value instead of throwing. The null
  // that replaces it has no members, so the readers below treat such a body as one with every
  // field missing.
  json j = json::parse(base::utf8_lossy(body), nullptr, false);
  return j.is_discarded() ? json() : j;
}

// The pointer refers into j, so j must outlive it. A value that is not an object counts as one
// without the key.
const json* member(const json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

// Nothing is converted: {"code": 123} gives null here, as a missing "code" does.
const std::string* text_at(const json& j, const char* key) {
  const json* m = member(j, key);
  return m && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

std::string text_or_empty(const json& j, const char* key) {
  const std::string* t = text_at(j, key);
  return t ? *t : std::string();
}

// What a refusing reply says: its "error" text, else "error".
std::string error_text(const json& j) {
  const std::string* e = text_at(j, "error");
  return e ? *e : std::string("error");
}

std::optional<std::string> host_of(std::string_view text) {
  auto u = url::parse(text);
  if (!u || !u->has_host() || u->host().empty()) return std::nullopt;
  std::string h = u->host();
  std::transform(h.begin(), h.end(), h.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return h;
}

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

uint32_t random_u32() {
  uint32_t r = 0;
  crypto::random_bytes({reinterpret_cast<uint8_t*>(&r), sizeof r});
  return r;
}

// Wipes a seed when the coroutine frame that holds it ends.
struct SeedWipe {
  // A reference, so the wiper must be declared after the seed it names. Locals are destroyed in
  // reverse order, which runs the wipe while the seed still exists.
  crypto::Seed& seed;
  ~SeedWipe() { crypto::wipe(seed); }
};

// A plain function, so that its address can be handed to rt::blocking and the request runs on the
// blocking pool.
http::Outcome send(const http::Request& req) {
  return hub::client().send(req);
}

void log_line(std::string_view line) {
  fmt::print(stderr, "{}\n", line);
}

// How storing an approved pairing's device record went.
enum class Stored { Yes, Stale, Taken, Failed };

// Stores the record only while the round is still the current one and no record is stored;
// runs on the blocking pool, with the device lock held for the check and the write.
Stored store_device(Ctl* c, uint64_t round, hub::Device d) {
  // Held to the end of the function, so no other holder of device_mu can store or remove a record
  // between the check and the write.
  std::lock_guard lock(c->device_mu);
  if (c->pair_gen.load() != round) return Stored::Stale;
  // A record that is already there wins over the approved pairing and is not overwritten.
  if (hub::load_device()) return Stored::Taken;
  auto put = hub::put_device(d);
  if (!put) {
    fmt::print(stderr, "pairing: the device record was not stored: {}\n", put.error());
    return Stored::Failed;
  }
  return Stored::Yes;
}

// Takes back a record this round stored, unless another flow has replaced it since.
void unstore_device(Ctl* c, hub::Device d) {
  std::lock_guard lock(c->device_mu);
  // The whole record is compared. If nothing is stored, or the stored record differs in some
  // field, the comparison is false and nothing is removed.
  if (hub::load_device() == d) hub::forget_device();
}

}  // namespace

// ---- Rules -------------------------------------------------------------------------------------

std::string pair_number(const json& number) {
  // is_number_integer is also true for unsigned values, so the inner test picks the type to read.
  // Reading a large unsigned value as uint64_t keeps it from wrapping into the range. 7 gives
  // "07", while 100 and -1 give "". A float such as 7.0 matches neither branch and ends as "".
  if (number.is_number_unsigned() || number.is_number_integer()) {
    if (number.is_number_unsigned()) {
      uint64_t n = number.get<uint64_t>();
      if (n < 100) return fmt::format("{:02}", n);
    } else {
      int64_t n = number.get<int64_t>();
      if (n >= 0 && n < 100) return fmt::format("{:02}", n);
    }
    return "";
  }
  // Text is kept as sent, without padding: "7" stays "7" and "07" stays "07". "123" is too long
  // and "a1" is not all digits, so both give "".
  if (number.is_string()) {
    const auto& t = number.get_ref<const std::string&>();
    bool digits = std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (t.size() <= 2 && digits) return t;
  }
  return "";
}

// n counts the connection failures before the present one: 0 gives 5 s, 1 gives 15 s, 2 gives 60 s
// and anything higher 120 s. The comparison also keeps the index inside the table.
std::chrono::seconds pair_wait(uint32_t n) {
  constexpr std::chrono::seconds waits[] = {std::chrono::seconds(5), std::chrono::seconds(15),
                                            std::chrono::seconds(60)};
  return n < 3 ? waits[n] : std::chrono::seconds(120);
}

// Cuts by bytes, then upper-cases ASCII letters: "ab12cd34" gives "AB12CD". A shorter code is kept
// whole, so "Xy9" gives "XY9".
std::string short_of(std::string_view code) {
  std::string out(code.substr(0, 6));
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool hub_link_ok(std::string_view code, std::string_view url, std::string_view origin) {
  if (code.empty() || code.size() > 32 || !std::all_of(code.begin(), code.end(), ascii_alnum))
    return false;
  if (host_of(url) != host_of(origin)) return false;
  return url.size() >= 8 && url.starts_with("https://");
}

// ---- Requests ----------------------------------------------------------------------------------

rt::Task<std::expected<Pairing, hub::HubErr>> pair_start(std::string origin_text,
                                                         std::string tenant, std::string label,
                                                         std::string agent_version) {
  // Normalised before the check, so the address that is tested is the same text the request is
  // built from.
  std::string origin = hub::norm_origin(origin_text);
  if (hub::load_device()) co_return std::unexpected(refused(0, "this PC is already set up"));
  if (!hub::origin_allowed(origin))
    co_return std::unexpected(refused(0, "hub address not allowed"));

  // The seed is drawn straight into the record; the frame's copy is wiped when it ends.
  Pairing p;
  // The caller still gets the seed: co_return hands p over before the locals of the frame are
  // destroyed. The caller then has to wipe its own copy.
  SeedWipe wipe{p.seed};
  crypto::random_bytes(p.seed);
  auto pub = crypto::ed25519_public(p.seed);
  // Reported as a network error, so the step waits and tries again with a new seed instead of
  // giving up pairing.
  if (!pub) co_return std::unexpected(network(pub.error()));

  // Only the public key goes to the hub; the seed stays in p. A json object keeps its keys sorted,
  // so the body has them in ascending order.
  json body = {{"agentVersion", agent_version},
               {"label", label},
               {"platform", "mac"},
               {"publicKey", crypto::b64_encode(*pub)},
               {"tenant", tenant}};
  http::Request req;
  req.method = "POST";
  req.url = origin + "/os/api/agent/pair/start";
  req.headers.push_back({"content-type", "application/json"});
  req.body = hub::body_text(body);
  auto sent = rt::blocking(&send, std::move(req));
  http::Outcome o = co_await std::move(sent);
  if (!o) co_return std::unexpected(network(o.error().text));

  json j = body_json(o->body);
  // Exactly 201 counts as started. A 200 is refused even when its body carries a code and a url.
  if (o->status != 201) co_return std::unexpected(refused(o->status, error_text(j)));
  // Missing or mistyped fields become empty text and are not an error here. The caller's
  // hub_link_ok refuses an empty code.
  p.code = text_or_empty(j, "code");
  p.url = text_or_empty(j, "url");
  p.expires_at = text_or_empty(j, "expiresAt");
  // Read as raw JSON, because pair_number accepts both a number and a text.
  const json* number = member(j, "number");
  p.number = number ? pair_number(*number) : std::string();
  co_return p;
}

rt::Task<std::expected<std::optional<Approved>, hub::HubErr>> pair_poll(std::string origin_text,
                                                                        std::string tenant,
                                                                        Pairing pairing) {
  // Wipes this coroutine's own copy of the seed; the caller's copies are separate.
  SeedWipe wipe{pairing.seed};
  std::string origin = hub::norm_origin(origin_text);
  http::Request req;
  req.url = fmt::format("{}/os/api/agent/pair/status?code={}", origin, pairing.code);

  // Only a reply that never arrived is tried again.
  std::optional<http::Reply> reply;
  // At most three sends, with a pause before the second and the third. A reply with an error
  // status also ends the loop and is judged below. The request is passed without a move because a
  // later try needs it again.
  for (int k = 1; k <= 3 && !reply; ++k) {
    if (k >= 2) co_await rt::sleep(hub::backoff(k, random_u32()));
    auto sent = rt::blocking(&send, req);
    http::Outcome o = co_await std::move(sent);
    if (o) reply = std::move(*o);
  }
  if (!reply) co_return std::unexpected(network("the hub did not answer"));

  json j = body_json(reply->body);
  std::string state = text_or_empty(j, "state");
  // Tested before the general status check, so a body that says "expired" counts even with status
  // 200. Both forms leave as 410, the one status on which unenrolled drops the round.
  if (reply->status == 410 || state == "expired")
    co_return std::unexpected(refused(410, "expired"));
  if (reply->status != 200) co_return std::unexpected(refused(reply->status, error_text(j)));
  // Any other state, a missing one included, means the phone has not approved yet. The caller
  // keeps the round and asks again on a later pass.
  if (state != "approved") co_return std::nullopt;

  const std::string* id = text_at(j, "deviceId");
  if (!id) co_return std::unexpected(refused(200, "no deviceId"));
  Approved a;
  a.device.id = *id;
  // The same seed whose public key pair_start sent, so requests signed with this record match the
  // key registered at the hub.
  a.device.seed = crypto::b64_encode(pairing.seed);
  a.device.origin = origin;
  a.device.tenant = tenant;
  const json* person = member(j, "person");
  if (const std::string* name = person ? text_at(*person, "name") : nullptr)
    a.device.person = *name;
  // Gives "Bo Head (Head of Sales)", or the name alone when no role was sent. asked_name later
  // cuts at " (" to get the name back, so the two must keep the same form.
  if (const json* asked = member(j, "asked")) {
    if (const std::string* name = text_at(*asked, "name")) {
      const std::string* role = text_at(*asked, "role");
      a.paired.asked =
          role ? fmt::format("{} ({})", hub::clip(*name), hub::clip(*role)) : hub::clip(*name);
    }
  }
  // A missing deviceState counts as not pending and leads to the linked screen.
  a.paired.pending = text_or_empty(j, "deviceState") == "pending";
  co_return a;
}

// ---- The pairing step --------------------------------------------------------------------------

rt::Task<void> Ctl::unenrolled() {
  // Taken before the first suspension. Other flows may run at each co_await, so the value is
  // compared again after the network calls and the store, and a changed pair_gen means this pass
  // must leave the state alone.
  const uint64_t round = pair_gen.load();
  // A screen of this step, shown only while the round is still the current one.
  auto show_for_round = [this, round](std::string_view phase, std::string_view message) {
    modules::IDENTITY_OK = false;
    // The result tells whether the screen was shown, and the callers change pair_wanted or the
    // retry state only then. The lambda holds views of the texts, which is fine for the constants
    // passed here.
    return set_for_round(round, [phase, message](View& v) {
      v.phase = phase;
      v.message = message;
      v.note.clear();
      v.code.clear();
      v.url.clear();
      v.qr_svg.clear();
    });
  };

  if (!pair_wanted.load()) {
    // Shown only on a change of phase. A resting tick therefore causes no new screen and leaves a
    // refusal message standing.
    if (view_slot.with([](const View& v) { return v.phase != kNotEnrolled; }))
      show(kNotEnrolled, "");
    co_return;
  }

  std::optional<Round> current = pairing.get();
  if (!current) {
    auto retry = pair_retry_at.get();
    auto now = std::chrono::steady_clock::now();
    if (retry && now < *retry) co_return;

    auto labelled = rt::blocking([] { return info::pc_label(); });
    std::string label = co_await std::move(labelled);
    auto start = pair_start(hub_origin, tenant, std::move(label), std::string(build::version()));
    std::expected<Pairing, hub::HubErr> started = co_await std::move(start);
    // The wiper needs a seed to refer to even when the start failed, and then it gets this unused
    // one. On success it refers to the seed inside started.
    crypto::Seed none{};
    SeedWipe wipe_started{started ? started->seed : none};

    // An answer of an abandoned round changes nothing, whether it is a failure or a success.
    if (pair_gen.load() != round) {
      log_line(kDropped);
      co_return;
    }
    if (!started) {
      if (started.error().network()) {
        uint32_t n = pair_failures.load();
        // Computed from the count before this failure, so the first failure waits 5 s. Count and
        // retry time change only if the screen was shown, which leaves a newer round's values
        // alone.
        auto wait = pair_wait(n);
        if (show_for_round(kNotEnrolled, kNoHubText)) {
          pair_failures.store(n + 1);
          pair_retry_at.set(std::chrono::steady_clock::now() + wait);
          fmt::print(stderr, "pairing: hub not reachable, trying again in {}s\n", wait.count());
        }
      } else if (show_for_round(kNotEnrolled, kRefusedText)) {
        pair_wanted = false;
      }
      co_return;
    }

    // The hub has answered, so the sequence of waits starts over, even if the address is refused
    // just below.
    pair_failures = 0;
    pair_retry_at.set(std::nullopt);
    Pairing& p = *started;
    if (!hub_link_ok(p.code, p.url, hub_origin)) {
      if (show_for_round(kNotEnrolled, kBadAddressText)) pair_wanted = false;
      co_return;
    }
    // Shown first and stored second. If the round has ended meanwhile, nothing is stored and the
    // next pass has no old round to poll.
    if (!set_for_round(round, pairing_shown(p))) co_return;
    // The round can also end between the screen and this point, so it is checked again at the
    // write. The origin and tenant are kept with the round, and later polls use those.
    pairing.with([&](std::optional<Round>& slot) {
      if (pair_gen.load() == round) slot = Round{p, hub_origin, tenant};
    });
    co_return;
  }

  // Wipes the copy taken for this pass. The stored round keeps its own seed for the next poll.
  SeedWipe wipe_current{current->pairing.seed};
  auto poll = pair_poll(current->origin, current->tenant, current->pairing);
  std::expected<std::optional<Approved>, hub::HubErr> polled = co_await std::move(poll);
  if (pair_gen.load() != round) {
    log_line(kDropped);
    co_return;
  }
  if (!polled) {
    // Other errors, such as lost replies or a 403, leave both round and screen as they are, and
    // the next pass polls the same code again.
    const hub::Http* h = polled.error().http();
    if (h && h->status == 410) {
      // The round is over: the next pass starts a new one.
      pairing.with([&](std::optional<Round>& slot) {
        if (pair_gen.load() == round) slot.reset();
      });
    }
    co_return;
  }
  if (!*polled) co_return;

  Approved& a = **polled;
  // The round number goes along because the check must be repeated under the device lock, right
  // before the write.
  auto store = rt::blocking(&store_device, this, round, a.device);
  Stored stored = co_await std::move(store);
  if (stored == Stored::Failed) co_return;  // the next pass polls again
  if (stored != Stored::Yes) {
    log_line(kDropped);
    co_return;
  }
  if (pair_gen.load() != round) {
    // Cancelled or restarted while the record was being written.
    auto undo = rt::blocking(&unstore_device, this, a.device);
    co_await std::move(undo);
    log_line(kDropped);
    co_return;
  }

  std::string code = current->pairing.code;
  std::string short_text = short_of(code);
  set([&](View& v) { v.short_code = short_text; });
  // The record is stored, so the round is finished. Clearing both keeps a later pass from polling
  // the old code or starting a new one.
  pairing.set(std::nullopt);
  pair_wanted = false;
  // try_claim reads this code later. If it cannot be kept, the failure is only logged and the
  // stored device record remains valid.
  if (auto put = store::put("claim", code); !put) {
    fmt::print(stderr, "pairing: the claim was not kept: {}\n", put.error());
  }
  if (a.paired.pending) {
    waiting_screen(a.paired.asked);
  } else {
    show(kLinked, kLinkedText);
  }
}

}  // namespace signin
