#include "platform/shell/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace shell {
namespace {

// How long a second start waits for the instance to read on or to answer, and how long the
// instance waits for a second start to send on, per step.
constexpr int kClientWaitSecs = 10;
constexpr int kServerWaitSecs = 5;
// A stuck or hostile peer cannot make the answer line grow without bound.
constexpr size_t kMaxAnswer = 256;

using base::Fd;

std::string error_text(int err) {
  return std::strerror(err);
}

// The folder that holds the socket and its lock, as a descriptor every later step goes through.
Result<Fd> open_folder(const fs::path& socket) {
  fs::path folder = socket.parent_path();
  if (folder.empty()) folder = ".";
  Fd dir(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir)
    return fail(fmt::format("cannot open the folder {}: {}", folder.string(), error_text(errno)));
  return dir;
}

struct Address {
  sockaddr_un sa{};
  socklen_t len = 0;
};

// The socket's address: its full path when that fits, else the path through the folder's
// descriptor (/proc/self/fd/N/name), which the kernel resolves like the folder itself.
Result<Address> address_of(const fs::path& socket, int dir) {
  std::string text = socket.string();
  Address a;
  if (text.size() >= sizeof a.sa.sun_path)
    text = fmt::format("/proc/self/fd/{}/{}", dir, socket.filename().string());
  if (text.empty() || text.size() >= sizeof a.sa.sun_path)
    return fail(fmt::format("the socket name {} is too long", socket.filename().string()));
  a.sa.sun_family = AF_UNIX;
  std::memcpy(a.sa.sun_path, text.c_str(), text.size() + 1);
  a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + 1);
  return a;
}

