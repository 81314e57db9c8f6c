// Managed modules: the feed's manifest record and its strict reader, which entries apply to this
// PC, and the module manager, the one record through which the agent knows its modules (installed
// versions on disk, the processes it started, how each last ended, the manifests in use and the
// recent errors).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "platform/base/base.h"
#include "platform/http/http.h"
#include "platform/proc/proc.h"
#include "platform/rt/rt.h"
#include "platform/zip/zip.h"

namespace setup {
class Progress;
}  // namespace setup

namespace modules {

// ---- The feed ----------------------------------------------------------------------------------

// One entry of the module feed.
struct Manifest {
  std::string id;       // folder name, KOR_MODULE_ID, key of every per-module table
  std::string version;  // name of the version folder; compared as exact text
  std::string os;       // "macos" on this PC
  std::string arch;     // "aarch64" on this PC
  std::string entry;    // program; relative to the version folder unless it begins with "/"
  std::string url;      // the ZIP archive; "file://" + path names a local file
  std::string sha256;   // hexadecimal, either case
  std::string sig;      // base64 Ed25519 signature
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // in feed order
  std::vector<std::string> needs;
  uint64_t size = 0;  // archive bytes for the progress display; 0: not given
  std::optional<uint16_t> lazy_port;
  std::optional<uint64_t> idle_secs;
  bool busy_health = false;
  bool library = false;
  bool identity_stdin = false;

  bool operator==(const Manifest&) const = default;
};

// The size the progress display assumes when a manifest gives none.
inline constexpr uint64_t DEFAULT_SIZE = 41'943'040;
// A download whose declared or actual length passes this fails with "module too large".
inline constexpr uint64_t MAX_ARCHIVE = 419'430'400;

// The manifest's size, or DEFAULT_SIZE when it is 0.
uint64_t expected_size(const Manifest& m);

// Strict readers. The text must hold exactly one JSON value (white space around it allowed, no
// byte-order mark); a key given twice at any depth, a missing required key, a value of the wrong
// type and an integer out of its unsigned range are errors whose text names the key (and, for
// syntax errors and repeated keys, the line and column). Keys the record does not know are
// ignored. null stands for "none" only for lazy_port and idle_secs.
Result<Manifest> parse_manifest(std::string_view text);
// The feed reply: an object whose "modules" is an array of manifests, in feed order; other keys
// are ignored. Any bad entry fails the whole feed.
Result<std::vector<Manifest>> parse_feed(std::string_view text);

// True when the entry is built for this PC: os exactly "macos" and arch exactly "aarch64".
bool for_this_pc(const Manifest& m);

// The one name check shared by installation and the manager, so an id or version never climbs
// out of the modules folder: an id is non-empty ASCII letters, digits and "-"; a version is a
// valid single folder name (non-empty, at most 255 bytes, no "/", backslash or NUL, not beginning
// with ".") that is also safe as a pointer's text: no control character (below 0x20, or 0x7F),
// no space at either end (a pointer is read back trimmed), and not "current" or "previous" (the
// pointer files beside the version folders). check_names fails with "bad id/version".
bool valid_id(std::string_view id);
bool valid_version(std::string_view version);
Result<void> check_names(std::string_view id, std::string_view version);

// One installed module as `Manager::status` lists it.
struct Installed {
  std::string id;
  std::string version;
  bool running = false;

