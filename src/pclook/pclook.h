// The company's PC look: the wallpaper and lock-screen message the hub asks for. Reading the
// policy and applying it are not part of this build.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "hub/device.h"
#include "platform/rt/rt.h"

namespace pclook {

// One parsed look; built only by parse.
struct Look {
  std::string name;                           // the PC name
  std::string url;                            // address of the wallpaper template
  std::string sha256;                         // the template's SHA-256, lower-case hex
  std::string lock_message;                   // at most 300 characters, "" when none
  std::map<std::string, std::string> tokens;  // template placeholders by name

  bool operator==(const Look&) const = default;
};

// A look pass runs (single flight): set by whoever starts a pass, cleared by the pass.
extern std::atomic<bool> PCLOOK_BUSY;
// No pass starts before this Unix time; a failed pass moves it on.
extern std::atomic<int64_t> PCLOOK_RETRY_AT;

// True for a lock-screen message of 1 to 300 characters (valid UTF-8) none of which is a control
// character (below 32, or 127 to 159), line feeds included.
bool valid_lock_message(std::string_view message);

// The look of the hub's pcLook object for the named person. Not available in this build: it
// never gives a look.
std::optional<Look> parse(const nlohmann::json& look, std::string_view person);

// Applies the look in the background and clears PCLOOK_BUSY when it ends. Not available in this
// build: it applies nothing.
rt::Task<void> pclook_pass(hub::Device device, Look look);

}  // namespace pclook
