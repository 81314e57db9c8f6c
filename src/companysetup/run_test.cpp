// The run and the rename end to end: the test hub over TLS with this PC's device, the real
// elevation through the fake administrator prompt, whose "run" answer has this test program
// perform the root side with the stateful scutil under KOR_TEST_ROOT. Waits go through the
// sleep slot, so ten minutes pass at once and are recorded.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "companysetup/companysetup.h"
#include "elev/elev.h"
#include "elev/elev_fakes.h"
#include "fakehub/agent.h"
#include "fakehub/fakehub.h"
#include "platform/testhooks.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One wait of the task: how long, and what held then.
struct Wait {
  std::chrono::steady_clock::duration d;
  bool rename_busy;
  int prompts;
};

class Setup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testhooks::enabled()) GTEST_SKIP() << "needs the test seams";
    ASSERT_TRUE(hub_.start());
    key_ = hub_.add_new_device("dev-1");
    device_ = hub::Device{"dev-1", hub_.origin(), "acme", "Ana Lima", key_.seed};
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    setenv("KOR_TEST_ROOT", fakes_.root().c_str(), 1);
    setenv("KOR_DATA_DIR", (dir_.path / "data").c_str(), 1);
    setenv("KOR_TEST_CA", hub_.ca_path().c_str(), 1);
    setenv("KOR_TEST_RESOLVE", hub_.pin().c_str(), 1);
    setenv("PATH", (fakes_.bin().string() + ":/usr/bin:/bin").c_str(), 1);
    fakes_.osascript("run");

    deps_ = companysetup::real_deps();
    deps_.chrome_named = [](const json&) { return false; };
    deps_.sleep = [this](std::chrono::steady_clock::duration d) { return wait(this, d); };
    deps_.log = [this](const std::string& line) { logs_.push_back(line); };
    companysetup::VIEW.set(std::nullopt);
    companysetup::LAST_RENAMED.set("");
    companysetup::HOLD = true;
  }
  void TearDown() override {
    for (const char* v : {"KOR_TEST_ROOT", "KOR_DATA_DIR", "KOR_TEST_CA", "KOR_TEST_RESOLVE"})
      unsetenv(v);
    setenv("PATH", old_path_.c_str(), 1);
    companysetup::VIEW.set(std::nullopt);
    companysetup::LAST_RENAMED.set("");
    companysetup::HOLD = false;
    companysetup::RENAME_BUSY = false;
  }

  static rt::Task<void> wait(Setup* t, std::chrono::steady_clock::duration d) {
    t->waits_.push_back({d, companysetup::RENAME_BUSY, t->prompts()});
    co_return;
  }
  // Administrator prompts shown so far.
  int prompts() const {
    std::string seq = elevtest::slurp(fakes_.osa() / "seq");
    int n = 0;
    for (size_t at = 0; (at = seq.find("start ", at)) != std::string::npos; at += 6) ++n;
    return n;
  }
  std::string name() const { return elevtest::slurp(fakes_.state() / "LocalHostName"); }

  testsupport::TempDir dir_;
  elevtest::Fakes fakes_;
  fakehub::Hub hub_;
  fakehub::Agent agent_{hub_};
  fakehub::DeviceKey key_;
  hub::Device device_;
  companysetup::Deps deps_;
  std::vector<Wait> waits_;
  std::vector<std::string> logs_;
  std::string old_path_;
};

}  // namespace

// "Set up this PC" with a wanted name: one prompt, root renames the Mac and records the old
// name, the hub hears "applied", and the next gather finds the name in place.
TEST_F(Setup, RunRenamesThroughTheRealElevation) {
  const json status = json::parse(R"({"rename":{"name":"MAC-042"}})");
  auto manager = std::make_shared<modules::Manager>();
  rt::block_on(companysetup::run(device_, status, manager, deps_));

  companysetup::CView v = companysetup::view();
  EXPECT_EQ(v.phase, "allset");
  ASSERT_EQ(v.steps.size(), 1u);
  EXPECT_EQ(v.steps[0].state, "done") << v.steps[0].note;
  EXPECT_EQ(agent_.rename_results(), std::vector<json>{json({{"state", "applied"}})});
  EXPECT_TRUE(agent_.faults().empty());
  EXPECT_EQ(name(), "MAC-042");
  EXPECT_EQ(elevtest::slurp(fakes_.state() / "ComputerName"), "MAC-042");
  EXPECT_EQ(elevtest::slurp(fakes_.state() / "HostName"), "MAC-042");
  EXPECT_NE(elevtest::slurp(fakes_.journal()).find("orig_name=Janes-MacBook-Pro\n"),
            std::string::npos);
  EXPECT_EQ(fakes_.arg(4), "setup-batch");
  EXPECT_EQ(prompts(), 1);
  EXPECT_EQ(companysetup::LAST_RENAMED.get(), "MAC-042");
  EXPECT_FALSE(companysetup::HOLD);
  EXPECT_FALSE(companysetup::BUSY);
  companysetup::LAST_RENAMED.set("");  // scutil alone now answers the new name
  EXPECT_EQ(companysetup::gather(status, deps_), companysetup::Facts{});
  EXPECT_TRUE(logs_.empty());
}

