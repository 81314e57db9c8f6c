// Start-up of the agent's executable: role choice, login item, clean-up, downgrade guard,
// post-update check and log rotation. Everything here runs on the main thread before any
// window or task exists.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "modules/modules.h"

namespace agent {

enum class Role { UndoCompanySetup, Elevated, Cleanup, Restore, Agent };

// The role the argument list asks for (program path included), tested in the fixed order:
// undo (exactly 2 entries), elevated (exactly 4), clean-up (flag first, rest ignored),
// restore (exactly 5). Anything else is the agent.
Role choose_role(const std::vector<std::string>& argv);

// The process id argument of --restore: an unsigned 32-bit decimal, 0 when it does not parse.
uint32_t parse_pid(std::string_view text);

// The login item's path: "Library/LaunchAgents/com.orvantis.agent.plist" under HOME
// (from "/" when HOME is unset or empty).
std::filesystem::path login_item_path();
// The LaunchAgent property list for the executable path, byte for byte; the path is
// XML-escaped and invalid UTF-8 in it replaced.
std::string login_item_text(std::string_view exe);
// Writes the login item when KOR_DATA_DIR is unset and exe lies inside ".app/Contents/MacOS/",
// and only when the file's text differs. Failures are ignored.
void update_login_item(std::string_view exe);

// --cleanup: removes the login item, the secure-store entries and the data folder; without a home
// folder nothing relative to the working folder is deleted (a KOR_DATA_DIR is used as given).
// Failures are ignored and nothing is printed.
void cleanup();

// True when a newer version already ran here: the refusal is logged, the dialog shown,
// and the caller ends with status 0.
bool downgrade_refused();

// The post-update check. True when a rollback child was started and the caller must end
// with status 0. exe is the running executable's path.
bool post_update_check(const std::filesystem::path& exe);

// Moves core.log aside to core.log.1 when it is larger than 5 MiB.
void rotate_log(const std::filesystem::path& logs_dir);

// Text as an AppleScript string body: backslash and double quote escaped, so no content can
// end the literal.
std::string applescript_text(std::string_view text);

// The running executable's path, or empty when it cannot be found.
std::filesystem::path current_exe();

// The module manager of the process: the modules and logs folders of the data folder, its own
// HTTP client (modules::Manager::client_options) and an empty setup progress model.
std::shared_ptr<modules::Manager> build_manager(const std::filesystem::path& data);

// The whole start-up; returns the process's exit status.
int run(int argc, char** argv);

}  // namespace agent
