// Session acceptance, the ways a session ends on this PC, hand-off links and the controller's
// check-out.
#include "signin/signin.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <future>
#include <memory>

#include "hub/hub.h"
#include "logsafe/logsafe.h"
#include "platform/build.h"
#include "platform/url/url.h"
#include "store/store.h"

namespace signin {
namespace {

constexpr std::string_view kSignedOutText = "You are signed out of this PC.";
constexpr std::string_view kSwitchingUser = "Switching user\u2026";
// Holds exactly 64 characters, so a six-bit number from 0 to 63 is a valid index and each value
// picks a different character.
constexpr std::string_view kNonceAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
constexpr std::chrono::milliseconds kEndSessionsLimit{3000};

// Gives null when j isn't an object, the key is absent or the value isn't text. The pointer refers
// into j, so it is good only while j lives unchanged.
const std::string* text_at(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

const std::string* text_at(const nlohmann::json& j, const char* outer, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(outer);
  if (it == j.end()) return nullptr;
  return text_at(*it, key);
}

std::string host_of(std::string_view label) {
  return fmt::format("{}.{}", label, build::kCompanyDomain);
}

// Compares byte for byte, so callers lower-case the host first.
bool listed(const std::vector<std::string>& hosts, std::string_view host) {
  return std::find(hosts.begin(), hosts.end(), host) != hosts.end();
}

void replace_all(std::string& s, std::string_view what, std::string_view with) {
  // The search goes on after the inserted text, so a value that itself contains the placeholder
  // isn't expanded again and the loop ends.
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size())) {
    s.replace(at, what.size(), with);
  }
}

// 32 characters of the nonce alphabet, each from the top six bits of a fresh 64-bit draw; a
// draw with bit 57 set is thrown away.
std::string nonce() {
  std::string out;
  while (out.size() < 32) {
    uint64_t v = 0;
    crypto::random_bytes({reinterpret_cast<uint8_t*>(&v), sizeof v});
    if ((v >> 57) & 1) continue;
    out += kNonceAlphabet[v >> 58];
  }
  return out;
}

// The value of the first query pair named "next".
std::optional<std::string> next_of(const url::Url& u) {
  for (auto& [key, value] : u.query_pairs()) {
    if (key == "next") return value;
  }
  return std::nullopt;
}

// In a URL, what stands before an "@" isn't the host, though it can read like one, so hand-off
// links and their next targets are refused when they carry it.
bool has_user_info(const url::Url& u) {
  return !u.username().empty() || !u.password().empty();
}

// Where a hand-off link may send the person on: a next host's front page, or the hub's own
// pages under "/os/".
bool next_passes(std::string_view text) {
  auto u = url::parse(text);
  if (!u || !u->has_host() || u->host().empty() || has_user_info(*u) || u->port() || u->query()) {
    return false;
  }
  if (u->scheme() != "https" || u->fragment()) return false;
  std::string host = base::ascii_lower(u->host());
  std::string path = u->path();
  // The team host isn't in this list and reaches the test below. On the listed hosts a path other
  // than "/" is refused.
  if (listed(next_hosts(), host)) return path == "/";
  if (host == host_of("team")) {
    // Two dots anywhere refuse the path, since "/os/../x" begins with "/os/" but resolves to a
    // page outside it.
    return path.starts_with("/os/") && path.find("..") == std::string::npos;
  }
  return false;
}

using EndResult = hub::CallResult;

// The device is held by value and the promise is shared, because this coroutine can outlast the
// caller that stopped waiting for it.
rt::Task<void> end_call(hub::Device d, std::shared_ptr<std::promise<EndResult>> done) {
  try {
    // Built outside the co_await expression: GCC 12 mishandles temporaries made inside one.
    auto call = hub::call(std::move(d), "/os/api/agent/session/end", nlohmann::json::object());
    done->set_value(co_await std::move(call));
  } catch (...) {
    // Passed through the promise, so the exception comes out of get() on the waiting side.
    done->set_exception(std::current_exception());
  }
}

}  // namespace

// ---- Times -------------------------------------------------------------------------------------

