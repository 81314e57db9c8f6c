/*
 * Moves this PC between the sign-in screens and keeps the view, the held session, the pairing
 * round and the work gate in step. A flow changes the view through show, set or set_for_round, or
 * edits the view slot itself, and view_changed then tells the page's side once the lock is
 * released. Each slot has its own mutex, so an operation that touches several is not atomic as a
 * whole and the order of its steps matters. The session lives both in the store and in a slot;
 * load_session reads the first and drop_session clears both. The page commands at the end drive
 * these operations and hand the page the view as JSON.
 */
#include "signin/signin.h"

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <set>
#include <system_error>
#include <thread>

#include "modules/modules.h"
#include "settings/settings.h"
#include "store/store.h"

namespace signin {

Guarded<std::optional<std::string>> PERSON_ID;
Guarded<std::optional<std::function<void()>>> ON_REVOKED;
Guarded<std::optional<std::function<void(bool)>>> ON_SIGNED_OUT;
Guarded<std::optional<std::function<void(std::optional<std::string>)>>> ON_OWNERSHIP;

namespace {

constexpr std::string_view kSigningIn = "Signing in\u2026";

// Dumps compactly; never throws on invalid UTF-8 (it becomes U+FFFD).
template <typename J>
std::string compact(const J& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Whether modules that need the person's identity may start (modules::IDENTITY_OK).
void identity_ok(bool ok) {
  modules::IDENTITY_OK = ok;
}

// Only show asks this. A phase written by a Change or straight into the view slot, as gate_hit
// does, leaves IDENTITY_OK as it was.
bool withdraws_identity(std::string_view phase) {
  return phase == kLinked || phase == kPending || phase == kDeclined || phase == kNotEnrolled;
}

// An unknown reason falls through to the text that Monitor is not running. "checked_out" does not
// get here, because gate_hit returns before it asks for a message.
std::string_view gate_message(std::string_view reason) {
  if (reason == "left") return "Your access has ended. Ask HR if this is a mistake.";
  if (reason == "other_network") {
    return "This PC is not on the same network as your ORVANTIS Monitor computer.";
  }
  if (reason == "permission") {
    return "ORVANTIS Monitor lost a permission (Screen Recording or Accessibility). Turn it back "
           "on, then restart Monitor.";
  }
  return "Monitor is not running on this PC. Start it, or ask your head or the Owner to let you "
         "in.";
}

// The gate's progress marks and notes, cleared when a gate is hit afresh or lifted.
void clear_gate_marks(View& v) {
  // gate_reason and gate_known are left alone, so the last reason stays in the view after the gate
  // is lifted.
  v.gate_failed = false;
  v.gate_busy = false;
  v.gate_wait = false;
  v.gate_note.clear();
  v.gate_ask_note.clear();
}

}  // namespace

// ---- Session -----------------------------------------------------------------------------------

std::string session_json(const Session& s) {
  // ordered_json keeps the order of insertion; plain nlohmann::json would sort the keys and put
  // expires_at first.
  nlohmann::ordered_json j;
  j["token"] = s.token;
  j["expires_at"] = s.expires_at;
  j["person"] = s.person;
  return compact(j);
}

// Stops at the first problem, checking token, then expires_at, then person. An object with only
// token and expires_at gives "session: missing field `person`, expected struct Session". Empty
// texts are accepted, and the expiry is not checked.
Result<Session> parse_session(std::string_view text) {
  constexpr std::string_view shape = "expected struct Session";
  auto parsed = base::parse_object_text(text);
  if (!parsed) return fail(fmt::format("session: {}, {}", parsed.error(), shape));
  const nlohmann::json& j = *parsed;
  if (!j.is_object()) return fail(fmt::format("session: not an object, {}", shape));
  Session s;
  for (auto [key, field] : {std::pair{"token", &s.token}, std::pair{"expires_at", &s.expires_at},
                            std::pair{"person", &s.person}}) {
    auto it = j.find(key);
    if (it == j.end()) return fail(fmt::format("session: missing field `{}`, {}", key, shape));
    if (!it->is_string()) {
      // Names the key but not the value, since the token is a secret and errors may end up in a
      // log.
      return fail(fmt::format("session: field `{}` is not a text, {}", key, shape));
    }
    *field = it->get<std::string>();
  }
  return s;
}

// The parse error is dropped, so a caller cannot tell a malformed session from a missing one.
std::optional<Session> load_session() {
  auto text = store::get("session");
  if (!text) return std::nullopt;
  auto s = parse_session(*text);
  if (!s) return std::nullopt;
  return std::move(*s);
}

// ---- View --------------------------------------------------------------------------------------

nlohmann::ordered_json view_json(const View& v) {
  // A new View field must be added here by hand or the page never receives it, while the defaulted
  // comparison of View picks it up by itself.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["pair_number"] = v.pair_number;
  j["asked"] = v.asked;
  j["note"] = v.note;
  j["phase"] = v.phase;
  j["message"] = v.message;
  j["code"] = v.code;
  j["url"] = v.url;
  j["qr_svg"] = v.qr_svg;
  j["person"] = v.person;
  j["expires_at"] = v.expires_at;
  j["version"] = v.version;
  j["mode"] = v.mode;
  j["update"] = v.update;
  j["short"] = v.short_code;
  j["head"] = v.head;
  j["monitor"] = v.monitor;
  j["monitor_who"] = v.monitor_who;
  j["monitor_off"] = v.monitor_off;
  j["typed"] = v.typed;
  j["can_start_monitor"] = v.can_start_monitor;
  j["gate_failed"] = v.gate_failed;
  j["gate_busy"] = v.gate_busy;
  j["gate_known"] = v.gate_known;
  j["gate_wait"] = v.gate_wait;
  j["gate_note"] = v.gate_note;
  j["gate_reason"] = v.gate_reason;
  j["gate_ask_note"] = v.gate_ask_note;
  j["monitor_msg"] = v.monitor_msg;
  j["modules"] = v.modules;
  return j;
}

std::string view_text(const View& v) {
  return compact(view_json(v));
}

Change pairing_shown(const Pairing& p) {
  // The closure holds copies, so the change can be applied after p is gone.
  return [code = p.code, url = p.url, expires = p.expires_at, number = p.number,
          svg = qr_svg(p.url)](View& v) {
    v.phase = kPair;
    v.message = "Scan with ORVANTIS Team on your phone.";
    v.code = code;
    v.url = url;
    v.expires_at = expires;
    v.pair_number = number;
    v.qr_svg = svg;
  };
}

Change checkin_qr_shown(std::string code, std::string typed, std::string url,
                        std::string expires_at) {
  // Drawn before the closure is built, because url is moved into it there and would be empty by
  // the time a later capture read it.
  std::string svg = qr_svg(url);
  return [code = std::move(code), typed = std::move(typed), url = std::move(url),
          expires = std::move(expires_at), svg = std::move(svg)](View& v) {
    v.phase = kQr;
    v.message = "Scan with your phone to check in.";
    v.code = code;
    v.typed = typed;
    v.url = url;
    v.expires_at = expires;
    v.qr_svg = svg;
  };
}

// Changes the screen only: the session slot is not filled, so signed_in() gives the same answer as
// before.
Change signed_in_by_status(std::string person) {
  return [person = std::move(person)](View& v) {
    v.phase = kSignedIn;
    v.message = "You are checked in.";
    v.person = person;
  };
}

Change monitor_not_seen() {
  return [](View& v) {
    v.gate_wait = false;
    v.gate_note =
        "Monitor is on, but the company has not seen it yet. Try Start Monitor again in a "
        "moment, or ask to be let in.";
  };
}

// ---- Check-in mode -----------------------------------------------------------------------------

std::filesystem::path mode_file() {
  return settings::data_dir() / "checkin-mode";
}

// The comparison is exact after trimming: " auto " gives "auto", but "AUTO" gives "qr".
std::string mode_from_text(std::string_view text) {
  std::string_view t = base::trim(text);
  if (t == kModeAuto || t == kModeNone) return std::string(t);
  return std::string(kModeQr);
}

std::string read_mode(const std::filesystem::path& file) {
  // A mode file holds one short word; anything longer is not a mode.
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return std::string(kModeQr);
  char buf[64];
  size_t n = std::fread(buf, 1, sizeof buf, f);
  // A short read is normal at the end of the file, so only ferror tells a failure; it must be
  // asked before fclose ends the stream. An empty file gives n = 0 and so "qr".
  bool bad = std::ferror(f) != 0;
  std::fclose(f);
  if (bad) return std::string(kModeQr);
  return mode_from_text(std::string_view(buf, n));
}

std::string read_mode() {
  return read_mode(mode_file());
}

// ---- The controller ----------------------------------------------------------------------------

Ctl::Ctl(Hooks h, const settings::Settings& cfg, std::optional<Session> session,
         std::string_view version, std::string_view phase, std::string mode)
    : apps(cfg.apps),
      hub_origin(cfg.hub_origin),
      tenant(cfg.tenant),
      hooks(std::move(h)),
      shell(cfg.shell) {
  // The view is filled directly rather than through show, so the hook does not run during
  // construction. The person is copied before the session is moved into its slot.
  View v;
  v.phase = phase;
  v.version = version;
  v.mode = std::move(mode);
  if (session) v.person = session->person;
  view_slot.set(std::move(v));
  session_slot.set(std::move(session));
}

// Call this only after the view lock is released: the mutex is not recursive, so a hook that reads
// view() would otherwise deadlock.
void Ctl::view_changed() const {
  if (hooks.on_view_change) hooks.on_view_change();
}

View Ctl::view() const {
  return view_slot.get();
}

std::string Ctl::mode() const {
  return view_slot.with([](const View& v) { return v.mode; });
}

void Ctl::show(std::string_view phase, std::string_view message) {
  // The identity is withdrawn before the new phase can be seen, so no reader finds one of these
  // screens with the identity still allowed by an earlier step.
  if (withdraws_identity(phase)) identity_ok(false);
  view_slot.with([&](View& v) {
    v.phase = phase;
    v.message = message;
    v.note.clear();
    v.code.clear();
    v.url.clear();
    v.qr_svg.clear();
  });
  view_changed();
}

void Ctl::set(const Change& change) {
  view_slot.with([&](View& v) { change(v); });
  view_changed();
}

bool Ctl::set_for_round(uint64_t round, const Change& change) {
  bool applied = view_slot.with([&](View& v) {
    // If an answer carries round 4 and a cancel has moved pair_gen to 5, the change is skipped. If
    // the cancel comes just after this check, its show waits for the lock and then overwrites the
    // change.
    if (pair_gen.load() != round) return false;
    change(v);
    return true;
  });
  if (!applied) {
    fmt::print(stderr, "pairing: an old answer was dropped\n");
    return false;
  }
  view_changed();
  return true;
}

void Ctl::gate_hit(std::string_view reason, std::string_view note, bool monitor_startable) {
  if (reason == "checked_out") {
    fmt::print(stderr, "work gate: checked out = the normal end of the shift\n");
    sign_out_local();
    return;
  }
  // Recorded before the session is dropped, so gate_active() already holds when signed_in() turns
  // false.
  gate_slot.set(GateHit{std::string(reason), std::string(note)});
  std::string_view message = gate_message(reason);
  drop_session();
  // Starting Monitor cannot cure a wrong network or ended access, so "left" gives false even when
  // monitor_startable is true, while "permission" keeps the caller's value.
  bool startable = monitor_startable && reason != "other_network" && reason != "left";
  // Phase, message and reason change under one lock, so the page never sees a mix of two gates.
  // Unlike show, this leaves note, code, url and qr_svg as they were.
  view_slot.with([&](View& v) {
    v.phase = kMonitorDown;
    v.message = message;
    v.gate_reason = reason;
    v.can_start_monitor = startable;
    clear_gate_marks(v);
  });
  view_changed();
}

// Brings no session back; it only removes what held the PC at the gate. The hook runs twice, once
// for the cleared marks and once from show.
void Ctl::gate_clear() {
  gate_slot.set(std::nullopt);
  gate_wait_start.set(std::nullopt);
  hold = false;
  view_slot.with([](View& v) {
    v.can_start_monitor = false;
    clear_gate_marks(v);
  });
  view_changed();
  show(kOffline, kSigningIn);
}

bool Ctl::gate_active() const {
  return gate_slot.with([](const std::optional<GateHit>& g) { return g.has_value(); });
}

// The failure count and retry time are reset so that the new round does not inherit the wait
// earned by earlier failures. Advancing pair_gen makes set_for_round refuse late answers of the
// old round.
void Ctl::start_pair() {
  pair_failures = 0;
  pair_retry_at.set(std::nullopt);
  ++pair_gen;
  pairing.set(std::nullopt);
  pair_wanted = true;
}

void Ctl::waiting_screen(std::string_view asked) {
  std::string message =
      asked.empty() ? std::string("Waiting for your Head or HR to approve this PC.")
                    : fmt::format("Waiting for approval from {} to register this PC.", asked);
  show(kPending, message);
  // Must follow show, which empties the note. The page may briefly see the pending screen without
  // it.
  view_slot.with([&](View& v) {
    v.asked = asked;
    v.note = "You can close this window. It signs in by itself once approved.";
  });
  view_changed();
}

// "expired" wins even when a name is given, and any other state counts as a decline: with the name
// "HR" the message is "HR declined this PC."
void Ctl::declined_screen(std::string_view state, std::string_view name) {
  std::string message;
  if (state == "expired") {
    message = "The approval request expired.";
  } else if (!name.empty()) {
    message = fmt::format("{} declined this PC.", name);
  } else {
    message = "This PC was declined.";
  }
  store::del("claim");
  show(kDeclined, message);
  view_slot.with(
      [](View& v) { v.note = "Nothing was changed on your account. You can start again."; });
  view_changed();
}

void Ctl::one_door(bool checked_out) {
  try {
    // The thread may outlive the caller, so it captures just the flag by value. Nothing may escape
    // its body, since an uncaught exception in a thread ends the process.
    std::thread([checked_out] {
      try {
        // The slot stays locked while the callback runs, so a second sign-out waits for the first.
        // The callback must not touch ON_SIGNED_OUT itself, or it would deadlock.
        ON_SIGNED_OUT.with([&](std::optional<std::function<void(bool)>>& cb) {
          if (cb && *cb) (*cb)(checked_out);
        });
      } catch (const std::exception& e) {
        fatal(fmt::format("one door: the sign-out failed: {}", e.what()));
      } catch (...) {
        fatal("one door: the sign-out failed");
      }
    }).detach();
  } catch (const std::system_error& e) {
    fatal(fmt::format("one door: cannot start a thread: {}", e.what()));
  }
}

bool Ctl::signed_in() const {
  return session_slot.with([](const std::optional<Session>& s) { return s.has_value(); });
}

// Leaves the view, the gate and the hold alone, so the caller has to choose the next screen.
void Ctl::drop_session() {
  store::del("session");
  session_slot.set(std::nullopt);
}

// The gate comes first because gate_clear already lifts the hold and shows the signing-in screen.
// Without a gate the screen changes only from "signed_out"; in any other phase just the hold is
// lifted.
void Ctl::sign_in_again() {
  if (gate_active()) {
    gate_clear();
    return;
  }
  hold = false;
  if (view_slot.with([](const View& v) { return v.phase == kSignedOut; })) {
    show(kOffline, kSigningIn);
  }
}

namespace {
void run_revoked_hook() {
  ON_REVOKED.with([](std::optional<std::function<void()>>& cb) {
    if (cb && *cb) (*cb)();
  });
}
}  // namespace

// The identity goes first, so modules that need it are refused while the hook runs, and the hook
// finishes before the session and device are erased. It blocks the calling thread; keep its steps
// the same as in revoked_hit_async.
void Ctl::revoked_hit() {
  identity_ok(false);
  run_revoked_hook();
  drop_session();
  hub::forget_device();
  show(kNotEnrolled,
       "This PC was removed by the company. Open your invite link to set it up again.");
}

rt::Task<void> Ctl::revoked_hit_async() {
  identity_ok(false);
  co_await rt::blocking(&run_revoked_hook);
  drop_session();
  hub::forget_device();
  show(kNotEnrolled,
       "This PC was removed by the company. Open your invite link to set it up again.");
}

// ---- Operations that arrive with their features
// --------------------------------------------------

// tick and qr_cycle live in tick.cpp, unenrolled and the pairing requests in pairing.cpp.

// accept, the sign-outs, open_app, end_browser_sessions and check_out live in session.cpp.

// enroll lives in enroll.cpp.

// try_claim and pin_signin live in pin.cpp, recover and gate_ask in recover.cpp.

// ---- Page commands -----------------------------------------------------------------------------

Result<std::string> get_view_command(Ctl& c) {
  try {
    View v = c.view();
    auto same = c.view_text_memo.with([&](const std::pair<View, std::string>& memo) {
      // An empty text marks a memo not yet written. Without that test a default View would match
      // the memo's initial one and be answered with "".
      return !memo.second.empty() && memo.first == v ? std::optional<std::string>(memo.second)
                                                     : std::nullopt;
    });
    if (same) return std::move(*same);
    std::string text = view_text(v);
    // The view and its text are stored as one pair, so calls that overlap can replace each other's
    // memo but never match a view with another view's text.
    c.view_text_memo.set({std::move(v), text});
    return text;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// start_pair comes last because the tick pairs only while no device is stored. The screen stays as
// it is until a later step changes it.
void start_over_command(Ctl& c) {
  hub::forget_device();
  store::del("claim");
  c.drop_session();
  c.start_pair();
}

void switch_user_command(Ctl& c) {
  c.switch_user();
}

void start_pair_command(Ctl& c) {
  c.start_pair();
}

void cancel_pair_command(Ctl& c) {
  // Advanced before the welcome screen is shown, so a late answer cannot replace that screen
  // through set_for_round. With pair_wanted false no new round is asked for until start_pair sets
  // it again.
  ++c.pair_gen;
  c.pair_wanted = false;
  c.pairing.set(std::nullopt);
  c.show(kNotEnrolled, "");
}

void sign_in_again_command(Ctl& c) {
  c.sign_in_again();
}

}  // namespace signin
