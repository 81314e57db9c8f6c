/*
 * Opens an https link in a separate Chrome profile, or in the default browser when Chrome or the
 * profile is not available or the start fails. open_in_work_chrome drives the rest: it checks the
 * link, finds Chrome, makes the profile if wanted and starts the process. A link that logsafe
 * reports as holding a secret is first written by forward_page into a short-lived local page,
 * whose file URL is handed over instead. The shared state is on disk under work_dir():
 * Default/Preferences marks the profile as present, and forward holds the pages.
 */
#include "browser/browser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "logsafe/logsafe.h"
#include "platform/base/base.h"
#include "platform/crypto/crypto.h"
#include "platform/proc/proc.h"
#include "platform/rt/rt.h"
#include "platform/testhooks.h"
#include "platform/url/url.h"
#include "settings/settings.h"

namespace fs = std::filesystem;

namespace browser {

namespace {

// Must stay relative: joining an absolute path with "/" would drop the Applications folder in
// front of it.
constexpr std::string_view kChromeInBundle = "Google Chrome.app/Contents/MacOS/Google Chrome";
// The name repeats kProfileName from the header as a separate literal, so the two have to be
// changed together.
constexpr std::string_view kPreferences =
    R"({"profile":{"name":"ORVANTIS Work","using_default_avatar":true,"using_default_name":false}})";

std::string errno_text(int err) {
  return std::system_category().message(err);
}

std::unexpected<std::string> path_error(std::string_view what, const fs::path& p, int err) {
  return fail(fmt::format("{} {}: {}", what, p.string(), errno_text(err)));
}

// A path that cannot be examined counts as missing, since the error_code overload returns false
// instead of throwing.
bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// A double-quoted script string literal that is also valid JSON. Quotes, backslashes, markup
// characters and control bytes are written as \u escapes, so nothing in it can end the string or
// the script element.
std::string script_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    bool plain = u >= 0x80 || (u >= 0x20 && u != 0x7F && c != '"' && c != '\\' && c != '<' &&
                               c != '>' && c != '&' && c != '\'' && c != '/');
    if (plain) {
      out.push_back(c);
    } else {
      out += fmt::format("\\u{:04x}", u);
    }
  }
  out += '"';
  return out;
}

std::string random_name() {
  std::array<uint8_t, 16> bytes{};
  crypto::random_bytes(bytes);
  std::string out;
  for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out + ".html";
}

// Deletes the page once its life is over; a page already gone is no error.
rt::Task<void> remove_later(fs::path page, std::chrono::milliseconds life) {
  // The path parameter is held by value in the coroutine, so it outlives the forward_page call
  // that spawned the task.
  co_await rt::sleep(life);
  co_await rt::blocking(
      [](fs::path p) {
        std::error_code ec;
        fs::remove(p, ec);
      },
      std::move(page));
}

// Removes the folder's regular files last written more than `life` ago.
void sweep(const fs::path& folder, std::chrono::milliseconds life) {
  std::error_code ec;
  // With a life of 60,000 ms, a file written 61 seconds ago is removed and one written 59 seconds
  // ago stays.
  const auto before = fs::file_time_type::clock::now() - life;
  // A folder that cannot be listed ends the loop quietly; an error on a single file, kept apart in
  // `e`, only skips that file.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    if (!it->is_regular_file(e) || e) continue;
    auto t = it->last_write_time(e);
    if (!e && t < before) fs::remove(it->path(), e);
  }
}

// The forwarding folder, made when missing: a real folder of ours (not a link) with mode 0700.
Result<base::Fd> forward_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  if (ec)
    return fail(fmt::format("cannot create {}: {}", folder.parent_path().string(), ec.message()));
  // Made with its final mode at once, unlike the parents above. EEXIST is accepted here because
  // the open and fstat below judge whatever is already there.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return path_error("cannot create", folder, errno);
  // O_NOFOLLOW fails on a link as the last path component and O_DIRECTORY on anything but a
  // folder. Owner and mode are then checked on this descriptor, so they concern the very folder
  // that was opened.
  base::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return path_error("cannot open", folder, errno);
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return path_error("cannot read", folder, errno);
  if (st.st_uid != ::geteuid())
    return fail(fmt::format("{} belongs to another user", folder.string()));
  if ((st.st_mode & 07777) != 0700 && ::fchmod(dir.get(), 0700) != 0)
    return path_error("cannot restrict", folder, errno);
  return dir;
}

void log_line(std::string_view line) {
  fmt::print(stderr, "{}\n", line);
}

}  // namespace

fs::path work_dir() {
  return settings::data_dir() / "work-chrome";
}

bool work_profile_exists() {
  std::error_code ec;
  return fs::is_regular_file(work_dir() / "Default" / "Preferences", ec);
}

// Existence is the only test; a file that cannot be executed shows up later, when spawn_detached
// fails.
std::optional<fs::path> chrome_bin() {
  fs::path system = fs::path(testhooks::sys_path("/Applications")) / kChromeInBundle;
  if (file_exists(system)) return system;
  const char* home = std::getenv("HOME");
  fs::path own = fs::path(fmt::format("{}/Applications", home ? home : "")) / kChromeInBundle;
  if (file_exists(own)) return own;
  return std::nullopt;
}

