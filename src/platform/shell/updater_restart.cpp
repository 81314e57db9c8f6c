// The restart helper: a grandchild in a session of its own that outlives the agent, waits for
// the old process to end and then runs the new executable.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "platform/shell/updater.h"

namespace shell {
namespace {

// Only async-signal-safe calls from here on: the process that forked may have other threads.
[[noreturn]] void helper(pid_t pid, const char* exe, char* const* argv) {
  // Nothing of the old agent's stays open: its log pipe would keep the old agent's pump waiting
  // for an end that never comes, and hand the new agent a stream that nobody reads.
  int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    for (int std_fd = 0; std_fd <= 2; ++std_fd) dup2(null, std_fd);
    if (null > 2) close(null);
  }
  if (syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
    rlimit lim{};
    const int top = getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 1048576
                        ? static_cast<int>(lim.rlim_cur)
                        : 65536;
    for (int fd = 3; fd < top; ++fd) close(fd);
  }
  // The new agent starts as any child of ours does: default dispositions, no signal blocked.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) sigaction(s, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // A pidfd wakes the helper when the process ends; where the kernel has none, a probe every
  // 100 ms does.
  long pidfd = syscall(SYS_pidfd_open, pid, 0);
  if (pidfd >= 0) {
    pollfd p{static_cast<int>(pidfd), POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    close(static_cast<int>(pidfd));
  } else {
    while (kill(pid, 0) == 0 || errno == EPERM) {
      timespec t{0, 100 * 1000 * 1000};
      nanosleep(&t, nullptr);
    }
  }
  execv(exe, argv);
  _exit(127);
}

}  // namespace

Result<void> restart_after(pid_t pid, const std::filesystem::path& executable,
                           const std::vector<std::string>& args) {
  if (pid <= 0) return fail(fmt::format("restart: no process {}", pid));
  if (!executable.is_absolute() || access(executable.c_str(), X_OK) != 0)
    return fail(fmt::format("restart: {} cannot be run", executable.string()));

  // Everything the child needs is made before the fork.
  std::vector<std::string> words = args;
  if (words.empty()) words.push_back(executable.string());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const std::string exe = executable.string();

  pid_t child = fork();
  if (child < 0)
    return fail(
        fmt::format("restart: {}", std::error_code(errno, std::generic_category()).message()));
  if (child == 0) {
    if (setsid() < 0) _exit(1);
    pid_t grandchild = fork();
    if (grandchild < 0) _exit(2);
    if (grandchild == 0) helper(pid, exe.c_str(), argv.data());
    _exit(0);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR)
      return fail(
          fmt::format("restart: {}", std::error_code(errno, std::generic_category()).message()));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return fail(WIFEXITED(status) && WEXITSTATUS(status) == 1
                    ? "restart: no session of its own for the helper"
                    : "restart: the helper did not start");
  return {};
}

}  // namespace shell
