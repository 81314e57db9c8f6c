// Enrolment with an invite code, typed on the check-in page or carried by an enrol link: the
// page command, the reading of links and the messages of the sign-in view.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "hub/hub.h"
#include "platform/base/base.h"
#include "platform/rt/rt.h"
#include "signin/signin.h"

namespace signin {

inline constexpr std::string_view kEnterCode = "Enter the code from your invite link.";
inline constexpr std::string_view kSettingUp = "Setting up this PC\u2026";
inline constexpr std::string_view kSetUp = "This PC is set up.";
inline constexpr std::string_view kEnrollNoHub =
    "Could not reach the ORVANTIS hub. Check the internet and try again.";
inline constexpr std::string_view kEnrollInvalid =
    "That link is not valid. Ask your head or HR for a new one.";
inline constexpr std::string_view kEnrollNotForAgent = "This link is not for the agent.";
inline constexpr std::string_view kEnrollSpent =
    "That link was already used or has expired. Ask HR for a new one.";
inline constexpr std::string_view kEnrollRefused =
    "The hub did not accept this setup. Ask your head or HR for a new link.";

// The view's message for a failed enrolment.
std::string_view enroll_message(const hub::HubErr& e);

// How one enrolment ended: the error's display text on failure, and the message it showed.
struct Enrolment {
  Result<void> result;
  std::string message;  // empty on success
};

// What Ctl::enroll runs. Enrolments run one after another: a later one waits, holding no thread,
// until the one before has ended. On its turn each abandons the phone pairing (and stops the tick
// from starting another: pairing resumes through start_pair), shows "Setting up this PC…", then
// enrols (hub::enroll, under the controller's device lock) and shows "This PC is set up." or
// "not_enrolled" with the failure's message. While no device is stored, tick passes wait for it.
rt::Task<Enrolment> enroll_in_turn(Ctl& c, std::string hub_origin, std::string tenant,
                                   std::string code, std::string label);

// The page command enroll_code: a code that is not 6 to 64 bytes once trimmed is answered
// kEnterCode with nothing sent; otherwise it enrols with the PC's label (read on the blocking
// pool) and answers "" on success, else the message that enrolment showed.
rt::Task<std::string> enroll_code_command(std::shared_ptr<Ctl> c, std::string hub_origin,
                                          std::string tenant, std::string code);

// An enrol link read against the configured hub origin.
struct EnrollLink {
  enum class Kind { Ignored, OtherHub, Enroll } kind = Kind::Ignored;
  std::string server;  // the link's server, else the configured origin (as given)
  std::string tenant;
  std::string code;
};
// orvantis-agent://enroll?code=…&tenant=…[&server=…] (or orvantis-work:): the host exactly
// "enroll"; the first of each parameter counts, values decoded as a form is; code required, at
// most 64 bytes; tenant required, at most 40 bytes of ASCII letters, digits and '-'. Anything else
// is Ignored. A server that does not normalise to the configured origin is OtherHub.
EnrollLink read_enroll_link(std::string_view link, std::string_view hub_origin);

}  // namespace signin
