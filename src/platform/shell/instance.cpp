#include "platform/shell/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace shell {
namespace {

constexpr size_t kMaxMessage = 64 * 1024;
constexpr int kTimeoutMs = 2000;

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int release() { return std::exchange(fd, -1); }
};

bool make_addr(const fs::path& p, sockaddr_un& addr) {
  std::string s = p.string();
  if (s.empty() || s.size() >= sizeof(addr.sun_path)) return false;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

int connect_to(const fs::path& p) {
  sockaddr_un addr;
  if (!make_addr(p, addr)) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads up to a newline, within the time limit and the size cap.
std::optional<std::string> read_line(int fd) {
  std::string buf;
  char chunk[4096];
  while (buf.size() <= kMaxMessage) {
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, kTimeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buf.append(chunk, static_cast<size_t>(n));
    if (auto nl = buf.find('\n'); nl != std::string::npos) return buf.substr(0, nl);
  }
  return std::nullopt;
}

}  // namespace

fs::path instance_socket(const fs::path& data_dir) {
  return data_dir / "instance.sock";
}

bool hand_over(const fs::path& socket, const std::vector<std::string>& args,
               const std::string& cwd) {
  Fd fd(connect_to(socket));
  if (fd.fd < 0) return false;
  nlohmann::json msg = {{"args", args}, {"cwd", cwd}};
  std::string text;
  try {
    text = msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  } catch (const std::exception&) {
    return false;
  }
  if (!write_all(fd.fd, text)) return false;
  auto answer = read_line(fd.fd);
  return answer && *answer == "ok";
}

Result<std::unique_ptr<InstanceServer>> InstanceServer::listen(const fs::path& socket_path,
                                                               InstanceCallback callback) {
  sockaddr_un addr;
  if (!make_addr(socket_path, addr)) return fail("instance: socket path too long");
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.fd < 0) return fail(std::string("instance: ") + std::strerror(errno));
  // The socket file is created owner-only; the mask is restored at once.
  mode_t old = umask(0177);
  int rc = bind(fd.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int err = errno;
  if (rc != 0 && err == EADDRINUSE) {
    int live = connect_to(socket_path);
    if (live >= 0) {
      close(live);
      umask(old);
      return fail("instance: another instance is running");
    }
    ::unlink(socket_path.c_str());
    rc = bind(fd.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    err = errno;
  }
  umask(old);
  if (rc != 0) return fail(std::string("instance: ") + std::strerror(err));
  chmod(socket_path.c_str(), 0600);
  if (::listen(fd.fd, 8) != 0) return fail(std::string("instance: ") + std::strerror(errno));
  return std::unique_ptr<InstanceServer>(
      new InstanceServer(fd.release(), socket_path, std::move(callback)));
}

InstanceServer::InstanceServer(int fd, fs::path path, InstanceCallback cb)
    : fd_(fd), path_(std::move(path)), cb_(std::move(cb)) {
  if (pipe2(wake_, O_CLOEXEC) != 0) fatal("instance: pipe");
  thread_ = std::thread([this] { serve(); });
}

InstanceServer::~InstanceServer() {
  char c = 0;
  (void)!write(wake_[1], &c, 1);
  if (thread_.joinable()) thread_.join();
  close(fd_);
  close(wake_[0]);
  close(wake_[1]);
  std::error_code ec;
  fs::remove(path_, ec);
}

void InstanceServer::serve() {
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    handle(client);
    close(client);
  }
}

void InstanceServer::handle(int client) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) return;
  auto line = read_line(client);
  if (!line) return;
  std::vector<std::string> args;
  std::string cwd;
  try {
    auto msg = nlohmann::json::parse(*line);
    for (const auto& a : msg.at("args")) args.push_back(a.get<std::string>());
    cwd = msg.value("cwd", std::string());
  } catch (const std::exception&) {
    write_all(client, "error\n");
    return;
  }
  write_all(client, "ok\n");
  if (cb_) cb_(args, cwd);
}

}  // namespace shell
