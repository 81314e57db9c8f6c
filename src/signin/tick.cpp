// The sign-in tick: the status poll and everything a pass decides from its reply, the check-in
// QR cycle, the status poll's path with its gateway and access-point query, the time rules of
// sessions, and the task that runs one pass after another.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <initializer_list>

#include "hub/hub.h"
#include "info/info.h"
#include "modules/modules.h"
#include "platform/build.h"
#include "platform/crypto/crypto.h"
#include "signin/signin.h"

namespace signin {

Guarded<std::optional<std::function<bool()>>> COMPANY_KNOWN;

namespace {

using nlohmann::json;

constexpr std::string_view kNoHub = "No connection to the hub. Trying again\u2026";
constexpr std::string_view kWaitingHead = "Waiting for your head's approval.";
constexpr std::string_view kSignedOutText = "You are signed out of this PC.";
constexpr std::string_view kNoSession = "The hub did not return a session. Trying again\u2026";
constexpr std::string_view kBadAddress = "The hub sent an unexpected address. Trying again\u2026";
constexpr std::string_view kOfficeOnly = "This only works from the office.";
constexpr int kQrPolls = 50;
constexpr auto kGateWait = std::chrono::seconds(120);
constexpr int64_t kBeaconTtl = 300;

// The member at the end of a path of keys, or nothing when some step is not an object.
const json* dig(const json& j, std::initializer_list<const char*> keys) {
  const json* at = &j;
  for (const char* k : keys) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(k);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

const std::string* text(const json* j) {
  return j && j->is_string() ? j->get_ptr<const std::string*>() : nullptr;
}

std::string text_or_empty(const json* j) {
  const std::string* t = text(j);
  return t ? *t : std::string();
}

bool is_bool(const json* j, bool value) {
  return j && j->is_boolean() && j->get<bool>() == value;
}

// Decodes one scalar value of valid UTF-8 at i and moves i past it.
char32_t next_scalar(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len && i + k < s.size(); ++k)
    c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

// At most n scalar values of the text (invalid UTF-8 read as U+FFFD), optionally without
// control characters.
std::string first_scalars(std::string_view text, size_t n, bool drop_controls) {
  std::string valid = base::utf8_lossy(text);
  std::string out;
  size_t kept = 0;
  for (size_t i = 0; i < valid.size() && kept < n;) {
    size_t at = i;
    char32_t c = next_scalar(valid, i);
    if (drop_controls && (c < 0x20 || (c >= 0x7F && c <= 0x9F))) continue;
    out.append(valid, at, i - at);
    ++kept;
  }
  return out;
}

// The check-in mode a status reply names: policy.checkInMode before checkInMode, "auto" and
// "none" as they are, anything else "qr".
std::string mode_of(const json& reply) {
  const std::string* m = text(dig(reply, {"policy", "checkInMode"}));
  if (!m) m = text(dig(reply, {"checkInMode"}));
  if (m && (*m == kModeAuto || *m == kModeNone)) return *m;
  return std::string(kModeQr);
}

// Writes the mode aside and renames it over the file; a failure leaves the old file.
void write_mode(const std::string& mode) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path file = mode_file();
  fs::create_directories(file.parent_path(), ec);
  fs::path tmp = file.parent_path() / ".checkin-mode.tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << mode;
    out.flush();
    if (!out) {
      fs::remove(tmp, ec);
      return;
    }
  }
  fs::rename(tmp, file, ec);
  if (ec) fs::remove(tmp, ec);
}

bool known_gate_reason(std::string_view r) {
  for (std::string_view k : {"left", "stale", "permission", "checked_out", "no_heartbeat",
                             "agent_stopped", "other_network"}) {
    if (r == k) return true;
  }
  return false;
}

std::string_view refusal_message(std::string_view reason) {
  if (reason == "not_your_pc") return "This is not your PC.";
  if (reason == "inactive") return "Your account is not active. Ask HR.";
  if (reason == "outside") return kOfficeOnly;
  if (reason == "pending") return kWaitingHead;
  return "The check-in was refused. Try again.";
}

// The status hook may run tools (the company-setup offer asks scutil and id) and write files, so
// it runs as a blocking job while the pass waits; the pass's frame keeps its arguments alive.
rt::Task<void> status_hook(const Hooks& hooks, const hub::Device& device, const json& reply) {
  if (!hooks.on_hub_status) co_return;
  auto job = rt::blocking([&hooks, &device, &reply] { hooks.on_hub_status(device, reply); });
  co_await std::move(job);
}

// Whether modules that need the person's identity may start (modules::IDENTITY_OK).
void identity_ok(bool ok) {
  modules::IDENTITY_OK = ok;
}

// The Wi-Fi hash and the status poll's path, on the blocking pool (both may run tools).
struct Probe {
  std::optional<std::string> wifi;
  std::string path;
};
Probe probe(std::string tenant) {
  Probe p;
  p.wifi = info::wifi_hash(tenant);
  p.path = status_path(p.wifi);
  return p;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string digest(const std::string& mac) {
  return crypto::hex(crypto::sha256(crypto::bytes_of(mac)));
}

std::optional<std::string> gateway_mac() {
  auto route = info::run("route", {"-n", "get", "default"});
  if (!route) return std::nullopt;
  std::string gateway;
  bool found = false;
  for (std::string_view line : lines(*route)) {
    std::string_view t = base::trim(line);
    if (t.starts_with("gateway:")) {
      gateway = std::string(base::trim(t.substr(8)));
      found = true;
      break;
    }
  }
  auto addr_char = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' ||
           c == ':';
  };
  if (!found || gateway.empty() || !std::all_of(gateway.begin(), gateway.end(), addr_char))
    return std::nullopt;
  auto arp = info::run("arp", {"-n", gateway});
  if (!arp) return std::nullopt;
  for (std::string_view line : lines(*arp)) {
    size_t at = line.find(" at ");
    if (at == std::string_view::npos) continue;
    std::string_view rest = line.substr(at + 4);
    size_t b = rest.find_first_not_of(" \t\r\f\v");
    if (b == std::string_view::npos) continue;
    rest.remove_prefix(b);
    std::string_view word = rest.substr(0, rest.find_first_of(" \t\r\f\v"));
    if (auto mac = info::norm_mac(word)) return mac;
  }
  return std::nullopt;
}

std::optional<std::string> access_point_mac() {
  auto summary = info::run("ipconfig", {"getsummary", "en0"});
  if (!summary) return std::nullopt;
  for (std::string_view line : lines(*summary)) {
    std::string_view t = base::trim(line);
    size_t colon = t.find(':');
    if (colon == std::string_view::npos || base::trim(t.substr(0, colon)) != "BSSID") continue;
    if (auto mac = info::norm_mac(base::trim(t.substr(colon + 1)))) return mac;
  }
  return std::nullopt;
}

struct Beacon {
  int64_t at = 0;  // secs() when computed
  std::string query;
};
Guarded<std::optional<Beacon>> BEACON;

}  // namespace

