#include "main/startup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "elev/elev.h"
#include "logsafe/logsafe.h"
#include "macinstall/macinstall.h"
#include "main/app.h"
#include "platform/base/base.h"
#include "platform/build.h"
#include "platform/http/http.h"
#include "platform/proc/proc.h"
#include "platform/shell/instance.h"
#include "platform/testhooks.h"
#include "settings/settings.h"
#include "setup/setup.h"
#include "store/store.h"
#include "undo/undo.h"
#include "update/update.h"

namespace fs = std::filesystem;

namespace agent {
namespace {

constexpr uintmax_t kLogLimit = 5 * 1024 * 1024;

bool env_set(const char* name) {
  return std::getenv(name) != nullptr;
}

std::optional<std::string> read_text(const fs::path& p) {
  // A folder in the file's place reads as nothing (the stream would throw on it).
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  try {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool write_text(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  return static_cast<bool>(out);
}

// Standard streams that are closed at start are opened on /dev/null, so that later files never
// land on descriptors 0 to 2 and get log lines written into them.
void open_closed_std_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
}

}  // namespace

Role choose_role(const std::vector<std::string>& argv) {
  if (argv.size() == 2 && argv[1] == "--undo-company-setup") return Role::UndoCompanySetup;
  if (argv.size() == 4 && argv[1] == "--elevated") return Role::Elevated;
  if (argv.size() >= 2 && argv[1] == "--cleanup") return Role::Cleanup;
  if (argv.size() == 5 && argv[1] == "--restore") return Role::Restore;
  return Role::Agent;
}

uint32_t parse_pid(std::string_view text) {
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || p != text.data() + text.size() || text.empty()) return 0;
  return v;
}

fs::path login_item_path() {
  // An empty HOME counts as none: the path must never become relative to the working folder,
  // where --cleanup would delete whatever file has that name.
  const char* home = std::getenv("HOME");
  fs::path base = home && *home ? fs::path(home) : fs::path("/");
  return base / "Library/LaunchAgents" / fmt::format("{}.plist", build::kIdentifier);
}

std::string login_item_text(std::string_view exe) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\"><dict><key>Label</key><string>{}</string>"
      "<key>ProgramArguments</key><array><string>{}</string></array>"
      "<key>RunAtLoad</key><true/><key>ProcessType</key><string>Interactive</string>"
      "</dict></plist>\n",
      build::kIdentifier, base::markup_escape(base::utf8_lossy(exe)));
}

void update_login_item(std::string_view exe) {
  if (env_set("KOR_DATA_DIR")) return;
  if (exe.find(".app/Contents/MacOS/") == std::string_view::npos) return;
  fs::path file = login_item_path();
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  std::string text = login_item_text(exe);
  if (auto old = read_text(file); old && *old == text) return;
  write_text(file, text);
}

void cleanup() {
  std::error_code ec;
  fs::remove(login_item_path(), ec);
  // A pending pairing code goes too: it would otherwise outlive the clean-up in the keychain.
  for (const char* key : {"device", "session", "refresh_token", "identity", "claim"})
    (void)store::del(key);
  // The data folder is the one this agent uses, relative to the working folder too when there is
  // no home folder.
  fs::remove_all(settings::data_dir(), ec);
}

std::string applescript_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

bool downgrade_refused() {
  auto text = read_text(update::ver_file());
  if (!text) return false;
  std::string recorded(base::trim(*text));
  if (recorded.empty() || !update::older(build::version(), recorded)) return false;
  fmt::print(stderr, "downgrade refused: this is {} but {} already ran here\n", build::version(),
             recorded);
  std::fflush(stderr);
  std::string message = fmt::format(
      "A newer version of {} ({}) is already installed on this Mac. This older copy ({}) will "
      "close. Please delete it and keep the newer one.",
      build::kProduct, recorded, build::version());
  std::string script = fmt::format(
      "display dialog \"{}\" with title \"{}\" buttons {{\"OK\"}} default button 1 with icon "
      "caution",
      applescript_text(message), build::kLegacyProduct);
  (void)proc::run("osascript", {"-e", script});
  return true;
}

