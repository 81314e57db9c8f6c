// Session acceptance, the sign-outs, hand-off links and the controller's check-out, against the
// test hub over real TLS where the hub is asked.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fakehub/fakehub.h"
#include "hub/device.h"
#include "logsafe/logsafe.h"
#include "modules/modules.h"
#include "platform/testhooks.h"
#include "signin/signin.h"
#include "store/store.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The fixture starts every Session test at this second. The check-out test spells the same second
// out in its expected id and time, and the IsoAt table has a row for it, so a new value means new
// strings there too.
constexpr int64_t kNow = 1714979289;  // 2024-05-06T07:08:09Z
// 26 + 26 + 10 + 2 = 64 characters, the URL-safe base64 set. The tests only look characters up in
// it, so their order here does not matter.
const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";

// What the hooks saw, in order.
struct Calls {
  // Guards seen. The sign-out tests poll get() while a hook call may still be on its way from
  // another thread.
  std::mutex mu;
  std::vector<std::string> seen;
  void add(std::string s) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(s));
  }
  // Returns a copy, so a test can sort or index the result while later calls are still being
  // added.
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return seen;
  }
  void clear() {
    std::lock_guard lock(mu);
    seen.clear();
  }
};

// Gives each test its own temporary folder for the store, data and clock, a recorder on the two
// process-wide hooks, and default settings and device. A test adjusts cfg_ or device_ first, then
// calls make() for a controller.
class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so it needs the string's own writable buffer.
    // dir_ is taken from that buffer only after the call succeeded.
    std::string tmpl = (std::filesystem::temp_directory_path() / "session-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // The value is a path prefix inside dir_, so whatever the store writes goes away with the
    // folder in TearDown.
    setenv("KOR_STORE_FILE", (dir_ / "store").c_str(), 1);
    setenv("KOR_DATA_DIR", (dir_ / "data").c_str(), 1);
    // Writes the clock file before the next line points the variable at it. It needs dir_ to be
    // set already.
    set_clock(kNow);
    setenv("KOR_TEST_CLOCK", (dir_ / "clock").c_str(), 1);
    // Each test begins with no device. One that needs a device stores it through hub::put_device
    // or start_hub().
    hub::forget_device();
    // This hook and the next are globals that hold a pointer to the fixture, so they must be
    // cleared before the fixture goes away. The flag is turned into text so that the kind of
    // ending can be compared in the recorded calls.
    signin::ON_SIGNED_OUT.set([this](bool checked_out) {
      calls_.add(checked_out ? "one door: check-out" : "one door: sign-out");
    });
    signin::ON_OWNERSHIP.set(
        [this](std::optional<std::string> o) { calls_.add("ownership " + o.value_or("(none)")); });
    cfg_.hub_origin = "https://team.orvantis.com";
    // Differs from the device's tenant, "acme", so an opened link shows which of the two filled
    // {tenant}.
    cfg_.tenant = "ctl-tenant";
    cfg_.apps = {{"Chat", "https://chat.orvantis.com/?t={token}&c={tenant}&n={n}"},
                 {"Vault", "https://vault.orvantis.com/"}};
    cfg_.shell = true;
    // start_hub() replaces the origin and the seed with the test hub's own. Tests without a hub
    // store this record as it stands.
    device_ = {"dev-1", "https://team.orvantis.com", "acme", "Device Person",
               "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="};
  }
  // The global hooks go first because they capture this fixture. The controller is destroyed
  // before its folder is removed.
  void TearDown() override {
    signin::ON_SIGNED_OUT.set(std::nullopt);
    signin::ON_OWNERSHIP.set(std::nullopt);
    hub::forget_device();
    unsetenv("KOR_TEST_CA");
    unsetenv("KOR_TEST_RESOLVE");
    ctl_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Sets both clocks together: the number the test hub reads and the file the code under test
  // reads. Changing only one would let the two sides disagree about the time.
  void set_clock(int64_t t) {
    clock_ = t;
    // Truncation matters when the new number is shorter: 86399 over 1714979289 must leave no old
    // digits behind. The temporary stream closes at the end of the statement, so the file is
    // complete when this returns.
    std::ofstream(dir_ / "clock", std::ios::trunc) << t;
  }

  // The test hub, with the device registered there and stored here. False without the
  // development seams that reach it.
  bool start_hub() {
    if (!testhooks::enabled()) return false;
    hub_ = std::make_unique<fakehub::Hub>();
    if (!hub_->start()) return false;
    // The hub calls this whenever it wants the time, so a later set_clock() reaches a hub that is
    // already running.
    hub_->set_clock([this] { return clock_.load(); });
    setenv("KOR_TEST_CA", hub_->ca_path().c_str(), 1);
    setenv("KOR_TEST_RESOLVE", hub_->pin().c_str(), 1);
    // The hub makes the key and registers its half; the seed must go into device_ before
    // put_device, or the stored device would not match the one the hub knows and the records would
    // not come out as verified.
    auto key = hub_->add_new_device("dev-1");
    device_.origin = hub_->origin();
    device_.seed = key.seed;
    // A store failure also gives false, which NEED_HUB turns into a skipped test, not a failed
    // one.
    return hub::put_device(device_).has_value();
  }

  // Replaces the current controller, so a reference from an earlier make() must not be used
  // afterwards. Change cfg_ before calling this, since the settings are handed over at
  // construction.
  signin::Ctl& make(std::string mode = "qr", std::optional<signin::Session> session = {}) {
    signin::Hooks hooks;
    // Records the phase as it is when the hook runs. It goes through ctl_, which is assigned only
    // after the constructor returns, so it relies on no view change being reported during
    // construction.
    hooks.on_view_change = [this] { calls_.add("view " + ctl_->view().phase); };
    hooks.open_link_in_work_chrome = [this](const std::string& url) { calls_.add("open " + url); };
    hooks.on_device_known = [this](const hub::Device& d) { calls_.add("device known " + d.id); };
    ctl_ = std::make_unique<signin::Ctl>(std::move(hooks), cfg_, std::move(session), "0.2.17",
                                         "offline", std::move(mode));
    return *ctl_;
  }

  // Builds a hub answer that carries a session. Passing nullopt leaves the key out altogether,
  // which is a different case from a key holding null or a value of the wrong type; tests
  // overwrite the key to get those.
  static json reply(std::string token, std::optional<std::string> person = "Ana",
                    std::optional<std::string> ownership = "company") {
    json r = {{"session", {{"token", std::move(token)}, {"expiresAt", "2030-01-01T00:00:00Z"}}}};
    if (person) r["person"] = {{"name", *person}};
    if (ownership) r["ownership"] = *ownership;
    return r;
  }

  std::filesystem::path dir_;
  std::atomic<int64_t> clock_{kNow};
  settings::Settings cfg_;
  hub::Device device_;
  Calls calls_;
  std::unique_ptr<fakehub::Hub> hub_;
  // Declared last and so destroyed first: its hooks write to calls_, which has to outlive it.
  std::unique_ptr<signin::Ctl> ctl_;
};

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave only the helper and the test body would run on. The do/while makes it one statement.
#define NEED_HUB()                                                                  \
  do {                                                                              \
    if (!start_hub()) GTEST_SKIP() << "needs the development test seams and a hub"; \
  } while (0)

