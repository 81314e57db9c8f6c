#include "update/update.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/build.h"
#include "platform/proc/proc.h"
#include "platform/testhooks.h"
#include "settings/settings.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace update {
namespace {

std::string errno_text(int err) {
  return std::error_code(err, std::system_category()).message();
}

std::string path_error(const fs::path& p, const std::error_code& ec) {
  return fmt::format("{}: {}", p.string(), ec.message());
}

uint64_t piece_value(std::string_view piece) {
  if (piece.empty()) return 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return 0;
  }
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
  if (ec != std::errc{} || end != piece.data() + piece.size()) return 0;
  return v;
}

Result<std::string> text_of(const json& v, std::string_view key) {
  if (!v.is_string()) return fail(fmt::format("pending: {} is not a text", key));
  return v.get<std::string>();
}

Result<uint32_t> boots_of(const json& v) {
  if (v.is_number_unsigned() && v.get<uint64_t>() <= std::numeric_limits<uint32_t>::max())
    return static_cast<uint32_t>(v.get<uint64_t>());
  // "-0" reads as a signed zero and is still the number 0.
  if (v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() == 0) return 0u;
  return fail("pending: boots is not a whole number from 0 to 4294967295");
}

Result<Pending> from_values(const json& from, const json& to, const json& boots) {
  auto f = text_of(from, "from");
  if (!f) return fail(f.error());
  auto t = text_of(to, "to");
  if (!t) return fail(t.error());
  auto b = boots_of(boots);
  if (!b) return fail(b.error());
  return Pending{std::move(*f), std::move(*t), *b};
}

// The bundle path without trailing separators or "." and ".." steps, so that its last name is the
// bundle folder's own.
fs::path tidy(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

// A small regular file's content; empty when it is missing, unreadable or anything but a regular
// file (a folder in its place included).
std::string read_regular(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= 4096) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && out.size() <= 4096)
      out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Swaps two folders in one step.
