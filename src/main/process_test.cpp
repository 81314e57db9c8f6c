// The built agent run as a real process against real files in a temporary data folder, with
// fake macOS tools on PATH that record how they were called.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "platform/proc/proc.h"
#include "platform/shell/instance.h"
#include "platform/testhooks.h"

namespace fs = std::filesystem;

namespace {

const std::string kAgent = KOR_AGENT_EXE;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// A script that records its arguments, one per line, into a file beside it.
void fake_tool(const fs::path& p, const fs::path& record) {
  put(p,
      "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record.string() + "'\n");
  fs::permissions(p, fs::perms::owner_all);
}

class Agent : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kor-proc-XXXXXX";
    root_ = mkdtemp(tmpl);
    data_ = root_ / "data";
    bin_ = root_ / "bin";
    fs::create_directories(data_);
    fs::create_directories(bin_);
    fake_tool(bin_ / "osascript", root_ / "osascript.args");
  }
  void TearDown() override { fs::remove_all(root_); }

  proc::Outcome run(std::vector<std::string> args, proc::Env extra = {}, fs::path cwd = {}) {
    proc::Options opt;
    opt.cwd = std::move(cwd);
    opt.timeout = std::chrono::seconds(30);
    opt.env = {{"KOR_DATA_DIR", data_.string()},
               {"KOR_STORE_FILE", (root_ / "store").string()},
               {"HOME", (root_ / "home").string()},
               {"PATH", bin_.string() + ":/usr/bin:/bin"},
               {"KOR_SETTINGS", std::nullopt},
               // No display: a full start runs up to the window shell and stops there.
               {"DISPLAY", std::nullopt},
               {"WAYLAND_DISPLAY", std::nullopt}};
    for (auto& e : extra) opt.env.push_back(std::move(e));
    auto r = proc::run(kAgent, args, opt);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : proc::Outcome{};
  }

  // A start that went all the way to the window shell (which cannot open without a display).
  bool started(const proc::Outcome& o) const {
    if (o.status.code != 101) return false;
    for (const auto& logs :
         {data_ / "logs", root_ / "home/Library/Application Support/ORVANTIS Agent/logs"})
      if (slurp(logs / "core.log").find("core: the window shell could not start") !=
          std::string::npos)
        return true;
    return false;
  }

  fs::path root_, data_, bin_;
};

}  // namespace

TEST_F(Agent, ArgumentListsChooseTheirRole) {
  struct Case {
    std::vector<std::string> args;
    int code;
    bool agent;
  } cases[] = {
      {{}, 101, true},
      {{"--elevated", "rename"}, 101, true},
      {{"--elevated", "nosuchstep", "/nonexistent"}, 2, false},
      {{"--undo-company-setup", "x"}, 101, true},
      {{"--restore", "/nonexistent", "/nonexistent.app", "not-a-pid"}, 2, false},
      {{"--restore", "a", "b"}, 101, true},
      {{"x", "--cleanup"}, 101, true},
      {{"", "\n", std::string(5000, 'z'), "--", "-", "\xff"}, 101, true},
  };
  for (const auto& c : cases) {
    fs::remove_all(data_ / "logs");
    auto o = run(c.args);
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a.substr(0, 20) + "]";
    EXPECT_EQ(o.status.code, c.code) << shown << "\n" << o.err;
    EXPECT_EQ(started(o), c.agent) << shown;
  }
}

TEST_F(Agent, UndoNeedsAnAdministratorShell) {
  // Without the test root a release build would record into the real system folder.
  if (!testhooks::enabled()) GTEST_SKIP() << "needs the development seams";
  put(bin_ / "id", "#!/bin/sh\necho 501\n");
  fs::permissions(bin_ / "id", fs::perms(0755));
  auto o = run({"--undo-company-setup"}, {{"KOR_TEST_ROOT", (root_ / "sys").string()}});
  EXPECT_EQ(o.status.code, 5);
  EXPECT_EQ(o.out, "Run this from an administrator shell.\n");
  EXPECT_FALSE(started(o));
}

