// A stand-in module for the process tests. Modes:
//   fds OUT            writes the open descriptors (one per line) and where 0 points to OUT
//   hold LOCK LOG      takes an exclusive lock on LOCK without waiting (a line "overlap" is
//                      appended to LOG when another process holds it), then sleeps until killed
//   lines N LEN        writes N lines of LEN bytes to standard output and N to standard error,
//                      alternating, one write per line
//   flood BYTES        writes BYTES bytes of lines to each output stream, then exits 0
//   serve PORT [OPT..] a module behind a lazy port. Options, in any order:
//                        --started=F  appends a line "started" to F first
//                        --noterm     ignores SIGTERM
//                        --deaf=F     on SIGTERM appends "term" to F and stops listening, but
//                                     runs on (a module slow to end)
//                        --exit=N     then exits with N at once, never listening
//                        --never      then never listens (sleeps until killed)
//                        --gate=F     listens only once F exists
//                        --health=F   answers "GET /health" with F's content as JSON ("{}"
//                                     while F is missing)
//                        --listened=F writes F: the microseconds from the program's start
//                                     until it listens
//                        --status=F   writes F (a monitor's status file: collecting true)
//                                     after the start line, replacing it in one rename
//                      Listening on 127.0.0.1:PORT, it echoes every other connection byte for
//                      byte, and after the client's end of input sends what is left, then ends
//                      its side too.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

namespace {

// Set before main runs.
const std::chrono::steady_clock::time_point g_born = std::chrono::steady_clock::now();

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

int g_listener = -1;
int g_termlog = -1;

void on_term(int) {
  if (g_termlog >= 0) (void)!::write(g_termlog, "term\n", 5);
  if (g_listener >= 0) ::shutdown(g_listener, SHUT_RDWR);
}

bool send_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string slurp(const std::string& path, const std::string& otherwise) {
  std::ifstream in(path);
  if (!in) return otherwise;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One connection: a health request when it begins with "GET /health", otherwise echoed.
void answer(int c, std::string health) {
  constexpr std::string_view kGet = "GET /health";
  static thread_local char buf[65536];
  std::string head;
  bool open = true;
  while (head.size() < kGet.size() && kGet.starts_with(head)) {
    ssize_t n = ::read(c, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      open = false;
      break;
    }
    head.append(buf, static_cast<size_t>(n));
  }
  if (head.starts_with(kGet)) {
    while (open && head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    const std::string body = health.empty() ? "{}" : slurp(health, "{}");
    send_all(c, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    ::close(c);
    return;
  }
  bool ok = send_all(c, head);
  while (ok && open) {
    ssize_t n = ::read(c, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ok = send_all(c, std::string_view(buf, static_cast<size_t>(n)));
  }
  ::shutdown(c, SHUT_WR);
  ::close(c);
}

int serve(int argc, char** argv) {
  const long port = std::atol(argv[2]);
  std::string started, gate, health, status, listened;
  bool never = false;
  int exit_code = -1;
  for (int i = 3; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&](std::string_view key) -> const char* {
      return a.starts_with(key) ? argv[i] + key.size() : nullptr;
    };
    if (const char* v = value("--started=")) {
      started = v;
    } else if (a == "--noterm") {
      std::signal(SIGTERM, SIG_IGN);
    } else if (const char* v = value("--deaf=")) {
      g_termlog = ::open(v, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (g_termlog < 0) return 2;
      std::signal(SIGTERM, on_term);
    } else if (const char* v = value("--exit=")) {
      exit_code = std::atoi(v);
    } else if (a == "--never") {
      never = true;
    } else if (const char* v = value("--gate=")) {
      gate = v;
    } else if (const char* v = value("--health=")) {
      health = v;
    } else if (const char* v = value("--listened=")) {
      listened = v;
    } else if (const char* v = value("--status=")) {
      status = v;
    } else {
      return 64;
    }
  }
  if (!started.empty()) {
    int l = ::open(started.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (l < 0) return 2;
    write_all(l, "started\n");
    ::close(l);
  }
  if (!status.empty()) {
    const std::string tmp = status + ".tmp";
    std::ofstream(tmp) << R"({"collecting":true,"whoCanSee":"IT team","message":"fine"})";
    if (std::rename(tmp.c_str(), status.c_str()) != 0) return 2;
  }
  if (exit_code >= 0) return exit_code;
  if (never)
    for (;;) ::pause();
  while (!gate.empty() && ::access(gate.c_str(), F_OK) != 0) ::usleep(10'000);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(fd, 64) != 0)
    return 2;
  g_listener = fd;
  if (!listened.empty()) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - g_born)
                        .count();
    std::ofstream(listened) << us;
  }
  for (;;) {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0 && errno == EINTR) continue;
    if (c < 0 && g_termlog >= 0)
      for (;;) ::pause();  // told to end, it has stopped listening and lingers
    if (c < 0) return 3;
    std::thread(answer, c, health).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "fds" && argc == 3) return fds(argv[2]);
  if (mode == "hold" && argc == 4) return hold(argv[2], argv[3]);
  if (mode == "lines" && argc == 4) return lines(std::atol(argv[2]), std::atol(argv[3]));
  if (mode == "flood" && argc == 3) return flood(std::atol(argv[2]));
  if (mode == "serve" && argc >= 3) return serve(argc, argv);
  std::fprintf(stderr, "usage: modules_child fds|hold|lines|flood|serve ...\n");
  return 64;
}