  auto operator<=>(const Installed&) const = default;
};

// The ids of the modules this PC is meant to have: the hub's assigned list exactly (in its order,
// even when empty) when there is one; otherwise the enabled setting in its order, followed by
// every installed id (from `Manager::status`) not already in it.
std::vector<std::string> wanted(const std::optional<std::vector<std::string>>& assigned,
                                const std::vector<std::string>& enabled,
                                const std::vector<Installed>& installed);

// ---- Process-wide flags ------------------------------------------------------------------------

// Whether the "sync" module runs the profile synchronisation; handed to every module as
// AGENT_SYNC_RUNNER. True at start.
extern std::atomic<bool> SYNC_RUNNER;
// True once a sign-in has been approved; modules that take the identity on standard input start
// only while it is true. False at start.
extern std::atomic<bool> IDENTITY_OK;
// Set by a check-out that stops the monitor module: the monitor is not to be started again while
// it is set. False at start.
extern std::atomic<bool> MONITOR_HELD;
// True while someone is signed in: modules other than the monitor may run. False at start.
extern std::atomic<bool> SIGNED_IN;
// Set when the hub removed this PC. While it is set and no device record is stored, no module is
// started by anyone (synchronisation, supervision, the bridge, the person); a device record
// stored again lifts it. False at start.
extern std::atomic<bool> REVOKED;
// Set while the one-door clean-up runs: the bridge starts no module and closes every connection
// it accepts at once, so the clean-up finds the processes it must end without a module in front.
extern std::atomic<bool> BRIDGE_PAUSED;

// True while REVOKED holds and no device record is stored; a stored record clears REVOKED.
bool starts_barred();

// ---- The monitor's status file -----------------------------------------------------------------

// What the monitor module writes about itself ("status.json" in its data folder).
struct MonitorStatus {
  bool collecting = false;       // the key's value, whatever the file's age
  std::string who;               // whoCanSee: its first 200 characters as they are
  std::string message;           // message: control characters dropped, 200 characters, trimmed
  std::optional<int64_t> mtime;  // the file's modification time, Unix seconds; none unread
};

// The longest status file read; a longer one reads as empty.
inline constexpr size_t MAX_STATUS_FILE = 1 << 20;

// The three keys of a status file's text (invalid UTF-8 replaced first). Text that is not a
// JSON object, a missing key or one of another type gives false or empty text.
MonitorStatus monitor_status_of(std::string_view text);
// The status file at path: never follows a link (at the file or the folder it sits in), reads
// regular files only, never waits on a FIFO and reads at most MAX_STATUS_FILE bytes. Every
// failure gives the empty record.
MonitorStatus read_monitor_status(const std::filesystem::path& path);
// Whether a status file modified at mtime counts as fresh at now (Unix seconds): not in the
// future and at most 44 whole seconds old.
bool status_fresh(int64_t mtime, int64_t now);

// ---- Supervision -------------------------------------------------------------------------------

// What one supervision pass found.
struct PassResult {
  std::string who;
  std::optional<int32_t> exit3;  // 3 when the monitor is held stopped by its exit code 3
  bool collecting = false;
  std::string message;
};

// The names the sign-in view shows for installed modules, in ascending byte order: "sync" is
// "Plurio Sync", "monitor" is "Monitor", others are not shown.
std::vector<std::string> display_names(const std::vector<Installed>& installed);

// ---- The manager -------------------------------------------------------------------------------

using Clock = std::chrono::steady_clock;
using Now = std::function<Clock::time_point()>;

// One running child.
struct Running {
  std::string version;  // the installed version that was started
  proc::Child child;    // dropping it kills and reaps a child still running
  Clock::time_point started;
  proc::Fd stdin_pipe;  // the identity pipe, kept open while the module runs; empty otherwise
};

// How a module last ended. A missing record counts as all defaults.
struct ExitInfo {
  std::optional<int32_t> code;  // exit code; none when a signal ended it
  std::optional<Clock::time_point> restart_at;
  uint32_t crashes = 0;  // runs in a row that lasted 60 s or less
  bool given_up = false;

  bool operator==(const ExitInfo&) const = default;
};

// The key built into this program for module signatures: base64 text of a 32-byte Ed25519
// public key, set by the build (KOR_MODULE_KEY).
std::string_view pinned_key();

// The text a module's signature covers: "kor-module-v1\n{id}\n{version}\n{os}-{arch}\n{sha256}",
// each field exactly as the manifest holds it, no line feed at the end.
std::string signature_message(const Manifest& m);

// The display text of a file-system failure: "<path>: <system text>". The ZIP layer's failures
// come as display texts already ("zip: ...", "unsafe path in zip", "<entry>: <system text>").
std::string e(const std::filesystem::path& path, const std::error_code& ec);

// What the person sees for an installation failure: the safety text for a failed SHA-256 or
// signature check, the connection text for a network failure, otherwise "Could not finish (...)"
// around the first 80 characters of the error.
std::string install_message(std::string_view error);

// The back-off after an exit with this many crashes in a row: 2^(min(crashes, 8) + 1) seconds,
// at most 300.
std::chrono::seconds backoff(uint32_t crashes);

struct Options {
  // The monotonic clock for start times and back-off; tests pass their own.
  Now now = &Clock::now;
  // The agent's log: one line without its line feed. Default: standard error.
  std::function<void(const std::string&)> log;
  // The pause between two checks while `stop` waits for a child (50 checks per stage).
  std::chrono::milliseconds stop_step{100};

