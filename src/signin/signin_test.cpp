/*
 * Drives the sign-in controller through its public calls and checks what is left behind: the view
 * and its JSON text, the flags and slots, the stored entries and the number of view-change
 * notifications. The fixture gives each test its own temporary folder and resets the process-wide
 * slots and identity flag; its make() then builds a controller wired to a recorder that reads the
 * view back from a second thread. Tests put the view, store or flags into a known state, run one
 * operation and compare the result, often from a table of cases. The threaded tests also pin down
 * which lock is held while a callback runs, so their waits, their captured locals and the order of
 * their clean-up matter.
 */
#include "signin/signin.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hub/device.h"
#include "modules/modules.h"
#include "store/store.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

// The three escaped bytes are the UTF-8 form of the single ellipsis character U+2026, not three
// full stops; the message comparisons are byte for byte.
const std::string kEllipsisSigningIn = "Signing in\xE2\x80\xA6";

// Counts the view-change hook's calls. On every call it reads the view from another thread: if
// the caller still held the view lock, that read would block and the call is counted as blocked.
struct Recorder {
  signin::Ctl* ctl = nullptr;
  std::atomic<int> calls{0};
  std::atomic<int> blocked{0};
  std::mutex mu;
  std::vector<std::string> seen;         // the view text each call saw
  // Declared last, so it is destroyed first: the destructor of a future from std::async waits for
  // its thread, and those threads still use this object's ctl pointer.
  std::list<std::future<void>> pending;  // kept alive so a blocked read never blocks the hook

  void operator()() {
    ++calls;
    // Shared between the hook and the reader, because after a timeout the hook returns while the
    // reader may still be waiting to set the value.
    auto read = std::make_shared<std::promise<std::string>>();
    auto got = read->get_future();
    // A failed read also ends up counted as blocked: value() throws before the promise is set, the
    // exception is kept in the future, and the wait below runs into its limit.
    std::future<void> reader = std::async(std::launch::async, [this, read] {
      read->set_value(signin::get_view_command(*ctl).value());
    });
    if (got.wait_for(2s) != std::future_status::ready) {
      ++blocked;
    } else {
      std::string text = got.get();
      // The lock is free, so reading on this very thread must not deadlock either.
      (void)ctl->view();
      std::lock_guard lock(mu);
      seen.push_back(std::move(text));
    }
    // The lock taken in the else branch has been released by now; std::mutex is not recursive, so
    // nesting the two would hang.
    std::lock_guard lock(mu);
    pending.push_back(std::move(reader));
  }
};

// Builds the expected text by hand instead of through the JSON library, so that key order, spacing
// and renamed keys are checked too. person and mode are pasted in as they are, so a caller must
// pass them already escaped for JSON.
std::string fresh_json(std::string_view person, std::string_view mode) {
  return std::string(R"({"pair_number":"","asked":"","note":"","phase":"offline","message":"",)") +
         R"("code":"","url":"","qr_svg":"","person":")" + std::string(person) +
         R"(","expires_at":"","version":"0.2.17","mode":")" + std::string(mode) +
         R"(","update":"","short":"","head":"","monitor":false,"monitor_who":"",)" +
         R"("monitor_off":false,"typed":"","can_start_monitor":false,"gate_failed":false,)" +
         R"("gate_busy":false,"gate_known":false,"gate_wait":false,"gate_note":"",)" +
         R"("gate_reason":"","gate_ask_note":"","monitor_msg":"","modules":[]})";
}

// A view whose every field differs from anything an operation writes.
signin::View busy_view() {
  signin::View v;
  for (std::string* s :
       {&v.pair_number, &v.asked,         &v.note,       &v.phase,       &v.message, &v.code,
        &v.url,         &v.qr_svg,        &v.person,     &v.expires_at,  &v.version, &v.mode,
        &v.update,      &v.short_code,    &v.head,       &v.monitor_who, &v.typed,   &v.gate_note,
        &v.gate_reason, &v.gate_ask_note, &v.monitor_msg}) {
    *s = "was";
  }
  // As the flags start out true, an operation that writes true to one of them leaves no trace in
  // changed(). Cases built on this view can therefore prove only writes of false;
  // can_start_monitor becoming true is covered by the gate test's own table.
  for (bool* b : {&v.monitor, &v.monitor_off, &v.can_start_monitor, &v.gate_failed, &v.gate_busy,
                  &v.gate_known, &v.gate_wait}) {
    *b = true;
  }
  v.modules = {"Monitor"};
  return v;
}

// The keys whose values differ, with their new values, in view order.
ordered_json changed(const signin::View& before, const signin::View& after) {
  // Works on the JSON form, so the result uses the JSON key names, such as "short" for short_code,
  // and follows the key order of the view.
  ordered_json a = signin::view_json(before), b = signin::view_json(after),
               out = ordered_json::object();
  for (auto& [k, v] : b.items()) {
    if (a[k] != v) out[k] = v;
  }
  return out;
}