TEST_F(Agent, CleanupRemovesStoreEntriesDataFolderAndLoginItem) {
  for (const char* key : {"device", "session", "refresh_token", "identity", "claim", "device#0"})
    put(root_ / (std::string("store.") + key), "secret");
  put(data_ / "attendance.json", "{}");
  fs::path plist = root_ / "home/Library/LaunchAgents/com.orvantis.agent.plist";
  put(plist, "old");
  auto o = run({"--cleanup", "ignored", "args"});
  EXPECT_EQ(o.status.code, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
  EXPECT_FALSE(fs::exists(data_));
  EXPECT_FALSE(fs::exists(plist));
  for (const char* key : {"device", "session", "refresh_token", "identity", "claim"})
    EXPECT_FALSE(fs::exists(root_ / (std::string("store.") + key))) << key;
  // Only parts that a marker points to are the store's to remove.
  EXPECT_TRUE(fs::exists(root_ / "store.device#0"));
}

TEST_F(Agent, StartCreatesFoldersAndLogsIntoCoreLogWithoutLoginItemUnderDataDir) {
  auto o = run({});
  ASSERT_TRUE(started(o)) << o.err;
  EXPECT_TRUE(fs::is_directory(data_ / "modules"));
  EXPECT_TRUE(fs::is_regular_file(data_ / "logs/core.log"));
  EXPECT_NE(slurp(data_ / "logs/core.log").find("core: the window shell could not start"),
            std::string::npos);
  EXPECT_EQ(o.err, "");  // standard error went into the log
  EXPECT_FALSE(fs::exists(root_ / "home/Library/LaunchAgents"));
}

TEST_F(Agent, InstalledBundleWithoutDataDirWritesTheLoginItem) {
  auto o = run({}, {{"KOR_DATA_DIR", std::nullopt}});
  ASSERT_TRUE(started(o)) << o.err;
  std::string plist = slurp(root_ / "home/Library/LaunchAgents/com.orvantis.agent.plist");
  EXPECT_NE(plist.find("<string>" + fs::canonical(kAgent).string() + "</string>"),
            std::string::npos)
      << plist;
  EXPECT_TRUE(fs::is_directory(root_ / "home/Library/Application Support/ORVANTIS Agent/logs"));
}

TEST_F(Agent, DowngradeGuard) {
  struct Case {
    std::string recorded;
    bool refused;
  } cases[] = {{"0.2.17", false}, {"0.2.16", false}, {"  \n", false},     {"junk", false},
               {"0.2.18", true},  {"1.0\n", true},   {"0.3.0-beta", true}};
  for (const auto& c : cases) {
    fs::remove(root_ / "osascript.args");
    fs::remove_all(data_ / "logs");
    put(data_ / "highest-version", c.recorded);
    auto o = run({});
    EXPECT_EQ(o.status.code, c.refused ? 0 : 101);
    EXPECT_EQ(started(o), !c.refused) << c.recorded;
    EXPECT_EQ(fs::exists(root_ / "osascript.args"), c.refused) << c.recorded;
    if (!c.refused) continue;
    std::string v(c.recorded.substr(0, c.recorded.find_first_of("\n")));
    EXPECT_EQ(o.err, "downgrade refused: this is 0.2.17 but " + v + " already ran here\n");
    EXPECT_EQ(slurp(root_ / "osascript.args"),
              "-e\ndisplay dialog \"A newer version of ORVANTIS Team (" + v +
                  ") is already installed on this Mac. This older copy (0.2.17) will close. "
                  "Please delete it and keep the newer one.\" with title \"ORVANTIS Agent\" "
                  "buttons {\"OK\"} default button 1 with icon caution\n");
    // The refusal touches nothing else.
    EXPECT_FALSE(fs::exists(data_ / "logs"));
  }
}

TEST_F(Agent, DowngradeDialogCannotBeTurnedIntoScript) {
  put(data_ / "highest-version", "9.0\" & (do shell script \"touch /tmp/x\") & \"");
  auto o = run({});
  EXPECT_EQ(o.status.code, 0);
  std::string script = slurp(root_ / "osascript.args");
  EXPECT_NE(script.find("(9.0\\\" & (do shell script \\\"touch /tmp/x\\\") & \\\")"),
            std::string::npos)
      << script;
}

TEST_F(Agent, DowngradeWithoutOsascriptStillEnds) {
  fs::remove(bin_ / "osascript");
  put(data_ / "highest-version", "9.9.9");
  auto o = run({}, {{"PATH", bin_.string()}});
  EXPECT_EQ(o.status.code, 0);
  EXPECT_FALSE(started(o));
}

TEST_F(Agent, PostUpdateMarker) {
  struct Case {
    std::string marker;
    std::optional<std::string> after;  // none: deleted
  } cases[] = {
      {R"({"from":"0.2.16","to":"0.2.17","boots":0})",
       R"({"from":"0.2.16","to":"0.2.17","boots":1})"},
      {R"({"boots":2,"to":"0.2.17","from":"0.2.16"})",
       R"({"from":"0.2.16","to":"0.2.17","boots":3})"},
      {R"(["0.2.16","0.2.17",1])", R"({"from":"0.2.16","to":"0.2.17","boots":2})"},
      {R"({"from":"0.2.16","to":"0.2.18","boots":0})", std::nullopt},
      {R"({"from":"0.2.17","to":"0.2.17","boots":0})", std::nullopt},
      {"garbage {", "garbage {"},
      {R"({"from":"0.2.16","to":"0.2.17"})", R"({"from":"0.2.16","to":"0.2.17"})"},
  };
  for (const auto& c : cases) {
    put(data_ / "rollback/pending.json", c.marker);
    auto o = run({});
    EXPECT_TRUE(started(o)) << c.marker << o.err;
    fs::path m = data_ / "rollback/pending.json";
    if (c.after)
      EXPECT_EQ(slurp(m), *c.after) << c.marker;
    else
      EXPECT_FALSE(fs::exists(m)) << c.marker;
    EXPECT_FALSE(fs::exists(data_ / "rollback/rolled-back.txt"));
  }
}

TEST_F(Agent, FourthBootOfAFreshUpdateStartsTheSavedCopy) {
  put(data_ / "rollback/pending.json", R"({"from":"0.2.16","to":"0.2.17","boots":3})");
  fs::path saved = data_ / "rollback/0.2.16";
  fs::path saved_exe = saved / "Contents/MacOS" / fs::path(kAgent).filename();
  fake_tool(saved_exe, root_ / "restore.args");
  auto o = run({});
  EXPECT_EQ(o.status.code, 0);
  EXPECT_FALSE(started(o));
  // The restorer finishes the marker and writes the report once the old version is back; until
  // then a start finds the marker again.
  EXPECT_TRUE(fs::exists(data_ / "rollback/pending.json"));
  EXPECT_FALSE(fs::exists(data_ / "rollback/rolled-back.txt"));
  // The detached child runs on its own: wait for its record.
  for (int i = 0; i < 200 && !fs::exists(root_ / "restore.args"); ++i) usleep(20000);
  std::string args = slurp(root_ / "restore.args");
  std::string bundle = fs::canonical(kAgent).parent_path().parent_path().parent_path().string();
  EXPECT_TRUE(args.starts_with("--restore\n" + saved.string() + "\n" + bundle + "\n")) << args;
}

TEST_F(Agent, FourthBootWithoutASavedCopyDropsTheMarkerAndStarts) {
  // Without a copy, and with a "from" that is no plain version (it would name a folder elsewhere,
  // where a planted executable waits).
  fake_tool(data_ / "x/Contents/MacOS" / fs::path(kAgent).filename(), root_ / "planted.args");
  for (const char* from : {"0.2.16", "../x", "../rollback/../x"}) {
    put(data_ / "rollback/pending.json",
        fmt::format(R"({{"from":"{}","to":"0.2.17","boots":3}})", from));
    auto o = run({});
    EXPECT_TRUE(started(o)) << from;
    EXPECT_FALSE(fs::exists(data_ / "rollback/pending.json")) << from;
    EXPECT_FALSE(fs::exists(data_ / "rollback/rolled-back.txt")) << from;
  }
  EXPECT_FALSE(fs::exists(root_ / "planted.args"));
}

TEST_F(Agent, LogOverFiveMebibytesIsRotatedAtStart) {
  put(data_ / "logs/core.log", std::string(5242881, 'x'));
  auto o = run({});
  ASSERT_TRUE(started(o));
  EXPECT_EQ(fs::file_size(data_ / "logs/core.log.1"), 5242881u);
  EXPECT_LT(fs::file_size(data_ / "logs/core.log"), 4096u);
}

TEST_F(Agent, MalformedSettingsStillStart) {
  put(data_ / "settings.json", "{\"tenant\": \"a\", \"tenant\": \"b\"");
  EXPECT_TRUE(started(run({})));
  EXPECT_TRUE(started(run({}, {{"KOR_SETTINGS", (root_ / "missing.json").string()}})));
}

TEST_F(Agent, SecondStartOnlyHandsOverToTheRunningInstance) {
  std::vector<std::string> got;
  auto server = shell::InstanceServer::listen(
      shell::instance_socket(data_),
      [&](const std::vector<std::string>& args, const std::string&) { got = args; });
  ASSERT_TRUE(server) << server.error();
  std::string marker = R"({"from":"0.2.16","to":"0.2.17","boots":1})";
  put(data_ / "rollback/pending.json", marker);
  put(data_ / "logs/core.log", std::string(5242881, 'x'));

  auto o = run({"orvantis-agent://enroll?code=abc"});
  EXPECT_EQ(o.status.code, 0);
  EXPECT_FALSE(started(o));
  server->reset();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], "orvantis-agent://enroll?code=abc");
  // No boot counted, the live log neither rotated nor written.
  EXPECT_EQ(slurp(data_ / "rollback/pending.json"), marker);
  EXPECT_FALSE(fs::exists(data_ / "logs/core.log.1"));
  EXPECT_EQ(fs::file_size(data_ / "logs/core.log"), 5242881u);
}

