// Shared ground of every component: error values, the one fatal exit and the one clock.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

template <typename T>
using Result = std::expected<T, std::string>;

// A failed operation with a message for the caller.
inline std::unexpected<std::string> fail(std::string msg) {
  return std::unexpected(std::move(msg));
}

namespace base {

// Logs "fatal: <what>" on standard error and aborts the whole process at once.
[[noreturn]] void fatal(std::string_view what);

// Current Unix time in whole seconds; 0 when the clock reads before 1970.
// In development builds the number in the file named by KOR_TEST_CLOCK, when present, wins.
int64_t secs();

// Text with leading and trailing ASCII white space removed.
std::string_view trim(std::string_view s);

// The text with every invalid UTF-8 sequence replaced by U+FFFD (one per maximal bad subpart).
std::string utf8_lossy(std::string_view s);

// Writes all of data to the descriptor, going on after interruptions and short writes: 0, or the
// system's error number of the failure (EIO for a write that wrote nothing).
int write_all(int fd, std::string_view data);

// The text for XML or HTML text or a quoted attribute value: & < > " ' as the references
// &amp; &lt; &gt; &quot; &apos;.
std::string markup_escape(std::string_view s);

// The text with ASCII letters A-Z made lower case; every other byte as it is.
std::string ascii_lower(std::string_view s);

// True for the company's domain itself or any name under it, letter case ignored.
bool company_host(std::string_view host);
// True when the text is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool utf8_valid(std::string_view s);

// Parses JSON text; an object whose top level names a key twice is refused with
// "duplicate field `<key>`", any other syntax error with the parser's text.
Result<nlohmann::json> parse_object_text(std::string_view text);

// The value under key; null when it is missing or v is not an object.
const nlohmann::json& json_at(const nlohmann::json& v, const char* key);
// The text under key; nothing when it is missing or not a text.
std::optional<std::string> json_text_at(const nlohmann::json& v, const char* key);

// An owned file descriptor, closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor, if any, ignoring the outcome.
  void reset(int fd = -1);
  // Closes now and answers 0, or the system's error number when the close (the last chance
  // for a write error to show) failed.
  int close();

 private:
  int fd_ = -1;
};

}  // namespace base

using base::fatal;
using base::secs;
