// The one-prompt elevation: the agent side asks macOS for an administrator prompt through
// osascript and re-runs the agent's own executable as root with "--elevated", a step name and a
// payload file; the root side performs that one step (or a batch of them) after checking its
// argument, and answers with its exit status.
//
// Root exit codes of one step: 0 done, 1 tried and failed, 2 refused with nothing changed,
// 4 (chrome-install) the copy failed its signature check and nothing was installed, 6 accepted
// and only recorded in the undo journal (it-admin, pw-reset, install-machine).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/base/base.h"

namespace elev {

// The osascript program that runs item 1 of its arguments with "--elevated", item 2 and item 3
// behind the administrator prompt and returns 0 or the error number (the command's exit status,
// or -128 when the person cancelled).
extern const std::string_view kScript;

// The payload file of this process: "p-{pid}" in the data folder's "elev" folder.
std::filesystem::path payload_path();

// Reads osascript's answer: trimmed, a signed 32-bit decimal and nothing else. -128 gives the
// error "cancelled", any other negative number and any other text the error "elevation failed"
// (root never ran); 0 and positive numbers are the root side's exit status.
Result<int> read_answer(std::string_view output);

// Has the root side perform the step with the payload text as its argument. Blocks until the
// prompt is closed and root has finished; callers run it on the blocking pool. One elevation per
// process at a time: a second call waits for the first to end. The payload file is created
// anew (never through an existing file or link) with mode 0600 and removed before the call
// returns, whatever the outcome. Errors: "cancelled", "elevation failed", or the system's error
// text when the payload file, the executable's path or osascript fails.
Result<int> elevate(const std::string& step, const std::string& payload);

// Runs the batch text: one "step<TAB>argument" per line (a trailing carriage return dropped,
// empty lines skipped, the byte 0x1F in an argument standing for a line feed). At most seven
// steps run, each a batch step; `one` runs a step and answers its exit code. The result has bit
// i set when the i-th non-empty line failed and bit 7 (128) for a line that names no batch step,
// an eighth step, or a text without any step at all.
int run_batch(std::string_view text,
              const std::function<int(const std::string&, const std::string&)>& one);

// The --elevated role, as root: reads the payload file (a regular file only, never through a
// link; anything else reads as the empty text), removes it, and runs the step (setup-batch:
// the batch). Sets the file-creation mask to 022 first. Answers the exit status.
int run_helper(const std::string& step, const std::string& payload_file);

// One root step with its argument, after the step's own check (exit codes above). Every system
// path and tool is reached through testhooks::sys_path.
int run_one(const std::string& step, const std::string& arg);

}  // namespace elev
