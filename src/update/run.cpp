// One update run: ask the hub, hold back while a module is busy, back up the running bundle,
// write the marker, install through the updater and restart.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "hub/device.h"
#include "platform/build.h"
#include "platform/testhooks.h"
#include "update/update.h"

namespace fs = std::filesystem;

namespace update {

std::atomic<uint64_t> DELAYED_SINCE{0};
std::atomic<uint64_t> UPDATE_RETRY_AT{0};

namespace {

constexpr uint64_t kHeldLongest = 86'400;
constexpr uint64_t kRetryAfter = 300;

std::atomic<bool> g_running{false};

// Lets the next run in when this one ends, however it ends.
struct Running {
  ~Running() { g_running = false; }
};

uint64_t now_secs() {
  int64_t s = base::secs();
  return s > 0 ? static_cast<uint64_t>(s) : 0;
}

// The version the rollback report says did not stay up here, if any.
std::optional<std::string> rolled_back_version() {
  std::ifstream in(report(), std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  const std::string_view arrow = " -> ", tail = " failed to stay up; restored ";
  size_t a = line.find(arrow), t = line.find(tail);
  if (a == std::string::npos || t == std::string::npos || t < a) return std::nullopt;
  return line.substr(a + arrow.size(), t - a - arrow.size());
}

// The version the bundle's property list names; nothing when it cannot be read.
std::optional<std::string> bundle_version(const fs::path& bundle) {
  const fs::path file = bundle / std::string(shell::kBundleInfo);
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  std::string text;
  try {
    std::ifstream in(file, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return std::nullopt;  // a read error
  }
  auto v = shell::plist_short_version(text);
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

// Clears the rollback folder for a new copy, keeping the rollback report.
void clear_rollback() {
  std::error_code ec;
  const fs::path keep = report();
  for (auto it = fs::directory_iterator(root(), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (it->path() == keep) continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

// Steps 6 and 7: the rollback copy and the marker. The reason the install must not go on, if any.
std::optional<std::string> back_up(const std::optional<fs::path>& bundle, const std::string& to) {
  if (!bundle) return "install folder not found";
  clear_rollback();
  if (auto copied = copy_dir(*bundle, root() / std::string(build::version())); !copied)
    return fmt::format("backup: {}", copied.error());
  testhooks::stop_point("backup");
  Pending p{std::string(build::version()), to, 0};
  if (auto written = write_pending(marker(), p); !written) return written.error();
  testhooks::stop_point("marker");
  return std::nullopt;
}

}  // namespace

rt::Task<std::string> check_core_update(RunEnv env, bool now) {
  if (std::getenv("KOR_NO_UPDATE") || std::getenv("KOR_DATA_DIR"))
    co_return "updates are switched off on this PC (KOR_NO_UPDATE or KOR_DATA_DIR): nothing was "
              "checked, nothing was installed";
  if (g_running.exchange(true)) co_return "update run skipped: another update run is at work";
  Running running;

  shell::UpdaterConfig config = env.config();
  if (auto device = co_await rt::blocking([] { return hub::load_device(); }))
    config.headers.push_back({"X-Kor-Device", device->id});
  auto made = shell::Updater::create(std::move(config));
  if (!made) co_return fmt::format("updater: {}", made.error());
  const shell::Updater& updater = *made;

  auto checked = co_await rt::blocking([&updater] { return updater.check(); });
  if (!checked) co_return fmt::format("update check: {}", checked.error());
  if (!*checked) {
    DELAYED_SINCE = 0;
    co_return "core up to date";
  }
  const shell::Offer offer = std::move(**checked);
  const std::string& v = offer.version;

  const bool reachable = static_cast<bool>(env.show_offer);
  if (reachable) env.show_offer(v);
  // A version that did not stay up here is installed again only when a person asks for it.
  if (!now && reachable && rolled_back_version() == v)
    co_return fmt::format("update {} not installed: it did not stay up on this PC before", v);
  bool busy = false;
  if (!now && reachable && env.busy) busy = co_await env.busy();
  if (busy) {
    uint64_t t = now_secs();
    uint64_t since = DELAYED_SINCE.load();
    if (since == 0) {
      DELAYED_SINCE = t;
      since = t;
    }
    const uint64_t held = t > since ? t - since : 0;
    if (held >= kHeldLongest) {
      UPDATE_RETRY_AT = 0;
      co_return fmt::format(
          "update {} ready: this PC stayed busy for 24 h, waiting for the person to restart", v);
    }
    UPDATE_RETRY_AT = t + kRetryAfter;
    co_return fmt::format(
        "update {} delayed: Sync or a browser profile is open, trying again in 5 min", v);
  }

  const std::optional<fs::path> bundle = env.bundle();
  // A bundle that already holds another version (installed by this process, whose restart failed)
  // gets nothing more over it, and no copy of it is taken for the running version's.
  if (auto there = co_await rt::blocking(
          [&bundle] { return bundle ? bundle_version(*bundle) : std::optional<std::string>(); });
      there && *there != build::version())
    co_return fmt::format("update {} installed: it runs from the next start", *there);
  auto reason =
      co_await rt::blocking([&bundle](const std::string& to) { return back_up(bundle, to); }, v);
  if (reason)
    co_return fmt::format("update {} skipped: could not back up the current version ({})", v,
                          *reason);

  auto installed = co_await rt::blocking(
      [&updater, &offer, &bundle] { return updater.download_and_install(offer, *bundle); });
  if (!installed) co_return fmt::format("update {} failed: {}", v, installed.error());
  // Stopping the modules can take seconds each: off the io threads.
  Result<void> restarted = co_await rt::blocking([&env, &bundle]() -> Result<void> {
    return env.restart ? env.restart(*bundle) : Result<void>{};
  });
  if (!restarted)
    co_return fmt::format(
        "update {} installed; the restart failed ({}): it runs from the next start", v,
        restarted.error());
  co_return fmt::format("update {} installed: restarting", v);
}

}  // namespace update
