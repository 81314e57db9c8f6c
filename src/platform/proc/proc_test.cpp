#include "platform/proc/proc.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "proc_test.XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    path_ = fs::canonical(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  // Writes a file, executable unless told otherwise.
  fs::path write(const std::string& name, const std::string& text, bool exec = true) const {
    fs::path p = path_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    fs::permissions(p,
                    exec ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
    return p;
  }

 private:
  fs::path path_;
};

long ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// True while pid names a live process (a zombie counts as gone).
bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

bool exists(pid_t pid) {
  return fs::exists("/proc/" + std::to_string(pid));
}

template <typename F>
bool eventually(F cond, std::chrono::milliseconds limit = 5s) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

int open_fds() {
  int n = 0;
  for (auto& e : fs::directory_iterator("/proc/self/fd")) (void)e, ++n;
  return n;
}

std::string read_all(proc::Fd fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0)
      s.append(buf, static_cast<size_t>(n));
    else if (n == 0 || errno != EINTR)
      break;
  }
  return s;
}

TEST(ProcRun, ArgumentsArriveVerbatimWithoutAShell) {
  TempDir dir;
  const std::vector<std::string> args = {
      "with space", "it's \"quoted\"", "a;b && c | d", "$(touch pwned)", "`touch pwned2`", "*",
      "",           "back\\slash",     "new\nline",    "--flag=ünïcode", "> redirect"};
  std::vector<std::string> argv = {"[%s]\n"};
  argv.insert(argv.end(), args.begin(), args.end());
  proc::Options opt;
  opt.cwd = dir.path();
  auto r = proc::run("printf", argv, opt);  // found on PATH
  ASSERT_TRUE(r) << r.error();
  std::string want;
  for (const auto& a : args) want += "[" + a + "]\n";
  EXPECT_EQ(r->out, want);
  EXPECT_TRUE(r->status.ok());
  EXPECT_TRUE(fs::is_empty(dir.path()));  // nothing was run by a shell
}

TEST(ProcRun, StandardInputIsDelivered) {
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  for (const std::string& input :
       {std::string("hello\nworld"), std::string("\0bin\0ary", 8), big}) {
    proc::Options opt;
    opt.input = input;
    auto r = proc::run("/bin/cat", {}, opt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->out.size(), input.size());
    EXPECT_TRUE(r->out == input);
    EXPECT_TRUE(r->status.ok());
  }
}

TEST(ProcRun, NoInputMeansEmptyStandardInput) {
  auto r = proc::run("/bin/cat", {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "");
  EXPECT_TRUE(r->status.ok());
}

TEST(ProcRun, ChildThatIgnoresItsInputIsNotAFailure) {
  proc::Options opt;
  opt.input = std::string(1 << 20, 'x');  // more than a pipe holds
  auto r = proc::run("/bin/sh", {"-c", "exec <&-; echo bye"}, opt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "bye\n");
  EXPECT_TRUE(r->status.ok());
}

TEST(ProcRun, LargeOutputOnBothStreamsDoesNotDeadlock) {
  TempDir dir;
  // All of standard error is written before any standard output: a reader of one stream at a time
  // would wait forever.
  auto chatty = dir.write("chatty", R"(#!/bin/sh
head -c 5000000 /dev/zero | tr '\0' e >&2
head -c 6000000 /dev/zero | tr '\0' o
head -c 1000 /dev/zero | tr '\0' E >&2
)");
  auto r = proc::run(chatty.string(), {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->status.ok());
  EXPECT_EQ(r->out, std::string(6000000, 'o'));
  EXPECT_EQ(r->err, std::string(5000000, 'e') + std::string(1000, 'E'));
}

TEST(ProcRun, ExitStatusOrSignal) {
  struct Case {
    std::string script;
    std::optional<int> code;
    std::optional<int> signal;
  };
  const Case cases[] = {
      {"exit 0", 0, {}},
      {"exit 3", 3, {}},
      {"exit 255", 255, {}},
      {"kill -TERM $$", {}, SIGTERM},
      {"kill -KILL $$", {}, SIGKILL},
      {"kill -SEGV $$", {}, SIGSEGV},
  };
  for (const auto& c : cases) {
    auto r = proc::run("/bin/sh", {"-c", c.script});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status.code, c.code) << c.script;
    EXPECT_EQ(r->status.signal, c.signal) << c.script;
    EXPECT_EQ(r->status.ok(), c.code == 0) << c.script;
    EXPECT_FALSE(r->timed_out);
  }
}

TEST(ProcRun, TimeoutKillsTheWholeGroupAndReports) {
  TempDir dir;
  auto pidfile = dir.path() / "bg.pid";
  auto slow = dir.write(
      "slow", "#!/bin/sh\nsleep 30 &\necho $! > '" + pidfile.string() + "'\necho started\nwait\n");
  proc::Options opt;
  opt.timeout = 300ms;
  auto t0 = Clock::now();
  auto r = proc::run(slow.string(), {}, opt);
  auto took = ms_since(t0);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->status.signal, SIGKILL);
  EXPECT_FALSE(r->status.code);
  EXPECT_EQ(r->out, "started\n");
  EXPECT_GE(took, 300);
  EXPECT_LT(took, 3000);
  pid_t bg = 0;
  std::ifstream(pidfile) >> bg;
  ASSERT_GT(bg, 0);
  EXPECT_TRUE(eventually([&] { return !alive(bg); })) << "the background sleep survived";
}

