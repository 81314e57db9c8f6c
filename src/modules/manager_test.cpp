// The module manager with real children: shell scripts and the stand-in module program, laid out
// as installation leaves them (modules/X/V/..., modules/X/current), the device record in the file
// store.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fakehub/agent.h"
#include "fakehub/fakehub.h"
#include "hub/device.h"
#include "modules/modules.h"
#include "platform/http/http.h"
#include "platform/testhooks.h"
#include "setup/setup.h"
#include "support/eventually.h"
#include "support/modules.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using modules::Clock;
using modules::ExitInfo;
using modules::Installed;
using modules::Manifest;

// The first argument picks what this program does; the tests here use "hold", "fds", "lines" and
// "flood". The string also opens the start errors that the spoiled-argument cases expect.
const std::string kChild = MODULES_CHILD;

// A file that cannot be opened gives an empty string, not an error. A test that compares contents
// must therefore wait for the file first, or an early read looks like an empty result.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is a temporary, so the file is flushed and closed before its mode is set. That
// matters for scripts: Linux refuses to run a file that is still open for writing. Setting the
// mode afterwards also keeps the umask out of it.
void spit(const fs::path& p, std::string_view data, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(data.data(), data.size());
  fs::permissions(p, mode);
}

// A final newline adds no empty line: "a\nb\n" and "a\nb" both give two lines, and an empty text
// gives none.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

using testsupport::eventually;

// A file under /proc, read with plain reads: its process may end while it is read, and a read
// that fails then (ESRCH) gives what was read so far instead of throwing, as a stream would.
std::string read_proc(const fs::path& p) {
  std::string out;
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  // The process may have ended since /proc was listed; that reads as an empty command line and so
  // matches no marker.
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Live processes (zombies have no command line) whose command line holds marker.
int count_procs(const std::string& marker) {
  int n = 0;
  std::error_code ec;
  // With the error code overloads a failed listing or step turns the iterator into the end, so the
  // count stops at what was found instead of throwing.
  for (fs::directory_iterator it("/proc", ec), end; it != end; it.increment(ec)) {
    const std::string name = it->path().filename();
    // Entries of /proc that are not all digits, such as "meminfo" or "self", are not process ids.
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    // Arguments in cmdline are separated by NUL bytes, so the marker has to lie within one
    // argument. The tests pass their root folder, which shows up in a holder's lock path and in
    // the path of a script run from the modules folder.
    std::string cmd = read_proc(it->path() / "cmdline");
    if (cmd.find(marker) != std::string::npos) ++n;
  }
  return n;
}

using testsupport::ended;

// A monotonic clock that moves only when the test moves it.
struct FakeClock {
  // Shared, so that the function handed to the manager follows later calls of advance; atomic, so
  // that another thread may read it meanwhile. It starts at 1 s.
  std::shared_ptr<std::atomic<int64_t>> ns = std::make_shared<std::atomic<int64_t>>(1'000'000'000);
  modules::Now fn() const {
    return [p = ns] { return Clock::time_point(std::chrono::nanoseconds(p->load())); };
  }
  Clock::time_point now() const { return fn()(); }
  void advance(std::chrono::nanoseconds d) { *ns += d.count(); }
};

// IdentityHandOff compares the line built from these values byte for byte, and
// EchoedIdentityIsRedactedInTheLog searches for the start of the seed, so a change here must be
// carried over there.
hub::Device device() {
  return {"dev-7", "https://team.orvantis.com", "orvantis", "Ana Lima",
          "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="};
}

// Gives each test its own root with modules, logs and the device store, and cleans up the
// process-wide flags around it. The manager is built at the first call of manager(), which leaves
// a test free to replace the client or choose the stop step before that.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp.path;
    fs::create_directories(root / "modules");
    fs::create_directories(root / "logs");
    ::setenv("KOR_STORE_FILE", (root / "store").c_str(), 1);
    // Has to follow the setting of KOR_STORE_FILE, so that the record forgotten is the one in this
    // test's own store.
    hub::forget_device();
    // These two flags belong to the whole process, not to a manager. They are set here and again
    // in TearDown so that no test inherits the values of another.
    modules::IDENTITY_OK = false;
    modules::SYNC_RUNNER = true;
  }
  void TearDown() override {
    // The manager goes first. Its log callback uses log_mu and log_lines, which are declared after
    // mgr and would therefore be destroyed before it if this were left to the fixture's own
    // destruction. Its children also end while their folders still exist.
    mgr.reset();
    hub::forget_device();
    ::unsetenv("KOR_STORE_FILE");
    modules::IDENTITY_OK = false;
    modules::SYNC_RUNNER = true;
  }

  // The step counts only in the call that builds the manager; later calls return the same one and
  // ignore it. Tests that need a short step pass it in their first call.
  modules::Manager& manager(std::chrono::milliseconds step = 100ms) {
    if (!mgr)
      mgr = std::make_unique<modules::Manager>(root / "modules", root / "logs", client, progress,
                                               modules::Options{.now = clock.fn(),
                                                                .log =
                                                                    [this](const std::string& l) {
                                                                      // Log lines may come from a thread other than the
                                                                      // test's, hence the lock here and the copy made
                                                                      // under it in logged().
                                                                      std::lock_guard lock(log_mu);
                                                                      log_lines.push_back(l);
                                                                    },
                                                                .stop_step = step});
    return *mgr;
  }

  std::vector<std::string> logged() {
    std::lock_guard lock(log_mu);
    return log_lines;
  }

  // A version folder with the given files (scripts executable) and the current pointer on it.
  fs::path install(const std::string& id, const std::string& version,
                   const std::vector<std::pair<std::string, std::string>>& files = {}) {
    fs::path folder = root / "modules" / id / version;
    fs::create_directories(folder);
    // Files come before the pointer, so the version is complete once it is current. No files at
    // all will do when the entry is an absolute path, as with kChild or /bin/sh.
    for (const auto& [name, text] : files) spit(folder / name, text, fs::perms(0755));
    auto ok = modules::Manager::set_ptr(root / "modules", id, "current", version);
    EXPECT_TRUE(ok) << ok.error();
    return folder;
  }

  // Only the id, entry and arguments matter to these tests. Hash, signature and address are
  // fillers, and start is expected to succeed with them. The version need not match the installed
  // one either: LaunchContract installs "1.0", keeps "1" here and expects the 1.0 folder, the one
  // the pointer names.
  static Manifest manifest(const std::string& id, const std::string& entry,
                           std::vector<std::string> args = {}) {
    Manifest m;
    m.id = id;
    m.version = "1";
    m.os = "macos";
    m.arch = "aarch64";
    m.entry = entry;
    m.url = "file:///nowhere.zip";
    m.sha256 = "00";
    m.sig = "AA==";
    m.args = std::move(args);
    return m;
  }

  // A module that only holds its lock file until it is killed; its command line holds root.
  Manifest holder(const std::string& id) {
    return manifest(id, kChild, {"hold", (root / "lock").string(), (root / "overlaps").string()});
  }

  // Reads mgr directly, so manager() must have been called before. Tests look at exit_info
  // straight afterwards, so the exit record has to be in place by the time is_running turns false.
  // Output is a separate matter: it may still be on its way and needs drain_output.
  bool wait_exit(const std::string& id) {
    return eventually([&] { return !mgr->is_running(id); });
  }

  // Declared first and so destroyed last, after everything that may still use the folder.
  testsupport::TempDir tmp;
  fs::path root;
  FakeClock clock;
  // Handed over when the manager is built; FetchOverHttps puts its own client here before its
  // first call of manager().
  std::shared_ptr<const http::Client> client = std::make_shared<const http::Client>();
  std::shared_ptr<setup::Progress> progress = std::make_shared<setup::Progress>();
  std::unique_ptr<modules::Manager> mgr;
  std::mutex log_mu;
  std::vector<std::string> log_lines;
};

