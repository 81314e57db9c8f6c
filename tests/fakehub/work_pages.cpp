/*
 * Gives a web view pages to sign in to, follow links from and download from, on any host of the
 * hub, and runs a separate local HTTP server that answers profile session requests in a chosen
 * mode. The hand-off page posts the values of its link back to its own path, the answer sets a
 * numbered session cookie, and "/" shows that cookie's value. hand_offs reads the posted bodies
 * from the hub's records. The ProfilesAgent's request threads and its callers meet in State,
 * behind one mutex, and stop() must release held requests before it can join the listener.
 */
#include "fakehub/work_pages.h"

#include <httplib.h>

#include <atomic>
#include <cctype>
#include <memory>

#include <fmt/format.h>

#include "platform/build.h"

namespace fakehub {
namespace {

// no-store keeps the browser from reusing a stored copy, so "/" shows the cookie state of the
// current request.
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
  // With "a=1; b=s2" and name "b", the first part does not match, the second loses its leading
  // space and gives "s2".
  while (!header.empty()) {
    auto end = header.find(';');
    std::string_view part = header.substr(0, end);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    // The '=' must come right after the name, so looking for "a" does not match "ab=1". The size
    // test keeps that index inside the part.
    if (part.size() > name.size() && part.starts_with(name) && part[name.size()] == '=')
      return std::string(part.substr(name.size() + 1));
    // npos + 1 wraps to 0, which would remove nothing and loop forever on the last part.
    if (end == std::string_view::npos) break;
    header.remove_prefix(end + 1);
  }
  return "";
}

// Takes the label before the first dot: "mail.example.test" gives "Mail". A host without a dot is
// used whole, and an empty label gives "App".
std::string app_title(const std::string& host) {
  if (host == build::kHubHost) return "Team";
  std::string label = host.substr(0, host.find('.'));
  if (!label.empty())
    label[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[0])));
  return label.empty() ? "App" : label;
}