// Looks for an exact entry, not a part of one. The list is shared by the whole process and the
// fixture does not empty it, so a test that expects a token to be absent needs one that no other
// test lists.
bool listed(std::string_view s) {
  auto all = logsafe::SECRETS.list();
  return std::count(all.begin(), all.end(), s) > 0;
}

// ---- Times -------------------------------------------------------------------------------------

TEST(IsoAt, CivilDatesAroundTheEpochAndBeyond) {
  // The negative rows need division that rounds down: -86401 is -2 days plus 86399 seconds, so it
  // falls on 30 December at 23:59:59, while -86400 is exactly the start of the 31st. The rows for
  // 2000 and 2100 tell the 400-year leap rule from the 100-year one, and the last row is the final
  // second with a four-digit year.
  struct Case {
    int64_t t;
    std::string text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},           {-1, "1969-12-31T23:59:59Z"},
      {-86400, "1969-12-31T00:00:00Z"},      {-86401, "1969-12-30T23:59:59Z"},
      {1, "1970-01-01T00:00:01Z"},           {kNow, "2024-05-06T07:08:09Z"},
      {951782400, "2000-02-29T00:00:00Z"},   {951868800, "2000-03-01T00:00:00Z"},
      {1709164800, "2024-02-29T00:00:00Z"},  {4107456000, "2100-02-28T00:00:00Z"},
      {4107542400, "2100-03-01T00:00:00Z"},  // 2100 is no leap year
      {-2203891200, "1900-03-01T00:00:00Z"}, {253402300799, "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(signin::iso_at(c.t), c.text) << c.t;
}

TEST_F(Session, IsoNowReadsTheOneClock) {
  if (!testhooks::enabled()) GTEST_SKIP() << "needs the clock seam";
  // 86399 is 24 * 3600 - 1, the last second of the first day. The file changes after SetUp, so the
  // time has to be read from it again and not kept from an earlier test.
  set_clock(86399);
  EXPECT_EQ(signin::iso_now(), "1970-01-01T23:59:59Z");
}

// ---- Hand-off links ----------------------------------------------------------------------------

TEST(WebHosts, SevenHostsInOrderAndFiveNextHosts) {
  // The comparison includes the order. The five next hosts are these seven without team and vault:
  // the table below refuses a next on vault, and takes one on team only under certain paths.
  EXPECT_EQ(
      signin::web_hosts(),
      (std::vector<std::string>{"chat.orvantis.com", "team.orvantis.com", "finance.orvantis.com",
                                "accounts.orvantis.com", "plurio.orvantis.com",
                                "vault.orvantis.com", "mail.orvantis.com"}));
  EXPECT_EQ(signin::next_hosts(),
            (std::vector<std::string>{"chat.orvantis.com", "finance.orvantis.com",
                                      "accounts.orvantis.com", "plurio.orvantis.com",
                                      "mail.orvantis.com"}));
}

// A link passes when it is https, names one of the web hosts, has no user info and no port other
// than the default, and its next, if there is one, passes too. A next on one of the five next
// hosts must be the bare front page; a next on team must lie under /os/ and have no ".." left in
// its path.
TEST(HandoffUrl, AllowListTable) {
  struct Case {
    // The next value is form-decoded before it is parsed. "%3Fa=1" therefore becomes a real query
    // and "%23x" a real fragment, and even an empty one of either refuses the link. In the same
    // way "/os%2F..%2Fx" becomes "/os/../x", which resolves to "/x" and lies outside /os/, while
    // "/os/a/../b" resolves to "/os/b" and passes.
    std::string tmpl;
    // Port 443 passes because it is the default for https and a URL parser drops it; 8443 stays in
    // the parsed link and refuses it.
    bool ok;
  } cases[] = {
      // The hub's device page with the placeholders in the fragment.
      {"https://team.orvantis.com/os/auth/device#token={token}&tenant={tenant}&n={n}", true},
      {"http://team.orvantis.com/os/auth/device#token={token}&tenant={tenant}&n={n}", false},
      {"https://accounts.orvantis.com/login?next=https%3A%2F%2Ffinance.orvantis.com%2F&t={token}",
       true},
      {"https://accounts.orvantis.com/login?next=https://finance.orvantis.com/x&t={token}", false},
      {"https://accounts.orvantis.com/login?next=https://finance.orvantis.com/os/a..b", false},
      {"https://accounts.orvantis.com/login?next=https://team.orvantis.com/os/a..b", false},
      {"https://accounts.orvantis.com/login?next=https://team.orvantis.com/os/files/x..pdf", false},
      {"https://accounts.orvantis.com/login?next=https://team.orvantis.com/os/home", true},
      // Dot segments are resolved before the path is looked at.
      {"https://accounts.orvantis.com/login?next=https://team.orvantis.com/os/a/../b", true},
      {"https://accounts.orvantis.com/login?next=https://team.orvantis.com/os/../x", false},
      {"https://accounts.orvantis.com/login?next=https://team.orvantis.com/os%2F..%2Fx", false},
      {"https://accounts.orvantis.com/login?next=https://team.orvantis.com/", false},
      {"https://vault.orvantis.com/open?t={token}", true},
      {"https://accounts.orvantis.com/login?next=https://vault.orvantis.com/", false},
      // Each next host's front page.
      {"https://team.orvantis.com/sso?next=https://chat.orvantis.com/", true},
      {"https://team.orvantis.com/sso?next=https://accounts.orvantis.com/", true},
      {"https://team.orvantis.com/sso?next=https://plurio.orvantis.com/", true},
      {"https://team.orvantis.com/sso?next=https://mail.orvantis.com", true},
      {"https://team.orvantis.com/sso?next=https://MAIL.Orvantis.COM/", true},
      // What the next target may not carry.
      {"https://team.orvantis.com/sso?next=http://chat.orvantis.com/", false},
      {"https://team.orvantis.com/sso?next=https://chat.orvantis.com/%3Fa=1", false},
      {"https://team.orvantis.com/sso?next=https://chat.orvantis.com/%3F", false},
      {"https://team.orvantis.com/sso?next=https://chat.orvantis.com/%23x", false},
      {"https://team.orvantis.com/sso?next=https://chat.orvantis.com/%23", false},
      {"https://team.orvantis.com/sso?next=https://u@chat.orvantis.com/", false},
      {"https://team.orvantis.com/sso?next=https://:p@chat.orvantis.com/", false},
      {"https://team.orvantis.com/sso?next=https://chat.orvantis.com:8443/", false},
      {"https://team.orvantis.com/sso?next=https://chat.orvantis.com:443/", true},
      {"https://team.orvantis.com/sso?next=https://evil.example/", false},
      {"https://team.orvantis.com/sso?next=https://chat.orvantis.com.evil.example/", false},
      {"https://team.orvantis.com/sso?next=not%20a%20url", false},
      {"https://team.orvantis.com/sso?next=mailto:a@chat.orvantis.com", false},
      {"https://team.orvantis.com/sso?next=", false},
      // Only the first "next" counts; the key is form-decoded.
      {"https://team.orvantis.com/sso?next=https://chat.orvantis.com/&next=https://evil.example/",
       true},
      {"https://team.orvantis.com/sso?next=https://evil.example/&next=https://chat.orvantis.com/",
       false},
      {"https://team.orvantis.com/sso?ne%78t=https://evil.example/", false},
      {"https://team.orvantis.com/sso?nextx=https://evil.example/", true},
      // A good next does not make a bad outer link good.
      {"http://team.orvantis.com/sso?next=https://chat.orvantis.com/", false},
      {"https://evil.example/sso?next=https://chat.orvantis.com/", false},
      // The outer link: user info, ports, hosts.
      {"https://u@chat.orvantis.com/", false},
      {"https://u:p@chat.orvantis.com/", false},
      {"https://:p@chat.orvantis.com/", false},
      {"https://chat.orvantis.com:8443/", false},
      {"https://chat.orvantis.com:443/", true},
      {"https://CHAT.orvantis.com/x#frag", true},
      {"https://orvantis.com/", false},
      {"https://other.orvantis.com/", false},
      {"https://chat.orvantis.com.evil.example/", false},
      {"https://127.0.0.1/", false},
      {"wss://chat.orvantis.com/", false},
      {"chat.orvantis.com/", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // The token and tenant used here are plain letters that cannot change the shape of a link, so
    // the template alone decides the result.
    auto got = signin::handoff_url(c.tmpl, "tok", "acme");
    EXPECT_EQ(got.has_value(), c.ok) << c.tmpl;
  }
}

TEST(HandoffUrl, FillsTokenTenantAndOneNoncePerLink) {
  // {n} stands twice in the template to show that one link gets one nonce, put in at both places.
  auto got = signin::handoff_url(
      "https://team.orvantis.com/os/auth/device#token={token}&tenant={tenant}&n={n}&again={n}",
      "tok-123", "acme");
  ASSERT_TRUE(got);
  const std::string head = "https://team.orvantis.com/os/auth/device#token=tok-123&tenant=acme&n=";
  ASSERT_TRUE(got->starts_with(head)) << *got;
  std::string rest = got->substr(head.size());
  // "&again=" is 7 characters long, so the first nonce takes positions 0 to 31, the separator 32
  // to 38, and the second nonce starts at 39.
  ASSERT_EQ(rest.size(), 32 + 7 + 32) << rest;
  std::string n1 = rest.substr(0, 32), n2 = rest.substr(39);
  EXPECT_EQ(rest.substr(32, 7), "&again=");
  EXPECT_EQ(n1, n2);
  for (char c : n1) EXPECT_NE(kAlphabet.find(c), std::string::npos) << c;
  // The text comes back as filled in, not as the parser would write it.
  EXPECT_EQ(signin::handoff_url("https://CHAT.orvantis.com:443/{token}", "T", "x"),
            "https://CHAT.orvantis.com:443/T");
}

TEST(HandoffUrl, NoncesAreFreshAndUseTheWholeAlphabet) {
  std::set<std::string> nonces;
  std::set<char> chars;
  // Both sets drop duplicates, so 200 entries at the end mean that no nonce came twice.
  for (int i = 0; i < 200; ++i) {
    auto got = signin::handoff_url("https://chat.orvantis.com/?n={n}", "", "");
    ASSERT_TRUE(got);
    std::string n = got->substr(std::string("https://chat.orvantis.com/?n=").size());
    ASSERT_EQ(n.size(), 32u);
    nonces.insert(n);
    chars.insert(n.begin(), n.end());
  }
  EXPECT_EQ(nonces.size(), 200u);
  // 6400 draws from 64 characters: every one of them shows up.
  EXPECT_EQ(chars.size(), 64u);
  for (char c : chars) EXPECT_NE(kAlphabet.find(c), std::string::npos) << c;
}

TEST(HandoffUrl, ATokenThatBreaksTheLinkIsRefused) {
  // The token is put in as it is; if it turns the link into one of another host, the check sees
  // that.
  EXPECT_FALSE(signin::handoff_url("https://{token}chat.orvantis.com/", "evil.example/", "x"));
  // The host stays the same here; the token adds a port, which is refused.
  EXPECT_FALSE(signin::handoff_url("https://chat.orvantis.com{token}/", ":8443", "x"));
  // The token ends its own parameter and begins a next, which is then the first one in the link
  // and names a host outside the list.
  EXPECT_FALSE(
      signin::handoff_url("https://chat.orvantis.com/?t={token}", "x&next=https://e.x/", "x"));
}

// The host comes from the first next if that parses as a URL, and otherwise from the outer link.
// Hosts come back in lower case and without a port, and {tenant} is filled with "x" before
// parsing. An empty or unreadable next falls back to the outer host here, whereas handoff_url
// refuses such a link.
TEST(HomeHost, Table) {
  struct Case {
    std::string tmpl;
    std::optional<std::string> host;
  } cases[] = {
      {"https://accounts.orvantis.com/login?next=https://finance.orvantis.com/",
       "finance.orvantis.com"},
      {"https://accounts.orvantis.com/login?next=not%20a%20url", "accounts.orvantis.com"},
      {"https://accounts.orvantis.com/login?next=", "accounts.orvantis.com"},
      {"https://accounts.orvantis.com/login", "accounts.orvantis.com"},
      {"https://Accounts.Orvantis.com/login?next=https://FINANCE.orvantis.com:8443/x?y#z",
       "finance.orvantis.com"},
      // The next's value need not pass the allow-list to name the host.
      {"https://chat.orvantis.com/?next=http://evil.example/", "evil.example"},
      // A next that parses is taken even when it has no host.
      {"https://chat.orvantis.com/?next=mailto:x@y", std::nullopt},
      {"https://chat.orvantis.com/?next=https://a.example/&next=https://b.example/", "a.example"},
      {"https://{tenant}.orvantis.com/?t={token}", "x.orvantis.com"},
      {"https://team.orvantis.com/os/auth/device#t={token}&n={n}", "team.orvantis.com"},
      {"http://chat.orvantis.com:8080/", "chat.orvantis.com"},
      {"mailto:x@chat.orvantis.com", std::nullopt},
      {"not a url", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(signin::home_host(c.tmpl), c.host) << c.tmpl;
}

// ---- accept ------------------------------------------------------------------------------------

TEST_F(Session, AcceptTakesTheSessionAndShowsSignedIn) {
  auto& c = make();
  // Fills the fields so that the checks after accept can tell the cleared ones (code, url, qr_svg)
  // from the kept ones (note, typed). An empty field would pass either way.
  c.set([](signin::View& v) {
    v.note = "kept note";
    v.code = "CODE";
    v.url = "https://team.orvantis.com/x";
    v.qr_svg = "<svg/>";
    v.typed = "AB-12";
  });
  // Set to true beforehand, because a reset by accept could not be seen on a flag that is already
  // false.
  modules::IDENTITY_OK = true;
  c.accept(device_, reply("tok-accept-1"));
  EXPECT_EQ(c.session_slot.get(), (signin::Session{"tok-accept-1", "2030-01-01T00:00:00Z", "Ana"}));
  // Compares the stored text exactly, key order included. The hub's "expiresAt" is stored as
  // "expires_at", so renaming or reordering a key breaks this check.
  EXPECT_EQ(store::get("session"),
            R"({"token":"tok-accept-1","expires_at":"2030-01-01T00:00:00Z","person":"Ana"})");
  auto v = c.view();
  EXPECT_EQ(v.phase, "signed_in");
  EXPECT_EQ(v.message, "You are checked in.");
  EXPECT_EQ(v.person, "Ana");
  EXPECT_EQ(v.note, "kept note");
  EXPECT_EQ(v.code, "");
  EXPECT_EQ(v.url, "");
  EXPECT_EQ(v.qr_svg, "");
  EXPECT_EQ(v.typed, "AB-12");
  EXPECT_TRUE(modules::IDENTITY_OK) << "accepting a session leaves the identity flag alone";
  // The flag is a global that the fixture does not reset, so the test puts it back itself.
  modules::IDENTITY_OK = false;
  EXPECT_TRUE(listed("tok-accept-1"));
}

TEST_F(Session, AcceptReplacesAnEarlierSession) {
  auto& c = make("qr", signin::Session{"old-token-1", "", "Old"});
  c.accept(device_, reply("new-token-1", "New"));
  EXPECT_EQ(c.session_slot.get(), (signin::Session{"new-token-1", "2030-01-01T00:00:00Z", "New"}));
  // load_session reads the stored item, so this checks that the replacement reached the store as
  // well as the slot in memory.
  EXPECT_EQ(signin::load_session()->token, "new-token-1");
}

TEST_F(Session, PersonFallsBackToTheDeviceRecord) {
  struct Case {
    // Any JSON, put in as the whole "person" value. Only a text under "name" counts, and an empty
    // text counts too: it is shown as empty and does not fall back to the device.
    json person;
    std::string shown;
  } cases[] = {
      {json::object(), "Device Person"},
      {{{"name", 42}}, "Device Person"},
      {{{"name", nullptr}}, "Device Person"},
      {"Ana", "Device Person"},
      {{{"name", ""}}, ""},
      {{{"name", "Bo"}}, "Bo"},
  };
  for (const auto& tc : cases) {
    // A new controller per case, so a name left from the case before cannot satisfy the check.
    auto& c = make();
    json r = reply("tok-person-1", std::nullopt);
    r["person"] = tc.person;
    c.accept(device_, r);
    EXPECT_EQ(c.view().person, tc.shown) << tc.person;
    EXPECT_EQ(c.session_slot.get()->person, tc.shown) << tc.person;
  }
  // The remaining case: a reply with no "person" key at all.
  auto& c = make();
  c.accept(device_, reply("tok-person-2", std::nullopt));
  EXPECT_EQ(c.view().person, "Device Person");
}

TEST_F(Session, ExpiryIsOptional) {
  auto& c = make();
  // An expiry of the wrong type becomes an empty text and the session is still taken. This reply
  // also has no person and no ownership.
  c.accept(device_, json{{"session", {{"token", "tok-expiry-1"}, {"expiresAt", 5}}}});
  EXPECT_EQ(c.session_slot.get()->expires_at, "");
}

TEST_F(Session, WithoutATokenOnlyTheOwnershipChanges) {
  // Ways of having no usable token: no session, an empty token, a number, a session that is no
  // object, and replies that are no objects themselves. None of them may throw or disturb the
  // session already held.
  const json replies[] = {
      json{{"ownership", "personal"}},
      json{{"session", {{"token", ""}}}, {"ownership", "personal"}},
      json{{"session", {{"token", 12345678}}}, {"ownership", "personal"}},
      json{{"session", "tok-not-an-object"}, {"ownership", "personal"}},
      json("personal"),
      json(nullptr),
  };
  for (const auto& r : replies) {
    auto& c = make("qr", signin::Session{"held-token-1", "", "Held"});
    // A marker that is not a real session text. Finding it unchanged afterwards shows that accept
    // neither rewrote nor removed the stored item.
    ASSERT_TRUE(store::put("session", "stored"));
    calls_.clear();
    signin::View before = c.view();
    c.accept(device_, r);
    EXPECT_EQ(c.view(), before) << r;
    EXPECT_EQ(c.session_slot.get()->token, "held-token-1") << r;
    EXPECT_EQ(store::get("session"), "stored") << r;
    // The ownership hook runs for every reply, even one that is no object; there it is called with
    // nothing. It is also the sole call expected, so neither the view nor the device hook may run.
    std::string own = r.is_object() ? "ownership personal" : "ownership (none)";
    EXPECT_EQ(calls_.get(), (std::vector<std::string>{own})) << r;
  }
}

TEST_F(Session, OwnershipThatIsNotATextIsPassedAsNothing) {
  auto& c = make();
  json r = reply("tok-owner-1");
  r["ownership"] = 3;
  c.accept(device_, r);
  // Ownership is reported before the view change, so it is the first entry. A wrong type there
  // does not stop the session from being accepted.
  EXPECT_EQ(calls_.get().front(), "ownership (none)");
  EXPECT_TRUE(c.signed_in());
}

TEST_F(Session, SecretsFromEightBytesListedOnceNewest64Kept) {
  auto& c = make();
  // Seven bytes, one below the limit. The token still signs the person in; it is just not put on
  // the redaction list.
  c.accept(device_, reply("seven77"));
  EXPECT_TRUE(c.signed_in());
  EXPECT_FALSE(listed("seven77"));

  c.accept(device_, reply("eight888"));
  EXPECT_TRUE(listed("eight888"));
  c.accept(device_, reply("eight888"));
  auto all = logsafe::SECRETS.list();
  EXPECT_EQ(std::count(all.begin(), all.end(), "eight888"), 1);

  // Fill the list with 64 fresh entries; the 65th token pushes out the oldest of them.
  std::vector<std::string> mine;
  for (int i = 0; i < 64; ++i) {
    mine.push_back(fmt::format("filler-secret-{:02}", i));
    logsafe::add_secret(mine.back());
  }
  // The list holds at most 64 entries, so 64 new ones push out whatever earlier tests left. The
  // exact comparison gives the next steps a known order, oldest first.
  ASSERT_EQ(logsafe::SECRETS.list(), mine);
  c.accept(device_, reply("the-65th-token"));
  all = logsafe::SECRETS.list();
  EXPECT_EQ(all.size(), 64u);
  EXPECT_FALSE(listed("filler-secret-00"));
  EXPECT_EQ(all.front(), "filler-secret-01");
  EXPECT_EQ(all.back(), "the-65th-token");
  // A token listed already changes nothing, even with a full list.
  c.accept(device_, reply("filler-secret-05"));
  EXPECT_EQ(logsafe::SECRETS.list(), all);
  // The redaction itself masks the token.
  EXPECT_EQ(logsafe::redact("see the-65th-token here"), "see <redacted> here");
}

// The result tells whether an entry was added: false for a token under eight bytes, true for a new
// one, and false again when the same token is already listed.
TEST_F(Session, RestoredSessionIsRegisteredByTheSameRule) {
  EXPECT_FALSE(signin::register_session_secret({"short77", "", "A"}));
  EXPECT_FALSE(listed("short77"));
  EXPECT_TRUE(signin::register_session_secret({"restored-token-1", "", "A"}));
  EXPECT_TRUE(listed("restored-token-1"));
  EXPECT_FALSE(signin::register_session_secret({"restored-token-1", "", "A"}));
}

TEST_F(Session, AStoreFailureStillTakesTheSession) {
  // Items are files "<value>.<key>": a folder that does not exist makes every write fail.
  setenv("KOR_STORE_FILE", (dir_ / "missing" / "store").c_str(), 1);
  auto& c = make();
  testing::internal::CaptureStderr();
  c.accept(device_, reply("tok-store-fails"));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("session store: "), std::string::npos) << err;
  // The failure is logged without the token, although the token is part of the text that could not
  // be written.
  EXPECT_EQ(err.find("tok-store-fails"), std::string::npos) << err;
  EXPECT_TRUE(c.signed_in());
  EXPECT_EQ(c.view().phase, "signed_in");
  // Nothing reached the store, so this session lives only in the controller's memory.
  EXPECT_FALSE(signin::load_session());
}

TEST_F(Session, WithoutTheShellChatOpensOnceAndHooksRunInOrder) {
  cfg_.shell = false;
  // The opened link takes its tenant from the stored device, not from the one passed to accept, so
  // the device has to be stored first.
  ASSERT_TRUE(hub::put_device(device_));
  auto& c = make();
  c.accept(device_, reply("tok-chat-1"));
  // The order is fixed here, so the list is not sorted: ownership, view, the opened link, then the
  // device. The link ends in a random nonce, which is why just its beginning is compared.
  auto seen = calls_.get();
  ASSERT_EQ(seen.size(), 4u) << ::testing::PrintToString(seen);
  EXPECT_EQ(seen[0], "ownership company");
  EXPECT_EQ(seen[1], "view signed_in");
  // The link carries the session's token and the stored device's tenant.
  EXPECT_TRUE(seen[2].starts_with("open https://chat.orvantis.com/?t=tok-chat-1&c=acme&n="))
      << seen[2];
  EXPECT_EQ(seen[3], "device known dev-1");
}

TEST_F(Session, WithTheShellNoAppOpens) {
  // The device is stored and the Chat app is configured, which leaves the shell setting as the one
  // thing that keeps the link from opening.
  ASSERT_TRUE(hub::put_device(device_));
  auto& c = make();
  c.accept(device_, reply("tok-shell-1"));
  EXPECT_EQ(calls_.get(), (std::vector<std::string>{"ownership company", "view signed_in",
                                                    "device known dev-1"}));
}

TEST_F(Session, WithoutAChatAppNothingOpens) {
  cfg_.shell = false;
  // Labels are matched exactly: neither the lower-case "chat" nor "Chat " with its trailing space
  // counts as "Chat".
  cfg_.apps = {{"chat", "https://chat.orvantis.com/"}, {"Chat ", "https://chat.orvantis.com/"}};
  ASSERT_TRUE(hub::put_device(device_));
  auto& c = make();
  c.accept(device_, reply("tok-nochat-1"));
  EXPECT_EQ(calls_.get(), (std::vector<std::string>{"ownership company", "view signed_in",
                                                    "device known dev-1"}));
}

// ---- open_app ----------------------------------------------------------------------------------

TEST_F(Session, OpenAppNeedsASessionADeviceAnAppAndAGoodLink) {
  // "Bad" is a known label whose http link the allow-list refuses. The second "Chat" would open a
  // different host, so the final check shows that the first entry is used.
  cfg_.apps = {{"Chat", "https://chat.orvantis.com/?t={token}&c={tenant}"},
               {"Bad", "http://chat.orvantis.com/?t={token}"},
               {"Chat", "https://mail.orvantis.com/"}};
  {
    auto& c = make();
    // With the device stored, the lack of a session is the only reason left for the refusal.
    ASSERT_TRUE(hub::put_device(device_));
    EXPECT_FALSE(c.open_app("Chat"));  // no session
  }
  {
    hub::forget_device();
    auto& c = make("qr", signin::Session{"tok-open-1", "", "A"});
    EXPECT_FALSE(c.open_app("Chat"));  // no device
    ASSERT_TRUE(hub::put_device(device_));
    EXPECT_FALSE(c.open_app("Mail"));
    EXPECT_FALSE(c.open_app("chat"));
    EXPECT_FALSE(c.open_app("Bad"));
    // The five refusals above must not have reached the link hook, not even with a link that was
    // later rejected.
    EXPECT_TRUE(calls_.get().empty());
    EXPECT_TRUE(c.open_app("Chat"));
    // The first entry of the label, with the device's tenant, not the settings' one.
    EXPECT_EQ(calls_.get(),
              (std::vector<std::string>{"open https://chat.orvantis.com/?t=tok-open-1&c=acme"}));
  }
}

// ---- The ends of a session ---------------------------------------------------------------------

TEST_F(Session, SignOutLocal) {
  NEED_HUB();
  hub_->on("POST", "/os/api/agent/session/end", fakehub::Reply::json(200, {{"ok", true}}));
  // Runs the same sign-out with both values of checking_out. The flag changes nothing but what
  // ON_SIGNED_OUT is told.
  for (bool checking_out : {false, true}) {
    auto& c = make("auto", signin::Session{"tok-out-1", "", "Ana"});
    ASSERT_TRUE(store::put("session", "s"));
    ASSERT_TRUE(store::put("claim", "c"));
    // Cleared first so that the check below sees sign_out_local set it.
    c.signed_out = false;
    c.checking_out = checking_out;
    c.set([](signin::View& v) {
      v.phase = "signed_in";
      v.note = "n";
      v.code = "c";
    });
    // Drops the calls made while setting up, so that exactly two are expected below. The hub's
    // records are cleared for the same reason, as the first pass leaves one behind.
    calls_.clear();
    hub_->clear_records();
    c.sign_out_local();
    EXPECT_TRUE(c.signed_out);
    EXPECT_TRUE(c.hold);
    EXPECT_FALSE(c.signed_in());
    EXPECT_FALSE(store::get("session"));
    EXPECT_FALSE(store::get("claim"));
    auto v = c.view();
    EXPECT_EQ(v.phase, "signed_out");
    EXPECT_EQ(v.message, "You are signed out of this PC.");
    EXPECT_EQ(v.note, "");
    EXPECT_EQ(v.code, "");
    // The call that ends the browser sessions is not finished when sign_out_local returns, so the
    // test waits for the hub to see it.
    ASSERT_TRUE(hub_->wait_records(1, 10s));
    auto recs = hub_->records("POST", "/os/api/agent/session/end");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].body, "{}");
    EXPECT_TRUE(recs[0].verified);
    // Waits at most 500 * 10 ms = 5 s for both hooks. They may arrive in either order, so the list
    // is sorted before it is compared.
    for (int i = 0; i < 500 && calls_.get().size() < 2; ++i) std::this_thread::sleep_for(10ms);
    auto seen = calls_.get();
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen,
              (std::vector<std::string>{checking_out ? "one door: check-out" : "one door: sign-out",
                                        "view signed_out"}));
  }
}