std::string iso_at(int64_t t) {
  // Floor division, so times before 1970 fall on the day before.
  int64_t days = t / 86400;
  // For t = -1 the division gives day 0 and remainder -1. The correction makes that day -1 at
  // second 86399, which prints as 1969-12-31T23:59:59Z.
  int64_t sod = t % 86400;
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  // Days since 1970-01-01 to a civil date, in eras of 400 years (146,097 days).
  int64_t z = days + 719468;
  // The shift makes the division round down for negative z: z = -1 gives -146097 / 146097 = -1,
  // not 0.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  // The year of the era, 0 to 399, with the leap days taken out before dividing. For t = 0, doe is
  // 135080 and this gives 134991 / 365 = 369.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  // Years here start on 1 March, which puts a leap day at the very end. For t = 0 this is day 306.
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. Day 306 gives 1532 / 153 = 10, which is January, and the next
  // line gives 306 - 306 + 1 = 1.
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so they add one: 369 + 1600 + 1 =
  // 1970.
  int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, sod / 3600,
                     sod % 3600 / 60, sod % 60);
}

std::string iso_now() {
  return iso_at(secs());
}

// ---- Session -----------------------------------------------------------------------------------

bool register_session_secret(const Session& s) {
  return logsafe::add_secret(s.token);
}

// Turns a hub reply into the current session. The token is listed as a secret first, before it is
// stored or a hook runs. The ownership callback runs even when the reply has no token, but without
// one the session, the store and the view stay as they were.
void Ctl::accept(const hub::Device& device, const nlohmann::json& reply) {
  const std::string* token = text_at(reply, "session", "token");
  if (token) logsafe::add_secret(*token);

  const std::string* ownership = text_at(reply, "ownership");
  if (auto cb = ON_OWNERSHIP.get(); cb && *cb) {
    (*cb)(ownership ? std::optional<std::string>(*ownership) : std::nullopt);
  }

  Session s;
  if (token) s.token = *token;
  if (const std::string* e = text_at(reply, "session", "expiresAt")) s.expires_at = *e;
  const std::string* name = text_at(reply, "person", "name");
  s.person = name ? *name : device.person;
  if (s.token.empty()) return;

  // A failed write is reported and no more: the session still takes effect in memory.
  if (auto put = store::put("session", session_json(s)); !put) {
    fmt::print(stderr, "session store: {}\n", put.error());
  }
  // Copied first, because the next line moves s away and the view still needs the name.
  std::string person = s.person;
  session_slot.set(std::move(s));

  view_slot.with([&](View& v) {
    v.phase = kSignedIn;
    v.message = "You are checked in.";
    v.person = person;
    v.code.clear();
    v.url.clear();
    v.qr_svg.clear();
  });
  view_changed();

  // open_app reads session_slot, so this has to come after the slot is set. Chat opens only if it
  // is among the configured apps.
  if (!shell) {
    for (const auto& [label, tmpl] : apps) {
      if (label == "Chat") open_app("Chat");
    }
  }
  if (hooks.on_device_known) hooks.on_device_known(device);
}

// ---- Ends of a session -------------------------------------------------------------------------

void Ctl::sign_out_local() {
  one_door(checking_out.load());
  signed_out = true;
  // Spawned and not awaited, so signing out here doesn't wait for the hub or depend on its answer.
  rt::spawn(end_browser_sessions(kEndSessionsLimit));
  drop_session();
  store::del("claim");
  hold = true;
  show(kSignedOut, kSignedOutText);
}

void Ctl::switch_user() {
  one_door(false);
  signed_out = true;
  rt::spawn(end_browser_sessions(kEndSessionsLimit));
  drop_session();
  store::del("claim");
  // Unlike sign_out_local, which sets hold in every mode, a switch of user leaves it alone in QR
  // mode.
  if (mode() != kModeQr) hold = true;
  show(kOffline, kSwitchingUser);
}

rt::Task<void> Ctl::end_browser_sessions() {
  auto run = end_browser_sessions(kEndSessionsLimit);
  co_await std::move(run);
}

// Asks the hub to end the browser sessions and reports the outcome on stderr. The limit bounds the
// waiting, not the call. A PC without a device returns at once.
rt::Task<void> Ctl::end_browser_sessions(std::chrono::milliseconds limit) {
  auto device = hub::load_device();
  if (!device) co_return;
  // The call goes on in the background; only its first `limit` is waited for.
  auto done = std::make_shared<std::promise<EndResult>>();
  // Taken before the promise is moved into end_call on the next line.
  std::future<EndResult> result = done->get_future();
  rt::spawn(end_call(std::move(*device), std::move(done)));
  // wait_for holds its thread, so it is handed to rt::blocking and the coroutine awaits that.
  auto wait = rt::blocking(
      [](std::future<EndResult> f, std::chrono::milliseconds lim) -> std::optional<EndResult> {
        // An empty optional stands for the timeout, which keeps it apart from an error answered by
        // the hub. Dropping the future is harmless, as end_call keeps the promise alive until it
        // has set it.
        if (f.wait_for(lim) != std::future_status::ready) return std::nullopt;
        return f.get();
      },
      std::move(result), limit);
  std::optional<EndResult> got = co_await std::move(wait);
  if (!got) {
    fmt::print(stderr, "browser sessions: end call timed out\n");
  } else if (*got) {
    fmt::print(stderr, "browser sessions: ended at the hub\n");
  } else {
    fmt::print(stderr, "browser sessions: end call answered {}\n", got->error().display());
  }
}

