#include "browser/browser.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser/fake_chrome.h"
#include "logsafe/logsafe.h"
#include "platform/crypto/crypto.h"
#include "platform/testhooks.h"
#include "platform/url/url.h"

namespace fs = std::filesystem;
using fake_chrome::read_file;

namespace {

constexpr std::string_view kPrefs =
    R"({"profile":{"name":"ORVANTIS Work","using_default_avatar":true,"using_default_name":false}})";
constexpr std::string_view kRefused = "browser: refused a link that is not https\n";
constexpr std::string_view kNoStart = "browser: Chrome did not start, using the default browser\n";

// What the default browser was asked to open.
struct Opened {
  std::mutex mu;
  std::vector<std::string> targets;
  browser::Opener opener() {
    return [this](const std::string& t) -> Result<void> {
      std::lock_guard lock(mu);
      targets.push_back(t);
      return {};
    };
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return targets;
  }
};

// A session-like token registered with the log's secrets, new on every call.
std::string live_token() {
  std::array<uint8_t, 12> b{};
  crypto::random_bytes(b);
  std::string t = "tok";
  for (auto x : b) t += fmt::format("{:02x}", x);
  EXPECT_TRUE(logsafe::add_secret(t));
  return t;
}

// The attribute text as the HTML parser reads it, for the five references the page uses.
std::string html_unescape(const std::string& s) {
  const std::pair<std::string_view, char> refs[] = {
      {"&quot;", '"'}, {"&apos;", '\''}, {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}};
  std::string out;
  for (size_t i = 0; i < s.size();) {
    bool hit = false;
    for (auto& [ref, c] : refs)
      if (std::string_view(s).substr(i).starts_with(ref)) {
        out += c;
        i += ref.size();
        hit = true;
        break;
      }
    if (!hit) out += s[i++];
  }
  return out;
}

// The text between `open` and the next `close` after it.
std::string between(const std::string& s, const std::string& open, const std::string& close) {
  size_t a = s.find(open);
  if (a == std::string::npos) return "(missing " + open + ")";
  a += open.size();
  return s.substr(a, s.find(close, a) - a);
}

// Every process's command line that this user may read.
std::vector<std::string> all_cmdlines() {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    out.push_back(read_file(it->path() / "cmdline"));
  }
  return out;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class Browser : public fake_chrome::Fixture {
 protected:
  fs::path home_apps() const { return home_ / "Applications"; }
  std::string user_data_arg() const { return "--user-data-dir=" + browser::work_dir().string(); }
};

TEST_F(Browser, WorkDirIsInTheDataFolder) {
  EXPECT_EQ(browser::work_dir(), dir_ / "data" / "work-chrome");
}

TEST_F(Browser, ChromeIsFoundInTheSystemFolderFirstThenInTheHomeFolder) {
  EXPECT_EQ(browser::chrome_bin(), std::nullopt);
  fs::path own = install(home_apps());
  EXPECT_EQ(browser::chrome_bin(), own);
  {
    fake_chrome::Env no_home("HOME", std::nullopt);
    EXPECT_EQ(browser::chrome_bin(), std::nullopt) << "HOME unset reads as empty";
  }
  if (!testhooks::enabled()) GTEST_SKIP() << "the system folder needs the KOR_TEST_ROOT seam";
  fs::path system = install(root_ / "Applications");
  EXPECT_EQ(browser::chrome_bin(), system);
}

TEST_F(Browser, UrlOkTakesHttpsUrlsOnly) {
  const std::pair<std::string, bool> cases[] = {
      {"https://chat.orvantis.com/a?b=c#d", true},
      {"https://example.org", true},
      {"HTTPS://chat.orvantis.com/", true},  // the parsed scheme is lower case
      {"  https://chat.orvantis.com/  ", true},
      {"http://chat.orvantis.com/", false},
      {"https:", false},
      {"https://", false},
      {"https://exa mple.org/", false},
      {"ftp://chat.orvantis.com/", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"chat.orvantis.com", false},
      {"", false},
  };
  for (auto& [text, ok] : cases) EXPECT_EQ(browser::url_ok(text), ok) << text;
}

// Only a regular file (or a link to one) named Default/Preferences is a profile.
TEST_F(Browser, ProfileExistsOnlyWithAPreferencesFile) {
  const fs::path prefs = browser::work_dir() / "Default" / "Preferences";
  EXPECT_FALSE(browser::work_profile_exists());
  fs::create_directories(prefs.parent_path());
  EXPECT_FALSE(browser::work_profile_exists());

  fs::create_directory(prefs);
  EXPECT_FALSE(browser::work_profile_exists()) << "a folder";
  fs::remove(prefs);
  fs::create_symlink(dir_ / "nowhere", prefs);
  EXPECT_FALSE(browser::work_profile_exists()) << "a dangling link";
  std::ofstream(dir_ / "real") << "{}";
  fs::remove(prefs);
  fs::create_symlink(dir_ / "real", prefs);
  EXPECT_TRUE(browser::work_profile_exists()) << "a link to a file";
  fs::remove(prefs);
  std::ofstream(prefs) << "{}";
  EXPECT_TRUE(browser::work_profile_exists());
}

TEST_F(Browser, MakeWorkProfileWritesTheExactPreferences) {
  const fs::path def = browser::work_dir() / "Default", prefs = def / "Preferences";
  const mode_t mask = ::umask(022);
  ASSERT_TRUE(browser::make_work_profile());
  ::umask(mask);
  EXPECT_EQ(read_file(prefs), kPrefs);
  EXPECT_EQ(mode_of(def), 0755u) << "0777 before the umask";
  EXPECT_TRUE(browser::work_profile_exists());
  EXPECT_EQ(std::distance(fs::directory_iterator(def), fs::directory_iterator()), 1)
      << "no temporary file left";

  // A link in its place is replaced, never written through: neither a dangling one nor one to
  // a file of someone else's.
  for (bool dangling : {true, false}) {
    fs::remove(prefs);
    const fs::path aim = dir_ / (dangling ? "nowhere" : "victim");
    if (!dangling) std::ofstream(aim) << "keep";
    fs::create_symlink(aim, prefs);
    ASSERT_TRUE(browser::make_work_profile());
    EXPECT_FALSE(fs::is_symlink(prefs));
    EXPECT_EQ(read_file(prefs), kPrefs);
    EXPECT_EQ(fs::exists(aim), !dangling);
    if (!dangling) {
      EXPECT_EQ(read_file(aim), "keep");
    }
  }

  // A folder in its place cannot be replaced: an error, and the folder stays.
  fs::remove(prefs);
  fs::create_directory(prefs);
  auto made = browser::make_work_profile();
  ASSERT_FALSE(made);
  EXPECT_THAT(made.error(), testing::HasSubstr(prefs.string()));
  EXPECT_TRUE(fs::is_directory(prefs));
}

// Chrome gets exactly three arguments, the user-data one whole whatever the folder's name holds,
// and its standard streams on the null device; the default browser is not asked.
TEST_F(Browser, OpensInWorkChromeWithThreeArguments) {
  install(home_apps());
  const std::string link = "https://chat.orvantis.com/room?id=7&x=y#top";
  size_t n = 0;
  for (std::string data : {"data", "-data dir \"q\" 'x'"}) {
    fake_chrome::Env folder("KOR_DATA_DIR", (dir_ / data).string());
    ASSERT_TRUE(browser::make_work_profile());
    Opened opened;
    testing::internal::CaptureStderr();
    browser::open_in_work_chrome(link, {.open_default = opened.opener()});
    auto runs = wait_runs(++n);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(runs.size(), n);
    auto it = std::find_if(runs.begin(), runs.end(), [&](auto& r) {
      return !r.args.empty() && r.args[0] == user_data_arg();
    });
    ASSERT_NE(it, runs.end()) << data;
    EXPECT_EQ(it->args, (std::vector<std::string>{user_data_arg(), "--no-first-run", link}));
    EXPECT_EQ(it->streams, (std::vector<std::string>(3, "/dev/null")));
    EXPECT_TRUE(opened.get().empty());
  }
}

// The ways to the default browser, and the link that is opened nowhere.
TEST_F(Browser, FallsBackToTheDefaultBrowser) {
  const std::string link = "https://chat.orvantis.com/x";
  struct Case {
    const char* name;
    bool chrome, executable, profile, prefs_folder, wanted;
    std::string link;
    std::string log;  // a prefix of the whole output
    bool opened;
  } cases[] = {
      {"no Chrome", false, true, true, false, true, link, "", true},
      {"no profile, not wanted", true, true, false, false, false, link, "", true},
      {"Chrome does not start", true, false, true, false, false, link, std::string(kNoStart), true},
      {"profile cannot be made", true, true, false, true, true, link,
       "browser: work profile not made (", true},
      {"http link", true, true, true, false, true, "http://chat.orvantis.com/x",
       std::string(kRefused), false},
      {"not a URL", false, true, false, false, false, "chat", std::string(kRefused), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(home_apps(), ec);
    fs::remove_all(browser::work_dir(), ec);
    if (c.chrome) install(home_apps(), c.executable);
    if (c.profile) {
      ASSERT_TRUE(browser::make_work_profile());
    }
    if (c.prefs_folder) fs::create_directories(browser::work_dir() / "Default" / "Preferences");
    Opened opened;
    testing::internal::CaptureStderr();
    browser::open_in_work_chrome(c.link,
                                 {.work_chrome_wanted = c.wanted, .open_default = opened.opener()});
    std::string log = testing::internal::GetCapturedStderr();
    if (c.log.empty()) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_TRUE(log.starts_with(c.log)) << log;
      EXPECT_TRUE(log.ends_with("\n")) << log;
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    }
    EXPECT_EQ(opened.get(),
              c.opened ? std::vector<std::string>{c.link} : std::vector<std::string>{});
    EXPECT_FALSE(browser::work_profile_exists() && !c.profile) << "no profile made unasked";
  }
  // The stand-in never started: each case either had no runnable Chrome or did not use it.
  EXPECT_TRUE(runs().empty());
}

// While the hub wants work Chrome, a missing profile is made so that the link still lands in it.
TEST_F(Browser, WantedWorkChromeMakesTheProfileFirst) {
  install(home_apps());
  Opened opened;
  const std::string link = "https://finance.orvantis.com/";
  testing::internal::CaptureStderr();
  browser::open_in_work_chrome(link, {.work_chrome_wanted = true, .open_default = opened.opener()});
  auto runs = wait_runs(1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(read_file(browser::work_dir() / "Default" / "Preferences"), kPrefs);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{user_data_arg(), "--no-first-run", link}));
  EXPECT_TRUE(opened.get().empty());
}

