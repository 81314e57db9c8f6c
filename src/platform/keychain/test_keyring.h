// Test support, linked only into test executables: a private session bus with a keyring daemon
// of its own, so tests use the real Secret Service without touching the user's keyring and
// without meeting the tests that run beside them.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/base.h"

namespace keychain {

// Exit status (or 128 + signal) and the output streams of a finished program.
struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a program found on PATH with separate arguments (no shell), feeding it the input on
// standard input; the program is killed after ten seconds.
Result<Ran> run_tool(const std::vector<std::string>& argv, std::string_view input = {});

class TestKeyring {
 public:
  enum class Mode {
    kUnlocked,   // a keyring daemon with an unlocked default collection
    kNoService,  // the bus alone: nobody owns the Secret Service name
  };

  // Starts a bus (with no activatable services, so nothing else is started on demand) and, for
  // kUnlocked, gnome-keyring-daemon on it, then points DBUS_SESSION_BUS_ADDRESS of this process
  // at the bus. Waits until the default collection answers.
  static Result<std::unique_ptr<TestKeyring>> start(Mode mode = Mode::kUnlocked);

  // Stops both daemons, puts DBUS_SESSION_BUS_ADDRESS back and removes the private folder.
  ~TestKeyring();

  TestKeyring(const TestKeyring&) = delete;
  TestKeyring& operator=(const TestKeyring&) = delete;

  const std::string& address() const { return address_; }
  // A folder private to this keyring, removed with it.
  const std::string& dir() const { return dir_; }

  // Locks the default collection, as when the person locks the keyring.
  Result<void> lock();

 private:
  TestKeyring() = default;

  std::string dir_;
  std::string address_;
  std::string collection_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
  bool env_set_ = false;
  bool had_address_ = false;
  std::string old_address_;
};

}  // namespace keychain