  // Installation. The waits before the second and the third download attempt.
  std::array<std::chrono::milliseconds, 2> retry_waits{std::chrono::seconds(1),
                                                       std::chrono::seconds(3)};
  // An attempt without a whole reply head this long after it began, or whose body brings no
  // byte for this long, ends and the next attempt follows.
  std::chrono::milliseconds head_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds stall{std::chrono::seconds(30)};
  // Bounds on what one archive may unpack to.
  zip::Limits unpack_limits;
  // Base64 Ed25519 key that module signatures are checked against; empty: pinned_key().
  std::string module_key;

  // Synchronisation: how long a module just started may take to be ready, in whole seconds.
  uint32_t ready_secs = 30;

  // Lazily started modules: how long a relayed connection waits for the module it started, in
  // whole seconds; how often the idle stopper looks; the pause after a failed accept, so a
  // listener whose accepts keep failing (no descriptors left) never spins.
  uint32_t bridge_ready_secs = 30;
  std::chrono::milliseconds idle_period{std::chrono::seconds(5)};
  std::chrono::milliseconds accept_pause{100};

  // Supervision: the pause between two checks of start_now, and between two checks while a hard
  // stop waits for a child (60 checks).
  std::chrono::milliseconds start_check{500};
  std::chrono::milliseconds hard_stop_step{50};
};

// The idle limit of a lazily started module without idle_secs.
inline constexpr std::chrono::seconds DEFAULT_IDLE{900};

// The record shared by the listener, the idle stopper and every relayed connection of one lazily
// started module.
class Lazy {
 public:
  // When a relayed connection last began or ended, on the manager's clock; none before the first.
  std::optional<Clock::time_point> last_activity() const {
    std::lock_guard lock(mu_);
    return last_;
  }
  void touch(Clock::time_point at) {
    std::lock_guard lock(mu_);
    last_ = at;
  }
  // Relayed connections in progress, counted from their accept to their close.
  std::atomic<uint32_t> open_connections{0};

 private:
  mutable std::mutex mu_;  // guards last_ only
  std::optional<Clock::time_point> last_;
};

// Thread-safe; shared by every task of the agent. The tables running, exits, manifests and errors
// each have their own mutex, held only for a lookup or an update; the one nesting is running
// before exits. Start and stop of one module are serialised by that module's own lock, so a
// module never has two processes and a start during a stop waits for it.
class Manager {
 public:
  // dir: the modules folder; logs: the log folder; data: its parent's "data" folder. The client
  // serves the feed and archive downloads; the progress model is held shared.
  Manager(std::filesystem::path dir, std::filesystem::path logs,
          std::shared_ptr<const http::Client> client, std::shared_ptr<setup::Progress> progress,
          Options options = {});
  // A manager on settings::data_dir() with its own client (client_options()) and a fresh
  // progress model.
  Manager();
  // The module client's settings: 10 s to connect, no overall time-out, redirects followed to
  // https addresses.
  static http::Options client_options();
  // Children still running are killed and reaped.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& logs() const { return logs_; }
  // The module's own data folder: "data/<id>" in the data folder.
  std::filesystem::path data_of(std::string_view id) const;
  const std::shared_ptr<setup::Progress>& progress() const { return progress_; }
  const http::Client& client() const { return *client_; }

