// The enrolment against the test hub, the real root side under KOR_TEST_ROOT and stand-ins for
// Chrome, its quit, its restart and the restart question.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "chrome/chrome.h"
#include "chrome/chrome_run_test.h"
#include "elev/elev.h"
#include "logsafe/logsafe.h"

namespace {

namespace fs = std::filesystem;
using chrometest::kTokenPath;
using fakehub::Reply;

const std::string kToken = "Zq-81xvT40pLmN2w";

Reply token(nlohmann::json value) {
  return Reply::json(200, {{"token", std::move(value)}});
}

class Enrol : public chrometest::Mac {
 protected:
  fs::path token_file() const { return fakes_.token_file(); }
  std::string run() {
    return chrome::describe(
        rt::block_on(chrome::ensure(device_, chrome::Timing{std::chrono::milliseconds(5)})));
  }
};

}  // namespace

TEST_F(Enrol, FromTheTokenToChromesOwnEnrolment) {
  enum class Folder { None, Empty, EmptyFiles, Data };
  const struct {
    const char* why;
    Folder folder = Folder::None;
    std::optional<std::string> policy_file;  // the token file's content beforehand
    std::optional<Reply> hub;                // the token request's answer
    std::string elev = "run";
    bool running = false;
    std::optional<std::string> ask;  // the restart question's answer; none: the dialog fails
    bool no_quit = false;
    std::string want;
    bool asked_hub = true;
    bool elevated = true;
  } cases[] = {
      {.why = "empty enrolment folder, Chrome not running",
       .folder = Folder::Empty,
       .hub = token(kToken),
       .want = "TokenWritten"},
      {.why = "only empty files",
       .folder = Folder::EmptyFiles,
       .hub = token(kToken),
       .want = "TokenWritten"},
      {.why = "enrolled already",
       .folder = Folder::Data,
       .want = "AlreadyEnrolled",
       .asked_hub = false,
       .elevated = false},
      {.why = "a token in place",
       .policy_file = "Ab345678",
       .want = "TokenWritten",
       .asked_hub = false,
       .elevated = false},
      {.why = "an empty token file",
       .policy_file = "",
       .hub = token(kToken),
       .want = "TokenWritten"},
      {.why = "no enrolment at the hub",
       .hub = Reply::json(404, {{"error", "not_found"}}),
       .want = "NoHubEndpoint",
       .elevated = false},
      {.why = "hub error",
       .hub = Reply::json(500, {{"error", "down"}}),
       .want = "failed (token request: http 500: down)",
       .elevated = false},
      {.why = "prompt declined", .hub = token(kToken), .elev = "-128", .want = "Declined"},
      {.why = "prompt failed",
       .hub = token(kToken),
       .elev = "no user interaction",
       .want = "failed (elevation failed)"},
      {.why = "root refused", .hub = token(kToken), .elev = "2", .want = "failed (helper exit 2)"},
      {.why = "Later",
       .hub = token(kToken),
       .running = true,
       .ask = "Later",
       .want = "TokenWritten"},
      {.why = "no answer", .hub = token(kToken), .running = true, .want = "TokenWritten"},
      {.why = "restarted and enrolled",
       .hub = token(kToken),
       .running = true,
       .ask = "Restart now",
       .want = "Enrolled"},
      {.why = "Chrome does not quit",
       .hub = token(kToken),
       .running = true,
       .ask = "Restart now",
       .no_quit = true,
       .want = "TokenWritten"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    stop_chrome();
    hub_.clear_scripts();
    hub_.clear_records();
    testsupport::spit(fakes_.log(), "");
    std::error_code ec;
    fs::remove_all(home() / "Library", ec);
    fs::remove_all(fakes_.root() / "Library", ec);
    if (c.folder != Folder::None) fs::create_directories(enrolment());
    if (c.folder == Folder::EmptyFiles) {
      testsupport::spit(enrolment() / "a", "");
      testsupport::spit(enrolment() / "b", "");
    }
    if (c.folder == Folder::Data) testsupport::spit(enrolment() / "policy", "x");
    if (c.policy_file) testsupport::spit(token_file(), *c.policy_file);
    if (c.hub) hub_.on("GET", kTokenPath, *c.hub);
    elev(c.elev);
    flag("no-quit", c.no_quit);
    flag("ask", false);
    if (c.ask) ask(*c.ask);
    // Chrome enrols once it is started again.
    flag("enrol-on-start");
    if (c.running) start_chrome();

    EXPECT_EQ(run(), c.want);

    auto asked = hub_.records("GET", kTokenPath);
    EXPECT_EQ(asked.size(), c.asked_hub ? 1u : 0u);
    if (!asked.empty()) {
      EXPECT_TRUE(asked[0].verified);
      EXPECT_TRUE(asked[0].body.empty());
    }
    const std::string log = calls();
    EXPECT_EQ(log.find("elevate [chrome-enroll] [" + kToken + "]") != std::string::npos, c.elevated)
        << log;
    if (c.elevated && c.elev == "run") {
      EXPECT_EQ(testsupport::slurp(token_file()), kToken);
      EXPECT_EQ(fs::status(token_file()).permissions(), fs::perms(0644));
    }
    EXPECT_EQ(log.find("osascript [-e] [on run argv") != std::string::npos, c.running) << log;
    const bool quit = c.ask == "Restart now";
    EXPECT_EQ(log.find("[tell application \"Google Chrome\" to quit]") != std::string::npos, quit)
        << log;
    EXPECT_EQ(log.find("open [-a] [Google Chrome] [--args] [--restore-last-session]") !=
                  std::string::npos,
              quit && !c.no_quit)
        << log;
  }
}

TEST_F(Enrol, NotAllowedWithoutTheCompanysWord) {
  hub_.on("GET", kTokenPath, token(kToken));
  onedoor::PROFILE.set(nlohmann::json::parse(R"({"controls":{"chromeEnroll":"yes"}})"));
  EXPECT_EQ(run(), "NotAllowed");
  onedoor::PROFILE.set(std::nullopt);
  EXPECT_EQ(run(), "NotAllowed");
  onedoor::PROFILE.set(nlohmann::json::parse(R"({"controls":{"chromeEnroll":true}})"));
  onedoor::PERSONAL = true;
  EXPECT_EQ(run(), "NotAllowed");
  EXPECT_TRUE(hub_.records().empty());
  EXPECT_EQ(calls(), "");
}

// A token that is not 8 to 64 ASCII letters, digits or "-" never reaches the prompt; a text one
// is masked in the logs from the moment it arrives.
TEST_F(Enrol, UnusableTokens) {
  const nlohmann::json bad[] = {"Ab34567",
                                std::string(65, 'a'),
                                "Ab34_5678",
                                "Ab345678\u00e9",
                                "Ab34 5678",
                                "Ab34\n5678",
                                12345678,
                                nullptr,
                                nlohmann::json::array()};
  for (const auto& t : bad) {
    SCOPED_TRACE(t.dump());
    hub_.clear_scripts();
    hub_.on("GET", kTokenPath, token(t));
    EXPECT_EQ(run(), "failed (hub returned no usable token)");
  }
  hub_.clear_scripts();
  hub_.on("GET", kTokenPath, Reply::json(200, {{"other", kToken}}));
  EXPECT_EQ(run(), "failed (hub returned no usable token)");
  EXPECT_EQ(calls().find("elevate"), std::string::npos);
  EXPECT_FALSE(fs::exists(token_file()));
  EXPECT_EQ(logsafe::redact("Ab34_5678 is masked"), "<redacted> is masked");

  // The longest and shortest usable ones.
  for (const std::string& t : {std::string(64, '-'), std::string("A1b2C3d4")}) {
    std::error_code ec;
    fs::remove_all(fakes_.root() / "Library", ec);
    hub_.clear_scripts();
    hub_.on("GET", kTokenPath, token(t));
    EXPECT_EQ(run(), "TokenWritten");
    EXPECT_EQ(testsupport::slurp(token_file()), t);
  }
}

TEST(Probes, PolicyFileAndEnrolmentFolder) {
  if (!testhooks::enabled()) GTEST_SKIP() << "needs the test seams";
  testsupport::TempDir dir;
  setenv("KOR_TEST_ROOT", (dir.path / "root").c_str(), 1);
  const char* old = std::getenv("HOME");
  std::string old_home = old ? old : "";
  setenv("HOME", (dir.path / "home").c_str(), 1);
  const fs::path token = dir.path / "root/Library/Google/Chrome/CloudManagementEnrollmentToken";
  const fs::path folder =
      dir.path / "home/Library/Application Support/Google/Chrome Cloud Enrollment";

  EXPECT_FALSE(chrome::policy_written());
  testsupport::spit(token, "");
  EXPECT_FALSE(chrome::policy_written());
  testsupport::spit(token, "t");
  EXPECT_TRUE(chrome::policy_written());

  EXPECT_FALSE(chrome::enrolled());
  fs::create_directories(folder);
  EXPECT_FALSE(chrome::enrolled());
  testsupport::spit(folder / "empty", "");
  EXPECT_FALSE(chrome::enrolled());
  // A link is judged as itself, not by what it points at.
  testsupport::spit(dir.path / "big", "data");
  fs::create_symlink(dir.path / "big", folder / "link");
  EXPECT_TRUE(chrome::enrolled());
  fs::remove(folder / "link");
  testsupport::spit(folder / "policy", "data");
  EXPECT_TRUE(chrome::enrolled());

  unsetenv("KOR_TEST_ROOT");
  setenv("HOME", old_home.c_str(), 1);
}

int main(int argc, char** argv) {
  // The root side, as the fake administrator prompt runs it.
  if (argc == 4 && std::string_view(argv[1]) == "--elevated")
    return elev::run_helper(argv[2], argv[3]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
