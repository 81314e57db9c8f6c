// The work window's rules over any address: a host the rule allows is "about", or https (http on
// loopback only) on the company's domain written without empty labels; a login page and a gate
// page are on a company host; a gate's reason is one of the hub's and its note at most 64 of
// [A-Za-z0-9_-]. The same bytes as the "u" of a hand-off to the browser never throw.
#include <algorithm>
#include <string>

#include "check.h"
#include "work/work.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(fuzz::text_of(data, size));
  settings::WorkCfg cfg;
  cfg.role = "staff";
  cfg.allow["staff"] = {"*.orvantis.com"};

  if (auto u = url::parse(text)) {
    if (work::host_allowed(cfg, *u)) {
      const std::string& h = u->host();
      FUZZ_CHECK(u->scheme() == "about" || u->scheme() == "https");
      if (u->scheme() == "https") {
        FUZZ_CHECK(work::is_company_host(*u));
        FUZZ_CHECK(h.find("..") == std::string::npos && !h.starts_with('.') && !h.ends_with('.'));
        FUZZ_CHECK(std::none_of(h.begin(), h.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));
      }
    }
    if (work::is_login_page(*u)) FUZZ_CHECK(work::is_company_host(*u));
    if (auto g = work::gate_page(*u)) {
      FUZZ_CHECK(work::is_company_host(*u));
      static const std::string kReasons[] = {"left",         "stale",        "permission",
                                             "checked_out",  "no_heartbeat", "agent_stopped",
                                             "other_network"};
      FUZZ_CHECK(std::find(std::begin(kReasons), std::end(kReasons), g->reason) !=
                 std::end(kReasons));
      FUZZ_CHECK(g->note.size() <= 64);
      FUZZ_CHECK(std::all_of(g->note.begin(), g->note.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
      }));
    }
  }
  (void)work::host_allowed(cfg, "kor-open://x/?u=" + text);
  return 0;
}
