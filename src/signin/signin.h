// The sign-in controller: one per process. It owns the sign-in view that the check-in page polls,
// the session the hub granted, the state of the phone pairing, the pending work-gate hit and a
// few flags. Every flow that signs a person in or out ends in one of its operations, and every
// change of the view is announced through the view-change hook, never with the view lock held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "hub/device.h"
#include "hub/hub.h"
#include "platform/base/base.h"
#include "platform/crypto/crypto.h"
#include "platform/rt/rt.h"
#include "settings/settings.h"

namespace signin {

// A value behind its own mutex. The lock is held only for a copy, a lookup or an update, except
// where a caller documents otherwise (the sign-out slot is held while its callback runs).
template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }
  // Runs f(value) with the lock held and gives f's result (by value).
  template <typename F>
  auto with(F&& f) -> std::invoke_result_t<F, T&> {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(value_);
  }
  template <typename F>
  auto with(F&& f) const -> std::invoke_result_t<F, const T&> {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

// ---- Session -----------------------------------------------------------------------------------

// The session the hub granted. Kept in the controller and in the secure store under "session".
struct Session {
  std::string token;       // a secret, never logged
  std::string expires_at;  // ISO 8601 UTC text, possibly empty
  std::string person;      // display name

  bool operator==(const Session&) const = default;
};

// Compact JSON with exactly the keys token, expires_at, person in that order.
std::string session_json(const Session& s);
// Reads a JSON object holding the three keys as texts (unknown keys are skipped, a repeated key
// is refused); the error names the expected shape "struct Session".
Result<Session> parse_session(std::string_view text);
// The session kept in the secure store; nothing when it is missing or malformed.
std::optional<Session> load_session();
// Lists the session's token with the log's secrets under the rule accept uses (at least 8
// bytes, listed once, the newest 64 kept); for the session restored from the store at start.
// True when the token was added.
bool register_session_secret(const Session& s);

// ---- Times -------------------------------------------------------------------------------------

// The UTC date and time of Unix seconds t as "YYYY-MM-DDTHH:MM:SSZ" (proleptic Gregorian, every
// field zero-padded; 0 gives 1970-01-01T00:00:00Z, -1 gives 1969-12-31T23:59:59Z).
std::string iso_at(int64_t t);
// iso_at of the current time (secs()).
std::string iso_now();

// ---- Hand-off links ----------------------------------------------------------------------------

// The company's seven web hosts, in this order by first label: chat, team (the hub's own host),
// finance, accounts, plurio, vault, mail.
const std::vector<std::string>& web_hosts();
// The five of them a link's "next" may lead to with the path "/": chat, finance, accounts,
// plurio, mail.
const std::vector<std::string>& next_hosts();
// The template with "{token}", "{tenant}" and a fresh 32-character nonce "{n}" filled in, when
// the result is an https link without port or user info to one of the web hosts whose "next",
// if any, leads to a next host's "/" or under the hub's "/os/"; nothing otherwise.
std::optional<std::string> handoff_url(std::string_view tmpl, std::string_view token,
                                       std::string_view tenant);
// The host (lower case) the template finally leads to: its "next" when that parses as a URL,
// else the template itself; nothing when it does not parse or has no host.
std::optional<std::string> home_host(std::string_view tmpl);

// ---- View --------------------------------------------------------------------------------------

inline constexpr std::string_view kOffline = "offline";
inline constexpr std::string_view kNotEnrolled = "not_enrolled";
inline constexpr std::string_view kPair = "pair";
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kLinked = "linked";
inline constexpr std::string_view kDeclined = "declined";
inline constexpr std::string_view kSignedIn = "signed_in";
inline constexpr std::string_view kSignedOut = "signed_out";
inline constexpr std::string_view kMonitorDown = "monitor_down";
inline constexpr std::string_view kQr = "qr";
inline constexpr std::string_view kBlocked = "blocked";

// What the check-in page shows. The JSON keys are the field names, in this order ("short" for
// short_code).
struct View {
  std::string pair_number;  // up to two digits that the phone shows too
  std::string asked;        // who was asked to approve this PC, "name (role)" when known
  std::string note;         // second line of the screen
  std::string phase = std::string(kOffline);
  std::string message;
  std::string code;        // pairing code (phase "pair") or check-in code (phase "qr")
  std::string url;         // what the QR code carries
  std::string qr_svg;      // the QR code of url as an SVG document
  std::string person;      // display name of the signed-in person
  std::string expires_at;  // expiry of the pairing or check-in code
  std::string version;
  std::string mode;        // check-in mode: "qr", "auto" or "none"
  std::string update;      // version of a core update ready to install
  std::string short_code;  // JSON "short": first 6 characters of the pairing code, upper-cased
  std::string head;        // approver's name from the status reply
  bool monitor = false;
  std::string monitor_who;
  bool monitor_off = false;
  std::string typed;  // the short check-in code to type in the phone app
  bool can_start_monitor = false;
  bool gate_failed = false;
  bool gate_busy = false;
  bool gate_known = false;
  bool gate_wait = false;
  std::string gate_note;
  std::string gate_reason;
  std::string gate_ask_note;
  std::string monitor_msg;
  std::vector<std::string> modules;  // display names of the modules on this PC

  bool operator==(const View&) const = default;
};

// The view as a JSON object with its 29 keys in order.
nlohmann::ordered_json view_json(const View& v);
// view_json written compactly, without white space. Invalid UTF-8 in a text becomes U+FFFD.
std::string view_text(const View& v);

// A change of the view, applied by Ctl::set under the view lock.
using Change = std::function<void(View&)>;

// One phone-pairing round as the hub started it.
struct Pairing {
  std::string code;
  std::string url;
  std::string expires_at;
  std::string number;
  crypto::Seed seed{};  // the new device key's secret seed
};

// The current pairing round with copies of the controller's hub origin and tenant.
struct Round {
  Pairing pairing;
  std::string origin;
  std::string tenant;
};

// What an approved pairing says besides the device record: who was asked to approve the PC
// ("name" or "name (role)", clipped; empty when unknown) and whether the PC waits for them.
struct Paired {
  std::string asked;
  bool pending = false;
};

// An approved pairing: the device record to store, and the rest of the answer.
struct Approved {
  hub::Device device;
  Paired paired;
};

// A pending work-gate hit: its reason and, as note, the company slug that goes with it.
struct GateHit {
  std::string reason;
  std::string note;

  bool operator==(const GateHit&) const = default;
};

// The named changes of the pairing and the tick. Each sets only the fields it names; the QR
// code is drawn when the change is made, outside any lock.
Change pairing_shown(const Pairing& p);
Change checkin_qr_shown(std::string code, std::string typed, std::string url,
                        std::string expires_at);
Change signed_in_by_status(std::string person);
Change monitor_not_seen();

// ---- Check-in mode -----------------------------------------------------------------------------

inline constexpr std::string_view kModeQr = "qr";
inline constexpr std::string_view kModeAuto = "auto";
inline constexpr std::string_view kModeNone = "none";

// "checkin-mode" in the data folder; it holds the bare mode text.
std::filesystem::path mode_file();
// The mode a text names: trimmed "auto" or "none" as they are, anything else "qr".
std::string mode_from_text(std::string_view text);
// The mode kept in the file; "qr" when it is missing or unreadable.
std::string read_mode(const std::filesystem::path& file);
std::string read_mode();

// ---- Process-wide slots ------------------------------------------------------------------------

// The hub's id of the person assigned to this PC, from the latest status reply that had one.
extern Guarded<std::optional<std::string>> PERSON_ID;
// Called by revoked_hit, with this slot's lock held.
extern Guarded<std::optional<std::function<void()>>> ON_REVOKED;
// The one-door sign-out (true for a check-out); called only from one_door's thread, with this
// slot's lock held, which serialises sign-outs.
extern Guarded<std::optional<std::function<void(bool)>>> ON_SIGNED_OUT;
// What the hub says about the Mac's ownership (the text, or nothing): the setup hook points it at
// the one-door ownership record. Called by accept outside this slot's lock.
extern Guarded<std::optional<std::function<void(std::optional<std::string>)>>> ON_OWNERSHIP;
// Whether the one-door record knows the company (the setup hook points it there); only then
// does the status poll carry the gateway and access-point query. Empty: not known.
extern Guarded<std::optional<std::function<bool()>>> COMPANY_KNOWN;

// The waits of the tick: between passes, between check-in polls and after a refused check-in.
// Tests shorten them; the agent keeps these.
struct Pace {
  std::chrono::milliseconds signed_in{5000};  // between passes while a session is held
  std::chrono::milliseconds other{8000};      // between passes otherwise
  std::chrono::milliseconds qr_poll{2000};    // before each check-in poll
  std::chrono::milliseconds refused{6000};    // the refusal stays this long before a new pass
};

// ---- The controller ----------------------------------------------------------------------------

struct Hooks {
  std::function<void()> on_view_change;  // after every change of the view
  std::function<void(const std::string& url)> open_link_in_work_chrome;
  // Runs as a blocking job (it may run tools) while the pass waits for it.
  std::function<void(const hub::Device&, const nlohmann::json&)> on_hub_status;
  std::function<void(const hub::Device&)> on_device_known;  // after a session was accepted
};

class Ctl {
 public:
  // Takes apps, hub_origin, tenant and shell from the settings. The view starts with the phase,
  // the version, the mode and the session's person; empty hooks are skipped.
  Ctl(Hooks hooks, const settings::Settings& cfg, std::optional<Session> session,
      std::string_view version, std::string_view phase, std::string mode);
  Ctl(const Ctl&) = delete;
  Ctl& operator=(const Ctl&) = delete;

  const std::vector<settings::Pair> apps;
  const std::string hub_origin;
  const std::string tenant;
  const Hooks hooks;

  Guarded<View> view_slot;
  // The view get_view last wrote and its JSON text: the page asks every second, and an unchanged
  // view is answered with the same text instead of being written again.
  Guarded<std::pair<View, std::string>> view_text_memo;
  Guarded<std::optional<Session>> session_slot;  // "signed in" means it holds one
  Guarded<std::optional<GateHit>> gate_slot;
  // When Start Monitor last succeeded; the tick waits from here.
  Guarded<std::optional<std::chrono::steady_clock::time_point>> gate_wait_start;
  // Advanced whenever a pairing round is abandoned; an answer of an older round is dropped.
  std::atomic<uint64_t> pair_gen{0};
  // No new pairing start before this time.
  Guarded<std::optional<std::chrono::steady_clock::time_point>> pair_retry_at;
  Guarded<std::optional<Round>> pairing;
  // Consecutive pairing starts that failed for lack of a connection.
  std::atomic<uint32_t> pair_failures{0};
  // Held by pairing and enrolment while they check that no device record is stored and store
  // theirs, so that two flows never both store one. Never held across a hub request.
  std::mutex device_mu;
  // Held for a whole pass of the tick, so a pass asked for elsewhere waits for the running one.
  rt::Mutex pass_mu;
  Guarded<Pace> pace;
  // When false, an accepted session opens the "Chat" app.
  const bool shell;
  // The person signed out on this PC: the tick keeps the signed-out screen.
  std::atomic<bool> hold{false};
  // A fresh proof is needed before the next session.
  std::atomic<bool> signed_out{true};
  // The local sign-out now running is a check-out.
  std::atomic<bool> checking_out{false};
  // While no device is stored, the tick runs phone pairing.
  std::atomic<bool> pair_wanted{true};

  // A copy of the view; a copy of its mode.
  View view() const;
  std::string mode() const;

  // Sets phase and message, empties note, code, url and qr_svg, then calls the view-change hook.
  // The phases "linked", "pending", "declined" and "not_enrolled" also withdraw the identity.
  void show(std::string_view phase, std::string_view message);
  // Applies the change under the view lock, releases it, then calls the view-change hook.
  void set(const Change& change);
  // As set, but only while the pairing generation still is `round` (checked under the view
  // lock, so a cancel that follows always has the last word). False, and a log line, when the
  // round was abandoned.
  bool set_for_round(uint64_t round, const Change& change);

  // Records a work-gate hit and shows the gate screen; "checked_out" is the end of the shift
  // and signs out instead.
  void gate_hit(std::string_view reason, std::string_view note, bool monitor_startable);
  // Clears the work gate and the hold, then shows "Signing in…".
  void gate_clear();
  bool gate_active() const;
  // Asks for a new pairing round on the next tick; the view is not changed.
  void start_pair();
  // The approval screens.
  void waiting_screen(std::string_view asked);
  void declined_screen(std::string_view state, std::string_view name);
  // Hands a sign-out to ON_SIGNED_OUT on a new detached thread; the caller does not wait.
  static void one_door(bool checked_out);

  // True while the session slot holds a session.
  bool signed_in() const;
  // Deletes the stored session and empties the slot.
  void drop_session();
  // Leaves the work gate, or the signed-out screen.
  void sign_in_again();
  // The hub removed this device: the modules stop, session and device go, the welcome screen.
  void revoked_hit();
  // revoked_hit for a task: the revoked hook runs, its slot's lock held, as a blocking job that
  // the task waits for, so its process waits never hold an async thread.
  rt::Task<void> revoked_hit_async();

  // One pass of the sign-in tick: without a device one pairing step; with one the status poll,
  // its bookkeeping and hand-over to the status hook, the work gate, the approval screens, the
  // held session kept or dropped, and without a valid session the office claim, a session
  // without proof or the check-in QR cycle. Never fails; every outcome is a screen or a log line.
  // Passes never overlap: a pass waits for the one running to end.
  rt::Task<void> tick();
  // One pairing step while no device is stored: starts a round (spaced out after connection
  // failures) or polls the current one. An answer of a round abandoned meanwhile is dropped.
  rt::Task<void> unenrolled();
  // Shows a check-in QR code and polls it (at most 50 times) until the phone answers, the code
  // ends or another flow replaces the "qr" screen; every fourth poll also polls the status.
  rt::Task<void> qr_cycle(hub::Device device, std::optional<std::string> wifi);
  // Takes the session of a session reply: registers its token as a secret, passes the
  // ownership on (even without a session), and with a token stores the session (a store failure
  // is only logged), shows "signed_in", opens the "Chat" app when shell is false and last calls
  // the device-known hook. A reply without a token changes nothing but the ownership.
  void accept(const hub::Device& device, const nlohmann::json& reply);
  // The local sign-out: the one-door hook (told whether this is a check-out), a fresh proof
  // needed, browser sessions ended in the background, session and claim gone, the hold set and
  // the signed-out screen.
  void sign_out_local();
  // Ends this person's session; in mode "qr" the next person's check-in QR follows at once,
  // otherwise the PC waits at the signed-out screen.
  void switch_user();
  // Opens the app of that exact label through a hand-off link with the held session's token;
  // false when there is no session, device, app or acceptable link.
  bool open_app(std::string_view label);
  // Asks the hub to end this device's browser sessions, giving up after 3 s (or `limit`); only
  // logs.
  rt::Task<void> end_browser_sessions();
  static rt::Task<void> end_browser_sessions(std::chrono::milliseconds limit);
  // Arrives with invite-code enrolment.
  rt::Task<Result<void>> enroll(std::string hub_origin, std::string tenant, std::string code,
                                std::string label);
  // Arrive with PIN sign-in and the office-network claim. pin_signin answers "" once signed in.
  rt::Task<bool> try_claim(hub::Device device);
  rt::Task<std::string> pin_signin(std::string pin);
  // Arrive with recovery and let-in. recover answers "" once signed in.
  rt::Task<std::string> recover(std::string code);
  rt::Task<void> gate_ask();
  // Posts the monitor's check-out event and then signs out locally as a check-out. Fails with
  // "not enrolled" without a device, and with the hub error's text for anything but revoked
  // (the person then stays signed in).
  rt::Task<Result<void>> check_out();

 private:
  void view_changed() const;
};

// ---- Page commands (answer null unless stated) -------------------------------------------------

// The view as compact JSON text, keys in order; an error only if writing failed. The text of an
// unchanged view is the one written before (view_text_memo).
Result<std::string> get_view_command(Ctl& c);
// Forgets the device, deletes the stored claim and session, empties the session slot, then
// start_pair. Failures of the deletions are ignored.
void start_over_command(Ctl& c);
void switch_user_command(Ctl& c);
void start_pair_command(Ctl& c);
// Abandons the pairing round and shows the welcome screen.
void cancel_pair_command(Ctl& c);
void sign_in_again_command(Ctl& c);

// ---- Pairing and the tick's rules
// -----------------------------------------------------------------

// Asks the hub for a pairing round with a fresh device key, unsigned. Refused before any request,
// as Http status 0, when a device is already stored ("this PC is already set up") or the origin
// is not the company's ("hub address not allowed"); a reply other than 201 is Http with its
// status; no reply at all is Network.
rt::Task<std::expected<Pairing, hub::HubErr>> pair_start(std::string origin, std::string tenant,
                                                         std::string label,
                                                         std::string agent_version);
// Polls a round, trying again twice when no reply arrives. Nothing while the phone has not
// answered; Http 410 "expired" when the round is over; else the approval with the device record.
// It stores nothing: the caller first drops an answer of an abandoned round.
rt::Task<std::expected<std::optional<Approved>, hub::HubErr>> pair_poll(std::string origin,
                                                                        std::string tenant,
                                                                        Pairing pairing);
// The number the phone shows: an integer 0-99 as two digits, a text of at most two ASCII digits
// as it is, anything else "".
std::string pair_number(const nlohmann::json& number);
// The wait after the n-th pairing start in a row (counted from 0) that reached no hub: 5, 15,
// 60, then 120 s.
std::chrono::seconds pair_wait(uint32_t n);
// The PC's short code: the first six characters of the pairing code, upper-cased.
std::string short_of(std::string_view code);
// A code and QR address the hub may have sent: a code of 1-32 ASCII letters and digits, and an
// https:// URL (8 bytes or more) on the origin's host (hosts without case; two missing hosts
// count as the same).
bool hub_link_ok(std::string_view code, std::string_view url, std::string_view origin);
// The check-in code to type: the trimmed text when it is 1-12 bytes of A-Z, 0-9 and at most one
// "-"; else "".
std::string typed_code(std::string_view text);
// The text without C0 and C1 control characters and DEL, at most n characters kept.
std::string clean_text(std::string_view text, size_t n);
// Unix seconds of an ISO 8601 UTC time ("2024-05-06T07:08:09Z", with optional fraction and a
// "Z" or numeric offset); nothing for any other text.
std::optional<int64_t> parse_iso(std::string_view text);
// Whether a session expiry lies before Unix time now. Empty never expires; a text that is not a
// time is compared with iso_at(now) as text.
bool session_expired(std::string_view expires_at, int64_t now);

// "/os/api/agent/status?approval=1", then "&wifi=" and the hash when given, then while the
// company is known the beacon query. Blocking: it may run route, arp and ipconfig.
std::string status_path(const std::optional<std::string>& wifi);
// "&gw={}" and "&bssid={}" with the SHA-256 (hex) of the gateway's and the access point's MAC
// addresses, each only when found; the last answer is reused for 300 s. Blocking.
std::string beacon_query();
// Empties the beacon query's cache.
void forget_beacon_query();

// The sign-in tick's task: one pass after another, 5 s apart while signed in, else 8 s (the
// controller's pace); the first pass at once. Ends only when stop is requested.
rt::Task<void> signin_tick_loop(std::shared_ptr<Ctl> ctl, std::stop_token stop = {});

// ---- QR code -----------------------------------------------------------------------------------

// The text's UTF-8 bytes as a QR code (level M, the smallest version, segments chosen for the
// shortest bit stream) drawn as a one-line SVG document with a 4-module quiet zone, about 240
// pixels wide. The empty text for an empty text and for one too long for any version.
std::string qr_svg(std::string_view text);

}  // namespace signin
