// The secure-store back end: one generic-password item per account in the user's default
// Secret Service collection, with the attributes service = the bundle identifier and
// account = the name the caller gives. Every call is synchronous, opens its own connection to
// the session bus named by DBUS_SESSION_BUS_ADDRESS at the time of the call, and may block while
// the service asks the person to unlock the keyring.
//
// Failures of the service itself (no session bus, no Secret Service on it, a locked or missing
// collection, a refused or dismissed prompt) are error texts that begin with "keychain: ".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/base.h"

namespace keychain {

// True when the name can label an item: valid UTF-8 without NUL characters (the bus carries
// attributes as D-Bus strings). Every operation refuses other names with "invalid account name".
bool valid_account(std::string_view account);

// The stored bytes of the account's item, or nothing when the service has no readable item for
// it (none stored, or one in a collection that stays locked).
Result<std::optional<std::string>> read(std::string_view account);

// Stores the value (any bytes) as the account's item, replacing the one stored before.
Result<void> write(std::string_view account, std::string_view value);

// Removes the account's item: true when one was removed, false when there was none to remove.
Result<bool> remove(std::string_view account);

}  // namespace keychain
