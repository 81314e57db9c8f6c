#include "platform/keychain/test_keyring.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>
#include <utility>

extern char** environ;

namespace keychain {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = std::chrono::seconds(10);
constexpr const char* kSecretsName = "org.freedesktop.secrets";
constexpr const char* kSecretsPath = "/org/freedesktop/secrets";
constexpr const char* kSecretsIface = "org.freedesktop.Secret.Service";

using base::Fd;

struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using ConnPtr = std::unique_ptr<GDBusConnection, ObjectUnref>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

std::string errno_text(std::string_view what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

std::optional<std::string> find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (true) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (!dir.empty()) {
      std::string full = dir + "/" + name;
      if (::access(full.c_str(), X_OK) == 0) return full;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// The environment of this process with some names replaced.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& over) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (over.contains(std::string(entry.substr(0, eq)))) continue;
    env.emplace_back(entry);
  }
  for (const auto& [k, v] : over) env.push_back(k + "=" + v);
  return env;
}

struct Child {
  pid_t pid = -1;
  Fd in;   // the child's standard input, when asked for
  Fd out;  // the child's standard output
  Fd err;  // the child's standard error, when it has a pipe of its own
};

// Starts a program with pipes for its standard input and output and with standard error on
// err_fd, or on a third pipe when err_fd is -1. The child dies with this thread of the test.
Result<Child> spawn(const std::vector<std::string>& argv, const std::vector<std::string>* env,
                    int err_fd) {
  auto exe = find_program(argv.at(0));
  if (!exe) return fail(fmt::format("{} is not installed", argv[0]));
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  if (env != nullptr) {
    for (const auto& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return fail(errno_text("pipe"));
  Fd in_r(in_pipe[0]), in_w(in_pipe[1]);
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(errno_text("pipe"));
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  Fd err_r, err_w;
  if (err_fd < 0) {
    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(errno_text("pipe"));
    err_r = Fd(err_pipe[0]);
    err_w = Fd(err_pipe[1]);
    err_fd = err_w.get();
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return fail(errno_text("fork"));
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(in_r.get(), 0);
    ::dup2(out_w.get(), 1);
    ::dup2(err_fd, 2);
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    if (env != nullptr) {
      ::execve(exe->c_str(), args.data(), envp.data());
    } else {
      ::execv(exe->c_str(), args.data());
    }
    ::_exit(127);
  }
  Child c;
  c.pid = pid;
  c.in = std::move(in_w);
  c.out = std::move(out_r);
  c.err = std::move(err_r);
  return c;
}

// Status of a finished child as a shell reports it; waits at most until the deadline, then kills.
int reap(pid_t pid, Clock::time_point deadline) {
  int status = 0;
  while (true) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  reap(pid, Clock::now() + std::chrono::seconds(5));
}

// Reads from the descriptor until end of file, or, when `line` is set, until the first line
// break; gives up at the deadline.
Result<std::string> read_until(int fd, Clock::time_point deadline, bool line) {
  std::string text;
  char buf[4096];
  while (true) {
    if (line && text.find('\n') != std::string::npos) return text.substr(0, text.find('\n'));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return fail("timed out");
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(errno_text("poll"));
    if (r == 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_text("read"));
    if (n == 0) {
      if (line) return fail("stream ended");
      return text;
    }
    text.append(buf, static_cast<size_t>(n));
  }
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_text("write"));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// A call on the Secret Service over a connection of our own, closed again before returning.
Result<VariantPtr> call_secrets(const std::string& address, const char* method, GVariant* args,
                                const char* reply_type) {
  VariantPtr owned_args(g_variant_ref_sink(args));
  GError* raw = nullptr;
  ConnPtr conn(g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw));
  ErrorPtr err(raw);
  if (!conn) return fail(fmt::format("bus connection: {}", err->message));
  g_dbus_connection_set_exit_on_close(conn.get(), FALSE);
  VariantPtr reply(g_dbus_connection_call_sync(
      conn.get(), kSecretsName, kSecretsPath, kSecretsIface, method, owned_args.get(),
      G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &raw));
  err.reset(raw);
  g_dbus_connection_close_sync(conn.get(), nullptr, nullptr);
  if (!reply) return fail(fmt::format("{}: {}", method, err->message));
  return reply;
}

std::string tail_of(const fs::path& file) {
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

}  // namespace

Result<Ran> run_tool(const std::vector<std::string>& argv, std::string_view input) {
  ::signal(SIGPIPE, SIG_IGN);
  auto child = spawn(argv, nullptr, -1);
  if (!child) return fail(child.error());
  const auto deadline = Clock::now() + kWait;
  auto w = write_all(child->in.get(), input);
  child->in.reset();
  Ran ran;
  // Both streams at once, so a child that fills one pipe never waits on us.
  Fd* fds[2] = {&child->out, &child->err};
  std::string* into[2] = {&ran.out, &ran.err};
  std::string failure;
  while (fds[0]->get() >= 0 || fds[1]->get() >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      failure = "timed out";
      break;
    }
    pollfd p[2] = {{fds[0]->get(), POLLIN, 0}, {fds[1]->get(), POLLIN, 0}};
    int r = ::poll(p, 2, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      failure = errno_text("poll");
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i]->get() < 0 || p[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i]->get(), buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i]->reset();
      }
    }
  }
  ran.status = reap(child->pid, deadline);
  if (!w) return fail(w.error());
  if (!failure.empty()) return fail(fmt::format("{}: {}", argv[0], failure));
  return ran;
}

