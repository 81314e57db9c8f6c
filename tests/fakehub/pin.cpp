// The hub's PIN sign-in, recovery codes and let-in requests (see pin.h and agent.h).
#include "fakehub/pin.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "fakehub/agent.h"
#include "fakehub/keys.h"
#include "fakehub/shapes.h"

namespace fakehub {

using nlohmann::json;

namespace {

// 32 symbols, without the easily confused I, O, 0 and 1. As 32 divides 2^64, the modulo in
// random_text favours none of them.
constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
constexpr std::string_view kNonceAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Iterating a JSON object visits its values, so this looks at the values and not the keys.
bool texts(const json& j) {
  return std::all_of(j.begin(), j.end(), [](const json& v) { return v.is_string(); });
}

bool six_digits(const std::string& s) {
  return s.size() == 6 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Reply text_reply(int status, std::string text) {
  Reply r;
  r.status = status;
  r.body = std::move(text);
  r.content_type = "text/plain; charset=utf-8";
  return r;
}

// Finds the first parameter with this name: "/dev/let-in?r=none" and "r" give "none". The value
// comes back as sent, with no percent-decoding, and an absent parameter looks the same as an empty
// one.
std::string query_value(const Record& r, std::string_view name) {
  size_t q = r.target.find('?');
  if (q == std::string::npos) return "";
  std::string_view query = std::string_view(r.target).substr(q + 1);
  while (!query.empty()) {
    std::string_view part = query.substr(0, query.find('&'));
    size_t eq = part.find('=');
    // Without '=', eq is npos and substr takes the whole part, so a bare "pin" matches and gives
    // an empty value.
    if (part.substr(0, eq) == name)
      return eq == std::string_view::npos ? "" : std::string(part.substr(eq + 1));
    // The last part has no '&' after it, so removing its size plus one would run past the end of
    // the view.
    if (part.size() == query.size()) break;
    query.remove_prefix(part.size() + 1);
  }
  return "";
}

}  // namespace

// The desk's state and the handlers of its four endpoints. The handlers make their bridge calls
// before taking mu or after releasing it, because those calls take the Agent's lock. Times are the
// hub's clock in seconds.
struct PinDesk {
  struct Person {
    std::string pin;                  // empty: none to check
    std::string missing = "not_set";  // the reason given while there is none
    // Goes down with each wrong PIN and back to kPinTries with a right one. At 0 the person stays
    // locked until the entry is replaced, as set_pin does.
    int tries_left = kPinTries;
    int64_t wait_until = 0;
  };
  struct Nonce {
    std::string device;
    int64_t expires = 0;
    bool used = false;
  };
  struct Code {
    int64_t expires = 0;
    bool used = false;
  };

  Hub* hub = nullptr;
  PinBridge bridge;

  mutable std::mutex mu;  // guards every value below
  std::map<std::string, Person> people;
  bool outside = false;
  bool service = true;
  // While set, each challenge gives this text in place of a random one. A set but empty text makes
  // challenge leave "nonce" out of its reply.
  std::optional<std::string> fixed_nonce;
  // Entries stay after use or expiry. Giving the same fixed nonce again overwrites its entry,
  // which makes it usable once more.
  std::map<std::string, Nonce> nonces;
  // The signed texts whose nonce was accepted, in order, whatever the PIN check then answered.
  std::vector<std::string> proofs;
  std::map<std::string, Code> codes;
  Agent::LetIn let_in = Agent::LetIn::Asked;
  std::map<std::string, int64_t> asked_at;  // per device
  size_t let_in_asks = 0;
  std::mt19937_64 rng{std::random_device{}()};

  // The caller holds mu, since every character drawn advances the shared rng.
  std::string random_text(std::string_view alphabet, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += alphabet[rng() % alphabet.size()];
    return out;
  }