// Shared setup for nearly all tests here. The controller reads process-wide state (environment,
// callback slots, identity flag), so SetUp puts all of it back to a fixed start and tests cannot
// lean on what an earlier one left. Such tests must not run side by side in one process.
class SigninTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in the buffer itself, which is why the path is kept in
    // a mutable string and copied to dir_ only after the call succeeded.
    std::string tmpl = (std::filesystem::temp_directory_path() / "signin-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // Both paths are redirected before the first hub or store call of the test, so forget_device()
    // below already has the temporary folder set as its place to work on.
    setenv("KOR_STORE_FILE", (dir_ / "store").c_str(), 1);
    setenv("KOR_DATA_DIR", (dir_ / "data").c_str(), 1);
    hub::forget_device();
    signin::ON_SIGNED_OUT.set(std::nullopt);
    signin::ON_REVOKED.set(std::nullopt);
    signin::PERSON_ID.set(std::nullopt);
    // Starts granted, so a test that expects a withdrawal sees a real change from true to false
    // without calling grant_identity() first.
    modules::IDENTITY_OK = true;
    cfg_.hub_origin = "https://team.orvantis.com";
    cfg_.tenant = "acme";
    cfg_.apps = {{"Chat", "https://chat.orvantis.com/?t={token}"}};
    cfg_.shell = true;
  }
  void TearDown() override {
    modules::IDENTITY_OK = false;
    // The recorder has to go before the controller. Destroying it waits for its reader threads,
    // and those call into the controller; the member order alone would destroy ctl_ first.
    rec_.reset();
    ctl_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Replaces the controller and the recorder, so a reference from an earlier make() is dead and
  // the call count starts at 0 again. Loops over case tables rely on this for a fresh start per
  // case. The old recorder is replaced first, which waits for its readers while the old controller
  // still exists.
  signin::Ctl& make(std::optional<signin::Session> session = std::nullopt,
                    std::string mode = "qr") {
    rec_ = std::make_unique<Recorder>();
    signin::Hooks hooks;
    Recorder* r = rec_.get();
    hooks.on_view_change = [r] { (*r)(); };
    ctl_ = std::make_unique<signin::Ctl>(std::move(hooks), cfg_, std::move(session), "0.2.17",
                                         "offline", std::move(mode));
    // Possible only after construction, since the recorder needs the controller's address and the
    // controller needs the hook. It works because construction sends no notification, which the
    // first test checks.
    rec_->ctl = ctl_.get();
    return *ctl_;
  }

  // The modules' identity flag, set again before a step whose withdrawal is checked.
  static void grant_identity() { modules::IDENTITY_OK = true; }
  static bool withdrawn() { return !modules::IDENTITY_OK; }

  std::filesystem::path dir_;
  settings::Settings cfg_;
  std::unique_ptr<Recorder> rec_;
  std::unique_ptr<signin::Ctl> ctl_;
};

// ---- Construction and the view's JSON ----------------------------------------------------------

TEST_F(SigninTest, FreshViewJsonByteForByte) {
  auto& c = make();
  EXPECT_EQ(signin::get_view_command(c).value(), fresh_json("", "qr"));
  EXPECT_EQ(rec_->calls, 0);
}

// Each state is asked for twice and compared with a newly built text, so an answer kept from
// before a change, or one that differs on the second call, is caught. Some steps go through show()
// and set(), others write to view_slot directly, where no notification is sent that could mark an
// older answer as outdated.
TEST_F(SigninTest, GetViewFollowsEveryChangeOfTheView) {
  auto& c = make();
  const std::string fresh = signin::get_view_command(c).value();
  // Each step changes the view through a different path; an answer is always the current view's
  // text, also when the view comes back to one answered before.
  const std::vector<std::pair<const char*, std::function<void()>>> steps = {
      {"show", [&] { c.show(signin::kNotEnrolled, "Welcome"); }},
      {"qr",
       [&] {
         c.set(signin::checkin_qr_shown("483920", "K7Q2", "https://team.orvantis.com/c/1", "x"));
       }},
      {"one field", [&] { c.view_slot.with([](signin::View& v) { v.typed = "K7Q3"; }); }},
      {"a module", [&] { c.view_slot.with([](signin::View& v) { v.modules.push_back("Sync"); }); }},
      {"back to fresh", [&] { c.view_slot.set(signin::View{.version = "0.2.17", .mode = "qr"}); }},
  };
  for (const auto& [name, step] : steps) {
    step();
    auto first = signin::get_view_command(c);
    auto again = signin::get_view_command(c);
    ASSERT_TRUE(first && again) << name;
    EXPECT_EQ(*first, signin::view_text(c.view())) << name;
    EXPECT_EQ(*again, *first) << name;
  }
  EXPECT_EQ(signin::get_view_command(c).value(), fresh);
}

TEST_F(SigninTest, FreshViewShowsTheRestoredSessionAndMode) {
  // The name contains quotation marks to prove that it is escaped on the way into the JSON; the
  // expected text therefore carries the backslashes already.
  auto& c = make(signin::Session{"tok-12345678", "2030-01-01T00:00:00Z", "Ana \"A\" Lee"}, "auto");
  EXPECT_EQ(signin::get_view_command(c).value(), fresh_json(R"(Ana \"A\" Lee)", "auto"));
  EXPECT_TRUE(c.signed_in());
  EXPECT_EQ(c.mode(), "auto");
}

// Pins the starting state that the pairing tests count from: signed out, pairing wanted,
// generation 0, no failures and no retry time, while nothing is on hold.
TEST_F(SigninTest, ConstructionCopiesSettingsAndStartsTheFlags) {
  auto& c = make();
  EXPECT_EQ(c.apps, cfg_.apps);
  EXPECT_EQ(c.hub_origin, "https://team.orvantis.com");
  EXPECT_EQ(c.tenant, "acme");
  EXPECT_TRUE(c.shell);
  EXPECT_FALSE(c.hold);
  EXPECT_TRUE(c.signed_out);
  EXPECT_FALSE(c.checking_out);
  EXPECT_TRUE(c.pair_wanted);
  EXPECT_EQ(c.pair_gen, 0u);
  EXPECT_EQ(c.pair_failures, 0u);
  EXPECT_FALSE(c.signed_in());
  EXPECT_FALSE(c.gate_active());
  EXPECT_FALSE(c.gate_wait_start.get());
  EXPECT_FALSE(c.pair_retry_at.get());
  EXPECT_FALSE(c.pairing.get());
}