Result<std::unique_ptr<TestKeyring>> TestKeyring::start(Mode mode) {
  ::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<TestKeyring> k(new TestKeyring());
  std::error_code ec;
  std::string templ = (fs::temp_directory_path(ec) / "kor-keyring-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) return fail(errno_text("mkdtemp"));
  k->dir_ = templ;
  const fs::path dir(k->dir_);
  for (const char* sub : {"run", "data", "config", "cache"}) {
    fs::create_directory(dir / sub, ec);
    fs::permissions(dir / sub, fs::perms::owner_all, ec);
  }

  // No <servicedir>: a call for a name nobody owns fails at once instead of starting the
  // desktop's own daemons or prompters.
  const fs::path conf = dir / "bus.conf";
  {
    std::ofstream out(conf);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n  <type>session</type>\n"
        << "  <listen>unix:dir=" << k->dir_ << "</listen>\n"
        << "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n"
           "  </policy>\n</busconfig>\n";
    if (!out) return fail("cannot write the bus configuration");
  }

  const auto deadline = Clock::now() + kWait;
  {
    Fd log(::open((dir / "bus.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    auto bus =
        spawn({"dbus-daemon", "--config-file=" + conf.string(), "--nofork", "--print-address=1"},
              nullptr, log.get());
    if (!bus) return fail(bus.error());
    k->bus_pid_ = bus->pid;
    auto addr = read_until(bus->out.get(), deadline, true);
    if (!addr || addr->empty())
      return fail(fmt::format("dbus-daemon gave no address: {}", tail_of(dir / "bus.log")));
    k->address_ = std::string(base::trim(*addr));
  }

  if (mode == Mode::kUnlocked) {
    auto env = environment_with({
        {"DBUS_SESSION_BUS_ADDRESS", k->address_},
        {"HOME", k->dir_},
        {"XDG_RUNTIME_DIR", (dir / "run").string()},
        {"XDG_DATA_HOME", (dir / "data").string()},
        {"XDG_CONFIG_HOME", (dir / "config").string()},
        {"XDG_CACHE_HOME", (dir / "cache").string()},
    });
    Fd log(::open((dir / "keyring.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    auto keyring =
        spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, &env,
              log.get());
    if (!keyring) return fail(keyring.error());
    k->keyring_pid_ = keyring->pid;
    // The daemon creates and unlocks its login collection with the password it reads here.
    if (auto w = write_all(keyring->in.get(), "kor-test-password"); !w) return fail(w.error());
    keyring->in.reset();

    std::string last;
    while (true) {
      auto reply = call_secrets(k->address_, "ReadAlias", g_variant_new("(s)", "default"), "(o)");
      if (reply) {
        const gchar* path = nullptr;
        g_variant_get(reply->get(), "(&o)", &path);
        if (std::string_view(path) != "/") {
          k->collection_ = path;
          break;
        }
        last = "no default collection yet";
      } else {
        last = reply.error();
      }
      if (Clock::now() >= deadline)
        return fail(
            fmt::format("keyring daemon not ready: {}; {}", last, tail_of(dir / "keyring.log")));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    k->had_address_ = true;
    k->old_address_ = old;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", k->address_.c_str(), 1);
  k->env_set_ = true;
  return k;
}

TestKeyring::~TestKeyring() {
  if (env_set_) {
    if (had_address_) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", old_address_.c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }
  stop(keyring_pid_);
  stop(bus_pid_);
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

Result<void> TestKeyring::lock() {
  if (collection_.empty()) return fail("no keyring daemon runs on this bus");
  const gchar* paths[] = {collection_.c_str(), nullptr};
  auto reply = call_secrets(address_, "Lock", g_variant_new("(^ao)", paths), "(aoo)");
  if (!reply) return fail(reply.error());
  return {};
}

}  // namespace keychain
