/*
 * Checks the functions that turn plain values into a result: the deep link among the arguments,
 * the update period, the check-in window size, and the tray's menu and status text. No App, shell
 * or controller is built, so the cases need no setup and can run in any order. The tray tests fill
 * a TrayInput, pass it to tray_menu, and read the returned items either as a flat list of ids, for
 * order, or one at a time by id, for labels and enabled state.
 */
#include <gtest/gtest.h>

#include "main/app.h"

using agent::TrayInput;

TEST(App, LinkInArgs) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> link;
  } cases[] = {
      {{"/app/orvantis-agent"}, std::nullopt},
      {{"/app/orvantis-agent", "orvantis-agent://enroll?code=x"}, "orvantis-agent://enroll?code=x"},
      {{"/app/orvantis-agent", "orvantis-work://"}, "orvantis-work://"},
      {{"/app/orvantis-agent", "orvantis-work:"}, std::nullopt},
      {{"/app/orvantis-agent", "orvantis-agent:/x"}, std::nullopt},
      {{"orvantis-agent://first", "orvantis-work://second"}, "orvantis-agent://first"},
      {{"x", "ORVANTIS-AGENT://x"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::link_in_args(c.args), c.link);
}

TEST(App, UpdatePeriodFromTheEnvironment) {
  using std::chrono::seconds;
  // The last two rows differ in kind. 123456789012345678901 does not fit in 64 bits, so it falls
  // back to 1800 s. 18446744073709551615 is the largest value that fits, so it is accepted and
  // then cut to 100 years of 365 days. Zeros in front are harmless ("007" is 7), but a value of
  // zero means the default.
  const std::pair<const char*, seconds> cases[] = {
      {nullptr, seconds(1800)},
      {"", seconds(1800)},
      {"60", seconds(60)},
      {"+60", seconds(60)},
      {"+", seconds(1800)},
      {"-60", seconds(1800)},
      {"60s", seconds(1800)},
      {" 60", seconds(1800)},
      {"0", seconds(1800)},
      {"00", seconds(1800)},
      {"007", seconds(7)},
      {"123456789012345678901", seconds(1800)},  // past 64 bits
      {"18446744073709551615", seconds(100ll * 365 * 24 * 3600)},
  };
  for (const auto& [text, want] : cases)
    EXPECT_EQ(agent::update_period(text), want) << (text ? text : "(unset)");
}

// 2880x1800 at scale 2 must give the same window as 1440x900 at scale 1, so pixels are divided by
// the scale first. On 1024x640 the expected size is 90% of the width (921.6) and 86% of the height
// (550.4). The minimum height then drops from 560 to 550.4, because a minimum may not exceed the
// window itself. Without a display the full 1100x720 applies.
TEST(App, CheckinWindowSizeFollowsTheDisplay) {
  struct Case {
    std::optional<shell::Display> display;
    agent::WindowSize want;
  } cases[] = {
      {shell::Display{1440, 900, 1}, {1100, 720, 760, 560}},
      {shell::Display{2880, 1800, 2}, {1100, 720, 760, 560}},
      {shell::Display{1024, 640, 1}, {921.6, 550.4, 760, 550.4}},
      {shell::Display{640, 480, 1}, {576, 412.8, 576, 412.8}},
      {std::nullopt, {1100, 720, 760, 560}},
  };
  for (const auto& c : cases) {
    auto got = agent::checkin_size(c.display);
    // The shares of the display are fractions such as 921.6 that a double cannot hold exactly,
    // hence a tolerance instead of equality.
    EXPECT_NEAR(got.width, c.want.width, 1e-9);
    EXPECT_NEAR(got.height, c.want.height, 1e-9);
    EXPECT_NEAR(got.min_width, c.want.min_width, 1e-9);
    EXPECT_NEAR(got.min_height, c.want.min_height, 1e-9);
  }
}

namespace {

// Separators become "-", so one comparison covers both the order of the entries and their
// grouping.
std::vector<std::string> ids(const std::vector<shell::MenuItem>& m) {
  std::vector<std::string> out;
  for (const auto& i : m) out.push_back(i.separator ? "-" : i.id);
  return out;
}

// The result points into m, so it is valid only while that vector lives and is not reassigned.
// Null means no entry has the id.
const shell::MenuItem* find(const std::vector<shell::MenuItem>& m, const std::string& id) {
  for (const auto& i : m)
    if (!i.separator && i.id == id) return &i;
  return nullptr;
}

// Everything else keeps its default: no setup line, no device person, and shell on.
TrayInput input(std::string phase, std::string mode = "qr") {
  TrayInput in;
  in.view.phase = std::move(phase);
  in.view.mode = std::move(mode);
  return in;
}

}  // namespace

// The mode changes the menu only while signed in: "switch" appears for "qr" alone, and the
// checkout entry reads "Check out" there but "Sign out" for "auto" and "none".
TEST(Tray, MenuFollowsPhaseAndMode) {
  struct Case {
    TrayInput in;
    std::vector<std::string> ids;
    std::string status;
    std::string checkout_or_entry;  // label of checkout / signin / checkin
  } cases[] = {
      {input("signed_in", "qr"),
       {"hdr", "state", "mods", "-", "open", "apps", "-", "checkout", "switch", "-", "update",
        "diag", "ver", "-", "quit"},
       "Checked in",
       "Check out"},
      {input("signed_in", "auto"),
       {"hdr", "state", "mods", "-", "open", "apps", "-", "checkout", "-", "update", "diag", "ver",
        "-", "quit"},
       "Signed in · attendance is automatic",
       "Sign out"},
      {input("signed_in", "none"),
       {"hdr", "state", "mods", "-", "open", "apps", "-", "checkout", "-", "update", "diag", "ver",
        "-", "quit"},
       "Signed in",
       "Sign out"},
      {input("signed_out"),
       {"hdr", "state", "mods", "-", "signin", "-", "update", "diag", "ver", "-", "quit"},
       "Signed out",
       "Sign in"},
      {input("not_enrolled"),
       {"hdr", "state", "mods", "-", "checkin", "-", "update", "diag", "ver", "-", "quit"},
       "Set up this PC",
       "Set up this PC…"},
      {input("offline"),
       {"hdr", "state", "mods", "-", "checkin", "-", "update", "diag", "ver", "-", "quit"},
       "Connecting…",
       "Show status…"},
      {input("monitor_down"),
       {"hdr", "state", "mods", "-", "checkin", "-", "update", "diag", "ver", "-", "quit"},
       "Connecting…",
       "Show status…"},
  };
  for (const auto& c : cases) {
    auto m = agent::tray_menu(c.in);
    EXPECT_EQ(ids(m), c.ids) << c.in.view.phase << "/" << c.in.view.mode;
    EXPECT_EQ(find(m, "state")->label, c.status);
    // Each case has exactly one of these three ids, so the first one found is the entry whose
    // label the case names.
    const shell::MenuItem* e = find(m, "checkout");
    if (!e) e = find(m, "signin");
    if (!e) e = find(m, "checkin");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->label, c.checkout_or_entry);
  }
  // These phases are checked for their status text only, not for their menu.
  for (auto [phase, text] :
       std::vector<std::pair<std::string, std::string>>{{"qr", "Check in with your phone"},
                                                        {"pair", "Sign in with your phone"},
                                                        {"linked", "ORVANTIS Team"},
                                                        {"pending", "Waiting for approval"},
                                                        {"blocked", "Cannot sign in here"},
                                                        {"declined", "PC not approved"}})
    EXPECT_EQ(agent::tray_status(input(phase)), text);
}

