// The PC look against the test hub over real TLS: the template download and its checks, and whole
// passes started by the status dispatcher from a status reply the hub signed for, with the real
// renderer, a fake osascript (a child process) for the wallpaper and the administrator prompt,
// and this same program as the root side behind that prompt.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "companysetup/companysetup.h"
#include "elev/elev.h"
#include "elev/elev_fakes.h"
#include "fakehub/agent.h"
#include "fakehub/fakehub.h"
#include "hub/hub.h"
#include "info/info.h"
#include "main/status.h"
#include "onedoor/onedoor.h"
#include "pclook/pclook.h"
#include "platform/crypto/crypto.h"
#include "platform/svg/png_read.h"
#include "platform/testhooks.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using elevtest::put;
using elevtest::slurp;
using svgtest::Rgba;

constexpr int64_t kNow = 1'767'139'200;
constexpr std::string_view kTemplatePath = "/look/wallpaper.svg";

// A company wallpaper as a designer would hand it over: sized for a 2880 x 1800 display, the
// office colour as a band at the bottom (north on the left, south on the right), the PC's details
// in Inter.
const std::string kTemplate = R"(<?xml version="1.0" encoding="UTF-8"?>
<svg xmlns="http://www.w3.org/2000/svg" width="2880" height="1800" viewBox="0 0 2880 1800">
  <rect width="2880" height="1800" fill="#1d2b3a"/>
  <g id="theme-north" opacity="1"><rect x="0" y="1500" width="1440" height="300" fill="#2e8b57"/></g>
  <g id="theme-south"><rect x="1440" y="1500" width="1440" height="300" fill="#d2691e"/></g>
  <text x="200" y="700" font-family="Inter" font-size="180" font-weight="700" fill="#ffffff">{{PC_NAME}}</text>
  <text x="200" y="900" font-family="Inter" font-size="96" fill="#c8d3de">{{OFFICE}}</text>
  <text x="200" y="1050" font-family="Inter" font-size="64" fill="#c8d3de">{{ASSIGNED_TO}}</text>
  <text x="200" y="1200" font-family="Inter" font-size="64" fill="#c8d3de">{{SUPPORT}}</text>
  <text x="200" y="1380" font-family="Inter" font-size="64" fill="#c8d3de">{{FLOOR}}</text>
  <image x="2400" y="100" width="300" height="300" href="file:///etc/hostname"/>
</svg>
)";

std::string sha_hex(std::string_view text) {
  return crypto::hex(crypto::sha256({reinterpret_cast<const uint8_t*>(text.data()), text.size()}));
}

