// Helper process for the pump tests.
//   pump <log>                 pumps standard input into <log>
//   start <log> <one> <two>    routes standard error into <log>, writes <one> there itself and
//                              <two> from a child shell that inherits descriptor 2
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "logsafe/logsafe.h"

extern char** environ;

namespace {

int start(const char* log, const char* one, const char* two) {
  if (!logsafe::start_pump(log)) return 2;
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0 || !S_ISFIFO(st.st_mode)) return 3;
  std::fprintf(stderr, "%s\n", one);

  const char* argv[] = {"/bin/sh", "-c", "printf '%s\\n' \"$1\" >&2", "sh", two, nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
    return 4;
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(STDERR_FILENO);

  // The pump thread is detached: wait until both lines have reached the log.
  for (int i = 0; i < 6000; ++i) {
    std::ifstream in(log, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (std::count(text.begin(), text.end(), '\n') >= 2) return 0;
    ::usleep(10'000);
  }
  return 5;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "pump" && argc == 3) {
    logsafe::pump(STDIN_FILENO, argv[2]);
    return 0;
  }
  if (mode == "start" && argc == 5) return start(argv[2], argv[3], argv[4]);
  return 1;
}
