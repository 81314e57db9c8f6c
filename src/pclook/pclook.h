// The company's PC look: the desktop wallpaper rendered from the hub's SVG template with this
// PC's details filled in, and the lock-screen message installed as root. What was applied is
// remembered in pclook/state.json of the data folder, so an unchanged look costs two small file
// reads and starts no process.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "hub/device.h"
#include "platform/base/base.h"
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

// Drops every control character (below 32, 127 to 159), keeps the first n characters left and
// trims white space at both ends. Invalid UTF-8 is read with each bad sequence as U+FFFD.
std::string clean(std::string_view text, size_t n);

// "&" "<" ">" '"' and "'" written as entities.
std::string xml_escape(std::string_view text);

// The look of the hub's pcLook object for the named person; nothing when it is not an object or
// a required field is missing or breaks its rule. The tokens PC_NAME, OFFICE, ASSIGNED_TO,
// SUPPORT and OFFICE_THEME are always set.
std::optional<Look> parse(const nlohmann::json& look, std::string_view person);

// Lower-case SHA-256 hex of "{sha256}|{name}|{tokens as compact JSON in name order}": it changes
// with the template, the PC name and every token.
std::string wallpaper_key(const Look& look);

// The template with the look filled in, in one pass over the template's own text: the theme
// groups shown or hidden, each {{TOKEN}} replaced by its escaped value and other placeholders of
// at most 39 characters removed up to the first "{{" without such an end. Inserted values are
// never read again.
std::string fill(std::string_view tmpl, const Look& look);

// The folder "pclook" of the data folder, and its state.json.
std::filesystem::path dir();
std::filesystem::path state_file();
// The state object; null when the file is missing, not JSON, or JSON but not an object.
nlohmann::json read_state();
// Writes the value as compact JSON to a hidden file, renamed over state.json; errors ignored.
void write_state(const nlohmann::json& state);
// Sets one key of the state object (a state that is missing or not an object starts empty) and
// writes it back, the whole read, change and write under one lock of this process: the
// wallpaper's "key" and the lock message's "msg" are written by different tasks, and neither
// may lose the other's. Errors ignored.
void set_state(std::string_view key, const std::string& value);

// The template text: from the cache when its hash matches, else downloaded from the hub's own
// host, port and scheme (https, no user name) with a client of its own, checked (status, at most
// 4 MiB, hash, UTF-8, an SVG) and cached. Blocking: run it on the blocking pool.
Result<std::string> fetch_template(const hub::Device& device, const Look& look);

// The primary display's size in physical pixels, for templates sized only by their viewBox.
// Set by the setup hook; 0 and 0 until then.
void set_display(int width, int height);

// Applies the look in the background and clears PCLOOK_BUSY when it ends; a failure is logged as
// "pcLook: {why}" and moves PCLOOK_RETRY_AT 600 s on.
rt::Task<void> pclook_pass(hub::Device device, Look look);

}  // namespace pclook