  // ---- Feed ----
  // The bytes at url: a regular file for "file://" + path (a FIFO, device or folder is
  // refused), else an unsigned GET through the client with a 30 s overall time-out, redirects
  // followed to https addresses. A 4xx/5xx status ("http {status}"), a transport failure and a
  // declared length above MAX_ARCHIVE ("module too large", refused before the body) are errors; a
  // body without a declared length is read whatever its size.
  Result<std::string> fetch(const std::string& url) const;
  // fetch, then parse_feed.
  Result<std::vector<Manifest>> fetch_feed(const std::string& url) const;

  // ---- Processes ----
  // Starts the module unless it runs already, or it takes the identity and no sign-in has been
  // approved (both successes). Errors: "bad id/version", "not installed", "start {}: {}",
  // "no device identity", "no stdin", "identity handoff: {}"; a failed start leaves no process.
  Result<void> start(const Manifest& m);
  // Stops the module's process and every process of its group: closes the identity pipe and
  // waits up to 50 checks, then SIGTERM and 50 checks, then SIGKILL; reaps it. Writes no exit
  // record. Blocks up to about 10 s.
  void stop(std::string_view id);
  // True while the child runs; once it has ended, collects it into its exit record (crash count,
  // back-off, log line) and answers false.
  bool is_running(std::string_view id);
  // The ids of the modules started and not yet stopped or collected, sorted; a copy taken under
  // the running table's lock (a child that has just ended may still be listed).
  std::vector<std::string> running_ids() const;
  // True when the module must not be started now: given up, exited with 3 or 4, or inside its
  // back-off.
  bool held_back(std::string_view id) const;
  // Every module folder with a valid current pointer, sorted; collects ended children.
  std::vector<Installed> status();
  // The installed version and its folder, from the pointer file "<id>/current"; nothing for a
  // bad id, a pointer that is missing, not a regular file, empty or no valid version, or a
  // version folder that does not exist.
  std::optional<std::pair<std::string, std::filesystem::path>> current(std::string_view id) const;
  // Writes value to "<dir>/<id>/.<name>.tmp", flushes it to disk and renames it over
  // "<dir>/<id>/<name>": the pointer changes in one step. The system's error text on failure.
  static Result<void> set_ptr(const std::filesystem::path& dir, std::string_view id,
                              std::string_view name, std::string_view value);
  // ---- Installation ----
  // Files of an installation inside dir(): the archive being downloaded, ".dl-<id>.zip", kept
  // across failed attempts and runs to be resumed; beside it ".dl-<id>.zip.sha256", the
  // manifest sha256 (lower case) its bytes belong to, so a partial of another build is never
  // resumed; "<id>/.tmp-<version>", the unpack folder; "<id>/<version>"; the pointers
  // "<id>/current" and "<id>/previous".
  //
  // install_inner with its progress: the row for the id is made when missing (expected size
  // from the manifest) and set "downloading"; then "done", or failed with install_message of the
  // error. Gives install_inner's result unchanged.
  rt::Task<Result<void>> install(Manifest m);
  // The whole installation: platform ("<id> is for <os>-<arch>"), names ("bad id/version"),
  // signature (nothing is fetched for a manifest that fails it), the archive (a "file://" path
  // must name a regular file; else download), its SHA-256 ("SHA-256 mismatch" deletes it),
  // "installing", a fresh unpack folder (a failure to clear it fails), the unpack, the rename
  // into the version folder and last the pointers: previous names the version current named
  // when that differs, then current names this one. Any failure leaves both pointers as they
  // were. File work runs on the blocking pool.
  rt::Task<Result<void>> install_inner(Manifest m);
  // Fetches the manifest's url into ".dl-<id>.zip" in at most 3 attempts (waits retry_waits
  // before the second and third), resuming with "range: bytes=<have>-", hashing while writing,
  // and gives the file's SHA-256 as 64 lower-case hexadecimal characters. A 416, or a 206 that
  // does not start at have, deletes the file and the next attempt starts again; a declared or
  // actual length above MAX_ARCHIVE fails at once with "module too large"; a status below 500
  // fails at once with "http <status>". After 3 attempts: "<last> (3 tries; Retry continues
  // where it stopped)" around "the server did not answer in <head_timeout>", "no data for
  // <stall>", "range refused, starting again", "http <status>" or the client's text.
  rt::Task<Result<std::string>> download(Manifest m);
  // Checks the manifest's sig against the pinned key: the decoder's text, "bad pinned key",
  // "bad signature length" or "signature does not match the pinned key" (a non-canonical S
  // included).
  Result<void> verify_sig(const Manifest& m) const;