// Writes under a temporary name and then renames, so "launch" is either absent or whole. Variables
// that are not set print as empty, which is how the second run shows that EXTRA is gone.
constexpr const char* kLaunchScript = R"SH(#!/bin/sh
out="$KOR_MODULE_DATA/launch"
{
  echo "cwd=$(pwd)"
  echo "argv0=$0"
  for a in "$@"; do echo "arg=$a"; done
  echo "id=$KOR_MODULE_ID"
  echo "dir=$KOR_MODULE_DIR"
  echo "data=$KOR_MODULE_DATA"
  echo "runner=$AGENT_SYNC_RUNNER"
  echo "extra=$EXTRA"
} > "$out.tmp" && mv "$out.tmp" "$out"
)SH";

TEST_F(ManagerTest, LaunchContract) {
  auto& m = manager();
  // Another version than a's, so that {b} in the arguments can only come out right by following
  // b's own pointer, to modules/b/2.
  fs::path b = install("b", "2");
  fs::path f = install("a", "1.0", {{"bin/run.sh", kLaunchScript}});
  Manifest a = manifest("a", "bin/run.sh", {"{dir}", "{data}", "{port}", "{b}", "{c}", "plain"});
  a.lazy_port = 4321;
  a.needs = {"b", "c"};  // c is not installed: its placeholder stays as written
  // Placeholders are replaced in values of the environment too, and an entry of the manifest wins
  // over the variable the manager sets itself: the script must see id=renamed.
  a.env = {{"EXTRA", "{data}/x {port}"}, {"KOR_MODULE_ID", "renamed"}};

  ASSERT_TRUE(m.start(a));
  EXPECT_TRUE(m.has_manifest("a"));
  ASSERT_TRUE(wait_exit("a"));
  const fs::path data = root / "data" / "a";
  // In the format text {{c}} stands for a literal {c}, the placeholder left as it was. {0} is a's
  // version folder, {1} its data folder and {2} the folder of b.
  EXPECT_EQ(slurp(data / "launch"),
            fmt::format("cwd={0}\nargv0={0}/bin/run.sh\narg={0}\narg={1}\narg=4321\narg={2}\n"
                        "arg={{c}}\narg=plain\nid=renamed\ndir={0}\ndata={1}\nrunner=1\n"
                        "extra={1}/x 4321\n",
                        f.string(), data.string(), b.string()));

  // Without a lazy port {port} is empty; the sync-runner flag is read at each start.
  a.lazy_port.reset();
  // Without the manifest's own entries KOR_MODULE_ID falls back to "a" and EXTRA is unset.
  a.env.clear();
  modules::SYNC_RUNNER = false;
  // Otherwise the wait and the comparison below could meet the file of the first run.
  fs::remove(data / "launch");
  ASSERT_TRUE(m.start(a));
  ASSERT_TRUE(wait_exit("a"));
  EXPECT_EQ(slurp(data / "launch"),
            fmt::format("cwd={0}\nargv0={0}/bin/run.sh\narg={0}\narg={1}\narg=\narg={2}\n"
                        "arg={{c}}\narg=plain\nid=a\ndir={0}\ndata={1}\nrunner=0\nextra=\n",
                        f.string(), data.string(), b.string()));
}

TEST_F(ManagerTest, ChildGetsOnlyItsStreamsAndNullInput) {
  auto& m = manager();
  install("f", "1");
  int leak = ::open("/dev/null", O_RDONLY);  // inheritable: must still not reach the child
  // Below 3 it would be one of the standard streams, which the child has anyway, and the test
  // would show nothing.
  ASSERT_GE(leak, 3);
  ASSERT_TRUE(m.start(manifest("f", kChild, {"fds", "{data}/fds"})));
  ::close(leak);
  ASSERT_TRUE(wait_exit("f"));
  // The child lists its open descriptors: the three streams and nothing else, although the one
  // opened above was not marked close-on-exec.
  EXPECT_EQ(slurp(root / "data" / "f" / "fds"), "0\n1\n2\nstdin=/dev/null\n");
  EXPECT_EQ(m.exit_info("f")->code, 0);
}