TEST(ProcRun, TimeoutAlsoCoversAChildThatClosedItsOutput) {
  proc::Options opt;
  opt.timeout = 200ms;
  auto t0 = Clock::now();
  auto r = proc::run("/bin/sh", {"-c", "exec >/dev/null 2>&1; exec sleep 30"}, opt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->status.signal, SIGKILL);
  EXPECT_LT(ms_since(t0), 3000);
}

TEST(ProcRun, QuickChildWithinItsTimeout) {
  proc::Options opt;
  opt.timeout = 10s;
  auto t0 = Clock::now();
  auto r = proc::run("/bin/echo", {"fast"}, opt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->timed_out);
  EXPECT_TRUE(r->status.ok());
  EXPECT_EQ(r->out, "fast\n");
  EXPECT_LT(ms_since(t0), 2000);
}

TEST(ProcRun, ProgramThatCannotStartIsAnError) {
  TempDir dir;
  auto plain = dir.write("plain", "#!/bin/sh\necho hi\n", false);
  auto noshebang = dir.write("noshebang", "echo would need a shell\n");
  struct Case {
    std::string program;
    std::string error;
  };
  const Case cases[] = {
      {"kor-no-such-program-here", "No such file or directory"},
      {"/nonexistent/tool", "No such file or directory"},
      {plain.string(), "Permission denied"},
      {dir.path().string(), "Permission denied"},
      {noshebang.string(), "Exec format error"},
      {"", "empty program name"},
  };
  for (const auto& c : cases) {
    auto r = proc::run(c.program, {"x"});
    ASSERT_FALSE(r) << c.program;
    EXPECT_EQ(r.error(), c.error) << c.program;
  }
  auto bad_cwd = proc::run("/bin/true", {}, {.cwd = dir.path() / "missing"});
  ASSERT_FALSE(bad_cwd);
  EXPECT_EQ(bad_cwd.error(), (dir.path() / "missing").string() + ": No such file or directory");
  EXPECT_FALSE(proc::run("/bin/echo", {std::string("a\0b", 3)}));
  EXPECT_FALSE(proc::run("/bin/true", {}, {.env = {{"A=B", "1"}}}));
  EXPECT_FALSE(proc::run("/bin/true", {}, {.env = {{"", "1"}}}));
}

