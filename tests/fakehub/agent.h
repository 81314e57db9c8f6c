// The hub's side of the agent's sign-in, on top of a Hub: pairing start and status, the status
// poll, sessions, the check-in QR code and its status, the office claim, the end of browser
// sessions, the specs upload, the module feed and the Chrome enrolment token, with just enough
// state behind them to play a whole sign-in. A phone drives that state: it approves or refuses a
// pairing (registering the new device's key, so the device's later signed requests verify), and
// approves or refuses a check-in.
//
// Every request's shape is checked as the hub checks it; a request that breaks a rule gets
// 400 {"error":"bad_request"} and the broken rule is kept in faults(). Replies scripted on the
// Hub with once() still come first, so a test can slip a failure in between.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakehub/demo.h"
#include "fakehub/enroll.h"
#include "fakehub/fakehub.h"

namespace fakehub {

// How the phone approves a pairing.
struct PairApproval {
  std::string device_id;  // empty: "dev-1", "dev-2", ... in order
  std::string person = "Ana Lima";
  std::string person_id = "p-1";
  // Who is asked to approve the new PC; with pending the PC waits for that approval.
  std::string asked_name = "Bo Head";
  std::string asked_role = "Head";
  bool pending = false;
};

// What the hub says about the PCs it knows, beyond what the flows below change.
struct Policy {
  std::string mode = "qr";  // policy.checkInMode
  // The session endpoint hands out sessions without a proof in the modes "auto" and "none"
  // unless this is set; in mode "qr" it always wants a proof.
  bool fresh_proof = false;
  std::optional<bool> office_ok;  // office.ok, left out when empty
  std::string office_message;     // office.message, left out when empty
  // Merged into every status reply last (a JSON merge patch), for gate, approver and the like.
  nlohmann::json extra = nlohmann::json::object();
  int64_t session_ttl = 8 * 3600;  // seconds until a session's expiresAt
  int64_t pair_ttl = 600;          // seconds until a pairing round expires
  int64_t qr_ttl = 90;             // seconds until a check-in code expires
};

// Chrome as the development hub offers it (want_chrome): the installer's path on any host, its
// generated size and rate, and the enrolment token handed out (8 to 64 letters, digits, '-').
inline constexpr std::string_view kChromePackagePath =
    "/dl/chrome/mac/universal/stable/gcem/GoogleChrome.pkg";
inline constexpr uint64_t kDevChromeSize = uint64_t{8} << 20;
inline constexpr uint64_t kDevChromeRate = uint64_t{1} << 20;
inline constexpr std::string_view kDevChromeToken = "dev-chrome-enrollment-token-0001";

// PIN sign-in on the development hub: the PIN its newest PC's person starts with, the tries
// before the lock, the life of a challenge, and the time a let-in request counts as recent.
inline constexpr std::string_view kDevPin = "123456";
inline constexpr int kPinTries = 3;
inline constexpr int64_t kPinNonceSecs = 120;
inline constexpr int64_t kLetInAgainSecs = 600;

// The development hub's demo module (serve_dev) and Chrome installer (want_chrome).
struct DevOptions {
  uint64_t demo_pad = kDemoPad;           // bytes of padding in each demo archive
  uint64_t demo_rate = kDemoRate;         // bytes per second the archives are sent at; 0: at once
  uint64_t chrome_size = kDevChromeSize;  // bytes of the generated Chrome installer
  uint64_t chrome_rate = kDevChromeRate;  // bytes per second it is sent at; 0: at once
};

struct PinDesk;  // pin.h

class Agent {
 public:
  // Installs the endpoints on the hub. The hub must outlive the agent's use, the agent may go
  // first (the endpoints keep its state alive).
  explicit Agent(Hub& hub);
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Also serves /dev/ for a person at a terminal or a browser: a control page at /dev/ and
  // GET /dev/approve, /dev/refuse, /dev/approve-pc, /dev/decline, /dev/revoke,
  // /dev/mode?m=qr|auto|none, /dev/checked-in?v=0|1, /dev/chrome?v=1|0 (want_chrome) and
  // /dev/state (JSON). /dev/posture[?v=0]
  // makes status replies ask for a posture report (or stop asking), /dev/lock makes them order a
  // screen lock requested now; both also name the PC company-owned. /dev/specs gives the last
  // specs or posture report (JSON). /dev/setup[?name=N][&v=0] makes status replies name the PC
  // company-owned and ask for the PC name N (MAC-042 unless given), so the agent offers the
  // company setup; /dev/renames gives the rename reports (JSON).
  // GET /dev/look (theme=north|south, on=0 to take it out) makes the PC company-owned and puts
  // the sample PC look (demo.h: dev_look) into every status reply; its template is served at
  // /dev/look.svg.
  //
  // The feed then holds the demo module (demo.h), version 1.0, healthy, its archive served at
  // {origin}/dev/modules/demo-{version}.zip at options' rate. GET /dev/demo-update publishes the
  // next version (1.1, 1.2, ...) healthy, GET /dev/demo-broken publishes the next one broken;
  // either replaces the feed with the new version alone. Published archives stay served. An
  // archive that cannot be made leaves the feed as it was (the hub logs why).
  void serve_dev(DevOptions options = {});
  // Makes the demo module's next version ("1.0" first, then "1.1", "1.2", ...) and puts it alone
  // in the feed, as the two links do; the version, or why the archive could not be made.
  Result<std::string> publish_demo(bool healthy);

