// The two callbacks that send links out of the agent to a browser.
#include <cstdio>

#include <fmt/format.h>

#include "browser/browser.h"
#include "chrome/chrome.h"
#include "main/app.h"
#include "platform/url/url.h"

namespace agent {

LinkOut link_out(shell::Shell* sh) {
  LinkOut out;
  if (sh != nullptr)
    out.open_default = [sh](const std::string& target) { return sh->open(target); };
  return out;
}

void open_link_in_work_chrome(const std::string& link, const LinkOut& out) {
  browser::open_in_work_chrome(link, {.work_chrome_wanted = chrome::CHROME_WANTED.load(),
                                      .open_default = out.open_default,
                                      .page_life = out.page_life});
}

void open_url_in_browser(App& app, const std::string& url, const LinkOut& out) {
  // A link to one of the company's apps becomes a signed-in hand-off when a session is held.
  std::optional<std::string> host;
  if (auto parsed = url::parse(url); parsed && !parsed->host().empty()) host = parsed->host();
  if (host) {
    for (const auto& [label, tmpl] : app.settings.apps) {
      if (signin::home_host(tmpl) != host) continue;
      auto controller = ctl(app);
      if (controller && controller->open_app(label)) {
        const std::string before = tmpl.substr(0, tmpl.find('#'));
        fmt::print(stderr, "opened {}: {} (hand-off token: {})\n", label, before,
                   before.find("{token}") != std::string::npos ? "yes" : "no");
        return;
      }
      fmt::print(stderr, "to browser: no session for {}, opening plain\n", label);
      break;
    }
  }
  if (!out.open_default) return;
  open_link_in_work_chrome(url, out);
}

}  // namespace agent