// ---- Rules -------------------------------------------------------------------------------------

std::string typed_code(std::string_view text) {
  std::string_view t = base::trim(text);
  if (t.empty() || t.size() > 12) return "";
  bool ok = std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
  if (!ok || std::count(t.begin(), t.end(), '-') > 1) return "";
  return std::string(t);
}

std::string clean_text(std::string_view text, size_t n) {
  return first_scalars(text, n, true);
}

std::optional<int64_t> parse_iso(std::string_view s) {
  auto num = [&](size_t at, size_t len) -> std::optional<int64_t> {
    if (at + len > s.size()) return std::nullopt;
    int64_t v = 0;
    for (size_t i = at; i < at + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2),
       se = num(17, 2);
  if (!y || !mo || !d || !h || !mi || !se || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  bool leap = (*y % 4 == 0 && *y % 100 != 0) || *y % 400 == 0;
  constexpr int days_in[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (*mo < 1 || *mo > 12) return std::nullopt;
  int64_t month_days = days_in[*mo - 1] + (*mo == 2 && leap ? 1 : 0);
  if (*d < 1 || *d > month_days || *h > 23 || *mi > 59 || *se > 60) return std::nullopt;

  size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    size_t b = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == b) return std::nullopt;
  }
  int64_t offset = 0;
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int sign = s[at] == '-' ? -1 : 1;
    auto oh = num(at + 1, 2);
    size_t m_at = at + 3 < s.size() && s[at + 3] == ':' ? at + 4 : at + 3;
    auto om = num(m_at, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    offset = sign * (*oh * 3600 + *om * 60);
    at = m_at + 2;
  } else {
    return std::nullopt;  // a time without its zone says nothing exact
  }
  if (at != s.size()) return std::nullopt;

  // Days from 1970-01-01 of a proleptic Gregorian date, in eras of 400 years.
  int64_t yy = *y - (*mo <= 2 ? 1 : 0);
  int64_t era = (yy >= 0 ? yy : yy - 399) / 400;
  int64_t yoe = yy - era * 400;
  int64_t mp = (*mo + 9) % 12;
  int64_t doy = (153 * mp + 2) / 5 + *d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int64_t days = era * 146097 + doe - 719468;
  return days * 86400 + *h * 3600 + *mi * 60 + *se - offset;
}

bool session_expired(std::string_view expires_at, int64_t now) {
  if (expires_at.empty()) return false;
  // A fraction of a second only makes the expiry later, so whole seconds decide.
  if (auto t = parse_iso(expires_at)) return *t < now;
  return expires_at < std::string_view(iso_at(now));
}

// ---- Status path -------------------------------------------------------------------------------

std::string beacon_query() {
  int64_t now = secs();
  if (auto cached = BEACON.get()) {
    int64_t age = now - cached->at;
    if (age >= 0 && age < kBeaconTtl) return cached->query;
  }
  std::string query;
  if (auto mac = gateway_mac()) query += "&gw=" + digest(*mac);
  if (auto mac = access_point_mac()) query += "&bssid=" + digest(*mac);
  BEACON.set(Beacon{secs(), query});
  return query;
}

void forget_beacon_query() {
  BEACON.set(std::nullopt);
}

std::string status_path(const std::optional<std::string>& wifi) {
  std::string path = "/os/api/agent/status?approval=1";
  if (wifi) path += "&wifi=" + *wifi;
  auto known = COMPANY_KNOWN.get();
  if (known && *known && (*known)()) path += beacon_query();
  return path;
}

// ---- The tick ----------------------------------------------------------------------------------

rt::Task<void> Ctl::tick() {
  rt::Mutex::Guard pass = co_await pass_mu.lock();
  std::optional<hub::Device> stored = hub::load_device();
  if (!stored) {
    co_await unenrolled();
    co_return;
  }
  hub::Device device = std::move(*stored);

  // Step 2: the status poll.
  auto probing = rt::blocking(&probe, device.tenant);
  Probe pr = co_await std::move(probing);
  auto polling = hub::call(device, pr.path);
  hub::CallResult polled = co_await std::move(polling);
  if (!polled) {
    const hub::HubErr& e = polled.error();
    if (e.revoked()) {
      co_await revoked_hit_async();
    } else if (e.pending()) {
      show(kPending, kWaitingHead);
    } else {
      fmt::print(stderr, "status: {}\n", e.display());
      if (!signed_in()) show(kOffline, kNoHub);
    }
    co_return;
  }
  const json& r = polled->value;

  // Step 3: bookkeeping.
  if (const std::string* id = text(dig(r, {"person", "id"}))) PERSON_ID.set(*id);
  auto hook = status_hook(hooks, device, r);
  co_await std::move(hook);
  std::string mode_now = mode_of(r);
  if (mode_now != mode()) {
    auto writing = rt::blocking(&write_mode, mode_now);
    co_await std::move(writing);
    set([&](View& v) { v.mode = mode_now; });
  }
  bool monitor_off = is_bool(dig(r, {"modules", "monitored"}), false);
  if (view_slot.with([](const View& v) { return v.monitor_off; }) != monitor_off)
    set([monitor_off](View& v) { v.monitor_off = monitor_off; });
  const json* gate = dig(r, {"gate"});
  bool gate_obj = gate && gate->is_object();
  if (view_slot.with([](const View& v) { return v.gate_known; }) != gate_obj)
    set([gate_obj](View& v) { v.gate_known = gate_obj; });

  // Step 4: a pending work-gate hit.
  if (gate_active()) {
    if (gate_obj &&
        (is_bool(dig(*gate, {"ok"}), true) || is_bool(dig(*gate, {"applies"}), false))) {
      gate_clear();
    } else {
      struct Seen {
        bool wait;
        bool down;
        bool off;
      };
      Seen seen = view_slot.with([](const View& v) {
        return Seen{v.gate_wait, v.phase == kMonitorDown, v.monitor_off};
      });
      if (seen.wait) {
        auto since = gate_wait_start.get();
        if (!since || std::chrono::steady_clock::now() - *since > kGateWait)
          set(monitor_not_seen());
      }
      if (!seen.down) {
        GateHit hit = gate_slot.get().value_or(GateHit{});
        gate_hit(hit.reason, hit.note, !seen.off);
      }
      co_return;
    }
  }

  // Step 5: a new work-gate hit.
  bool device_pending = text_or_empty(dig(r, {"device", "state"})) == "pending";
  if (gate_obj && is_bool(dig(*gate, {"ok"}), false) && !is_bool(dig(*gate, {"applies"}), false) &&
      !device_pending && !hold.load()) {
    const std::string* given = text(dig(*gate, {"reason"}));
    std::string reason = given ? base::ascii_lower(*given) : std::string("no_heartbeat");
    if (known_gate_reason(reason)) {
      fmt::print(stderr, "work gate (status poll): {}\n", reason);
      bool off = view_slot.with([](const View& v) { return v.monitor_off; });
      gate_hit(reason, tenant, !off);
      co_return;
    }
    fmt::print(stderr, "work gate (status poll): unknown reason, ignored\n");
  }

  // Step 6: the approver's name.
  const std::string* approver = text(dig(r, {"approver", "name"}));
  if (!approver) approver = text(dig(r, {"headName"}));
  if (!approver) approver = text(dig(r, {"head", "name"}));
  if (approver) {
    std::string head = first_scalars(*approver, 60, false);
    if (view_slot.with([&](const View& v) { return v.head != head; }))
      set([&](View& v) { v.head = head; });
  }

  // Step 7: the approval of this PC.
  std::string approval = text_or_empty(dig(r, {"device", "approval", "state"}));
  if (approval == "expired" || approval == "declined") {
    const std::string* by = text(dig(r, {"device", "approval", "decidedBy", "name"}));
    if (!by) by = text(dig(r, {"device", "approval", "askedName"}));
    declined_screen(approval, by ? clean_text(*by, 60) : std::string());
    co_return;
  }
  if (device_pending || approval == "pending") {
    auto claiming = try_claim(device);
    if (co_await std::move(claiming)) co_return;
    std::string name = clean_text(text_or_empty(dig(r, {"device", "approval", "askedName"})), 60);
    std::string role = clean_text(text_or_empty(dig(r, {"device", "approval", "askedRole"})), 30);
    std::string asked = name.empty()   ? std::string()
                        : role.empty() ? name
                                       : fmt::format("{} ({})", name, role);
    if (view_slot.with([](const View& v) { return v.phase != kDeclined; })) waiting_screen(asked);
    co_return;
  }

  // Step 8: the PC is approved.
  identity_ok(mode_now != kModeNone);
  bool checked_in = is_bool(dig(r, {"checkedIn"}), true);
  if (std::optional<Session> held = session_slot.get()) {
    bool expired = session_expired(held->expires_at, secs());
    // Where the hub hands out sessions without a proof ("auto", "none") it need not count the
    // person as checked in (no attendance in "none", idle or before the first activity in
    // "auto"). Dropping the session there would only fetch and accept a new one on every pass,
    // so a valid session is kept once a proof was given in this run.
    bool proofless = mode_now != kModeQr && !signed_out.load();
    if (!expired && (checked_in || proofless)) {
      std::string person = held->person;
      if (view_slot.with([](const View& v) { return v.phase != kSignedIn; }))
        set(signed_in_by_status(std::move(person)));
      co_return;
    }
    drop_session();
  }
  if (hold.load()) {
    if (view_slot.with([](const View& v) { return v.phase != kSignedOut; }))
      show(kSignedOut, kSignedOutText);
    co_return;
  }
  auto claiming = try_claim(device);
  if (co_await std::move(claiming)) co_return;

  // Step 9: a session without a proof.
  if (mode_now != kModeQr && !signed_out.load()) {
    json body = {{"agentVersion", build::version()}};
    auto asking = hub::call(device, "/os/api/agent/session", std::move(body));
    hub::CallResult got = co_await std::move(asking);
    if (got) {
      accept(device, got->value);
      if (!signed_in()) show(kOffline, kNoSession);
      co_return;
    }
    const hub::HubErr& e = got.error();
    const hub::Http* h = e.http();
    if (e.revoked()) {
      fmt::print(stderr, "session: revoked\n");
      co_return;
    }
    if (e.pending()) {
      fmt::print(stderr, "session: device pending\n");
      show(kPending, kWaitingHead);
      co_return;
    }
    if (h && h->status == 403 && h->body == "fresh_proof_required") {
      signed_out = true;
      fmt::print(stderr, "session: the hub wants a fresh proof (phone approval or PIN)\n");
    } else if (!h || (h->status != 404 && h->status != 405 && h->status != 501)) {
      fmt::print(stderr, "session: {}\n", e.display());
      show(kOffline, kNoHub);
      co_return;
    }
  }

  // Step 10: the office rule.
  if (is_bool(dig(r, {"office", "ok"}), false)) {
    const std::string* message = text(dig(r, {"office", "message"}));
    show(kBlocked, message ? std::string_view(*message) : kOfficeOnly);
    co_return;
  }

  // Step 11.
  auto cycle = qr_cycle(std::move(device), std::move(pr.wifi));
  co_await std::move(cycle);
}

rt::Task<void> Ctl::qr_cycle(hub::Device device, std::optional<std::string> wifi) {
  json body = wifi ? json{{"wifi", *wifi}} : json::object();
  auto starting = hub::call(device, "/os/api/agent/qr", std::move(body));
  hub::CallResult started = co_await std::move(starting);
  if (!started) {
    if (started.error().pending()) {
      show(kPending, kWaitingHead);
    } else {
      show(kOffline, kNoHub);
    }
    co_return;
  }
  const json& r = started->value;
  std::string code = text_or_empty(dig(r, {"code"}));
  std::string url = text_or_empty(dig(r, {"url"}));
  std::string expires = text_or_empty(dig(r, {"expiresAt"}));
  std::string typed = typed_code(text_or_empty(dig(r, {"short"})));
  if (!hub_link_ok(code, url, device.origin)) {
    show(kOffline, kBadAddress);
    co_return;
  }
  set(checkin_qr_shown(code, std::move(typed), std::move(url), std::move(expires)));

  std::string poll_path = fmt::format("/os/api/agent/qr/status?code={}", code);
  for (int i = 0; i < kQrPolls; ++i) {
    co_await rt::sleep(pace.get().qr_poll);
    if (i % 4 == 3) {
      auto probing = rt::blocking(&probe, device.tenant);
      Probe pr = co_await std::move(probing);
      auto polling = hub::call(device, pr.path);
      hub::CallResult status = co_await std::move(polling);
      if (status) {
        auto hook = status_hook(hooks, device, status->value);
        co_await std::move(hook);
      } else if (status.error().revoked()) {
        co_return;
      } else if (status.error().pending()) {
        show(kPending, kWaitingHead);
        co_return;
      }
    }
    if (view_slot.with([](const View& v) { return v.phase != kQr; })) co_return;

    auto asking = hub::call(device, poll_path);
    hub::CallResult answer = co_await std::move(asking);
    if (!answer) {
      if (answer.error().revoked()) co_return;
      if (answer.error().pending()) {
        show(kPending, kWaitingHead);
        co_return;
      }
      continue;
    }
    std::string state = text_or_empty(dig(answer->value, {"state"}));
    if (state == "approved") {
      accept(device, answer->value);
      if (signed_in()) signed_out = false;
      co_return;
    }
    if (state == "refused") {
      show(kBlocked, refusal_message(text_or_empty(dig(answer->value, {"reason"}))));
      co_await rt::sleep(pace.get().refused);
      co_return;
    }
    if (state == "expired" || state == "invalid" || state == "collected") co_return;
  }
}

rt::Task<void> signin_tick_loop(std::shared_ptr<Ctl> ctl, std::stop_token stop) {
  while (!stop.stop_requested()) {
    co_await ctl->tick();
    Pace pace = ctl->pace.get();
    co_await rt::sleep(ctl->signed_in() ? pace.signed_in : pace.other);
  }
}

}  // namespace signin