// A link holding a live secret never reaches a command line: Chrome gets a private forwarding
// page that leads to the exact link.
TEST_F(Browser, SecretLinkGoesThroughAForwardingPage) {
  install(home_apps());
  ASSERT_TRUE(browser::make_work_profile());
  // A folder left too open is tightened.
  const fs::path folder = browser::work_dir() / "forward";
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms(0755));
  const std::string token = live_token();
  const std::string link =
      "https://team.orvantis.com/os/auth/device?next=https%3A%2F%2Fchat.orvantis.com%2F&a=1#t=" +
      token + "&tenant=acme&n=it's";
  ASSERT_EQ(url::parse(link)->href(), link);

  Opened opened;
  testing::internal::CaptureStderr();
  browser::open_in_work_chrome(link, {.open_default = opened.opener()});
  auto runs = wait_runs(1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_EQ(runs[0].args.size(), 3u);
  EXPECT_EQ(runs[0].args[0], user_data_arg());
  EXPECT_EQ(runs[0].args[1], "--no-first-run");
  const std::string& page_url = runs[0].args[2];
  ASSERT_TRUE(page_url.starts_with("file://")) << page_url;
  EXPECT_TRUE(opened.get().empty());

  // The stand-in's own command line shows the page; none shows the token.
  bool page_seen = false;
  for (auto& cmd : all_cmdlines()) {
    EXPECT_EQ(cmd.find(token), std::string::npos) << cmd;
    page_seen = page_seen || cmd.find(page_url) != std::string::npos;
  }
  EXPECT_TRUE(page_seen);

  const fs::path page = url::percent_decode(page_url.substr(7));
  EXPECT_EQ(page.parent_path(), fs::absolute(folder));
  EXPECT_THAT(page.filename().string(), testing::MatchesRegex("[0-9a-f]{32}\\.html"));
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(page), 0600u);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(page)));

  // Each of the page's three ways on leads to the exact link, and the link's "&" and "'" are
  // escaped wherever they stand.
  const std::string html = read_file(page);
  EXPECT_EQ(html, browser::forward_html(link));
  EXPECT_EQ(html.find("n=it's"), std::string::npos);
  EXPECT_EQ(html_unescape(between(html, "http-equiv=\"refresh\" content=\"", "\"")),
            "0;url=" + link);
  EXPECT_EQ(html_unescape(between(html, "<a href=\"", "\"")), link);
  EXPECT_EQ(nlohmann::json::parse(between(html, "location.replace(", ");")), link);
}