TEST(ProcRun, EnvironmentChangesApplyInOrder) {
  ASSERT_EQ(setenv("KOR_PROC_TEST_KEEP", "kept", 1), 0);
  ASSERT_EQ(setenv("KOR_PROC_TEST_DROP", "dropped", 1), 0);
  ASSERT_EQ(setenv("KOR_PROC_TEST_SWAP", "old", 1), 0);
  proc::Options opt;
  opt.env = {{"KOR_PROC_TEST_NEW", "a b=c"},       {"KOR_PROC_TEST_SWAP", "new"},
             {"KOR_PROC_TEST_DROP", std::nullopt}, {"KOR_PROC_TEST_TWICE", "first"},
             {"KOR_PROC_TEST_TWICE", "second"},    {"KOR_PROC_TEST_GONE", std::nullopt}};
  auto r = proc::run("/usr/bin/env", {}, opt);
  ASSERT_TRUE(r) << r.error();
  std::vector<std::string> mine;
  std::istringstream lines(r->out);
  for (std::string l; std::getline(lines, l);)
    if (l.starts_with("KOR_PROC_TEST_")) mine.push_back(l);
  std::sort(mine.begin(), mine.end());
  EXPECT_EQ(mine,
            (std::vector<std::string>{"KOR_PROC_TEST_KEEP=kept", "KOR_PROC_TEST_NEW=a b=c",
                                      "KOR_PROC_TEST_SWAP=new", "KOR_PROC_TEST_TWICE=second"}));
  EXPECT_NE(("\n" + r->out).find("\nPATH="), std::string::npos);  // the rest is inherited
}

TEST(ProcRun, WorkingFolderAndRelativeProgram) {
  TempDir dir;
  dir.write("bin/tool", "#!/bin/sh\necho \"tool in $(pwd)\"\n");
  proc::Options opt;
  opt.cwd = dir.path();
  auto pwd = proc::run("/bin/pwd", {}, opt);
  ASSERT_TRUE(pwd) << pwd.error();
  EXPECT_EQ(pwd->out, dir.path().string() + "\n");
  auto tool = proc::run("bin/tool", {}, opt);  // taken from the child's working folder
  ASSERT_TRUE(tool) << tool.error();
  EXPECT_EQ(tool->out, "tool in " + dir.path().string() + "\n");
}

TEST(ProcRun, ChildStartsWithCleanSignalsAndNoStrayDescriptors) {
  // The agent ignores SIGPIPE and may block signals on the calling thread; children must not
  // inherit either, nor a descriptor that lacks close-on-exec.
  struct sigaction ign {
  }, old_pipe{};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ign, &old_pipe), 0);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &old_mask), 0);
  int stray = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(stray, 0);
  ASSERT_EQ(dup2(stray, 57), 57);

  auto status = proc::run("/bin/cat", {"/proc/self/status"});
  auto fd = proc::run("/bin/sh", {"-c", "[ -e /proc/self/fd/57 ] && echo open || echo closed"});
  // yes(1) ends silently by SIGPIPE once head has what it wants; with SIGPIPE ignored it would
  // complain of a broken pipe instead.
  auto piped = proc::run("/bin/sh", {"-c", "yes | head -n 2"});

  ::close(57);
  ::close(stray);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);

  ASSERT_TRUE(status) << status.error();
  EXPECT_NE(status->out.find("\nSigBlk:\t0000000000000000\n"), std::string::npos) << status->out;
  // Standard signals only: glibc's posix_spawn leaves its two internal real-time signals (32, 33)
  // ignored, which no program built on glibc can use anyway.
  auto ign_at = status->out.find("\nSigIgn:\t");
  ASSERT_NE(ign_at, std::string::npos);
  EXPECT_EQ(std::stoull(status->out.substr(ign_at + 9, 16), nullptr, 16) & 0x7fffffffull, 0u)
      << status->out;
  ASSERT_TRUE(fd) << fd.error();
  EXPECT_EQ(fd->out, "closed\n");
  ASSERT_TRUE(piped) << piped.error();
  EXPECT_EQ(piped->out, "y\ny\n");
  EXPECT_EQ(piped->err, "");
}