  // Work Chrome on or off, as GET /dev/chrome?v=1|0 does. On: every status reply's "modules"
  // also wants "chrome" (added to a "want" array, or to "modules" itself when that is an array;
  // other ids kept) and its "workProfile" has controls.chromeEnroll true (other controls kept);
  // the enrolment endpoint answers 200 {"token": kDevChromeToken}; and GET kChromePackagePath,
  // on any Host, answers a generated body (Reply::generated) of DevOptions' chrome_size at
  // chrome_rate, Range requests included. The first call that turns it on installs that path's
  // standing reply (replacing one scripted before). Off undoes all of it: the status as the
  // policy makes it, the enrolment endpoint back to its default 404, the package path 404.
  void want_chrome(bool on);
  // The standing answer of GET /os/api/agent/chrome-enrollment (signed like every /os/api/
  // path): 404 {"error":"not_found"} until set. A token request with a body or a query, or with
  // another method, is a fault answered 400.
  void set_chrome_enrollment(Reply r);
  // Token requests that met the rules and got the standing answer.
  size_t chrome_enrollment_requests() const;
  // The bodies of POST /os/api/agent/rename-result that met the rules ({"state":"applied"}, or
  // "failed" with an "error" of 1 to 200 characters), oldest first.
  std::vector<nlohmann::json> rename_results() const;

  void set_policy(Policy p);
  Policy policy() const;
  // The body that GET /os/api/agent/feed answers with 200, unsigned, as it is given (so a test
  // can serve a broken feed too); {"modules":[]} until set, or the demo feed after serve_dev.
  // Publishing a demo version later replaces it again.
  void set_feed(std::string body);
  // Whether the hub counts the person of this device as checked in. A check-in the phone
  // approves sets it.
  void set_checked_in(const std::string& device_id, bool in);

