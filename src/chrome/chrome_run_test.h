// A Mac for the Chrome tests: the fake system root and prompt of the elevation tests, the test hub
// with this PC's device, and stand-ins for Google Chrome and the tools around it:
//   app/Google Chrome   the browser: runs until SIGTERM; pgrep finds it by that name
//   bin/osascript       the quit request (ends every "Google Chrome" unless state/no-quit), the
//                       restart question (prints state/ask, or fails as Cancel does when absent)
//                       and the administrator prompt (state/elev: "run" runs the root side, which
//                       is this test program, else the text is printed as the prompt's answer)
//   bin/open            "open -a 'Google Chrome' ...": starts Google Chrome again and, with
//                       state/enrol-on-start, fills Chrome's enrolment folder
// Every stand-in appends its name and its arguments in brackets to calls.log in the fake root.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "elev/elev_fakes.h"
#include "fakehub/fakehub.h"
#include "hub/device.h"
#include "onedoor/onedoor.h"
#include "platform/proc/proc.h"
#include "platform/testhooks.h"
#include "support/files.h"
#include "support/tempdir.h"

namespace chrometest {

namespace fs = std::filesystem;
using elevtest::quote;

inline const char* kTokenPath = "/os/api/agent/chrome-enrollment";

class Mac : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testhooks::enabled()) GTEST_SKIP() << "needs the test seams";
    ASSERT_TRUE(hub_.start());
    key_ = hub_.add_new_device("dev-1");
    device_ = hub::Device{"dev-1", hub_.origin(), "acme", "Ana Lima", key_.seed};
    for (const char* v : {"PATH", "HOME"}) {
      const char* old = std::getenv(v);
      saved_.emplace_back(v, old ? old : "");
    }
    setenv("KOR_TEST_ROOT", fakes_.root().c_str(), 1);
    setenv("KOR_DATA_DIR", (dir_.path / "data").c_str(), 1);
    setenv("KOR_TEST_CA", hub_.ca_path().c_str(), 1);
    setenv("KOR_TEST_RESOLVE", hub_.pin().c_str(), 1);
    setenv("HOME", home().c_str(), 1);
    setenv("PATH", (fakes_.bin().string() + ":/usr/bin:/bin").c_str(), 1);
    onedoor::PROFILE.set(nlohmann::json::parse(R"({"controls":{"chromeEnroll":true}})"));
    onedoor::PERSONAL = false;

    const fs::path st = fakes_.state(), log = fakes_.log();
    elevtest::script(chrome(), "trap 'exit 0' TERM\nwhile :; do sleep 0.05; done\n");
    elevtest::script(
        fakes_.bin() / "osascript",
        fmt::format("S={0}\n"
                    "case \"$2\" in\n"
                    "  *'to quit'*) {1}  [ -f \"$S/no-quit\" ] || pkill -x 'Google Chrome'\n"
                    "    exit 0;;\n"
                    "  *'display dialog'*) {1}  [ -f \"$S/ask\" ] || exit 1\n"
                    "    cat \"$S/ask\"; exit 0;;\n"
                    "esac\n"
                    "printf 'elevate [%s] [%s]\\n' \"$4\" \"$(cat \"$5\")\" >> {2}\n"
                    "if [ \"$(cat \"$S/elev\")\" = run ]; then\n"
                    "  \"$3\" --elevated \"$4\" \"$5\" > /dev/null 2>&1; echo $?\n"
                    "else cat \"$S/elev\"; fi\n",
                    quote(st), elevtest::record("osascript", log), quote(log)));
    elevtest::script(fakes_.bin() / "open",
                     elevtest::record("open", log) +
                         fmt::format("if [ -f {0}/enrol-on-start ]; then\n"
                                     "  mkdir -p {1} && printf 'device' > {1}/policy\n"
                                     "fi\n"
                                     "{2} > /dev/null 2>&1 &\n",
                                     quote(st), quote(enrolment()), quote(chrome())));
    elev("run");
  }

  void TearDown() override {
    stop_chrome();
    for (const char* v : {"KOR_TEST_ROOT", "KOR_DATA_DIR", "KOR_TEST_CA", "KOR_TEST_RESOLVE"})
      unsetenv(v);
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
    onedoor::PROFILE.set(std::nullopt);
    onedoor::PERSONAL = false;
  }

  fs::path home() const { return dir_.path / "home"; }
  fs::path chrome() const { return dir_.path / "app/Google Chrome"; }
  fs::path enrolment() const {
    return home() / "Library/Application Support/Google/Chrome Cloud Enrollment";
  }
  std::string calls() const { return fakes_.calls(); }
  void elev(const std::string& answer) { testsupport::spit(fakes_.state() / "elev", answer); }
  void flag(const std::string& name, bool on = true) {
    std::error_code ec;
    fs::remove(fakes_.state() / name, ec);
    if (on) testsupport::spit(fakes_.state() / name, "");
  }
  void ask(const std::string& answer) { testsupport::spit(fakes_.state() / "ask", answer); }

  void start_chrome() {
    auto pid = proc::spawn_detached(chrome().string(), {});
    ASSERT_TRUE(pid) << pid.error();
    // Until pgrep sees it.
    for (int i = 0; i < 200 && std::system("pgrep -x 'Google Chrome' > /dev/null") != 0; ++i)
      ::usleep(10'000);
  }
  static void stop_chrome() {
    for (int i = 0; i < 200 && std::system("pkill -x 'Google Chrome'") == 0; ++i) ::usleep(20'000);
  }

  testsupport::TempDir dir_;
  elevtest::Fakes fakes_;
  fakehub::Hub hub_;
  fakehub::DeviceKey key_;
  hub::Device device_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

}  // namespace chrometest
