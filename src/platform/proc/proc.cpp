#include "platform/proc/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace proc {
namespace {

using Clock = std::chrono::steady_clock;

std::string err_text(int e) {
  return std::system_category().message(e);
}

bool has_nul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

// Owned posix_spawn file actions and attributes.
struct Actions {
  posix_spawn_file_actions_t fa;
  Actions() { posix_spawn_file_actions_init(&fa); }
  ~Actions() { posix_spawn_file_actions_destroy(&fa); }
};
struct Attrs {
  posix_spawnattr_t a;
  Attrs() { posix_spawnattr_init(&a); }
  ~Attrs() { posix_spawnattr_destroy(&a); }
};

// A pipe whose two ends are close-on-exec and above the standard streams, so dup2 onto 0-2 in
// the child never clobbers another end even when the agent started with a standard stream closed.
Result<std::pair<Fd, Fd>> make_pipe() {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return fail(err_text(errno));
  Fd ends[2] = {Fd(p[0]), Fd(p[1])};
  for (auto& end : ends) {
    if (end.get() > 2) continue;
    int moved = fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return fail(err_text(errno));
    end = Fd(moved);
  }
  return std::pair{std::move(ends[0]), std::move(ends[1])};
}

// The child's environment: the agent's own with the changes applied in order.
std::vector<std::string> build_env(const Env& changes) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : changes) {
    std::string prefix = name + "=";
    auto it = std::find_if(env.begin(), env.end(),
                           [&](const std::string& s) { return s.starts_with(prefix); });
    if (!value) {
      if (it != env.end()) env.erase(it);
    } else if (it != env.end()) {
      *it = prefix + *value;
    } else {
      env.push_back(prefix + *value);
    }
  }
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  p.reserve(v.size() + 1);
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

Result<void> check_inputs(const std::string& program, const std::vector<std::string>& args,
                          const Env& env, const std::filesystem::path& cwd) {
  if (program.empty()) return fail("empty program name");
  if (has_nul(program)) return fail("program name holds a NUL byte");
  for (const auto& a : args)
    if (has_nul(a)) return fail("argument holds a NUL byte");
  for (const auto& [name, value] : env) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name))
      return fail(fmt::format("bad environment variable name \"{}\"", name));
    if (value && has_nul(*value))
      return fail(fmt::format("environment variable {} holds a NUL", name));
  }
  if (!cwd.empty()) {
    struct stat st {};
    if (stat(cwd.c_str(), &st) != 0)
      return fail(fmt::format("{}: {}", cwd.string(), err_text(errno)));
    if (!S_ISDIR(st.st_mode)) return fail(fmt::format("{}: {}", cwd.string(), err_text(ENOTDIR)));
  }
  return {};
}

struct Spawned {
  pid_t pid;
  Fd in, out, err;
};

// The one place a process is started. The child gets: its standard streams as asked, every other
// descriptor closed (close_range, on top of close-on-exec everywhere), an empty signal mask, every
// signal at its default, its own process group (or session, when detached), and the working
// folder and environment asked for.
Result<Spawned> launch(const std::string& program, const std::vector<std::string>& args,
                       const ChildOptions& opt, bool detached) {
  if (auto ok = check_inputs(program, args, opt.env, opt.cwd); !ok) return fail(ok.error());

  std::vector<std::string> argv_s;
  argv_s.reserve(args.size() + 1);
  argv_s.push_back(program);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s = build_env(opt.env);
  auto argv = pointers(argv_s);
  auto envp = pointers(env_s);

  Actions actions;
  Spawned s{-1, {}, {}, {}};
  Fd child_ends[3];
  const Stream modes[3] = {opt.in, opt.out, opt.err};
  for (int target = 0; target < 3; ++target) {
    if (modes[target] == Stream::null) {
      int flags = target == 0 ? O_RDONLY : O_WRONLY;
      if (int e = posix_spawn_file_actions_addopen(&actions.fa, target, "/dev/null", flags, 0))
        return fail(err_text(e));
      continue;
    }
    auto p = make_pipe();
    if (!p) return fail(p.error());
    auto& [r, w] = *p;
    Fd& mine = target == 0 ? s.in : target == 1 ? s.out : s.err;
    mine = target == 0 ? std::move(w) : std::move(r);
    child_ends[target] = target == 0 ? std::move(r) : std::move(w);
    if (int e = posix_spawn_file_actions_adddup2(&actions.fa, child_ends[target].get(), target))
      return fail(err_text(e));
  }
  if (int e = posix_spawn_file_actions_addclosefrom_np(&actions.fa, 3)) return fail(err_text(e));
  if (!opt.cwd.empty())
    if (int e = posix_spawn_file_actions_addchdir_np(&actions.fa, opt.cwd.c_str()))
      return fail(err_text(e));

  Attrs attrs;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attrs.a, &none);
  posix_spawnattr_setsigdefault(&attrs.a, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (detached) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attrs.a, 0);
  }
  posix_spawnattr_setflags(&attrs.a, flags);

  pid_t pid = -1;
  int e = posix_spawnp(&pid, program.c_str(), &actions.fa, &attrs.a, argv.data(), envp.data());
  if (e != 0) return fail(err_text(e));
  s.pid = pid;
  return s;
}