// The page's escaping holds for links with every character the URL parser keeps as it is.
TEST_F(Browser, ForwardHtmlEscapesEachPlace) {
  const std::string links[] = {
      "https://a.orvantis.com/p#x=\"</script><script>alert(1)</script>",
      "https://a.orvantis.com/p#a&amp;b'c\\d",
      "https://a.orvantis.com/p?q=%22%3C#--><b>",
  };
  const std::string plain = browser::forward_html("https://a.orvantis.com/");
  const auto tags = std::count(plain.begin(), plain.end(), '<');
  for (auto& link : links) {
    const std::string want = url::parse(link)->href();
    const std::string html = browser::forward_html(link);
    EXPECT_EQ(html_unescape(between(html, "content=\"0;url=", "\"")), want);
    EXPECT_EQ(html_unescape(between(html, "<a href=\"", "\"")), want);
    EXPECT_EQ(nlohmann::json::parse(between(html, "location.replace(", ");")), want);
    EXPECT_EQ(std::count(html.begin(), html.end(), '<'), tags) << html;  // only the page's own
  }
}

TEST_F(Browser, ForwardingPageIsDeletedAfterItsLife) {
  ASSERT_TRUE(browser::make_work_profile());
  const std::string token = live_token();
  Opened opened;
  browser::open_in_work_chrome(
      "https://chat.orvantis.com/#t=" + token,
      {.open_default = opened.opener(), .page_life = std::chrono::milliseconds(50)});
  // No Chrome: the default browser gets the page, never the link.
  auto targets = opened.get();
  ASSERT_EQ(targets.size(), 1u);
  ASSERT_TRUE(targets[0].starts_with("file://")) << targets[0];
  EXPECT_EQ(targets[0].find(token), std::string::npos);
  const fs::path page = url::percent_decode(targets[0].substr(7));
  auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (fs::exists(page) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(page));
  EXPECT_TRUE(fs::is_directory(page.parent_path()));
}

// Without a forwarding page a secret link is opened nowhere: a link planted in the page folder's
// place is not followed.
TEST_F(Browser, SecretLinkWithoutAPageOpensNothing) {
  install(home_apps());
  ASSERT_TRUE(browser::make_work_profile());
  fs::create_directory(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", browser::work_dir() / "forward");
  const std::string token = live_token();
  for (bool chrome : {true, false}) {
    if (!chrome) fs::remove_all(home_apps());
    Opened opened;
    testing::internal::CaptureStderr();
    browser::open_in_work_chrome("https://chat.orvantis.com/#t=" + token,
                                 {.open_default = opened.opener()});
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(log.starts_with("browser: link not opened: its forwarding page was not made ("))
        << log;
    EXPECT_EQ(log.find(token), std::string::npos);
    EXPECT_TRUE(opened.get().empty());
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
  EXPECT_TRUE(runs().empty());
}

}  // namespace
