// The device record: the hub's id for this PC, its origin, tenant, person and Ed25519 seed,
// kept in the secure store under "device" with an in-memory cache.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/base.h"
#include "platform/crypto/crypto.h"

namespace hub {

struct Device {
  std::string id;
  std::string origin;  // scheme and host, optional port, no trailing "/"
  std::string tenant;
  std::string person;  // display name, or empty
  std::string seed;    // base64 of the 32-byte Ed25519 seed; a secret, never logged

  bool operator==(const Device&) const = default;
};

// Compact JSON with the keys in the order id, seed, origin, tenant, person.
std::string device_json(const Device& d);
// Reads an object (keys in any order, all five required, unknown keys ignored) or a
// five-element array in the written order.
std::optional<Device> parse_device(std::string_view text);

// The cached record, else the stored one (then cached); nothing when none is stored or it is
// unreadable.
std::optional<Device> load_device();
// Stores the record and empties the cache; the store's error text on failure.
Result<void> put_device(const Device& d);
// Deletes the stored record and empties the cache.
void forget_device();

// Trims Unicode white space and removes every trailing "/".
std::string norm_origin(std::string_view origin);
// True only for an https URL whose host is the company's domain or a sub-domain of it.
bool origin_allowed(std::string_view origin);

// The signing seed decoded and checked: the decoder's error, or "bad device key" unless it is
// exactly 32 bytes.
Result<crypto::Seed> key(std::string_view seed);
// Base64 Ed25519 signature (88 characters) of the message's bytes; the key copy is wiped.
Result<std::string> sign_text(std::string_view seed, std::string_view message);

// Drops C0 controls, DEL and C1 controls and keeps at most 60 characters.
std::string clip(std::string_view text);

}  // namespace hub
