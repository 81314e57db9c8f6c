// The hub's side of enrolment with an invite code: POST /os/api/agent/enroll against invite
// codes kept per tenant. A valid code is spent by the first enrolment that names it, and the key
// sent with it is registered under the new device id, so that device's signed requests verify.
// Answers: 201 {"deviceId","person":{"name"}} for a valid code (spent from then on), 410
// {"error":"used"} or {"error":"expired"}, 404 {"error":"unknown_code"} for a code the tenant
// does not have.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakehub/fakehub.h"

namespace fakehub {

class Invites {
 public:
  enum class State { Valid, Used, Expired };

  // Installs the endpoint on the hub. The endpoint keeps the invites alive; the hub must outlive
  // their use.
  explicit Invites(Hub& hub);
  Invites(const Invites&) = delete;
  Invites& operator=(const Invites&) = delete;

  // An invite of the tenant; a valid one enrols a PC of that person.
  void add(const std::string& tenant, const std::string& code, State state = State::Valid,
           const std::string& person = "Ana Lima");
  // A fresh valid invite of the tenant (12 letters and digits); its code.
  std::string make(const std::string& tenant, const std::string& person = "Ana Lima");
  std::optional<State> state(const std::string& tenant, const std::string& code) const;
  // A code that enrols is answered this long after the request arrived (spent at once).
  void set_delay(std::chrono::milliseconds d);

  // The device ids handed out ("enrolled-1", "enrolled-2", ...), oldest first.
  std::vector<std::string> devices() const;
  // Rules broken by enrolment requests, as "POST path: rule"; such requests get
  // 400 {"error":"bad_request"}.
  std::vector<std::string> faults() const;

  // For the development hub: GET /dev/invite[?tenant=T] makes an invite of T ("orvantis" unless
  // given) and answers its code and its enrol link for the hub's origin.
  void serve_dev();

 private:
  struct State_;
  Hub* hub_;
  std::shared_ptr<State_> st_;
};

}  // namespace fakehub
