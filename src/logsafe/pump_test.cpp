#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logsafe/logsafe.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// A reader that goes away must show up as EPIPE in the writer, not kill the test.
const bool sigpipe_ignored = (::signal(SIGPIPE, SIG_IGN), true);

const std::string BAD = "\xEF\xBF\xBD";  // U+FFFD, what invalid UTF-8 becomes

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "logsafe-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

std::pair<int, int> make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) std::abort();
  return {ends[0], ends[1]};
}

// Pumps `input`, written from another thread, into log; returns when the pump has ended.
void pump_text(const std::string& input, const fs::path& log) {
  auto [r, w] = make_pipe();
  std::thread writer([w = w, &input] {
    write_all(w, input);
    ::close(w);
  });
  logsafe::pump(r, log);
  writer.join();
}

// Starts args with standard input and output on the given descriptors (-1: inherited).
pid_t spawn(const std::vector<std::string>& args, int in, int out) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in >= 0) posix_spawn_file_actions_adddup2(&fa, in, STDIN_FILENO);
  if (out >= 0) posix_spawn_file_actions_adddup2(&fa, out, STDOUT_FILENO);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

int wait_exit(pid_t pid, struct rusage* ru = nullptr) {
  int status = 0;
  if (::wait4(pid, &status, 0, ru) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct Case {
  const char* name;
  std::string in;
  std::string out;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class PumpLines : public testing::TestWithParam<Case> {};

TEST_P(PumpLines, File) {
  TempDir dir;
  pump_text(GetParam().in, dir.path() / "core.log");
  EXPECT_EQ(slurp(dir.path() / "core.log"), GetParam().out);
}

std::string qs(size_t n) {
  return std::string(n, 'q');
}

std::string spaced(size_t n) {
  std::string s;
  while (s.size() < n) s += "q ";
  s.resize(n);
  return s;
}

const Case LINES[] = {
    {"empty_stream", "", ""},
    {"lines", "one\ntwo\n", "one\ntwo\n"},
    {"last_line_without_feed", "one\ntwo", "one\ntwo\n"},
    {"empty_lines", "\n\n", "\n\n"},
    {"crlf", "one\r\ntwo\r\n", "one\ntwo\n"},
    {"all_trailing_cr_and_lf", "one\r\r\n\r\n", "one\n\n"},
    {"inner_cr_stays", "in\rner\n", "in\rner\n"},
    {"invalid_utf8", "bad \xff\xfe end \xc3\n", "bad " + BAD + BAD + " end " + BAD + "\n"},
    {"valid_utf8", "caf\xc3\xa9\n", "caf\xc3\xa9\n"},
    {"redacted", "Authorization: Bearer abc\npin is 123456\n",
     "Authorization:<redacted>\npin is <redacted>\n"},
    {"line_of_10000", spaced(10'000) + "\nnext\n", spaced(8192) + "\nnext\n"},
    {"last_line_of_10000", spaced(10'000), spaced(8192) + "\n"},
    {"cap_exactly", qs(8192) + "\n", qs(8192) + "\n"},
    {"cap_cuts_cr", qs(8192) + "\r\n", qs(8192) + "\n"},
    {"cut_splits_character", qs(8191) + "\xc3\xa9\n", qs(8191) + BAD + "\n"},
    // Redaction sees only the kept bytes: the value past the cut never reaches the log.
    {"redacted_after_cut", spaced(8186) + "pin=123456\n", spaced(8186) + "pin=12\n"},
};
INSTANTIATE_TEST_SUITE_P(Pump, PumpLines, testing::ValuesIn(LINES),
                         [](auto& i) { return std::string(i.param.name); });

// A writer that never ends its line: the pump keeps 8192 bytes and drops the rest as it reads,
// so its memory stays flat. The pump runs in a child so its peak memory can be read.
TEST(Pump, EndlessLineKeepsMemoryFlat) {
  TempDir dir;
  auto run = [&](const fs::path& log, size_t bytes, std::string_view end) {
    auto [r, w] = make_pipe();
    pid_t pid = spawn({LOGSAFE_PUMP_CHILD, "pump", log.string()}, r, -1);
    ::close(r);
    EXPECT_GT(pid, 0);
    const std::string chunk(64 * 1024, 'q');
    for (size_t sent = 0; sent < bytes; sent += chunk.size())
      write_all(w, std::string_view(chunk).substr(0, std::min(chunk.size(), bytes - sent)));
    write_all(w, end);
    ::close(w);
    struct rusage ru {};
    EXPECT_EQ(wait_exit(pid, &ru), 0);
    return ru.ru_maxrss;  // KiB
  };
  long small = run(dir.path() / "small.log", 10, "\n");
  long big = run(dir.path() / "big.log", 50u << 20, "");
  EXPECT_EQ(slurp(dir.path() / "big.log"), qs(8192) + "\n");
  EXPECT_LT(big, small + 16 * 1024) << "peak KiB with 50 MiB on one line vs with 10 bytes";
}

// Rotation happens only once the file is larger than 5,242,880 bytes, and replaces an old ".1".
TEST(Pump, RotatesAboveTheLimit) {
  TempDir dir;
  fs::path log = dir.path() / "core.log", old = dir.path() / "core.log.1";
  std::ofstream(log).close();
  fs::resize_file(log, logsafe::ROTATE_ABOVE - 4);
  std::ofstream(old) << "older\n";

  // "abc\n" brings the file to exactly the limit; "d\n" passes it; "e\n" starts the new file.
  pump_text("abc\nd\ne\n", log);

  EXPECT_EQ(fs::file_size(old), logsafe::ROTATE_ABOVE + 2);
  std::ifstream in(old, std::ios::binary);
  in.seekg(-6, std::ios::end);
  std::string tail(6, '\0');
  in.read(tail.data(), 6);
  EXPECT_EQ(tail, "abc\nd\n");
  EXPECT_EQ(slurp(log), "e\n");
}

// A child's standard output and error pumped into one file at once: the file is rotated once
// and no line is lost or torn.
TEST(Pump, TwoPumpsShareOneFileAcrossRotation) {
  TempDir dir;
  fs::path log = dir.path() / "mod.log", old = dir.path() / "mod.log.1";
  std::ofstream(log) << std::string(logsafe::ROTATE_ABOVE - 100, 'f') << '\n';

  std::vector<std::string> want;
  std::vector<std::thread> threads;
  for (char tag : {'a', 'b'}) {
    auto [r, w] = make_pipe();
    threads.emplace_back([r = r, log] { logsafe::pump(r, log); });
    std::vector<std::string> lines;
    for (int i = 0; i < 2000; ++i) lines.push_back(tag + std::to_string(10000 + i));
    want.insert(want.end(), lines.begin(), lines.end());
    threads.emplace_back([w = w, lines] {
      for (auto& l : lines) write_all(w, l + "\n");
      ::close(w);
    });
  }
  for (auto& t : threads) t.join();

  std::string rotated = slurp(old);
  ASSERT_EQ(rotated.substr(0, 4), "ffff") << "the filled file was lost to a second rotation";
  std::vector<std::string> got;
  std::istringstream all(rotated + slurp(log));
  for (std::string l; std::getline(all, l);)
    if (l.empty() || l[0] != 'f') got.push_back(l);
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_LT(fs::file_size(log), logsafe::ROTATE_ABOVE);
}

// A pump that stays quiet while the other one rotates the shared file twice: its next line goes
// into the file that bears the name, after everything the busy one wrote, and is not lost with
// the file rotated away.
TEST(Pump, QuietPumpFollowsRotationsOfTheOther) {
  TempDir dir;
  fs::path log = dir.path() / "mod.log", old = dir.path() / "mod.log.1";
  auto [qr, qw] = make_pipe();
  auto [br, bw] = make_pipe();
  std::thread quiet([r = qr, log] { logsafe::pump(r, log); });
  std::thread busy([r = br, log] { logsafe::pump(r, log); });
  write_all(qw, "first of the quiet one\n");
  // Long enough lines for two rotations, then an end mark the test waits for.
  std::string filler(1000, 'x');
  for (size_t n = 0; n < 2 * logsafe::ROTATE_ABOVE / filler.size() + 10; ++n)
    write_all(bw, filler + "\n");
  write_all(bw, "busy done\n");
  ::close(bw);
  busy.join();
  ASSERT_EQ(slurp(log).find("first of the quiet one"), std::string::npos)
      << "the file was not rotated twice";
  write_all(qw, "last of the quiet one\n");
  ::close(qw);
  quiet.join();
  std::string live = slurp(log);
  EXPECT_NE(live.find("busy done\nlast of the quiet one\n"), std::string::npos);
  EXPECT_EQ(slurp(old).find("last of the quiet one"), std::string::npos);
}

// A log that cannot be opened: the writer's output is read to its end and dropped, so a child
// writing far more than a pipe holds finishes normally instead of meeting a closed pipe.
TEST(Pump, UnopenableLogDrainsTheStream) {
  TempDir dir;
  fs::create_directories(dir.path() / "folder.log");
  for (const fs::path& log : {dir.path() / "missing" / "core.log", dir.path() / "folder.log"}) {
    SCOPED_TRACE(log);
    auto [r, w] = make_pipe();
    pid_t pid = spawn({"/bin/sh", "-c", "head -c 4194304 /dev/zero && echo done"}, -1, w);
    ASSERT_GT(pid, 0);
    ::close(w);
    logsafe::pump(r, log);
    EXPECT_EQ(wait_exit(pid), 0) << "the writer met a closed stream";
  }
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
  EXPECT_TRUE(fs::is_empty(dir.path() / "folder.log"));
}

// A new log is made with mode 0666 before the file-creation mask; an existing one is appended to.
TEST(Pump, CreatesWithMode0666AndAppends) {
  TempDir dir;
  fs::path log = dir.path() / "core.log";
  mode_t mask = ::umask(0);
  pump_text("one\n", log);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  pump_text("two\n", log);
  EXPECT_EQ(slurp(log), "one\ntwo\n");
}

// A real child process writing its standard output through a pipe.
TEST(Pump, ChildProcessOutput) {
  TempDir dir;
  fs::path log = dir.path() / "child.log";
  auto [r, w] = make_pipe();
  pid_t pid = spawn({"/bin/sh", "-c",
                     "printf 'one\\n'; printf 'token=abcd1234\\r\\n'; printf 'Cookie: sid=9\\n';"
                     "printf 'tail'"},
                    -1, w);
  ASSERT_GT(pid, 0);
  ::close(w);
  logsafe::pump(r, log);
  EXPECT_EQ(wait_exit(pid), 0);
  EXPECT_EQ(slurp(log), "one\ntoken=<redacted>\nCookie:<redacted>\ntail\n");
}

// Start-up's routing: the process's own standard error and that of a child it starts both reach
// the log, redacted.
TEST(StartPump, RoutesStandardErrorIntoTheLog) {
  TempDir dir;
  fs::path log = dir.path() / "core.log";
  pid_t pid = spawn(
      {LOGSAFE_PUMP_CHILD, "start", log.string(), "Authorization: Bearer abc", "pin is 123456"}, -1,
      -1);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(wait_exit(pid), 0);
  EXPECT_EQ(slurp(log), "Authorization:<redacted>\npin is <redacted>\n");
}

}  // namespace
