// Secret redaction for every log line, and the pump that copies a stream into a rotated log file.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/base/base.h"

namespace logsafe {

// What every masked secret is replaced with.
inline constexpr std::string_view REDACTED = "<redacted>";
// The secret list keeps at most this many entries, the newest ones.
inline constexpr size_t MAX_SECRETS = 64;
// Shorter texts are never listed: they would mask ordinary words.
inline constexpr size_t MIN_SECRET_BYTES = 8;
// The pump keeps at most this many bytes of a line.
inline constexpr size_t LINE_CAP = 8192;
// The pump moves a log file to "<path>.1" once it grows beyond this size.
inline constexpr uintmax_t ROTATE_ABOVE = 5'242'880;

// The process-wide list of live secrets that `redact` masks. It only grows; past MAX_SECRETS
// entries the oldest goes. Safe from any thread; the lock is held only to swap or copy a pointer
// to an immutable snapshot, never while a line is scanned.
class SecretList {
 public:
  constexpr SecretList() = default;
  SecretList(const SecretList&) = delete;
  SecretList& operator=(const SecretList&) = delete;

  // Lists a copy of s unless it is shorter than MIN_SECRET_BYTES or already listed; when the list
  // held MAX_SECRETS entries the oldest is dropped. True when s was added.
  bool add(std::string_view s);
  // The live secrets, oldest first.
  std::vector<std::string> list() const;
  // True when a live secret occurs anywhere in text (byte for byte).
  bool occurs_in(std::string_view text) const;

  struct Set;  // an immutable snapshot: the texts and their search tables

 private:
  friend std::string redact(std::string_view text);
  std::shared_ptr<const Set> snapshot() const;

  mutable std::mutex mu_;
  std::shared_ptr<const Set> set_;
};

// Lives for the whole process and is never destroyed, so a pump still running at exit is safe.
extern SecretList& SECRETS;

// One-use secrets (a challenge's nonce, a signature, a typed code): masked like SECRETS but
// listed apart, so that a run of them, one per try, never pushes the lasting ones out.
extern SecretList& PASSING_SECRETS;

// Registers a secret (a session token, say) with SECRETS; see SecretList::add.
inline bool add_secret(std::string_view s) {
  return SECRETS.add(s);
}
// Registers a one-use secret with PASSING_SECRETS; see SecretList::add.
inline bool add_passing_secret(std::string_view s) {
  return PASSING_SECRETS.add(s);
}

// True when text holds a registered secret of either list: what redact would mask as one. Such
// a text must not leave the agent where others can read it (a command line, say).
inline bool holds_secret(std::string_view text) {
  return SECRETS.occurs_in(text) || PASSING_SECRETS.occurs_in(text);
}

// The text with every registered secret, authentication header value, token parameter, numeric
// secret value and long key-like blob replaced by REDACTED. Linear in the text's length; never
// fails.
std::string redact(std::string_view text);

// True when s looks like a key, hash or token: at least 32 bytes and all hexadecimal, or holding
// a digit, or (from 40 bytes) holding both upper- and lower-case letters.
bool blob_like(std::string_view s);

namespace redact_json {
// A copy of v with every string value, at any depth, passed through `redact`. Object keys and
// non-string values are copied unchanged.
nlohmann::json walk(const nlohmann::json& v);
}  // namespace redact_json

// Copies the readable descriptor fd line by line into the log file, each line cut to LINE_CAP
// bytes, invalid UTF-8 replaced, trailing CR/LF removed, redacted and ended with one line feed.
// Bytes of a line past LINE_CAP are dropped as they arrive, so memory stays bounded whatever the
// writer does. Rotates the file above ROTATE_ABOVE bytes. Returns when the stream ends; takes
// ownership of fd and closes it. Reports nothing: when the log file cannot be opened the stream is
// still read to its end and its bytes dropped, so the writer never meets a closed pipe; write and
// rotation failures are ignored. Pumps that share one log file (a child's two streams) may run at
// the same time: each line is one append and the file is rotated once.
void pump(int fd, std::filesystem::path log);

// Routes standard error into the log: makes a pipe, puts its write end on descriptor 2 and starts
// a detached thread that pumps the read end into `log`. When no pipe can be made, standard error
// stays as it was and this still succeeds (there is simply no log). Fails only when the thread
// cannot be started; descriptor 2 is then restored, so the caller's message still reaches the
// old standard error. Expects descriptors 0 to 2 to be open.
Result<void> start_pump(const std::filesystem::path& log);

// Ends the routing before the process exits: descriptor 2 goes to /dev/null and the call waits,
// up to limit, until the pump has written every line it still had. Standard error must not be
// held open elsewhere (children get their own streams).
void stop_pump(std::chrono::milliseconds limit = std::chrono::seconds(2));

}  // namespace logsafe