  // ---- Synchronisation ----
  // One module's step of a run, for a manifest eligible on this PC, with the run's feed: up to
  // date (kept in the manifest map, started when it should run and is neither running, lazy, held
  // back nor waiting for a sign-in) or installed with its missing dependencies, stopped when it
  // ran, and started and waited for when it ran before or is new and not lazy. A new version that
  // is not ready is stopped; with a previous version that version comes back, runs again with the
  // manifest it ran with, and the build is remembered so later runs repeat the failure instead of
  // installing it again until the feed offers another build. The value is the outcome text, the
  // error the error text.
  rt::Task<Result<std::string>> update(Manifest m, std::vector<Manifest> feed);
  // Installs each of the manifest's needs that has no installed version, from the first feed
  // entry for this PC with that id ("dependency {} not in feed" without one), then the manifest.
  rt::Task<Result<void>> install_with_deps(Manifest m, std::vector<Manifest> feed);
  // Held by a synchronisation run from start to end: runs queue, one at a time.
  rt::Mutex& sync_lock() { return sync_mu_; }

  // ---- Lazily started modules ----
  // Waits until the started module is ready, on the manager's clock, read once per round: false
  // once at least limit_secs whole seconds have passed, or once the module is no longer running;
  // with a lazy_port true as soon as a connection to 127.0.0.1 at that port is accepted (and
  // closed again at once); without one true once more than 2 s have passed. 150 ms between
  // rounds. A connection attempt is given at most 1 s, so a module whose backlog is full holds
  // a round up no longer than that.
  rt::Task<bool> wait_ready(Manifest m, uint32_t limit_secs);
  // The listener on 127.0.0.1:port (address reuse, backlog 128) that starts the module on the
  // first connection and relays every connection to its lazy_port; with it the module's idle
  // stopper. Ends only when it cannot listen, having recorded "bridge {port}: {error}" and
  // started nothing: the port is taken, the manifest has no lazy_port, or the lazy_port is the
  // port itself (the bridge would relay to itself until no descriptor is left). A failed accept
  // is followed by a pause of accept_pause. Each connection is served with the module's manifest
  // as the manager holds it then (put_manifest), so an update's entry, arguments and port take
  // effect at the next start; m is only the first one. A connection whose current manifest has
  // no usable lazy_port is closed, recording why. Once the manager holds no manifest for the
  // module any more (it was removed), the listener records "bridge {port}: {id} is no longer
  // installed" and ends, at the next connection or the idle stopper's next round, whichever
  // comes first, and the port is free again. The manager, when dropped, ends its listeners and
  // every task they started and waits for them.
  rt::Task<void> serve_lazy(Manifest m, uint16_t port);
  // One accepted connection: counted open and its activity noted; under start_lock the module is
  // started when it does not run and waited for (bridge_ready_secs); then relayed to
  // 127.0.0.1:lazy_port, both ways, through one 8192-byte buffer per direction, the end of one
  // direction passed on as a write shutdown while the other goes on, until both have ended or
  // one fails. A module that cannot be started records "{id} did not start" and the connection
  // is closed without a byte; a refused connection to the module closes it at once. While
  // BRIDGE_PAUSED is set, or starts are barred after a revocation, the connection is closed at
  // once and nothing is started. The two directions run on strands of their own, each with its
  // own socket objects on the two connections, and a direction keeps reading for a few
  // microseconds before it waits, so short exchanges do not pay for a sleep and a wake-up.
  rt::Task<void> serve_lazy_connection(asio::ip::tcp::socket client, Manifest m,
                                       std::shared_ptr<Lazy> lazy,
                                       std::shared_ptr<rt::Mutex> start_lock);
  // Every idle_period: when no connection is open, the module runs and its last activity is none
  // or strictly more than idle_secs (DEFAULT_IDLE without) ago, it asks the module's health
  // endpoint and, when it is not in use and still no connection has come, stops it and records
  // "{id} stopped (idle)". The question and the stop hold start_lock, so a connection arriving
  // meanwhile waits and then starts the module again. Each round reads the current manifest;
  // without one it calls end_listener and ends. Ends otherwise only with the manager.
  rt::Task<void> serve_lazy_idle_stopper(Manifest m, std::shared_ptr<Lazy> lazy,
                                         std::shared_ptr<rt::Mutex> start_lock,
                                         std::function<void()> end_listener);
  // The record of the module's listener while one is up; none otherwise.
  std::shared_ptr<const Lazy> lazy(std::string_view id) const;

