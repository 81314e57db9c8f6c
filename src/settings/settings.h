// The agent's start-up configuration: where the data folder is, and the settings record read once
// from settings.json. The agent never writes that file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/base.h"

namespace settings {

// Two texts, written in JSON as an array of exactly two strings: (label, URL template) for apps,
// (title, URL) for bookmarks.
using Pair = std::pair<std::string, std::string>;

// The work window's configuration, a plain value the work window copies.
struct WorkCfg {
  bool enabled = false;
  std::string person;
  std::string role;
  std::string start_url;
  std::vector<Pair> bookmarks;
  std::map<std::string, std::vector<std::string>> allow;  // role -> host patterns

  bool operator==(const WorkCfg&) const = default;
};

// The eleven settings; the JSON key of each is the field's name.
struct Settings {
  std::string hub_origin;
  std::string tenant;
  std::vector<Pair> apps;  // {token}, {tenant} and {n} stay in the templates as text
  std::string issuer;
  std::string client_id;
  std::string feed_url;
  std::vector<std::string> enabled;  // module ids wanted while the hub assigns none
  WorkCfg work;
  uint16_t bridge_port = 0;
  bool chrome_enroll = false;
  bool shell = false;

  bool operator==(const Settings&) const = default;
};

// The data folder: KOR_DATA_DIR as given when set and valid UTF-8, else
// $HOME/"Library/Application Support/ORVANTIS Agent", else that path relative to the working
// folder. Only computes the path; never fails, creates nothing.
std::filesystem::path data_dir();

// The settings file: KOR_SETTINGS as given when set, else settings.json in the data folder.
std::filesystem::path settings_path();

// The built-in record, built from the deployment constants. It does not depend on any file.
Settings defaults();

// Strict reading of a settings text: one JSON object, valid UTF-8; unknown keys (with any value)
// are skipped; a duplicate key at the top level or inside "work", a value of the wrong type or
// range, or a "work" object lacking a required key is an error. Absent keys take their defaults.
Result<Settings> parse(std::string_view text);

// The settings in the file at `path`. Never fails: a missing, unreadable or malformed file gives
// defaults() as a whole, silently.
Settings read(const std::filesystem::path& path);

// read(settings_path()).
Settings load();

// The record as JSON, keys in declaration order; read() gives the same record back.
nlohmann::ordered_json to_json(const Settings& s);

}  // namespace settings