TEST_F(ManagerTest, StartingARunningModuleStartsNothing) {
  auto& m = manager();
  install("h", "1");
  ASSERT_TRUE(m.start(holder("h")));
  ASSERT_TRUE(m.start(holder("h")));
  // Counted right after start returns: by then the child must already run under its own command
  // line, and the second start must have added none.
  EXPECT_EQ(count_procs(root.string()), 1);
  EXPECT_EQ(m.status(), (std::vector<Installed>{{"h", "1", true}}));
  EXPECT_EQ(m.running_ids(), std::vector<std::string>{"h"});
  m.stop("h");
  // No waiting here: stop has to return only once the process is gone.
  EXPECT_EQ(count_procs(root.string()), 0);
  EXPECT_TRUE(m.running_ids().empty());
  EXPECT_FALSE(m.is_running("h"));
  EXPECT_FALSE(m.exit_info("h")) << "stop writes no exit record";
  // The path a holder gets as its last argument; nothing may have been written there.
  EXPECT_FALSE(fs::exists(root / "overlaps"));
}

TEST_F(ManagerTest, NotInstalled) {
  auto& m = manager();
  auto r = m.start(holder("nope"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "not installed");
  EXPECT_FALSE(m.has_manifest("nope"));
}

// An entry that cannot be run fails the start with its path and the system's reason.
TEST_F(ManagerTest, EntryThatCannotRunFailsTheStart) {
  auto& m = manager();
  const fs::path f = install("x", "1", {{"bin/tool", "#!/bin/sh\nexit 0\n"}});
  // Takes away the execute bits that install gave, so the file exists but cannot be run.
  fs::permissions(f / "bin" / "tool", fs::perms(0644));
  // The system answers an attempt to run a folder with "Permission denied", the same reason as for
  // a file without execute bits.
  fs::create_directories(f / "folder");
  struct {
    const char* entry;
    fs::path program;
    const char* reason;
  } cases[] = {
      {"bin/tool", f / "bin" / "tool", "Permission denied"},
      {"bin/missing", f / "bin" / "missing", "No such file or directory"},
      {"folder", f / "folder", "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto r = m.start(manifest("x", c.entry));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fmt::format("start {}: {}", c.program.string(), c.reason));
    // A failed start must leave the manager as it was: neither a running entry nor a remembered
    // manifest.
    EXPECT_FALSE(m.is_running("x"));
    EXPECT_FALSE(m.has_manifest("x"));
  }
}

// The trap comes first, so a SIGTERM leaves a "term" line from then on. After the identity line,
// cat blocks until the pipe is closed, which keeps the script alive exactly as long as the manager
// holds its end open; "eof" then records the close.
constexpr const char* kIdentityScript = R"SH(#!/bin/sh
trap 'echo term >> "$KOR_MODULE_DATA/events"' TERM
IFS= read -r line
printf '%s\n' "$line" > "$KOR_MODULE_DATA/identity.tmp"
mv "$KOR_MODULE_DATA/identity.tmp" "$KOR_MODULE_DATA/identity"
cat > /dev/null
echo eof >> "$KOR_MODULE_DATA/events"
)SH";

TEST_F(ManagerTest, IdentityHandOff) {
  auto& m = manager();
  install("id", "1", {{"run.sh", kIdentityScript}});
  Manifest mod = manifest("id", "run.sh");
  mod.identity_stdin = true;
  const fs::path data = root / "data" / "id";

  // Before an approved sign-in: success, nothing started, nothing recorded.
  ASSERT_TRUE(m.start(mod));
  EXPECT_FALSE(m.is_running("id"));
  EXPECT_FALSE(m.has_manifest("id"));
  // Not even the data folder may be made, so the sign-in check has to come before any preparation
  // of the start.
  EXPECT_FALSE(fs::exists(data));

  // Approved but no device record: the child is killed and reaped before start returns.
  modules::IDENTITY_OK = true;
  auto none = m.start(mod);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no device identity");
  // The script's path lies under root, so a child left waiting for its line would be counted here.
  EXPECT_EQ(count_procs(root.string()), 0);
  EXPECT_FALSE(m.is_running("id"));
  EXPECT_FALSE(m.has_manifest("id"));

  ASSERT_TRUE(hub::put_device(device()));
  ASSERT_TRUE(m.start(mod));
  // start returns once the line is handed over, not once the script has read it, so the file has
  // to be waited for. It is renamed into place and therefore complete when it appears.
  ASSERT_TRUE(eventually([&] { return fs::exists(data / "identity"); }));
  // One line of JSON, its keys in alphabetical order, ended by a newline; without the newline the
  // script's read would report failure at the end of input.
  EXPECT_EQ(slurp(data / "identity"),
            "{\"deviceId\":\"dev-7\",\"hub\":\"https://team.orvantis.com\",\"person\":\"Ana "
            "Lima\",\"seed\":\"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\",\"tenant\":"
            "\"orvantis\",\"v\":1}\n");
  EXPECT_TRUE(m.is_running("id")) << "the pipe stays open while it runs";

  // Stop closes the pipe first; a module that ends on end of input never sees SIGTERM.
  m.stop("id");
  EXPECT_FALSE(m.is_running("id"));
  EXPECT_EQ(count_procs(root.string()), 0);
  // A "term" line would mean the signal was sent although closing the pipe had been enough.
  EXPECT_EQ(slurp(data / "events"), "eof\n");
}

// Survives both gentle steps and writes a line for each, so only SIGKILL ends it. The sleeps are
// short because a shell runs its trap only after the current foreground command has ended.
constexpr const char* kStubbornScript = R"SH(#!/bin/sh
trap 'echo term >> "$KOR_MODULE_DATA/events"' TERM
IFS= read -r line
cat > /dev/null
echo eof >> "$KOR_MODULE_DATA/events"
while :; do sleep 0.05; done
)SH";

