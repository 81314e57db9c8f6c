#include "ui/ui.h"

#include <string>
#include <vector>

#include "info/info.h"

namespace ui {

namespace {

// The texts are read from argv, so quotes or AppleScript in them are never compiled. Pressing the
// cancel button (no) makes osascript end with an error, which ask reads as false.
constexpr const char* kAskScript =
    "on run argv\n"
    " set r to button returned of (display dialog (item 2 of argv) with title (item 1 of argv) "
    "buttons {(item 4 of argv), (item 3 of argv)} default button (item 3 of argv) cancel button "
    "(item 4 of argv))\n"
    " return r\n"
    "end run";

constexpr const char* kTellScript =
    "on run argv\n"
    " display dialog (item 2 of argv) with title (item 1 of argv) buttons {\"OK\"} default "
    "button 1\n"
    "end run";

}  // namespace

bool ask(std::string_view title, std::string_view text, std::string_view yes, std::string_view no) {
  auto pressed = info::run("osascript", {"-e", kAskScript, std::string(title), std::string(text),
                                         std::string(yes), std::string(no)});
  return pressed && *pressed == yes;
}

void tell(std::string_view title, std::string_view text) {
  (void)info::run("osascript", {"-e", kTellScript, std::string(title), std::string(text)});
}

}  // namespace ui
