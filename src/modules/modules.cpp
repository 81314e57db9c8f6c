// The module manager: module processes (launch, identity hand-off, output logs, stop, exits and
// back-off), the pointer files, the feed fetch and the recent errors.
#include "modules/modules.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "hub/device.h"
#include "logsafe/logsafe.h"
#include "platform/http/http.h"
#include "settings/settings.h"
#include "setup/setup.h"

namespace fs = std::filesystem;

namespace modules {

std::atomic<bool> SYNC_RUNNER{true};
std::atomic<bool> IDENTITY_OK{false};
std::atomic<bool> MONITOR_HELD{false};

namespace {

constexpr size_t kMaxErrors = 50;
constexpr int kChecks = 50;
constexpr auto kShortRun = std::chrono::seconds(60);
constexpr auto kFeedTimeout = std::chrono::seconds(30);
// A pointer file holds one version name; anything longer is not a pointer.
constexpr size_t kMaxPointer = 4096;

std::string os_text(int e) {
  return std::system_category().message(e);
}

std::string text_of(const fs::path& p) {
  return base::utf8_lossy(p.string());
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

using base::Fd;

// The whole content of a regular file. A FIFO, a device or a folder is refused before any byte
// is read, so no reader can block on a pipe or read an endless device. limit: a file longer than
// this is refused (none: no limit).
Result<std::string> read_regular(const fs::path& path, std::optional<size_t> limit = {}) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  Fd f(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (f.get() < 0) return fail(fmt::format("{}: {}", text_of(path), os_text(errno)));
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return fail(fmt::format("{}: {}", text_of(path), os_text(errno)));
  if (S_ISDIR(st.st_mode)) return fail(fmt::format("{}: {}", text_of(path), os_text(EISDIR)));
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("{}: not a regular file", text_of(path)));
  std::string out;
  std::array<char, 65536> buf;
  for (;;) {
    ssize_t n = ::read(f.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fmt::format("{}: {}", text_of(path), os_text(errno)));
    if (n == 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
    if (limit && out.size() > *limit) return fail(fmt::format("{}: too long", text_of(path)));
  }
  return out;
}

std::string identity_line(const hub::Device& d) {
  nlohmann::ordered_json j = {{"deviceId", d.id}, {"hub", d.origin},    {"person", d.person},
                              {"seed", d.seed},   {"tenant", d.tenant}, {"v", 1}};
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// What is left of a module's process group once its leader has been collected (helpers it
// started and that outlived it) is killed, so no process of the module survives it. The group
// id stays reserved while any member lives, so this reaches only the module's own processes.
void kill_leftovers(pid_t group) {
  if (group > 0) ::kill(-group, SIGKILL);
}

}  // namespace

std::chrono::seconds backoff(uint32_t crashes) {
  uint32_t n = std::min<uint32_t>(crashes, 8) + 1;
  return std::chrono::seconds(std::min<int64_t>(int64_t{1} << n, 300));
}

// ---- Construction ----

Manager::Manager(fs::path dir, fs::path logs, std::shared_ptr<const http::Client> client,
                 std::shared_ptr<setup::Progress> progress, Options options)
    : dir_(fs::absolute(dir).lexically_normal()),
      logs_(fs::absolute(logs).lexically_normal()),
      data_((dir_.has_filename() ? dir_ : dir_.parent_path()).parent_path() / "data"),
      client_(std::move(client)),
      progress_(progress ? std::move(progress) : std::make_shared<setup::Progress>()),
      opt_(std::move(options)) {}

http::Options Manager::client_options() {
  return {.connect_timeout = std::chrono::seconds(10),
          .total_timeout = std::chrono::milliseconds(0),
          .follow_redirects = true};
}

Manager::Manager()
    : Manager(settings::data_dir() / "modules", settings::data_dir() / "logs",
              std::make_shared<const http::Client>(client_options()),
              std::make_shared<setup::Progress>()) {}

Manager::~Manager() {
  end_lazy();
}

fs::path Manager::data_of(std::string_view id) const {
  return data_ / std::string(id);
}

void Manager::log(const std::string& line) const {
  if (opt_.log) {
    opt_.log(line);
    return;
  }
  std::string l = line + "\n";
  std::fwrite(l.data(), 1, l.size(), stderr);
}

// ---- Feed ----

Result<std::string> Manager::fetch(const std::string& url) const {
  if (url.size() >= 7 && url.starts_with("file://")) return read_regular(url.substr(7));
  if (!client_) return fail("no HTTP client");
  http::Request rq{
      .method = "GET", .url = url, .total_timeout = kFeedTimeout, .max_declared = MAX_ARCHIVE};
  auto reply = client_->send(rq);
  if (!reply) {
    const http::NetError& e = reply.error();
    // An error status comes first, whatever length its head declares.
    if (e.status >= 400 && e.status <= 599) return fail(fmt::format("http {}", e.status));
    if (e.kind == http::Fail::TooLarge) return fail("module too large");
    return fail(e.text);
  }
  if (reply->status >= 400 && reply->status <= 599)
    return fail(fmt::format("http {}", reply->status));
  return std::move(reply->body);
}

Result<std::vector<Manifest>> Manager::fetch_feed(const std::string& url) const {
  auto bytes = fetch(url);
  if (!bytes) return fail(bytes.error());
  return parse_feed(*bytes);
}

// ---- Pointers ----

std::optional<std::pair<std::string, fs::path>> Manager::current(std::string_view id) const {
  if (!valid_id(id)) return std::nullopt;
  fs::path folder = dir_ / std::string(id);
  auto text = read_regular(folder / "current", kMaxPointer);
  if (!text) return std::nullopt;
  std::string v(base::trim(*text));
  if (!valid_version(v)) return std::nullopt;
  fs::path version_dir = folder / v;
  std::error_code ec;
  if (!fs::is_directory(version_dir, ec)) return std::nullopt;
  return std::pair{std::move(v), std::move(version_dir)};
}

Result<void> Manager::set_ptr(const fs::path& dir, std::string_view id, std::string_view name,
                              std::string_view value) {
  if (!valid_id(id) || !valid_id(name) || !valid_version(value)) return fail("bad id/version");
  fs::path folder = dir / std::string(id);
  fs::path tmp = folder / fmt::format(".{}.tmp", name);
  fs::path target = folder / std::string(name);
  {
    Fd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (f.get() < 0) return fail(fmt::format("{}: {}", text_of(tmp), os_text(errno)));
    std::string_view rest = value;
    while (!rest.empty()) {
      ssize_t n = ::write(f.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(fmt::format("{}: {}", text_of(tmp), os_text(errno)));
      rest.remove_prefix(static_cast<size_t>(n));
    }
    // On disk before the rename, so a crash never leaves an empty pointer behind the new name.
    if (::fsync(f.get()) != 0) return fail(fmt::format("{}: {}", text_of(tmp), os_text(errno)));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0)
    return fail(fmt::format("{}: {}", text_of(target), os_text(errno)));
  return {};
}

std::string Manager::subst(std::string_view text, const Manifest& m, const fs::path& folder) const {
  std::string s(text);
  replace_all(s, "{dir}", text_of(folder));
  replace_all(s, "{data}", text_of(data_of(m.id)));
  replace_all(s, "{port}", m.lazy_port ? std::to_string(*m.lazy_port) : std::string());
  for (const auto& need : m.needs)
    if (auto cur = current(need)) replace_all(s, "{" + need + "}", text_of(cur->second));
  return s;
}

// ---- Processes ----

std::shared_ptr<std::mutex> Manager::op_lock(std::string_view id) {
  std::lock_guard lock(ops_mu_);
  auto it = ops_.find(id);
  if (it == ops_.end()) it = ops_.emplace(std::string(id), std::make_shared<std::mutex>()).first;
  return it->second;
}

Result<void> Manager::start(const Manifest& m) {
  if (!valid_id(m.id) || !valid_version(m.version)) return fail("bad id/version");
  auto op = op_lock(m.id);
  std::lock_guard serial(*op);
  return start_locked(m);
}

void Manager::start_pump(proc::Fd fd, const fs::path& log) {
  if (!fd) return;
  {
    std::lock_guard lock(pumps_->mu);
    ++pumps_->live;
  }
  int in = fd.release();
  try {
    std::thread([in, log, pumps = pumps_] {
      pthread_setname_np(pthread_self(), "module-out");
      // Reads to the end of the stream even when the log cannot be opened, so the module never
      // writes into a closed pipe.
      logsafe::pump(in, log);
      std::lock_guard lock(pumps->mu);
      --pumps->live;
      pumps->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    base::fatal(std::string("modules: cannot start an output thread: ") + e.what());
  }
}

Result<void> Manager::start_locked(const Manifest& m) {
  const std::string& id = m.id;
  if (is_running(id)) return {};
  if (m.identity_stdin && !IDENTITY_OK.load()) return {};
  if (starts_barred()) return fail("this PC was removed by the company");
  auto cur = current(id);
  if (!cur) return fail("not installed");
  const fs::path& folder = cur->second;

  std::string program = subst(m.entry, m, folder);
  if (!program.starts_with('/')) program = text_of(folder / program);

  std::error_code ec;
  fs::create_directories(data_of(id), ec);  // a failure shows when the module uses it
  fs::path log = logs_ / (id + ".log");

  std::vector<std::string> args;
  args.reserve(m.args.size());
  for (const auto& a : m.args) args.push_back(subst(a, m, folder));
  proc::ChildOptions opt;
  opt.cwd = folder;
  opt.in = m.identity_stdin ? proc::Stream::pipe : proc::Stream::null;
  opt.env = {{"KOR_MODULE_ID", id},
             {"AGENT_SYNC_RUNNER", SYNC_RUNNER.load() ? "1" : "0"},
             {"KOR_MODULE_DIR", text_of(folder)},
             {"KOR_MODULE_DATA", text_of(data_of(id))}};
  for (const auto& [name, value] : m.env) opt.env.emplace_back(name, subst(value, m, folder));

  auto started = proc::Child::start(program, args, std::move(opt));
  if (!started) return fail(fmt::format("start {}: {}", program, started.error()));
  proc::Child child = std::move(*started);
  start_pump(child.take_stdout(), log);
  start_pump(child.take_stderr(), log);

  proc::Fd identity_pipe;
  if (m.identity_stdin) {
    // On every failure below the child is dropped: killed with its group and reaped.
    auto device = hub::load_device();
    if (!device) return fail("no device identity");
    if (auto w = child.write_stdin(identity_line(*device)); !w) {
      identity_pipe = child.take_stdin();
      if (!identity_pipe) return fail("no stdin");
      return fail(fmt::format("identity handoff: {}", w.error()));
    }
    identity_pipe = child.take_stdin();
    if (!identity_pipe) return fail("no stdin");
  }

  put_manifest(m);
  std::lock_guard lock(running_mu_);
  running_.insert_or_assign(id, Running{.version = cur->first,
                                        .child = std::move(child),
                                        .started = opt_.now(),
                                        .stdin_pipe = std::move(identity_pipe)});
  return {};
}

void Manager::stop(std::string_view id) {
  auto op = op_lock(id);
  std::lock_guard serial(*op);
  stop_locked(std::string(id));
}

void Manager::stop_locked(const std::string& id) {
  std::optional<Running> rec;
  {
    std::lock_guard lock(running_mu_);
    auto it = running_.find(id);
    if (it == running_.end()) return;
    rec.emplace(std::move(it->second));
    running_.erase(it);
  }
  proc::Child& child = rec->child;
  const pid_t group = child.pid();
  auto ended_within_checks = [&] {
    for (int i = 0; i < kChecks; ++i) {
      if (child.try_wait()) return true;
      std::this_thread::sleep_for(opt_.stop_step);
    }
    return child.try_wait().has_value();
  };
  bool ended = false;
  if (rec->stdin_pipe) {
    rec->stdin_pipe.reset();  // the module sees the end of its input
    ended = ended_within_checks();
  }
  if (!ended) {
    child.signal(SIGTERM);
    ended = ended_within_checks();
  }
  if (!ended) {
    child.kill();
    child.wait();
  }
  kill_leftovers(group);
}

std::vector<std::string> Manager::running_ids() const {
  std::lock_guard lock(running_mu_);
  std::vector<std::string> ids;
  ids.reserve(running_.size());
  for (const auto& [id, rec] : running_) ids.push_back(id);
  return ids;
}

bool Manager::is_running(std::string_view id) {
  std::string line;
  {
    std::lock_guard lock(running_mu_);
    auto it = running_.find(id);
    if (it == running_.end()) return false;
    auto st = it->second.child.try_wait();
    if (!st) return true;
    const auto now = opt_.now();
    const auto ran = now - it->second.started;
    const pid_t group = it->second.child.pid();
    running_.erase(it);
    kill_leftovers(group);

    std::lock_guard exits_lock(exits_mu_);
    ExitInfo& e = exits_[std::string(id)];
    if (ran <= kShortRun) {
      if (e.crashes < std::numeric_limits<uint32_t>::max()) ++e.crashes;
    } else {
      e.crashes = 0;
    }
    e.code = st->code;
    const auto b = backoff(e.crashes);
    e.restart_at = now + b;
    if (st->code != 0)
      line = fmt::format(
          "module {}: stopped on its own (exit {}) after {}s; restart in {}s (crash {} of {})", id,
          st->code ? std::to_string(*st->code) : std::string("signal"),
          std::chrono::duration_cast<std::chrono::seconds>(ran).count(), b.count(),
          std::max<uint32_t>(e.crashes, 1), 10);
  }
  if (!line.empty()) log(line);
  return false;
}

bool Manager::held_back(std::string_view id) const {
  std::lock_guard lock(exits_mu_);
  auto it = exits_.find(id);
  if (it == exits_.end()) return false;
  const ExitInfo& e = it->second;
  if (e.given_up || e.code == 3 || e.code == 4) return true;
  return e.restart_at && opt_.now() < *e.restart_at;
}

std::vector<Installed> Manager::status() {
  std::vector<Installed> out;
  std::error_code ec;
  fs::directory_iterator it(dir_, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = base::utf8_lossy(it->path().filename().string());
    if (auto cur = current(name)) out.push_back({name, cur->first, false});
  }
  for (auto& i : out) i.running = is_running(i.id);
  std::sort(out.begin(), out.end());
  return out;
}

// ---- Tables ----

bool Manager::has_manifest(std::string_view id) const {
  std::lock_guard lock(manifests_mu_);
  return manifests_.contains(id);
}

std::optional<Manifest> Manager::manifest(std::string_view id) const {
  std::lock_guard lock(manifests_mu_);
  auto it = manifests_.find(id);
  if (it == manifests_.end()) return std::nullopt;
  return it->second;
}

void Manager::put_manifest(const Manifest& m) {
  std::lock_guard lock(manifests_mu_);
  manifests_.insert_or_assign(m.id, m);
}

void Manager::forget_manifest(std::string_view id) {
  std::lock_guard lock(manifests_mu_);
  if (auto it = manifests_.find(id); it != manifests_.end()) manifests_.erase(it);
}

std::optional<ExitInfo> Manager::exit_info(std::string_view id) const {
  std::lock_guard lock(exits_mu_);
  auto it = exits_.find(id);
  if (it == exits_.end()) return std::nullopt;
  return it->second;
}

void Manager::give_up(std::string_view id) {
  std::lock_guard lock(exits_mu_);
  exits_[std::string(id)].given_up = true;
}

void Manager::remove_exit(std::string_view id) {
  std::lock_guard lock(exits_mu_);
  if (auto it = exits_.find(id); it != exits_.end()) exits_.erase(it);
}

void Manager::err(std::string_view text) {
  err_line(fmt::format("[{}] {}", base::secs(), text));
}

void Manager::err_line(std::string_view text) {
  std::string line = logsafe::redact(text);
  std::lock_guard lock(errors_mu_);
  errors_.push_back(std::move(line));
  if (errors_.size() > kMaxErrors)
    errors_.erase(errors_.begin(),
                  errors_.begin() + static_cast<std::ptrdiff_t>(errors_.size() - kMaxErrors));
}

std::vector<std::string> Manager::errors() const {
  std::lock_guard lock(errors_mu_);
  return errors_;
}

void Manager::purge_monitor_data() {
  stop("monitor");
  forget_manifest("monitor");
  remove_exit("monitor");
  fs::path data = data_of("monitor");
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(data, ec))) return;
  fs::remove_all(data, ec);
  log(fmt::format("monitor: not monitored any more, its data folder was deleted ({})",
                  ec ? "failed" : "done"));
}

bool Manager::drain_output(std::chrono::milliseconds limit) const {
  std::unique_lock lock(pumps_->mu);
  return pumps_->cv.wait_for(lock, limit, [&] { return pumps_->live == 0; });
}

}  // namespace modules
