// The work Chrome profile and opening links in it: where Chrome and the profile live, which links
// may be opened at all, and opening one in the work profile with the default browser as the way
// out when that cannot be done.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/base.h"

namespace browser {

// The work profile's display name, as its Preferences file gives it.
inline constexpr std::string_view kProfileName = "ORVANTIS Work";
// How long a forwarding page stays on disk once written.
inline constexpr std::chrono::milliseconds kPageLife{60'000};

// The folder "work-chrome" in the data folder: Chrome's user-data folder for the work profile.
std::filesystem::path work_dir();

// True when "Default/Preferences" in the work folder is a regular file (a link to one counts; a
// folder, a dangling link or anything else does not).
bool work_profile_exists();

// The first Chrome executable that exists: "/Applications/Google Chrome.app/Contents/MacOS/
// Google Chrome" (under KOR_TEST_ROOT in development builds), then the same path under
// "$HOME/Applications" (HOME taken as empty when unset). Nothing when neither exists.
std::optional<std::filesystem::path> chrome_bin();

// True when the text parses as a URL (WHATWG rules) whose scheme is "https".
bool url_ok(std::string_view text);

// Creates "Default" in the work folder with its parents (mode 0777 before the umask) and writes
// its Preferences file: the compact JSON
//   {"profile":{"name":"ORVANTIS Work","using_default_avatar":true,"using_default_name":false}}
// through a fresh temporary file (mode 0600) renamed over "Preferences", so a link found there is
// replaced, never written through. The error names the path and the system's reason.
Result<void> make_work_profile();

// Opens a URL or file in the system's default browser.
using Opener = std::function<Result<void>(const std::string& target)>;

struct Way {
  // The hub wants work Chrome on this Mac: a missing work profile is made before Chrome starts.
  bool work_chrome_wanted = false;
  // The default browser; empty: there is none, and the fallback opens nothing.
  Opener open_default;
  // How long a forwarding page stays before it is deleted.
  std::chrono::milliseconds page_life = kPageLife;
};

// Opens the link in the work profile, else in the default browser; says nothing to the caller.
// - A link that is not https is refused with the line "browser: refused a link that is not https"
//   and opened nowhere.
// - With Chrome found and the work profile there (made first when work Chrome is wanted), Chrome
//   starts detached (standard streams on /dev/null, not waited for) with exactly the arguments
//   "--user-data-dir=<work folder>", "--no-first-run" and the link. If it cannot start: the line
//   "browser: Chrome did not start, using the default browser" and the default browser.
// - Otherwise the default browser at once, silently; its failure is ignored.
// A link that holds a live log secret (a session token, say) never goes on a command line, where
// every local user could read it: it is written into a forwarding page (see forward_page) and the
// browser is given the page's file:// URL instead. When no page can be made, nothing is opened
// and the reason is logged. Every line goes to standard error; the link itself is never logged.
void open_in_work_chrome(const std::string& link, const Way& way);

// A forwarding page that sends the browser on to `link` (which url_ok accepts) at once: a file
// "<32 random hex digits>.html" of mode 0600, created exclusively in the folder "forward" (mode
// 0700, made when missing) of the work folder, deleted after `life` by a task on the async run
// time. Pages of that folder older than `life` are removed first (left by an agent that ended
// too early). Gives the page's path.
Result<std::filesystem::path> forward_page(const std::string& link,
                                           std::chrono::milliseconds life = kPageLife);

// "file://" and the absolute path, every byte but unreserved ones and "/" percent-encoded.
std::string file_url(const std::filesystem::path& absolute);

// The page's HTML for a link: a zero-delay refresh and a script that both replace the page with
// the link (as the URL parser writes it), and a plain anchor to it, each escaped for its place.
std::string forward_html(const std::string& link);

}  // namespace browser