TEST_F(Session, SwitchUserHoldsOutsideQrMode) {
  // Unlike sign_out_local, which holds in any mode tried here, a switch leaves hold off in "qr"
  // mode.
  struct Case {
    std::string mode;
    bool hold;
  } cases[] = {{"qr", false}, {"auto", true}, {"none", true}};
  for (const auto& tc : cases) {
    auto& c = make(tc.mode, signin::Session{"tok-switch-1", "", "Ana"});
    ASSERT_TRUE(store::put("claim", "c"));
    c.signed_out = false;
    c.checking_out = true;  // a switch is never a check-out
    calls_.clear();
    c.switch_user();
    EXPECT_EQ(c.hold, tc.hold) << tc.mode;
    EXPECT_TRUE(c.signed_out);
    EXPECT_FALSE(c.signed_in());
    EXPECT_FALSE(store::get("claim"));
    EXPECT_EQ(c.view().phase, "offline");
    // The three escaped bytes are the UTF-8 form of the ellipsis character.
    EXPECT_EQ(c.view().message, "Switching user\xE2\x80\xA6");
    for (int i = 0; i < 500 && calls_.get().size() < 2; ++i) std::this_thread::sleep_for(10ms);
    auto seen = calls_.get();
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"one door: sign-out", "view offline"})) << tc.mode;
  }
}

