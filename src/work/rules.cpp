/*
 * Judges URLs for the work window, derives a store folder for each person and holds the script for
 * its pages. The URL checks keep no state between calls. Each looks at scheme and host before the
 * path matters. host_allowed goes by the role's patterns, whereas is_login_page and gate_page ask
 * is_company_host and ignore the settings, so a URL can be a login page and still be refused by
 * the host rule.
 */
#include <algorithm>
#include <cctype>
#include <span>

#include <fmt/format.h>

#include "platform/build.h"
#include "platform/crypto/crypto.h"
#include "work/detail.h"
#include "work/work.h"

namespace work {

using detail::lower;
using detail::page_path;
using detail::under_domain;

// ---- Rules --------------------------------------------------------------------------------------

bool host_allowed(const settings::WorkCfg& cfg, const url::Url& u) {
  const std::string& scheme = u.scheme();
  // Comes before the role lookup, so "about" pages pass even for a role without an entry.
  if (scheme == "about") return true;
  const std::string host = lower(u.host());
  if (scheme == "http") {
    if (host != "127.0.0.1" && host != "localhost") return false;
  } else if (scheme != "https") {
    return false;
  }
  // A name with an empty label ("a..b", ".a", "a.") is not one the patterns speak of.
  if (host.starts_with('.') || host.ends_with('.') || host.find("..") != std::string::npos)
    return false;
  auto entry = cfg.allow.find(cfg.role);
  if (entry == cfg.allow.end()) return false;
  for (const auto& raw : entry->second) {
    const std::string pattern = lower(raw);
    // Lifts only the host check: plain http to other hosts and names with empty labels were
    // refused above.
    if (pattern == "*") return true;
    if (pattern == host) return true;
    // Dropping "*." leaves the bare domain, so "*.orvantis.com" covers orvantis.com and
    // a.b.orvantis.com but not evilorvantis.com.
    if (pattern.starts_with("*.") && under_domain(host, std::string_view(pattern).substr(2)))
      return true;
  }
  return false;
}

bool host_allowed(const settings::WorkCfg& cfg, std::string_view u) {
  auto parsed = url::parse(u);
  return parsed && host_allowed(cfg, *parsed);
}

bool is_company_host(const url::Url& u) {
  // Only the schemes a page of the company's hosts is loaded with.
  if (u.scheme() != "https" && u.scheme() != "http") return false;
  return base::company_host(u.host());
}

bool is_login_page(const url::Url& u) {
  if (!is_company_host(u)) return false;
  static const std::vector<std::string_view> kExact = {
      "/login",     "/signin",     "/sign-in",     "/os/door",      "/os/login",
      "/os/signin", "/auth/login", "/auth/signin", "/os/auth/login"};
  const std::string p = page_path(u);
  if (std::find(kExact.begin(), kExact.end(), p) != kExact.end()) return true;
  // The closing slash admits /os/login/sso and keeps /os/loginx out.
  if (p.starts_with("/os/login/")) return true;
  if (lower(u.host()) == build::kPortalHost)
    return p.starts_with("/login") || p.starts_with("/signin") || p.starts_with("/auth/login");
  return false;
}

std::optional<Gate> gate_page(const url::Url& u) {
  if (!is_company_host(u) || page_path(u) != "/os/signed-out") return std::nullopt;
  auto pairs = u.query_pairs();
  // With a repeated name the first value counts: r=left&r=bogus gives "left".
  auto first = [&](std::string_view name) -> std::optional<std::string> {
    for (const auto& [k, v] : pairs)
      if (k == name) return v;
    return std::nullopt;
  };
  Gate g;
  g.reason = lower(first("r").value_or(""));
  if (g.reason.empty()) g.reason = "no_heartbeat";
  static const std::vector<std::string_view> kReasons = {
      "left",         "stale",         "permission",   "checked_out",
      "no_heartbeat", "agent_stopped", "other_network"};
  // An unknown reason makes this an ordinary page, not a gate.
  if (std::find(kReasons.begin(), kReasons.end(), g.reason) == kReasons.end()) return std::nullopt;
  for (char c : first("slug").value_or("")) {
    // Counts kept characters only, so dropped ones do not use up the 64.
    if (g.note.size() == 64) break;
    if (std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80)
      g.note += c;
    else if (c == '_' || c == '-')
      g.note += c;
  }
  return g;
}

std::filesystem::path store_folder(std::string_view person) {
  const std::string text = fmt::format("kor-work|{}", person);
  auto digest =
      crypto::sha256(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  // 16 bytes give a name of 32 hex digits. Changing the prefix or the cut would point everyone at
  // a new, empty folder.
  return settings::data_dir() / "work-window" / crypto::hex(std::span(digest).first(16));
}

// Listens in the capture phase, ahead of handlers on the link itself. Only https targets become
// kor-open navigations; other calls reach the original window.open.
const std::string_view kPageScript = R"js((() => {
  const go = (u) => {
    try {
      if (typeof u === 'string' && u.startsWith('https:')) {
        window.location.href = 'kor-open://x/?u=' + encodeURIComponent(u);
        return true;
      }
    } catch (e) {}
    return false;
  };
  document.addEventListener('click', (e) => {
    const t = e.target;
    const a = t && t.closest ? t.closest('a[target=_blank]') : null;
    if (a && a.href && go(a.href)) {
      e.preventDefault();
      e.stopPropagation();
    }
  }, true);
  const open = window.open;
  window.open = function (u) {
    try {
      if (arguments.length > 0 && go(new URL(String(u), window.location.href).href)) return null;
    } catch (e) {}
    return open.apply(this, arguments);
  };
})();)js";

}  // namespace work
