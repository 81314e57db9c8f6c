// The download of Google's installer package and the install sequence around the elevated step.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "chrome_install/chrome_install.h"
#include "elev/elev.h"
#include "platform/http/http.h"
#include "platform/url/url.h"
#include "settings/settings.h"

namespace chrome_install {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// One budget for the whole chain of requests, not for each one: fetch turns it into a deadline and
// gives every hop what is left of it.
constexpr std::chrono::seconds kWholeRequest{1200};
// Redirects followed in one download; the one after them is the answer.
constexpr int kMaxRedirects = 2;

// Other 3xx codes, such as 304, are not followed; fetch writes their body out as the answer.
bool is_redirect(uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A reply that is not the package's own 200 still stands as the answer: its body becomes the
// file, which the signature check then refuses.
Result<void> write_answer(const fs::path& to, std::string_view body) {
  // O_TRUNC drops whatever an earlier hop or attempt left at this path, so the file holds this
  // body alone.
  int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(std::generic_category().message(errno));
  int err = base::write_all(fd, body);
  // A close can report a write error that came late. The error of the write itself wins when both
  // fail.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return fail(std::generic_category().message(err));
  return {};
}

// Runs on the blocking pool. The client's own redirect following is off because each new address
// must pass url_allowed before a request goes to it.
Result<void> fetch(std::string first, fs::path to, std::shared_ptr<setup::Progress> progress) {
  http::Options options;
  options.total_timeout = kWholeRequest;
  options.follow_redirects = false;
  http::Client client(options);
  const Clock::time_point deadline = Clock::now() + kWholeRequest;

  std::string current = std::move(first);
  for (int redirects = 0;; ++redirects) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    http::Download d;
    d.url = current;
    d.to = to;
    d.resume = false;
    // Once the deadline has passed, left is zero or negative; the floor of 1 ms keeps the limit
    // positive, so a late hop still has a real timeout.
    d.total_timeout = std::max(left, std::chrono::milliseconds(1));
    d.stall = std::chrono::milliseconds(0);
    d.head_timeout = std::chrono::milliseconds(0);
    // The first cap is on the length the reply declares, the second on the bytes that arrive,
    // which also covers a reply with no declared length.
    d.max_declared = kMaxBytes;
    d.max_size = kMaxBytes;
    d.follow_redirects = false;
    d.on_head = [&](const http::Head& head) -> std::expected<void, std::string> {
      // The declared length replaces the estimate the row was registered with, but only for a body
      // that goes to the file.
      if (head.to_file && head.length) progress->total(kItem, *head.length);
      return {};
    };
    d.on_chunk = [&](std::string_view chunk) -> std::expected<void, std::string> {
      progress->add_bytes(kItem, chunk.size());
      return {};
    };
    auto got = client.download(d);
    if (!got) {
      if (got.error().kind == http::Fail::TooLarge) return fail("installer too large");
      return fail(got.error().text);
    }
    const uint16_t status = got->status;
    if (status >= 400 && status <= 599) return fail(fmt::format("http {}", status));
    if (status == 200 || status == 206) return {};

    if (is_redirect(status)) {
      if (auto location = http::find_header(got->headers, "location")) {
        auto base = url::parse(current);
        auto target = base ? url::parse(*location, *base) : base;
        // This comes before the count, so even a target that would not be followed any more fails
        // the download when its address is not allowed.
        if (!target || !url_allowed(target->href())) return fail("installer address not allowed");
        // With a limit of 2, the hops numbered 0 and 1 go on and hop 2 falls through, so at most
        // three requests are made.
        if (redirects < kMaxRedirects) {
          current = target->href();
          continue;
        }
      }
    }
    return write_answer(to, got->error_body);
  }
}

Result<void> check(fs::path pkg) {
  return verify(pkg);
}

Result<int> elevate_install(std::string path) {
  return elev::elevate("chrome-install", path);
}

// The message for the person of the elevated step's answer; nothing when Chrome is now there.
std::optional<std::string> install_message(const Result<int>& answer) {
  if (!answer) {
    if (answer.error() == "cancelled")
      return "The installation was not allowed. Try again when you are ready.";
    return answer.error();
  }
  switch (*answer) {
    case 0:
      // Exit code 0 alone is not taken as success: the application must really be there.
      if (installed()) return std::nullopt;
      return "Chrome did not finish installing.";
    case 4:
      return "The installer did not pass the signature check and was not run.";
    default:
      return fmt::format("Chrome setup stopped (code {}).", *answer);
  }
}

}  // namespace