TEST_F(Session, SignInAgainAfterSwitchUserInAutoMode) {
  auto& c = make("auto", signin::Session{"tok-again-1", "", "Ana"});
  c.switch_user();
  ASSERT_TRUE(c.hold);
  // switch_user leaves the phase at "offline". Moving it away first means that the "offline"
  // checked below has to come from sign_in_again.
  c.show("signed_out", "You are signed out of this PC.");
  c.sign_in_again();
  EXPECT_FALSE(c.hold);
  EXPECT_EQ(c.view().phase, "offline");
  EXPECT_EQ(c.view().message, "Signing in\xE2\x80\xA6");
}

TEST_F(Session, EndBrowserSessionsLogsEachOutcome) {
  NEED_HUB();
  auto& c = make();
  struct Case {
    // Served once, so each pass gets its own answer. An error of 500 is logged with its status and
    // text, while a revoked device is logged by that word alone.
    fakehub::Reply reply;
    std::string line;
  } cases[] = {
      {fakehub::Reply::json(200, {{"ended", 2}}), "browser sessions: ended at the hub\n"},
      {fakehub::Reply::json(500, {{"error", "busy"}}),
       "browser sessions: end call answered http 500: busy\n"},
      {fakehub::Reply::json(401, {{"error", "revoked"}}),
       "browser sessions: end call answered revoked\n"},
  };
  for (const auto& tc : cases) {
    hub_->once("POST", "/os/api/agent/session/end", tc.reply);
    testing::internal::CaptureStderr();
    rt::block_on(c.end_browser_sessions());
    // Compares everything written to stderr, so one further log line from the call would fail the
    // test.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), tc.line);
  }
  // Three cases and three requests: a failed end call is not tried again.
  EXPECT_EQ(hub_->records("POST", "/os/api/agent/session/end").size(), 3u);
}