TEST_F(SigninTest, ViewTextEscapesEveryText) {
  signin::View v;
  v.message = "a\"b\\c\nd\te\x01 caf\xC3\xA9";
  // 0xFF can never occur in valid UTF-8. It is expected to come out as the replacement character
  // U+FFFD, whose bytes are EF BF BD, rather than making the conversion fail.
  v.note = "bad \xFF byte";
  v.modules = {"Monitor", "Vault \"2\""};
  v.monitor = true;
  std::string t = signin::view_text(v);
  EXPECT_NE(t.find(R"("message":"a\"b\\c\nd\te\u0001 caf)"
                   "\xC3\xA9"
                   R"(")"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("\"note\":\"bad \xEF\xBF\xBD byte\""), std::string::npos) << t;
  EXPECT_NE(t.find(R"("monitor":true,)"), std::string::npos);
  EXPECT_NE(t.find(R"("modules":["Monitor","Vault \"2\""]})"), std::string::npos);
  // 21 texts, 7 flags and the module list make 29 keys. A new view field breaks this count, which
  // is the moment to extend fresh_json() and busy_view() as well.
  EXPECT_EQ(signin::view_json(v).size(), 29u);
}

// ---- Check-in mode file ------------------------------------------------------------------------

TEST_F(SigninTest, ModeFileIsInTheDataFolder) {
  EXPECT_EQ(signin::mode_file(), dir_ / "data" / "checkin-mode");
}

TEST_F(SigninTest, ModeFileReading) {
  struct Case {
    std::optional<std::string> content;  // nothing: no file
    std::string mode;
  };
  // Surrounding white space is dropped and the rest must match a known mode exactly, including
  // case; otherwise the answer is "qr". So "  auto \n" gives "auto", while "AUTO" and "auto none"
  // give "qr". The entry built with length 5 keeps its NUL byte, which is not white space to be
  // trimmed, so it does not count as "auto".
  const Case cases[] = {
      {"auto", "auto"},       {"none", "none"},    {"qr", "qr"},   {"  auto \n", "auto"},
      {"\tnone\r\n", "none"}, {"AUTO", "qr"},      {"Auto", "qr"}, {"", "qr"},
      {"automatic", "qr"},    {"auto none", "qr"}, {"\n\n", "qr"}, {std::string("auto\0", 5), "qr"},
      {std::nullopt, "qr"},
  };
  std::filesystem::create_directories(dir_ / "data");
  for (const auto& c : cases) {
    std::filesystem::remove(signin::mode_file());
    // The stream is a temporary that closes at the end of this statement, so the content is on
    // file before read_mode() opens it. Binary mode keeps the "\r\n" case as written.
    if (c.content) std::ofstream(signin::mode_file(), std::ios::binary) << *c.content;
    EXPECT_EQ(signin::read_mode(), c.mode) << (c.content ? *c.content : "(missing)");
  }
  // A folder in the file's place reads as no file.
  std::filesystem::remove(signin::mode_file());
  std::filesystem::create_directories(signin::mode_file());
  EXPECT_EQ(signin::read_mode(), "qr");
}

// ---- Named changes and screen operations -------------------------------------------------------

struct OpCase {
  std::string name;
  std::function<void(signin::Ctl&)> op;
  ordered_json fields;  // changed keys with their new values
  int hook_calls;
};