rt::Task<Result<void>> download(std::string url, fs::path to,
                                std::shared_ptr<setup::Progress> progress) {
  if (!url_allowed(url)) co_return fail("installer address not allowed");
  Result<void> r =
      co_await rt::blocking(&fetch, std::move(url), std::move(to), std::move(progress));
  co_return r;
}

rt::Mutex& install_lock() {
  static rt::Mutex* lock = new rt::Mutex;  // never destroyed: tasks may hold it at exit
  return *lock;
}

Package::Package(fs::path path, rt::Mutex::Guard guard)
    : path_(std::move(path)), guard_(std::move(guard)) {}

// A moved-from path or optional need not be empty, so both are exchanged for empty values.
// Otherwise the old object could delete the new owner's file or still count as holding the lock.
Package::Package(Package&& other) noexcept
    : path_(std::exchange(other.path_, {})), guard_(std::exchange(other.guard_, std::nullopt)) {}

// The body runs before the members are destroyed, so the file is gone before guard_ lets the next
// caller in.
Package::~Package() {
  remove();
}

// Can be called more than once, since the path is cleared. The lock stays held until the object
// itself goes.
void Package::remove() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove(path_, ignored);
  path_.clear();
}

rt::Task<Result<std::optional<Package>>> prepare(std::shared_ptr<setup::Progress> progress) {
  rt::Mutex::Guard guard = co_await install_lock().lock();
  auto r = co_await prepare_locked(std::move(progress), std::move(guard));
  co_return r;
}

rt::Task<Result<std::optional<Package>>> prepare_locked(std::shared_ptr<setup::Progress> progress,
                                                        rt::Mutex::Guard guard) {
  // Looked up under the lock, so a caller that waited sees the Chrome its predecessor installed.
  // It then returns an empty optional and registers no row.
  if (installed()) co_return std::optional<Package>();
  progress->register_item(kItem, kExpectBytes);
  progress->state(kItem, "downloading");
  fs::path dir = settings::data_dir() / "elev";
  std::error_code ignored;
  fs::create_directories(dir, ignored);
  // Made before the download starts, so every way out from here on, an exception included, removes
  // a partly written file.
  std::optional<Package> pkg(Package(dir / kPackageName, std::move(guard)));

  std::optional<std::string> message;
  Result<void> got = co_await download(package_url(), pkg->path(), progress);
  if (!got) {
    message = "Download failed: " + got.error();
  } else {
    progress->state(kItem, "installing");
    // A file with a bad signature ends here, before the person is asked for permission. On success
    // the row stays at "installing" for the caller to finish.
    Result<void> signed_ok = co_await rt::blocking(&check, pkg->path());
    if (!signed_ok) message = signed_ok.error();
  }
  if (message) {
    pkg->remove();
    progress->fail(kItem, *message);
    co_return fail(*message);
  }
  co_return pkg;
}

rt::Task<Result<void>> ensure_installed(std::shared_ptr<setup::Progress> progress) {
  auto prepared = co_await prepare(progress);
  if (!prepared) co_return fail(prepared.error());
  if (!*prepared) co_return Result<void>();
  std::optional<Package> pkg = std::move(*prepared);

  std::optional<std::string> message;
  // A throw from the job becomes an ordinary message, so the row ends as failed instead of staying
  // at "installing".
  try {
    Result<int> answer = co_await rt::blocking(&elevate_install, pkg->path().string());
    message = install_message(answer);
  } catch (const std::exception& e) {
    message = e.what();
  }
  // The file goes first, the row's state next; the lock is let go last, so a caller waiting
  // for it finds the row as this attempt left it.
  pkg->remove();
  if (message) {
    progress->fail(kItem, *message);
    co_return fail(*message);
  }
  progress->state(kItem, "done");
  co_return Result<void>();
}

}  // namespace chrome_install