Status decode(int st) {
  Status s;
  if (WIFEXITED(st))
    s.code = WEXITSTATUS(st);
  else if (WIFSIGNALED(st))
    s.signal = WTERMSIG(st);
  return s;
}

// Blocks SIGPIPE on this thread while a pipe is written, and drops a SIGPIPE that the writes
// raised, so a child that stops reading gives EPIPE instead of ending the agent.
class NoSigpipe {
 public:
  NoSigpipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~NoSigpipe() {
    if (hit_ && !was_pending_) {
      timespec zero{};
      while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  NoSigpipe(const NoSigpipe&) = delete;
  NoSigpipe& operator=(const NoSigpipe&) = delete;
  void hit() { hit_ = true; }

 private:
  sigset_t pipe_, old_;
  bool was_pending_ = false;
  bool hit_ = false;
};

// One write; -1 with errno as write(2) gives it, EINTR retried.
ssize_t write_some(int fd, const char* p, size_t n, NoSigpipe& guard) {
  for (;;) {
    ssize_t w = ::write(fd, p, n);
    if (w >= 0) return w;
    if (errno == EINTR) continue;
    if (errno == EPIPE) guard.hit();
    return -1;
  }
}

void set_nonblocking(int fd) {
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

}  // namespace

// ---- Child ----

Result<Child> Child::start(const std::string& program, const std::vector<std::string>& args,
                           ChildOptions opt) {
  auto s = launch(program, args, opt, false);
  if (!s) return fail(s.error());
  Child c;
  c.pid_ = s->pid;
  c.in_ = std::move(s->in);
  c.out_ = std::move(s->out);
  c.err_ = std::move(s->err);
  return c;
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      status_(std::move(o.status_)),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    drop();
    pid_ = std::exchange(o.pid_, -1);
    status_ = std::move(o.status_);
    in_ = std::move(o.in_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
  }
  return *this;
}

Child::~Child() {
  drop();
}

void Child::drop() {
  in_.reset();
  out_.reset();
  err_.reset();
  if (pid_ > 0 && !status_) {
    kill();
    wait();
  }
  pid_ = -1;
  status_.reset();
}

Result<void> Child::write_stdin(std::string_view data) {
  if (!in_) return fail("no standard input pipe");
  NoSigpipe guard;
  while (!data.empty()) {
    ssize_t w = write_some(in_.get(), data.data(), data.size(), guard);
    if (w < 0) {
      if (errno == EAGAIN) {
        pollfd p{in_.get(), POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return fail(err_text(errno));
    }
    data.remove_prefix(static_cast<size_t>(w));
  }
  return {};
}

std::optional<Status> Child::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return Status{};
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::nullopt;
  status_ = r == pid_ ? decode(st) : Status{};  // an unreadable status still counts as ended
  return status_;
}

Status Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return Status{};
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  status_ = r == pid_ ? decode(st) : Status{};
  return *status_;
}

std::optional<Status> Child::wait_for(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  auto step = std::chrono::milliseconds(1);
  for (;;) {
    if (auto s = try_wait()) return s;
    auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<Clock::duration>(step, deadline - now));
    step = std::min(step * 2, std::chrono::milliseconds(20));
  }
}

void Child::signal(int sig) {
  // Until it is collected the pid stays reserved (a zombie holds it), so it names our child.
  if (pid_ <= 0 || status_) return;
  if (::kill(-pid_, sig) != 0 && errno == ESRCH) ::kill(pid_, sig);
}

void Child::kill() {
  signal(SIGKILL);
}

Status Child::terminate(std::chrono::milliseconds grace) {
  signal(SIGTERM);
  if (auto s = wait_for(grace)) return *s;
  kill();
  return wait();
}

// ---- run ----

Result<Outcome> run(const std::string& program, const std::vector<std::string>& args,
                    const Options& opt) {
  ChildOptions co;
  co.env = opt.env;
  co.cwd = opt.cwd;
  co.in = opt.input ? Stream::pipe : Stream::null;
  auto started = Child::start(program, args, std::move(co));
  if (!started) return fail(started.error());
  Child child = std::move(*started);

  Outcome result;
  Fd in = child.take_stdin();
  Fd out = child.take_stdout();
  Fd err = child.take_stderr();
  for (Fd* f : {&in, &out, &err})
    if (*f) set_nonblocking(f->get());
  std::string_view pending = opt.input ? std::string_view(*opt.input) : std::string_view();
  if (in && pending.empty()) in.reset();

  const bool limited = opt.timeout.count() > 0;
  auto deadline = Clock::now() + opt.timeout;
  // After the time-out kills the group, what is still buffered is read for a short while more.
  constexpr auto kDrain = std::chrono::milliseconds(250);

  NoSigpipe guard;
  std::string buf(64 * 1024, '\0');
  while (in || out || err) {
    int wait_ms = -1;
    if (limited) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        if (result.timed_out) break;  // the drain after the kill is over too
        result.timed_out = true;
        child.kill();
        in.reset();
        deadline = Clock::now() + kDrain;
        continue;
      }
      wait_ms = static_cast<int>(std::min<long long>(left.count(), 60'000));
    }
    pollfd pf[3];
    Fd* owners[3];
    nfds_t n = 0;
    if (in) owners[n] = &in, pf[n++] = {in.get(), POLLOUT, 0};
    if (out) owners[n] = &out, pf[n++] = {out.get(), POLLIN, 0};
    if (err) owners[n] = &err, pf[n++] = {err.get(), POLLIN, 0};
    int r = ::poll(pf, n, wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(err_text(errno));  // the child is killed and reaped when it is dropped
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (pf[i].revents == 0) continue;
      Fd& f = *owners[i];
      if (&f == &in) {
        ssize_t w = write_some(in.get(), pending.data(), pending.size(), guard);
        if (w > 0) pending.remove_prefix(static_cast<size_t>(w));
        // EPIPE: the child does not want (more of) its input, which is not a failure of the run.
        if ((w < 0 && errno != EAGAIN) || pending.empty()) in.reset();
        continue;
      }
      ssize_t got = ::read(f.get(), buf.data(), buf.size());
      if (got > 0) {
        (&f == &out ? result.out : result.err).append(buf.data(), static_cast<size_t>(got));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        f.reset();
      }
    }
  }
  in.reset();
  out.reset();
  err.reset();

  if (!limited || result.timed_out) {
    result.status = child.wait();
  } else if (auto s = child.wait_for(
                 std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()))) {
    result.status = *s;
  } else {
    result.timed_out = true;
    child.kill();
    result.status = child.wait();
  }
  return result;
}

// ---- spawn_detached ----

Result<pid_t> spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  ChildOptions opt;
  opt.out = Stream::null;
  opt.err = Stream::null;
  auto s = launch(program, args, opt, true);
  if (!s) return fail(s.error());
  pid_t pid = s->pid;
  try {
    std::thread([pid] {
      pthread_setname_np(pthread_self(), "proc-reap");
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error& e) {
    base::fatal(std::string("proc: cannot start a thread: ") + e.what());
  }
  return pid;
}

}  // namespace proc