TEST_F(SigninTest, EveryChangeAndScreenSetsExactlyItsFields) {
  signin::Pairing pairing{"abc123XY", "https://team.orvantis.com/pair/abc123XY", "2030-01-01",
                          "07"};
  const std::string pair_svg = signin::qr_svg(pairing.url);
  const std::string qr_url = "https://team.orvantis.com/os/checkin/Q1";
  const std::string qr_svg = signin::qr_svg(qr_url);
  // The expected images come from the same function the controller's changes are compared with, so
  // an encoder that returned nothing would make both sides equal and empty. This check rules that
  // out.
  ASSERT_FALSE(pair_svg.empty());
  // The six keys a plain screen writes: note, phase and message get new values, and code, url and
  // qr_svg are emptied so that no earlier QR code stays on show.
  auto screen = [](std::string_view phase, std::string_view message, std::string_view note) {
    ordered_json j = ordered_json::object();
    j["note"] = note;
    j["phase"] = phase;
    j["message"] = message;
    j["code"] = "";
    j["url"] = "";
    j["qr_svg"] = "";
    return j;
  };
  auto with = [](ordered_json j, const std::string& k, ordered_json v) {
    // Re-insert in view order: build from the full key list.
    j[k] = std::move(v);
    ordered_json out = ordered_json::object();
    const ordered_json order = signin::view_json(signin::View{});
    for (auto& [key, _] : order.items()) {
      if (j.contains(key)) out[key] = j[key];
    }
    return out;
  };

  // A count of 2 belongs to operations that notify twice, such as gate_clear() and the waiting and
  // declined screens; a listener may then see an intermediate view first. start_pair and
  // start_over expect an empty object and 0 calls, since they leave the view alone.
  const std::vector<OpCase> cases = {
      {"show pending", [](signin::Ctl& c) { c.show("pending", "Hello"); },
       screen("pending", "Hello", ""), 1},
      {"show signed_out", [](signin::Ctl& c) { c.show("signed_out", "Bye"); },
       screen("signed_out", "Bye", ""), 1},
      {"pairing shown", [&](signin::Ctl& c) { c.set(signin::pairing_shown(pairing)); },
       ordered_json{{"pair_number", "07"},
                    {"phase", "pair"},
                    {"message", "Scan with ORVANTIS Team on your phone."},
                    {"code", "abc123XY"},
                    {"url", pairing.url},
                    {"qr_svg", pair_svg},
                    {"expires_at", "2030-01-01"}},
       1},
      {"check-in QR shown",
       [&](signin::Ctl& c) { c.set(signin::checkin_qr_shown("Q1", "4821", qr_url, "2030-02-02")); },
       ordered_json{{"phase", "qr"},
                    {"message", "Scan with your phone to check in."},
                    {"code", "Q1"},
                    {"url", qr_url},
                    {"qr_svg", qr_svg},
                    {"expires_at", "2030-02-02"},
                    {"typed", "4821"}},
       1},
      {"signed in by status", [](signin::Ctl& c) { c.set(signin::signed_in_by_status("Ana")); },
       ordered_json{{"phase", "signed_in"}, {"message", "You are checked in."}, {"person", "Ana"}},
       1},
      {"monitor not seen", [](signin::Ctl& c) { c.set(signin::monitor_not_seen()); },
       ordered_json{{"gate_wait", false},
                    {"gate_note",
                     "Monitor is on, but the company has not seen it yet. Try Start Monitor "
                     "again in a moment, or ask to be let in."}},
       1},
      {"gate hit left", [](signin::Ctl& c) { c.gate_hit("left", "acme", true); },
       ordered_json{{"phase", "monitor_down"},
                    {"message", "Your access has ended. Ask HR if this is a mistake."},
                    {"can_start_monitor", false},
                    {"gate_failed", false},
                    {"gate_busy", false},
                    {"gate_wait", false},
                    {"gate_note", ""},
                    {"gate_reason", "left"},
                    {"gate_ask_note", ""}},
       1},
      {"gate clear", [](signin::Ctl& c) { c.gate_clear(); },
       ordered_json{{"note", ""},
                    {"phase", "offline"},
                    {"message", kEllipsisSigningIn},
                    {"code", ""},
                    {"url", ""},
                    {"qr_svg", ""},
                    {"can_start_monitor", false},
                    {"gate_failed", false},
                    {"gate_busy", false},
                    {"gate_wait", false},
                    {"gate_note", ""},
                    {"gate_ask_note", ""}},
       2},
      {"waiting screen, nobody named", [](signin::Ctl& c) { c.waiting_screen(""); },
       with(screen("pending", "Waiting for your Head or HR to approve this PC.",
                   "You can close this window. It signs in by itself once approved."),
            "asked", ""),
       2},
      {"waiting screen, named", [](signin::Ctl& c) { c.waiting_screen("Bo Ray (Head)"); },
       with(screen("pending", "Waiting for approval from Bo Ray (Head) to register this PC.",
                   "You can close this window. It signs in by itself once approved."),
            "asked", "Bo Ray (Head)"),
       2},
      {"declined screen, expired", [](signin::Ctl& c) { c.declined_screen("expired", "Bo"); },
       screen("declined", "The approval request expired.",
              "Nothing was changed on your account. You can start again."),
       2},
      {"declined screen, named", [](signin::Ctl& c) { c.declined_screen("declined", "Bo"); },
       screen("declined", "Bo declined this PC.",
              "Nothing was changed on your account. You can start again."),
       2},
      {"declined screen, unnamed", [](signin::Ctl& c) { c.declined_screen("declined", ""); },
       screen("declined", "This PC was declined.",
              "Nothing was changed on your account. You can start again."),
       2},
      {"cancel_pair", [](signin::Ctl& c) { signin::cancel_pair_command(c); },
       screen("not_enrolled", "", ""), 1},
      {"start_pair", [](signin::Ctl& c) { signin::start_pair_command(c); }, ordered_json::object(),
       0},
      {"start_over", [](signin::Ctl& c) { signin::start_over_command(c); }, ordered_json::object(),
       0},
  };
  for (const auto& tc : cases) {
    auto& c = make();
    signin::View before = busy_view();
    // Writing to the slot directly does not notify, so the count checked below comes from the
    // operation alone.
    c.view_slot.set(before);
    tc.op(c);
    signin::View after = c.view();
    // Comparing the dumped text checks the key order along with the values, and prints both
    // objects in full when they differ.
    EXPECT_EQ(changed(before, after).dump(), tc.fields.dump()) << tc.name;
    EXPECT_EQ(rec_->calls, tc.hook_calls) << tc.name;
    EXPECT_EQ(rec_->blocked, 0) << tc.name << ": the hook ran with the view lock held";
    if (tc.hook_calls > 0) {
      std::lock_guard lock(rec_->mu);
      // seen grows only when a read finished in time, so its size matches the number of calls only
      // if no read was blocked. It must hold before back() is used.
      ASSERT_EQ(rec_->seen.size(), static_cast<size_t>(tc.hook_calls)) << tc.name;
      // The last call sees the finished change.
      EXPECT_EQ(rec_->seen.back(), signin::view_text(after)) << tc.name;
    }
  }
}

TEST_F(SigninTest, ShowWithdrawsTheIdentityOnlyForScreensWithoutAPerson) {
  // Four phases withdraw the identity flag; the other seven leave it as it was. A new phase needs
  // a row here, because deciding this wrongly either keeps the modules' identity after the person
  // is gone or takes it from someone still signed in.
  const std::map<std::string, bool> withdraws = {
      {"linked", true},        {"pending", true}, {"declined", true},   {"not_enrolled", true},
      {"offline", false},      {"pair", false},   {"signed_in", false}, {"signed_out", false},
      {"monitor_down", false}, {"qr", false},     {"blocked", false},
  };
  auto& c = make();
  for (const auto& [phase, expected] : withdraws) {
    // Needed in each round, since one withdrawing phase would otherwise leave the flag down and
    // make the next, non-withdrawing one fail.
    grant_identity();
    c.show(phase, "m");
    EXPECT_EQ(withdrawn(), expected) << phase;
    EXPECT_EQ(c.view().phase, phase);
  }
  // The named changes and the gate never touch it.
  grant_identity();
  c.set(signin::signed_in_by_status("Ana"));
  c.gate_hit("stale", "acme", true);
  c.set(signin::monitor_not_seen());
  EXPECT_FALSE(withdrawn());
}

