// The setup progress model: one list of everything the agent downloads and installs in the
// background (managed modules, Google Chrome), with the snapshot that the page and the tray read.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace setup {

// One row, keyed by the producer's short id ("chrome", "sync", "monitor", "node-runtime", ...).
struct Item {
  std::string id;
  std::string label;    // display name, from label_of
  std::string reason;   // one line on why the item is needed; empty after a retry
  std::string state;    // "waiting", "downloading", "installing", "done" or "failed"
  std::string error;    // the last failure, at most 160 characters
  uint64_t done = 0;    // bytes downloaded so far
  uint64_t total = 0;   // size once the producer knows it; 0 = not yet given
  uint64_t expect = 0;  // size expected at registration, used while total is 0
  uint8_t pct = 0;      // 0 to 100; only the state "done" gives 100

  bool operator==(const Item&) const = default;
};

// The item's share of the overall progress: total when given, else the larger of done and
// expect, and never less than 1.
uint64_t weight(const Item& item);

// A snapshot of the model, consistent per item.
struct ProgressView {
  std::vector<Item> items;           // in order of registration
  bool active = false;               // some item is waiting, downloading or installing
  bool failed = false;               // some item has failed
  uint8_t pct = 0;                   // overall percentage, 0 with no items
  std::optional<uint64_t> eta_secs;  // seconds left, when something is active and moving
  uint64_t speed_bps = 0;            // bytes per second over the last 8 s of downloads

  bool operator==(const ProgressView&) const = default;
};

using Clock = std::chrono::steady_clock;
// The monotonic clock the speed window reads; tests pass their own.
using Now = std::function<Clock::time_point()>;

// Thread-safe. The items, the speed window and the byte counter each have their own mutex, and
// no operation holds two of them at once. Every per-item operation ignores an id that has no row.
class Progress {
 public:
  explicit Progress(Now now = &Clock::now);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // A fresh "waiting" row for id with the given expected size; an existing row with this id is
  // replaced where it stands, otherwise the row is appended.
  void register_item(std::string_view id, uint64_t expect);
  // register_item only when no row has this id; an existing row is left as it is.
  void ensure(std::string_view id, uint64_t expect);
  // Sets the size in bytes now that the producer knows it.
  void total(std::string_view id, uint64_t bytes);
  // Counts n more downloaded bytes: the row's done and pct (at most 99), then the speed window
  // (which counts the bytes even when no row has the id).
  void add_bytes(std::string_view id, uint64_t n);
  // Sets done and pct to 0 for a download that starts over; state, total and expect stay.
  void reset_done(std::string_view id);
  // Sets the state word; "done" also sets pct to 100 and empties the error.
  void state(std::string_view id, std::string_view word);
  // Marks the row "failed" with the first 160 characters of message (invalid UTF-8 replaced);
  // done, total and pct stay.
  void fail(std::string_view id, std::string_view message);
  // Turns every failed row into a fresh "waiting" row with the same id and expect and no reason;
  // returns their ids in list order.
  std::vector<std::string> retry_failed();
  // Drops every row with this id (a module that is no longer assigned).
  void remove(std::string_view id);
  // The snapshot: a copy of the rows with the overall percentage, speed and time left.
  ProgressView view() const;

 private:
  struct Sample {
    Clock::time_point at;
    uint64_t bytes;  // bytes_seen_ after the call that took the sample
  };

  const Now now_;
  mutable std::mutex samples_mu_;
  std::deque<Sample> samples_;  // oldest first, at most about 8 s apart
  mutable std::mutex items_mu_;
  std::vector<Item> items_;
  std::mutex bytes_mu_;
  uint64_t bytes_seen_ = 0;  // every byte ever added, over all items
};

// Display name for an id: the known products by name, any other id as itself.
std::string label_of(std::string_view id);

// The tray's one-line summary: "Setup needs attention" when something failed and nothing is
// active, a "Setting up… N%" line while active, and nothing otherwise.
std::optional<std::string> tray_line(const ProgressView& view);

// The snapshot as the page reads it: "items" (each with "id", "label", "reason", "state", "pct",
// "done", "total", "expect", "error"), "active", "failed", "pct", "eta_secs" (number or null),
// "speed_bps", in this order.
nlohmann::ordered_json view_json(const ProgressView& view);
// view_json as compact text; never throws (invalid UTF-8 is replaced).
std::string view_text(const ProgressView& view);

// The answer of the page command get_setup: the current snapshot as compact JSON text.
std::string get_setup(const Progress& progress);

}  // namespace setup
