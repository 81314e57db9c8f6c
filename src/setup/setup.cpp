#include "setup/setup.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "platform/base/base.h"

namespace setup {
namespace {

// Wide enough for done × 100 and for sums of weights without overflow.
__extension__ typedef unsigned __int128 Wide;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr size_t kErrorChars = 160;
constexpr std::chrono::duration<double> kWindow{8.0};
constexpr double kEtaMinSpeed = 1024.0;

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return b > kMax - a ? kMax : a + b;
}

uint64_t clamp_to_u64(Wide v) {
  return v > kMax ? kMax : static_cast<uint64_t>(v);
}

// A non-negative double as an integer, truncated; out of range values are clamped.
uint64_t truncate_to_u64(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551616.0) return kMax;
  return static_cast<uint64_t>(v);
}

std::string reason_of(std::string_view id) {
  if (id == "chrome") return "Work Chrome, set up by your company";
  if (id == "node-runtime") return "Needed by browser profiles";
  if (id == "sync") return "Opens your work browser profiles and keeps them in sync";
  if (id == "monitor") return "Records your work time for attendance";
  return "Part of your work setup";
}

Item fresh(std::string_view id, uint64_t expect, std::string reason) {
  Item item;
  item.id = std::string(id);
  item.label = label_of(id);
  item.reason = std::move(reason);
  item.state = "waiting";
  item.expect = expect;
  return item;
}

// The first max_chars code points of valid UTF-8 text.
std::string first_chars(const std::string& text, size_t max_chars) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // A lead byte starts a character; continuation bytes (10xxxxxx) belong to the one before.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == max_chars) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

bool is_active(const std::string& state) {
  return state == "waiting" || state == "downloading" || state == "installing";
}

}  // namespace

uint64_t weight(const Item& item) {
  uint64_t w = item.total != 0 ? item.total : std::max(item.done, item.expect);
  return std::max<uint64_t>(w, 1);
}

Progress::Progress(Now now) : now_(now ? std::move(now) : Now(&Clock::now)) {}

void Progress::register_item(std::string_view id, uint64_t expect) {
  Item item = fresh(id, expect, reason_of(id));
  std::lock_guard lock(items_mu_);
  auto it = std::find_if(items_.begin(), items_.end(), [&](const Item& i) { return i.id == id; });
  if (it != items_.end()) {
    *it = std::move(item);
  } else {
    items_.push_back(std::move(item));
  }
}

void Progress::ensure(std::string_view id, uint64_t expect) {
  Item item = fresh(id, expect, reason_of(id));
  std::lock_guard lock(items_mu_);
  auto it = std::find_if(items_.begin(), items_.end(), [&](const Item& i) { return i.id == id; });
  if (it == items_.end()) items_.push_back(std::move(item));
}

void Progress::total(std::string_view id, uint64_t bytes) {
  std::lock_guard lock(items_mu_);
  for (Item& item : items_) {
    if (item.id == id) {
      item.total = bytes;
      return;
    }
  }
}

void Progress::add_bytes(std::string_view id, uint64_t n) {
  {
    std::lock_guard lock(items_mu_);
    for (Item& item : items_) {
      if (item.id == id) {
        item.done = saturating_add(item.done, n);
        // A download alone never shows 100: only the state "done" does.
        Wide pct = Wide{item.done} * 100 / weight(item);
        item.pct = static_cast<uint8_t>(std::min<Wide>(pct, 99));
        break;
      }
    }
  }
  const Clock::time_point now = now_();
  uint64_t seen;
  {
    std::lock_guard lock(bytes_mu_);
    bytes_seen_ = saturating_add(bytes_seen_, n);
    seen = bytes_seen_;
  }
  std::lock_guard lock(samples_mu_);
  samples_.push_back({now, seen});
  while (samples_.size() > 1 && now - samples_.front().at > kWindow) samples_.pop_front();
}

void Progress::reset_done(std::string_view id) {
  std::lock_guard lock(items_mu_);
  for (Item& item : items_) {
    if (item.id == id) {
      item.done = 0;
      item.pct = 0;
      return;
    }
  }
}

void Progress::state(std::string_view id, std::string_view word) {
  std::lock_guard lock(items_mu_);
  for (Item& item : items_) {
    if (item.id == id) {
      item.state = std::string(word);
      if (word == "done") {
        item.pct = 100;
        item.error.clear();
      }
      return;
    }
  }
}

