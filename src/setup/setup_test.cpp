#include "setup/setup.h"

#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using setup::Clock;
using setup::Item;
using setup::Progress;
using setup::ProgressView;

constexpr uint64_t kMiB = 1024 * 1024;

// A monotonic clock that only moves when the test moves it.
struct FakeClock {
  std::shared_ptr<Clock::time_point> now = std::make_shared<Clock::time_point>();
  setup::Now fn() const {
    return [p = now] { return *p; };
  }
  void advance(std::chrono::duration<double> d) {
    *now += std::chrono::duration_cast<Clock::duration>(d);
  }
};

const Item& row(const ProgressView& v, size_t i) {
  return v.items.at(i);
}

TEST(SetupProgress, EmptyModel) {
  Progress p;
  ProgressView v = p.view();
  EXPECT_TRUE(v.items.empty());
  EXPECT_FALSE(v.active);
  EXPECT_FALSE(v.failed);
  EXPECT_EQ(v.pct, 0);
  EXPECT_FALSE(v.eta_secs.has_value());
  EXPECT_EQ(v.speed_bps, 0u);
  EXPECT_EQ(setup::get_setup(p),
            R"({"items":[],"active":false,"failed":false,"pct":0,"eta_secs":null,"speed_bps":0})");
  EXPECT_FALSE(setup::tray_line(v).has_value());
}

