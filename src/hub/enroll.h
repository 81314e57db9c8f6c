// Enrolment with an invite code: the one unsigned request that turns this PC into a known device
// of the hub, and the storing of the device record it answers with.
#pragma once

#include <expected>
#include <mutex>
#include <string>
#include <string_view>

#include "hub/device.h"
#include "hub/hub.h"
#include "platform/base/base.h"
#include "platform/rt/rt.h"

namespace hub {

// The store entry written and deleted again before an enrolment is sent.
inline constexpr std::string_view kProbeKey = "enroll-probe";

// Whether the secure store takes a write now: a probe entry written and deleted; the store's
// error otherwise. Blocking.
Result<void> store_writable();

// Enrols this PC with the invite code and stores the device record the hub answers with
// (origin normalised, seed a fresh Ed25519 seed). Refused before any request, as Http status 0,
// when a device is already stored ("this PC is already set up") or the origin is not the
// company's ("hub address not allowed"); a store that refuses the probe write fails as Network
// with the store's error, nothing sent. The request is sent once: no reply is Network; a status
// other than 201 is Http with the reply's "error" text (else "error"); a 201 without a non-empty
// text "deviceId" is Http 201 "no deviceId". The device lock is held for the device check and
// again for the check and the write after the reply, never across the request; a record stored
// meanwhile is never replaced (Http 0, "this PC is already set up"). A record that cannot be
// stored is logged and fails as Network with the store's error. Every copy of the seed that is not
// returned is wiped.
rt::Task<std::expected<Device, HubErr>> enroll(std::string origin, std::string tenant,
                                               std::string code, std::string label,
                                               std::string agent_version, std::mutex& device_mu);

}  // namespace hub