// Every later read or write on the socket gives up after `secs` without progress.
void set_timeouts(int fd, int secs) {
  timeval tv{secs, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::string io_error(int err) {
  return err == EAGAIN || err == EWOULDBLOCK ? std::string("timed out") : error_text(err);
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(io_error(errno));
    if (n == 0) return fail("closed");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> read_exact(int fd, char* out, size_t size) {
  while (size > 0) {
    ssize_t n = recv(fd, out, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(io_error(errno));
    if (n == 0) return fail("the peer closed the connection early");
    out += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

// The answer line without its newline.
Result<std::string> read_answer(int fd) {
  std::string line;
  char c = 0;
  while (line.size() < kMaxAnswer) {
    ssize_t n = recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(io_error(errno));
    if (n == 0) return fail("the connection closed without an answer");
    if (c == '\n') return line;
    line.push_back(c);
  }
  return fail("the answer is too long");
}

enum class Sent { ok, unreachable, failed };
struct SendOutcome {
  Sent kind;
  std::string error;
};

SendOutcome send_hand_over(const fs::path& socket, const std::vector<std::string>& args,
                           const std::string& cwd) {
  std::string body;
  try {
    body = nlohmann::json{{"args", args}, {"cwd", cwd}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return {Sent::failed, fmt::format("instance: cannot encode the hand-over: {}", e.what())};
  }
  if (body.size() > kMaxHandOver)
    return {Sent::failed, fmt::format("instance: the hand-over is {} bytes, more than the {} "
                                      "allowed",
                                      body.size(), kMaxHandOver)};

  auto dir = open_folder(socket);
  if (!dir) return {Sent::unreachable, "instance: " + dir.error()};
  auto addr = address_of(socket, dir->get());
  if (!addr) return {Sent::failed, "instance: " + addr.error()};
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {Sent::failed, "instance: " + error_text(errno)};
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr->sa), addr->len) != 0)
    return {Sent::unreachable, fmt::format("instance: no agent listens on {}: {}", socket.string(),
                                           error_text(errno))};
  set_timeouts(fd.get(), kClientWaitSecs);

  uint32_t n = static_cast<uint32_t>(body.size());
  const char head[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                        static_cast<char>(n >> 8), static_cast<char>(n)};
  auto sent = write_all(fd.get(), std::string_view(head, sizeof head));
  if (sent) sent = write_all(fd.get(), body);
  // A refusal may come before everything was read; the answer says why.
  auto answer = read_answer(fd.get());
  if (answer && *answer == "ok" && sent) return {Sent::ok, {}};
  if (answer && answer->starts_with("error: "))
    return {Sent::failed, fmt::format("instance: the running agent refused the hand-over: {}",
                                      answer->substr(7))};
  std::string why = !sent ? sent.error() : answer ? "unexpected answer" : answer.error();
  return {Sent::failed,
          fmt::format("instance: the running agent did not take the hand-over: {}", why)};
}

void log_line(const std::string& text) {
  fmt::print(stderr, "{}\n", text);
  std::fflush(stderr);
}

}  // namespace

struct InstanceServer::Handles {
  Fd lock;  // first, so it is released last
  Fd dir;
  Fd listener;
  Fd wake_read, wake_write;
  std::string name;  // the socket's file name in dir
};

fs::path instance_socket(const fs::path& data_dir) {
  return data_dir / "instance.sock";
}

fs::path instance_lock(const fs::path& socket) {
  return fs::path(socket).replace_extension(".lock");
}

Result<void> hand_over(const fs::path& socket, const std::vector<std::string>& args,
                       const std::string& cwd) {
  auto sent = send_hand_over(socket, args, cwd);
  if (sent.kind != Sent::ok) return fail(sent.error);
  return {};
}

Result<std::unique_ptr<InstanceServer>> InstanceServer::take(const fs::path& socket) {
  auto h = std::make_unique<Handles>();
  auto dir = open_folder(socket);
  if (!dir) return fail("instance: " + dir.error());
  h->dir = std::move(*dir);
  h->name = socket.filename().string();
  std::string lock_name = instance_lock(socket).filename().string();
  h->lock =
      Fd(openat(h->dir.get(), lock_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!h->lock)
    return fail(fmt::format("instance: cannot open {}: {}", instance_lock(socket).string(),
                            error_text(errno)));
  while (flock(h->lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::unique_ptr<InstanceServer>();
    return fail(fmt::format("instance: cannot lock {}: {}", instance_lock(socket).string(),
                            error_text(errno)));
  }

  auto addr = address_of(socket, h->dir.get());
  if (!addr) return fail("instance: " + addr.error());
  h->listener = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!h->listener) return fail("instance: " + error_text(errno));
  // The file that bind makes takes the socket's own mode (less the umask), so it is owner-only
  // from the start without touching the process-wide umask.
  if (fchmod(h->listener.get(), 0600) != 0)
    return fail("instance: cannot restrict the socket: " + error_text(errno));
  // Whoever holds the lock owns the socket's name: a file left there is stale.
  if (unlinkat(h->dir.get(), h->name.c_str(), 0) != 0 && errno != ENOENT)
    return fail(fmt::format("instance: cannot remove the stale socket {}: {}", socket.string(),
                            error_text(errno)));
  if (bind(h->listener.get(), reinterpret_cast<const sockaddr*>(&addr->sa), addr->len) != 0)
    return fail(fmt::format("instance: cannot bind {}: {}", socket.string(), error_text(errno)));
  if (fchmodat(h->dir.get(), h->name.c_str(), 0600, 0) != 0)
    return fail("instance: cannot restrict the socket: " + error_text(errno));
  if (::listen(h->listener.get(), 16) != 0)
    return fail(
        fmt::format("instance: cannot listen on {}: {}", socket.string(), error_text(errno)));
  int wake[2];
  if (pipe2(wake, O_CLOEXEC) != 0) return fail("instance: " + error_text(errno));
  h->wake_read = Fd(wake[0]);
  h->wake_write = Fd(wake[1]);
  return std::unique_ptr<InstanceServer>(new InstanceServer(std::move(h)));
}

Result<std::unique_ptr<InstanceServer>> InstanceServer::listen(const fs::path& socket,
                                                               InstanceCallback callback) {
  auto server = take(socket);
  if (!server) return fail(server.error());
  if (!*server) return fail("instance: another instance is running");
  if (callback) (*server)->set_callback(std::move(callback));
  return std::move(*server);
}

InstanceServer::InstanceServer(std::unique_ptr<Handles> handles) : h_(std::move(handles)) {
  try {
    thread_ = std::thread([this] { serve(); });
  } catch (const std::system_error& e) {
    fatal(fmt::format("instance: cannot start the listener thread: {}", e.what()));
  }
}

InstanceServer::~InstanceServer() {
  char c = 0;
  (void)!write(h_->wake_write.get(), &c, 1);
  if (thread_.joinable()) thread_.join();
  // The name goes while the lock is still held, so no newer instance's socket is removed.
  unlinkat(h_->dir.get(), h_->name.c_str(), 0);
}

void InstanceServer::set_callback(InstanceCallback callback) {
  std::lock_guard lock(mu_);
  cb_ = std::move(callback);
  if (!cb_) return;
  for (auto& [args, cwd] : early_) cb_(args, cwd);
  early_.clear();
}

void InstanceServer::deliver(std::vector<std::string> args, std::string cwd) {
  std::lock_guard lock(mu_);
  if (cb_)
    cb_(args, cwd);
  else
    early_.emplace_back(std::move(args), std::move(cwd));
}

void InstanceServer::serve() {
  pthread_setname_np(pthread_self(), "instance");
  for (;;) {
    pollfd p[2] = {{h_->listener.get(), POLLIN, 0}, {h_->wake_read.get(), POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      log_line("instance: the listener stopped: " + error_text(errno));
      return;
    }
    if (p[1].revents) return;
    Fd client(accept4(h_->listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) {
      if (errno != EINTR && errno != ECONNABORTED)
        log_line("instance: cannot accept a hand-over: " + error_text(errno));
      continue;
    }
    set_timeouts(client.get(), kServerWaitSecs);
    handle(client.get());
  }
}

void InstanceServer::handle(int client) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    log_line("instance: refused a hand-over: no peer credentials: " + error_text(errno));
    return;
  }
  if (cred.uid != getuid()) {
    log_line(fmt::format("instance: refused a hand-over from user {}", cred.uid));
    return;
  }
  unsigned char head[4];
  if (auto r = read_exact(client, reinterpret_cast<char*>(head), sizeof head); !r) {
    log_line("instance: a hand-over broke off: " + r.error());
    return;
  }
  size_t size =
      (size_t{head[0]} << 24) | (size_t{head[1]} << 16) | (size_t{head[2]} << 8) | head[3];
  if (size > kMaxHandOver) {
    log_line(fmt::format("instance: refused a hand-over of {} bytes, more than the {} allowed",
                         size, kMaxHandOver));
    (void)write_all(client, "error: too large\n");
    return;
  }
  std::string body(size, '\0');
  if (auto r = read_exact(client, body.data(), size); !r) {
    log_line("instance: a hand-over broke off: " + r.error());
    return;
  }
  std::vector<std::string> args;
  std::string cwd;
  try {
    auto msg = nlohmann::json::parse(body);
    for (const auto& a : msg.at("args")) args.push_back(a.get<std::string>());
    cwd = msg.value("cwd", std::string());
  } catch (const std::exception& e) {
    log_line(fmt::format("instance: refused a malformed hand-over: {}", e.what()));
    (void)write_all(client, "error: malformed\n");
    return;
  }
  if (auto r = write_all(client, "ok\n"); !r) {
    log_line("instance: could not confirm a hand-over: " + r.error());
    return;
  }
  log_line(fmt::format("instance: a later start handed over {} arguments ({} bytes)", args.size(),
                       size));
  deliver(std::move(args), std::move(cwd));
}

Result<std::unique_ptr<InstanceServer>> claim(const fs::path& socket,
                                              const std::vector<std::string>& args,
                                              const std::string& cwd,
                                              std::chrono::milliseconds patience) {
  auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    auto mine = InstanceServer::take(socket);
    if (!mine) return fail(mine.error());
    if (*mine) return std::move(*mine);
    auto sent = send_hand_over(socket, args, cwd);
    if (sent.kind == Sent::ok) return std::unique_ptr<InstanceServer>();
    if (sent.kind == Sent::failed) return fail(sent.error);
    if (std::chrono::steady_clock::now() >= deadline)
      return fail(fmt::format("instance: another agent holds {} but cannot be reached ({})",
                              instance_lock(socket).string(), sent.error));
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

}  // namespace shell