// A browser does not send the part of a URL after '#', so the script posts it: "#t=abc" arrives as
// {"t":"abc"}. It moves on after a good answer, when the cookie is already set, and replace()
// keeps the link with the token out of the history.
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
  // Shared with the POST handler, which lives on after this function returns, and atomic because
  // hand-offs may arrive at the same time.
  auto sessions = std::make_shared<std::atomic<int>>(0);
  const std::string any = "*";
  auto get = [&](std::string_view path, Reply r) { hub.page(any, "GET", std::string(path), r); };

  get(kHandOffPath, page("Signing in", std::string("<p id=\"state\">Signing in...</p>") +
                                           std::string(kHandOffScript)));
  hub.page(any, "POST", std::string(kHandOffPath), [sessions](const Record&) {
    Reply r = Reply::json(200, {{"ok", true}});
    // The first hand-off gives s1, the next s2, so a page shows which one signed it in. Without a
    // Domain attribute the cookie goes back just to the host that set it.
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
    // Long enough that a web view shows it rather than waiting for more to sniff.
    Reply r = html("<!doctype html><html><head><title>Loading</title></head><body><p>Loading</p>" +
                   std::string(4096, ' '));
    r.endless = true;
    get(kEndlessPath, r);
  }
  {
    Reply r;
    r.content_type = "text/plain";
    r.body = "name,amount\nrent,100\n";
    // Makes a browser download the text, which it would otherwise display.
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

// Each entry is the JSON text of one hand-off, as it was posted.
std::vector<std::string> hand_offs(const Hub& hub) {
  std::vector<std::string> out;
  for (const auto& r : hub.records("POST", std::string(kHandOffPath))) out.push_back(r.body);
  return out;
}

// mu guards stopping, mode, profiles and seen. server and thread are changed by start() and stop()
// outside the lock, so those two must not run at the same time.
struct ProfilesAgent::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  Mode mode = Mode::sessions;
  std::vector<std::string> profiles{"p1", "p2"};
  std::vector<std::string> seen;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;

  void serve(const httplib::Request& req, httplib::Response& res) {
    Mode m;
    nlohmann::json list = nlohmann::json::array();
    {
      // Mode and list are copied so that the lock is free again before answering. The hang case
      // locks mu a second time, which would deadlock if it were still held here.
      std::lock_guard g(mu);
      seen.push_back(fmt::format("{} {} {}", req.method, req.path, req.body));
      m = mode;
      for (const auto& id : profiles) list.push_back({{"profileId", id}});
    }
    bool status = req.method == "GET" && req.path == "/session/status";
    bool known = status || (req.method == "POST" &&
                            (req.path == "/session/save-cookies" || req.path == "/session/stop"));
    // Decided before the mode, so an unknown path gets its 404 at once even in hang mode.
    if (!known) {
      res.status = 404;
      res.set_content(R"({"error":"not_found"})", "application/json");
      return;
    }
    switch (m) {
      case Mode::sessions:
      case Mode::error500:
        // error500 sends the same body as sessions, so the status alone tells them apart. With the
        // default profiles a status request gets
        // {"sessions":[{"profileId":"p1"},{"profileId":"p2"}]}.
        res.status = m == Mode::sessions ? 200 : 500;
        res.set_content(status ? nlohmann::json{{"sessions", list}}.dump() : "{}",
                        "application/json");
        return;
      case Mode::empty:
        res.set_content(status ? R"({"sessions":[]})" : "{}", "application/json");
        return;
      case Mode::non_json:
        res.set_content("<html>not json</html>", "text/html");
        return;
      case Mode::hang: {
        std::unique_lock l(mu);
        // Holds the request until stop(). If stopping is already set it returns at once, so a late
        // request cannot block the shutdown.
        cv.wait(l, [&] { return stopping; });
        res.status = 500;
        return;
      }
    }
  }
};

ProfilesAgent::ProfilesAgent() : st_(std::make_shared<State>()) {}

// Destroying a std::thread that is still joinable ends the program, so the listener is joined
// first.
ProfilesAgent::~ProfilesAgent() {
  stop();
}

Result<void> ProfilesAgent::start(uint16_t port) {
  State& s = *st_;
  if (s.server) return fail("the profiles agent is already running");
  {
    std::lock_guard g(s.mu);
    s.stopping = false;  // a start after a stop holds its answers again
  }
  s.server = std::make_unique<httplib::Server>();
  // A bare pointer, because a shared one would let State own itself through its server's handlers.
  // It holds because stop() joins the listener before State goes away.
  State* sp = &s;
  auto h = [sp](const httplib::Request& req, httplib::Response& res) { sp->serve(req, res); };
  s.server->Get(".*", h);
  s.server->Post(".*", h);
  // Binding here and not on the thread lets start() report a port that is taken. The server is
  // dropped again, or the next start() would answer "already running".
  if (!s.server->bind_to_port("127.0.0.1", port)) {
    s.server.reset();
    return fail(fmt::format("cannot listen on 127.0.0.1:{}", port));
  }
  auto* srv = s.server.get();
  s.thread = std::thread([srv] { srv->listen_after_bind(); });
  // Polls for about five seconds at the least, so a successful start() returns with the server
  // already running.
  for (int i = 0; i < 5000 && !srv->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!srv->is_running()) {
    stop();
    return fail("the profiles agent did not start");
  }
  return {};
}

void ProfilesAgent::stop() {
  State& s = *st_;
  {
    // Set under the lock, so a request between testing the flag and going to sleep cannot miss the
    // wake-up.
    std::lock_guard g(s.mu);
    s.stopping = true;
  }
  // Held requests must be woken before the join, which would otherwise wait for them forever. The
  // server is freed after the join, since the thread is still using it until then. A second call
  // finds nothing to stop, so the destructor may follow an explicit stop().
  s.cv.notify_all();
  if (s.server) s.server->stop();
  if (s.thread.joinable()) s.thread.join();
  s.server.reset();
}

void ProfilesAgent::set_mode(Mode mode) {
  std::lock_guard g(st_->mu);
  st_->mode = mode;
}

ProfilesAgent::Mode ProfilesAgent::mode() const {
  std::lock_guard g(st_->mu);
  return st_->mode;
}

// Takes effect from the next request; one already being answered has its own copy.
void ProfilesAgent::set_profiles(std::vector<std::string> ids) {
  std::lock_guard g(st_->mu);
  st_->profiles = std::move(ids);
}

std::vector<std::string> ProfilesAgent::requests() const {
  std::lock_guard g(st_->mu);
  return st_->seen;
}

// Names match the enumerators except "500", which means error500. An unknown name gives nullopt,
// leaving the choice to the caller.
std::optional<ProfilesAgent::Mode> profiles_mode(std::string_view name) {
  using M = ProfilesAgent::Mode;
  if (name == "sessions") return M::sessions;
  if (name == "empty") return M::empty;
  if (name == "non_json") return M::non_json;
  if (name == "hang") return M::hang;
  if (name == "500") return M::error500;
  return std::nullopt;
}

}  // namespace fakehub