bool url_ok(std::string_view text) {
  auto u = url::parse(text);
  return u && u->scheme() == "https";
}

Result<void> make_work_profile() {
  const fs::path dir = work_dir() / "Default";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
  const fs::path target = dir / "Preferences";
  // The temporary file sits beside its target because rename works only within one filesystem.
  std::string tmp = (dir / ".Preferences.XXXXXX").string();
  // mkostemp overwrites the X's in `tmp`, which from here on holds the real file name.
  base::Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) {
    // Saved first, because building the path argument may allocate and change errno.
    int e = errno;
    return path_error("cannot create", tmp, e);
  }
  // `err` keeps the first failure, and each later step but the close runs only while it is 0. The
  // fsync comes before the rename so that the new name does not refer to unwritten data.
  int err = base::write_all(fd.get(), kPreferences);
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  if (int closed = fd.close(); err == 0) err = closed;
  if (err == 0 && ::rename(tmp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return path_error("cannot write", target, err);
  }
  return {};
}

std::string file_url(const fs::path& absolute) {
  std::string out = "file://";
  // Unsigned, so that a byte such as 0xC3 formats as %C3 and not as a negative number. A space
  // becomes %20.
  for (unsigned char c : absolute.string()) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string forward_html(const std::string& link) {
  auto parsed = url::parse(link);
  const std::string to = parsed ? parsed->href() : link;
  const std::string attr = base::markup_escape(to);
  // {0} is the attribute-escaped link, used twice, and {1} the script literal; they are not
  // interchangeable. A literal brace added to this template must be doubled.
  return fmt::format(
      "<!doctype html>\n"
      "<html><head><meta charset=\"utf-8\">\n"
      "<meta name=\"referrer\" content=\"no-referrer\">\n"
      "<meta http-equiv=\"refresh\" content=\"0;url={0}\">\n"
      "<title>Opening\xE2\x80\xA6</title>\n"
      "<script>location.replace({1});</script>\n"
      "</head><body><p><a href=\"{0}\">Continue</a></p></body></html>\n",
      attr, script_string(to));
}

Result<fs::path> forward_page(const std::string& link, std::chrono::milliseconds life) {
  std::error_code ec;
  const fs::path folder = fs::absolute(work_dir() / "forward", ec);
  if (ec) return fail(fmt::format("cannot find the work folder: {}", ec.message()));
  auto dir = forward_folder(folder);
  if (!dir) return std::unexpected(dir.error());
  sweep(folder, life);
  const std::string name = random_name();
  base::Fd fd(::openat(dir->get(), name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    int e = errno;
    return path_error("cannot create", folder / name, e);
  }
  // The umask can only take bits away; this makes the mode exactly 0600 whatever it was.
  int err = ::fchmod(fd.get(), 0600) != 0 ? errno : 0;
  if (err == 0) err = base::write_all(fd.get(), forward_html(link));
  if (int closed = fd.close(); err == 0) err = closed;
  if (err != 0) {
    ::unlinkat(dir->get(), name.c_str(), 0);
    return path_error("cannot write", folder / name, err);
  }
  fs::path page = folder / name;
  // Spawned only once the page is complete; the failure paths above remove the file themselves.
  rt::spawn(remove_later(page, life));
  return page;
}

void open_in_work_chrome(const std::string& link, const Way& way) {
  if (!url_ok(link)) {
    log_line("browser: refused a link that is not https");
    return;
  }
  // What the browser is given: the link itself, or for a link holding a secret the forwarding
  // page's URL, made once when first needed.
  const bool secret = logsafe::holds_secret(link);
  std::optional<std::string> page;
  // Gives a pointer to `link` or to the stored page URL, both of which outlive its use, or null
  // once the failure has been logged. Being lazy, it writes no page until a browser is about to be
  // tried.
  auto target = [&]() -> const std::string* {
    if (!secret) return &link;
    if (!page) {
      auto made = forward_page(link, way.page_life);
      if (!made) {
        log_line(fmt::format("browser: link not opened: its forwarding page was not made ({})",
                             made.error()));
        return nullptr;
      }
      page = file_url(*made);
    }
    return &*page;
  };

  if (auto bin = chrome_bin()) {
    bool profile = work_profile_exists();
    if (!profile && way.work_chrome_wanted) {
      auto made = make_work_profile();
      profile = made.has_value();
      if (!made)
        log_line(fmt::format("browser: work profile not made ({}), using the default browser",
                             made.error()));
    }
    if (profile) {
      const std::string* arg = target();
      // No fallback here: the default browser would need the same page.
      if (arg == nullptr) return;
      std::vector<std::string> args{"--user-data-dir=" + work_dir().string(), "--no-first-run",
                                    *arg};
      if (proc::spawn_detached(bin->string(), args)) return;
      log_line("browser: Chrome did not start, using the default browser");
    }
  }
  // Calling an empty std::function would throw.
  if (!way.open_default) return;
  // If Chrome failed to start, this reuses the page already made for it.
  const std::string* arg = target();
  if (arg == nullptr) return;
  (void)way.open_default(*arg);
}

}  // namespace browser