TEST(ProcRun, ParallelRunsDoNotHoldEachOthersPipes) {
  // A long-lived child started meanwhile must not keep a short run's pipe open.
  std::atomic<bool> stop{false};
  std::thread sleeper([&] {
    while (!stop) {
      auto c = proc::Child::start("/bin/sleep", {"5"});
      if (!c) return;
      std::this_thread::sleep_for(5ms);
      c->kill();
      c->wait();
    }
  });
  std::atomic<int> good{0};
  std::vector<std::thread> runners;
  auto t0 = Clock::now();
  for (int t = 0; t < 4; ++t)
    runners.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        auto r = proc::run("/bin/echo", {std::to_string(t * 100 + i)});
        if (r && r->out == std::to_string(t * 100 + i) + "\n" && r->status.ok()) ++good;
      }
    });
  for (auto& r : runners) r.join();
  auto took = ms_since(t0);
  stop = true;
  sleeper.join();
  EXPECT_EQ(good.load(), 60);
  EXPECT_LT(took, 4000);
}

TEST(ProcRun, NoDescriptorIsLeft) {
  int before = open_fds();
  for (int i = 0; i < 20; ++i) {
    (void)proc::run("/bin/echo", {"x"}, {.input = "in"});
    (void)proc::run("kor-no-such-program-here", {});
    proc::Options opt;
    opt.timeout = 1ms;
    (void)proc::run("/bin/sleep", {"1"}, opt);
    auto c = proc::Child::start("/bin/cat", {}, {.in = proc::Stream::pipe});
    ASSERT_TRUE(c);
  }
  EXPECT_EQ(open_fds(), before);
}

TEST(ProcChild, PipesStdinStdoutAndStderr) {
  auto c =
      proc::Child::start("/bin/sh", {"-c", "cat; echo to-err >&2"}, {.in = proc::Stream::pipe});
  ASSERT_TRUE(c) << c.error();
  EXPECT_GT(c->pid(), 0);
  std::string out, err;
  std::thread pump_out([&, fd = c->take_stdout()]() mutable { out = read_all(std::move(fd)); });
  std::thread pump_err([&, fd = c->take_stderr()]() mutable { err = read_all(std::move(fd)); });
  EXPECT_FALSE(c->take_stdout());  // handed over once
  ASSERT_TRUE(c->write_stdin("{\"v\":1}\n"));
  ASSERT_TRUE(c->write_stdin("second line\n"));
  c->close_stdin();
  auto st = c->wait();
  pump_out.join();
  pump_err.join();
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(out, "{\"v\":1}\nsecond line\n");
  EXPECT_EQ(err, "to-err\n");
  EXPECT_FALSE(c->write_stdin("late"));
}

TEST(ProcChild, NullStreamsByChoice) {
  auto c = proc::Child::start("/bin/echo", {"x"},
                              {.out = proc::Stream::null, .err = proc::Stream::null});
  ASSERT_TRUE(c) << c.error();
  EXPECT_FALSE(c->take_stdout());
  EXPECT_FALSE(c->take_stderr());
  EXPECT_FALSE(c->write_stdin("x"));
  EXPECT_TRUE(c->wait().ok());
}

TEST(ProcChild, WritingToAChildThatStoppedReadingIsAnError) {
  // With the default SIGPIPE disposition in this process, the write must still not end it.
  auto c = proc::Child::start("/bin/true", {}, {.in = proc::Stream::pipe});
  ASSERT_TRUE(c) << c.error();
  c->wait();
  auto w = c->write_stdin("nobody reads this");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "Broken pipe");
}

TEST(ProcChild, TryWaitKillAndCollectedStatus) {
  auto c = proc::Child::start("/bin/sleep", {"30"});
  ASSERT_TRUE(c) << c.error();
  EXPECT_FALSE(c->try_wait());
  EXPECT_FALSE(c->wait_for(50ms));
  c->kill();
  auto st = c->wait_for(5s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_FALSE(st->code);
  auto again = c->try_wait();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->signal, SIGKILL);
  c->signal(SIGTERM);  // after collection: does nothing
  EXPECT_EQ(c->wait().signal, SIGKILL);
}

