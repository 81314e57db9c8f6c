// The company-setup undo journal and the undo run.
//
// The root side of the elevated steps records every machine-wide change it makes in a small
// journal, company-setup-undo.txt in the machine-wide state folder; `--undo-company-setup` reads
// it back and takes the changes back. Journal format (UTF-8 text, written whole each time): one
// "key=value" line per field, each ended by a line feed, in this order:
//   orig_name      the LocalHostName before the first rename (empty: nothing to restore)
//   it_account     the hidden IT administrator account that was recorded (empty: none)
//   lockmsg        "1" when a lock-screen message was set, else "0"
//   machine        "1" when a machine-wide copy was installed, else "0"
//   orig_computer  the ComputerName before the first rename (empty: not recorded)
// Readers skip keys they do not know, so a journal with orig_computer still reads in an older
// agent.
//
// The journal is replaced atomically (a hidden temporary file in the same folder, flushed to disk
// and renamed over it), so a reader sees the old or the new journal, never a part. Load-change-
// save sequences of different processes are kept apart by an exclusive flock on the hidden lock
// file beside the journal; use `update` (or hold a `Lock` around `load` and `save`) for them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/base.h"

namespace undo {

// The journal's content. A default State is the empty journal.
struct State {
  std::string orig_name;      // valid_local_host_name, or empty
  std::string it_account;     // passes the IT-account rule, or empty
  bool lockmsg = false;       // a lock-screen message was set
  bool machine = false;       // a machine-wide copy was installed
  std::string orig_computer;  // valid_computer_name, or empty

  bool operator==(const State&) const = default;
};

// The machine-wide state folder "/Library/Application Support/ORVANTIS Team" (under
// KOR_TEST_ROOT in a development build when that is set). Only computes the path.
std::string state_dir();
// The journal: company-setup-undo.txt in the state folder.
std::string file();
// The undo log: undo-last.txt in the state folder, rewritten by each undo run.
std::string log_file();
// The hidden lock file beside the journal; it is never removed.
std::string lock_file();

// macOS's LocalHostName rule: 1 to 63 bytes of ASCII letters, ASCII digits and "-", neither
// beginning nor ending with "-". Every name that passes info::valid_pc_name passes it too.
bool valid_local_host_name(std::string_view name);
// A ComputerName that can be recorded and read back: 1 to 255 bytes of well-formed UTF-8 with no
// control character (below 0x20, or 0x7F) and no white space at either end.
bool valid_computer_name(std::string_view name);

// The journal's text read by the reading rules: lines split at line feeds (a trailing carriage
// return dropped); key and value split at the first "=" and trimmed; lines without "=" and
// unknown keys ignored; a later accepted line of a key replaces an earlier one. orig_name,
// it_account and orig_computer are taken only when they pass their rule (else the line is
// ignored); lockmsg and machine are true only for exactly "1".
State parse(std::string_view text);
// The journal's text for a state: the five lines in the order above. For a state whose fields
// pass their rules, parse(format(s)) == s.
std::string format(const State& s);

// Reads the journal. No journal (nothing at its path) is the empty State. A journal that exists
// but cannot be read — a folder or other non-file in its place, a read error, more than 64 KiB,
// a NUL byte or invalid UTF-8 — is an error: it holds changes this run cannot see, so callers
// must neither overwrite nor remove it.
Result<State> load();

// Writes the journal whole and atomically: creates the state folder with its parents (0777
// before the umask), writes a hidden temporary file beside the journal (mode 0644), flushes it to
// disk, renames it over the journal and flushes the folder. True when the journal was written;
// false on any error (the old journal is then untouched and no temporary file is left), and
// false without writing when a text field is set but fails its rule. Does not take the lock: a
// load-change-save goes through `update` or runs under a `Lock`.
bool save(const State& s);

// An exclusive flock on lock_file(), held while this lives. Another process (or another Lock in
// this one) that asks for it waits until it is released.
class Lock {
 public:
  // Creates the state folder if needed and waits for the lock; an error when the lock file
  // cannot be opened or locked.
  static Result<Lock> take();

  Lock(Lock&&) = default;
  Lock& operator=(Lock&&) = default;

 private:
  explicit Lock(base::Fd fd) : fd_(std::move(fd)) {}
  base::Fd fd_;  // closing it releases the lock
};

// Load-change-save under the lock. Takes the lock, loads the journal, calls change on it and,
// when change answers true, saves the changed state. Answers an error (nothing written) when the
// lock cannot be taken, the journal cannot be read or the save fails; otherwise change's answer
// (false: change declined and nothing was written).
Result<bool> update(const std::function<bool(State&)>& change);

// One undo step, in the order in which they run.
struct Step {
  enum class Kind { RestoreName, RemoveLockText, RemoveAccount, RemoveMachineCopy };
  Kind kind;
  std::string name;      // RestoreName: LocalHostName and HostName; RemoveAccount: the account
  std::string computer;  // RestoreName: ComputerName (orig_computer, else name)

  bool operator==(const Step&) const = default;
};

// The step as it is printed: RestoreName("name"), RemoveLockText, RemoveAccount("account"),
// RemoveMachineCopy (texts in double quotes with backslash escapes).
std::string to_string(const Step& step);

// The steps a journal asks for, given the Mac's current LocalHostName (empty when unknown):
// RestoreName when orig_name is set and differs from the current name ignoring ASCII letter
// case; RemoveLockText when lockmsg; RemoveAccount when it_account is set; RemoveMachineCopy when
// machine.
std::vector<Step> steps(const State& s, std::string_view current_local_host_name);

// One line of the undo run's output: text and a line feed on standard output (flushed), then
// appended to the undo log (the state folder created if needed; errors ignored).
void say(std::string_view text);

// The --undo-company-setup role; returns the process's exit status: 0 undone or nothing to undo,
// 1 a step failed or the journal could not be read or locked (journal kept), 5 not run as root.
// Always ends with one of the lines "Undone.", "Nothing to undo.", "Not everything was undone.
// State kept; run again." or "Run this from an administrator shell.".
int run();

}  // namespace undo