// One input is changed step by step, so later checks build on earlier values.
TEST(Tray, HeaderModulesUpdateAppsAndSetupLine) {
  auto in = input("signed_in", "qr");
  in.view.modules = {"Monitor", "Plurio Sync"};
  in.view.update = "0.3.0";
  in.device_person = "Device Person";
  in.shell = false;
  auto m = agent::tray_menu(in);
  EXPECT_EQ(find(m, "hdr")->label, "ORVANTIS Team · Device Person");
  EXPECT_FALSE(find(m, "hdr")->enabled);
  EXPECT_EQ(find(m, "mods")->label, "Modules on this PC: Monitor, Plurio Sync");
  EXPECT_EQ(find(m, "installupd")->label, "Update to 0.3.0 and restart");
  // A waiting update replaces the "update" entry with "installupd"; the two never share this menu.
  EXPECT_EQ(find(m, "update"), nullptr);
  EXPECT_EQ(find(m, "ver")->label, "Version 0.2.17");
  EXPECT_EQ(find(m, "quit")->label, "Quit ORVANTIS");
  const auto* apps = find(m, "apps");
  ASSERT_NE(apps, nullptr);
  EXPECT_FALSE(apps->enabled);  // the setting shell is false
  // Switching the shell off greys out the submenu but does not empty it.
  ASSERT_EQ(apps->submenu.size(), 4u);
  EXPECT_EQ(apps->submenu[0].id, "app|Chat");
  EXPECT_EQ(apps->submenu[3].label, "Webmail");

  // The view's person takes precedence over the device's, which is still set here.
  in.view.person = "Ana Lima";
  in.view.modules.clear();
  in.setup_line = "Installing Monitor · 40%";
  m = agent::tray_menu(in);
  EXPECT_EQ(find(m, "hdr")->label, "ORVANTIS Team · Ana Lima");
  EXPECT_EQ(find(m, "mods")->label, "Modules on this PC: none");
  // A setup line takes the place of the status text, even in the signed-in phase.
  EXPECT_EQ(find(m, "state")->label, "Installing Monitor · 40%");
  in.device_person.clear();
  in.view.person.clear();
  EXPECT_EQ(find(agent::tray_menu(in), "hdr")->label, "ORVANTIS Team");
}
