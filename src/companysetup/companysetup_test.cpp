/*
 * Checks the setup's plan, view, fact gathering, privileged batch and whole run against recorded
 * answers instead of a live Mac, hub or permission prompt. A World holds the canned answers, its
 * deps() wires them into the slots of Deps, and the slots append what was asked to vectors that
 * the tests compare afterwards. The run is a coroutine, so the tests drive it to its end with
 * block_on before they look at the results. The component keeps its state in process-wide globals
 * such as VIEW, HOLD and LAST_RENAMED, so a test has to put them back or the next one starts from
 * its leftovers.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <variant>

#include "chrome/chrome.h"
#include "companysetup/companysetup.h"
#include "elev/elev_fakes.h"
#include "pclook/pclook.h"
#include "platform/crypto/crypto.h"
#include "setup/setup.h"
#include "support/tempdir.h"

using companysetup::Facts;

// The single "chrome" step covers two facts, and its text tells which of them is open: install,
// connect or both. The last row pins that a lockmsg that is present but empty still yields a step:
// plan looks at whether the optional holds a value, and it is gather that drops an empty message
// beforehand.
TEST(Plan, StepsFollowTheFacts) {
  struct Case {
    Facts facts;
    std::vector<std::pair<std::string, std::string>> steps;  // id, text
  } cases[] = {
      {{}, {}},
      {{.rename = "MAC-042"}, {{"rename", "Name this PC MAC-042"}}},
      {{.rename = "MAC-042",
        .lockmsg = "Property of Example",
        .install_chrome = true,
        .connect_chrome = true},
       {{"rename", "Name this PC MAC-042"},
        {"lockmsg", "Show the company wallpaper and lock-screen message"},
        {"chrome", "Install Work Chrome (Google's own installer) and connect it to the company"}}},
      {{.install_chrome = true}, {{"chrome", "Install Work Chrome (Google's own installer)"}}},
      {{.connect_chrome = true}, {{"chrome", "Connect Work Chrome to the company"}}},
      {{.lockmsg = ""}, {{"lockmsg", "Show the company wallpaper and lock-screen message"}}},
  };
  for (const auto& c : cases) {
    auto got = companysetup::plan(c.facts);
    // Must be an ASSERT: the loop below indexes c.steps by the size of got, so going on after a
    // mismatch could read past the end of the expected steps.
    ASSERT_EQ(got.size(), c.steps.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].id, c.steps[i].first);
      EXPECT_EQ(got[i].text, c.steps[i].second);
      EXPECT_EQ(got[i].state, "todo");
      EXPECT_EQ(got[i].note, "");
    }
  }
}

TEST(View, DefaultUntilStored) {
  // Storing nothing is different from storing a default view, although view() answers the same for
  // both; this puts the store in its empty state whatever ran before.
  companysetup::VIEW.set(std::nullopt);
  EXPECT_EQ(companysetup::view(), companysetup::CView{});
  EXPECT_EQ(companysetup::view().phase, "idle");
  companysetup::CView offer;
  offer.phase = "offer";
  offer.pc = "mac";
  companysetup::VIEW.set(offer);
  EXPECT_EQ(companysetup::view(), offer);
  // The store outlives the test, so it is emptied again for the tests that follow.
  companysetup::VIEW.set(std::nullopt);
}

// ---- Doubles -----------------------------------------------------------------------------------

namespace {

using companysetup::Batch;
using companysetup::CView;
using companysetup::Deps;
using nlohmann::json;

constexpr const char* kMsg = "Property of Acme";
// SHA-256 of kMsg, lower-case hex.
std::string msg_sha() {
  // strlen leaves the terminating zero byte out, so the digest covers just the 16 characters of
  // the message. It is what gather compares with the state's "msg" and what a successful run
  // writes there.
  auto d = crypto::sha256({reinterpret_cast<const uint8_t*>(kMsg), std::strlen(kMsg)});
  return crypto::hex(d);
}

// What the Mac and the other components answer, and what was asked of them.
struct World {
  // The defaults describe a Mac with everything left to do: another host name, a lock message not
  // yet applied, Chrome named but neither installed nor enrolled. A test changes just the answers
  // its case is about. The slots made by deps() point back into this object, so it must outlive
  // them; the atomic member also keeps it from being copied or moved away under them.
  std::optional<std::string> local = "Janes-MacBook-Pro";  // scutil --get LocalHostName
  std::optional<std::string> look_msg = kMsg;
  json state = json::object();  // the PC-look state
  bool named = true, installed = false, enroll = true, personal = false, enrolled = false,
       written = false;
  // prepare: a package (a real file, removed when dropped), nothing, or an error.
  std::optional<std::string> prepare_error;
  // Empty by default, so a test whose run reaches prepare has to set it first, preferably inside
  // its temporary directory, because the double writes a real file there.
  std::filesystem::path package;
  // Kept as JSON instead of a string so that a case can also answer null.
  json token = "tok-0123456789";
  std::optional<hub::HubErr> token_error;
  std::optional<hub::HubErr> report_error;
  // The elevation's answer; "throw" makes the job fail.
  std::variant<int, std::string> elev = 0;
  // Started at most once per assignment: the elevation double empties the slot before it calls the
  // function.
  std::function<void()> during_elevation;  // runs inside the next elevation (a second run, say)
  std::atomic<bool> chrome_busy{false};
  // Counted down before the test for zero, so 3 clears the flag in the third sleep. With the
  // default 0 the first sleep makes it -1 and the flag is not released, which suits cases where no
  // Chrome pass is running.
  int release_chrome_after = 0;  // sleeps before a running Chrome pass ends

  // Takes in tool runs, the lock-message look, the Chrome probes and prepare. Reads and writes of
  // the PC-look state, the token check, hub calls and elevations leave no entry here, so an
  // expected list need not mention them.
  std::vector<std::string> asked;                                // every probe and tool, in order
  std::vector<std::pair<std::string, std::optional<json>>> hub;  // path, body
  std::vector<std::pair<std::string, std::string>> elevations;   // step, payload
  std::vector<std::string> logs;
  std::vector<json> written_states;
  std::vector<std::string> sleep_phases;  // the view's phase at each sleep
  std::vector<std::chrono::steady_clock::duration> sleeps;
  int chrome_passes = 0;
  // Starts as true so that a pass has to prove the flag was free; the value means something only
  // once chrome_passes is above zero.
  bool chrome_busy_at_pass = true;

  Deps deps() {
    Deps d;
    // Joins program and arguments with spaces, which lets a test compare a whole command line as
    // one string. The answer is the local host name whatever the command is, and an empty optional
    // plays a failed tool.
    d.run = [this](const std::string& program, const std::vector<std::string>& args) {
      std::string line = program;
      for (const auto& a : args) line += " " + a;
      asked.push_back(line);
      return local;
    };
    d.lock_message = [this](const json&, const std::string& person) {
      asked.push_back("look " + person);
      return look_msg;
    };
    // The component's own rule is used here, not a double, so the rows with an empty message and
    // with a line feed exercise the real check. The token rule below is wired the same way.
    d.valid_lock_message = [](std::string_view m) { return pclook::valid_lock_message(m); };
    d.read_state = [this] { return state; };
    // Records a snapshot of the whole state after each write, not just the changed key. A test can
    // therefore see the number of writes and also that no other key was touched.
    d.set_state = [this](std::string_view key, const std::string& value) -> Result<void> {
      if (!state.is_object()) state = json::object();
      state[std::string(key)] = value;
      written_states.push_back(state);
      return {};
    };
    d.chrome_named = [this](const json&) {
      asked.push_back("named");
      return named;
    };
    // Builds a slot that logs its name and then reads the flag. The inner lambda refers to the
    // World's own field, not to a copy, so a flag changed after deps() was called is still
    // honoured.
    auto probe = [this](const char* name, const bool& v) {
      return [this, name, &v] {
        asked.push_back(name);
        return v;
      };
    };
    d.chrome_installed = probe("installed", installed);
    d.chrome_enroll = probe("enroll", enroll);
    d.personal = probe("personal", personal);
    d.chrome_enrolled = probe("enrolled", enrolled);
    d.chrome_policy_written = probe("written", written);
    d.usable_token = [](std::string_view t) { return chrome::usable_token(t); };
    d.chrome_busy = &chrome_busy;
    // The coroutines behind these slots are static functions that take the World as a pointer
    // parameter. Parameters are kept in the coroutine frame, whereas the captures of a lambda
    // coroutine live in the lambda object and would be gone if that object died while the
    // coroutine was suspended.
    d.prepare_chrome = [this](std::shared_ptr<setup::Progress> p) { return prepare(this, p); };
    d.chrome_pass = [this](hub::Device, std::shared_ptr<modules::Manager>) { return pass(this); };
    d.call = [this](hub::Device, std::string path, std::optional<json> body) {
      return call(this, std::move(path), std::move(body));
    };
    // The request is recorded before anything else happens, so it counts even when the answer is
    // an error or an exception. A number is the root side's exit code, "throw" raises as a failing
    // job would, and any other text is returned as the error.
    d.elevate = [this](const std::string& step, const std::string& payload) -> Result<int> {
      elevations.emplace_back(step, payload);
      // Once, so it may start a run of its own.
      if (auto once = std::exchange(during_elevation, nullptr)) once();
      if (auto* code = std::get_if<int>(&elev)) return *code;
      const std::string& e = std::get<std::string>(elev);
      if (e == "throw") throw std::runtime_error("the pool dropped the job");
      return std::unexpected(e);
    };
    d.sleep = [this](std::chrono::steady_clock::duration t) { return sleep(this, t); };
    d.log = [this](const std::string& line) { logs.push_back(line); };
    return d;
  }

  static rt::Task<Result<std::optional<companysetup::Package>>> prepare(
      World* w, std::shared_ptr<setup::Progress> progress) {
    w->asked.push_back("prepare");
    // The row is registered before the error is considered, so a failed download leaves a "chrome"
    // row that carries the message, while a run that skips prepare leaves no row at all.
    progress->register_item("chrome", 1000);
    if (w->prepare_error) {
      progress->fail("chrome", *w->prepare_error);
      co_return std::unexpected(*w->prepare_error);
    }
    progress->state("chrome", "installing");
    elevtest::put(w->package, "xar!");
    auto path = w->package;
    // A shared_ptr made from nullptr with a deleter still owns something: the deleter runs when
    // the last copy goes. The file therefore stays for as long as a Package holds it, and its
    // disappearance shows that the run let go. The path is captured by value because the World's
    // field may change in the meantime.
    std::shared_ptr<void> hold(nullptr, [path](void*) { std::filesystem::remove(path); });
    co_return companysetup::Package{path.string(), hold};
  }
  static rt::Task<void> pass(World* w) {
    ++w->chrome_passes;
    // Samples the flag at the moment the pass starts. The run must have given it back by then,
    // since a pass takes the same flag for itself.
    w->chrome_busy_at_pass = w->chrome_busy;
    co_return;
  }
  static rt::Task<hub::CallResult> call(World* w, std::string path, std::optional<json> body) {
    w->hub.emplace_back(path, body);
    // Every other path is treated as the rename report. A bad token still comes with status 200,
    // so the run has to judge the token itself and cannot rely on the status.
    if (path == "/os/api/agent/chrome-enrollment") {
      if (w->token_error) co_return std::unexpected(*w->token_error);
      co_return hub::Reply{200, json{{"token", w->token}}};
    }
    if (w->report_error) co_return std::unexpected(*w->report_error);
    co_return hub::Reply{200, json{{"ok", true}}};
  }
  static rt::Task<void> sleep(World* w, std::chrono::steady_clock::duration t) {
    w->sleeps.push_back(t);
    // The phase is read during the sleep, which is the only moment a test can see what the window
    // shows while the run is waiting.
    w->sleep_phases.push_back(companysetup::view().phase);
    if (--w->release_chrome_after == 0) w->chrome_busy = false;
    co_return;
  }
};

json status_all() {
  return json::parse(R"({"rename":{"name":"MAC-042"},"pcLook":{"x":1},"person":{"name":"Ana"},
                         "modules":["chrome"]})");
}

void reset_flags() {
  // A leftover name in LAST_RENAMED would make gather count that name as in place and silently
  // empty the plan of a later case; a leftover BUSY would make a run end at once.
  companysetup::VIEW.set(std::nullopt);
  companysetup::LAST_RENAMED.set("");
  companysetup::BUSY = false;
  companysetup::HOLD = false;
  companysetup::DISMISSED = false;
}

}  // namespace

// ---- Gathering the facts -----------------------------------------------------------------------

TEST(Gather, FactsAndTheProbesAsked) {
  // Besides the facts, each row pins the list of questions asked. That fixes the order of the
  // probes and shows which of them are skipped once an earlier answer has settled the matter.
  struct Case {
    const char* why;
    json status;
    std::function<void(World&)> mac;
    Facts want;
    std::vector<std::string> asked;
  };
  const std::string scutil = "/usr/sbin/scutil --get LocalHostName";
  // The full chain when Chrome is named. The probes after "enroll" matter only for connecting, so
  // "personal", for example, ends the chain before "enrolled" and "written" while install_chrome
  // keeps its value.
  const std::vector<std::string> chrome_all = {"named",    "installed", "enroll",
                                               "personal", "enrolled",  "written"};
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // A name that fails the check costs no scutil call, which is why the rows with a number, a
  // space, 16 bytes or all digits list only "named". A status that is not an object must pass
  // through without an exception. Where the person's name is absent or not a text, the look is
  // asked with an empty name, seen as "look " with its trailing space.
  const Case cases[] = {
      {"nothing asked", json::object(), [](World&) {}, {}, {"named"}},
      {"not an object", json("text"), [](World&) {}, {}, {"named"}},
      {"a wanted name",
       json::parse(R"({"rename":{"name":"MAC-042"}})"),
       [](World&) {},
       {.rename = "MAC-042"},
       {scutil, "named"}},
      {"the name in place but for its case",
       json::parse(R"({"rename":{"name":"mac-042"}})"),
       [](World& w) { w.local = "MAC-042"; },
       {},
       {scutil, "named"}},
      {"the name the last run applied while scutil still has the old one",
       json::parse(R"({"rename":{"name":"MAC-042"}})"),
       [](World&) { companysetup::LAST_RENAMED.set("Mac-042"); },
       {},
       {scutil, "named"}},
      {"scutil failing counts as the empty name",
       json::parse(R"({"rename":{"name":"MAC-042"}})"),
       [](World& w) { w.local.reset(); },
       {.rename = "MAC-042"},
       {scutil, "named"}},
      {"a number", json::parse(R"({"rename":{"name":42}})"), [](World&) {}, {}, {"named"}},
      {"a space", json::parse(R"({"rename":{"name":"MAC 01"}})"), [](World&) {}, {}, {"named"}},
      {"16 bytes",
       json::parse(R"({"rename":{"name":"ABCDEFGHIJKLMNOP"}})"),
       [](World&) {},
       {},
       {"named"}},
      {"all digits", json::parse(R"({"rename":{"name":"12345"}})"), [](World&) {}, {}, {"named"}},
      {"rename not an object",
       json::parse(R"({"rename":"MAC-042"})"),
       [](World&) {},
       {},
       {"named"}},
      {"a lock message",
       json::parse(R"({"pcLook":{},"person":{"name":"Ana"}})"),
       [](World&) {},
       {.lockmsg = kMsg},
       {"look Ana", "named"}},
      {"the person's name not a text",
       json::parse(R"({"pcLook":{},"person":{"name":7}})"),
       [](World&) {},
       {.lockmsg = kMsg},
       {"look ", "named"}},
      {"the message applied already",
       json::parse(R"({"pcLook":{}})"),
       [](World& w) {
         // The additional key shows that only "msg" decides; the rest of the state has no say in
         // whether the message counts as applied.
         w.state = {{"msg", msg_sha()}, {"key", "k"}};
       },
       {},
       {"look ", "named"}},
      {"another message applied",
       json::parse(R"({"pcLook":{}})"),
       [](World& w) {
         w.state = {{"msg", std::string(64, '0')}};
       },
       {.lockmsg = kMsg},
       {"look ", "named"}},
      {"msg not a text",
       json::parse(R"({"pcLook":{}})"),
       [](World& w) {
         // A value of the wrong type must count as no match, not raise a JSON type error, so the
         // message remains to be applied.
         w.state = {{"msg", 1}};
       },
       {.lockmsg = kMsg},
       {"look ", "named"}},
      {"no look results",
       json::parse(R"({"pcLook":{}})"),
       [](World& w) { w.look_msg.reset(); },
       {},
       {"look ", "named"}},
      {"an empty message",
       json::parse(R"({"pcLook":{}})"),
       [](World& w) { w.look_msg = ""; },
       {},
       {"look ", "named"}},
      {"a message with a line feed",
       json::parse(R"({"pcLook":{}})"),
       [](World& w) { w.look_msg = "a\nb"; },
       {},
       {"look ", "named"}},
      {"pcLook null", json::parse(R"({"pcLook":null})"), [](World&) {}, {}, {"named"}},
      {"Chrome: everything to do",
       json::object(),
       [](World& w) { w.named = true; },
       {.install_chrome = true, .connect_chrome = true},
       chrome_all},
      {"Chrome not named", json::object(), [](World& w) { w.named = false; }, {}, {"named"}},
      {"Chrome installed",
       json::object(),
       [](World& w) { w.named = w.installed = true; },
       {.connect_chrome = true},
       chrome_all},
      {"no enrolment in the policy",
       json::object(),
       [](World& w) {
         w.named = true;
         // Without enrolment in the policy there is nothing to connect, so the chain stops here,
         // but installing Chrome is still wanted.
         w.enroll = false;
       },
       {.install_chrome = true},
       {"named", "installed", "enroll"}},
      {"a personal Mac",
       json::object(),
       [](World& w) { w.named = w.personal = true; },
       {.install_chrome = true},
       {"named", "installed", "enroll", "personal"}},
      {"enrolled",
       json::object(),
       [](World& w) { w.named = w.enrolled = true; },
       {.install_chrome = true},
       {"named", "installed", "enroll", "personal", "enrolled"}},
      {"a token written",
       json::object(),
       [](World& w) { w.named = w.written = true; },
       {.install_chrome = true},
       chrome_all},
      {"all three",
       status_all(),
       [](World& w) { w.named = true; },
       {.rename = "MAC-042", .lockmsg = kMsg, .install_chrome = true, .connect_chrome = true},
       with({scutil, "look Ana"}, chrome_all)},
  };
  for (const auto& c : cases) {
    // One row sets LAST_RENAMED, so the globals have to be cleared for every row and not just once
    // before the loop.
    reset_flags();
    World w;
    // Overrides the World's default of true. It has to come before c.mac, which switches it back
    // on for the rows about Chrome.
    w.named = false;  // the Chrome rows name it
    c.mac(w);
    Deps d = w.deps();
    EXPECT_EQ(companysetup::gather(c.status, d), c.want) << c.why;
    EXPECT_EQ(w.asked, c.asked) << c.why;
  }
  reset_flags();
}

// ---- The batch ---------------------------------------------------------------------------------

Batch batch_of(std::vector<std::pair<std::string, std::string>> lines) {
  Batch b;
  for (auto& [id, payload] : lines) {
    // The step is copied before id is rewritten, because the two differ for Chrome: "install"
    // becomes plan step "chrome" with root step "chrome-install". For the other lines both are the
    // same word. The rewritten id "chrome" cannot match the second test, so each line is mapped
    // once.
    std::string step = id;
    if (id == "install") step = "chrome-install", id = "chrome";
    if (id == "enroll") step = "chrome-enroll", id = "chrome";
    b.lines.push_back({id, step, payload});
  }
  return b;
}

// Bit i of the code stands for line i, and the answer lists plan steps, not lines. With rename,
// install and enroll, code 4 is bit 2, the enroll line, which reads as "chrome". With install and
// enroll alone, code 3 names both lines but "chrome" appears once.
TEST(Batch, FailedStepsByBit) {
  const struct {
    std::vector<std::string> lines;
    uint32_t code;
    std::vector<std::string> want;
  } cases[] = {
      {{"rename", "lockmsg"}, 0, {}},
      {{"rename", "lockmsg"}, 1, {"rename"}},
      {{"rename", "lockmsg"}, 2, {"lockmsg"}},
      {{"rename", "lockmsg"}, 3, {"rename", "lockmsg"}},
      {{"rename", "lockmsg"}, 32, {}},  // bit 5 of two lines names nothing
      {{"rename", "lockmsg"}, 128, {"rename", "lockmsg"}},
      {{"rename", "lockmsg"}, 130, {"lockmsg", "rename"}},  // bit 1 first, then bit 7's rest
      {{"rename", "lockmsg"}, 255, {"rename", "lockmsg"}},
      {{"install", "enroll"}, 1, {"chrome"}},
      {{"install", "enroll"}, 3, {"chrome"}},
      {{"rename", "install", "enroll"}, 4, {"chrome"}},
      {{}, 128, {}},
      {{"rename", "lockmsg", "install", "enroll", "rename", "lockmsg", "install", "enroll"},
       1u << 7,  // bit 7 names line 7 first, then the rest
       {"chrome", "rename", "lockmsg"}},
      {{"rename", "lockmsg", "install", "enroll", "rename", "lockmsg", "install", "enroll"},
       1u << 6,
       {"chrome"}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> lines;
    for (const auto& id : c.lines) lines.emplace_back(id, "x");
    EXPECT_EQ(batch_of(lines).failed_steps(c.code), c.want) << c.code;
  }
  // Bit i is taken modulo 32: line 33 answers to bit 1.
  std::vector<std::pair<std::string, std::string>> many(34, {"rename", "x"});
  many[33] = {"lockmsg", "x"};
  EXPECT_EQ(batch_of(many).failed_steps(2), (std::vector<std::string>{"rename", "lockmsg"}));
}

// A line feed separates the lines of the batch, so one inside a payload would start a false line.
// The two-line message shows it turned into byte 31, the one at its end included. A tab in a
// payload stays as it is.
TEST(Batch, Text) {
  const struct {
    std::vector<std::pair<std::string, std::string>> lines;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{{"rename", "MAC-042"}}, "rename\tMAC-042"},
      {{{"rename", "MAC-042"}, {"lockmsg", "line one\nline two\n"}},
       "rename\tMAC-042\nlockmsg\tline one\x1fline two\x1f"},
      {{{"install", "/data/elev/chrome-installer.pkg"}, {"enroll", "tok-0123456789"}},
       "chrome-install\t/data/elev/chrome-installer.pkg\nchrome-enroll\ttok-0123456789"},
      {{{"lockmsg", "tab\there"}}, "lockmsg\ttab\there"},
  };
  for (const auto& c : cases) EXPECT_EQ(batch_of(c.lines).text(), c.want);
}

TEST(Batch, FirstCharsNeverSplitsACharacter) {
  // The count is in characters and the result may be longer in bytes: two characters of the
  // third-last mixed row, "a" and a three-byte sign, make four bytes. That literal is written in
  // two pieces because a "b" right after \xac would be read as another hex digit.
  const struct {
    std::string in;
    size_t n;
    std::string want;
  } cases[] = {
      {"", 5, ""},
      {"abc", 5, "abc"},
      {"abcdef", 3, "abc"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9"},
      {"a\xe2\x82\xac"
       "b",
       2, "a\xe2\x82\xac"},
      {"\xf0\x9f\x98\x80x", 1, "\xf0\x9f\x98\x80"},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(companysetup::first_chars(c.in, c.n), c.want) << c.in;
  // Checks the two limits in use, kReportChars and kNoteChars, with a two-byte character: 200
  // characters are 400 bytes and 160 are 320. A cut by bytes would give half as much.
  std::string e200;
  for (int i = 0; i < 250; ++i) e200 += "\xc3\xa9";
  EXPECT_EQ(companysetup::first_chars(e200, 200).size(), 400u);
  EXPECT_EQ(companysetup::first_chars(e200, 160).size(), 320u);
}

// ---- The view's JSON and the page's commands ---------------------------------------------------

TEST(View, JsonInItsKeyOrder) {
  reset_flags();
  // Compared as an exact string and not as parsed JSON, because parsing would hide a changed key
  // order.
  EXPECT_EQ(
      companysetup::get_company_setup_command(),
      R"({"phase":"idle","steps":[],"next":[],"guided":[],"error":"","pc":"","needs_it":false})");
  CView v;
  v.phase = "allset";
  v.steps = {{"rename", "Name this PC MAC-042", "failed",
              "Download failed: http 500: <b>\"x\"</b></script>"}};
  v.next = {"a"};
  v.guided = {{"g", "<i>t</i>", "Go"}};
  v.error = "it's <script>alert(1)</script>";
  v.pc = "Janes-MacBook-Pro";
  v.needs_it = true;
  companysetup::VIEW.set(v);
  // Hostile texts stay texts: JSON strings as they are, for the page to put in as text.
  EXPECT_EQ(
      companysetup::get_company_setup_command(),
      R"({"phase":"allset","steps":[{"id":"rename","text":"Name this PC MAC-042","state":"failed","note":"Download failed: http 500: <b>\"x\"</b></script>"}],"next":["a"],"guided":[{"id":"g","text":"<i>t</i>","button":"Go"}],"error":"it's <script>alert(1)</script>","pc":"Janes-MacBook-Pro","needs_it":true})");
  // Parsing the output gives the note back unchanged, so the escaped quotes are the JSON form of
  // the text and nothing was added to it or lost.
  EXPECT_EQ(json::parse(companysetup::view_json(v))["steps"][0]["note"], v.steps[0].note);
  reset_flags();
}

TEST(View, NotNowKeepsTheStepsDoneEmptiesTheView) {
  reset_flags();
  CView offer;
  offer.phase = "offer";
  offer.steps = companysetup::plan({.rename = "MAC-042"});
  offer.error = "e";
  offer.pc = "Janes-MacBook-Pro";
  offer.needs_it = true;
  companysetup::VIEW.set(offer);
  companysetup::company_setup_later_command();
  CView later = offer;
  // Only the phase is changed in the expected copy, so the comparison fails if the command drops
  // the steps, the error, the host name or needs_it.
  later.phase = "idle";
  EXPECT_EQ(companysetup::view(), later);
  EXPECT_TRUE(companysetup::DISMISSED);

  // Cleared by hand after "Not now", so that the check further down can tell whether "Done" sets
  // it.
  companysetup::DISMISSED = false;
  companysetup::VIEW.set(offer);
  companysetup::company_setup_done_command();
  EXPECT_EQ(companysetup::view(), CView{});
  EXPECT_EQ(
      companysetup::get_company_setup_command(),
      R"({"phase":"idle","steps":[],"next":[],"guided":[],"error":"","pc":"","needs_it":false})");
  EXPECT_FALSE(companysetup::DISMISSED);
  // "Not now" without a stored view stores the default one, phase "idle".
  reset_flags();
  companysetup::company_setup_later_command();
  EXPECT_EQ(companysetup::view(), CView{});
  EXPECT_TRUE(companysetup::DISMISSED);
  reset_flags();
}

// ---- The run -----------------------------------------------------------------------------------

namespace {

constexpr const char* kTokenPath = "/os/api/agent/chrome-enrollment";
constexpr const char* kReportPath = "/os/api/agent/rename-result";
// Expected in two places after a declined prompt: as the view's error and, when an installer had
// been prepared, as the message of the progress row.
constexpr const char* kDeclined =
    "This Mac did not get permission, so nothing was changed. Press the button when you are "
    "ready.";
constexpr const char* kNoToken =
    "The company did not give Chrome its connection code. Try again later.";

// The doubles ignore the device they are given, so its values do not influence any result here.
const hub::Device kDevice{"dev-1", "https://acme.example", "acme", "Ana Lima", ""};

// Leaves out the step's text, which the plan test already covers, so the outcome tables state just
// what a run changes.
struct Stated {
  std::string id, state, note;
  bool operator==(const Stated&) const = default;
};
// Lets a failed comparison print its steps readably; googletest picks up the operator because it
// stands in the same namespace as the type.
std::ostream& operator<<(std::ostream& o, const Stated& s) {
  return o << s.id << "/" << s.state << "/" << s.note;
}

std::vector<Stated> stated(const CView& v) {
  std::vector<Stated> out;
  for (const auto& s : v.steps) out.push_back({s.id, s.state, s.note});
  return out;
}

std::optional<setup::Item> chrome_row(const modules::Manager& m) {
  for (const auto& item : m.progress()->view().items)
    if (item.id == "chrome") return item;
  // An empty result tells a run that never touched the progress from one whose row has an empty
  // error.
  return std::nullopt;
}

class Run : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_flags();
    // Set before the run because its end state is part of the test: a declined run has to leave it
    // standing and a finished one has to clear it.
    companysetup::HOLD = true;  // the offer stands
  }
  void TearDown() override { reset_flags(); }

  testsupport::TempDir dir_;
};

// The expected body of the rename report to the hub; failed() below is its counterpart and carries
// the same text as the step's note.
json applied() {
  return json{{"state", "applied"}};
}
json failed(const std::string& e) {
  return json{{"state", "failed"}, {"error", e}};
}

}  // namespace

// Every way a run ends, with the view, the hub's record, LAST_RENAMED, the PC-look state, the
// progress row, the Chrome pass and the flags afterwards.
TEST_F(Run, Outcomes) {
  // Has no "modules" key, which the loop below takes to mean that Chrome is not named, so the plan
  // is rename and lockmsg alone.
  const json rename_look = json::parse(R"({"rename":{"name":"MAC-042"},"pcLook":{}})");
  const json chrome = json::parse(R"({"modules":["chrome"]})");
  const json rename_chrome = json::parse(R"({"rename":{"name":"MAC-042"},"modules":["chrome"]})");
  const std::string both = "rename\tMAC-042\nlockmsg\tProperty of Acme";
  const std::string code2 = "This step did not finish (code 2).";
  const std::string code130 = "This step did not finish (code 130).";
  const std::string no_permission = "Could not ask for permission: elevation failed";
  const std::string dropped = "the elevation job failed: the pool dropped the job";
  const std::string download = "Download failed: http 500: <b>busy</b>";
  using Hub = std::vector<std::pair<std::string, std::optional<json>>>;
  // Each row states the whole result, so a side effect that should not happen shows up as well.
  // Exit 2, for example, is bit 1, the lockmsg line: the rename is still reported as applied and
  // kept in LAST_RENAMED, but the message's digest is not stored, and a later gather finds that
  // message still to do.
  const struct Case {
    const char* why;
    json status;
    std::function<void(World&)> mac;
    std::string phase;
    std::vector<Stated> steps;
    Hub hub;
    std::vector<std::string> batches;  // "PKG" stands for the package's path
    std::string renamed;
    bool msg;
    std::string row;  // the progress row "chrome": "" none, else "state: error"
    int passes;
    std::vector<std::string> logs;
  } cases[] = {
      {"exit 0",
       rename_look,
       [](World&) {},
       "allset",
       {{"rename", "done", ""}, {"lockmsg", "done", ""}},
       Hub{{kReportPath, applied()}},
       {both},
       "MAC-042",
       true,
       "",
       0,
       {}},
      {"exit 2: the second line failed",
       rename_look,
       [](World& w) { w.elev = 2; },
       "allset",
       {{"rename", "done", ""}, {"lockmsg", "failed", code2}},
       Hub{{kReportPath, applied()}},
       {both},
       "MAC-042",
       false,
       "",
       0,
       {}},
      {"exit 130: both, and the report fails",
       rename_look,
       [](World& w) {
         // 130 is 128 + 2: bit 1 names lockmsg and bit 7 adds the rest, so no step is done and
         // LAST_RENAMED stays empty. The report to the hub fails too, which costs one log line and
         // changes nothing in the view.
         w.elev = 130;
         w.report_error = hub::HubErr{hub::Network{"down"}};
       },
       "allset",
       {{"rename", "failed", code130}, {"lockmsg", "failed", code130}},
       Hub{{kReportPath, failed(code130)}},
       {both},
       "",
       false,
       "",
       0,
       {"rename-result: network: down"}},
      {"exit 1 with two Chrome lines",
       chrome,
       [](World& w) { w.elev = 1; },
       "allset",
       {{"chrome", "failed", "This step did not finish (code 1)."}},
       Hub{{kTokenPath, {}}},
       {"chrome-install\tPKG\nchrome-enroll\ttok-0123456789"},
       "",
       false,
       "failed: This step did not finish (code 1).",
       1,
       {}},
      {"Chrome installed and connected",
       chrome,
       [](World&) {},
       "allset",
       {{"chrome", "done", ""}},
       Hub{{kTokenPath, {}}},
       {"chrome-install\tPKG\nchrome-enroll\ttok-0123456789"},
       "",
       false,
       "done: ",
       1,
       {}},
      {"declined",
       rename_chrome,
       [](World& w) {
         w.enroll = false;
         w.elev = std::string("cancelled");
       },
       "offer",
       {{"rename", "todo", ""}, {"chrome", "todo", ""}},
       Hub{},
       {"rename\tMAC-042\nchrome-install\tPKG"},
       "",
       false,
       std::string("failed: ") + kDeclined,
       0,
       {}},
      {"elevation failed",
       rename_look,
       [](World& w) { w.elev = std::string("elevation failed"); },
       "allset",
       {{"rename", "failed", no_permission}, {"lockmsg", "failed", no_permission}},
       Hub{{kReportPath, failed(no_permission)}},
       {both},
       "",
       false,
       "",
       0,
       {}},
      {"the job dropped",
       rename_look,
       [](World& w) { w.elev = std::string("throw"); },
       "allset",
       {{"rename", "failed", dropped}, {"lockmsg", "failed", dropped}},
       Hub{{kReportPath, failed(dropped)}},
       {both},
       "",
       false,
       "",
       0,
       {}},
      {"the download failing: no token asked, the rename still runs",
       rename_chrome,
       [&](World& w) { w.prepare_error = download; },
       "allset",
       {{"rename", "done", ""}, {"chrome", "failed", download}},
       Hub{{kReportPath, applied()}},
       {"rename\tMAC-042"},
       "MAC-042",
       false,
       "failed: " + download,
       1,
       {}},
      {"a token with an underscore",
       rename_chrome,
       [](World& w) {
         // Chrome being installed, no package is prepared and no progress row appears. The token
         // has 14 characters, so only the underscore makes it unusable. The rename goes ahead
         // alone in the batch.
         w.installed = true;
         w.token = "tok_0123456789";
       },
       "allset",
       {{"rename", "done", ""}, {"chrome", "failed", kNoToken}},
       Hub{{kTokenPath, {}}, {kReportPath, applied()}},
       {"rename\tMAC-042"},
       "MAC-042",
       false,
       "",
       1,
       {"company setup: hub returned no usable token"}},
      {"only enrolment, its token failing: no prompt",
       chrome,
       [](World& w) {
         // Connecting is the only thing planned, so without a token the batch has no lines and the
         // person is not asked for permission. The hub's error goes to the log, while the step
         // shows the general text.
         w.installed = true;
         w.token_error = hub::HubErr{hub::Http{500, "boom"}};
       },
       "allset",
       {{"chrome", "failed", kNoToken}},
       Hub{{kTokenPath, {}}},
       {},
       "",
       false,
       "",
       1,
       {"company setup: token request: http 500: boom"}},
      {"a token of 7 characters",
       chrome,
       [](World& w) {
         // One character below the minimum of 8; the next row is one above the maximum of 64.
         w.installed = true;
         w.token = "tok-012";
       },
       "allset",
       {{"chrome", "failed", kNoToken}},
       Hub{{kTokenPath, {}}},
       {},
       "",
       false,
       "",
       1,
       {"company setup: hub returned no usable token"}},
      {"a token of 65 characters",
       chrome,
       [](World& w) {
         w.installed = true;
         w.token = std::string(65, 'a');
       },
       "allset",
       {{"chrome", "failed", kNoToken}},
       Hub{{kTokenPath, {}}},
       {},
       "",
       false,
       "",
       1,
       {"company setup: hub returned no usable token"}},
      {"no token",
       chrome,
       [](World& w) {
         w.installed = true;
         // A null token has to be handled like an unusable one, without an exception from reading
         // it as a text.
         w.token = nullptr;
       },
       "allset",
       {{"chrome", "failed", kNoToken}},
       Hub{{kTokenPath, {}}},
       {},
       "",
       false,
       "",
       1,
       {"company setup: hub returned no usable token"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Rows that succeed leave MAC-042 in LAST_RENAMED. Without the reset the next row would find
    // the rename already in place and plan nothing for it.
    reset_flags();
    companysetup::HOLD = true;
    World w;
    // The double does not read the status, so its answer is set here to agree with it. The row's
    // own changes come after, so they win over these settings.
    w.named = c.status.contains("modules");
    w.package = dir_.path / "elev/chrome-installer.pkg";
    c.mac(w);
    Deps d = w.deps();
    // A new manager for each row keeps the "chrome" progress row of one case from being found in
    // the next.
    auto manager = std::make_shared<modules::Manager>();
    rt::block_on(companysetup::run(kDevice, c.status, manager, d));

    CView v = companysetup::view();
    EXPECT_EQ(v.phase, c.phase);
    EXPECT_EQ(stated(v), c.steps);
    EXPECT_EQ(v.error, c.phase == "offer" ? kDeclined : "");
    EXPECT_EQ(w.hub, c.hub);
    std::vector<std::string> batches;
    // Taken by value, so that putting "PKG" in place of the path, which differs from one test run
    // to the next, leaves the recorded elevation untouched.
    for (auto [step, text] : w.elevations) {
      EXPECT_EQ(step, "setup-batch");
      if (auto at = text.find(w.package.string()); at != std::string::npos)
        text.replace(at, w.package.string().size(), "PKG");
      batches.push_back(text);
    }
    EXPECT_EQ(batches, c.batches);
    EXPECT_EQ(companysetup::LAST_RENAMED.get(), c.renamed);
    // The state starts empty, so one snapshot holding nothing but the digest means one write of
    // one key.
    const std::vector<json> msg_states = {json{{"msg", msg_sha()}}};
    EXPECT_EQ(w.written_states, c.msg ? msg_states : std::vector<json>{});
    auto row = chrome_row(*manager);
    EXPECT_EQ(row ? row->state + ": " + row->error : "", c.row);
    EXPECT_EQ(w.chrome_passes, c.passes);
    if (c.passes) {
      EXPECT_FALSE(w.chrome_busy_at_pass);
    }
    EXPECT_EQ(w.logs, c.logs);
    // Only the token with the underscore could match. The log may say that the token was unusable
    // but must not quote it.
    for (const auto& line : w.logs) EXPECT_EQ(line.find("tok_"), std::string::npos);
    EXPECT_FALSE(companysetup::BUSY);
    EXPECT_FALSE(w.chrome_busy);
    EXPECT_EQ(companysetup::HOLD.load(), c.phase == "offer");
    // Holds for success, failure and decline alike: the run drops its Package before it ends,
    // which removes the installer.
    EXPECT_FALSE(std::filesystem::exists(w.package));
  }
}

// An empty plan touches nothing; a run during a run ends at once; after a decline a new run
// starts.
TEST_F(Run, OneAtATime) {
  World w;
  w.named = false;
  // The Mac already has the wanted name, so gather finds nothing and the plan is empty. The run
  // then has to give BUSY back and leave both the stored view and HOLD as they were.
  w.local = "MAC-042";
  Deps d = w.deps();
  auto manager = std::make_shared<modules::Manager>();
  CView offer;
  offer.phase = "offer";
  offer.pc = "x";
  companysetup::VIEW.set(offer);
  const json status = json::parse(R"({"rename":{"name":"MAC-042"}})");
  rt::block_on(companysetup::run(kDevice, status, manager, d));
  EXPECT_EQ(companysetup::view(), offer);
  EXPECT_TRUE(companysetup::HOLD);
  EXPECT_FALSE(companysetup::BUSY);
  EXPECT_TRUE(w.elevations.empty());

  w.local = "Janes-MacBook-Pro";
  w.elev = std::string("cancelled");
  // Starts the second run at the point where the first is sure to be in flight, waiting for the
  // permission. BUSY makes it return at once, and the single recorded elevation below is the
  // proof.
  w.during_elevation = [&] {
    EXPECT_TRUE(companysetup::BUSY);
    EXPECT_EQ(companysetup::view().phase, "working");
    rt::block_on(companysetup::run(kDevice, status, manager, d));  // ends at once
  };
  rt::block_on(companysetup::run(kDevice, status, manager, d));
  EXPECT_EQ(w.elevations.size(), 1u);
  EXPECT_EQ(companysetup::view().phase, "offer");
  EXPECT_FALSE(companysetup::BUSY);

  // The recordings carry on from the declined run, so the second elevation brings the count to 2.
  // The error left by the decline must be gone once this run succeeds.
  w.elev = 0;
  rt::block_on(companysetup::run(kDevice, status, manager, d));
  EXPECT_EQ(w.elevations.size(), 2u);
  EXPECT_EQ(companysetup::view().phase, "allset");
  EXPECT_EQ(companysetup::view().error, "");
  EXPECT_EQ(companysetup::LAST_RENAMED.get(), "MAC-042");
}

// A running Chrome pass holds its flag: the run shows "working", waits on timer sleeps, takes
// the flag, and keeps it until its own pass.
TEST_F(Run, WaitsForARunningChromePass) {
  World w;
  w.package = dir_.path / "elev/chrome-installer.pkg";
  w.chrome_busy = true;
  w.release_chrome_after = 3;
  // The double cleared the flag in the third sleep, so finding it set here means that the run has
  // taken it for itself.
  w.during_elevation = [&] { EXPECT_TRUE(w.chrome_busy); };
  Deps d = w.deps();
  CView offer;
  offer.phase = "offer";
  // The offer shows steps from before the wait. The run gathers afresh once it has the flag,
  // because the pass it waited for may have changed what is left to do.
  offer.steps = companysetup::plan({.install_chrome = true});
  companysetup::VIEW.set(offer);
  auto manager = std::make_shared<modules::Manager>();
  rt::block_on(companysetup::run(kDevice, json::parse(R"({"modules":["chrome"]})"), manager, d));
  EXPECT_EQ(w.sleeps.size(), 3u);
  for (auto t : w.sleeps) EXPECT_EQ(t, std::chrono::seconds(1));
  EXPECT_EQ(w.sleep_phases, (std::vector<std::string>{"working", "working", "working"}));
  // Gathered only after the wait.
  EXPECT_EQ(w.asked.front(), "named");
  EXPECT_EQ(w.elevations.size(), 1u);
  EXPECT_EQ(companysetup::view().phase, "allset");
  EXPECT_EQ(w.chrome_passes, 1);
  EXPECT_FALSE(w.chrome_busy_at_pass);

  // The pass did it all meanwhile: the view shown before the wait comes back.
  reset_flags();
  World done;
  done.named = true;
  // Installed and enrolled leave neither Chrome fact open, so the plan made after the wait is
  // empty, although the status still names Chrome.
  done.installed = true;
  done.enrolled = true;
  done.chrome_busy = true;
  done.release_chrome_after = 1;
  Deps dd = done.deps();
  companysetup::VIEW.set(offer);
  rt::block_on(companysetup::run(kDevice, json::parse(R"({"modules":["chrome"]})"), manager, dd));
  EXPECT_EQ(done.sleep_phases, std::vector<std::string>{"working"});
  // The view was switched to "working" for the wait, so ending without work has to restore it, or
  // the window would stay in that phase.
  EXPECT_EQ(companysetup::view(), offer);
  // No pass follows an empty plan, so the run itself has to free the flag it took; otherwise later
  // Chrome passes would find it held.
  EXPECT_FALSE(done.chrome_busy);
  EXPECT_FALSE(companysetup::BUSY);
  EXPECT_TRUE(done.elevations.empty());
}
