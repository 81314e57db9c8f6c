// Attendance: the person's presence at the PC as check-in and check-out records on the hub. In
// the check-in mode "auto" a loop looks at the idle time every 30 s and checks in on the first
// activity and out after 15 minutes without input or after the PC was away; the explicit
// check-outs (page, tray, quit) go through the same record.
//
// There is one record per process, kept by a Book: the loop and every check-out work on it
// under one lock, so none of them can write back a stale copy. attendance.json holds the state
// the hub has been told (an event counts once it was sent or dropped for good), so an event
// still waiting in memory when the process ends is worked out again after the next start
// instead of being lost or sent twice.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/base.h"
#include "platform/rt/rt.h"
#include "signin/signin.h"

namespace attendance {

// ---- The record --------------------------------------------------------------------------------

enum class State : uint8_t { Out = 0, In = 1 };

struct Att {
  State state = State::Out;
  uint64_t last_active = 0;  // last activity seen while checked in, Unix seconds
  uint64_t last_step = 0;    // last loop step that got an idle time; 0 = never

  bool operator==(const Att&) const = default;
};

// "attendance.json" in the data folder.
std::filesystem::path file();

// One line, no spaces: {"state":"In","last_active":5,"last_step":7}.
std::string text(const Att& a);
// An object with exactly the three keys (others skipped, a missing or repeated key refused) or
// the array [state, last_active, last_step]; the state is "In" or "Out" or the object form
// {"In":null}. White space around tokens only.
Result<Att> parse(std::string_view json);
// The record in the file; the default record (Out, 0, 0) for any failure.
Att load(const std::filesystem::path& path);
Att load();
// Writes text(a) through a hidden temporary file renamed over the file, making the folder if
// needed; a failure is dropped. Blocking (it syncs the file): on an io thread it is fatal.
void save(const std::filesystem::path& path, const Att& a);
void save(const Att& a);

// ---- Idle time ---------------------------------------------------------------------------------

// Whole seconds from ioreg's output: the first line holding "HIDIdleTime", the text after its
// last '=' as unsigned nanoseconds. Nothing when there is no such line or it does not parse.
std::optional<uint64_t> idle_from_ioreg(std::string_view output);
// Seconds since the last keyboard or mouse input ("ioreg -c IOHIDSystem -d 4"); nothing when the
// tool fails. Blocking: run it as a blocking job.
std::optional<uint64_t> idle_secs();

using IdleProbe = std::function<std::optional<uint64_t>()>;

// ---- Events ------------------------------------------------------------------------------------

inline constexpr std::string_view kCheckIn = "check_in";
inline constexpr std::string_view kCheckOut = "check_out";

struct Event {
  std::string kind;  // kCheckIn or kCheckOut
  int64_t at = 0;    // Unix seconds

  bool operator==(const Event&) const = default;
};

// The request body: {"at": ISO 8601 UTC text, "kind": "in" or "out"}.
nlohmann::json event_body(const Event& e);

// Posts the events in order, one request each, and answers how many from the front are handled:
// sent, refused by the hub (logged as "attendance refused: {}") or older than 23 hours (dropped
// silently). A network failure stops at that event (logged as "attendance: {}"); without a
// device nothing is handled.
rt::Task<size_t> send_events(std::vector<Event> events);

// ---- The loop's rule ---------------------------------------------------------------------------

inline constexpr std::chrono::seconds kStepEvery{30};
// More than this between two steps: the PC was away.
inline constexpr uint64_t kAwayAfter = 600;
// This much idleness or more: the person has gone.
inline constexpr uint64_t kGoneAfter = 900;
// Events older than this are dropped when they come to be sent.
inline constexpr int64_t kStaleAfter = 82800;

struct Decision {
  Att att;
  std::vector<Event> events;  // in the order they are to be sent
};
// One step of the loop on the record, with the idle seconds measured at `now`.
Decision decide(const Att& a, uint64_t idle, uint64_t now);

// ---- The shared record -------------------------------------------------------------------------

// The process's one attendance record and the queue of events not handled yet. Safe from any
// thread; its lock is held only for a lookup or an update of the record, never while the file is
// written or the hub is asked. The file is written on the blocking pool: each update that changes
// the file numbers its text under the record's lock, and a text never replaces one of a later
// update, so the file only moves forward in the order of the updates. The operations that write
// finish once their text (or a later one) is in the file. Only one send runs at a time.
class Book {
 public:
  // Loads the record from `path`; the queue starts empty.
  explicit Book(std::filesystem::path path);
  Book(const Book&) = delete;
  Book& operator=(const Book&) = delete;