bool post_update_check(const fs::path& exe) {
  fs::path marker = update::marker();
  auto pending = update::read_pending(marker);
  if (!pending) return false;
  std::error_code ec;
  if (pending->from == build::version() || pending->to != build::version()) {
    fs::remove(marker, ec);
    return false;
  }
  testhooks::stop_point("first start");
  // Counted in 64 bits: a stored count at the 32-bit maximum still means "rolled back".
  uint64_t boots = uint64_t{pending->boots} + 1;
  if (boots <= 3) {
    pending->boots = static_cast<uint32_t>(boots);
    (void)update::write_pending(marker, *pending);
    testhooks::stop_point("boot count");
    return false;
  }
  auto bundle = update::install_root();
  if (!bundle) return false;
  // Only a plain version names a folder of the rollback folder.
  fs::path saved = update::root() / pending->from;
  fs::path saved_exe = saved / "Contents/MacOS" / exe.filename();
  if (!update::plain_version(pending->from) || !fs::exists(saved_exe, ec)) {
    fs::remove(marker, ec);
    return false;
  }
  // The restorer writes the report and removes the marker once the old version is back; until
  // then the marker stays, so a restorer that is stopped half-way is started again next time.
  auto child = proc::spawn_detached(
      saved_exe.string(),
      {"--restore", saved.string(), bundle->string(), std::to_string(getpid())});
  return child.has_value();
}

void rotate_log(const fs::path& logs_dir) {
  std::error_code ec;
  fs::path log = logs_dir / "core.log";
  auto size = fs::file_size(log, ec);
  if (ec || size <= kLogLimit) return;
  fs::rename(log, logs_dir / "core.log.1", ec);
}

fs::path current_exe() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

std::shared_ptr<modules::Manager> build_manager(const fs::path& data) {
  auto client = std::make_shared<const http::Client>(modules::Manager::client_options());
  return std::make_shared<modules::Manager>(data / "modules", data / "logs", std::move(client),
                                            std::make_shared<setup::Progress>());
}

int run(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  open_closed_std_streams();
  // The main thread keeps its name: on Linux it is the process's own name (comm), which ps, top
  // and pgrep show. Only the other threads are named.

  std::vector<std::string> args(argv, argv + argc);
  fs::path exe = current_exe();

  // The root tools come before everything that moves or installs the bundle: started as root
  // from a legacy or mounted bundle, they would otherwise rename or install it and exit 0, and a
  // step that never ran would read as done. Files they create are readable by everyone but
  // writable by root alone, whatever mask the caller had.
  Role role = choose_role(args);
  if (role == Role::UndoCompanySetup || role == Role::Elevated) {
    ::umask(022);
    if (role == Role::UndoCompanySetup) return undo::run();
    return elev::run_helper(args[2], args[3]);
  }

  // Installer mode and the legacy bundle's rename.
  if (auto bundle = update::install_root(); bundle && macinstall::installer_applies(*bundle)) {
    macinstall::run_installer(*bundle);
    return 0;
  }
  if (macinstall::rename_legacy_bundle()) return 0;

  // The other command-line roles, with the login item between clean-up and restore.
  if (role == Role::Cleanup) {
    cleanup();
    return 0;
  }
  update_login_item(exe.string());
  if (role == Role::Restore) return update::restore_mode(args[2], args[3], parse_pid(args[4]));

  // Single instance, before anything that the running agent owns: a second start only hands its
  // arguments to it. It is no boot of a fresh update, and it must not touch the live log. A start
  // that can neither be the agent nor reach it ends with status 1: what it was asked to do did
  // not happen, and a second agent on the same data folder is never the way out.
  fs::path data = settings::data_dir();
  std::error_code ec;
  fs::create_directories(data, ec);
  std::error_code cwd_ec;
  auto instance =
      shell::claim(shell::instance_socket(data), args, fs::current_path(cwd_ec).string());
  if (!instance) {
    fmt::print(stderr, "core: {}; no second agent is started\n", instance.error());
    return 1;
  }
  if (!*instance) return 0;

  // 7. and 8.
  if (downgrade_refused()) return 0;
  if (post_update_check(exe)) return 0;

  // 9. to 11.
  settings::Settings cfg = settings::load();
  fs::path logs = data / "logs";
  fs::create_directories(logs, ec);
  rotate_log(logs);
  if (auto started = logsafe::start_pump(logs / "core.log"); !started) {
    fmt::print(stderr, "core: could not start the log: {}\n", started.error());
    return 101;
  }
  fs::create_directories(data / "modules", ec);
  fs::create_directories(logs, ec);

  // 12. and 13.
  return run_shell(build_app(std::move(cfg), build_manager(data)), args, std::move(*instance));
}

}  // namespace agent