  // True when a running module with a lazy_port says it is in use (module_in_use on its
  // "http://127.0.0.1:{lazy_port}/health"), asked one after another in the manifest map's order;
  // false when none does or none runs.
  rt::Task<bool> any_busy();

  // The text with "{dir}" (the version folder), "{data}", "{port}" (empty without lazy_port) and
  // "{<need>}" (each installed need's version folder) replaced, in this order.
  std::string subst(std::string_view text, const Manifest& m,
                    const std::filesystem::path& folder) const;

  // ---- Tables ----
  bool has_manifest(std::string_view id) const;
  std::optional<Manifest> manifest(std::string_view id) const;
  void put_manifest(const Manifest& m);
  void forget_manifest(std::string_view id);
  std::optional<ExitInfo> exit_info(std::string_view id) const;
  // Sets given_up, creating the record when missing.
  void give_up(std::string_view id);
  void remove_exit(std::string_view id);
  // Records "[unix seconds] text", redacted; keeps the newest 50 lines.
  void err(std::string_view text);
  // Records the line as it is, without a time stamp (still redacted), within the same limit.
  void err_line(std::string_view text);
  std::vector<std::string> errors() const;

  // Stops the monitor, forgets its manifest and exit record and deletes its data folder (never
  // through a link: a linked folder is left as it is), logging the deletion.
  void purge_monitor_data();

  // ---- Supervision ----
  // The status file of the monitor module: "data/monitor/status.json" in the data folder.
  std::filesystem::path monitor_status_file() const;
  // True when the status file is fresh at base::secs() and says collecting is true.
  bool monitor_collecting() const;
  // One pass over the manifests in use: starts, stops or leaves each always-on module by the
  // flags, its exit record and the back-off; gives up on a module after 10 failed runs in a row
  // (logged and recorded once); reads the monitor's status file. Blocking.
  PassResult supervise();
  // Every running module ends (the monitor last): its identity pipe closed, SIGTERM, up to 3 s,
  // then SIGKILL; one "module {}: stopped (device revoked)" line each. Blocking.
  void stop_all_hard();
  // The person asked for the module: its exit record reset, restarted, and true once it is up
  // within limit_secs (the monitor: once its status file shows collecting written since the
  // start; others: running at the first check). False without a manifest, for a library or a
  // lazily started module, when not installed, when starts are barred or the start failed.
  rt::Task<bool> start_now(std::string id, uint32_t limit_secs);

  // Waits up to limit until every output pump of every child has written its last line; true when
  // they all have.
  bool drain_output(std::chrono::milliseconds limit) const;

 private:
  struct Pumps {
    mutable std::mutex mu;
    std::condition_variable cv;
    size_t live = 0;
  };

  // The tasks of the lazy listeners: each registers how it is ended; the manager's destructor
  // ends them all and waits until every one has finished.
  struct Lanes {
    std::mutex mu;  // guards every member
    std::condition_variable cv;
    bool closing = false;
    uint64_t next = 0;
    std::map<uint64_t, std::function<void()>> closers;
  };
  class Lane;
  void end_lazy();
  // serve_lazy's body, on a strand of its own.
  rt::Task<void> listen_lazy(Manifest m, uint16_t port);