  Reply challenge(const Record& r) {
    int64_t now = hub->now();
    auto body = canonical_object(r.body);
    // keys_are comes before the lookup, so "purpose" is known to be there when it is compared.
    if (!body || !keys_are(*body, {"purpose"}) || (*body)["purpose"] != "pc_signin")
      return bridge.bad(r, "body is {\"purpose\":\"pc_signin\"}");
    if (bridge.pending(r.device)) return Reply::json(403, {{"error", "device_pending"}});
    std::lock_guard g(mu);
    // With the service off the answer is still a 200, and no nonce is stored.
    if (!service) return Reply::json(200, {{"ok", false}});
    std::string nonce = fixed_nonce ? *fixed_nonce : random_text(kNonceAlphabet, 32);
    nonces[nonce] = {r.device, now + kPinNonceSecs, false};
    json reply = {{"ok", true}};
    if (!nonce.empty()) reply["nonce"] = nonce;
    return Reply::json(200, reply);
  }

  // Checks in a fixed order: the request's shape, the device's signature, its approval, the nonce,
  // then the person's state and the PIN. A request turned away before the nonce step leaves the
  // nonce usable; after it, the nonce is spent whatever the answer.
  Reply check(const Record& r) {
    int64_t now = hub->now();
    auto body = canonical_object(r.body);
    // texts() must pass before the conversions below, which throw on a value that is not a string.
    if (!body || !keys_are(*body, {"nonce", "pin", "purpose", "signature"}) || !texts(*body) ||
        (*body)["purpose"] != "pc_signin")
      return bridge.bad(r, "body is {nonce, pin, purpose:\"pc_signin\", signature} as texts");
    const std::string nonce = (*body)["nonce"];
    const std::string pin = (*body)["pin"];
    if (!six_digits(pin)) return bridge.bad(r, "pin is six digits");
    const std::string person = bridge.person_of(r.device);
    // Rebuilt from the hub's own idea of person and device, so a signature made for another person
    // fails. For person p-1 on dev-1 with nonce N it is "ko-pin.v1.p-1.dev-1.pc_signin.N".
    const std::string proof = fmt::format("ko-pin.v1.{}.{}.pc_signin.{}", person, r.device, nonce);
    auto key = hub->device_key(r.device);
    auto sig = unbase64((*body)["signature"].get<std::string>());
    if (!key || !sig || !verify(*key, proof, *sig))
      return bridge.bad(r, "signature is the device's of " + proof);
    if (bridge.pending(r.device)) return Reply::json(403, {{"error", "device_pending"}});

    bool right = false;
    {
      std::lock_guard g(mu);
      auto n = nonces.find(nonce);
      // An unknown, used, foreign or late nonce gets the same reason. The last second counts: a
      // nonce given at t still works at t + kPinNonceSecs.
      if (n == nonces.end() || n->second.used || n->second.device != r.device ||
          now > n->second.expires)
        return Reply::json(200, {{"ok", false}, {"reason", "challenge_expired"}});
      // Spent before the PIN is looked at, so a wrong or waiting answer also costs the nonce and
      // the next try needs a new challenge.
      n->second.used = true;
      proofs.push_back(proof);
      // Comes before the person is looked up, so a check from outside costs no try.
      if (outside) return Reply::json(200, {{"ok", false}, {"reason", "outside_office"}});
      auto it = people.find(person);
      if (it == people.end()) return Reply::json(200, {{"ok", false}, {"reason", "not_set"}});
      Person& p = it->second;
      if (p.pin.empty()) return Reply::json(200, {{"ok", false}, {"reason", p.missing}});
      if (p.tries_left <= 0) return Reply::json(200, {{"ok", false}, {"reason", "locked"}});
      // Costs no try, even with a wrong PIN. With wait_until 40 seconds ahead waitSec is 40; once
      // now equals wait_until the check goes on.
      if (now < p.wait_until)
        return Reply::json(200,
                           {{"ok", false}, {"reason", "waiting"}, {"waitSec", p.wait_until - now}});
      if (pin != p.pin) {
        // The last wrong try answers "locked" itself, so triesLeft is never sent as 0.
        if (--p.tries_left == 0) return Reply::json(200, {{"ok", false}, {"reason", "locked"}});
        return Reply::json(200, {{"ok", false}, {"reason", "wrong"}, {"triesLeft", p.tries_left}});
      }
      p.tries_left = kPinTries;
      right = true;
    }
    // prove takes the Agent's lock, so it runs after mu is released.
    if (right) bridge.prove(r.device);
    return Reply::json(200, {{"ok", true}});
  }