// Two threads call show() and two call gate_hit(), while each notification starts one more reader.
// A lock held across the hook would show up as a blocked read, and a lost notification as a lower
// count: 4 threads times 25 rounds, one call each, makes 100.
TEST_F(SigninTest, HookThatReadsTheViewDoesNotDeadlockUnderLoad) {
  auto& c = make();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&c, t] {
      for (int i = 0; i < 25; ++i) {
        if (t % 2 == 0) {
          c.show("pending", "x");
        } else {
          c.gate_hit("stale", "acme", true);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(rec_->calls, 100);
  EXPECT_EQ(rec_->blocked, 0);
}

TEST_F(SigninTest, EmptyHooksAreSkipped) {
  // Built without make(), as that would install the recorder. The three calls cover a plain
  // screen, the gate and a revocation, with revoked_hit() also meeting an empty ON_REVOKED slot.
  signin::Ctl c(signin::Hooks{}, cfg_, std::nullopt, "0.2.17", "offline", "qr");
  c.show("pending", "x");
  c.gate_clear();
  c.revoked_hit();
  EXPECT_EQ(c.view().phase, "not_enrolled");
}

// ---- Work gate ---------------------------------------------------------------------------------

TEST_F(SigninTest, GateHitByReason) {
  const std::string not_running =
      "Monitor is not running on this PC. Start it, or ask your head or the Owner to let you in.";
  struct Case {
    std::string reason;
    bool startable;
    std::string message;
    bool can_start;
  };
  // "left" and "other_network" never offer the start button, even with startable set, because
  // starting Monitor would not help there. For the remaining reasons the button follows the
  // startable argument. Unknown, empty or differently cased reasons such as "Left" fall back to
  // the not-running message.
  const Case cases[] = {
      {"left", true, "Your access has ended. Ask HR if this is a mistake.", false},
      {"left", false, "Your access has ended. Ask HR if this is a mistake.", false},
      {"other_network", true,
       "This PC is not on the same network as your ORVANTIS Monitor computer.", false},
      {"permission", true,
       "ORVANTIS Monitor lost a permission (Screen Recording or Accessibility). Turn it back on, "
       "then restart Monitor.",
       true},
      {"permission", false,
       "ORVANTIS Monitor lost a permission (Screen Recording or Accessibility). Turn it back on, "
       "then restart Monitor.",
       false},
      {"no_heartbeat", true, not_running, true},
      {"no_heartbeat", false, not_running, false},
      {"stale", true, not_running, true},
      {"agent_stopped", true, not_running, true},
      {"", true, not_running, true},
      {"Left", true, not_running, true},
  };
  for (const auto& tc : cases) {
    auto& c = make(signin::Session{"tok-12345678", "", "Ana"});
    ASSERT_TRUE(store::put("session", signin::session_json({"tok-12345678", "", "Ana"})));
    // Prepares two groups of fields: those a hit must reset (the flags and both notes) and those
    // it must leave alone (note, code, url, qr_svg, gate_known). Both hold non-default values, so
    // a wrong write in either direction shows.
    signin::View v = c.view();
    v.note = "keep";
    v.code = "C";
    v.url = "U";
    v.qr_svg = "S";
    v.gate_known = true;
    v.gate_failed = v.gate_busy = v.gate_wait = true;
    v.gate_note = v.gate_ask_note = "old";
    c.view_slot.set(v);
    grant_identity();

    c.gate_hit(tc.reason, "slug-1", tc.startable);
    signin::View a = c.view();
    std::string name = tc.reason + (tc.startable ? "/startable" : "/not startable");
    EXPECT_EQ(a.phase, "monitor_down") << name;
    EXPECT_EQ(a.message, tc.message) << name;
    EXPECT_EQ(a.can_start_monitor, tc.can_start) << name;
    EXPECT_EQ(a.gate_reason, tc.reason) << name;
    EXPECT_FALSE(a.gate_failed || a.gate_busy || a.gate_wait) << name;
    EXPECT_EQ(a.gate_note, "") << name;
    EXPECT_EQ(a.gate_ask_note, "") << name;
    // The four texts joined in this order give "keep" + "C" + "U" + "S", so one comparison shows
    // that none of them was touched.
    EXPECT_EQ(a.note + a.code + a.url + a.qr_svg, "keepCUS") << name;
    EXPECT_TRUE(a.gate_known) << name;
    EXPECT_EQ(c.gate_slot.get(), (signin::GateHit{tc.reason, "slug-1"})) << name;
    EXPECT_TRUE(c.gate_active()) << name;
    EXPECT_FALSE(c.signed_in()) << name << ": the session stays";
    EXPECT_FALSE(store::get("session")) << name << ": the stored session stays";
    EXPECT_FALSE(withdrawn()) << name;
    EXPECT_EQ(rec_->calls, 1) << name;
  }
}

TEST_F(SigninTest, GateHitReplacesTheEarlierHit) {
  auto& c = make();
  c.gate_hit("stale", "one", true);
  // The slot holds one hit, not a list: the later reason and slug take the place of the earlier
  // pair as a whole.
  c.gate_hit("permission", "two", false);
  EXPECT_EQ(c.gate_slot.get(), (signin::GateHit{"permission", "two"}));
}

// The reason "checked_out" must be turned away before anything is recorded: the gate stays
// inactive, the gate phase is not shown and gate_reason stays empty.
TEST_F(SigninTest, CheckedOutAtTheGateIsTheEndOfTheShiftNotAHit) {
  auto& c = make();
  c.gate_hit("checked_out", "acme", true);
  EXPECT_FALSE(c.gate_active());
  EXPECT_NE(c.view().phase, "monitor_down");
  EXPECT_EQ(c.view().gate_reason, "");
}

// Clearing ends the hit, the wait and the hold and resets the gate's flags and notes, but keeps
// two facts: gate_reason still names the last cause and gate_known stays true. The view goes to
// the signing-in message without withdrawing the identity.
TEST_F(SigninTest, GateClearKeepsReasonAndKnownAndEndsSigningIn) {
  auto& c = make();
  c.gate_hit("no_heartbeat", "acme", true);
  c.gate_wait_start.set(std::chrono::steady_clock::now());
  c.hold = true;
  c.view_slot.with([](signin::View& v) {
    v.gate_known = true;
    v.gate_busy = v.gate_failed = v.gate_wait = true;
    v.gate_note = v.gate_ask_note = "note";
  });
  grant_identity();
  c.gate_clear();
  signin::View v = c.view();
  EXPECT_FALSE(c.gate_active());
  EXPECT_FALSE(c.gate_wait_start.get());
  EXPECT_FALSE(c.hold);
  EXPECT_EQ(v.gate_reason, "no_heartbeat");
  EXPECT_TRUE(v.gate_known);
  EXPECT_FALSE(v.can_start_monitor || v.gate_busy || v.gate_failed || v.gate_wait);
  EXPECT_EQ(v.gate_note + v.gate_ask_note, "");
  EXPECT_EQ(v.phase, "offline");
  EXPECT_EQ(v.message, kEllipsisSigningIn);
  EXPECT_FALSE(withdrawn());
}

// ---- Pairing round bookkeeping -----------------------------------------------------------------

TEST_F(SigninTest, CancelPairDropsALatePairingAnswer) {
  auto& c = make();
  signin::Pairing p{"abc123XY", "https://team.orvantis.com/pair/abc123XY", "soon", "7"};
  c.pairing.set(signin::Round{p, c.hub_origin, c.tenant});
  // An answer carries the generation it was asked under. Cancelling raises pair_gen by one, so
  // set_for_round() with the older number returns false, writes nothing and does not notify. The
  // same answer with the current number goes through, which shows that the number decides and not
  // pair_wanted.
  uint64_t round = c.pair_gen;
  signin::cancel_pair_command(c);
  EXPECT_EQ(c.pair_gen, round + 1);
  EXPECT_FALSE(c.pair_wanted);
  EXPECT_FALSE(c.pairing.get());
  // Taken after the cancel, which notifies once itself, so that the comparison below covers the
  // late answer alone.
  int calls = rec_->calls;
  EXPECT_FALSE(c.set_for_round(round, signin::pairing_shown(p)));
  EXPECT_EQ(c.view().phase, "not_enrolled");
  EXPECT_EQ(c.view().message, "");
  EXPECT_EQ(c.view().code, "");
  EXPECT_EQ(rec_->calls, calls);
  // An answer of the round now current is applied.
  EXPECT_TRUE(c.set_for_round(c.pair_gen, signin::pairing_shown(p)));
  EXPECT_EQ(c.view().phase, "pair");
  EXPECT_EQ(rec_->calls, calls + 1);
}

// Both orders must end on the cancelled screen. If the answer comes first, the cancel overwrites
// it; if the cancel comes first, the answer's round is out of date. This fails if set_for_round()
// checks the round and writes the view as two separate steps, because a cancel could slip in
// between. The 200 rounds are there to hit that narrow gap.
TEST_F(SigninTest, CancelRacingAnAnswerAlwaysWins) {
  signin::Pairing p{"abc123XY", "https://team.orvantis.com/pair/abc123XY", "soon", "7"};
  signin::Change shown = signin::pairing_shown(p);
  auto& c = make();
  for (int i = 0; i < 200; ++i) {
    c.show("pair", "");
    // Read before the thread starts; reading it inside the thread could pick up the generation
    // after the cancel, and the answer would then rightly be applied.
    uint64_t round = c.pair_gen;
    std::thread late([&] { c.set_for_round(round, shown); });
    signin::cancel_pair_command(c);
    late.join();
    ASSERT_EQ(c.view().phase, "not_enrolled") << "iteration " << i;
  }
}

// Starting pairing anew clears the failure count and the retry time, so no earlier back-off delays
// the next attempt, and drops the pairing in progress. The generation goes up as with a cancel,
// which shuts out answers from the round before. The screen stays as it is and no notification is
// sent.
TEST_F(SigninTest, StartPairRestartsPairingWithoutTouchingTheView) {
  auto& c = make();
  c.pair_failures = 3;
  c.pair_retry_at.set(std::chrono::steady_clock::now() + 60s);
  c.pair_wanted = false;
  c.pairing.set(signin::Round{signin::Pairing{"x"}, "o", "t"});
  uint64_t round = c.pair_gen;
  signin::View before = c.view();
  signin::start_pair_command(c);
  EXPECT_EQ(c.pair_failures, 0u);
  EXPECT_FALSE(c.pair_retry_at.get());
  EXPECT_EQ(c.pair_gen, round + 1);
  EXPECT_FALSE(c.pairing.get());
  EXPECT_TRUE(c.pair_wanted);
  EXPECT_EQ(c.view(), before);
  EXPECT_EQ(rec_->calls, 0);
  EXPECT_FALSE(c.set_for_round(round, signin::monitor_not_seen()));
}

// Everything that ties this PC to an earlier pairing goes: the device, the claim and the session,
// in memory as well as in the store. A second call with nothing left must still work and raise the
// generation again, hence round + 2.
TEST_F(SigninTest, StartOverForgetsDeviceClaimAndSession) {
  auto& c = make(signin::Session{"tok-12345678", "", "Ana"});
  ASSERT_TRUE(hub::put_device({"dev-1", "https://team.orvantis.com", "acme", "Ana",
                               "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}));
  ASSERT_TRUE(hub::load_device());
  ASSERT_TRUE(store::put("claim", "abc123XY"));
  ASSERT_TRUE(store::put("session", "{}"));
  c.pair_wanted = false;
  c.pair_failures = 2;
  uint64_t round = c.pair_gen;
  signin::start_over_command(c);
  EXPECT_FALSE(hub::load_device());
  EXPECT_FALSE(store::get("device"));
  EXPECT_FALSE(store::get("claim"));
  EXPECT_FALSE(store::get("session"));
  EXPECT_FALSE(c.signed_in());
  EXPECT_TRUE(c.pair_wanted);
  EXPECT_EQ(c.pair_failures, 0u);
  EXPECT_EQ(c.pair_gen, round + 1);
  // Nothing stored: still fine.
  signin::start_over_command(c);
  EXPECT_EQ(c.pair_gen, round + 2);
}

TEST_F(SigninTest, DeclinedScreenDeletesTheClaim) {
  auto& c = make();
  ASSERT_TRUE(store::put("claim", "abc123XY"));
  // Showing the declined screen has a side effect on the store: the claim is removed, whatever the
  // outcome text. Were it kept, the refused claim would outlive its own refusal.
  c.declined_screen("expired", "Bo");
  EXPECT_FALSE(store::get("claim"));
  c.declined_screen("declined", "");  // nothing left to delete
  EXPECT_EQ(c.view().message, "This PC was declined.");
}

TEST_F(SigninTest, WaitingScreenWithdrawsTheIdentityOnce) {
  auto& c = make();
  c.waiting_screen("Bo");
  EXPECT_TRUE(withdrawn());
  EXPECT_EQ(c.view().asked, "Bo");
}

// ---- Sessions ----------------------------------------------------------------------------------

TEST_F(SigninTest, SessionJsonIsCompactAndOrdered) {
  // The exact text matters: token, expires_at, person, in this order and without spaces. The quote
  // inside the token shows that values are escaped, and the round trip below covers non-ASCII
  // names.
  EXPECT_EQ(signin::session_json({"t\"k", "", "Ana"}),
            R"({"token":"t\"k","expires_at":"","person":"Ana"})");
  signin::Session s{"tok", "2030-01-01T00:00:00Z", "Jos\xC3\xA9"};
  EXPECT_EQ(signin::parse_session(signin::session_json(s)).value(), s);
}

TEST_F(SigninTest, SessionReading) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Key order is free and unknown keys are ignored, but the three known keys must each be there
  // exactly once and hold a text. Missing, null, numeric or repeated keys are refused, as are an
  // array, an empty or cut-off text and characters after the closing brace.
  const Case cases[] = {
      {R"({"person":"A","token":"t","expires_at":""})", true},
      {R"({"token":"t","expires_at":"","person":"A","extra":[1]})", true},
      {R"({"token":"t","expires_at":""})", false},
      {R"({"token":"t","expires_at":null,"person":"A"})", false},
      {R"({"token":1,"expires_at":"","person":"A"})", false},
      {R"({"token":"t","token":"u","expires_at":"","person":"A"})", false},
      {R"(["t","","A"])", false},
      {"", false},
      {"{", false},
      {R"({"token":"t","expires_at":"","person":"A"} x)", false},
  };
  for (const auto& tc : cases) {
    auto r = signin::parse_session(tc.text);
    EXPECT_EQ(r.has_value(), tc.ok) << tc.text;
    // The repeated-key case is left out, as its error text is not required to name the struct; the
    // other refusals are.
    if (!r && tc.text.find("token\":\"u") == std::string::npos) {
      EXPECT_NE(r.error().find("struct Session"), std::string::npos) << r.error();
    }
  }
  // A nested key of the same name is no repeat.
  EXPECT_TRUE(
      signin::parse_session(R"({"token":"t","x":{"token":"y"},"expires_at":"","person":"A"})"));
}

// An unreadable entry gives the same answer as no entry, so a damaged store leads to a new sign-in
// and not to an error the caller must handle.
TEST_F(SigninTest, LoadSessionFromTheStore) {
  EXPECT_FALSE(signin::load_session());
  ASSERT_TRUE(store::put("session", "not json"));
  EXPECT_FALSE(signin::load_session());
  ASSERT_TRUE(store::put("session", signin::session_json({"tok", "e", "Ana"})));
  EXPECT_EQ(signin::load_session(), (signin::Session{"tok", "e", "Ana"}));
}

// The stored text is deliberately not a valid session: dropping removes the entry without having
// to read it. No notification is sent, so a caller that wants the screen to change must do that
// itself.
TEST_F(SigninTest, DropSessionEmptiesSlotAndStore) {
  auto& c = make(signin::Session{"tok", "", "Ana"});
  ASSERT_TRUE(store::put("session", "x"));
  c.drop_session();
  EXPECT_FALSE(c.signed_in());
  EXPECT_FALSE(store::get("session"));
  EXPECT_EQ(rec_->calls, 0);
}

TEST_F(SigninTest, SignInAgain) {
  struct Case {
    std::string phase;
    bool gate;
    std::string phase_after;
    std::string message_after;
  };
  // With a gate hit, or from the signed-out screen, the view moves on to signing in. On the QR and
  // signed-in screens phase and message stay as they are, although the hold is lifted there too.
  const Case cases[] = {
      {"signed_out", false, "offline", kEllipsisSigningIn},
      {"qr", false, "qr", "m"},
      {"signed_in", false, "signed_in", "m"},
      {"monitor_down", true, "offline", kEllipsisSigningIn},
  };
  for (const auto& tc : cases) {
    auto& c = make();
    if (tc.gate) c.gate_hit("stale", "acme", true);
    // Comes after gate_hit() because that sets a phase and message of its own; this puts the row's
    // phase and the marker text "m" in place for the comparison.
    c.show(tc.phase, "m");
    c.hold = true;
    signin::sign_in_again_command(c);
    EXPECT_FALSE(c.hold) << tc.phase;
    EXPECT_FALSE(c.gate_active()) << tc.phase;
    EXPECT_EQ(c.view().phase, tc.phase_after) << tc.phase;
    EXPECT_EQ(c.view().message, tc.message_after) << tc.phase;
  }
}

TEST_F(SigninTest, RevokedHitCallsTheHookWithItsLockHeldAndForgetsTheDevice) {
  auto& c = make(signin::Session{"tok", "", "Ana"});
  ASSERT_TRUE(hub::put_device({"dev-1", "https://team.orvantis.com", "acme", "Ana",
                               "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}));
  std::atomic<int> called{0};
  std::atomic<bool> lock_held{false};
  // Lives outside the callback on purpose. The future's destructor waits for its thread, and that
  // thread waits for the slot's lock, which is held until the callback returns; a local future
  // would therefore deadlock.
  std::future<void> probe;
  signin::ON_REVOKED.set([&] {
    ++called;
    probe = std::async(std::launch::async, [] { (void)signin::ON_REVOKED.get(); });
    // ON_REVOKED.get() on another thread is expected not to come back within 100 ms, which shows
    // that the slot is locked during the call. A callback must therefore not touch its own slot.
    lock_held = probe.wait_for(100ms) == std::future_status::timeout;
  });
  c.revoked_hit();
  probe.wait();
  EXPECT_EQ(called, 1);
  EXPECT_TRUE(lock_held);
  // Withdrawn before the hook runs (and again by the welcome screen).
  EXPECT_TRUE(withdrawn());
  EXPECT_FALSE(c.signed_in());
  EXPECT_FALSE(hub::load_device());
  EXPECT_EQ(c.view().phase, "not_enrolled");
  EXPECT_EQ(c.view().message,
            "This PC was removed by the company. Open your invite link to set it up again.");
  // The callback refers to locals of this test, so it has to leave the global slot before they go
  // out of scope.
  signin::ON_REVOKED.set(std::nullopt);
}

// ---- One door ----------------------------------------------------------------------------------

TEST_F(SigninTest, OneDoorRunsTheSignOutOnItsOwnThreadOneAtATime) {
  std::mutex mu;
  std::vector<bool> got;
  std::vector<std::thread::id> threads;
  std::atomic<int> inside{0}, most{0};
  std::promise<void> two;
  std::list<std::future<void>> probes;
  std::atomic<int> lock_held{0};
  // Records how many calls overlap, whether the slot is locked meanwhile, the argument and the
  // thread. Each call stays inside for about 50 ms because its probe runs into the limit, which
  // gives a second, unserialised call time to overlap.
  signin::ON_SIGNED_OUT.set([&](bool checked_out) {
    int now = ++inside;
    int prev = most;
    // Raises the maximum without a lock. On failure compare_exchange_weak loads the current value
    // into prev, so the loop ends once this call has stored its number or a higher one is already
    // there.
    while (prev < now && !most.compare_exchange_weak(prev, now)) {
    }
    auto probe = std::async(std::launch::async, [] { (void)signin::ON_SIGNED_OUT.get(); });
    if (probe.wait_for(50ms) == std::future_status::timeout) ++lock_held;
    --inside;
    std::lock_guard lock(mu);
    // Moved to the outer list because destroying the future here would wait for a thread that
    // needs the lock held around this callback.
    probes.push_back(std::move(probe));
    got.push_back(checked_out);
    threads.push_back(std::this_thread::get_id());
    // Fulfilled exactly once, by the second call; a promise throws if it is set again. The size is
    // checked under mu, so the two calls cannot both see 2.
    if (got.size() == 2) two.set_value();
  });
  signin::Ctl::one_door(true);
  signin::Ctl::one_door(false);
  ASSERT_EQ(two.get_future().wait_for(10s), std::future_status::ready);
  // The callback takes mu under the slot's lock, so mu is let go before the slot is touched.
  std::vector<bool> sorted;
  std::vector<std::thread::id> ran_on;
  {
    std::lock_guard lock(mu);
    sorted = got;
    ran_on = threads;
  }
  EXPECT_EQ(most, 1);
  EXPECT_EQ(lock_held, 2);
  // The two sign-outs run on separate threads, so either may come first. Sorting makes {true,
  // false} and {false, true} equal, as false sorts before true.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<bool>{false, true}));
  for (auto id : ran_on) EXPECT_NE(id, std::this_thread::get_id());
  // Setting the slot needs its lock, so this returns only after the last callback has left. From
  // then on nothing refers to the locals it captured.
  signin::ON_SIGNED_OUT.set(std::nullopt);
  // A probe still waiting for the lock finishes once the slot is free.
  for (auto& p : probes) p.wait();
}

// ---- Operations that arrive later never claim success ------------------------------------------

TEST_F(SigninTest, LaterOperationsReportNoSuccess) {
  auto& c = make();
  hub::Device d{"dev-1", "https://team.orvantis.com", "acme", "Ana", ""};
  EXPECT_NE(rt::block_on(c.pin_signin("123456")), "");
  EXPECT_NE(rt::block_on(c.recover("code")), "");
  EXPECT_FALSE(rt::block_on(c.enroll("https://team.orvantis.com", "acme", "code", "PC")));
  EXPECT_FALSE(rt::block_on(c.try_claim(d)));
}

}  // namespace