TEST(ProcChild, ExitCodeThroughTryWait) {
  auto c = proc::Child::start("/bin/sh", {"-c", "exit 4"});
  ASSERT_TRUE(c) << c.error();
  ASSERT_TRUE(eventually([&] { return c->try_wait().has_value(); }));
  EXPECT_EQ(c->try_wait()->code, 4);
}

TEST(ProcChild, TerminateEscalatesToKill) {
  struct Case {
    std::string script;
    int signal;
    long min_ms;
  };
  const Case cases[] = {
      {"echo ready; exec sleep 30", SIGTERM, 0},
      {"trap '' TERM; echo ready; while :; do sleep 0.05; done", SIGKILL, 300},
  };
  for (const auto& k : cases) {
    auto c = proc::Child::start("/bin/sh", {"-c", k.script});
    ASSERT_TRUE(c) << c.error();
    proc::Fd out = c->take_stdout();
    char buf[6];
    ASSERT_EQ(::read(out.get(), buf, sizeof buf), 6);  // "ready\n": the trap is in place
    auto t0 = Clock::now();
    auto st = c->terminate(300ms);
    EXPECT_EQ(st.signal, k.signal) << k.script;
    EXPECT_GE(ms_since(t0), k.min_ms) << k.script;
    EXPECT_LT(ms_since(t0), 3000) << k.script;
  }
}

TEST(ProcChild, DroppingARunningChildKillsAndReapsIt) {
  pid_t pid;
  {
    auto c = proc::Child::start("/bin/sleep", {"30"});
    ASSERT_TRUE(c) << c.error();
    pid = c->pid();
    ASSERT_TRUE(alive(pid));
    proc::Child moved = std::move(*c);
    EXPECT_EQ(moved.pid(), pid);
  }
  EXPECT_FALSE(exists(pid));  // not even a zombie
}

TEST(ProcChild, MoveAssignmentReleasesTheOldChild) {
  auto a = proc::Child::start("/bin/sleep", {"30"});
  auto b = proc::Child::start("/bin/sleep", {"30"});
  ASSERT_TRUE(a && b);
  pid_t old = a->pid();
  pid_t kept = b->pid();
  *a = std::move(*b);
  EXPECT_FALSE(exists(old));
  EXPECT_EQ(a->pid(), kept);
  a->kill();
  EXPECT_EQ(a->wait().signal, SIGKILL);
}

TEST(ProcDetached, RunsOnItsOwnWithoutBeingWaitedFor) {
  TempDir dir;
  auto marker = dir.path() / "marker";
  auto helper =
      dir.write("helper", "#!/bin/sh\nsleep 0.4\necho \"$1\" > '" + marker.string() + "'\n");
  auto t0 = Clock::now();
  auto pid = proc::spawn_detached(helper.string(), {"arg with space"});
  ASSERT_TRUE(pid) << pid.error();
  EXPECT_LT(ms_since(t0), 300);
  EXPECT_FALSE(fs::exists(marker));
  // A session of its own.
  std::ifstream stat("/proc/" + std::to_string(*pid) + "/stat");
  std::string line;
  ASSERT_TRUE(std::getline(stat, line));
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string state;
  pid_t ppid, pgrp, sid;
  fields >> state >> ppid >> pgrp >> sid;
  EXPECT_EQ(sid, *pid);
  ASSERT_TRUE(eventually([&] { return fs::exists(marker) && fs::file_size(marker) > 0; }));
  std::string got;
  std::getline(std::ifstream(marker), got);
  EXPECT_EQ(got, "arg with space");
  EXPECT_TRUE(eventually([&] { return !exists(*pid); })) << "left as a zombie";
}

TEST(ProcDetached, MissingProgramIsAnError) {
  auto pid = proc::spawn_detached("/nonexistent/helper", {});
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error(), "No such file or directory");
}

}  // namespace
