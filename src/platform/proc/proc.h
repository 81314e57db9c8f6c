// Child processes. A program is started with its arguments passed separately, never through a
// shell; a program name without '/' is looked up on the agent's PATH (as execvp does), a relative
// path with '/' is taken from the child's working folder. Every child starts in a process group
// of its own, with the default disposition of every signal (SIGPIPE included), an empty signal
// mask and no descriptor of the agent's beyond its three standard streams.
//
// Exit statuses are collected with waitpid on the child's own pid: the agent must neither ignore
// SIGCHLD nor reap with waitpid(-1).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/base.h"

namespace proc {

using base::Fd;

// Names set, replaced or (with no value) removed on top of the agent's own environment, applied
// in order, so a later entry for the same name wins.
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// How a child ended. Exactly one of code and signal is set, unless the status could not be
// read (both empty).
struct Status {
  std::optional<int> code;    // the exit status, when it exited
  std::optional<int> signal;  // the signal that ended it
  bool ok() const { return code == 0; }
};

struct Options {
  std::optional<std::string> input;      // written to standard input, then closed; none: /dev/null
  std::chrono::milliseconds timeout{0};  // 0: none
  Env env;
  std::filesystem::path cwd;  // empty: the agent's own
};

struct Outcome {
  Status status;
  bool timed_out = false;  // the time-out passed; the child's process group was sent SIGKILL
  std::string out;
  std::string err;
};

// Runs a program to its end and captures both output streams, which are read together with the
// writing of the input, so a child that fills one pipe cannot deadlock. Output is read until both
// streams close: a child that leaves a background process holding them is waited for until that
// closes them, or until the time-out. Blocks the calling thread. A child that cannot be started is
// an error (the system's error text, such as "No such file or directory"), not an Outcome.
Result<Outcome> run(const std::string& program, const std::vector<std::string>& args,
                    const Options& opt = {});

// Starts a program that the agent does not wait for: a new session, standard streams on
// /dev/null, the agent's environment and working folder. It stays the agent's child, and a
// detached thread of its own reaps it when it ends, so no zombie is left while the agent runs; if
// the agent exits first, the child lives on. Gives the child's pid.
Result<pid_t> spawn_detached(const std::string& program, const std::vector<std::string>& args);

// Where a child's standard stream goes.
enum class Stream { null, pipe };

struct ChildOptions {
  Env env;
  std::filesystem::path cwd;
  Stream in = Stream::null;
  Stream out = Stream::pipe;
  Stream err = Stream::pipe;
};

// A long-running child with pipes. Not safe for concurrent use; a caller that shares one puts it
// behind its own lock. Dropping a Child closes its descriptors, and a child that has not been
// seen to end is killed (SIGKILL to its group) and reaped, so no process or zombie outlives it.
class Child {
 public:
  static Result<Child> start(const std::string& program, const std::vector<std::string>& args,
                             ChildOptions opt = {});

  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }

  // The parent's ends of the pipes (blocking, close-on-exec). Taking one hands it over, for
  // example to a pump thread that reads until end of stream; later calls give an empty Fd.
  Fd take_stdin() { return std::move(in_); }
  Fd take_stdout() { return std::move(out_); }
  Fd take_stderr() { return std::move(err_); }

  // Writes all of data to the standard-input pipe, blocking while the pipe is full. An error when
  // there is no pipe or the child stopped reading (a SIGPIPE is never raised in the agent).
  Result<void> write_stdin(std::string_view data);
  // Closes the standard-input pipe: the child sees the end of its input.
  void close_stdin() { in_.reset(); }

  // The status once the child has ended, without blocking; nothing while it runs. Once
  // collected, the same status is given again.
  std::optional<Status> try_wait();
  // Blocks until the child ends.
  Status wait();
  // Waits up to limit (checking every few milliseconds); nothing if it still runs.
  std::optional<Status> wait_for(std::chrono::milliseconds limit);

  // Sends sig to the child's process group (to the child alone if it has left the group). Does
  // nothing once the child has been collected, so a reused pid is never signalled.
  void signal(int sig);
  // SIGKILL.
  void kill();
  // SIGTERM, up to grace for the child to end, then SIGKILL and a wait.
  Status terminate(std::chrono::milliseconds grace);

 private:
  Child() = default;
  void drop();
  pid_t pid_ = -1;
  std::optional<Status> status_;
  Fd in_, out_, err_;
};

}  // namespace proc