TEST_F(ManagerTest, StopClosesThePipeThenTerminatesThenKills) {
  // The short step keeps the test quick, as this module makes stop go through all its stages.
  auto& m = manager(5ms);
  ASSERT_TRUE(hub::put_device(device()));
  modules::IDENTITY_OK = true;
  install("s", "1", {{"run.sh", kStubbornScript}});
  Manifest mod = manifest("s", "run.sh");
  mod.identity_stdin = true;
  ASSERT_TRUE(m.start(mod));
  m.stop("s");
  EXPECT_EQ(count_procs(root.string()), 0);
  // The order of the lines is the order of the steps: pipe closed, then SIGTERM. SIGKILL can leave
  // no line; the empty process count above stands for it.
  EXPECT_EQ(slurp(root / "data" / "s" / "events"), "eof\nterm\n");
  EXPECT_FALSE(m.exit_info("s"));
}

// An ignored signal stays ignored across exec, so the sleep itself is deaf to SIGTERM. As exec
// keeps the process id, $! is the id of that sleep. Its command line does not hold root, so
// count_procs cannot see it and the test follows it by id.
constexpr const char* kHelperScript = R"SH(#!/bin/sh
( trap '' TERM; exec sleep 1000 ) &
echo $! > "$KOR_MODULE_DATA/helper.tmp"
mv "$KOR_MODULE_DATA/helper.tmp" "$KOR_MODULE_DATA/helper"
trap 'exit 0' TERM
while :; do sleep 0.05; done
)SH";

// "ready" is written after the trap is set. A test that waits for it knows that SIGTERM is ignored
// from then on; an earlier signal would end the shell in the ordinary way.
constexpr const char* kDeafScript = R"SH(#!/bin/sh
trap '' TERM
echo ready > "$KOR_MODULE_DATA/ready"
while :; do sleep 0.05; done
)SH";

TEST_F(ManagerTest, StopEndsTheWholeGroup) {
  auto& m = manager(5ms);
  install("g", "1", {{"run.sh", kHelperScript}});
  install("d", "1", {{"run.sh", kDeafScript}});

  // The module ends on SIGTERM; the helper it left behind, which ignores SIGTERM, ends too.
  ASSERT_TRUE(m.start(manifest("g", "run.sh")));
  const fs::path helper = root / "data" / "g" / "helper";
  ASSERT_TRUE(eventually([&] { return fs::exists(helper); }));
  const pid_t pid = std::stoi(slurp(helper));
  // Shows that the helper was alive before the stop, so its end afterwards is the work of stop.
  EXPECT_FALSE(ended(pid));
  m.stop("g");
  // The helper is a child of the module, not of the manager, so its end may show a moment after
  // stop has returned.
  EXPECT_TRUE(eventually([&] { return ended(pid); }));

  // A module that ignores SIGTERM is killed after its checks.
  ASSERT_TRUE(m.start(manifest("d", "run.sh")));
  ASSERT_TRUE(eventually([&] { return fs::exists(root / "data" / "d" / "ready"); }));
  m.stop("d");
  EXPECT_FALSE(m.is_running("d"));
  EXPECT_EQ(count_procs(root.string()), 0);
}

TEST_F(ManagerTest, DroppingTheManagerEndsItsChildren) {
  install("h", "1");
  ASSERT_TRUE(manager().start(holder("h")));
  EXPECT_EQ(count_procs(root.string()), 1);
  // Destroying the manager must itself wait for the children: the count follows at once.
  mgr.reset();
  EXPECT_EQ(count_procs(root.string()), 0);
}

TEST_F(ManagerTest, ExitsCountCrashesAndBackOffInVirtualTime) {
  auto& m = manager();
  install("a", "1");
  // The script ends within moments of real time; the advance alone gives the run its length. The
  // expected values need the exit to be recorded after the advance. Runs may follow each other
  // within a back-off, as start does not itself enforce held_back.
  auto run = [&](const char* script, std::chrono::seconds lasted) {
    EXPECT_TRUE(m.start(manifest("a", "/bin/sh", {"-c", script})));
    clock.advance(lasted);
    EXPECT_TRUE(wait_exit("a"));
  };

  // Four short runs in a row: back-offs of 4, 8, 16 and 32 s.
  for (uint32_t crash = 1; crash <= 4; ++crash) {
    SCOPED_TRACE(crash);
    run("exit 1", 5s);
    // 2 << 1 is 4 and 2 << 4 is 32, the back-offs named above, in seconds.
    const auto b = std::chrono::seconds(int64_t{2} << crash);
    // The fields are the exit code, the earliest time of the next start, the crashes in a row and
    // whether the module was given up.
    EXPECT_EQ(m.exit_info("a"), (ExitInfo{1, clock.now() + b, crash, false}));
    EXPECT_EQ(logged().back(),
              fmt::format("module a: stopped on its own (exit 1) after 5s; restart in {}s "
                          "(crash {} of 10)",
                          b.count(), crash));
    EXPECT_TRUE(m.held_back("a"));
    // One second short of the back-off the module is still held; at exactly its end it is free, so
    // the limit itself no longer holds it.
    clock.advance(b - 1s);
    EXPECT_TRUE(m.held_back("a"));
    clock.advance(1s);
    EXPECT_FALSE(m.held_back("a"));
  }

  // A run of two minutes resets the count; the line still says crash 1.
  run("exit 2", 120s);
  // The count falls from 4 to 0, and the back-off follows the same formula: 2 << 0 is 2 s.
  EXPECT_EQ(m.exit_info("a"), (ExitInfo{2, clock.now() + 2s, 0, false}));
  EXPECT_EQ(logged().back(),
            "module a: stopped on its own (exit 2) after 120s; restart in 2s (crash 1 of 10)");

  // The edge: a run of exactly 60 s is still a crash, one second more is not.
  run("exit 5", 60s);
  // The count was 0 after the long run, so this crash makes it 1 and the back-off 4 s.
  EXPECT_EQ(m.exit_info("a"), (ExitInfo{5, clock.now() + 4s, 1, false}));
  EXPECT_EQ(logged().back(),
            "module a: stopped on its own (exit 5) after 60s; restart in 4s (crash 1 of 10)");
  run("exit 5", 61s);
  EXPECT_EQ(m.exit_info("a"), (ExitInfo{5, clock.now() + 2s, 0, false}));

  // Exit 0: no line, but a back-off all the same.
  const size_t lines = logged().size();
  run("exit 0", 5s);
  EXPECT_EQ(logged().size(), lines);
  // A clean exit after 5 s counts like any short run: from 0 to 1, hence 4 s.
  EXPECT_EQ(m.exit_info("a"), (ExitInfo{0, clock.now() + 4s, 1, false}));

  // Ended by a signal: no code.
  run("kill -9 $$", 5s);
  // $$ is the shell's own id, so it kills itself. The code stays empty, and the count goes on from
  // 1 to 2, which gives 2 << 2, or 8 s.
  EXPECT_EQ(m.exit_info("a"), (ExitInfo{std::nullopt, clock.now() + 8s, 2, false}));
  EXPECT_EQ(logged().back(),
            "module a: stopped on its own (exit signal) after 5s; restart in 8s (crash 2 of 10)");

  // 3 and 4 hold the module back until its record goes.
  for (const char* code : {"exit 3", "exit 4"}) {
    run(code, 5s);
    // Far beyond the longest back-off seen above, so a hold that remains does not depend on time.
    clock.advance(std::chrono::hours(24));
    EXPECT_TRUE(m.held_back("a")) << code;
  }
  m.remove_exit("a");
  EXPECT_FALSE(m.held_back("a"));
  m.give_up("a");
  EXPECT_TRUE(m.held_back("a"));
  // Giving up writes a fresh record with neither a code nor a time; the flag alone holds the
  // module back.
  EXPECT_EQ(m.exit_info("a"), (ExitInfo{std::nullopt, std::nullopt, 0, true}));
}

