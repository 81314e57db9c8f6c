// The hub's PIN sign-in, recovery codes and let-in requests, beside the Agent's sign-in
// endpoints. The Agent owns one desk and hands it the few things it needs of the PCs it knows
// through a bridge, so the desk keeps its own state behind its own lock.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "fakehub/fakehub.h"

namespace fakehub {

struct PinDesk;

// What the desk asks of the Agent; each call takes the Agent's lock itself.
struct PinBridge {
  // Records the broken rule as a fault of the request and gives the 400 answer.
  std::function<Reply(const Record&, const std::string& rule)> bad;
  // The hub's id of the person assigned to the device.
  std::function<std::string(const std::string& device)> person_of;
  // Whether the device still waits for its head's approval.
  std::function<bool(const std::string& device)> pending;
  // The next session request of the device gets a session, whatever the check-in mode.
  std::function<void(const std::string& device)> prove;
  // A new session reply for the device's person, who now counts as checked in.
  std::function<nlohmann::json(const std::string& device)> sign_in;
  // Assigns the device to the person with this id.
  std::function<void(const std::string& device, const std::string& person)> assign;
  // The person of the device approved last ("p-1" before any).
  std::function<std::string()> newest_person;
};

// Installs /os/api/agent/pin/challenge, /pin/check, /recover and /let-in on the hub.
std::shared_ptr<PinDesk> serve_pins(Hub& hub, PinBridge bridge);
// The /dev/ links of the desk: /dev/pin[?pin=NNNNNN], /dev/recovery-code and
// /dev/let-in?r=asked|not_available|none. The newest PC's person gets kDevPin at once.
void serve_pin_dev(Hub& hub, const std::shared_ptr<PinDesk>& desk);

}  // namespace fakehub