// The hub's rename: each answer reported, then ten minutes with RENAME_BUSY held and no second
// prompt; a name already in place is "applied" without a prompt.
TEST_F(Setup, RenameTaskInVirtualTime) {
  std::string long_error;
  for (int i = 0; i < 150; ++i) long_error += "\xc3\xa9\xe2\x82\xac";  // 300 characters
  std::string cut;
  for (int i = 0; i < 100; ++i) cut += "\xc3\xa9\xe2\x82\xac";
  const struct {
    const char* why;
    std::string answer;  // the prompt's answer; "" keeps the real elevation out
    std::string local;   // the Mac's LocalHostName
    std::string last;    // LAST_RENAMED
    json report;
    int prompts;
    std::string name_after;
  } cases[] = {
      {"cancelled",
       "-128",
       "Janes-MacBook-Pro",
       "",
       {{"error", "The person did not allow the change"}, {"state", "failed"}},
       1,
       "Janes-MacBook-Pro"},
      {"root refuses",
       "2",
       "Janes-MacBook-Pro",
       "",
       {{"error", "helper exit 2"}, {"state", "failed"}},
       1,
       "Janes-MacBook-Pro"},
      {"no answer",
       "oops",
       "Janes-MacBook-Pro",
       "",
       {{"error", "elevation failed"}, {"state", "failed"}},
       1,
       "Janes-MacBook-Pro"},
      {"applied", "run", "Janes-MacBook-Pro", "", {{"state", "applied"}}, 1, "MAC-042"},
      {"in place, another case", "run", "mac-042", "", {{"state", "applied"}}, 0, "mac-042"},
      {"applied by the last run",
       "run",
       "Janes-MacBook-Pro",
       "MAC-042",
       {{"state", "applied"}},
       0,
       "Janes-MacBook-Pro"},
      {"a cut error",
       "",
       "Janes-MacBook-Pro",
       "",
       {{"error", cut}, {"state", "failed"}},
       0,
       "Janes-MacBook-Pro"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    fakes_.reset();
    std::error_code ec;
    fs::remove(fakes_.osa() / "seq", ec);
    elevtest::put(fakes_.state() / "LocalHostName", c.local);
    fakes_.osascript(c.answer);
    companysetup::LAST_RENAMED.set(c.last);
    waits_.clear();
    const size_t reports = agent_.rename_results().size();
    companysetup::Deps d = deps_;
    if (c.answer.empty())
      d.elevate = [&](const std::string&, const std::string&) -> Result<int> {
        return std::unexpected(long_error);
      };
    companysetup::RENAME_BUSY = true;  // as the dispatcher takes it
    rt::block_on(companysetup::rename_task(device_, "MAC-042", d));

    auto got = agent_.rename_results();
    ASSERT_EQ(got.size(), reports + 1);
    EXPECT_EQ(got.back(), c.report);
    EXPECT_EQ(prompts(), c.prompts);
    EXPECT_EQ(name(), c.name_after);
    ASSERT_EQ(waits_.size(), 1u);
    EXPECT_EQ(waits_[0].d, std::chrono::seconds(600));
    EXPECT_TRUE(waits_[0].rename_busy);
    EXPECT_EQ(waits_[0].prompts, c.prompts);
    EXPECT_FALSE(companysetup::RENAME_BUSY);
  }
  EXPECT_TRUE(agent_.faults().empty());
  EXPECT_TRUE(logs_.empty());

  // A report the hub refuses is logged, and the pause still comes.
  hub_.once("POST", "/os/api/agent/rename-result", fakehub::Reply::json(500, {{"error", "busy"}}));
  waits_.clear();
  fakes_.osascript("-128");
  rt::block_on(companysetup::rename_task(device_, "MAC-042", deps_));
  EXPECT_EQ(logs_, std::vector<std::string>{"rename-result: http 500: busy"});
  EXPECT_EQ(waits_.size(), 1u);
}

int main(int argc, char** argv) {
  // The root side, as the fake administrator prompt runs it.
  if (argc == 4 && std::string_view(argv[1]) == "--elevated")
    return elev::run_helper(argv[2], argv[3]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