TEST(SetupProgress, LabelsAndReasons) {
  struct Case {
    std::string id, label, reason;
  };
  const std::vector<Case> cases = {
      {"chrome", "Google Chrome (managed)", "Work Chrome, set up by your company"},
      {"node-runtime", "Plurio runtime", "Needed by browser profiles"},
      {"sync", "Plurio and Sync", "Opens your work browser profiles and keeps them in sync"},
      {"monitor", "Monitor", "Records your work time for attendance"},
      {"Chrome", "Chrome", "Part of your work setup"},    // case-sensitive
      {"chrome ", "chrome ", "Part of your work setup"},  // whole text
      {"sync2", "sync2", "Part of your work setup"},
      {"", "", "Part of your work setup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(setup::label_of(c.id), c.label);
    Progress p;
    p.register_item(c.id, 5);
    ProgressView v = p.view();
    ASSERT_EQ(v.items.size(), 1u);
    EXPECT_EQ(row(v, 0), (Item{c.id, c.label, c.reason, "waiting", "", 0, 0, 5, 0}));
  }
}

TEST(SetupProgress, Weight) {
  struct Case {
    uint64_t total, done, expect, weight;
  };
  const std::vector<Case> cases = {
      {0, 0, 0, 1},          {0, 0, 1000, 1000},    {0, 1100, 1000, 1100},
      {2000, 0, 1000, 2000}, {500, 900, 1000, 500}, {0, 7, 0, 7},
  };
  for (const Case& c : cases) {
    Item item;
    item.total = c.total;
    item.done = c.done;
    item.expect = c.expect;
    EXPECT_EQ(setup::weight(item), c.weight) << c.total << " " << c.done << " " << c.expect;
  }
}

TEST(SetupProgress, DownloadNeverShowsHundredByItself) {
  Progress p;
  p.register_item("chrome", 1000);
  EXPECT_EQ(row(p.view(), 0).pct, 0);
  EXPECT_EQ(p.view().pct, 0);

  p.add_bytes("chrome", 500);
  ProgressView v = p.view();
  EXPECT_EQ(row(v, 0).pct, 50);
  EXPECT_EQ(v.pct, 50);

  p.add_bytes("chrome", 600);  // done 1,100 is past expect: the weight follows done
  v = p.view();
  EXPECT_EQ(row(v, 0).done, 1100u);
  EXPECT_EQ(setup::weight(row(v, 0)), 1100u);
  EXPECT_EQ(row(v, 0).pct, 99);
  EXPECT_EQ(v.pct, 100);
  EXPECT_TRUE(v.active);

  p.state("chrome", "done");
  v = p.view();
  EXPECT_EQ(row(v, 0).pct, 100);
  EXPECT_EQ(v.pct, 100);
  EXPECT_FALSE(v.active);
  EXPECT_FALSE(v.failed);
}

TEST(SetupProgress, TotalReplacesExpectAsWeight) {
  Progress p;
  p.register_item("sync", 1000);
  p.add_bytes("sync", 500);
  EXPECT_EQ(p.view().pct, 50);
  p.total("sync", 2000);
  ProgressView v = p.view();
  EXPECT_EQ(v.pct, 25);
  EXPECT_EQ(row(v, 0).total, 2000u);
  EXPECT_EQ(row(v, 0).pct, 50);  // the row's pct moves with the next bytes only
  p.add_bytes("sync", 100);
  EXPECT_EQ(row(p.view(), 0).pct, 30);
  // done past a given total: the row stays at 99, the overall share is capped at the weight.
  p.add_bytes("sync", 5000);
  v = p.view();
  EXPECT_EQ(row(v, 0).pct, 99);
  EXPECT_EQ(v.pct, 100);
}

TEST(SetupProgress, OverallPercentage) {
  struct Row {
    std::string id;
    uint64_t expect, total, done;
    std::string state;  // empty = leave "waiting"
  };
  struct Case {
    std::string name;
    std::vector<Row> rows;
    uint8_t pct;
    bool active, failed;
  };
  const std::vector<Case> cases = {
      {"empty row weighs 1 and counts 0", {{"a", 0, 0, 0, ""}}, 0, true, false},
      {"empty row counts 1 when done", {{"a", 0, 0, 0, "done"}}, 100, false, false},
      {"done empty row beside 99 bytes",
       {{"a", 0, 0, 0, "done"}, {"b", 99, 0, 0, ""}},
       1,
       true,
       false},
      {"failed row keeps its bytes", {{"a", 1000, 0, 300, "failed"}}, 30, false, true},
      {"failed beside done",
       {{"a", 1000, 0, 300, "failed"}, {"b", 1000, 0, 0, "done"}},
       65,
       false,
       true},
      {"done counts its whole weight",
       {{"a", 1000, 0, 10, "done"}, {"b", 1000, 0, 0, ""}},
       50,
       true,
       false},
      {"installing is active", {{"a", 1000, 0, 1000, "installing"}}, 100, true, false},
      {"downloading is active", {{"a", 1000, 0, 1, "downloading"}}, 0, true, false},
      {"truncated, not rounded", {{"a", 3, 0, 2, "downloading"}}, 66, true, false},
      {"unknown word is neither", {{"a", 10, 0, 5, "paused"}}, 50, false, false},
      {"done past total counts total",
       {{"a", 0, 100, 400, ""}, {"b", 300, 0, 0, ""}},
       25,
       true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Progress p;
    for (const Row& r : c.rows) {
      p.register_item(r.id, r.expect);
      if (r.total) p.total(r.id, r.total);
      if (r.done) p.add_bytes(r.id, r.done);
      if (r.state == "failed") {
        p.fail(r.id, "boom");
      } else if (!r.state.empty()) {
        p.state(r.id, r.state);
      }
    }
    ProgressView v = p.view();
    EXPECT_EQ(v.pct, c.pct);
    EXPECT_EQ(v.active, c.active);
    EXPECT_EQ(v.failed, c.failed);
  }
}

TEST(SetupProgress, HugeSizesDoNotOverflow) {
  // done x 100 and the sum of the three weights are both past 64 bits.
  Progress p;
  const uint64_t big = 6'000'000'000'000'000'000u;
  p.register_item("a", big);
  p.register_item("b", big);
  p.register_item("c", big);
  p.add_bytes("a", big / 2);
  ProgressView v = p.view();
  EXPECT_EQ(row(v, 0).pct, 50);
  EXPECT_EQ(v.pct, 16);
  p.add_bytes("a", std::numeric_limits<uint64_t>::max());  // saturates
  v = p.view();
  EXPECT_EQ(row(v, 0).done, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(row(v, 0).pct, 99);
  EXPECT_EQ(v.pct, 60);  // weight of a follows done
}

TEST(SetupProgress, SpeedAndEta) {
  struct Case {
    std::string name;
    double gap_secs;    // between the first and the second sample
    uint64_t bytes;     // added by the second sample
    uint64_t expect;    // of the one row
    std::string state;  // of the row at the end
    uint64_t speed_bps;
    std::optional<uint64_t> eta;
  };
  const std::vector<Case> cases = {
      {"half a second is too short", 0.5, 10 * kMiB, 30 * kMiB, "downloading", 0, std::nullopt},
      {"just under a second", 0.999, 10 * kMiB, 30 * kMiB, "downloading", 0, std::nullopt},
      {"10 MiB over 2 s, 20 MiB left", 2.0, 10 * kMiB, 30 * kMiB, "downloading", 5 * kMiB, 4},
      {"exactly one second", 1.0, 4096, 8192, "downloading", 4096, 1},
      {"1,023 bytes/s gives no eta", 2.0, 2046, 100000, "downloading", 1023, std::nullopt},
      {"1,024 bytes/s gives an eta", 2.0, 2048, 100000, "downloading", 1024, 96},
      {"eta rounds up", 1.0, 1024, 1024 + 1025, "downloading", 1024, 2},
      {"nothing left", 1.0, 4096, 4096, "installing", 4096, 0},
      {"fractional speed is truncated", 3.0, 10000, 25000, "downloading", 3333, 5},
      {"nothing active, no eta", 2.0, 10 * kMiB, 30 * kMiB, "failed", 5 * kMiB, std::nullopt},
      {"all done, no eta", 2.0, 10 * kMiB, 30 * kMiB, "done", 5 * kMiB, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Progress p(clock.fn());
    p.register_item("x", c.expect);
    p.add_bytes("x", 0);
    clock.advance(std::chrono::duration<double>(c.gap_secs));
    p.add_bytes("x", c.bytes);
    if (c.state == "failed") {
      p.fail("x", "lost");
    } else {
      p.state("x", c.state);
    }
    ProgressView v = p.view();
    EXPECT_EQ(v.speed_bps, c.speed_bps);
    EXPECT_EQ(v.eta_secs, c.eta);
  }
}

TEST(SetupProgress, SpeedWindowKeepsEightSeconds) {
  FakeClock clock;
  Progress p(clock.fn());
  p.register_item("x", 1000000);
  p.add_bytes("x", 0);  // t = 0, cumulative 0
  clock.advance(4s);
  p.add_bytes("x", 1000);  // t = 4, cumulative 1,000
  clock.advance(4s);
  p.add_bytes("x", 7000);                // t = 8: the first sample is exactly 8 s old and stays
  EXPECT_EQ(p.view().speed_bps, 1000u);  // 8,000 over 8 s (7,000 over 4 s had it gone)
  clock.advance(1s);
  p.add_bytes("x", 6000);                // t = 9: the first sample goes, the one at t = 4 stays
  EXPECT_EQ(p.view().speed_bps, 2600u);  // 13,000 over 5 s (14,000 over 9 s had it stayed)
  clock.advance(100s);
  EXPECT_EQ(p.view().speed_bps, 2600u);  // only new bytes trim the window
  p.add_bytes("x", 5000);                // every older sample is past 8 s; the newest alone stays
  ProgressView v = p.view();
  EXPECT_EQ(v.speed_bps, 0u);
  EXPECT_FALSE(v.eta_secs.has_value());
  clock.advance(2s);
  p.add_bytes("x", 4096);
  EXPECT_EQ(p.view().speed_bps, 2048u);  // the lone sample was kept as the window's start
}

TEST(SetupProgress, BytesOfUnknownIdsCountForSpeedOnly) {
  FakeClock clock;
  Progress p(clock.fn());
  p.register_item("chrome", 10 * kMiB);
  p.add_bytes("nobody", 0);
  clock.advance(2s);
  p.add_bytes("nobody", 4 * kMiB);
  ProgressView v = p.view();
  EXPECT_EQ(v.speed_bps, 2 * kMiB);
  EXPECT_EQ(v.eta_secs, 5u);  // all 10 MiB of chrome still left
  EXPECT_EQ(row(v, 0).done, 0u);
  EXPECT_EQ(v.items.size(), 1u);
}

TEST(SetupProgress, UnknownIdChangesNoRow) {
  struct Case {
    std::string name;
    std::function<void(Progress&)> op;
  };
  const std::vector<Case> cases = {
      {"total", [](Progress& p) { p.total("Chrome", 9); }},
      {"add_bytes", [](Progress& p) { p.add_bytes("chrome2", 9); }},
      {"reset_done", [](Progress& p) { p.reset_done("chrom"); }},
      {"state", [](Progress& p) { p.state("", "done"); }},
      {"fail", [](Progress& p) { p.fail("sync", "no"); }},
      {"remove", [](Progress& p) { p.remove("CHROME"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Progress p;
    p.register_item("chrome", 100);
    p.add_bytes("chrome", 40);
    const std::vector<Item> before = p.view().items;
    c.op(p);
    EXPECT_EQ(p.view().items, before);
  }
}

TEST(SetupProgress, RegisterReplacesInPlace) {
  Progress p;
  p.register_item("sync", 100);
  p.register_item("chrome", 200);
  p.register_item("monitor", 300);
  p.total("chrome", 250);
  p.add_bytes("chrome", 120);
  p.fail("chrome", "network down");
  p.register_item("chrome", 400);
  ProgressView v = p.view();
  ASSERT_EQ(v.items.size(), 3u);
  EXPECT_EQ(row(v, 0).id, "sync");
  EXPECT_EQ(row(v, 1), (Item{"chrome", "Google Chrome (managed)",
                             "Work Chrome, set up by your company", "waiting", "", 0, 0, 400, 0}));
  EXPECT_EQ(row(v, 2).id, "monitor");
}

TEST(SetupProgress, EnsureLeavesExistingRowAlone) {
  Progress p;
  p.ensure("sync", 100);
  p.add_bytes("sync", 30);
  p.state("sync", "downloading");
  p.ensure("sync", 999);
  p.ensure("monitor", 50);
  ProgressView v = p.view();
  ASSERT_EQ(v.items.size(), 2u);
  EXPECT_EQ(row(v, 0), (Item{"sync", "Plurio and Sync",
                             "Opens your work browser profiles and keeps them in sync",
                             "downloading", "", 30, 0, 100, 30}));
  EXPECT_EQ(row(v, 1).id, "monitor");
  EXPECT_EQ(row(v, 1).expect, 50u);
  EXPECT_EQ(row(v, 1).state, "waiting");
}

TEST(SetupProgress, StateWords) {
  Progress p;
  p.register_item("x", 1000);
  p.add_bytes("x", 400);
  p.fail("x", "broken");
  p.state("x", "downloading");  // only "done" clears the error
  Item it = row(p.view(), 0);
  EXPECT_EQ(it.state, "downloading");
  EXPECT_EQ(it.error, "broken");
  EXPECT_EQ(it.pct, 40);
  p.state("x", "done");
  it = row(p.view(), 0);
  EXPECT_EQ(it.state, "done");
  EXPECT_EQ(it.error, "");
  EXPECT_EQ(it.pct, 100);
  EXPECT_EQ(it.done, 400u);
}

TEST(SetupProgress, ResetDoneKeepsStateAndSizes) {
  Progress p;
  p.register_item("x", 1000);
  p.total("x", 1200);
  p.state("x", "downloading");
  p.add_bytes("x", 600);
  p.reset_done("x");
  EXPECT_EQ(row(p.view(), 0),
            (Item{"x", "x", "Part of your work setup", "downloading", "", 0, 1200, 1000, 0}));
  EXPECT_EQ(p.view().pct, 0);
}

TEST(SetupProgress, FailKeepsProgressAndCutsTheMessage) {
  struct Case {
    std::string name;
    std::string message;
    std::string error;
  };
  std::string e_acute = "\xc3\xa9";
  std::string euro = "\xe2\x82\xac";
  std::string face = "\xf0\x9f\x98\x80";
  auto times = [](const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::vector<Case> cases = {
      {"short", "No connection.", "No connection."},
      {"empty", "", ""},
      {"exactly 160", std::string(160, 'a'), std::string(160, 'a')},
      {"200 ASCII", std::string(200, 'b'), std::string(160, 'b')},
      {"200 two-byte", times(e_acute, 200), times(e_acute, 160)},
      {"mixed widths", "a" + times(euro, 158) + face + face + "z", "a" + times(euro, 158) + face},
      {"invalid bytes become U+FFFD", "bad \xff byte", "bad \xef\xbf\xbd byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Progress p;
    p.register_item("chrome", 1000);
    p.total("chrome", 1000);
    p.add_bytes("chrome", 300);
    p.fail("chrome", c.message);
    Item it = row(p.view(), 0);
    EXPECT_EQ(it.state, "failed");
    EXPECT_EQ(it.error, c.error);
    EXPECT_EQ(it.done, 300u);
    EXPECT_EQ(it.total, 1000u);
    EXPECT_EQ(it.pct, 30);
  }
}

TEST(SetupProgress, RetryFailed) {
  Progress p;
  p.register_item("chrome", 100);
  p.register_item("monitor", 200);
  p.register_item("sync", 300);
  p.register_item("extra", 400);
  p.total("sync", 350);
  p.add_bytes("sync", 50);
  p.fail("sync", "checksum");
  p.state("monitor", "done");
  p.fail("chrome", "offline");
  EXPECT_EQ(p.retry_failed(), (std::vector<std::string>{"chrome", "sync"}));
  ProgressView v = p.view();
  EXPECT_EQ(row(v, 0),
            (Item{"chrome", "Google Chrome (managed)", "", "waiting", "", 0, 0, 100, 0}));
  EXPECT_EQ(row(v, 1).state, "done");
  EXPECT_EQ(row(v, 2), (Item{"sync", "Plurio and Sync", "", "waiting", "", 0, 0, 300, 0}));
  EXPECT_EQ(row(v, 3).reason, "Part of your work setup");
  EXPECT_TRUE(v.active);
  EXPECT_FALSE(v.failed);
  EXPECT_TRUE(p.retry_failed().empty());  // a second retry finds nothing
}

TEST(SetupProgress, RemoveDropsTheRow) {
  Progress p;
  p.register_item("a", 1);
  p.register_item("b", 2);
  p.register_item("c", 3);
  p.remove("b");
  ProgressView v = p.view();
  ASSERT_EQ(v.items.size(), 2u);
  EXPECT_EQ(row(v, 0).id, "a");
  EXPECT_EQ(row(v, 1).id, "c");
}

TEST(SetupProgress, TrayLine) {
  struct Case {
    std::string name;
    bool active, failed;
    uint8_t pct;
    std::optional<uint64_t> eta;
    std::optional<std::string> line;
  };
  const std::vector<Case> cases = {
      {"failed, nothing active", false, true, 80, std::nullopt, "Setup needs attention"},
      {"failed with an eta left over", false, true, 80, 600, "Setup needs attention"},
      {"failed while active", true, true, 42, std::nullopt, "Setting up\u2026 42%"},
      {"59 s", true, false, 42, 59, "Setting up\u2026 42% \u00b7 less than a minute left"},
      {"0 s", true, false, 99, 0, "Setting up\u2026 99% \u00b7 less than a minute left"},
      {"60 s", true, false, 42, 60, "Setting up\u2026 42% \u00b7 about 1 min left"},
      {"61 s", true, false, 42, 61, "Setting up\u2026 42% \u00b7 about 2 min left"},
      {"120 s", true, false, 5, 120, "Setting up\u2026 5% \u00b7 about 2 min left"},
      {"no eta", true, false, 0, std::nullopt, "Setting up\u2026 0%"},
      {"neither", false, false, 100, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgressView v;
    v.active = c.active;
    v.failed = c.failed;
    v.pct = c.pct;
    v.eta_secs = c.eta;
    EXPECT_EQ(setup::tray_line(v), c.line);
  }
  // The exact bytes: U+2026 is E2 80 A6, U+00B7 is C2 B7.
  ProgressView v;
  v.active = true;
  v.pct = 7;
  v.eta_secs = 1;
  EXPECT_EQ(*setup::tray_line(v), "Setting up\xe2\x80\xa6 7% \xc2\xb7 less than a minute left");
}

TEST(SetupProgress, TrayLineFromModel) {
  Progress p;
  p.register_item("chrome", 100);
  p.register_item("sync", 100);
  p.state("chrome", "done");
  p.fail("sync", "x");
  EXPECT_EQ(setup::tray_line(p.view()), "Setup needs attention");  // one done, one failed
  p.state("sync", "done");
  EXPECT_EQ(setup::tray_line(p.view()), std::nullopt);
}

TEST(SetupProgress, JsonKeyOrder) {
  FakeClock clock;
  Progress p(clock.fn());
  p.register_item("chrome", 30 * kMiB);
  p.state("chrome", "downloading");
  p.add_bytes("chrome", 0);
  clock.advance(2s);
  p.add_bytes("chrome", 10 * kMiB);
  p.register_item("odd\"id", 0);
  p.fail("odd\"id", "line\nbreak");  // weighs 1: 20 MiB and 1 byte are left, so 5 s
  EXPECT_EQ(setup::get_setup(p),
            R"j({"items":[{"id":"chrome","label":"Google Chrome (managed)",)j"
            R"j("reason":"Work Chrome, set up by your company","state":"downloading","pct":33,)j"
            R"j("done":10485760,"total":0,"expect":31457280,"error":""},)j"
            R"j({"id":"odd\"id","label":"odd\"id","reason":"Part of your work setup",)j"
            R"j("state":"failed","pct":0,"done":0,"total":0,"expect":0,"error":"line\nbreak"}],)j"
            R"j("active":true,"failed":true,"pct":33,"eta_secs":5,"speed_bps":5242880})j");
  EXPECT_EQ(setup::view_json(p.view()).dump(), setup::get_setup(p));
}

TEST(SetupProgress, JsonNeverThrowsOnBadText) {
  Progress p;
  p.register_item("bad\xff", 1);
  std::string text;
  ASSERT_NO_THROW(text = setup::get_setup(p));
  EXPECT_NE(text.find("bad\xef\xbf\xbd"), std::string::npos);
}

TEST(SetupProgress, ConcurrentProducersAndReaders) {
  Progress p;
  constexpr int kThreads = 4, kCalls = 2000;
  for (int t = 0; t < kThreads; ++t) p.register_item("m" + std::to_string(t), kCalls);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&p, t] {
      for (int i = 0; i < kCalls; ++i) p.add_bytes("m" + std::to_string(t), 1);
    });
  }
  std::thread reader([&p] {
    for (int i = 0; i < 500; ++i) {
      ProgressView v = p.view();
      ASSERT_LE(v.pct, 100);
      (void)setup::tray_line(v);
    }
  });
  for (auto& th : threads) th.join();
  reader.join();
  ProgressView v = p.view();
  for (const Item& it : v.items) {
    EXPECT_EQ(it.done, static_cast<uint64_t>(kCalls));
    EXPECT_EQ(it.pct, 99);
  }
  EXPECT_EQ(v.pct, 100);
}

}  // namespace