TEST_F(ManagerTest, StatusListsValidPointersSorted) {
  auto& m = manager();
  install("b", "2");
  install("a", "1");
  install("node-runtime", "20.1");
  spit(root / "modules" / "c" / "current", "\x01\x02garbage");
  spit(root / "modules" / "d" / "current", "9");  // no folder 9
  spit(root / "modules" / ".dl-a.zip", "PK");
  fs::create_directories(root / "modules" / "f.g" / "1");
  spit(root / "modules" / "f.g" / "current", "1");  // not a valid id
  ASSERT_TRUE(m.start(holder("b")));
  EXPECT_EQ(m.status(), (std::vector<Installed>{
                            {"a", "1", false}, {"b", "2", true}, {"node-runtime", "20.1", false}}));
  // The listed ids come first in their own order, "sync" even though it is not installed. The
  // installed ones not yet named follow in the order of status, and "b" is not repeated.
  EXPECT_EQ(modules::wanted(std::nullopt, {"sync", "b"}, m.status()),
            (std::vector<std::string>{"sync", "b", "a", "node-runtime"}));
  m.stop("b");
  EXPECT_EQ(m.status()[1], (Installed{"b", "2", false}));

  // A modules folder that does not exist counts as nothing installed, not as an error.
  auto empty = modules::Manager(root / "missing", root / "logs", client, progress);
  EXPECT_TRUE(empty.status().empty());
}

TEST_F(ManagerTest, CurrentPointerTable) {
  auto& m = manager();
  const fs::path p = root / "modules" / "p";
  fs::create_directories(p / "1.0");
  // A real neighbour, so that "../q" names an existing folder and has to be refused for its form,
  // not because nothing is there.
  fs::create_directories(root / "modules" / "q");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::optional<std::string> want;
  };
  // t is captured by value because the returned function runs long after this call has ended.
  auto text = [&](std::string t) { return [&, t] { spit(p / "current", t); }; };
  // "1.0/../1.0" leads to an existing folder and is refused all the same: a version must be a
  // plain name. The length 5 keeps the NUL and the x after it in the string. Opening a FIFO for
  // plain reading blocks until a writer comes, so a careless read would hang on the last case.
  std::vector<Case> cases = {
      {"missing", [] {}, std::nullopt},
      {"plain", text("1.0"), "1.0"},
      {"white space trimmed", text("  1.0\n"), "1.0"},
      {"empty", text(""), std::nullopt},
      {"only white space", text(" \n\t"), std::nullopt},
      {"no such folder", text("2.0"), std::nullopt},
      {"climbs out", text("../q"), std::nullopt},
      {"parent", text(".."), std::nullopt},
      {"dot", text("."), std::nullopt},
      {"a path", text("1.0/../1.0"), std::nullopt},
      {"NUL inside", text(std::string("1.0\0x", 5)), std::nullopt},
      {"garbage", text("\xff\xfe\x01"), std::nullopt},
      {"too long", text(std::string(5000, 'v')), std::nullopt},
      {"a folder", [&] { fs::create_directories(p / "current"); }, std::nullopt},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo((p / "current").c_str(), 0644), 0); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // remove_all, since one case leaves a folder under this name; the error code lets the missing
    // file of the first case pass.
    fs::remove_all(p / "current", ec);
    c.arrange();
    auto got = m.current("p");
    if (!c.want) {
      EXPECT_FALSE(got) << got->first;
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, *c.want);
    EXPECT_EQ(got->second, p / *c.want);
  }
  // Ids that are paths are never looked up.
  spit(root / "current", "q");
  for (const char* id : {"", ".", "..", "../modules", "p/..", "p/1.0", "/etc"})
    EXPECT_FALSE(m.current(id)) << id;
}

