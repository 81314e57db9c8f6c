// Chrome's enrolment with the company: the probes, the token, the elevated step and the restart.
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "chrome/chrome.h"
#include "elev/elev.h"
#include "hub/hub.h"
#include "info/info.h"
#include "logsafe/logsafe.h"
#include "onedoor/onedoor.h"
#include "platform/testhooks.h"
#include "ui/ui.h"

namespace chrome {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTokenFile = "/Library/Google/Chrome/CloudManagementEnrollmentToken";

fs::path home() {
  const char* h = std::getenv("HOME");
  return fs::path(h ? h : "");
}

Result<int> elevate_enroll(std::string token) {
  return elev::elevate("chrome-enroll", token);
}

bool ask_restart() {
  return ui::ask("Chrome needs a restart",
                 "ORVANTIS Team is setting up Chrome for work. Chrome must restart once. Your "
                 "tabs will come back.",
                 "Restart now", "Later");
}

// The restore flag is what brings the tabs back, as the restart question promises.
void reopen_chrome() {
  info::run("open", {"-a", "Google Chrome", "--args", "--restore-last-session"});
}

// Probes as blocking jobs, so no io thread waits on a tool.
rt::Task<bool> running_now() {
  bool r = co_await rt::blocking(&running);
  co_return r;
}
rt::Task<bool> enrolled_now() {
  bool r = co_await rt::blocking(&enrolled);
  co_return r;
}

// Steps 6 to 8: the restart when Chrome runs, then the wait for the enrolment.
rt::Task<Outcome> restart_and_wait(Timing timing) {
  // When Chrome is not running there is nothing to ask, and the wait for the enrolment starts at
  // once.
  if (co_await running_now()) {
    bool restart = co_await rt::blocking(&ask_restart);
    if (!restart) co_return TokenWritten{};
    co_await rt::blocking(&quit_chrome);
    bool still = true;
    for (int i = 0; i < kQuitProbes; ++i) {
      still = co_await running_now();
      if (!still) break;
      co_await rt::sleep(timing.probe);
    }
    // The loop ends on a sleep, so one more probe catches a Chrome that quit during it. With the
    // default timing that is 45 waits of a second and a 46th probe. If Chrome still runs, it is
    // not reopened.
    if (still) still = co_await running_now();
    if (still) co_return TokenWritten{};
    co_await rt::blocking(&reopen_chrome);
  }
  for (int i = 0; i < kEnrolProbes; ++i) {
    if (co_await enrolled_now()) co_return Enrolled{};
    co_await rt::sleep(timing.probe);
  }
  // Same closing probe as above: an enrolment that appears during the 120th sleep still counts.
  if (co_await enrolled_now()) co_return Enrolled{};
  co_return TokenWritten{};
}

}  // namespace

std::string token_text(const nlohmann::json& reply) {
  if (!reply.is_object()) return {};
  auto t = reply.find("token");
  if (t == reply.end() || !t->is_string()) return {};
  return t->get<std::string>();
}

bool usable_token(std::string_view token) {
  if (token.size() < 8 || token.size() > 64) return false;
  // The unsigned type keeps isalnum's argument in its valid range, and the bound of 0x80 keeps out
  // non-ASCII letters whatever the locale. "abc-1234" passes with exactly 8 characters; "abc_1234"
  // fails on the underscore.
  for (unsigned char c : token)
    if (!(c < 0x80 && std::isalnum(c)) && c != '-') return false;
  return true;
}

std::string describe(const Outcome& outcome) {
  struct Name {
    std::string operator()(const NotAllowed&) const { return "NotAllowed"; }
    std::string operator()(const AlreadyEnrolled&) const { return "AlreadyEnrolled"; }
    std::string operator()(const Enrolled&) const { return "Enrolled"; }
    std::string operator()(const TokenWritten&) const { return "TokenWritten"; }
    std::string operator()(const Declined&) const { return "Declined"; }
    std::string operator()(const NoHubEndpoint&) const { return "NoHubEndpoint"; }
    std::string operator()(const Failed& f) const { return fmt::format("failed ({})", f.text); }
  };
  return std::visit(Name{}, outcome);
}

bool running() {
  return info::run("pgrep", {"-x", "Google Chrome"}).has_value();
}

void quit_chrome() {
  info::run("osascript", {"-e", "tell application \"Google Chrome\" to quit"});
}

// A missing or unreadable folder counts as not enrolled, and so does one that holds only empty
// entries. lstat measures a symbolic link itself, not its target.
bool enrolled() {
  std::error_code ec;
  fs::directory_iterator it(home() / "Library/Application Support/Google/Chrome Cloud Enrollment",
                            ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && st.st_size != 0) return true;
  }
  return false;
}

bool policy_written() {
  std::error_code ec;
  auto size = fs::file_size(testhooks::sys_path(kTokenFile), ec);
  // The error must be tested as well: on failure file_size returns the largest possible value,
  // which would pass for a filled file.
  return !ec && size > 0;
}

rt::Task<Outcome> ensure(hub::Device device, Timing timing) {
  onedoor::Policy policy = onedoor::policy();
  if (!policy.chrome_enroll || onedoor::PERSONAL) co_return NotAllowed{};
  if (co_await enrolled_now()) co_return AlreadyEnrolled{};

  // A token file left by an earlier pass skips both the hub request and the administrator prompt,
  // so a pass that ended in TokenWritten resumes at the restart.
  if (!policy_written()) {
    hub::CallResult reply = co_await hub::call(device, "/os/api/agent/chrome-enrollment");
    if (!reply) {
      const hub::Http* http = reply.error().http();
      if (http && http->status == 404) co_return NoHubEndpoint{};
      co_return Failed{"token request: " + reply.error().display()};
    }
    std::string token = token_text(reply->value);
    // Registered before the check, so that a token about to be rejected is covered too.
    logsafe::add_secret(token);
    if (!usable_token(token)) co_return Failed{"hub returned no usable token"};

    // A placeholder so the result outlives the try block; it is never read, since the catch
    // returns. The token is moved into the blocking job and must not be used after it.
    Result<int> written = fail("");
    try {
      written = co_await rt::blocking(&elevate_enroll, std::move(token));
    } catch (const std::exception& e) {
      co_return Failed{e.what()};
    }
    if (!written) {
      // Only the exact error text "cancelled" means the person declined; any other error is
      // reported as a failure with its text.
      if (written.error() == "cancelled") co_return Declined{};
      co_return Failed{written.error()};
    }
    if (*written != 0) co_return Failed{fmt::format("helper exit {}", *written)};
  }
  Outcome out = co_await restart_and_wait(timing);
  co_return out;
}

}  // namespace chrome
