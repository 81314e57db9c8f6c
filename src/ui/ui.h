// Native dialogs: a yes/no question and a notice, shown by osascript with a fixed script. The
// texts travel as separate arguments of the script, so nothing in them is read as AppleScript.
#pragma once

#include <string_view>

namespace ui {

// Shows a dialog titled title with text and the buttons no (cancel) and yes (default), and waits
// for it. True only when the person pressed yes; false when they pressed no, closed it, or the
// dialog could not be shown. Blocks the calling thread: async callers run it on the blocking pool.
bool ask(std::string_view title, std::string_view text, std::string_view yes, std::string_view no);

// Shows a notice titled title with text and one "OK" button, and returns when it is closed or
// could not be shown. Blocks like ask.
void tell(std::string_view title, std::string_view text);

}  // namespace ui
