#include "fakehub/work_pages.h"

#include <atomic>
#include <cctype>
#include <memory>

#include <fmt/format.h>

#include "platform/build.h"

namespace fakehub {
namespace {

Reply html(std::string body) {
  Reply r;
  r.content_type = "text/html; charset=utf-8";
  r.body = std::move(body);
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

Reply page(std::string_view title, std::string_view inner) {
  return html(
      fmt::format("<!doctype html><html><head><meta charset=\"utf-8\"><title>{}</title>"
                  "</head><body><h1>{}</h1>{}</body></html>",
                  title, title, inner));
}

// The value of one cookie in a Cookie header, or "".
std::string cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    auto end = header.find(';');
    std::string_view part = header.substr(0, end);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    if (part.size() > name.size() && part.starts_with(name) && part[name.size()] == '=')
      return std::string(part.substr(name.size() + 1));
    if (end == std::string_view::npos) break;
    header.remove_prefix(end + 1);
  }
  return "";
}

std::string app_title(const std::string& host) {
  if (host == build::kHubHost) return "Team";
  std::string label = host.substr(0, host.find('.'));
  if (!label.empty())
    label[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[0])));
  return label.empty() ? "App" : label;
}

constexpr std::string_view kHandOffScript = R"(<script>
const values = Object.fromEntries(new URLSearchParams(location.hash.slice(1)));
const token = values.t || values.token;
const next = new URLSearchParams(location.search).get('next') || '/';
if (!token) {
  document.getElementById('state').textContent = 'The link has no token.';
} else {
  fetch(location.pathname, {method: 'POST', headers: {'Content-Type': 'application/json'},
                            body: JSON.stringify(values)})
    .then(r => { if (!r.ok) throw new Error('status ' + r.status); location.replace(next); })
    .catch(e => { document.getElementById('state').textContent = 'Hand-off failed: ' + e; });
}
</script>)";

}  // namespace

void serve_work_pages(Hub& hub) {
  auto sessions = std::make_shared<std::atomic<int>>(0);
  const std::string any = "*";
  auto get = [&](std::string_view path, Reply r) { hub.page(any, "GET", std::string(path), r); };

  get(kHandOffPath, page("Signing in", std::string("<p id=\"state\">Signing in...</p>") +
                                           std::string(kHandOffScript)));
  hub.page(any, "POST", std::string(kHandOffPath), [sessions](const Record&) {
    Reply r = Reply::json(200, {{"ok", true}});
    r.headers.emplace_back(
        "Set-Cookie", fmt::format("{}=s{}; Path=/; Secure; HttpOnly", kSessionCookie, ++*sessions));
    return r;
  });
  get(kLoginPath, page("Sign in", "<form><label>Email <input name=\"email\"></label></form>"));
  get(kToLoginPath, Reply::redirect(std::string(kLoginPath)));
  get(kSignedOutPath, page("Signed out", "<p>You have been signed out.</p>"));
  get(kFramedLoginPath,
      page("Framed",
           fmt::format("<p>A page with a frame.</p><iframe src=\"{}\"></iframe>", kLoginPath)));
  get(kLinksPath,
      page("Links",
           fmt::format(R"html(<p><a id="blank-allowed" target="_blank" href="{0}">allowed</a>
<a id="blank-outside" target="_blank" href="{1}">outside</a>
<a id="blank-http" target="_blank" href="{2}">http</a>
<a id="attachment" href="{3}">attachment</a></p>
<p><button id="open-allowed" onclick="window.open('{0}')">allowed</button>
<button id="open-outside" onclick="window.open('{1}')">outside</button>
<button id="open-http" onclick="window.open('{2}')">http</button></p>
<script>
const links = {{allowed: '{0}', outside: '{1}', http: '{2}'}};
const which = new URLSearchParams(location.search).get('open');
if (links[which]) window.open(links[which]);
</script>)html",
                       kAllowedLink, kOutsideLink, kHttpLink, kAttachmentPath)));
  {
    Reply r = html("<!doctype html><html><head><title>Loading</title></head><body><p>Loading");
    r.endless = true;
    get(kEndlessPath, r);
  }
  {
    Reply r;
    r.content_type = "text/plain";
    r.body = "name,amount\nrent,100\n";
    r.headers.emplace_back("Content-Disposition", "attachment; filename=\"report.txt\"");
    get(kAttachmentPath, r);
  }
  get(kBinaryPath, Reply::bytes(4096));
  hub.page(any, "GET", "/", [](const Record& r) {
    std::string session = cookie_value(r.header("Cookie").value_or(""), kSessionCookie);
    std::string state = session.empty() ? "Not signed in." : "Signed in (" + session + ").";
    return page(app_title(r.host), fmt::format("<p id=\"session\">{}</p><p>Your {} workspace.</p>",
                                               state, app_title(r.host)));
  });
}

std::vector<std::string> hand_offs(const Hub& hub) {
  std::vector<std::string> out;
  for (const auto& r : hub.records("POST", std::string(kHandOffPath))) out.push_back(r.body);
  return out;
}

}  // namespace fakehub