  // ---- The phone --------------------------------------------------------------------------
  // Approves the newest waiting pairing; the new device id, or nothing when none waits.
  std::optional<std::string> approve_pairing(PairApproval a = {});
  // Refuses the newest waiting pairing; its status then answers 403 with this error.
  bool refuse_pairing(const std::string& error = "refused");
  // Lets the newest waiting pairing expire (its status answers 410).
  bool expire_pairing();
  // A head approves a PC that waits for approval; or declines it ("declined" or "expired").
  bool approve_pc(const std::string& device_id);
  bool decline_pc(const std::string& device_id, const std::string& state = "declined",
                  const std::string& by = "Bo Head");
  // Approves or refuses the newest waiting check-in code.
  bool approve_checkin();
  bool refuse_checkin(const std::string& reason);
  // Signed requests of the device get 401 revoked from now on.
  void revoke(const std::string& device_id);
  // How the office claim of a paired PC is answered: waiting (202, the default), approved (200
  // with a session, approved by that name), declined or expired (409), outside (409
  // "refused:outside").
  enum class Claim { Waiting, Approved, Declined, Expired, Outside };
  void answer_claims(Claim c, const std::string& approved_by = "Bo Head");
  // How a plain status request (GET of the status path with no query: the device and its
  // person) is answered: r, or with nothing the device's status reply (the default). A revoked
  // device gets 401 revoked either way, before this answer.
  void set_plain_status(std::optional<Reply> r);

  // ---- PIN sign-in, recovery codes and let-in requests (pin.cpp) ---------------------------
  // A PIN try is a one-time challenge (its nonce lives kPinNonceSecs) and a check that must carry
  // the device's signature of "ko-pin.v1.{person}.{device}.pc_signin.{nonce}". A right PIN lets
  // the device's next session request have a session in any check-in mode, and the person then
  // counts as checked in; kPinTries wrong tries in a row lock the PIN.
  //
  // The PC is assigned to the person with this id (status replies and PIN proofs name it).
  void assign_person(const std::string& device_id, const std::string& person_id);
  // The person's PIN (six digits); its tries start again and a lock or wait is lifted.
  void set_pin(const std::string& person_id, const std::string& pin);
  // The person has no PIN to check: the check answers this reason ("not_set" or "set_new").
  void clear_pin(const std::string& person_id, const std::string& reason = "not_set");
  // The person's next tries are answered "waiting" until this many seconds have passed.
  void pin_wait(const std::string& person_id, int64_t seconds);
  // Checks are answered "outside_office" while this is set.
  void pin_outside_office(bool outside);
  // Challenges are answered {"ok":false} while this is off.
  void pin_service(bool on);
  // Every challenge hands out this nonce (still one-time); "" leaves "nonce" out of the reply
  // and is then the nonce checked. Nothing: a fresh random nonce each time (the default).
  void pin_nonce(std::optional<std::string> nonce);
  // The proof texts whose signature the hub verified, oldest first.
  std::vector<std::string> pin_proofs() const;
  // A fresh one-time recovery code that HR hands out, valid for ttl seconds.
  std::string make_recovery_code(int64_t ttl = 900);
  // How a let-in request is answered: "asked", then "already_asked" for kLetInAgainSecs
  // (per device); "not_available"; or 404 (a hub without the service).
  enum class LetIn { Asked, NotAvailable, Missing };
  void answer_let_in(LetIn how);
  // Let-in requests that met the rules.
  size_t let_in_asks() const;

  // ---- What happened ----------------------------------------------------------------------
  std::string newest_pairing_code() const;
  std::string newest_checkin_code() const;
  // Sessions handed out (session endpoint, approved check-ins and claims), newest last.
  std::vector<std::string> tokens() const;
  size_t sessions_ended() const;
  // Plain status requests so far (signed, no query), whatever they were answered.
  size_t plain_status_asks() const;
  std::optional<nlohmann::json> last_specs() const;
  // The demo version published last (serve_dev, publish_demo), in the feed or not.
  std::optional<DemoModule> demo() const;
  // Rules broken by the requests so far, as "METHOD path: rule".
  std::vector<std::string> faults() const;

  // ---- Enrolment -----------------------------------------------------------------------------
  // The invite codes behind POST /os/api/agent/enroll (serve_dev adds GET /dev/invite).
  Invites& invites();

 private:
  std::shared_ptr<Invites> invites_;
  struct State;
  std::shared_ptr<State> st_;
  std::shared_ptr<PinDesk> pins_;
};

// Unix seconds as "YYYY-MM-DDTHH:MM:SSZ".
std::string iso_time(int64_t t);

}  // namespace fakehub
