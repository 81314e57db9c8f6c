// The secure store: the agent's few secrets, kept outside the data folder.
//
// Items live in the keychain (service "com.orvantis.agent", account = key). When KOR_STORE_FILE
// is set, to any text including the empty one, they are plain files named "<value>.<key>"
// instead (mode 0600, each written whole to a temporary file that is then renamed into place);
// the variable is read afresh on every call. Values are UTF-8 text. A value of more
// than 800 characters (Unicode scalar values) is kept as parts "<key>#0", "<key>#1", ... of at
// most 800 characters each, and the key itself holds the marker "kor-chunks:<number of parts>".
//
// The calls are synchronous and may block briefly on the keychain; they take no lock of their
// own, and a chunked write is several item writes in a row, not one atomic step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/base.h"

namespace store {

inline constexpr size_t kPartChars = 800;
inline constexpr std::string_view kMarkerPrefix = "kor-chunks:";
// What the person reads when the keychain is locked, missing or refuses us.
inline constexpr std::string_view kKeychainUnavailable =
    "The Mac keychain is not available (locked or missing). Open Keychain Access, unlock or "
    "reset the login keychain, then try again.";

// The stored value, joined from its parts when chunked. Nothing when the item is missing or
// unreadable, or when any part is missing; never a partial value.
std::optional<std::string> get(std::string_view key);

// Stores the value, replacing the key's earlier value and its parts. The error is a text for the
// person. When it fails, get returns the earlier value (or nothing, when the earlier and the new
// value are both chunked), and the parts this call wrote are removed again.
Result<void> put(std::string_view key, std::string_view value);

// Removes the parts the key's marker points to, up to the first one that is missing, and then the
// key itself; failures are swallowed.
void del(std::string_view key);

// One item, without chunking: what get, put and del are built from. raw_get gives nothing for a
// missing, unreadable or non-UTF-8 item (an unexpected keychain failure also writes
// "store get <key>: <error>" to standard error); raw_put refuses text that is not UTF-8.
std::optional<std::string> raw_get(std::string_view key);
Result<void> raw_put(std::string_view key, std::string_view value);
void raw_del(std::string_view key);

// The number of parts when the text is a marker: "kor-chunks:" and then an unsigned 64-bit
// decimal number (optional leading "+", digits only, no overflow). Any other text is a value.
std::optional<uint64_t> marker_count(std::string_view text);

// The person's text for a keychain error: the fixed kKeychainUnavailable text (and a line on
// standard error) when the error speaks of the keychain, storage or authorisation or carries the
// codes 25307 or 25293; otherwise the error unchanged.
std::string friendly(std::string_view error);

}  // namespace store
