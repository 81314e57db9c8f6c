// What the agent knows about the Mac it runs on, learnt only by running macOS tools: the one way
// every tool is run, the PC-name rule, the pairing label, the hardware and system facts reported
// to the hub ("specs") with their daily upload, a MAC-address normaliser and the salted Wi-Fi
// network hash of the office-network check.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "hub/device.h"
#include "platform/rt/rt.h"

namespace info {

// Runs the program (looked up on PATH when it has no '/') with the arguments, never through a
// shell, with empty standard input, and waits for it however long it takes. Gives its standard
// output as UTF-8 (invalid sequences replaced) without leading and trailing white space; nothing
// when it cannot be started or ends with anything but status 0 (a signal included). Standard
// error is dropped. Blocks the calling thread: async callers run it on the blocking pool.
std::optional<std::string> run(const std::string& program, const std::vector<std::string>& args);
// As run, but the output counts whatever the tool's end (a non-zero status or a signal), for
// tools that print their answer and also signal it through the status, as "spctl --status" does
// when assessments are off. Nothing only when the tool cannot be started or its trimmed output is
// empty.
std::optional<std::string> run_any(const std::string& program,
                                   const std::vector<std::string>& args);

// True for a name of 1 to 15 bytes made of ASCII letters, ASCII digits and "-" that neither
// begins nor ends with "-" and is not all digits.
bool valid_pc_name(std::string_view name);

// The first 60 characters of the computer name ("scutil --get ComputerName"); "PC" when scutil
// fails.
std::string pc_label();

// The specs object (keys ascending): cpu, diskFreeGb, diskGb, hostname, macs, make, model,
// monitors, os, osVersion, ramGb, serial, wifi. Always produced: a tool that fails leaves its keys
// null (or 0, or 1 for monitors). Blocking, and it can take seconds: it runs up to eight tools,
// system_profiler twice among them.
nlohmann::json specs(const std::string& tenant);

// The address as 12 lower-case hexadecimal digits: six parts split at ":" or "-", each one or two
// hexadecimal digits. Nothing for any other text and for the all-zero and all-"f" addresses.
std::optional<std::string> norm_mac(std::string_view text);

// 32 lower-case hexadecimal digits, the first half of SHA-256("kor-wifi|{key}|{network}") for the
// Wi-Fi network en0 is joined to; nothing when it is not joined or the name is withheld. The last
// answer (nothing included) is kept for 60 s per key; the lock is never held while networksetup
// runs, so two callers may both run it and the later one's answer is kept.
std::optional<std::string> wifi_hash(const std::string& key);
// Empties the Wi-Fi cache: the next wifi_hash runs networksetup.
void forget_wifi_hash();

// Unix time of the last specs upload attempt, 0 at start. The status dispatcher sets it when it
// starts an upload and uploads again once more than 86,400 s have passed; a failed upload sets it
// 82,800 s back, so the retry comes about an hour later.
extern std::atomic<int64_t> LAST_SPECS;

// Collects the specs on the blocking pool, drops the null keys and POSTs the object once to
// "/os/api/agent/specs" as the device. The reply is ignored; a failure is logged as
// "specs: {error}" and moves LAST_SPECS to now - 82,800 (not below 0).
rt::Task<void> specs_upload_task(hub::Device device);

}  // namespace info
