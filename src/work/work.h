// The work window's hooks back into the rest of the agent. The window itself is not part of
// this build.
#pragma once

#include <functional>
#include <string>

namespace work {

// Filled once by the setup hook before any window opens, then only called; an empty hook is
// skipped.
// The hub's work gate page was reached, with its reason and note.
extern std::function<void(const std::string& reason, const std::string& note)> ON_GATE;
// A login page was reached.
extern std::function<void()> ON_LOGIN;
// A link that leaves the work window for the browser.
extern std::function<void(const std::string& url)> TO_BROWSER;

}  // namespace work
