#include "store/store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/keychain/keychain.h"

namespace store {
namespace {

namespace fs = std::filesystem;

using base::Fd;

std::string errno_text() {
  return std::system_category().message(errno);
}

// The item file when the file store is on: "<KOR_STORE_FILE>.<key>".
std::optional<std::string> file_of(std::string_view key) {
  const char* base = std::getenv("KOR_STORE_FILE");
  if (base == nullptr) return std::nullopt;
  return fmt::format("{}.{}", base, key);
}

std::string part_key(std::string_view key, uint64_t index) {
  return fmt::format("{}#{}", key, index);
}

// The text cut into pieces of at most `chars` scalar values each (valid UTF-8 assumed). The
// empty text is one empty piece.
std::vector<std::string_view> split(std::string_view s, size_t chars) {
  std::vector<std::string_view> pieces;
  size_t start = 0, count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool lead = (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
    if (!lead) continue;
    if (count == chars) {
      pieces.push_back(s.substr(start, i - start));
      start = i;
      count = 0;
    }
    ++count;
  }
  pieces.push_back(s.substr(start));
  return pieces;
}

std::optional<std::string> read_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

// Writes the whole text to a hidden temporary file beside the item (mode 0600, whatever the
// umask), flushes it to disk and renames it over the item, so the item file is always either
// the old record or the new one in full. The error is the system's text.
Result<void> write_file(const std::string& path, std::string_view text) {
  static std::atomic<uint64_t> serial{0};
  const fs::path target(path);
  const fs::path dir = target.parent_path();
  std::string tmp;
  int raw = -1;
  for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
    tmp = (dir / fmt::format(".{}.tmp-{}-{}", target.filename().string(), ::getpid(),
                             serial.fetch_add(1)))
              .string();
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (raw < 0 && errno != EEXIST) break;
  }
  if (raw < 0) return fail(errno_text());
  Fd fd(raw);
  auto give_up = [&]() -> Result<void> {
    const int saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    return fail(errno_text());
  };
  if (::fchmod(fd.get(), 0600) != 0) return give_up();
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return give_up();
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd.get()) != 0) return give_up();
  if (fd.close() != 0) return give_up();
  if (::rename(tmp.c_str(), path.c_str()) != 0) return give_up();
  // The rename itself reaches the disk with the folder; a failure here loses nothing written.
  Fd folder(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0) ::fsync(folder.get());
  return {};
}

// Removes one item: true when there was one and it is gone.
bool remove_item(std::string_view key) {
  if (auto file = file_of(key)) return ::unlink(file->c_str()) == 0;
  if (!keychain::valid_account(key)) return false;
  auto removed = keychain::remove(key);
  return removed && *removed;
}

// Removes the parts from..count-1 of the key, stopping at the first one that is not there, so a
// marker with a huge count costs no more than the parts that exist.
void drop_parts(std::string_view key, uint64_t from, uint64_t count) {
  for (uint64_t i = from; i < count; ++i)
    if (!remove_item(part_key(key, i))) break;
}

}  // namespace

std::optional<uint64_t> marker_count(std::string_view text) {
  if (text.size() < kMarkerPrefix.size() + 1 || !text.starts_with(kMarkerPrefix))
    return std::nullopt;
  std::string_view digits = text.substr(kMarkerPrefix.size());
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

std::string friendly(std::string_view error) {
  const std::string lower = base::ascii_lower(error);
  for (std::string_view needle : {"keychain", "storage", "25307", "25293", "authoriz"}) {
    if (lower.find(needle) != std::string::npos) {
      fmt::print(stderr, "store: {}\n", error);
      return std::string(kKeychainUnavailable);
    }
  }
  return std::string(error);
}

std::optional<std::string> raw_get(std::string_view key) {
  if (auto file = file_of(key)) {
    auto text = read_file(*file);
    if (!text || !base::utf8_valid(*text)) return std::nullopt;
    return text;
  }
  if (!keychain::valid_account(key)) return std::nullopt;
  auto value = keychain::read(key);
  if (!value) {
    fmt::print(stderr, "store get {}: {}\n", key, value.error());
    return std::nullopt;
  }
  if (!*value) return std::nullopt;
  if (!base::utf8_valid(**value)) {
    fmt::print(stderr, "store get {}: {}\n", key, "keychain: the stored value is not UTF-8 text");
    return std::nullopt;
  }
  return std::move(*value);
}

Result<void> raw_put(std::string_view key, std::string_view value) {
  if (!base::utf8_valid(value)) return fail("The value to store is not valid UTF-8 text.");
  if (auto file = file_of(key)) return write_file(*file, value);
  if (!keychain::valid_account(key)) return fail(friendly("invalid account name"));
  if (auto w = keychain::write(key, value); !w) return fail(friendly(w.error()));
  return {};
}

void raw_del(std::string_view key) {
  (void)remove_item(key);
}

std::optional<std::string> get(std::string_view key) {
  auto text = raw_get(key);
  if (!text) return std::nullopt;
  auto count = marker_count(*text);
  if (!count) return text;
  std::string joined;
  for (uint64_t i = 0; i < *count; ++i) {
    auto part = raw_get(part_key(key, i));
    if (!part) return std::nullopt;
    joined += *part;
  }
  return joined;
}

void del(std::string_view key) {
  if (auto text = raw_get(key)) {
    if (auto count = marker_count(*text)) drop_parts(key, 0, *count);
  }
  raw_del(key);
}

// The earlier value stays readable until the new one is complete wherever the layout allows it:
// a single item is replaced in one step, and new parts are written before the marker that makes
// them the value. Only when both the earlier and the new value are chunked do the new parts
// take the old parts' names; then the earlier value is removed first, so a reader never joins
// old and new parts. A failed write removes the parts it wrote.
Result<void> put(std::string_view key, std::string_view value) {
  if (!base::utf8_valid(value)) return fail("The value to store is not valid UTF-8 text.");
  uint64_t old_parts = 0;
  if (auto old = raw_get(key)) old_parts = marker_count(*old).value_or(0);

  const auto pieces = split(value, kPartChars);
  if (pieces.size() == 1) {
    if (auto r = raw_put(key, value); !r) return r;
    drop_parts(key, 0, old_parts);
    return {};
  }

  if (old_parts > 0) del(key);
  const uint64_t n = pieces.size();
  for (uint64_t i = 0; i < n; ++i) {
    if (auto r = raw_put(part_key(key, i), pieces[i]); !r) {
      drop_parts(key, 0, i);
      return r;
    }
  }
  if (auto r = raw_put(key, fmt::format("{}{}", kMarkerPrefix, n)); !r) {
    drop_parts(key, 0, n);
    return r;
  }
  return {};
}

}  // namespace store