  Reply recover(const Record& r) {
    int64_t now = hub->now();
    auto body = canonical_object(r.body);
    if (!body || !keys_are(*body, {"code"}) || !(*body)["code"].is_string())
      return bridge.bad(r, "body is {\"code\":...}");
    const std::string code = (*body)["code"];
    if (bridge.pending(r.device)) return Reply::json(403, {{"error", "device_pending"}});
    bool well_formed =
        code.size() >= 4 && code.size() <= 64 && std::all_of(code.begin(), code.end(), [](char c) {
          return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-';
        });
    // Answered without bridge.bad, so a mistyped code is a plain 400 and is not recorded as a
    // fault, unlike a body of the wrong shape.
    if (!well_formed) return Reply::json(400, {{"error", "malformed_code"}});
    {
      std::lock_guard g(mu);
      auto it = codes.find(code);
      if (it == codes.end()) return Reply::json(410, {{"error", "unknown_code"}});
      // Tested before expiry, so a redeemed code keeps answering "used" after its time has run
      // out.
      if (it->second.used) return Reply::json(410, {{"error", "used"}});
      if (now > it->second.expires) return Reply::json(410, {{"error", "expired"}});
      // Marked under the same lock as the lookup, so two requests at once cannot both redeem the
      // code. Codes belong to no device: the first to send one gets the session.
      it->second.used = true;
    }
    return Reply::json(200, bridge.sign_in(r.device));
  }