  // The record as the loop sees it: queued events count as done.
  Att record() const;
  // The state the hub has been told, as kept in the file.
  State told() const;
  std::vector<Event> queued() const;
  // Advanced by every check-out; a loop step that began before it is not applied.
  uint64_t epoch() const;

  // Applies one loop step (decide), queues its events and saves. Does nothing and answers false
  // while a check-out runs or when one ran since `since` (an epoch() value).
  rt::Task<bool> step(uint64_t idle, uint64_t now, uint64_t since);
  // Sends the queued events oldest first and removes the handled ones, each moving the told
  // state. False, and nothing sent, when another send is running.
  rt::Task<bool> flush();

  // The check-out of the tray, the page and quit: when the record says In, queues a check-out at
  // min(last_active, now) (at least 1), sends it after the events before it, and only once it is
  // handled does the record say Out. When it could not be sent the record stays In and the
  // event is not kept. Waits for a running send first.
  rt::Task<void> check_out(uint64_t now);

  // The two halves of check_out around the send, so a crash between them can be tested: begin
  // queues the event (nothing when the record says Out or a check-out runs) and holds back the
  // loop's steps; finish settles it.
  std::optional<uint64_t> begin_check_out(uint64_t now);
  void finish_check_out(uint64_t id);

 private:
  struct Queued {
    uint64_t id;
    Event event;
  };
  // The record with its queue; one value behind one lock.
  struct Shared {
    Att att;  // as the loop sees it
    State told = State::Out;
    std::deque<Queued> queue;
    uint64_t next_id = 1;
    uint64_t epoch = 0;
    bool closing = false;     // a check-out is under way
    uint64_t next_write = 1;  // the number of the next file text
  };
  // The file's text as of one update, numbered in the order of the updates.
  struct Write {
    uint64_t serial;
    Att att;
  };

  // The text owed to the file after an update; the caller holds the record's lock.
  Write owe_locked(Shared& s) const;
  void push_locked(Shared& s, Event e);
  // The step's update; the text it owes, or nothing when it was not applied.
  std::optional<Write> apply_step(uint64_t idle, uint64_t now, uint64_t since);
  // Writes the text on the blocking pool and waits for it.
  rt::Task<void> write(Write w);
  // Blocking, never on an io thread (fatal there): writes the text unless a later one is
  // already in the file.
  void write_file(const Write& w);
  // One send of everything queued; the caller holds the send flag.
  rt::Task<void> send_queued();
  rt::Task<void> acquire_send();

  const std::filesystem::path path_;
  mutable std::mutex mu_;
  Shared s_;
  std::atomic<bool> sending_{false};
  // Held by the writer for one file write; guards written_, the number of the text in the file.
  std::mutex file_mu_;
  uint64_t written_ = 0;
};

// ---- Tasks and commands ------------------------------------------------------------------------

// One loop step: only in mode "auto" while the phase is "signed_in"; the idle time is probed as
// a blocking job (a failing probe changes nothing), then the queue is sent.
rt::Task<void> loop_step(Book& book, const signin::Ctl& ctl, IdleProbe probe);
// Forever: 30 s, then loop_step with idle_secs. Started once by the setup hook, after the tray
// icon is built.
rt::Task<void> attendance_loop(std::shared_ptr<Book> book, std::shared_ptr<signin::Ctl> ctl);

// The attendance check-out of quit and the check-outs: only when the controller exists and its
// mode is "auto"; sends any queued events as well.
rt::Task<void> final_check_out(Book& book, const signin::Ctl* ctl);

// The check-out of the page and the tray: the controller's check-out, and once that worked the
// attendance check-out. The error text of a failed controller check-out, else "".
rt::Task<std::string> check_out_both(std::shared_ptr<Book> book, std::shared_ptr<signin::Ctl> ctl);
// The tray's check-out entry: check_out_both; a failure goes to note_error as "check-out: {}".
rt::Task<void> menu_check_out_task(std::shared_ptr<Book> book, std::shared_ptr<signin::Ctl> ctl,
                                   std::function<void(std::string)> note_error = {});
// The page command "check_out": "" on success, else the error text.
rt::Task<std::string> check_out_command(std::shared_ptr<Book> book,
                                        std::shared_ptr<signin::Ctl> ctl);

}  // namespace attendance
