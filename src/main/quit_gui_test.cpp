// Quit from the tray on the real window shell, under a private X server and session bus, with two
// real modules running: both are stopped before the loop ends with 0.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "main/app.h"
#include "main/startup.h"
#include "settings/settings.h"
#include "support/modules.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using testsupport::ended;
using testsupport::manifest;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST(QuitGui, QuitStopsEveryModuleAndExitsWithZero) {
  char tmpl[] = "/tmp/kor-quitgui-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  const fs::path data = dir / "data";
  setenv("KOR_DATA_DIR", data.c_str(), 1);
  setenv("KOR_STORE_FILE", (dir / "store").c_str(), 1);
  // Nothing here may leave this machine: the hub's name is pinned to a closed local port.
  setenv("KOR_TEST_RESOLVE", "team.orvantis.com:443:127.0.0.1", 1);
  fs::create_directories(data / "logs");

  // Two modules as installation leaves them; one ends on SIGTERM, one only when killed.
  const std::pair<const char*, const char*> scripts[] = {
      {"a", "#!/bin/sh\necho $$ > \"$KOR_MODULE_DATA/pid\"\nexec sleep 1000\n"},
      {"b",
       "#!/bin/sh\ntrap '' TERM\necho $$ > \"$KOR_MODULE_DATA/pid\"\n"
       "while :; do sleep 0.05; done\n"},
  };
  for (const auto& [id, script] : scripts) {
    const fs::path folder = data / "modules" / id / "1";
    fs::create_directories(folder);
    std::ofstream(folder / "run.sh") << script;
    fs::permissions(folder / "run.sh", fs::perms(0755));
    ASSERT_TRUE(modules::Manager::set_ptr(data / "modules", id, "current", "1"));
  }

  auto app = agent::build_app(settings::defaults(), agent::build_manager(data));
  std::vector<pid_t> pids;
  for (const auto& [id, script] : scripts) {
    ASSERT_TRUE(app->modules->start(manifest(id)));
    const fs::path pid = data / "data" / id / "pid";
    for (int i = 0; i < 10000 && slurp(pid).empty(); ++i) std::this_thread::sleep_for(2ms);
    ASSERT_FALSE(slurp(pid).empty()) << id;
    pids.push_back(std::stoi(slurp(pid)));
  }

  shell::Shell* handle = nullptr;
  auto made = shell::Shell::create(agent::shell_config(app, &handle));
  ASSERT_TRUE(made) << made.error();
  std::unique_ptr<shell::Shell> sh = std::move(*made);
  handle = sh.get();
  auto ok = agent::setup_app(*sh, app, {"/x/orvantis-agent"}, /*start_tasks=*/false);
  ASSERT_TRUE(ok) << ok.error();

  ASSERT_TRUE(sh->activate_tray_item("main", "quit"));
  EXPECT_EQ(sh->run(), 0);
  for (pid_t p : pids) EXPECT_TRUE(ended(p)) << p;
  for (const auto& m : app->modules->status()) EXPECT_FALSE(m.running) << m.id;

  sh.reset();
  fs::remove_all(dir);
}
