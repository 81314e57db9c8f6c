/*
 * Works out from the PC's idle time whether the person is checked in, and reports each change to
 * the hub. The loop probes the idle time, has decide() turn it into a new record and events,
 * queues those in a Book and flushes the queue. A Book keeps two states: the current one, and the
 * one the hub was last told, which is what goes to disk, so a change still undelivered at a
 * restart can be worked out again. `mu_` guards the memory, `file_mu_` the file, and neither is
 * held across a co_await. The `sending_` flag admits one sender at a time, and the epoch makes a
 * step drop a measurement begun before a check-out.
 */
#include "attendance/attendance.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <set>
#include <sstream>

#include "hub/hub.h"
#include "info/info.h"
#include "settings/settings.h"

namespace attendance {
namespace {

namespace fs = std::filesystem;

std::string_view state_name(State s) {
  return s == State::In ? "In" : "Out";
}

// Any kind other than kCheckIn counts as a check-out, the same reading as in event_body().
State state_of(std::string_view kind) {
  return kind == kCheckIn ? State::In : State::Out;
}

Result<State> state_named(std::string_view name) {
  if (name == "In") return State::In;
  if (name == "Out") return State::Out;
  return fail(fmt::format("unknown variant `{}`, expected `Out` or `In`", name));
}

// "In" or "Out", or the object form with the variant's name as the only key and null as value.
Result<State> read_state(const nlohmann::json& j) {
  if (j.is_string()) return state_named(j.get_ref<const std::string&>());
  if (j.is_object() && j.size() == 1 && j.begin().value().is_null()) {
    return state_named(j.begin().key());
  }
  return fail("`state`: expected `Out` or `In`");
}

// Negative and fractional numbers are not unsigned in the JSON library, so -1 and 1.5 are refused
// instead of being converted.
Result<uint64_t> read_time(const nlohmann::json& j, std::string_view key) {
  if (!j.is_number_unsigned()) return fail(fmt::format("`{}`: expected an unsigned number", key));
  return j.get<uint64_t>();
}

}  // namespace

// ---- The record --------------------------------------------------------------------------------

fs::path file() {
  return settings::data_dir() / "attendance.json";
}

// Only fixed words and digits go in, so nothing needs escaping, and parse() reads the result back:
// {"state":"In","last_active":100,"last_step":160}.
std::string text(const Att& a) {
  return fmt::format(R"({{"state":"{}","last_active":{},"last_step":{}}})", state_name(a.state),
                     a.last_active, a.last_step);
}

// Takes the object form or an array in the order state, last_active, last_step. The three pointers
// refer into `parsed`, which has to live until the values are read.
Result<Att> parse(std::string_view json) {
  auto parsed = base::parse_object_text(json);
  if (!parsed) return fail(parsed.error());
  const nlohmann::json& j = *parsed;
  const nlohmann::json *state = nullptr, *active = nullptr, *step = nullptr;
  if (j.is_object()) {
    for (auto [key, slot] : {std::pair{"state", &state}, std::pair{"last_active", &active},
                             std::pair{"last_step", &step}}) {
      auto it = j.find(key);
      if (it == j.end()) return fail(fmt::format("missing field `{}`", key));
      *slot = &*it;
    }
  } else if (j.is_array()) {
    if (j.size() != 3) return fail("expected an array of 3 elements");
    state = &j[0];
    active = &j[1];
    step = &j[2];
  } else {
    return fail("expected struct Att");
  }
  auto s = read_state(*state);
  if (!s) return fail(s.error());
  auto la = read_time(*active, "last_active");
  if (!la) return fail(la.error());
  auto ls = read_time(*step, "last_step");
  if (!ls) return fail(ls.error());
  return Att{*s, *la, *ls};
}

// A file that is missing, unreadable or malformed gives the default record; the caller cannot tell
// these cases apart.
Att load(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Att{};
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return Att{};
  auto a = parse(buf.str());
  return a ? *a : Att{};
}

Att load() {
  return load(file());
}

// Writes a temporary file, syncs it and renames it over the record, so a reader finds either the
// old text or the whole new one. Failure is silent and leaves the old file in place.
void save(const fs::path& path, const Att& a) {
  // fsync can take long on a busy disk; on an io thread it would hold up every timer.
  if (rt::on_io_thread()) base::fatal("attendance: the record's file written on an io thread");
  // Together with the process id this gives each save its own temporary name, so two saves at once
  // do not write into the same file.
  static std::atomic<uint64_t> serial{0};
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  // The temporary file sits in the record's own folder because rename() cannot cross file systems.
  fs::path tmp = path.parent_path() / fmt::format(".{}.tmp-{}-{}", path.filename().string(),
                                                  ::getpid(), serial.fetch_add(1));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  bool ok = base::write_all(fd, text(a)) == 0 && ::fsync(fd) == 0;
  // close() stands first so that it runs even after a failed write; the other way round, the
  // descriptor would leak.
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

void save(const Att& a) {
  save(file(), a);
}

// ---- Idle time ---------------------------------------------------------------------------------

std::optional<uint64_t> idle_from_ioreg(std::string_view output) {
  while (!output.empty()) {
    size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    // For a line such as "HIDIdleTime" = 5999999999 the nanoseconds are cut down to whole seconds,
    // here 5.
    if (line.find("HIDIdleTime") == std::string_view::npos) continue;
    // Only the first such line counts, whether or not it parses.
    size_t eq = line.rfind('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view num = base::trim(line.substr(eq + 1));
    // from_chars takes no plus sign, so one is removed; the digit test that follows then refuses
    // "++5" and "+-5".
    if (num.starts_with('+')) num.remove_prefix(1);
    if (num.empty() || num.front() < '0' || num.front() > '9') return std::nullopt;
    uint64_t ns = 0;
    auto [ptr, err] = std::from_chars(num.data(), num.data() + num.size(), ns);
    // Overflow and trailing text both give no value, so a half-read number is never used as an
    // idle time.
    if (err != std::errc() || ptr != num.data() + num.size()) return std::nullopt;
    return ns / 1'000'000'000;
  }
  return std::nullopt;
}

// Waits for an outside command, so it belongs on a blocking thread, where loop_step() runs it.
std::optional<uint64_t> idle_secs() {
  auto out = info::run("ioreg", {"-c", "IOHIDSystem", "-d", "4"});
  if (!out) return std::nullopt;
  return idle_from_ioreg(*out);
}

// ---- Events ------------------------------------------------------------------------------------

nlohmann::json event_body(const Event& e) {
  return {{"kind", e.kind == kCheckIn ? "in" : "out"}, {"at", signin::iso_at(e.at)}};
}

// Returns how many events, counted from the front, are done with: accepted, refused by the hub, or
// too old to send. A network failure stops the run to keep the order; if the second of three fails
// so, the result is 1 and the last two stay queued. With no device the result is 0.
rt::Task<size_t> send_events(std::vector<Event> events) {
  auto device = hub::load_device();
  if (!device) co_return 0;
  for (size_t i = 0; i < events.size(); ++i) {
    int64_t age = secs() - events[i].at;
    if (age > kStaleAfter) continue;
    auto call = hub::call(*device, "/os/api/agent/attendance", event_body(events[i]));
    hub::CallResult r = co_await std::move(call);
    if (r) continue;
    if (const hub::Network* n = r.error().network()) {
      fmt::print(stderr, "attendance: {}\n", n->text);
      co_return i;
    }
    fmt::print(stderr, "attendance refused: {}\n", r.error().display());
  }
  co_return events.size();
}

// ---- The loop's rule ---------------------------------------------------------------------------

Decision decide(const Att& a, uint64_t idle, uint64_t now) {
  Decision d{a, {}};
  Att& r = d.att;
  // Both subtractions stop at 0, as unsigned values would wrap. A clock set back thus gives
  // `since` 0 and does not look like an absence.
  uint64_t active = idle > now ? 0 : now - idle;
  uint64_t since = now > a.last_step ? now - a.last_step : 0;
  auto queue = [&](std::string_view kind, uint64_t at) {
    d.events.push_back({std::string(kind), static_cast<int64_t>(at)});
  };
  // A last_step of 0 means no step has been recorded yet, so there is no gap to measure.
  if (a.state == State::In && a.last_step != 0 && since > kAwayAfter) {
    // The PC was away (asleep, off, agent not running): out at the last activity seen.
    queue(kCheckOut, a.last_active);
    r.state = State::Out;
    r.last_step = now;
    // Already active again: both events go out. With last_active 5000, now 20000, idle 10 and a
    // gap above kAwayAfter, that is out at 5000 and in at 19990.
    if (idle < kGoneAfter) {
      queue(kCheckIn, active);
      r.state = State::In;
      r.last_active = active;
    }
    return d;
  }
  r.last_step = now;
  if (idle >= kGoneAfter) {
    if (a.state == State::In) {
      // The later of the two times is used, so a check-out never precedes activity already
      // recorded.
      queue(kCheckOut, std::max(active, a.last_active));
      r.state = State::Out;
    }
  } else if (a.state == State::In) {
    r.last_active = active;
  } else {
    queue(kCheckIn, active);
    r.state = State::In;
    r.last_active = active;
  }
  return d;
}

// ---- The shared record -------------------------------------------------------------------------

Book::Book(fs::path path) : path_(std::move(path)) {
  s_.att = load(path_);
  s_.told = s_.att.state;
}

Att Book::record() const {
  std::lock_guard lock(mu_);
  return s_.att;
}

State Book::told() const {
  std::lock_guard lock(mu_);
  return s_.told;
}

std::vector<Event> Book::queued() const {
  std::lock_guard lock(mu_);
  std::vector<Event> out;
  for (const auto& q : s_.queue) out.push_back(q.event);
  return out;
}

uint64_t Book::epoch() const {
  std::lock_guard lock(mu_);
  return s_.epoch;
}

// The caller holds `mu_`. Taking the serial under that lock makes serials follow the order of the
// updates, which write_file() relies on.
Book::Write Book::owe_locked(Shared& s) const {
  // The file keeps what the hub has been told; the times are the loop's.
  return Write{s.next_write++, Att{s.told, s.att.last_active, s.att.last_step}};
}

// Uses a lock of its own, so a slow disk does not hold up those who read the record. If serial 8
// is written before 7, then 7 is dropped.
void Book::write_file(const Write& w) {
  std::lock_guard lock(file_mu_);
  // A later update's text got here first: this one is stale.
  if (w.serial <= written_) return;
  attendance::save(path_, w.att);
  written_ = w.serial;
}

// The job captures `this`, so the Book must outlive the write.
rt::Task<void> Book::write(Write w) {
  auto job = rt::blocking([this](Write text) { write_file(text); }, std::move(w));
  co_await std::move(job);
}

// The caller holds `mu_`. The id lets a sender find its event again after the queue has changed.
void Book::push_locked(Shared& s, Event e) {
  s.queue.push_back({s.next_id++, std::move(e)});
}

// `since` is the epoch read before the probe. If a check-out has begun or ended since then, or is
// still open, the measurement is dropped and nothing changes.
std::optional<Book::Write> Book::apply_step(uint64_t idle, uint64_t now, uint64_t since) {
  std::lock_guard lock(mu_);
  if (s_.closing || s_.epoch != since) return std::nullopt;
  Decision d = decide(s_.att, idle, now);
  s_.att = d.att;
  for (auto& e : d.events) push_locked(s_, std::move(e));
  return owe_locked(s_);
}

rt::Task<bool> Book::step(uint64_t idle, uint64_t now, uint64_t since) {
  std::optional<Write> owed = apply_step(idle, now, since);
  if (!owed) co_return false;
  auto saving = write(*owed);
  co_await std::move(saving);
  co_return true;
}

// The caller holds the `sending_` flag. The batch is copied under the lock and sent without it, so
// steps can add events meanwhile.
rt::Task<void> Book::send_queued() {
  std::vector<Queued> batch;
  {
    std::lock_guard lock(mu_);
    batch.assign(s_.queue.begin(), s_.queue.end());
  }
  if (batch.empty()) co_return;
  std::vector<Event> events;
  for (const auto& q : batch) events.push_back(q.event);
  auto send = send_events(std::move(events));
  size_t handled = co_await std::move(send);
  if (handled == 0) co_return;
  Write owed = [&] {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < handled && i < batch.size(); ++i) {
      // Looked up by id, not position, because the queue may have changed during the send.
      auto it = std::find_if(s_.queue.begin(), s_.queue.end(),
                             [&](const Queued& q) { return q.id == batch[i].id; });
      if (it != s_.queue.end()) s_.queue.erase(it);
      // Follows each handled event in order, refused and stale ones included, since send_events()
      // counts those as done.
      s_.told = state_of(batch[i].event.kind);
    }
    return owe_locked(s_);
  }();
  auto saving = write(owed);
  co_await std::move(saving);
}

rt::Task<bool> Book::flush() {
  // Does not wait: if another send is running, the events stay queued for a later one.
  if (sending_.exchange(true)) co_return false;
  try {
    auto send = send_queued();
    co_await std::move(send);
  } catch (...) {
    // Without this, a throw would leave the flag up, and acquire_send() would wait forever.
    sending_ = false;
    throw;
  }
  sending_ = false;
  co_return true;
}

rt::Task<void> Book::acquire_send() {
  // A send in progress is bounded by the hub client's time-outs; look again every 20 ms.
  while (sending_.exchange(true)) co_await rt::sleep(std::chrono::milliseconds(20));
}

// Queues the check-out and shuts out steps until finish_check_out(). Returns the event's id, or
// nothing if not checked in or if another check-out is open.
std::optional<uint64_t> Book::begin_check_out(uint64_t now) {
  std::lock_guard lock(mu_);
  if (s_.closing || s_.att.state != State::In) return std::nullopt;
  // Keeps the time between 1 and now: with now 1000, a last_active of 900 gives 900, 1100 gives
  // 1000 and 0 gives 1.
  uint64_t at = std::max<uint64_t>(1, std::min(s_.att.last_active, now));
  // Read before push_locked(), which gives the event this id and then moves the counter on.
  uint64_t id = s_.next_id;
  push_locked(s_, {std::string(kCheckOut), static_cast<int64_t>(at)});
  s_.att.state = State::Out;
  s_.closing = true;
  ++s_.epoch;
  return id;
}

// An event still in the queue was not delivered, so it is withdrawn; one already gone leaves the
// state at Out.
void Book::finish_check_out(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it =
      std::find_if(s_.queue.begin(), s_.queue.end(), [&](const Queued& q) { return q.id == id; });
  if (it != s_.queue.end()) {
    // Not delivered: the person stays checked in, as far as anything still queued says.
    s_.queue.erase(it);
    // With a check-in still queued before the withdrawn check-out, the state returns to In even if
    // the hub was last told Out.
    s_.att.state = s_.queue.empty() ? s_.told : state_of(s_.queue.back().event.kind);
  }
  s_.closing = false;
  // Raised a second time so that a probe begun while the check-out was open is dropped too.
  ++s_.epoch;
}

rt::Task<void> Book::check_out(uint64_t now) {
  // Comes before the wait for the flag, so no step can check the person in again meanwhile.
  // Without an id the queue is still sent.
  std::optional<uint64_t> id = begin_check_out(now);
  auto acquire = acquire_send();
  co_await std::move(acquire);
  try {
    auto send = send_queued();
    co_await std::move(send);
  } catch (...) {
    if (id) finish_check_out(*id);
    sending_ = false;
    throw;
  }
  // Settled while the send flag is still held, so no other send can be carrying the event.
  if (id) finish_check_out(*id);
  sending_ = false;
}

// ---- Tasks and commands ------------------------------------------------------------------------

namespace {

bool stepping(const signin::Ctl& ctl) {
  return ctl.view_slot.with([](const signin::View& v) {
    return v.mode == signin::kModeAuto && v.phase == signin::kSignedIn;
  });
}

}  // namespace

rt::Task<void> loop_step(Book& book, const signin::Ctl& ctl, IdleProbe probe) {
  if (!stepping(ctl)) co_return;
  // Must be read before the probe starts; read afterwards, it would hide a check-out made while
  // the probe ran.
  uint64_t since = book.epoch();
  std::optional<uint64_t> idle;
  try {
    auto job = rt::blocking(
        [](IdleProbe p) -> std::optional<uint64_t> {
          if (!p) return std::nullopt;
          return p();
        },
        std::move(probe));
    idle = co_await std::move(job);
  } catch (const std::exception& e) {
    fmt::print(stderr, "attendance: idle probe failed: {}\n", e.what());
  }
  if (idle) {
    // A sign-out or check-out while the probe ran wins over what it measured.
    if (!stepping(ctl)) co_return;
    auto stepped = book.step(*idle, static_cast<uint64_t>(std::max<int64_t>(0, secs())), since);
    co_await std::move(stepped);
  }
  // Runs even without an idle value, so events left over from a network failure are tried again.
  auto send = book.flush();
  co_await std::move(send);
}

// The shared pointers are taken by value, so the coroutine keeps both objects alive for as long as
// it runs.
rt::Task<void> attendance_loop(std::shared_ptr<Book> book, std::shared_ptr<signin::Ctl> ctl) {
  for (;;) {
    co_await rt::sleep(kStepEvery);
    auto step = loop_step(*book, *ctl, idle_secs);
    co_await std::move(step);
  }
}

// Tests only the mode, not the signed-in phase that stepping() also asks for; check_out_both()
// calls it after the sign-in side has checked out.
rt::Task<void> final_check_out(Book& book, const signin::Ctl* ctl) {
  if (!ctl || ctl->mode() != signin::kModeAuto) co_return;
  auto run = book.check_out(static_cast<uint64_t>(std::max<int64_t>(0, secs())));
  co_await std::move(run);
}

rt::Task<std::string> check_out_both(std::shared_ptr<Book> book, std::shared_ptr<signin::Ctl> ctl) {
  auto leave = ctl->check_out();
  Result<void> r = co_await std::move(leave);
  // If the sign-in side fails, the attendance record is left untouched and the error text is
  // returned; an empty text means success.
  if (!r) co_return r.error();
  auto att = final_check_out(*book, ctl.get());
  co_await std::move(att);
  co_return std::string();
}

rt::Task<void> menu_check_out_task(std::shared_ptr<Book> book, std::shared_ptr<signin::Ctl> ctl,
                                   std::function<void(std::string)> note_error) {
  auto run = check_out_both(std::move(book), std::move(ctl));
  std::string err = co_await std::move(run);
  if (!err.empty() && note_error) note_error(fmt::format("check-out: {}", err));
}

rt::Task<std::string> check_out_command(std::shared_ptr<Book> book,
                                        std::shared_ptr<signin::Ctl> ctl) {
  auto run = check_out_both(std::move(book), std::move(ctl));
  co_return co_await std::move(run);
}

}  // namespace attendance