TEST_F(Session, EndBrowserSessionsGivesUpAfterItsLimit) {
  NEED_HUB();
  fakehub::Reply slow = fakehub::Reply::json(200, {{"ok", true}});
  // Far longer than the 200 ms limit given below, and also longer than the 1200 ms bound, so a
  // call that waited for the answer would fail the test. The bound leaves a second for slow
  // machines.
  slow.delay = 1500ms;
  hub_->on("POST", "/os/api/agent/session/end", slow);
  testing::internal::CaptureStderr();
  auto t0 = std::chrono::steady_clock::now();
  rt::block_on(signin::Ctl::end_browser_sessions(200ms));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "browser sessions: end call timed out\n");
  EXPECT_LT(took, 1200ms);
  EXPECT_GE(took, 200ms);
}

TEST_F(Session, EndBrowserSessionsWithoutADeviceAsksNothing) {
  testing::internal::CaptureStderr();
  // Having no device is an ordinary case here: the call returns without a log line, not even the
  // one for a time-out.
  rt::block_on(signin::Ctl::end_browser_sessions(200ms));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// ---- check_out ---------------------------------------------------------------------------------

TEST_F(Session, CheckOutWithoutADeviceFailsAndChangesNothing) {
  auto& c = make("auto", signin::Session{"tok-co-1", "", "Ana"});
  auto r = rt::block_on(c.check_out());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "not enrolled");
  EXPECT_TRUE(c.signed_in());
  // No hook ran, so the failure comes before any part of the sign-out has begun.
  EXPECT_TRUE(calls_.get().empty());
}