TEST_F(ManagerTest, SetPtrReplacesInOneStep) {
  const fs::path dir = root / "modules";
  // set_ptr does not make the module's folder; the "nope" case below shows the error when it is
  // absent.
  fs::create_directories(dir / "a");
  ASSERT_TRUE(modules::Manager::set_ptr(dir, "a", "current", "1.0"));
  ASSERT_TRUE(modules::Manager::set_ptr(dir, "a", "previous", "0.9"));
  ASSERT_TRUE(modules::Manager::set_ptr(dir, "a", "current", "1.1"));
  EXPECT_EQ(slurp(dir / "a" / "current"), "1.1");
  // Each pointer has its own file: moving "current" twice leaves "previous" alone.
  EXPECT_EQ(slurp(dir / "a" / "previous"), "0.9");
  EXPECT_FALSE(fs::exists(dir / "a" / ".current.tmp"));

  auto missing = modules::Manager::set_ptr(dir, "nope", "current", "1");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos)
      << missing.error();
  EXPECT_EQ(modules::Manager::set_ptr(dir, "a", "current", "../x").error(), "bad id/version");
  EXPECT_EQ(modules::Manager::set_ptr(dir, "../a", "current", "1").error(), "bad id/version");
  // Refused calls must not have touched the pointer already there.
  EXPECT_EQ(slurp(dir / "a" / "current"), "1.1");
}

TEST_F(ManagerTest, RecentErrorsKeepTheNewest50Redacted) {
  if (!testhooks::enabled()) GTEST_SKIP() << "needs the development clock seam";
  spit(root / "clock", "1700000000");
  ::setenv("KOR_TEST_CLOCK", (root / "clock").c_str(), 1);
  auto& m = manager();
  for (int i = 1; i <= 51; ++i) m.err(fmt::format("line {}", i));
  m.err("fetch failed token=abcd1234efgh");
  ::unsetenv("KOR_TEST_CLOCK");
  // Read after the test clock is gone: the stamp belongs to the moment a line is added, not to the
  // moment it is read.
  auto e = m.errors();
  ASSERT_EQ(e.size(), 50u);
  EXPECT_EQ(e.front(), "[1700000000] line 3");
  EXPECT_EQ(e[47], "[1700000000] line 50");
  EXPECT_EQ(e.back(), "[1700000000] fetch failed token=<redacted>");
}

// ---- Mended faults -----------------------------------------------------------------------------

// Many threads starting and stopping one module: at no moment two processes, and none left.
TEST_F(ManagerTest, StartAndStopOfOneModuleAreSerialised) {
  auto& m = manager(1ms);
  install("h", "1");
  const Manifest mod = holder("h");
  std::atomic<bool> done{false};
  // Only the sampler writes this, so reading the maximum and storing it again in two steps loses
  // nothing.
  std::atomic<int> most{0};
  std::thread sampler([&] {
    while (!done) most = std::max(most.load(), count_procs(root.string()));
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t)
    workers.emplace_back([&, t] {
      // Seeded with the thread's number, so each thread makes the same 25 choices in every run;
      // only the way the threads interleave differs.
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = 0; i < 25; ++i) {
        if (rng() % 2) {
          // Starting a module that already runs counts as success, so every start here must
          // succeed whatever the other threads do.
          EXPECT_TRUE(m.start(mod));
        } else {
          m.stop("h");
        }
      }
    });
  for (auto& w : workers) w.join();
  // The last call of the workers may have been a start. The sampler goes on until after this stop.
  m.stop("h");
  done = true;
  sampler.join();
  EXPECT_EQ(count_procs(root.string()), 0) << "an untracked child is left";
  // Sampling can miss a short overlap; the holders' own file, checked next, is the second witness.
  EXPECT_LE(most.load(), 1);
  EXPECT_FALSE(fs::exists(root / "overlaps")) << slurp(root / "overlaps");
}

TEST_F(ManagerTest, IdsAndVersionsThatArePathsAreRefused) {
  auto& m = manager();
  // A complete module layout just outside the modules folder, so that "../evil" would be found and
  // started if the id were merely joined to the path.
  fs::create_directories(root / "evil" / "1");
  spit(root / "evil" / "current", "1");
  for (const char* id : {"../evil", "", "a b", "a/b", ".."}) {
    auto r = m.start(manifest(id, "/bin/true"));
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error(), "bad id/version") << id;
  }
  Manifest bad_version = holder("h");
  bad_version.version = "../1";
  // Installed properly, so the manifest's version is the one thing wrong.
  install("h", "1");
  EXPECT_EQ(m.start(bad_version).error(), "bad id/version");
  // The check comes before any folder is made for the module.
  EXPECT_FALSE(fs::exists(root / "data"));
  EXPECT_EQ(count_procs(root.string()), 0);
}