// ---- Hand-off links ----------------------------------------------------------------------------

const std::vector<std::string>& web_hosts() {
  static const std::vector<std::string> hosts = {
      host_of("chat"),   host_of("team"),  host_of("finance"), host_of("accounts"),
      host_of("plurio"), host_of("vault"), host_of("mail"),
  };
  return hosts;
}

// The web hosts without team and vault. A next link to team has its own narrower rule in
// next_passes, and one to vault is refused.
const std::vector<std::string>& next_hosts() {
  static const std::vector<std::string> hosts = {
      host_of("chat"), host_of("finance"), host_of("accounts"), host_of("plurio"), host_of("mail"),
  };
  return hosts;
}

std::optional<std::string> handoff_url(std::string_view tmpl, std::string_view token,
                                       std::string_view tenant) {
  std::string text(tmpl);
  replace_all(text, "{token}", token);
  replace_all(text, "{tenant}", tenant);
  // One nonce is drawn per link, so several {n} in a template get the same value.
  replace_all(text, "{n}", nonce());

  // Parsed after the values are filled in, so the checks see the link as it will be opened,
  // including what a token or tenant changed in it.
  auto u = url::parse(text);
  if (!u || !u->has_host() || u->host().empty() || has_user_info(*u)) return std::nullopt;
  bool allowed =
      u->scheme() == "https" && !u->port() && listed(web_hosts(), base::ascii_lower(u->host()));
  auto next = next_of(*u);
  if (next && !next_passes(*next)) return std::nullopt;
  if (!allowed) return std::nullopt;
  return text;
}

// Finds the host where the person ends up, with "x" standing in for the token and tenant. A next
// target wins over the template's own host: a team link whose next is chat gives chat. A next that
// doesn't parse is ignored.
std::optional<std::string> home_host(std::string_view tmpl) {
  std::string text(tmpl);
  replace_all(text, "{token}", "x");
  replace_all(text, "{tenant}", "x");
  auto u = url::parse(text);
  if (!u) return std::nullopt;
  url::Url target = *u;
  if (auto next = next_of(*u)) {
    if (auto n = url::parse(*next)) target = *n;
  }
  if (!target.has_host() || target.host().empty()) return std::nullopt;
  return base::ascii_lower(target.host());
}

// Returns false when the session, the device, the label or an acceptable link is lacking. True
// means the link was built, and the hook may still be unset.
bool Ctl::open_app(std::string_view label) {
  auto session = session_slot.get();
  if (!session) return false;
  auto device = hub::load_device();
  if (!device) return false;
  auto app = std::find_if(apps.begin(), apps.end(),
                          [&](const settings::Pair& p) { return p.first == label; });
  if (app == apps.end()) return false;
  auto link = handoff_url(app->second, session->token, device->tenant);
  if (!link) return false;
  if (hooks.open_link_in_work_chrome) hooks.open_link_in_work_chrome(*link);
  return true;
}

// ---- Check-out ---------------------------------------------------------------------------------

rt::Task<Result<void>> Ctl::check_out() {
  auto device = hub::load_device();
  if (!device) co_return fail("not enrolled");
  std::string id = iso_now();
  // Leaves digits, the T and the Z, so 2024-01-02T03:04:05Z becomes co-20240102T030405Z.
  std::erase_if(id, [](char c) { return c == ':' || c == '-'; });
  id.insert(0, "co-");
  nlohmann::json event = {{"id", id}, {"type", "check_out"}, {"at", iso_now()}};
  nlohmann::json body = {{"events", nlohmann::json::array({event})}};
  auto call = hub::call(std::move(*device), "/os/api/monitor/events", std::move(body));
  auto r = co_await std::move(call);
  // A revoked PC goes on to sign out locally. With other errors the check-out fails and the
  // session stays, so it can be tried again.
  if (!r && !r.error().revoked()) co_return fail(r.error().display());
  // Set just around sign_out_local, which passes it to one_door and so tells a check-out from a
  // plain sign-out.
  checking_out = true;
  sign_out_local();
  checking_out = false;
  co_return Result<void>{};
}

}  // namespace signin