  Reply ask_let_in(const Record& r) {
    int64_t now = hub->now();
    if (r.body != "{}") return bridge.bad(r, "body is {}");
    if (bridge.pending(r.device)) return Reply::json(403, {{"error", "device_pending"}});
    std::lock_guard g(mu);
    // Counted before the switch, so asks answered with 404, "not_available" or "already_asked" are
    // in the number too.
    ++let_in_asks;
    switch (let_in) {
      case Agent::LetIn::Missing:
        return Reply::json(404, {{"error", "not_found"}});
      case Agent::LetIn::NotAvailable:
        return Reply::json(200, {{"result", "not_available"}});
      case Agent::LetIn::Asked:
        break;
    }
    auto it = asked_at.find(r.device);
    // A repeat does not move the stored time, so the pause runs from the last ask that was
    // answered "asked". At exactly kLetInAgainSecs a new ask goes through.
    if (it != asked_at.end() && now - it->second < kLetInAgainSecs)
      return Reply::json(200, {{"result", "already_asked"}});
    asked_at[r.device] = now;
    return Reply::json(200, {{"result", "asked"}});
  }
};

// Each handler holds a share of the desk, which keeps it alive as long as the hub can call it. The
// desk points back to the hub without owning it, so the hub must outlive the desk's use.
std::shared_ptr<PinDesk> serve_pins(Hub& hub, PinBridge bridge) {
  auto d = std::make_shared<PinDesk>();
  d->hub = &hub;
  d->bridge = std::move(bridge);
  hub.on("POST", "/os/api/agent/pin/challenge", [d](const Record& r) { return d->challenge(r); });
  hub.on("POST", "/os/api/agent/pin/check", [d](const Record& r) { return d->check(r); });
  hub.on("POST", "/os/api/agent/recover", [d](const Record& r) { return d->recover(r); });
  hub.on("POST", "/os/api/agent/let-in", [d](const Record& r) { return d->ask_let_in(r); });
  return d;
}

void serve_pin_dev(Hub& hub, const std::shared_ptr<PinDesk>& desk) {
  auto d = desk;
  {
    std::lock_guard g(d->mu);
    d->people[d->bridge.newest_person()] = {std::string(kDevPin)};
  }
  hub.on("GET", "/dev/pin", [d](const Record& r) {
    std::string pin = query_value(r, "pin");
    if (pin.empty()) pin = std::string(kDevPin);
    if (!six_digits(pin)) return text_reply(400, "a PIN is six digits\n");
    std::string person = d->bridge.newest_person();
    std::lock_guard g(d->mu);
    // Replaces the whole entry: only the PIN is given, so tries, wait and reason return to their
    // defaults and a locked person is free again.
    d->people[person] = {pin};
    return text_reply(
        200, fmt::format("the PIN of person {} is now {} ({} tries)\n", person, pin, kPinTries));
  });
  hub.on("GET", "/dev/recovery-code", [d](const Record&) {
    int64_t now = d->hub->now();
    std::lock_guard g(d->mu);
    std::string code = d->random_text(kCodeAlphabet, 4) + "-" + d->random_text(kCodeAlphabet, 4);
    // 900 seconds are the 15 minutes named in the reply.
    d->codes[code] = {now + 900, false};
    return text_reply(200, fmt::format("recovery code {} (one use, 15 minutes)\n", code));
  });
  hub.on("GET", "/dev/let-in", [d](const Record& r) {
    std::string how = query_value(r, "r");
    std::lock_guard g(d->mu);
    if (how == "not_available") {
      d->let_in = Agent::LetIn::NotAvailable;
    } else if (how == "none") {
      d->let_in = Agent::LetIn::Missing;
    } else {
      // Any other value, or none, lands here; how is rewritten so that the reply names the mode
      // now in force.
      how = "asked";
      d->let_in = Agent::LetIn::Asked;
      // Forgets earlier asks, so the next one from any device is answered "asked" and not
      // "already_asked". Agent::answer_let_in leaves these times alone.
      d->asked_at.clear();
    }
    return text_reply(200, fmt::format("let-in requests are answered: {}\n", how));
  });
}

// ---- The Agent's controls ------------------------------------------------------------------

void Agent::assign_person(const std::string& device_id, const std::string& person_id) {
  pins_->bridge.assign(device_id, person_id);
}

void Agent::set_pin(const std::string& person_id, const std::string& pin) {
  std::lock_guard g(pins_->mu);
  pins_->people[person_id] = {pin};
}

void Agent::clear_pin(const std::string& person_id, const std::string& reason) {
  std::lock_guard g(pins_->mu);
  // The empty PIN makes check answer with this reason.
  pins_->people[person_id] = {"", reason};
}

void Agent::pin_wait(const std::string& person_id, int64_t seconds) {
  int64_t now = pins_->hub->now();
  std::lock_guard g(pins_->mu);
  // Changes the entry in place, or creates one without a PIN, which answers "not_set" before the
  // wait matters. Call it after set_pin, which replaces the entry and drops the wait.
  pins_->people[person_id].wait_until = now + seconds;
}

void Agent::pin_outside_office(bool outside) {
  std::lock_guard g(pins_->mu);
  pins_->outside = outside;
}

void Agent::pin_service(bool on) {
  std::lock_guard g(pins_->mu);
  pins_->service = on;
}

void Agent::pin_nonce(std::optional<std::string> nonce) {
  std::lock_guard g(pins_->mu);
  pins_->fixed_nonce = std::move(nonce);
}

std::vector<std::string> Agent::pin_proofs() const {
  std::lock_guard g(pins_->mu);
  return pins_->proofs;
}

std::string Agent::make_recovery_code(int64_t ttl) {
  int64_t now = pins_->hub->now();
  std::lock_guard g(pins_->mu);
  // Two groups of four and a dash make 9 characters, within the length and alphabet that recover
  // accepts.
  std::string code =
      pins_->random_text(kCodeAlphabet, 4) + "-" + pins_->random_text(kCodeAlphabet, 4);
  pins_->codes[code] = {now + ttl, false};
  return code;
}

void Agent::answer_let_in(LetIn how) {
  std::lock_guard g(pins_->mu);
  pins_->let_in = how;
}

size_t Agent::let_in_asks() const {
  std::lock_guard g(pins_->mu);
  return pins_->let_in_asks;
}

}  // namespace fakehub