TEST_F(ManagerTest, ArgumentsAndEnvironmentThatCannotBePassedStartNothing) {
  auto& m = manager();
  install("h", "1");
  struct Case {
    const char* name;
    std::function<void(Manifest&)> spoil;
  };
  // Programs receive C strings, so a NUL would silently cut a value short. An environment entry is
  // NAME=value, so the name "A=B" with the value "1" would arrive as A with the value "B=1". The
  // explicit lengths keep the NUL bytes in the strings.
  const std::vector<Case> cases = {
      {"NUL in an argument", [](Manifest& x) { x.args.push_back(std::string("a\0b", 3)); }},
      {"NUL in an env value",
       [](Manifest& x) {
         x.env = {{"A", std::string("1\0", 2)}};
       }},
      {"empty env name",
       [](Manifest& x) {
         x.env = {{"", "1"}};
       }},
      {"= in an env name",
       [](Manifest& x) {
         x.env = {{"A=B", "1"}};
       }},
      {"NUL in an env name",
       [](Manifest& x) {
         x.env = {{std::string("A\0B", 3), "1"}};
       }},
      {"NUL in the entry", [](Manifest& x) { x.entry = kChild + std::string("\0x", 2); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest mod = holder("h");
    c.spoil(mod);
    auto r = m.start(mod);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(fmt::format("start {}", kChild))) << r.error();
    // "start " has 6 characters and ": " has 2; anything beyond those 8 and the path is the
    // reason.
    EXPECT_GT(r.error().size(), kChild.size() + 8) << "the reason follows: " << r.error();
    EXPECT_EQ(count_procs(root.string()), 0);
    EXPECT_FALSE(m.is_running("h"));
    EXPECT_FALSE(m.has_manifest("h"));
  }
}

// ---- Output --------------------------------------------------------------------------------

TEST_F(ManagerTest, BothStreamsGoRedactedIntoTheModuleLog) {
  auto& m = manager();
  install("o", "1");
  ASSERT_TRUE(m.start(
      manifest("o", "/bin/sh",
               {"-c", "echo out line; echo err line >&2; echo 'session token=abcd1234efgh' >&2"})));
  ASSERT_TRUE(wait_exit("o"));
  // The end of the process does not mean its output is in the file yet; the log is complete only
  // after the drain.
  ASSERT_TRUE(m.drain_output(20s));
  auto lines = split_lines(slurp(root / "logs" / "o.log"));
  // The two streams are read independently, so their lines may land in the log in any order.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"err line", "out line", "session token=<redacted>"}));
}

// A module that echoes its input: the identity line reaches its log with the seed masked.
TEST_F(ManagerTest, EchoedIdentityIsRedactedInTheLog) {
  auto& m = manager();
  ASSERT_TRUE(hub::put_device(device()));
  modules::IDENTITY_OK = true;
  install("e", "1");
  Manifest mod = manifest("e", "/bin/sh", {"-c", "IFS= read -r line; printf '%s\\n' \"$line\""});
  mod.identity_stdin = true;
  ASSERT_TRUE(m.start(mod));
  ASSERT_TRUE(wait_exit("e"));
  ASSERT_TRUE(m.drain_output(20s));
  const std::string log = slurp(root / "logs" / "e.log");
  EXPECT_NE(log.find(R"("deviceId":"dev-7")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("seed":"<redacted>)"), std::string::npos) << log;
  // Looks for the first 20 characters only, so a seed that was masked in part would be noticed as
  // well.
  EXPECT_EQ(log.find(device().seed.substr(0, 20)), std::string::npos) << log;
}

// The two pumps of one child share its log: past the rotation size every line arrives whole,
// once, in its stream's order, across o.log.1 and o.log.
TEST_F(ManagerTest, TwoStreamsShareOneLogPastRotation) {
  auto& m = manager();
  install("o", "1");
  // That makes 5,628,000 bytes against a limit of 5,242,880: enough for one rotation, with about
  // 385,000 bytes left for the new file.
  constexpr long kLines = 14'000, kLen = 200;  // 2 × 14,000 × 201 bytes: past 5 MiB once
  ASSERT_TRUE(
      m.start(manifest("o", kChild, {"lines", std::to_string(kLines), std::to_string(kLen)})));
  ASSERT_TRUE(wait_exit("o"));
  ASSERT_TRUE(m.drain_output(60s));
  EXPECT_EQ(m.exit_info("o")->code, 0);
  const std::string older = slurp(root / "logs" / "o.log.1");
  const std::string newer = slurp(root / "logs" / "o.log");
  ASSERT_GT(older.size(), 5'242'880u);
  ASSERT_FALSE(newer.empty());
  // The number expected next from each stream, index 0 for "out" and 1 for "err".
  long next[2] = {0, 0};
  // The rotated file holds the earlier lines and so has to come first.
  for (const auto& line : split_lines(older + newer)) {
    ASSERT_EQ(line.size(), static_cast<size_t>(kLen)) << line.substr(0, 40);
    const int s = line.starts_with("out ") ? 0 : line.starts_with("err ") ? 1 : -1;
    ASSERT_NE(s, -1) << line.substr(0, 40);
    // A line is a tag of 4 characters, a number of 8 digits, one separator and then x up to the
    // full length. Comparing with the next expected number catches a line that is lost, doubled or
    // out of order; the last check catches text mixed in from the other stream.
    ASSERT_EQ(std::stol(line.substr(4, 8)), next[s]) << line.substr(0, 40);
    ++next[s];
    ASSERT_EQ(line.find_first_not_of('x', 13), std::string::npos);
  }
  EXPECT_EQ(next[0], kLines);
  EXPECT_EQ(next[1], kLines);
}

// A log that cannot be opened must not end the module: its output is read and dropped, so it
// never writes into a closed pipe.
TEST_F(ManagerTest, UnwritableLogLeavesTheModuleRunning) {
  auto& m = manager();
  install("u", "1");
  fs::create_directories(root / "logs" / "u.log");  // a folder where the log belongs
  // Output that nobody read would fill the pipe and block the module, and the wait below would
  // then fail.
  ASSERT_TRUE(m.start(manifest("u", kChild, {"flood", std::to_string(1 << 20)})));
  ASSERT_TRUE(wait_exit("u"));
  EXPECT_EQ(m.exit_info("u")->code, 0) << "the module died writing its output";
  // The message is built only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(logged().empty()) << logged().front();
}

TEST_F(ManagerTest, PurgeMonitorData) {
  auto& m = manager();
  install("monitor", "1");
  ASSERT_TRUE(m.start(holder("monitor")));
  // Adds an exit record to the running module, so that the purge has a process, a manifest, a
  // record and a data folder to clear in one call.
  m.give_up("monitor");
  spit(root / "data" / "monitor" / "days" / "1.json", "{}");
  m.purge_monitor_data();
  EXPECT_FALSE(m.is_running("monitor"));
  EXPECT_EQ(count_procs(root.string()), 0);
  EXPECT_FALSE(m.has_manifest("monitor"));
  EXPECT_FALSE(m.exit_info("monitor"));
  EXPECT_FALSE(fs::exists(root / "data" / "monitor"));
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "monitor: not monitored any more, its data folder was deleted (done)"}));
  m.purge_monitor_data();  // nothing left: no line
  EXPECT_EQ(logged().size(), 1u);
}

// ---- Fetch -------------------------------------------------------------------------------------