TEST_F(Agent, LaterStartWithALongHomeHandsOverThroughTheDefaultDataFolder) {
  // A HOME of 200 bytes: the default data folder's socket path is far longer than a socket
  // address can hold.
  std::string home_text = (root_ / "h").string();
  home_text += std::string(200 - home_text.size(), 'h');
  fs::path home = home_text;
  fs::path data = home / "Library/Application Support/ORVANTIS Agent";
  fs::create_directories(data);
  ASSERT_GT(shell::instance_socket(data).string().size(), sizeof(sockaddr_un::sun_path));
  proc::Env env = {{"KOR_DATA_DIR", std::nullopt}, {"HOME", home.string()}};

  // Alone, such a start is the agent.
  auto first = run({}, env);
  EXPECT_EQ(first.status.code, 101);
  EXPECT_NE(slurp(data / "logs/core.log").find("core: the window shell could not start"),
            std::string::npos)
      << first.err;
  fs::remove_all(data / "logs");

  // With an agent running it only hands over, and leaves the folder's log alone.
  std::vector<std::string> got;
  auto server = shell::InstanceServer::listen(
      shell::instance_socket(data),
      [&](const std::vector<std::string>& args, const std::string&) { got = args; });
  ASSERT_TRUE(server) << server.error();
  auto o = run({"orvantis-agent://invite/abc"}, env);
  EXPECT_EQ(o.status.code, 0) << o.err;
  server->reset();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], "orvantis-agent://invite/abc");
  EXPECT_FALSE(fs::exists(data / "logs"));
}

