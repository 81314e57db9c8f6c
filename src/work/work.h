// The work window: the company's web apps in a web-view window of the agent's own, kept inside
// the company's hosts. Links elsewhere go to the browser, a login page or the hub's work gate page
// hands control back to the sign-in controller, and a page that never finishes loading is
// replaced by the agent's error page.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/base.h"
#include "platform/shell/shell.h"
#include "platform/url/url.h"
#include "settings/settings.h"

namespace work {

// Filled once by the setup hook before any window opens, then only called; an empty hook is
// skipped.
// The hub's work gate page was reached, with its reason and note.
extern std::function<void(const std::string& reason, const std::string& note)> ON_GATE;
// A login page was reached.
extern std::function<void()> ON_LOGIN;
// A link that leaves the work window for the browser.
extern std::function<void(const std::string& url)> TO_BROWSER;

// A value behind its own mutex, locked only for a copy or an update.
template <typename T>
class Locked {
 public:
  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }
  // Takes the value out, leaving a default one.
  T take() {
    std::lock_guard lock(mu_);
    return std::exchange(value_, T{});
  }
  template <typename F>
  auto with(F&& f) -> std::invoke_result_t<F, T&> {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

using Clock = std::chrono::steady_clock;

struct LoadState {
  Clock::time_point at;  // when the current page started loading, or finished
  bool loading = false;
};
// Window label -> its page's loading state; one entry per label for the life of the process.
extern Locked<std::map<std::string, LoadState>> LOADED;
// The last company page the "main" window finished loading: (person, URL without fragment).
extern Locked<std::optional<std::pair<std::string, std::string>>> LAST_PAGE;
// The page to go back to after the next hand-off in "main"; consumed by the first company page
// that finishes loading there (the hand-off page itself excepted).
extern Locked<std::optional<std::string>> RETURN_TO;

// The load watchdog's clock and the time between its checks. Tests set both before a window
// opens; the clock is also the one LOADED's time points come from.
struct Timing {
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::chrono::milliseconds period{5000};
};
extern Locked<Timing> TIMING;
// A page still loading after more than this many whole seconds gets the error page.
inline constexpr int kLoadLimitSecs = 25;

// ---- Rules (pure) -------------------------------------------------------------------------------

// The window's host rule: "about" pages always; https, and http to 127.0.0.1 or localhost only,
// when the host matches one of cfg.allow[cfg.role]'s patterns ("*", "*.domain" for the domain
// and every host below it, or one host exactly; compared lower-cased). The host is the one the
// URL parser reads, as the web view reaches it.
bool host_allowed(const settings::WorkCfg& cfg, const url::Url& u);
// The same for a text; one that does not parse is refused.
bool host_allowed(const settings::WorkCfg& cfg, std::string_view u);
// The host is the company's domain or below it.
bool is_company_host(const url::Url& u);
// A login page of the company's hosts (the path compared without trailing "/" and case).
bool is_login_page(const url::Url& u);
struct Gate {
  std::string reason;  // one of the hub's seven reasons, lower case
  std::string note;    // at most 64 of [A-Za-z0-9_-]
  bool operator==(const Gate&) const = default;
};
// The hub's work gate page "/os/signed-out" on a company host, with its reason and note.
std::optional<Gate> gate_page(const url::Url& u);

// The folder of a person's work-window store: "<data folder>/work-window/<32 hex digits>", the
// first 16 bytes of the SHA-256 of "kor-work|{person}" in lower-case hexadecimal.
std::filesystem::path store_folder(std::string_view person);

// The script added to every page of a work window: https links with target=_blank and
// window.open calls to https addresses become "kor-open://x/?u=<address>" navigations.
extern const std::string_view kPageScript;

// ---- The window's handlers ----------------------------------------------------------------------

// Each runs on the main thread. The hooks they call (ON_LOGIN, ON_GATE, TO_BROWSER) and the
// navigations they start are posted to the main thread, after the web view's callback.
// Allow (true) or block a navigation of the window labelled label with rule cfg.
bool on_navigation(shell::Shell& sh, const std::string& label, const settings::WorkCfg& cfg,
                   const shell::Navigation& nav);
// A request for a new window: always refused; an allowed https address goes to the browser.
void on_new_window(shell::Shell& sh, const settings::WorkCfg& cfg, const std::string& url);
// A page of the window started or finished loading.
void on_page_load(shell::Shell& sh, const std::string& label, const std::string& person,
                  shell::LoadEvent event, const std::string& url);
// A download the window refused.
void on_download(const std::string& url);
// One check of the load watchdog: a page of label still loading after more than
// kLoadLimitSecs whole seconds is replaced by the error page.
void watchdog_check(shell::Shell& sh, const std::string& label);

// ---- Opening ------------------------------------------------------------------------------------

// Opens (or brings forward and navigates) the work window labelled label at url, with rule cfg
// and cfg.person's own store. A window of that label made for another person is closed and made
// again. The error names an unparsable URL, a host outside the role's patterns ("{host} is not
// allowed for role {role}") or the shell's failure. Main thread.
Result<void> open_as(shell::Shell& sh, const settings::WorkCfg& cfg, const std::string& url,
                     const std::string& label, const std::string& title);

// Ends every load watchdog and forgets the windows opened so far; for a shell about to go away
// (tests). Main thread.
void forget_shell();

}  // namespace work