TEST_F(ManagerTest, FetchReadsRegularFilesOnly) {
  auto& m = manager();
  const std::string feed = R"({"modules":[]})";
  spit(root / "feed.json", feed);
  // Nobody ever writes to it, so a fetch that simply opened it for reading would hang instead of
  // failing.
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0644), 0);
  fs::create_directories(root / "folder");

  EXPECT_EQ(m.fetch("file://" + (root / "feed.json").string()), feed);
  auto parsed = m.fetch_feed("file://" + (root / "feed.json").string());
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_TRUE(parsed->empty());

  struct {
    fs::path path;
    std::string error;
  } refused[] = {
      {root / "missing.json", "No such file or directory"},
      {root / "fifo", "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {root / "folder", "Is a directory"},
  };
  for (const auto& r : refused) {
    auto got = m.fetch("file://" + r.path.string());
    ASSERT_FALSE(got) << r.path;
    EXPECT_EQ(got.error(), r.path.string() + ": " + r.error);
  }
  // Valid JSON without the one field a feed must have: the file is read, and the error comes from
  // the parsing.
  spit(root / "bad.json", "{}");
  EXPECT_EQ(m.fetch_feed("file://" + (root / "bad.json").string()).error(),
            "missing field `modules`");
}

TEST_F(ManagerTest, FetchOverHttps) {
  if (!testhooks::enabled()) GTEST_SKIP() << "needs the development CA seam";
  fakehub::Hub hub;
  ASSERT_TRUE(hub.start());
  fakehub::Agent hub_side(hub);
  ::setenv("KOR_TEST_CA", hub.ca_path().c_str(), 1);
  const std::string body =
      R"({"modules":[{"id":"a","version":"1","os":"macos","arch":"aarch64","entry":"e",)"
      R"("url":"u","sha256":"h","sig":"s","size":12}]})";
  hub_side.set_feed(body);
  // Announces a length without a body of that size, so the limit can be tried at its exact edge
  // without moving an archive's worth of data.
  auto declaring = [](int status, uint64_t n) {
    fakehub::Reply r{.status = status};
    r.declare_only = n;
    return r;
  };
  // Larger than any declared-length cap could let through, but sent without a length.
  const std::string big = fmt::format(R"({{"modules":[],"pad":"{}"}})", std::string(1 << 20, 'p'));
  hub.on("GET", "/chunked.json", fakehub::Reply{.status = 200, .body = big, .unsized = true});
  hub.on("GET", "/at-cap", declaring(200, modules::MAX_ARCHIVE));
  hub.on("GET", "/over-cap", declaring(200, modules::MAX_ARCHIVE + 1));
  // Together with /gone this fixes the order of the checks: the status is judged before the
  // declared length, so the answer must be "http 404".
  hub.on("GET", "/gone-over-cap", declaring(404, modules::MAX_ARCHIVE + 1));
  hub.on("GET", "/gone", fakehub::Reply::json(404, {{"error", "not_found"}}));
  hub.on("GET", "/busy", fakehub::Reply::json(503, nullptr));
  hub.on("GET", "/moved", fakehub::Reply::redirect("/os/api/agent/feed"));
  hub.on("GET", "/to-plain",
         fakehub::Reply::redirect(fmt::format("http://127.0.0.1:{}/feed", hub.port())));
  hub.on("GET", "/dup.json",
         fakehub::Reply{.status = 200, .body = R"({"modules":[],"modules":[]})"});
  // Must come before manager(), which hands the client over when it builds the manager.
  client = std::make_shared<const http::Client>(modules::Manager::client_options());
  auto& m = manager();

  auto feed = m.fetch_feed(hub.url() + "/os/api/agent/feed");
  ASSERT_TRUE(feed) << feed.error();
  ASSERT_EQ(feed->size(), 1u);
  EXPECT_EQ((*feed)[0].size, 12u);
  // Taken before the fetch of /moved, whose redirect leads to the same address and would add a
  // second record.
  auto recs = hub.records("GET", "/os/api/agent/feed");
  ASSERT_EQ(recs.size(), 1u);
  for (const auto& [name, value] : recs[0].headers)
    EXPECT_FALSE(name.starts_with("x-orvantis-")) << "the feed request is not signed: " << name;

  // Without a declared length there is nothing to compare with the cap beforehand; the body must
  // still arrive whole.
  EXPECT_EQ(m.fetch(hub.url() + "/chunked.json"), big);
  EXPECT_EQ(m.fetch(hub.url() + "/moved"), body);
  EXPECT_EQ(m.fetch(hub.url() + "/over-cap").error(), "module too large");
  auto at_cap = m.fetch(hub.url() + "/at-cap");
  ASSERT_FALSE(at_cap);
  // The fetch fails in any case, as the announced body does not come; what counts is that the
  // reason is not the cap.
  EXPECT_NE(at_cap.error(), "module too large") << "exactly the cap is let through";
  EXPECT_EQ(m.fetch(hub.url() + "/gone-over-cap").error(), "http 404");
  EXPECT_EQ(m.fetch(hub.url() + "/gone").error(), "http 404");
  EXPECT_EQ(m.fetch(hub.url() + "/busy").error(), "http 503");
  EXPECT_EQ(m.fetch(hub.url() + "/to-plain").error(),
            fmt::format("redirect to http://127.0.0.1:{}/feed refused: only https addresses are "
                        "followed",
                        hub.port()));
  // Column 23 is the closing quote of the second "modules": the first key ends at column 10, the
  // comma is at 14 and the second key runs from 15 to 23.
  EXPECT_EQ(m.fetch_feed(hub.url() + "/dup.json").error(),
            "duplicate field `modules` at line 1, column 23");
  hub.stop();
  auto down = m.fetch(hub.url() + "/os/api/agent/feed");
  ASSERT_FALSE(down);
  // The wording depends on how the connection fails, so the test asks only for some reason.
  EXPECT_FALSE(down.error().empty());
  ::unsetenv("KOR_TEST_CA");
}

}  // namespace
