#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "browser/browser.h"
#include "info/info.h"
#include "modules/modules.h"
#include "onedoor/onedoor.h"
#include "platform/base/base.h"
#include "platform/proc/proc.h"
#include "settings/settings.h"
#include "setup/setup.h"
#include "support/eventually.h"
#include "support/modules.h"
#include "support/tempdir.h"

TEST(Ownership, FollowsTheHubsWord) {
  struct Case {
    bool known_before;
    bool personal_before;
    std::optional<std::string> ownership;
    bool known;
    bool personal;
  } cases[] = {
      {false, false, "company", true, false},
      {true, true, "personal", false, true},
      {true, false, "Company", false, false},  // the comparison keeps case
      {true, true, "shared", false, false},
      {true, true, std::nullopt, true, false},  // nothing leaves the company flag
      {false, true, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    onedoor::COMPANY_KNOWN = c.known_before;
    onedoor::PERSONAL = c.personal_before;
    onedoor::set_ownership(c.ownership);
    EXPECT_EQ(onedoor::COMPANY_KNOWN.load(), c.known) << c.ownership.value_or("(nothing)");
    EXPECT_EQ(onedoor::PERSONAL.load(), c.personal) << c.ownership.value_or("(nothing)");
  }
  onedoor::COMPANY_KNOWN = false;
  onedoor::PERSONAL = false;
}

TEST(Policy, ReadsTheControls) {
  using onedoor::Level;
  struct Case {
    const char* profile;  // nullptr: no policy object
    bool personal;
    onedoor::Policy want;
  } cases[] = {
      {nullptr, false, {Level::L1, true, true, false}},
      {nullptr, true, {Level::L1, false, true, false}},
      {R"({"controls":{"level":"OFF"}})", false, {Level::Off, true, true, false}},
      {R"({"controls":{"level":"Level0"}})", false, {Level::Off, true, true, false}},
      {R"({"controls":{"level":"0"}})", false, {Level::Off, true, true, false}},
      {R"({"controls":{"level":"l2"}})", false, {Level::L2, true, true, false}},
      {R"({"controls":{"level":"level2"}})", false, {Level::L2, true, true, false}},
      {R"({"controls":{"level":"level3"}})", false, {Level::L1, true, true, false}},
      {R"({"controls":{"level":0}})", false, {Level::Off, true, true, false}},
      {R"({"controls":{"level":2}})", false, {Level::L2, true, true, false}},
      {R"({"controls":{"level":-2}})", false, {Level::L1, true, true, false}},
      {R"({"controls":{"level":2.0}})", false, {Level::L1, true, true, false}},
      {R"({"controls":{"level":null}})", false, {Level::L1, true, true, false}},
      {R"({"controls":{"monitor":{"afterCheckout":"STOP"}}})",
       false,
       {Level::L1, false, true, false}},
      {R"({"controls":{"monitor":{"afterCheckout":"keep"}}})",
       true,
       {Level::L1, true, true, false}},
      {R"({"controls":{"monitor":{"afterCheckout":false}}})",
       true,
       {Level::L1, false, true, false}},
      {R"({"controls":{"closeProfiles":false,"chromeEnroll":true}})",
       false,
       {Level::L1, true, false, true}},
      {R"({"controls":{"closeProfiles":0,"chromeEnroll":"true"}})",
       false,
       {Level::L1, true, true, false}},
      {R"({"controls":[]})", false, {Level::L1, true, true, false}},
      {R"({"chromeEnroll":true})", false, {Level::L1, true, true, false}},
  };
  for (const auto& c : cases) {
    std::optional<nlohmann::json> profile;
    if (c.profile) profile = nlohmann::json::parse(c.profile);
    EXPECT_EQ(onedoor::policy_of(profile, c.personal), c.want)
        << (c.profile ? c.profile : "(none)") << " personal " << c.personal;
  }

  onedoor::PROFILE.set(nlohmann::json::parse(R"({"controls":{"level":2,"chromeEnroll":true}})"));
  onedoor::PERSONAL = true;
  EXPECT_EQ(onedoor::policy(), (onedoor::Policy{Level::L2, false, true, true}));
  onedoor::PERSONAL = false;
  onedoor::PROFILE.set(std::nullopt);
  EXPECT_EQ(onedoor::level_name(Level::Off), "Off");
  EXPECT_EQ(onedoor::level_name(Level::L2), "L2");
}

// ---- The sign-out clean-up ---------------------------------------------------------------------

namespace {

namespace fs = std::filesystem;
using testsupport::eventually;

std::string real_ps() {
  return info::run("ps", {"-axww", "-o", "pid=,command="}).value_or(std::string());
}

void spit(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A fake browser: a shell script at path that runs until it is ended; with stubborn it ignores
// SIGTERM. It writes "<path>.ready" once its signal handling is in place.
fs::path fake_browser(const fs::path& path, bool stubborn) {
  spit(path, fmt::format("#!/bin/sh\n{}: > \"$0.ready.$$\"\nwhile :; do sleep 0.05; done\n",
                         stubborn ? "trap '' TERM\n" : ""));
  fs::permissions(path, fs::perms(0755));
  return path;
}

pid_t start(const fs::path& script, const std::vector<std::string>& args) {
  auto pid = proc::spawn_detached(script.string(), args);
  EXPECT_TRUE(pid) << (pid ? "" : pid.error());
  if (!pid) return -1;
  fs::path ready = script.string() + ".ready." + std::to_string(*pid);
  EXPECT_TRUE(eventually([&] { return fs::exists(ready); })) << script;
  return *pid;
}

bool gone(pid_t pid) {
  return eventually([&] { return ::kill(pid, 0) != 0; });
}

// A plain-HTTP profiles agent on 127.0.0.1: an ephemeral port, one reply per connection.
class Agent {
 public:
  enum class Mode { sessions, empty, nonjson, hang, error500 };
  struct Seen {
    std::string method, path, body;
  };

  explicit Agent(Mode mode) : mode_(mode) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    EXPECT_EQ(::pipe(stop_), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~Agent() {
    char b = 0;
    (void)!::write(stop_[1], &b, 1);
    thread_.join();
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  uint16_t port() const { return port_; }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Waits for fd to be readable; false once the agent is to stop.
  bool wait(int fd) const {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    while (::poll(p, 2, -1) < 0) {
    }
    return !(p[1].revents & POLLIN);
  }
  void serve() {
    while (wait(fd_)) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      handle(c);
      ::close(c);
    }
  }
  void handle(int c) {
    std::string in;
    char buf[4096];
    size_t head_end = std::string::npos;
    size_t need = 0;
    while (true) {
      if (head_end == std::string::npos) head_end = in.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::string head = base::ascii_lower(in.substr(0, head_end));
        size_t cl = head.find("content-length:");
        need = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 15));
        if (in.size() >= head_end + 4 + need) break;
      }
      if (!wait(c)) return;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    Seen s;
    std::istringstream line(in.substr(0, in.find("\r\n")));
    line >> s.method >> s.path;
    s.body = in.substr(head_end + 4, need);
    {
      std::lock_guard lock(mu_);
      seen_.push_back(s);
    }
    std::string body, status = "200 OK";
    switch (mode_) {
      case Mode::sessions:
        body = s.path == "/session/status"
                   ? R"({"sessions":[{"profileId":"p1"},{"profileId":7},{"profileId":"p2"}]})"
                   : "{}";
        break;
      case Mode::empty:
        body = R"({"sessions":[]})";
        break;
      case Mode::nonjson:
        body = "<html>not json</html>";
        break;
      case Mode::error500:
        status = "500 Internal Server Error";
        body = s.path == "/session/status" ? R"({"sessions":[{"profileId":"p1"}]})" : "oops";
        break;
      case Mode::hang:
        (void)wait(c);  // until the client gives up and closes, or the agent stops
        return;
    }
    std::string out =
        fmt::format("HTTP/1.1 {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status,
                    body.size(), body);
    (void)!::write(c, out.data(), out.size());
  }

  Mode mode_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

// A port on 127.0.0.1 that nothing listens on.
uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Deps whose every outside call is recorded; ps, the agent and the folders are real.
struct Recorder {
  testsupport::TempDir tmp;
  std::mutex mu;
  std::vector<std::string> events;  // calls and log lines, in order
  onedoor::Deps deps;

  Recorder() {
    deps.log = [this](const std::string& l) { add(l); };
    deps.personal = [] { return false; };
    deps.running_modules = [] { return std::vector<std::string>{"a", "monitor", "sync"}; };
    deps.stop_module = [this](const std::string& id) { add("stop " + id); };
    deps.close_windows = [this](bool clear) { add(clear ? "windows cleared" : "windows kept"); };
    deps.store_del = [this](const std::string& k) { add("del " + k); };
    deps.ps = [this] {
      add("ps");
      return real_ps();
    };
    deps.agent_port = closed_port();
    deps.agent_timeout = std::chrono::milliseconds(2000);
    deps.orbita_marker = base::ascii_lower(tmp.path.string()) + "/.gologin/browser/orbita";
    deps.work_dir = tmp.path / "work-chrome";
    deps.data_dir = tmp.path;
    deps.lock_library = (tmp.path / "no-lock-library.so").string();
  }
  void add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(events, {});
  }
};

}  // namespace

TEST(ProcessList, ReadersSelectOnlyTheirBrowsers) {
  const std::string w = "/Users/Ann/Team/work-chrome";
  struct Case {
    const char* line;
    bool orbita;
    bool chrome;
  } cases[] = {
      {"  101 /Users/a/.gologin/browser/orbita-browser-120/chrome --user-data-dir=/tmp/GoLogin/p1 "
       "--x",
       true, false},
      {"102 C:\\Users\\a\\.GOLOGIN\\browser\\ORBITA\\chrome.exe --user-data-dir=C:\\gologin\\p",
       true, false},
      {"103 /x/.gologin/browser/orbita --user-data-dir=/tmp/other --y=gologin", false, false},
      {"104 /x/.gologin/browser/orbita --user-data-dir=/a --user-data-dir=/gologin", false, false},
      {"105 /opt/tool --path=/x/.gologin/browser/orbita --user-data-dir=/gologin", false, false},
      {"106 /opt/google/chrome/chrome --user-data-dir=/Users/Ann/Team/work-chrome", false, true},
      {"107 /opt/google/chrome/chrome --user-data-dir=/users/ann/team/WORK-CHROME --no-first-run",
       false, true},
      {"108 /opt/google/chrome/chrome --user-data-dir=/Users/Ann/Team/work-chrome-old", false,
       false},
      {"109 /opt/google/chrome/chrome \"--user-data-dir=/Users/Ann/Team/work-chrome\" --a", false,
       true},
      {"110 /opt/google/chrome/chrome --user-data-dir=/Users/Ann/Team/work-chrome'", false, false},
      {"111 /usr/bin/firefox --user-data-dir=/Users/Ann/Team/work-chrome", false, false},
      {"112 /usr/bin/tool --chrome --user-data-dir=/Users/Ann/Team/work-chrome", false, false},
      {"113 /opt/google/chrome/chrome --user-data-dir=/Users/Ann/Team/work-chrome\r", false, true},
      {"+114 /opt/google/chrome/chrome --user-data-dir=/Users/Ann/Team/work-chrome", false, true},
      {"\t115\t/opt/google/chrome/chrome --user-data-dir=/Users/Ann/Team/work-chrome", false, true},
      // Pids that are not one usable number.
      {"12a /opt/google/chrome/chrome --user-data-dir=/Users/Ann/Team/work-chrome", false, false},
      {"/opt/google/chrome/chrome--user-data-dir=/Users/Ann/Team/work-chrome", false, false},
      {"0 /opt/google/chrome/chrome --user-data-dir=/Users/Ann/Team/work-chrome", false, false},
      {"1 /opt/google/chrome/chrome --user-data-dir=/Users/Ann/Team/work-chrome", false, false},
      {"-5 /opt/google/chrome/chrome --user-data-dir=/Users/Ann/Team/work-chrome", false, false},
      {"2147483648 /opt/google/chrome/chrome --user-data-dir=/Users/Ann/Team/work-chrome", false,
       false},
      {"4294967295 /opt/google/chrome/chrome --user-data-dir=/Users/Ann/Team/work-chrome", false,
       false},
      {"4294967296 /opt/google/chrome/chrome --user-data-dir=/Users/Ann/Team/work-chrome", false,
       false},
      {"++7 /opt/google/chrome/chrome --user-data-dir=/Users/Ann/Team/work-chrome", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    std::string_view line = c.line;
    auto pid_text = base::trim(line);
    pid_text = pid_text.substr(0, pid_text.find_first_of(" \t"));
    if (!pid_text.empty() && pid_text[0] == '+') pid_text.remove_prefix(1);
    std::vector<pid_t> one;
    if (c.orbita || c.chrome) one = {static_cast<pid_t>(std::stol(std::string(pid_text)))};
    EXPECT_EQ(onedoor::orbita_pids(line, onedoor::kOrbitaMarker),
              c.orbita ? one : std::vector<pid_t>{})
        << c.line;
    EXPECT_EQ(onedoor::work_chrome_pids(line, {w}), c.chrome ? one : std::vector<pid_t>{})
        << c.line;
  }
  // A whole listing keeps its order; the largest usable pid reads; any listed folder counts.
  const std::string listing =
      "  7 /a/chrome --user-data-dir=/one\n2147483647 /b/chrome --user-data-dir=/two --x\n"
      "9 /c/chrome --user-data-dir=/three\n";
  EXPECT_EQ(onedoor::work_chrome_pids(listing, {"/two", "/one"}),
            (std::vector<pid_t>{7, 2147483647}));
  EXPECT_TRUE(onedoor::work_chrome_pids(listing, {}).empty());
}

TEST(ProfilesAgent, StatusReplyReading) {
  using Ids = std::optional<std::vector<std::string>>;
  struct Case {
    const char* body;
    Ids want;
  } cases[] = {
      {R"({"sessions":[{"profileId":"a"},{"profileId":2},{},"x",{"profileId":"b"}]})",
       std::vector<std::string>{"a", "b"}},
      {R"({"sessions":[]})", std::vector<std::string>{}},
      {R"({"sessions":{"profileId":"a"}})", std::vector<std::string>{}},
      {R"({"other":1})", std::vector<std::string>{}},
      {"[1,2]", std::vector<std::string>{}},
      {"\"text\"", std::vector<std::string>{}},
      {"", std::nullopt},
      {"<html>", std::nullopt},
      {R"({"sessions":[)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(onedoor::orbita_ids_of(c.body), c.want) << c.body;
}

TEST(ProfilesAgent, ClosesProfilesThroughTheAgentOrEndsTheProcesses) {
  using M = Agent::Mode;
  const std::string down_log = "one door: no agent answers, closing 1 Orbita process(es) directly";
  struct Case {
    std::optional<M> mode;  // nothing: no agent listens
    std::vector<std::string> log;
    std::vector<std::string> requests;  // "METHOD path body"
    bool orbita_ends;
  } cases[] = {
      {M::sessions,
       {"one door: Orbita cookie save through the agent: answer 200",
        "one door: Orbita profile stop through the agent: answer 200",
        "one door: Orbita cookie save through the agent: answer 200",
        "one door: Orbita profile stop through the agent: answer 200"},
       {"GET /session/status ", R"(POST /session/save-cookies {"profileId":"p1"})",
        R"(POST /session/stop {"engine":"orbita","profileId":"p1"})",
        R"(POST /session/save-cookies {"profileId":"p2"})",
        R"(POST /session/stop {"engine":"orbita","profileId":"p2"})"},
       false},
      {M::error500,
       {"one door: Orbita cookie save through the agent: answer 500",
        "one door: Orbita profile stop through the agent: answer 500"},
       {"GET /session/status ", R"(POST /session/save-cookies {"profileId":"p1"})",
        R"(POST /session/stop {"engine":"orbita","profileId":"p1"})"},
       false},
      {M::empty,
       {"one door: agent answers, no Orbita session open"},
       {"GET /session/status "},
       false},
      {M::nonjson, {"ps", down_log}, {"GET /session/status "}, true},
      {M::hang, {"ps", down_log}, {"GET /session/status "}, true},
      {std::nullopt, {"ps", down_log}, {}, true},
  };
  for (const auto& c : cases) {
    Recorder r;
    r.deps.agent_timeout = std::chrono::milliseconds(300);
    std::optional<Agent> agent;
    if (c.mode) {
      agent.emplace(*c.mode);
      r.deps.agent_port = agent->port();
    }
    const fs::path orbita = r.tmp.path / ".gologin/browser/orbita-browser/chrome";
    const pid_t pid = start(fake_browser(orbita, false),
                            {"--user-data-dir=" + (r.tmp.path / ".gologin/profiles/p1").string()});
    onedoor::close_orbita_profiles(r.deps);
    const std::string label = c.mode ? std::to_string(static_cast<int>(*c.mode)) : "down";
    EXPECT_EQ(r.take(), c.log) << label;
    std::vector<std::string> got;
    if (agent)
      for (const auto& s : agent->seen()) got.push_back(s.method + " " + s.path + " " + s.body);
    EXPECT_EQ(got, c.requests) << label;
    if (c.orbita_ends) {
      EXPECT_TRUE(gone(pid)) << label;
    } else {
      EXPECT_EQ(::kill(pid, 0), 0) << label << ": the Orbita process is left alone";
      ::kill(pid, SIGKILL);
    }
  }
}

TEST(QuitAll, TermThenKill) {
  testsupport::TempDir tmp;
  const pid_t plain = start(fake_browser(tmp.path / "plain", false), {});
  const pid_t stubborn = start(fake_browser(tmp.path / "stubborn", true), {});
  // Pids that must never be signalled are dropped, so the list counts as ended.
  EXPECT_TRUE(onedoor::quit_all({}));
  EXPECT_TRUE(onedoor::quit_all({0, 1, -1, ::getpid()}, std::chrono::milliseconds(1)));
  EXPECT_EQ(::kill(::getpid(), 0), 0);
  EXPECT_EQ(::kill(plain, 0), 0);
  EXPECT_TRUE(onedoor::quit_all({plain, stubborn}, std::chrono::milliseconds(10)));
  EXPECT_TRUE(gone(plain));
  EXPECT_TRUE(gone(stubborn));
}

TEST(WipeWorkData, EndsWorkChromeAndDeletesOnlyTheWorkFolders) {
  Recorder r;
  r.deps.quit = nullptr;  // the real quit_all, 100 ms apart
  const fs::path w = r.deps.work_dir;
  const fs::path outside = r.tmp.path / "outside";
  spit(outside / "keep", "x");
  spit(w / "Default" / "Cookies", "c");
  fs::create_directory_symlink(outside, w / "link");
  spit(r.tmp.path / "data" / "sync" / "s", "s");
  fs::create_directory_symlink(outside, r.tmp.path / "data" / "sync" / "link");
  spit(r.tmp.path / "work-window" / "0123456789abcdef0123456789abcdef" / "cookies", "c");
  spit(r.tmp.path / "data" / "other" / "keep", "x");

  const fs::path chrome = r.tmp.path / "Google Chrome" / "chrome";
  const pid_t on_w = start(fake_browser(chrome, false), {"--user-data-dir=" + w.string()});
  const pid_t stubborn = start(fake_browser(r.tmp.path / "chrome-stubborn", true),
                               {"--user-data-dir=" + w.string(), "--no-first-run"});
  const pid_t old = start(fake_browser(r.tmp.path / "chrome-old", false),
                          {"--user-data-dir=" + w.string() + "-old"});

  onedoor::wipe_work_data(r.deps);
  EXPECT_EQ(r.take(), (std::vector<std::string>{"ps", "one door: closing 2 Work Chrome process(es)",
                                                "one door: Work Chrome data removed",
                                                "one door: Profiles data removed",
                                                "one door: work window data removed"}));
  EXPECT_TRUE(gone(on_w));
  EXPECT_TRUE(gone(stubborn));
  EXPECT_EQ(::kill(old, 0), 0) << "a Chrome on another folder lives";
  ::kill(old, SIGKILL);
  EXPECT_FALSE(fs::exists(w));
  EXPECT_FALSE(fs::exists(r.tmp.path / "data" / "sync"));
  EXPECT_FALSE(fs::exists(r.tmp.path / "work-window"));
  EXPECT_TRUE(fs::exists(outside / "keep"));
  EXPECT_TRUE(fs::exists(r.tmp.path / "data" / "other" / "keep"));

  // The folders as links: the links go, what they name stays; nothing there, nothing logged.
  fs::create_directory_symlink(outside, w);
  fs::create_directories(r.tmp.path / "data");
  fs::create_directory_symlink(outside, r.tmp.path / "data" / "sync");
  r.deps.ps = [] { return std::string(); };  // ps missing
  onedoor::wipe_work_data(r.deps);
  EXPECT_EQ(r.take(), (std::vector<std::string>{"one door: Work Chrome data removed",
                                                "one door: Profiles data removed"}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(w)));
  EXPECT_TRUE(fs::exists(outside / "keep"));
  onedoor::wipe_work_data(r.deps);
  EXPECT_TRUE(r.take().empty());
}

TEST(OnSignOut, StepsFollowThePolicy) {
  struct Case {
    const char* profile;  // controls
    bool checked_out;
    bool personal;
    std::vector<std::string> want;
  };
  const std::vector<std::string> wipe = {"ps", "one door: Work Chrome data removed"};
  auto join = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::vector<std::string> stops = {"stop a", "stop sync"};
  const std::vector<std::string> orbita = {"ps"};  // no agent, no Orbita process
  const std::vector<std::string> dels = {"del refresh_token", "del identity"};
  const std::vector<std::string> no_lock = {"one door: lock screen not available"};
  const std::vector<Case> cases = {
      {"{}", false, false,
       join({{"one door: sign-out -> level L1"}, stops, orbita, {"windows cleared"}, dels, wipe})},
      {"{}", true, false,
       join({{"one door: check-out -> level L1"}, stops, orbita, {"windows cleared"}, dels, wipe})},
      {"{}", true, true,
       join({{"one door: check-out -> level L1"},
             stops,
             {"windows cleared"},
             dels,
             wipe,
             {"stop monitor"}})},
      {"{}", false, true,
       join({{"one door: sign-out -> level L1"}, stops, {"windows cleared"}, dels, wipe})},
      {R"({"level":"OFF","monitor":{"afterCheckout":"Stop"}})", false, false,
       join({{"one door: sign-out -> level Off"}, stops, {"windows kept"}, dels})},
      {R"({"level":0,"monitor":{"afterCheckout":"stop"}})", true, false,
       join({{"one door: check-out -> level Off"},
             stops,
             {"windows kept"},
             dels,
             {"stop monitor"}})},
      {R"({"level":"level2"})", false, false,
       join({{"one door: sign-out -> level L2"},
             stops,
             orbita,
             {"windows cleared"},
             dels,
             wipe,
             no_lock})},
      {R"({"level":"level2","closeProfiles":false,"monitor":{"afterCheckout":"STOP"}})", true,
       false,
       join({{"one door: check-out -> level L2"},
             stops,
             {"windows cleared"},
             dels,
             wipe,
             {"stop monitor"},
             no_lock})},
      {R"({"level":2,"monitor":{"afterCheckout":"keep"}})", true, true,
       join(
           {{"one door: check-out -> level L2"}, stops, {"windows cleared"}, dels, wipe, no_lock})},
  };
  for (const auto& c : cases) {
    Recorder r;
    fs::create_directories(r.deps.work_dir);
    const auto policy = onedoor::policy_of(
        nlohmann::json{{"controls", nlohmann::json::parse(c.profile)}}, c.personal);
    r.deps.policy = [policy] { return policy; };
    r.deps.personal = [&c] { return c.personal; };
    modules::MONITOR_HELD = false;
    onedoor::on_sign_out(c.checked_out, r.deps);
    const std::string label =
        fmt::format("{} check-out {} personal {}", c.profile, c.checked_out, c.personal);
    EXPECT_EQ(r.take(), c.want) << label;
    const bool held = std::find(c.want.begin(), c.want.end(), "stop monitor") != c.want.end();
    EXPECT_EQ(modules::MONITOR_HELD.load(), held) << label;
  }
  modules::MONITOR_HELD = false;
}

TEST(OnSignOut, EachFailingStepLeavesTheRestToRun) {
  auto thrower = [](const char* what) {
    return [what](auto&&...) -> void { throw std::runtime_error(what); };
  };
  struct Case {
    const char* name;
    std::function<void(onedoor::Deps&)> fault;
    std::vector<std::string> want;
  };
  const std::vector<std::string> tail = {"del refresh_token", "del identity", "ps",
                                         "one door: Work Chrome data removed",
                                         "one door: lock screen not available"};
  auto with = [&](std::vector<std::string> head, std::vector<std::string> rest) {
    head.insert(head.end(), rest.begin(), rest.end());
    return head;
  };
  const std::string start = "one door: sign-out -> level L2";
  const std::vector<Case> cases = {
      {"module stop throws", [&](onedoor::Deps& d) { d.stop_module = thrower("stuck"); },
       with({start, "one door: module stop failed: stuck", "one door: module stop failed: stuck",
             "ps", "windows cleared"},
            tail)},
      {"running list throws",
       [&](onedoor::Deps& d) {
         d.running_modules = []() -> std::vector<std::string> {
           throw std::runtime_error("no table");
         };
       },
       with({start, "one door: module stop failed: no table", "ps", "windows cleared"}, tail)},
      {"windows throw", [&](onedoor::Deps& d) { d.close_windows = thrower("no shell"); },
       with({start, "stop a", "stop sync", "ps", "one door: windows failed: no shell"}, tail)},
      {"store throws",
       [&](onedoor::Deps& d) { d.store_del = thrower("keyring"); },
       {start, "stop a", "stop sync", "ps", "windows cleared", "one door: store failed: keyring",
        "one door: store failed: keyring", "ps", "one door: Work Chrome data removed",
        "one door: lock screen not available"}},
      {"ps missing",
       [&](onedoor::Deps& d) { d.ps = [] { return std::string(); }; },
       {start, "stop a", "stop sync", "windows cleared", "del refresh_token", "del identity",
        "one door: Work Chrome data removed", "one door: lock screen not available"}},
      {"library without the function",
       [&](onedoor::Deps& d) { d.lock_library = KOR_ONEDOOR_NO_LOCK_LIB; },
       with({start, "stop a", "stop sync", "ps", "windows cleared"}, tail)},
  };
  for (const auto& c : cases) {
    Recorder r;
    fs::create_directories(r.deps.work_dir);
    r.deps.policy = [] { return onedoor::Policy{onedoor::Level::L2, true, true, false}; };
    c.fault(r.deps);
    onedoor::on_sign_out(false, r.deps);
    EXPECT_EQ(r.take(), c.want) << c.name;
    EXPECT_FALSE(fs::exists(r.deps.work_dir)) << c.name;
  }
}

TEST(OnSignOut, LocksTheScreenThroughTheLibrary) {
  Recorder r;
  const fs::path marker = r.tmp.path / "locked";
  ::setenv("KOR_ONEDOOR_LOCK_MARKER", marker.c_str(), 1);
  r.deps.lock_library = KOR_ONEDOOR_LOCK_LIB;
  r.deps.policy = [] { return onedoor::Policy{onedoor::Level::L2, true, false, false}; };
  r.deps.running_modules = nullptr;
  onedoor::on_sign_out(false, r.deps);
  ::unsetenv("KOR_ONEDOOR_LOCK_MARKER");
  auto log = r.take();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "one door: screen locked");
  EXPECT_TRUE(fs::exists(marker));
}

TEST(OnSignOut, RealRecordNamesTheAgentsPlaces) {
  // Without a manager or a shell those steps are left out; the rest are the agent's own.
  auto d = onedoor::real_deps(nullptr, nullptr);
  EXPECT_EQ(d.work_dir, browser::work_dir());
  EXPECT_EQ(d.data_dir, settings::data_dir());
  EXPECT_EQ(d.agent_port, 44779);
  EXPECT_FALSE(d.running_modules);
  EXPECT_FALSE(d.close_windows);
  EXPECT_TRUE(d.store_del && d.ps && d.quit && d.log);
}

TEST(OnSignOut, StopsTheManagersModulesAndHoldsTheMonitorOnlyAtACheckOut) {
  Recorder r;
  const fs::path dir = r.tmp.path / "modules";
  for (const char* id : {"a", "monitor"}) {
    spit(dir / id / "1" / "run.sh", "#!/bin/sh\nwhile :; do sleep 0.05; done\n");
    fs::permissions(dir / id / "1" / "run.sh", fs::perms(0755));
    ASSERT_TRUE(modules::Manager::set_ptr(dir, id, "current", "1"));
  }
  modules::Options opt;
  opt.log = [](const std::string&) {};
  auto manager = std::make_shared<modules::Manager>(dir, r.tmp.path / "logs",
                                                    std::make_shared<const http::Client>(),
                                                    std::make_shared<setup::Progress>(), opt);
  ASSERT_TRUE(manager->start(testsupport::manifest("a")));
  ASSERT_TRUE(manager->start(testsupport::manifest("monitor")));
  ASSERT_EQ(manager->running_ids(), (std::vector<std::string>{"a", "monitor"}));

  // The manager's own table and stop; everything that reaches past this test is the recorder's.
  onedoor::Deps d = onedoor::real_deps(manager, nullptr);
  d.log = r.deps.log;
  d.store_del = r.deps.store_del;
  d.ps = r.deps.ps;
  d.agent_port = r.deps.agent_port;
  d.orbita_marker = r.deps.orbita_marker;
  d.work_dir = r.deps.work_dir;
  d.data_dir = r.deps.data_dir;
  d.lock_library = r.deps.lock_library;
  d.policy = [] { return onedoor::Policy{onedoor::Level::Off, false, true, false}; };

  modules::MONITOR_HELD = false;
  onedoor::on_sign_out(false, d);
  EXPECT_EQ(manager->running_ids(), std::vector<std::string>{"monitor"});
  EXPECT_FALSE(modules::MONITOR_HELD.load());
  onedoor::on_sign_out(true, d);
  EXPECT_TRUE(manager->running_ids().empty());
  EXPECT_TRUE(modules::MONITOR_HELD.load());
  EXPECT_EQ(r.take(),
            (std::vector<std::string>{"one door: sign-out -> level Off", "del refresh_token",
                                      "del identity", "one door: check-out -> level Off",
                                      "del refresh_token", "del identity"}));
  modules::MONITOR_HELD = false;
}

// The bridge of lazily started modules starts nothing while the clean-up runs, and serves again
// once it has ended.
TEST(OnSignOut, TheBridgeIsPausedForTheWholeCleanUp) {
  Recorder r;
  std::vector<bool> seen;
  r.deps.running_modules = [&] {
    seen.push_back(modules::BRIDGE_PAUSED.load());
    return std::vector<std::string>{};
  };
  r.deps.store_del = [&](const std::string&) { seen.push_back(modules::BRIDGE_PAUSED.load()); };
  r.deps.policy = [] { return onedoor::Policy{onedoor::Level::Off, false, true, false}; };
  ASSERT_FALSE(modules::BRIDGE_PAUSED.load());
  onedoor::on_sign_out(false, r.deps);
  EXPECT_EQ(seen, (std::vector<bool>{true, true, true}));
  EXPECT_FALSE(modules::BRIDGE_PAUSED.load());
}