bool exchange(const fs::path& a, const fs::path& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

// Writes the text to a hidden file beside path and renames it over path.
bool write_text_file(const fs::path& path, std::string_view text) {
  const fs::path tmp = path.parent_path() / ("." + path.filename().string() + ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = base::write_all(fd, text) == 0 && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  return ok && ::rename(tmp.c_str(), path.c_str()) == 0;
}

void reopen_with_open(const fs::path& bundle) {
  if (auto child = proc::spawn_detached("open", {bundle.string()}); !child)
    fmt::print(stderr, "restore: could not start open: {}\n", child.error());
}

}  // namespace

fs::path root() {
  return settings::data_dir() / "rollback";
}
fs::path marker() {
  return root() / "pending.json";
}
fs::path ver_file() {
  return settings::data_dir() / "highest-version";
}
fs::path report() {
  return root() / "rolled-back.txt";
}

bool plain_version(std::string_view v) {
  return !v.empty() && v.size() <= 32 &&
         std::all_of(v.begin(), v.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

std::optional<fs::path> install_root_of(const fs::path& exe) {
  std::error_code ec;
  fs::path p = fs::canonical(exe, ec);
  if (ec || p.empty()) return std::nullopt;
  const fs::path macos = p.parent_path();
  const fs::path contents = macos.parent_path();
  const fs::path bundle = contents.parent_path();
  // Only a bundle's own executable has one: anything else would make the updater back up and
  // replace whatever folder lies three levels up (/usr for /usr/local/bin/...).
  if (macos.filename() != "MacOS" || contents.filename() != "Contents" ||
      bundle.extension() != ".app" || bundle.stem().empty() || bundle == bundle.root_path())
    return std::nullopt;
  return bundle;
}

std::optional<fs::path> install_root() {
  return install_root_of("/proc/self/exe");
}

std::vector<uint64_t> parse_ver(std::string_view text) {
  std::string_view s = base::trim(text);
  std::vector<uint64_t> out;
  size_t start = 0;
  while (out.size() < 3) {
    size_t end = s.find_first_of(".-+", start);
    out.push_back(piece_value(s.substr(start, end == std::string_view::npos ? end : end - start)));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

bool older(std::string_view a, std::string_view b) {
  return parse_ver(a) < parse_ver(b);
}

std::string Pending::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["from"] = from;
  j["to"] = to;
  j["boots"] = boots;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<Pending> Pending::parse(std::string_view text) {
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return fail("pending: not valid JSON");
  if (j.is_array()) {
    if (j.size() != 3) return fail("pending: the array does not hold three values");
    return from_values(j[0], j[1], j[2]);
  }
  if (!j.is_object()) return fail("pending: not a JSON object");
  for (const char* key : {"from", "to", "boots"}) {
    if (!j.contains(key)) return fail(fmt::format("pending: missing \"{}\"", key));
  }
  return from_values(j["from"], j["to"], j["boots"]);
}

Result<Pending> read_pending(const fs::path& path) {
  std::string text;
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(fmt::format("{}: cannot be opened", path.string()));
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return fail(fmt::format("{}: cannot be read", path.string()));
  } catch (const std::exception& e) {
    return fail(fmt::format("{}: {}", path.string(), e.what()));
  }
  return Pending::parse(text);
}

Result<void> write_pending(const fs::path& path, const Pending& p) {
  static std::atomic<unsigned> counter{0};
  fs::path tmp = path.parent_path() / fmt::format(".{}.{}.{}.tmp", path.filename().string(),
                                                  getpid(), counter.fetch_add(1));
  std::string text = p.to_json();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fail(errno_text(errno));
  bool ok = base::write_all(fd, text) == 0 && ::fsync(fd) == 0;
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return fail(errno_text(err));
  }
  return {};
}

Result<void> copy_dir(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return fail(path_error(to, ec));
  fs::directory_iterator it(from, ec);
  const fs::directory_iterator end;
  for (;; it.increment(ec)) {
    if (ec) return fail(path_error(from, ec));
    if (it == end) break;
    const fs::path& source = it->path();
    fs::path target = to / source.filename();
    fs::file_status st = it->symlink_status(ec);
    if (ec) return fail(path_error(source, ec));
    if (fs::is_directory(st)) {
      if (auto r = copy_dir(source, target); !r) return r;
    } else if (fs::is_symlink(st)) {
      std::error_code ignored;
      fs::remove(target, ignored);
      fs::path link = fs::read_symlink(source, ec);
      if (ec) return fail(path_error(source, ec));
      fs::create_symlink(link, target, ec);
      if (ec) return fail(path_error(target, ec));
    } else {
      fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
      if (ec) return fail(path_error(source, ec));
      // The copy takes the source's permissions as they are, not as the umask leaves them.
      fs::permissions(target, st.permissions(), fs::perm_options::replace, ec);
      if (ec) return fail(path_error(target, ec));
    }
  }
  return {};
}

void mark_proven(std::string_view running) {
  std::error_code ec;
  // A marker for another version belongs to an update started since, still on its way.
  if (auto pending = read_pending(marker()); !pending || pending->to == running)
    fs::remove(marker(), ec);
  const fs::path file = ver_file();
  const std::string recorded = read_regular(file);
  const std::string_view text = base::trim(recorded);
  if (!text.empty() && !older(text, running)) return;
  fs::create_directories(file.parent_path(), ec);
  (void)write_text_file(file, running);
}

rt::Task<void> post_update_marker_task(std::chrono::milliseconds after) {
  co_await rt::sleep(after);
  co_await rt::blocking([] { mark_proven(build::version()); });
}

fs::path failed_path(const fs::path& bundle) {
  fs::path p = bundle;
  p.replace_extension("failed-update");
  return p;
}

int restore_mode_with(const fs::path& backup, const fs::path& bundle_arg, uint32_t pid,
                      const Reopen& reopen, const RestoreFiles& files) {
  // Wait for the old process to end. Only a real process id is probed: 0 and values beyond the
  // pid range would name process groups or every process.
  if (pid > 0 && pid <= static_cast<uint32_t>(INT_MAX)) {
    for (int i = 0; i < 100 && ::kill(static_cast<pid_t>(pid), 0) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  std::error_code ec;
  fs::file_status st = fs::status(backup, ec);
  if (ec || !fs::exists(st)) return 2;

  const std::string& raw = bundle_arg.native();
  if (raw.empty() || raw.front() != '/') return 2;
  fs::path bundle = tidy(bundle_arg);
  if (bundle == bundle.root_path() || !bundle.has_parent_path() || !bundle.has_filename()) return 2;
  if (!fs::is_directory(fs::symlink_status(bundle, ec))) return 1;

  // One restorer at a time: a second start of the failed version during a restore starts another,
  // which must not refill the staging folder under the first. It leaves everything to the first.
  base::Fd lock(::open((files.marker.parent_path() / ".restore.lock").c_str(),
                       O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return 1;

  // The marker names the version that failed; whatever happens below it goes, so a restore that
  // cannot be done leaves that version running rather than trying again at every start.
  const auto pending = read_pending(files.marker);
  auto drop_marker = [&] {
    std::error_code ignored;
    fs::remove(files.marker, ignored);
  };

  // The copy is made beside the bundle and swapped in with one rename: whenever this process is
  // stopped, the bundle is either the failed version or the restored one, always whole.
  const fs::path staging = bundle.parent_path() / ("." + bundle.filename().string() + ".restore");
  std::error_code ignored;
  fs::remove_all(failed_path(bundle), ignored);
  fs::remove_all(staging, ignored);
  const bool copied = static_cast<bool>(copy_dir(backup, staging));
  if (copied) testhooks::stop_point("restore copy");
  if (!copied || !exchange(staging, bundle)) {
    fs::remove_all(staging, ignored);
    drop_marker();
    return 1;
  }
  testhooks::stop_point("restore swap");
  fs::remove_all(staging, ignored);
  if (pending) {
    const std::string from = backup.filename().string();
    (void)write_text_file(files.report, fmt::format("{} -> {} failed to stay up; restored {}\n",
                                                    from, pending->to, from));
  }
  drop_marker();
  if (reopen) reopen(bundle);
  return 0;
}

int restore_mode(const fs::path& backup, const fs::path& bundle, uint32_t pid) {
  return restore_mode_with(backup, bundle, pid, reopen_with_open, {marker(), report()});
}

}  // namespace update
