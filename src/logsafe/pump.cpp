// The log pump: a stream copied line by line, redacted, into a size-rotated log file.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "logsafe/logsafe.h"

namespace fs = std::filesystem;

namespace logsafe {
namespace {

using base::Fd;

Fd open_log(const fs::path& p) {
  // 0666 before the file-creation mask; close-on-exec so no child keeps the log open.
  return Fd(::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
}

// Serialises following, writing and rotating, so pumps appending to one file (a child's standard
// output and error) rotate it once, neither moves the other's fresh file away, and a pump that
// was idle while the other rotated writes into the file that bears the name.
constinit std::mutex rotation;

bool same_file(int fd, const fs::path& log, struct stat& mine) {
  struct stat named {};
  return ::fstat(fd, &mine) == 0 && ::stat(log.c_str(), &named) == 0 &&
         named.st_ino == mine.st_ino && named.st_dev == mine.st_dev;
}

void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Before the line: follow the path when another pump has rotated the file (or it was removed).
// After it: rotate when the file has grown beyond ROTATE_ABOVE. Failures keep the current file.
void emit(Fd& out, std::string_view line, const fs::path& log, const fs::path& rotated) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  std::string text = redact(base::utf8_lossy(line));
  text += '\n';
  std::lock_guard lock(rotation);
  struct stat mine {};
  if (!same_file(out.get(), log, mine)) {
    if (Fd fresh = open_log(log)) out = std::move(fresh);
  }
  // One write per line: lines of pumps sharing a file never interleave.
  write_all(out.get(), text);
  if (!same_file(out.get(), log, mine)) return;
  if (static_cast<uintmax_t>(mine.st_size) <= ROTATE_ABOVE) return;
  if (::rename(log.c_str(), rotated.c_str()) != 0) return;
  if (Fd fresh = open_log(log)) out = std::move(fresh);
}

}  // namespace

void pump(int fd, fs::path log) {
  Fd in(fd);
  std::array<char, LINE_CAP> buf;
  Fd out = open_log(log);
  if (!out) {
    // The writer must not find its stream closed: a module would die of SIGPIPE on its next line
    // and be restarted into the same fault. Its output is read and dropped until the stream ends.
    for (;;) {
      ssize_t n = ::read(in.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
    }
  }
  fs::path rotated = log;
  rotated += ".1";

  std::string line;  // never longer than LINE_CAP: later bytes of a line are dropped on arrival
  line.reserve(LINE_CAP);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      line.append(part.substr(0, LINE_CAP - line.size()));
      if (nl == std::string_view::npos) break;
      emit(out, line, log, rotated);
      line.clear();
      chunk.remove_prefix(nl + 1);
    }
  }
  if (!line.empty()) emit(out, line, log, rotated);
}

namespace {
// Set when the standard-error pump has written its last line. Never destroyed: the pump may
// still run while the process exits.
struct PumpEnd {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};
PumpEnd& pump_end() {
  static auto* end = new PumpEnd;
  return *end;
}
}  // namespace

Result<void> start_pump(const fs::path& log) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return {};
  Fd read_end(ends[0]), write_end(ends[1]);
  // Kept so a failed start can give standard error back.
  Fd saved(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
  if (::dup2(write_end.get(), STDERR_FILENO) < 0) return {};
  write_end.reset();

  int fd = read_end.release();
  try {
    std::thread([fd, log] {
      pthread_setname_np(pthread_self(), "logpump");
      pump(fd, log);
      auto& end = pump_end();
      std::lock_guard lock(end.mu);
      end.done = true;
      end.cv.notify_all();
    }).detach();
  } catch (const std::exception& e) {
    ::close(fd);
    if (saved) ::dup2(saved.get(), STDERR_FILENO);
    return fail(fmt::format("log thread: {}", e.what()));
  }
  return {};
}

void stop_pump(std::chrono::milliseconds limit) {
  std::fflush(stderr);
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return;
  ::dup2(null, STDERR_FILENO);
  ::close(null);
  auto& end = pump_end();
  std::unique_lock lock(end.mu);
  end.cv.wait_for(lock, limit, [&] { return end.done; });
}

}  // namespace logsafe
