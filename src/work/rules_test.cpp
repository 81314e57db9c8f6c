// The work window's rules: the host rule, the login page, the gate page and the store's folder.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/crypto/crypto.h"
#include "work/work.h"

namespace {

// Settings with a single role, "staff", that has exactly these patterns. An empty list still
// creates the entry, which is not the same as a role missing from the map.
settings::WorkCfg staff(std::vector<std::string> patterns) {
  settings::WorkCfg c;
  c.role = "staff";
  c.allow["staff"] = std::move(patterns);
  return c;
}

// Shared by two tables: in LoginPages the allowed field holds whether the URL is a login page.
struct HostCase {
  const char* url;
  bool allowed;
};

// Goes through the string overload, so a URL that does not parse is refused as well.
TEST(WorkRules, HostRuleJudgesTheHostTheWebViewReaches) {
  // The pattern is in mixed case on purpose for the comparison: both sides are lower-cased before
  // they meet.
  const auto cfg = staff({"*.ORVANTIS.com"});
  // The rows turn on what the parser makes of the text. A backslash ends the host like a slash, so
  // "evil.com\@orvantis.com" is evil.com. "%2e" becomes a dot and gives team.orvantis.com. Tabs
  // are removed, so "evil.com", a tab and ".orvantis.com" become evil.com.orvantis.com, a real
  // subdomain of orvantis.com, and pass.
  const HostCase cases[] = {
      {"https://team.orvantis.com/x", true},
      {"https://TEAM.Orvantis.COM/x", true},
      {"https://orvantis.com/", true},
      {"https://a.b.orvantis.com:8443/", true},
      {"http://team.orvantis.com/", false},
      {"https://orvantis.com@evil.com/", false},
      {"https://evil.com\\@orvantis.com/", false},
      {"https://evilorvantis.com/", false},
      {"https://orvantis.com.evil.com/", false},
      {"https://team.orvantis.com./", false},
      {"https://team%2eorvantis.com/", true},
      {"https://evil.com%2forvantis.com/", false},
      {"https://team\xE3\x80\x82orvantis.com/", false},
      {"https://te\tam.orvantis.com/", true},
      {"https://evil.com\t.orvantis.com/", true},
      {"https://evil.com#.orvantis.com", false},
      {"https://evil.com?.orvantis.com", false},
      {"https://[::1]/", false},
      {"data:text/html,<p>team.orvantis.com", false},
      {"blob:https://team.orvantis.com/0a6f", false},
      {"file:///etc/passwd", false},
      {"file://team.orvantis.com/x", false},
      {"kor://app.orvantis.com/", false},
      {"kor-open://team.orvantis.com/", false},
      {"javascript:alert(1)", false},
      {"about:blank", true},
      {"ABOUT:srcdoc", true},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(work::host_allowed(cfg, c.url), c.allowed) << c.url;
}

TEST(WorkRules, PatternsAndRoles) {
  struct Case {
    std::vector<std::string> patterns;
    const char* url;
    bool allowed;
  };
  // A lone "*" opens all https hosts, but http only for localhost and 127.0.0.1. A star without
  // the dot is no wildcard: "*orvantis.com" is compared letter by letter and matches nothing here.
  // A plain name covers that host alone and not its subdomains.
  const Case cases[] = {
      {{"*"}, "https://anything.example/", true},
      {{"*"}, "http://anything.example/", false},
      {{"*"}, "http://localhost:9999/", true},
      {{"*"}, "http://127.0.0.1:1/", true},
      {{"*.orvantis.com"}, "http://localhost:9999/", false},
      {{"localhost"}, "http://LOCALHOST:5/", true},
      {{"localhost"}, "http://localhost.evil.com/", false},
      {{"127.0.0.1"}, "http://127.0.0.1/", true},
      {{"127.0.0.1"}, "http://127.1/", true},  // the parser reads it as 127.0.0.1
      {{"team.orvantis.com"}, "https://team.orvantis.com/", true},
      {{"team.orvantis.com"}, "https://x.team.orvantis.com/", false},
      {{"x.com", "*.orvantis.com"}, "https://a.orvantis.com/", true},
      {{"*.orvantis.com"}, "https://.orvantis.com/", false},
      {{"*.orvantis.com"}, "https://a..orvantis.com/", false},
      {{"*"}, "https://evil.com./", false},
      {{}, "https://team.orvantis.com/", false},
      {{"*orvantis.com"}, "https://evilorvantis.com/", false},
  };
  // One row has no patterns, so the message must not read patterns[0] unchecked.
  for (const auto& c : cases)
    EXPECT_EQ(work::host_allowed(staff(c.patterns), c.url), c.allowed)
        << c.url << " " << (c.patterns.empty() ? "" : c.patterns[0]);

  // A role missing from the map refuses all but "about" pages.
  settings::WorkCfg other = staff({"*"});
  // The map still has only "staff", so the "*" entry is never looked at.
  other.role = "guest";
  EXPECT_FALSE(work::host_allowed(other, "https://team.orvantis.com/"));
  EXPECT_TRUE(work::host_allowed(other, "about:blank"));
}

TEST(WorkRules, LoginPages) {
  // Paths are compared in lower case, without trailing slashes or query, so "/login//?next=x" is
  // "/login". On the portal host a prefix is enough, which makes /login-help a login page there
  // while /loginx on the team host is not. The http row is true because this rule accepts http,
  // even though the host rule refuses that URL.
  const HostCase cases[] = {
      {"https://team.orvantis.com/login", true},
      {"https://team.orvantis.com/Login/", true},
      {"https://team.orvantis.com/login//?next=x", true},
      {"https://orvantis.com/SIGNIN", true},
      {"https://chat.orvantis.com/sign-in", true},
      {"https://team.orvantis.com/os/door", true},
      {"https://team.orvantis.com/os/login", true},
      {"https://team.orvantis.com/os/signin", true},
      {"https://team.orvantis.com/auth/login", true},
      {"https://team.orvantis.com/auth/signin", true},
      {"https://team.orvantis.com/os/auth/login", true},
      {"https://team.orvantis.com/os/login/sso", true},
      {"https://team.orvantis.com/os/loginx", false},
      {"https://team.orvantis.com/login/extra", false},
      {"https://team.orvantis.com/loginx", false},
      {"https://team.orvantis.com/os/auth/device", false},
      {"https://team.orvantis.com/", false},
      {"https://portal.orvantis.com/login-help", true},
      {"https://portal.orvantis.com/signin/x", true},
      {"https://portal.orvantis.com/auth/login2", true},
      {"https://portal.orvantis.com/home", false},
      {"https://evil.com/login", false},
      {"https://orvantis.com.evil.com/login", false},
      {"https://team.orvantis.com./login", false},
      {"file://team.orvantis.com/login", false},
      {"http://team.orvantis.com/login", true},
  };
  for (const auto& c : cases) {
    auto u = url::parse(c.url);
    // The rule takes a parsed URL, so a row that fails to parse has to stop the test before u is
    // dereferenced.
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(work::is_login_page(*u), c.allowed) << c.url;
  }
}

// Checks both halves of a gate: the reason, which must be a known one, and the note, which is
// filtered from slug.
TEST(WorkRules, GatePage) {
  struct Case {
    const char* url;
    std::optional<work::Gate> gate;
  };
  const std::string slug100(100, 'a');
  const std::string long_url = "https://team.orvantis.com/os/signed-out?r=stale&slug=" + slug100;
  // Values are decoded before they are judged. "checked%5Fout" becomes checked_out and is known,
  // while "left%20" keeps its space and is not. In "a_b-c%2Fd+e%C3%A9" the slash, the plus and the
  // two bytes above 0x7F are dropped, which leaves "a_b-cde".
  const Case cases[] = {
      {"https://team.orvantis.com/os/signed-out?r=left&slug=ab$c", work::Gate{"left", "abc"}},
      {"https://team.orvantis.com/os/signed-out?r=LEFT", work::Gate{"left", ""}},
      {"https://team.orvantis.com/OS/Signed-Out/?r=", work::Gate{"no_heartbeat", ""}},
      {"https://team.orvantis.com/os/signed-out", work::Gate{"no_heartbeat", ""}},
      {"https://team.orvantis.com/os/signed-out?r=bogus", std::nullopt},
      {"https://team.orvantis.com/os/signed-out?r=left%20", std::nullopt},
      {"https://team.orvantis.com/os/signed-out?r=left&r=bogus", work::Gate{"left", ""}},
      {"https://team.orvantis.com/os/signed-out?r=other_network&slug=a_b-c%2Fd+e%C3%A9",
       work::Gate{"other_network", "a_b-cde"}},
      {"https://team.orvantis.com/os/signed-out?r=checked%5Fout", work::Gate{"checked_out", ""}},
      {"https://team.orvantis.com/os/signed-out?r=permission", work::Gate{"permission", ""}},
      {"https://team.orvantis.com/os/signed-out?r=agent_stopped", work::Gate{"agent_stopped", ""}},
      {"https://evil.com/os/signed-out?r=left", std::nullopt},
      {"https://team.orvantis.com/os/signed-outx?r=left", std::nullopt},
  };
  for (const auto& c : cases) {
    auto u = url::parse(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(work::gate_page(*u), c.gate) << c.url;
  }
  auto u = url::parse(long_url);
  ASSERT_TRUE(u);
  // Of the 100 letters in the slug, 64 remain.
  EXPECT_EQ(work::gate_page(*u), (work::Gate{"stale", std::string(64, 'a')}));
}

TEST(WorkRules, EachPersonHasAStoreOfTheirOwn) {
  // Set before the first store_folder call, because the expected path starts at the data folder.
  // It stays set for the rest of the process.
  setenv("KOR_DATA_DIR", "/tmp/kor-data-x", 1);
  const std::string text = "kor-work|Ana Li";
  // Rebuilds the name from the rule itself: SHA-256 over the prefix and the unchanged name, cut to
  // 16 bytes.
  auto d = crypto::sha256(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  auto want =
      std::filesystem::path("/tmp/kor-data-x/work-window") / crypto::hex(std::span(d).first(16));
  EXPECT_EQ(work::store_folder("Ana Li"), want);
  EXPECT_EQ(want.filename().string().size(), 32u);
  EXPECT_NE(work::store_folder("Ana Li"), work::store_folder("Bo Li"));
  // An empty name is accepted and gets a folder like any other.
  EXPECT_NE(work::store_folder(""), work::store_folder("Ana Li"));
  // A known value: the first half of SHA-256("kor-work|").
  EXPECT_EQ(work::store_folder("").filename(), "a469a117ebeabf305e6bb3235d8addc0");
}

}  // namespace