  std::shared_ptr<std::mutex> op_lock(std::string_view id);
  Result<void> start_locked(const Manifest& m);
  void stop_locked(const std::string& id);
  void start_pump(proc::Fd fd, const std::filesystem::path& log);
  // Installation steps, run on the blocking pool.
  struct Attempt;
  Result<void> keep_partial_of(const Manifest& m) const;
  Attempt download_once(const Manifest& m) const;
  Result<std::string> copy_local(const Manifest& m) const;
  Result<void> place(const Manifest& m, const std::string& digest) const;
  void drop_partial(std::string_view id) const;
  std::filesystem::path partial(std::string_view id) const;
  std::filesystem::path partial_tag(std::string_view id) const;
  void log(const std::string& line) const;

  const std::filesystem::path dir_, logs_, data_;
  const std::shared_ptr<const http::Client> client_;
  const std::shared_ptr<setup::Progress> progress_;
  const Options opt_;
  const std::shared_ptr<Pumps> pumps_ = std::make_shared<Pumps>();

  std::mutex ops_mu_;  // guards ops_ only
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> ops_;
  mutable std::mutex running_mu_;
  std::map<std::string, Running, std::less<>> running_;
  mutable std::mutex exits_mu_;
  std::map<std::string, ExitInfo, std::less<>> exits_;
  mutable std::mutex manifests_mu_;
  std::map<std::string, Manifest, std::less<>> manifests_;
  mutable std::mutex errors_mu_;
  std::vector<std::string> errors_;
  // Builds that were rolled back, by id: the version, the sha256 (lower case) and the failure.
  struct RolledBack {
    std::string version, sha256, text;
  };
  mutable std::mutex rolled_mu_;
  std::map<std::string, RolledBack, std::less<>> rolled_;
  rt::Mutex sync_mu_;
  mutable std::mutex lazies_mu_;
  std::map<std::string, std::weak_ptr<Lazy>, std::less<>> lazies_;
  Lanes lanes_;
};

// Whether the module behind a local health address is in use: only an address beginning with
// "http://127.0.0.1:" is asked (anything else is false without a request), with a GET of at most
// 3 s in all that never goes through a proxy. True when the reply's body, whatever its status, is
// JSON with busy or updateInFlight true, or a non-empty sessions or chromeSessions array. Every
// failure is false.
rt::Task<bool> module_in_use(std::string url);
// The verdict on one health reply body (invalid UTF-8 replaced first); false for anything that is
// not a JSON object.
bool in_use_answer(std::string_view body);

// ---- Synchronisation -------------------------------------------------------------------------

// The ids of `ids` that `keep` does not hold, in the order of `ids`.
std::vector<std::string> to_remove(const std::vector<std::string>& ids,
                                   const std::vector<std::string>& keep);

// What a synchronisation run reads outside the manager.
struct SyncEnv {
  std::string feed_url;
  std::vector<std::string> enabled;  // the enabled setting
  uint16_t bridge_port = 0;          // where lazily started modules are listened for
  // A copy of the hub's assigned list; none while the hub has given none.
  std::function<std::optional<std::vector<std::string>>()> assigned;
  // The check-in mode ("qr", "auto" or "none").
  std::function<std::string()> mode;
  // One sign-in pass, run after modules were removed.
  std::function<rt::Task<void>()> tick;
};

// One synchronisation run: reads the feed, shows the coming downloads in the progress model,
// removes the modules the hub no longer assigns (only with an assigned list, and only those the
// feed lists as non-library modules), stops the monitor in check-in mode "none", then brings every
// wanted module for this PC up to date (Manager::update), in feed order, and hands lazily started
// ones to their listener. One line per module handled: "{id}: {outcome}", "{id}: FAILED {error}"
// or "{id}: removed (not assigned)"; a feed failure gives only "feed: {error}". A second entry
// with an id already handled gets "{id}: FAILED listed twice in the feed". Every module row of
// the progress model that the run registered or found waiting ends the run "done", "failed" or
// dropped (a module the run did not take up). Runs queue on the manager's sync_lock.
rt::Task<std::vector<std::string>> run_sync(std::shared_ptr<Manager> manager, SyncEnv env);

}  // namespace modules
