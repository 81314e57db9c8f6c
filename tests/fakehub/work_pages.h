// The company's web apps as the test hub plays them for the work window: a session hand-off page,
// a login page and the ways to reach it, a signed-out page, pages with frames, new-window links,
// a page that never ends loading, downloads, and an app page per host. They are served on every
// host the hub answers (through the relay or a pin: *.orvantis.com and orvantis.com are in its
// certificate).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fakehub/fakehub.h"

namespace fakehub {

// GET ?next=<url>#t=<token>&tenant=<tenant>&n=<nonce> (or #token=<token>): the page posts its
// fragment's values as a JSON object to the same path (POST, which sets the session cookie) and
// then goes to next, or to "/" without one. A fragment without a token stays on the page.
inline constexpr std::string_view kHandOffPath = "/os/auth/device";
// The session cookie the hand-off sets (Path=/, Secure, HttpOnly): "s<number>", one per post.
inline constexpr std::string_view kSessionCookie = "kor_session";
inline constexpr std::string_view kLoginPath = "/login";              // title "Sign in"
inline constexpr std::string_view kToLoginPath = "/account";          // 302 to /login
inline constexpr std::string_view kSignedOutPath = "/os/signed-out";  // any query; a plain page
inline constexpr std::string_view kFramedLoginPath = "/framed";  // a page with a frame of /login
// Links with target=_blank and buttons calling window.open, each to an allowed host (the Chat
// app), a host outside the company and an http address; ?open=allowed|outside|http calls
// window.open for that one as the page loads. Also a plain link to the attachment.
inline constexpr std::string_view kLinksPath = "/links";
inline constexpr std::string_view kEndlessPath = "/endless";  // head and a first chunk, no more
// Content-Disposition: attachment (text/plain), and a type no web view shows (no disposition).
inline constexpr std::string_view kAttachmentPath = "/report.txt";
inline constexpr std::string_view kBinaryPath = "/data.bin";

// The targets of the links page.
inline constexpr std::string_view kAllowedLink = "https://chat.orvantis.com/";
inline constexpr std::string_view kOutsideLink = "https://outside.example/";
inline constexpr std::string_view kHttpLink = "http://team.orvantis.com/";

// Puts the pages on the hub for every host, and "/" on each host as that app's page: "Team" (the
// title and a heading, with the session state in text) on the hub's own host, the host's first
// label with a capital first letter (for example "Chat") elsewhere.
void serve_work_pages(Hub& hub);

// The JSON bodies the hand-off page posted, in order.
std::vector<std::string> hand_offs(const Hub& hub);

// The profiles agent of the company's browser as the sign-out asks it, in plain HTTP on
// 127.0.0.1: GET /session/status answers the open profiles, POST /session/save-cookies and
// POST /session/stop answer {}; any other request 404. The development hub runs one on the
// agent's real port (44779); tests give it a free port.
class ProfilesAgent {
 public:
  enum class Mode {
    sessions,  // {"sessions":[{"profileId":...},...]} from profiles()
    empty,     // {"sessions":[]}
    non_json,  // a 200 whose body is not JSON
    hang,      // no answer until the agent stops
    error500,  // 500, the status body still lists the profiles
  };
  ProfilesAgent();
  ~ProfilesAgent();  // stops
  ProfilesAgent(const ProfilesAgent&) = delete;
  ProfilesAgent& operator=(const ProfilesAgent&) = delete;

  // Listens on 127.0.0.1:port; returns once it accepts connections.
  Result<void> start(uint16_t port);
  // Wakes every held answer and waits for the server to end.
  void stop();

  void set_mode(Mode mode);
  Mode mode() const;
  // The open profiles ("p1", "p2" unless set).
  void set_profiles(std::vector<std::string> ids);
  // "METHOD PATH BODY" of each request, in the order they came.
  std::vector<std::string> requests() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// The mode of a name ("sessions", "empty", "non_json", "hang", "500"); nothing for another.
std::optional<ProfilesAgent::Mode> profiles_mode(std::string_view name);

}  // namespace fakehub