TEST_F(Session, CheckOutPostsTheMonitorEventAndSignsOutAsACheckOut) {
  NEED_HUB();
  // An answer of 202 with a null body counts as success; no "ok" field is needed.
  hub_->on("POST", "/os/api/monitor/events", fakehub::Reply::json(202, nullptr));
  auto& c = make("qr", signin::Session{"tok-co-2", "", "Ana"});
  c.show("signed_in", "You are checked in.");
  calls_.clear();
  auto r = rt::block_on(c.check_out());
  ASSERT_TRUE(r) << r.error();
  // The flag is down again when check_out returns, although ON_SIGNED_OUT is told below that this
  // was a check-out.
  EXPECT_FALSE(c.checking_out);
  EXPECT_FALSE(c.signed_in());
  // Held even in "qr" mode, where switch_user does not hold.
  EXPECT_TRUE(c.hold);
  EXPECT_EQ(c.view().phase, "signed_out");
  auto recs = hub_->records("POST", "/os/api/monitor/events");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(recs[0].verified);
  // The id is "co-" and the time without its dashes and colons, so 2024-05-06T07:08:09Z gives
  // co-20240506T070809Z. Both sides are parsed, so the key order in the body does not matter.
  EXPECT_EQ(json::parse(recs[0].body),
            json::parse(R"({"events":[{"id":"co-20240506T070809Z","type":"check_out",)"
                        R"("at":"2024-05-06T07:08:09Z"}]})"));
  for (int i = 0; i < 500 && calls_.get().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  auto seen = calls_.get();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"one door: check-out", "view signed_out"}));
}

