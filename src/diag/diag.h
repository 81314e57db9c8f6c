// The diagnostics snapshot: a small JSON picture of the agent's state in the data folder, for IT
// or support to pick up, masked as the log is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "modules/modules.h"

namespace diag {

// The resident size that "ps -o rss= -p PID" printed: an unsigned decimal number of KiB, with
// white space around it and an optional leading "+"; nothing for any other text.
std::optional<uint64_t> rss_of(std::string_view ps_output);

// The snapshot, masked: arch, core_pid, core_rss_kb (from ps, or null), core_version, modules
// (id, running, version per module of the manager's status), os, recent_errors (the manager's)
// and signed_in_as (the identity, or null). Keys in alphabetical order. Runs ps: blocks.
nlohmann::json snapshot(const std::optional<std::string>& identity, modules::Manager& manager);

// Writes the snapshot, pretty-printed with two spaces, to "diagnostics/diag-{unix seconds}.json"
// in the data folder (the folder made when missing; a snapshot of the same second replaced) and
// gives the file's path. A folder or file that cannot be written leaves no snapshot, and the
// path is given all the same. Blocks.
std::string write_diag(const std::optional<std::string>& identity, modules::Manager& manager);

}  // namespace diag