class Look : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testhooks::enabled()) GTEST_SKIP() << "needs the development test seams";
    put(clock_, std::to_string(kNow));
    setenv("KOR_TEST_CLOCK", clock_.c_str(), 1);
    setenv("KOR_DATA_DIR", data_.c_str(), 1);
    setenv("KOR_TEST_ROOT", fakes_.root().c_str(), 1);
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    setenv("PATH", fakes_.bin().c_str(), 1);
    hub_.set_clock([this] { return hub_now_.load(); });
    ASSERT_TRUE(hub_.start());
    setenv("KOR_TEST_CA", hub_.ca_path().c_str(), 1);
    setenv("KOR_TEST_RESOLVE", hub_.pin().c_str(), 1);
    device_ = {"dev-1", hub_.origin(), "orvantis", "Ana Lima", hub_.add_new_device("dev-1").seed};
    serve(kTemplate);
    osascript(0, "run");
    pclook::PCLOOK_BUSY = false;
    pclook::PCLOOK_RETRY_AT = 0;
    companysetup::HOLD = false;
    info::LAST_SPECS = kNow;  // no specs upload among the requests
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    for (const char* v :
         {"KOR_TEST_CLOCK", "KOR_DATA_DIR", "KOR_TEST_ROOT", "KOR_TEST_CA", "KOR_TEST_RESOLVE"})
      unsetenv(v);
    companysetup::HOLD = false;
  }

  void serve(const std::string& body) {
    fakehub::Reply r;
    r.body = body;
    r.content_type = "image/svg+xml";
    hub_.on("GET", std::string(kTemplatePath), r);
  }

  // The fake osascript. With three arguments it plays the wallpaper script: keeps them in
  // osa/wall.N and exits with `wall`. Otherwise it is the administrator prompt: `prompt` "run"
  // runs item 1 of the script's arguments with "--elevated", item 2 and item 3 and prints the
  // exit status; any other answer is printed as it is. Each run adds a line to osa/runs.
  void osascript(int wall, const std::string& prompt) {
    put(fakes_.osa() / "wall", std::to_string(wall));
    put(fakes_.osa() / "answer", prompt);
    elevtest::script(
        fakes_.bin() / "osascript",
        fmt::format("O={}\n"
                    "echo \"$#\" >> \"$O/runs\"\n"
                    "if [ $# -eq 3 ]; then\n"
                    "  i=0; for a in \"$@\"; do i=$((i+1)); printf '%s' \"$a\" > "
                    "\"$O/wall.$i\"; done\n"
                    "  exit $(cat \"$O/wall\")\n"
                    "fi\n"
                    "if [ \"$(cat \"$O/answer\")\" = run ]; then\n"
                    "  \"$3\" --elevated \"$4\" \"$5\" > /dev/null 2> \"$O/root.err\"\n"
                    "  echo $?\n"
                    "else\n"
                    "  cat \"$O/answer\"\n"
                    "fi\n",
                    elevtest::quote(fakes_.osa())));
  }
  std::vector<std::string> runs() const {
    std::vector<std::string> out;
    std::istringstream in(slurp(fakes_.osa() / "runs"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  json pc_look(const std::string& sha = sha_hex(kTemplate)) const {
    return {{"name", "MAC-042"},
            {"lockMessage", "Property of ACME. Call 555-0100 if found."},
            {"wallpaper",
             {{"url", hub_.origin() + std::string(kTemplatePath)},
              {"sha256", sha},
              {"tokens",
               {{"OFFICE", "z\xc3\xbcrich"},
                {"OFFICE_THEME", "north"},
                {"SUPPORT", "IT & Help: 555-0100"},
                {"FLOOR", ""}}}}}};
  }
  static json status_with(json look) {
    return {{"device", {{"id", "dev-1"}, {"ownership", "company"}}},
            {"person", {{"id", "p-1"}, {"name", "Ana Lima"}}},
            {"pcLook", std::move(look)}};
  }

  // Has the hub answer its status poll with the reply, polls it signed, hands what came back to
  // the status dispatcher and waits for the pass it started. What the pass logged.
  std::string dispatch(const json& status) {
    hub_.on("GET", "/os/api/agent/status", fakehub::Reply::json(200, status));
    auto got = rt::block_on(hub::call(device_, "/os/api/agent/status"));
    EXPECT_TRUE(got);
    if (!got) return "";
    ::testing::internal::CaptureStderr();
    agent::on_status(nullptr, device_, got->value);
    for (auto until = std::chrono::steady_clock::now() + 120s;
         pclook::PCLOOK_BUSY && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(pclook::PCLOOK_BUSY);
    return ::testing::internal::GetCapturedStderr();
  }

  size_t template_gets() const { return hub_.records("GET", std::string(kTemplatePath)).size(); }
  size_t requests_but_status() const {
    size_t n = 0;
    for (const auto& r : hub_.records())
      if (r.path != "/os/api/agent/status") ++n;
    return n;
  }
  void set_clock(int64_t t) {
    put(clock_, std::to_string(t));
    hub_now_ = t;
  }
  fs::path look_dir() const { return data_ / "pclook"; }

  elevtest::Fakes fakes_;
  fs::path data_ = fakes_.dir() / "data";
  fs::path clock_ = fakes_.dir() / "clock";
  std::string old_path_;
  std::atomic<int64_t> hub_now_{kNow};
  fakehub::Hub hub_;
  hub::Device device_;
};

TEST_F(Look, AppliedOnceThenLeftAlone) {
  fs::create_directories(look_dir());
  put(look_dir() / "state.json", R"({"kept":[1,2]})");
  const json status = status_with(pc_look());
  EXPECT_EQ(dispatch(status), "");

  // One download, without any of the hub's signature headers.
  auto gets = hub_.records("GET", std::string(kTemplatePath));
  ASSERT_EQ(gets.size(), 1u);
  for (const auto& [name, value] : gets[0].headers)
    EXPECT_FALSE(std::string_view(name).starts_with("x-orvantis-")) << name;
  EXPECT_EQ(slurp(look_dir() / fmt::format("template-{}.svg", sha_hex(kTemplate))), kTemplate);

  // The wallpaper script: exactly -e, its three lines and the picture's path; then the prompt.
  EXPECT_EQ(runs(), (std::vector<std::string>{"3", "5"}));
  EXPECT_EQ(slurp(fakes_.osa() / "wall.1"), "-e");
  EXPECT_EQ(slurp(fakes_.osa() / "wall.2"),
            "on run argv\n"
            " tell application \"System Events\" to tell every desktop to set picture to (item 1 "
            "of argv)\n"
            "end run");
  EXPECT_EQ(slurp(fakes_.osa() / "wall.3"), (look_dir() / "wallpaper.png").string());
  EXPECT_FALSE(fs::exists(fakes_.osa() / "wall.4"));

  // Root wrote the login-window text.
  EXPECT_NE(fakes_.calls().find("defaults [write] [/Library/Preferences/com.apple.loginwindow] "
                                "[LoginwindowText] [-string] [Property of ACME. Call 555-0100 if "
                                "found.]"),
            std::string::npos)
      << fakes_.calls() << slurp(fakes_.osa() / "root.err");

  auto look = pclook::parse(status["pcLook"], "Ana Lima");
  ASSERT_TRUE(look);
  EXPECT_EQ(pclook::read_state(),
            (json{{"kept", {1, 2}},
                  {"key", pclook::wallpaper_key(*look)},
                  {"msg", sha_hex("Property of ACME. Call 555-0100 if found.")}}));

  const std::string svg = slurp(look_dir() / "wallpaper.svg");
  EXPECT_NE(svg.find(">IT &amp; Help: 555-0100<"), std::string::npos);
  EXPECT_NE(svg.find(">Z\xc3\x9cRICH<"), std::string::npos);
  EXPECT_NE(svg.find(">Assigned to Ana Lima<"), std::string::npos);
  EXPECT_NE(svg.find(R"(<g display="inline" id="theme-north" opacity="1">)"), std::string::npos);
  EXPECT_NE(svg.find(R"(<g display="none" id="theme-south">)"), std::string::npos);

  // The picture: north's colour where north lies, the background where south would be, the
  // name's ink in its box and none for the empty FLOOR token.
  const fs::path png = look_dir() / "wallpaper.png";
  auto pic = svgtest::read_png(png);
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->width, 2880);
  EXPECT_EQ(pic->height, 1800);
  const Rgba background{0x1d, 0x2b, 0x3a, 255};
  EXPECT_EQ(pic->at(720, 1650), (Rgba{0x2e, 0x8b, 0x57, 255}));
  EXPECT_EQ(pic->at(2160, 1650), background);
  EXPECT_GT(pic->ink(200, 540, 1600, 720, background), 20000);
  EXPECT_EQ(pic->ink(0, 1260, 2880, 1460, background), 0);
  EXPECT_EQ(pic->ink(2400, 100, 2700, 400, background), 0);  // the file: image stayed out
#ifdef KOR_ARTIFACTS
  fs::create_directories(KOR_ARTIFACTS);
  fs::copy_file(png, fs::path(KOR_ARTIFACTS) / "wallpaper.png",
                fs::copy_options::overwrite_existing);
#endif

  // The same reply again: no request, no process, nothing logged.
  hub_.clear_records();
  EXPECT_EQ(dispatch(status), "");
  EXPECT_EQ(requests_but_status(), 0u);
  EXPECT_EQ(runs().size(), 2u);

  // A lost picture is made again from the cached template, without a download; the message,
  // unchanged, is not installed again.
  fs::remove(png);
  EXPECT_EQ(dispatch(status), "");
  EXPECT_EQ(requests_but_status(), 0u);
  EXPECT_EQ(runs(), (std::vector<std::string>{"3", "5", "3"}));
  EXPECT_TRUE(fs::exists(png));
}

TEST_F(Look, FailuresLogAndPause) {
  const std::string template_sha = sha_hex(kTemplate);
  const std::string holding_display =
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64">)"
      R"(<g id="theme-north" display="inline"><rect width="9" height="9"/></g></svg>)";
  const std::string unclosed = R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64">)"
                               R"(<g id="theme-north)";
  const std::string huge = R"(<svg xmlns="http://www.w3.org/2000/svg" width="100000" height="9"/>)";
  const struct {
    std::string name;
    int wall;
    std::string prompt;
    std::string served;  // the template served, with its hash in the look
    std::string url;     // empty: the hub's template address
    std::string log;
    std::vector<std::string> runs;
    size_t gets;
  } cases[] = {
      {"wallpaper script fails",
       1,
       "run",
       kTemplate,
       "",
       "pcLook: could not set the wallpaper\n",
       {"3"},
       1},
      {"prompt cancelled",
       0,
       "-128",
       kTemplate,
       "",
       "pcLook: lock message: cancelled\n",
       {"3", "5"},
       1},
      {"prompt failed",
       0,
       "-1700",
       kTemplate,
       "",
       "pcLook: lock message: elevation failed\n",
       {"3", "5"},
       1},
      {"helper refused",
       0,
       "2",
       kTemplate,
       "",
       "pcLook: lock message helper exit 2\n",
       {"3", "5"},
       1},
      {"another host",
       0,
       "run",
       kTemplate,
       "https://cdn.orvantis.com/w.svg",
       "pcLook: template address is not on the hub\n",
       {},
       0},
      {"theme group with display",
       0,
       "run",
       holding_display,
       "",
       "pcLook: sips could not render the template\n",
       {},
       1},
      {"unclosed theme group",
       0,
       "run",
       unclosed,
       "",
       "pcLook: sips could not render the template\n",
       {},
       1},
      {"100,000 px", 0, "run", huge, "", "pcLook: sips could not render the template\n", {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_clock(kNow);
    pclook::PCLOOK_RETRY_AT = 0;
    std::error_code ec;
    fs::remove_all(look_dir(), ec);
    fs::remove(fakes_.osa() / "runs", ec);
    hub_.clear_records();
    serve(c.served);
    osascript(c.wall, c.prompt);
    json look = pc_look(sha_hex(c.served));
    if (!c.url.empty()) look["wallpaper"]["url"] = c.url;
    const json status = status_with(look);

    EXPECT_EQ(dispatch(status), c.log);
    EXPECT_EQ(runs(), c.runs);
    EXPECT_EQ(template_gets(), c.gets);
    EXPECT_EQ(pclook::PCLOOK_RETRY_AT.load(), kNow + 600);
    // Nothing before the pause ends; a pass once it has.
    set_clock(kNow + 599);
    EXPECT_EQ(dispatch(status), "");
    EXPECT_EQ(runs(), c.runs);
    EXPECT_EQ(template_gets(), c.gets);
    set_clock(kNow + 600);
    EXPECT_EQ(dispatch(status), c.log);
    EXPECT_EQ(pclook::PCLOOK_RETRY_AT.load(), kNow + 1200);
  }
  (void)template_sha;
}

TEST_F(Look, HoldKeepsTheMessageWaiting) {
  companysetup::HOLD = true;
  const json status = status_with(pc_look());
  EXPECT_EQ(dispatch(status), "");
  EXPECT_EQ(runs(), (std::vector<std::string>{"3"}));
  EXPECT_TRUE(pclook::read_state().contains("key"));
  EXPECT_FALSE(pclook::read_state().contains("msg"));
  EXPECT_EQ(pclook::PCLOOK_RETRY_AT.load(), 0);

  companysetup::HOLD = false;
  EXPECT_EQ(dispatch(status), "");
  EXPECT_EQ(runs(), (std::vector<std::string>{"3", "5"}));
  EXPECT_TRUE(pclook::read_state().contains("msg"));
  // A changed message is installed again; an empty one changes nothing.
  json changed = pc_look();
  changed["lockMessage"] = std::string(301, 'm');
  EXPECT_EQ(dispatch(status_with(changed)), "");
  EXPECT_EQ(runs(), (std::vector<std::string>{"3", "5", "5"}));
  EXPECT_EQ(pclook::read_state()["msg"], sha_hex(std::string(300, 'm')));
  changed["lockMessage"] = "";
  EXPECT_EQ(dispatch(status_with(changed)), "");
  EXPECT_EQ(runs().size(), 3u);
}

TEST_F(Look, ViewBoxOnlyTakesTheDisplaySize) {
  const std::string tmpl = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 160 100">)"
                           R"(<rect width="160" height="100" fill="#336699"/></svg>)";
  serve(tmpl);
  pclook::set_display(1440, 900);
  EXPECT_EQ(dispatch(status_with(pc_look(sha_hex(tmpl)))), "");
  auto pic = svgtest::read_png(look_dir() / "wallpaper.png");
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->width, 1440);
  EXPECT_EQ(pic->height, 900);
  EXPECT_EQ(pic->at(1439, 899), (Rgba{0x33, 0x66, 0x99, 255}));
}

// The development hub's sample look, switched on through its /dev/look link, as a newcomer
// meets it: the picture at the display's size with the PC name and office in ink, and the log
// line that says why the wallpaper was not set where no osascript exists.
TEST_F(Look, DevelopmentSample) {
  fakehub::Agent agent(hub_);
  agent.serve_dev({.demo_pad = 0, .demo_rate = 0});
  auto sw = rt::block_on(hub::call_unsigned(hub_.origin() + "/dev/look?theme=south", std::nullopt));
  (void)sw;  // a text reply, not JSON: the hub's policy is what counts
  const json extra = agent.policy().extra;
  ASSERT_TRUE(extra.contains("pcLook")) << extra.dump();
  EXPECT_EQ(extra["device"]["ownership"], "company");
  fs::remove(fakes_.bin() / "osascript");
  pclook::set_display(1920, 1200);
  json status = status_with(extra["pcLook"]);
  EXPECT_EQ(dispatch(status), "pcLook: No such file or directory\n");
  auto pic = svgtest::read_png(look_dir() / "wallpaper.png");
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->width, 1920);
  EXPECT_EQ(pic->height, 1200);
  const Rgba band = pic->at(960, 1150);
  EXPECT_EQ(band, (Rgba{0xd2, 0x69, 0x1e, 255}));  // the south office's orange
  const Rgba sky = pic->at(1900, 20);
  EXPECT_GT(pic->ink(150, 380, 1000, 520, sky), 5000);  // ORV-MAC-01
  EXPECT_GT(pic->ink(150, 540, 700, 620, sky), 1000);   // LISBON
  EXPECT_NE(slurp(look_dir() / "wallpaper.svg").find(">LISBON<"), std::string::npos);
}

// ---- The download ------------------------------------------------------------------------------

TEST_F(Look, FetchTemplate) {
  constexpr size_t kMax = 4 * 1024 * 1024;
  auto padded = [](size_t size) {
    std::string s = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"8\" height=\"8\"><!--";
    const std::string end = "--></svg>";
    s.append(size - s.size() - end.size(), 'p');
    return s + end;
  };
  const std::string exact = padded(kMax), over = padded(kMax + 1);
  const std::string not_utf8 = "<svg>\xff</svg>";
  const std::string origin = hub_.origin();
  const std::string port = std::to_string(hub_.port());
  struct Case {
    std::string name;
    std::string url;  // relative to the hub's origin when it begins with "/"
    fakehub::Reply reply;
    std::string sha;   // empty: the served body's
    std::string want;  // the error, or "" for the body
  };
  fakehub::Reply declared5g;
  declared5g.declare_only = 5'000'000'000ULL;
  fakehub::Reply endless;
  endless.body = std::string(6 * kMax / 4, '<');
  endless.unsized = true;
  auto body = [](std::string b) {
    fakehub::Reply r;
    r.body = std::move(b);
    r.content_type = "image/svg+xml";
    return r;
  };
  fakehub::Reply missing = body("gone");
  missing.status = 404;
  fakehub::Reply broken = body("oops");
  broken.status = 500;
  const std::vector<Case> cases = {
      {"svg", "/t.svg", body(kTemplate), "", ""},
      {"xml after white space", "/t.svg", body("\n\t <?xml version=\"1.0\"?><svg/>"), "", ""},
      {"utf-8", "/t.svg", body("<svg><text>Z\xc3\x9cRICH \xe2\x82\xac</text></svg>"), "", ""},
      {"exactly 4 MiB", "/t.svg", body(exact), "", ""},
      {"4 MiB and a byte", "/t.svg", body(over), "", "template too large"},
      {"5 GB announced", "/t.svg", declared5g, sha_hex("x"), "template too large"},
      {"endless", "/t.svg", endless, sha_hex("x"), "template too large"},
      {"redirect", "/t.svg", fakehub::Reply::redirect(origin + "/u.svg"), sha_hex("x"),
       "template http 302"},
      {"404", "/t.svg", missing, sha_hex("x"), "template http 404"},
      {"500", "/t.svg", broken, sha_hex("x"), "template http 500"},
      {"hash", "/t.svg", body(kTemplate), sha_hex("other"), "template sha256 does not match"},
      {"not text", "/t.svg", body(not_utf8), "", "template is not text"},
      {"html", "/t.svg", body("<html><svg/></html>"), "", "template is not an SVG"},
      {"empty", "/t.svg", body(""), "", "template is not an SVG"},
      {"another host", "https://cdn.orvantis.com:" + port + "/t.svg", body(kTemplate), "",
       "template address is not on the hub"},
      {"another port", "https://team.orvantis.com:1/t.svg", body(kTemplate), "",
       "template address is not on the hub"},
      {"default port", "https://team.orvantis.com/t.svg", body(kTemplate), "",
       "template address is not on the hub"},
      {"http", "http://team.orvantis.com:" + port + "/t.svg", body(kTemplate), "",
       "template address is not on the hub"},
      {"user", "https://u@team.orvantis.com:" + port + "/t.svg", body(kTemplate), "",
       "template address is not on the hub"},
      {"user and password", "https://u:p@team.orvantis.com:" + port + "/t.svg", body(kTemplate), "",
       "template address is not on the hub"},
      {"not an address", "team.orvantis.com/t.svg", body(kTemplate), "",
       "template address is not on the hub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(look_dir(), ec);
    hub_.clear_records();
    hub_.on("GET", "/t.svg", c.reply);
    pclook::Look look{.name = "MAC-042",
                      .url = c.url.starts_with("/") ? origin + c.url : c.url,
                      .sha256 = c.sha.empty() ? sha_hex(c.reply.body) : c.sha};
    auto got = pclook::fetch_template(device_, look);
    const fs::path cached = look_dir() / fmt::format("template-{}.svg", look.sha256);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.reply.body);
      EXPECT_EQ(slurp(cached), c.reply.body);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.want);
      EXPECT_FALSE(fs::exists(cached));
    }
    const bool on_hub = c.want != "template address is not on the hub";
    EXPECT_EQ(hub_.records().size(), on_hub ? 1u : 0u);
    for (const auto& r : hub_.records())
      for (const auto& [name, value] : r.headers)
        EXPECT_FALSE(std::string_view(name).starts_with("x-orvantis-")) << name;
  }
}

