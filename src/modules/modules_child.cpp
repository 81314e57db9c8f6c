// A stand-in module for the process tests. Modes:
//   fds OUT            writes the open descriptors (one per line) and where 0 points to OUT
//   hold LOCK LOG      takes an exclusive lock on LOCK without waiting (a line "overlap" is
//                      appended to LOG when another process holds it), then sleeps until killed
//   lines N LEN        writes N lines of LEN bytes to standard output and N to standard error,
//                      alternating, one write per line
//   flood BYTES        writes BYTES bytes of lines to each output stream, then exits 0
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool write_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

int fds(const char* out) {
  std::string text;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return 2;
  const int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (std::atoi(e->d_name) == own) continue;
    text += e->d_name;
    text += '\n';
  }
  ::closedir(d);
  char target[4096] = {};
  ssize_t n = ::readlink("/proc/self/fd/0", target, sizeof target - 1);
  text += "stdin=" + std::string(target, n > 0 ? static_cast<size_t>(n) : 0) + "\n";
  FILE* f = std::fopen(out, "w");
  if (!f) return 2;
  std::fputs(text.c_str(), f);
  std::fclose(f);
  return 0;
}

int hold(const char* lock, const char* log) {
  int fd = ::open(lock, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return 2;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int l = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (l >= 0) {
      write_all(l, "overlap\n");
      ::close(l);
    }
  }
  for (;;) ::pause();
}

int lines(long n, long len) {
  for (long i = 0; i < n; ++i) {
    for (int fd : {1, 2}) {
      char head[32];
      std::snprintf(head, sizeof head, "%s %08ld ", fd == 1 ? "out" : "err", i);
      std::string line = head;
      line.resize(static_cast<size_t>(len), 'x');
      line += '\n';
      if (!write_all(fd, line)) return 3;
    }
  }
  return 0;
}

int flood(long bytes) {
  std::string line(1023, 'y');
  line += '\n';
  for (long done = 0; done < bytes; done += static_cast<long>(line.size()))
    for (int fd : {1, 2})
      if (!write_all(fd, line)) return 3;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "fds" && argc == 3) return fds(argv[2]);
  if (mode == "hold" && argc == 4) return hold(argv[2], argv[3]);
  if (mode == "lines" && argc == 4) return lines(std::atol(argv[2]), std::atol(argv[3]));
  if (mode == "flood" && argc == 3) return flood(std::atol(argv[2]));
  std::fprintf(stderr, "usage: modules_child fds|hold|lines|flood ...\n");
  return 64;
}