void Progress::fail(std::string_view id, std::string_view message) {
  // Cut outside the lock; the text must stay valid UTF-8 for the page's JSON.
  std::string error = first_chars(base::utf8_lossy(message), kErrorChars);
  std::lock_guard lock(items_mu_);
  for (Item& item : items_) {
    if (item.id == id) {
      item.state = "failed";
      item.error = std::move(error);
      return;
    }
  }
}

std::vector<std::string> Progress::retry_failed() {
  std::vector<std::string> ids;
  std::lock_guard lock(items_mu_);
  for (Item& item : items_) {
    if (item.state == "failed") {
      ids.push_back(item.id);
      item = fresh(item.id, item.expect, "");
    }
  }
  return ids;
}

void Progress::remove(std::string_view id) {
  std::lock_guard lock(items_mu_);
  std::erase_if(items_, [&](const Item& i) { return i.id == id; });
}

ProgressView Progress::view() const {
  ProgressView view;
  {
    std::lock_guard lock(items_mu_);
    view.items = items_;
  }
  Wide sum = 0;
  Wide counted = 0;
  for (const Item& item : view.items) {
    view.active = view.active || is_active(item.state);
    view.failed = view.failed || item.state == "failed";
    const uint64_t w = weight(item);
    sum += w;
    counted += item.state == "done" ? w : std::min(item.done, w);
  }
  view.pct = static_cast<uint8_t>(std::min<Wide>(counted * 100 / std::max<Wide>(sum, 1), 100));
  const uint64_t remaining = counted > sum ? 0 : clamp_to_u64(sum - counted);

  std::optional<Sample> oldest, newest;
  {
    std::lock_guard lock(samples_mu_);
    if (!samples_.empty()) {
      oldest = samples_.front();
      newest = samples_.back();
    }
  }
  double speed = 0.0;
  if (oldest) {
    const double elapsed = std::chrono::duration<double>(newest->at - oldest->at).count();
    if (elapsed >= 1.0) speed = static_cast<double>(newest->bytes - oldest->bytes) / elapsed;
  }
  if (view.active && speed >= kEtaMinSpeed) {
    view.eta_secs = truncate_to_u64(std::ceil(static_cast<double>(remaining) / speed));
  }
  view.speed_bps = truncate_to_u64(speed);
  return view;
}

std::string label_of(std::string_view id) {
  if (id == "chrome") return "Google Chrome (managed)";
  if (id == "node-runtime") return "Plurio runtime";
  if (id == "sync") return "Plurio and Sync";
  if (id == "monitor") return "Monitor";
  return std::string(id);
}

std::optional<std::string> tray_line(const ProgressView& view) {
  if (view.failed && !view.active) return "Setup needs attention";
  if (!view.active) return std::nullopt;
  std::string suffix;
  if (view.eta_secs) {
    const uint64_t eta = *view.eta_secs;
    if (eta >= 60) {
      suffix = fmt::format(" \u00b7 about {} min left", eta / 60 + (eta % 60 != 0 ? 1 : 0));
    } else {
      suffix = " \u00b7 less than a minute left";
    }
  }
  return fmt::format("Setting up\u2026 {}%{}", view.pct, suffix);
}

nlohmann::ordered_json view_json(const ProgressView& view) {
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const Item& item : view.items) {
    nlohmann::ordered_json row;
    row["id"] = item.id;
    row["label"] = item.label;
    row["reason"] = item.reason;
    row["state"] = item.state;
    row["pct"] = item.pct;
    row["done"] = item.done;
    row["total"] = item.total;
    row["expect"] = item.expect;
    row["error"] = item.error;
    items.push_back(std::move(row));
  }
  nlohmann::ordered_json out;
  out["items"] = std::move(items);
  out["active"] = view.active;
  out["failed"] = view.failed;
  out["pct"] = view.pct;
  out["eta_secs"] = view.eta_secs ? nlohmann::ordered_json(*view.eta_secs) : nullptr;
  out["speed_bps"] = view.speed_bps;
  return out;
}

std::string view_text(const ProgressView& view) {
  // Producers' ids and texts are not checked on the way in; replacing keeps dump from throwing.
  return view_json(view).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string get_setup(const Progress& progress) {
  return view_text(progress.view());
}

}  // namespace setup