TEST_F(Session, CheckOutOutcomes) {
  NEED_HUB();
  struct Case {
    // Success and a revoked device both end in a sign-out. Other refusals keep the session and
    // hand back a text: the status and error for 500, the bare word for device_pending, and state
    // and reason joined by a colon for 409.
    fakehub::Reply reply;
    std::string error;  // empty: success and signed out
  } cases[] = {
      {fakehub::Reply::json(200, {{"ok", true}}), ""},
      {fakehub::Reply::json(401, {{"error", "revoked"}}), ""},
      {fakehub::Reply::json(500, {{"error", "busy"}}), "http 500: busy"},
      {fakehub::Reply::json(403, {{"error", "device_pending"}}), "device_pending"},
      {fakehub::Reply::json(409, {{"state", "closed"}, {"reason", "late"}}),
       "http 409: closed:late"},
  };
  for (const auto& tc : cases) {
    hub_->once("POST", "/os/api/monitor/events", tc.reply);
    auto& c = make("auto", signin::Session{"tok-co-3", "", "Ana"});
    c.show("signed_in", "You are checked in.");
    auto r = rt::block_on(c.check_out());
    // Turns the result into one text, with success as the empty one, to match the table.
    EXPECT_EQ(r ? std::string() : r.error(), tc.error);
    // After a failure the person must still be signed in and the view unchanged, so that the
    // check-out can be tried again.
    EXPECT_EQ(c.signed_in(), !tc.error.empty()) << tc.error;
    EXPECT_EQ(c.view().phase, tc.error.empty() ? "signed_out" : "signed_in") << tc.error;
    EXPECT_FALSE(c.checking_out);
  }
  // A hub that cannot be reached.
  hub_->on("POST", "/os/api/monitor/events", fakehub::Reply{.drop = true});
  auto& c = make("auto", signin::Session{"tok-co-4", "", "Ana"});
  auto r = rt::block_on(c.check_out());
  ASSERT_FALSE(r);
  // Only the prefix is compared, as the rest describes the particular network failure.
  EXPECT_TRUE(r.error().starts_with("network: ")) << r.error();
  EXPECT_TRUE(c.signed_in());
}

}  // namespace