TEST_F(Agent, AMebibyteOfArgumentsArrivesWhole) {
  std::vector<std::string> got;
  std::string cwd_got;
  auto server = shell::InstanceServer::listen(
      shell::instance_socket(data_), [&](const std::vector<std::string>& args,
                                         const std::string& cwd) { got = args, cwd_got = cwd; });
  ASSERT_TRUE(server) << server.error();
  // The kernel takes at most 128 KiB per argument (its terminating NUL included), so the
  // mebibyte comes as eight arguments of the largest size, each with its own pattern.
  std::vector<std::string> args;
  for (int i = 0; i < 8; ++i) {
    std::string a(128 * 1024 - 1, static_cast<char>('a' + i));
    for (size_t j = 0; j < a.size(); j += 4093) a[j] = static_cast<char>('0' + (j + i) % 10);
    args.push_back(std::move(a));
  }
  auto o = run(args, {}, root_);
  EXPECT_EQ(o.status.code, 0) << o.err;
  server->reset();
  ASSERT_EQ(got.size(), 9u);
  for (size_t i = 0; i < args.size(); ++i) EXPECT_TRUE(got[i + 1] == args[i]) << i;
  EXPECT_EQ(cwd_got, root_.string());
}

TEST_F(Agent, AnAgentThatCannotBeReachedIsNeverJoinedByASecond) {
  // The folder's lock is held (as by an agent that is hung or cannot listen) and a socket file
  // is there, but no one answers on it.
  int lock = open(shell::instance_lock(shell::instance_socket(data_)).c_str(),
                  O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, shell::instance_socket(data_).c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
  std::string marker = R"({"from":"0.2.16","to":"0.2.17","boots":1})";
  put(data_ / "rollback/pending.json", marker);

  auto o = run({"orvantis-agent://invite/abc"});
  close(lock);
  EXPECT_EQ(o.status.code, 1);
  EXPECT_FALSE(started(o));
  EXPECT_EQ(o.err, "core: instance: another agent holds " + (data_ / "instance.lock").string() +
                       " but cannot be reached (instance: no agent listens on " +
                       (data_ / "instance.sock").string() +
                       ": Connection refused); no second agent is started\n");
  EXPECT_FALSE(fs::exists(data_ / "logs"));
  EXPECT_EQ(slurp(data_ / "rollback/pending.json"), marker);
}

TEST_F(Agent, CleanupWithoutAHomeLeavesTheWorkingFoldersLoginItemAlone) {
  // An empty HOME is no home, as an unset one: the login item's path starts at the root, so a
  // file of that name in the working folder stays; the data folder is the relative one the agent
  // uses there, and goes.
  fs::path cwd = root_ / "cwd";
  fs::path plist = cwd / "Library/LaunchAgents/com.orvantis.agent.plist";
  fs::path data = cwd / "Library/Application Support/ORVANTIS Agent";
  for (const std::optional<std::string>& home :
       std::vector<std::optional<std::string>>{"", std::nullopt}) {
    SCOPED_TRACE(home ? "empty" : "unset");
    put(plist, "not the agent's");
    put(data / "settings.json", "{}");
    put(root_ / "store.session", "secret");
    auto o = run({"--cleanup"}, {{"HOME", home}, {"KOR_DATA_DIR", std::nullopt}}, cwd);
    EXPECT_EQ(o.status.code, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(slurp(plist), "not the agent's");
    EXPECT_FALSE(fs::exists(data));
    EXPECT_FALSE(fs::exists(root_ / "store.session"));
  }
}