TEST_F(Look, CachedTemplate) {
  pclook::Look look{.name = "MAC-042",
                    .url = hub_.origin() + std::string(kTemplatePath),
                    .sha256 = sha_hex(kTemplate)};
  ASSERT_TRUE(pclook::fetch_template(device_, look));
  ASSERT_EQ(template_gets(), 1u);
  // A hit: no request, even with the hub's copy gone.
  hub_.clear_records();
  hub_.on("GET", std::string(kTemplatePath), fakehub::Reply::json(404, {}));
  auto hit = pclook::fetch_template(device_, look);
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit, kTemplate);
  EXPECT_EQ(hub_.records().size(), 0u);
  // A tampered copy is downloaded again and replaced.
  const fs::path cached = look_dir() / fmt::format("template-{}.svg", look.sha256);
  put(cached, kTemplate + "<!-- changed -->");
  serve(kTemplate);
  auto again = pclook::fetch_template(device_, look);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, kTemplate);
  EXPECT_EQ(template_gets(), 1u);
  EXPECT_EQ(slurp(cached), kTemplate);
}

}  // namespace

int main(int argc, char** argv) {
  // The root side, as the fake administrator prompt runs it.
  if (argc == 4 && std::string_view(argv[1]) == "--elevated")
    return elev::run_helper(argv[2], argv[3]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
