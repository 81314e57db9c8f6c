// Attendance in virtual time: the record and its file, the idle probe, the loop's rule step by
// step, the sender and the check-outs, with the test hub's record of what reached it.
#include "attendance/attendance.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakehub/fakehub.h"
#include "hub/device.h"
#include "platform/testhooks.h"
#include "signin/signin.h"
#include "store/store.h"

namespace {

using namespace std::chrono_literals;
using attendance::Att;
using attendance::Event;
using attendance::State;
using nlohmann::json;

constexpr int64_t T0 = 1750000000;
const std::string kAttPath = "/os/api/agent/attendance";
const std::string kMonitorPath = "/os/api/monitor/events";

Event in(int64_t at) {
  return {"check_in", at};
}
Event out(int64_t at) {
  return {"check_out", at};
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class Attendance : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "attendance-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    setenv("KOR_STORE_FILE", (dir_ / "store").c_str(), 1);
    setenv("KOR_DATA_DIR", (dir_ / "data").c_str(), 1);
    setenv("KOR_TEST_CLOCK", (dir_ / "clock").c_str(), 1);
    set_now(T0);
    hub::forget_device();
    signin::ON_SIGNED_OUT.set(std::nullopt);
  }
  void TearDown() override {
    hub::forget_device();
    unsetenv("KOR_TEST_CA");
    unsetenv("KOR_TEST_RESOLVE");
    book_.reset();
    ctl_.reset();
    hub_.reset();
    std::filesystem::remove_all(dir_);
  }

  void set_now(int64_t t) {
    now_ = t;
    std::ofstream(dir_ / "clock", std::ios::trunc) << t;
  }

  // The test hub with the device registered there and stored here; attendance events, monitor
  // events and the end of browser sessions answer 200 unless a test scripts otherwise.
  bool start_hub() {
    if (!testhooks::enabled()) return false;
    hub_ = std::make_unique<fakehub::Hub>();
    if (!hub_->start()) return false;
    hub_->set_clock([this] { return now_.load(); });
    setenv("KOR_TEST_CA", hub_->ca_path().c_str(), 1);
    setenv("KOR_TEST_RESOLVE", hub_->pin().c_str(), 1);
    auto key = hub_->add_new_device("dev-1");
    hub::Device d{"dev-1", hub_->origin(), "acme", "Ana", key.seed};
    if (!hub::put_device(d)) return false;
    hub_->on("POST", kAttPath, fakehub::Reply::json(200, {{"ok", true}}));
    hub_->on("POST", kMonitorPath, fakehub::Reply::json(202, nullptr));
    hub_->on("POST", "/os/api/agent/session/end", fakehub::Reply::json(200, {{"ok", true}}));
    return true;
  }

  // A controller in the given mode and phase, holding a session.
  std::shared_ptr<signin::Ctl> make_ctl(std::string mode = "auto",
                                        std::string phase = "signed_in") {
    settings::Settings cfg;
    cfg.shell = true;
    ctl_ = std::make_shared<signin::Ctl>(signin::Hooks{}, cfg,
                                         signin::Session{"tok-attendance", "", "Ana"}, "0.2.17",
                                         phase, std::move(mode));
    return ctl_;
  }

  std::shared_ptr<attendance::Book> make_book() {
    book_ = std::make_shared<attendance::Book>(attendance::file());
    return book_;
  }

  // One loop step with this idle time; counts the probe's calls.
  void step(std::optional<uint64_t> idle) {
    auto probe = [this, idle]() -> std::optional<uint64_t> {
      ++probes_;
      return idle;
    };
    rt::block_on(attendance::loop_step(*book_, *ctl_, probe));
  }

  // The attendance events that reached the hub, as their bodies.
  std::vector<json> hub_events() const {
    std::vector<json> got;
    for (const auto& r : hub_->records("POST", kAttPath)) got.push_back(json::parse(r.body));
    return got;
  }
  static std::vector<json> bodies(const std::vector<Event>& events) {
    std::vector<json> out;
    for (const auto& e : events) out.push_back(attendance::event_body(e));
    return out;
  }
  size_t monitor_events() const { return hub_->records("POST", kMonitorPath).size(); }

  std::filesystem::path dir_;
  std::atomic<int64_t> now_{T0};
  std::atomic<int> probes_{0};
  std::unique_ptr<fakehub::Hub> hub_;
  std::shared_ptr<signin::Ctl> ctl_;
  std::shared_ptr<attendance::Book> book_;
};

#define NEED_HUB()                                                                  \
  do {                                                                              \
    if (!start_hub()) GTEST_SKIP() << "needs the development test seams and a hub"; \
  } while (0)

// ---- The record and its file -------------------------------------------------------------------

TEST(AttFile, TextIsExact) {
  EXPECT_EQ(attendance::text({State::In, 5, 7}), R"({"state":"In","last_active":5,"last_step":7})");
  EXPECT_EQ(attendance::text({State::In, 5, 7}).size(), 44u);
  EXPECT_EQ(attendance::text({}), R"({"state":"Out","last_active":0,"last_step":0})");
  EXPECT_EQ(attendance::text({State::Out, UINT64_MAX, 1}),
            R"({"state":"Out","last_active":18446744073709551615,"last_step":1})");
}

TEST(AttFile, ReadingTable) {
  const Att def{};
  struct Case {
    std::string text;
    Att att;
  } cases[] = {
      {R"({"state":"In","last_active":5,"last_step":7})", {State::In, 5, 7}},
      {R"(["Out",1,2])", {State::Out, 1, 2}},
      {R"(["In",1,2])", {State::In, 1, 2}},
      {R"({"last_step":7,"state":"In","last_active":5})", {State::In, 5, 7}},
      {" \n{ \"state\" : \"In\" , \"last_active\" : 5 , \"last_step\" : 7 }\n\t ",
       {State::In, 5, 7}},
      {R"({"state":"In","last_active":5,"last_step":7,"extra":{"a":[1]}})", {State::In, 5, 7}},
      {R"({"state":{"In":null},"last_active":5,"last_step":7})", {State::In, 5, 7}},
      {R"([{"Out":null},3,4])", {State::Out, 3, 4}},
      {R"({"state":"Out","last_active":18446744073709551615,"last_step":0})",
       {State::Out, UINT64_MAX, 0}},
      // Everything else is the default record.
      {R"({"state":"In"})", def},
      {R"({"state":"Away","last_active":5,"last_step":7})", def},
      {R"({"state":"in","last_active":5,"last_step":7})", def},
      {R"({"state":{"In":1},"last_active":5,"last_step":7})", def},
      {R"({"state":{"In":null,"Out":null},"last_active":5,"last_step":7})", def},
      {R"({"state":{},"last_active":5,"last_step":7})", def},
      {R"({"state":1,"last_active":5,"last_step":7})", def},
      {R"({"state":"In","last_active":5,"last_step":7,"state":"Out"})", def},
      {R"({"state":"In","last_active":-5,"last_step":7})", def},
      {R"({"state":"In","last_active":5.0,"last_step":7})", def},
      {R"({"state":"In","last_active":"5","last_step":7})", def},
      {R"({"state":"In","last_active":18446744073709551616,"last_step":7})", def},
      {R"({"state":"In","last_active":5,"last_step":null})", def},
      {R"({"state":"In","last_active":5,"last_step":7} x)", def},
      {R"({"state":"In","last_active":5,"last_step":7}{})", def},
      {R"(["In",1])", def},
      {R"(["In",1,2,3])", def},
      {R"("In")", def},
      {"", def},
      {"not json", def},
      {"{\"state\":\"In\xff\",\"last_active\":5,\"last_step\":7}", def},
  };
  for (const auto& c : cases) {
    auto parsed = attendance::parse(c.text);
    EXPECT_EQ(parsed.value_or(def), c.att) << c.text;
    if (c.att != def) {
      EXPECT_TRUE(parsed) << c.text;
    }
  }
  EXPECT_NE(attendance::parse(R"({"state":"Away","last_active":5,"last_step":7})")
                .error()
                .find("expected `Out` or `In`"),
            std::string::npos);
}

TEST_F(Attendance, FileLivesInTheDataFolderAndRoundTrips) {
  EXPECT_EQ(attendance::file(), dir_ / "data" / "attendance.json");
  EXPECT_EQ(attendance::load(), Att{});  // missing file and folder
  attendance::save({State::In, 5, 7});   // makes the folder
  EXPECT_EQ(read_text(attendance::file()), R"({"state":"In","last_active":5,"last_step":7})");
  EXPECT_EQ(attendance::load(), (Att{State::In, 5, 7}));
  attendance::save({State::Out, 1, 2});
  EXPECT_EQ(read_text(attendance::file()), R"({"state":"Out","last_active":1,"last_step":2})");
  // Nothing but the file itself is left in the folder.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir_ / "data")) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
  std::ofstream(attendance::file(), std::ios::trunc) << R"({"state":"In","last_active":5})";
  EXPECT_EQ(attendance::load(), Att{});
}

TEST_F(Attendance, AFailedWriteIsDropped) {
  // The data folder's place is taken by a file: nothing can be written, nothing is reported.
  std::ofstream(dir_ / "data") << "x";
  attendance::save({State::In, 5, 7});
  EXPECT_EQ(attendance::load(), Att{});
}

TEST(AttendanceDeath, TheFileIsNeverWrittenOnAnIoThread) {
  // The loop, the sends and the check-outs all run on the io threads and write the file through
  // this call, so each of their tests ends here if a write comes back onto those threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto path = std::filesystem::temp_directory_path() /
                    ("attendance-io-" + std::to_string(::getpid())) / "attendance.json";
  EXPECT_DEATH(rt::block_on([](std::filesystem::path p) -> rt::Task<void> {
                 attendance::save(p, {State::In, 5, 7});
                 co_return;
               }(path)),
               "fatal: attendance: the record's file written on an io thread");
  EXPECT_FALSE(std::filesystem::exists(path.parent_path()));
}

// ---- Idle time ---------------------------------------------------------------------------------

TEST(IdleTime, FromIoregTable) {
  struct Case {
    std::string out;
    std::optional<uint64_t> secs;
  } cases[] = {
      {"+-o IOHIDSystem\n    |   \"HIDIdleTime\" = 1500000000000\n", 1500},
      {"    |   \"HIDIdleTime\" = 999999999", 0},
      {"\"HIDIdleTime\" = 1000000000", 1},
      {"\"HIDIdleTime\" = +5000000000", 5},
      {"\"HIDIdleTime\" =   7000000000  \r", 7},
      {"\"HIDIdleTime\" = 18446744073709551615", 18446744073},
      {"a = b \"HIDIdleTime\" = x = 2000000000", 2},
      // The first such line decides, even when it does not parse.
      {"\"HIDIdleTime\"\n\"HIDIdleTime\" = 5000000000", std::nullopt},
      {"\"HIDIdleTime\" = junk\n\"HIDIdleTime\" = 5000000000", std::nullopt},
      {"\"HIDIdleTimeDelta\" = 3000000000\n\"HIDIdleTime\" = 5000000000", 3},
      {"\"HIDIdleTime\" = ", std::nullopt},
      {"\"HIDIdleTime\" = +", std::nullopt},
      {"\"HIDIdleTime\" = -5", std::nullopt},
      {"\"HIDIdleTime\" = ++5", std::nullopt},
      {"\"HIDIdleTime\" = 5 000", std::nullopt},
      {"\"HIDIdleTime\" = 0x10", std::nullopt},
      {"\"HIDIdleTime\" = 18446744073709551616", std::nullopt},
      {"\"HIDIdle\" = 5000000000", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(attendance::idle_from_ioreg(c.out), c.secs) << c.out;
}

TEST_F(Attendance, IdleSecsRunsIoregByName) {
  std::string path = getenv("PATH") ? getenv("PATH") : "";
  auto bin = dir_ / "bin";
  std::filesystem::create_directories(bin);
  auto tool = [&](const std::string& body) {
    std::ofstream(bin / "ioreg", std::ios::trunc) << "#!/bin/sh\n" << body;
    chmod((bin / "ioreg").c_str(), 0755);
  };
  setenv("PATH", bin.c_str(), 1);
  EXPECT_EQ(attendance::idle_secs(), std::nullopt);  // no ioreg here
  tool(
      "[ \"$*\" = \"-c IOHIDSystem -d 4\" ] || exit 3\n"
      "echo '+-o IOHIDSystem'\necho '  |   \"HIDIdleTime\" = 42000000001'\n");
  EXPECT_EQ(attendance::idle_secs(), 42u);
  tool("echo '\"HIDIdleTime\" = 42000000001'\nexit 1\n");
  EXPECT_EQ(attendance::idle_secs(), std::nullopt);
  tool("echo 'nothing of the kind'\n");
  EXPECT_EQ(attendance::idle_secs(), std::nullopt);
  setenv("PATH", path.c_str(), 1);
}

// ---- The loop's rule, step by step -------------------------------------------------------------

TEST_F(Attendance, LoopStepStateTable) {
  NEED_HUB();
  const uint64_t now = T0;
  struct Case {
    std::string name;
    Att before;
    uint64_t idle;
    Att after;
    std::vector<Event> sent;
  } cases[] = {
      {"out, active", {State::Out, 0, 0}, 10, {State::In, now - 10, now}, {in(now - 10)}},
      {"out, idle 899",
       {State::Out, 3, now - 30},
       899,
       {State::In, now - 899, now},
       {in(now - 899)}},
      {"out, idle 900", {State::Out, 3, now - 30}, 900, {State::Out, 3, now}, {}},
      {"out, long gap", {State::Out, 3, now - 5000}, 5, {State::In, now - 5, now}, {in(now - 5)}},
      {"in, active", {State::In, now - 100, now - 30}, 5, {State::In, now - 5, now}, {}},
      {"in, idle 899", {State::In, now - 2000, now - 30}, 899, {State::In, now - 899, now}, {}},
      {"in, idle 900",
       {State::In, now - 2000, now - 30},
       900,
       {State::Out, now - 2000, now},
       {out(now - 900)}},
      {"in, idle 900, later activity known",
       {State::In, now - 100, now - 30},
       900,
       {State::Out, now - 100, now},
       {out(now - 100)}},
      {"in, gap 600", {State::In, now - 700, now - 600}, 5, {State::In, now - 5, now}, {}},
      {"in, gap 601",
       {State::In, now - 700, now - 601},
       5,
       {State::In, now - 5, now},
       {out(now - 700), in(now - 5)}},
      {"in, gap 601, idle 899",
       {State::In, now - 700, now - 601},
       899,
       {State::In, now - 899, now},
       {out(now - 700), in(now - 899)}},
      {"in, gap 601, idle 900",
       {State::In, now - 700, now - 601},
       900,
       {State::Out, now - 700, now},
       {out(now - 700)}},
      {"in, never stepped", {State::In, now - 7000, 0}, 5, {State::In, now - 5, now}, {}},
      {"in, never stepped, idle 900",
       {State::In, now - 7000, 0},
       900,
       {State::Out, now - 7000, now},
       {out(now - 900)}},
      {"in, clock went back", {State::In, now - 10, now + 5000}, 5, {State::In, now - 5, now}, {}},
  };
  for (const auto& c : cases) {
    hub_->clear_records();
    attendance::save(c.before);
    make_ctl();
    make_book();
    step(c.idle);
    EXPECT_EQ(attendance::load(), c.after) << c.name;
    EXPECT_EQ(book_->record(), c.after) << c.name;
    EXPECT_TRUE(book_->queued().empty()) << c.name;
    EXPECT_EQ(hub_events(), bodies(c.sent)) << c.name;
  }
}

TEST(AttRule, ActiveIsNeverBelowZero) {
  auto d = attendance::decide({State::Out, 0, 0}, 500, 100);
  EXPECT_EQ(d.att, (Att{State::In, 0, 100}));
  EXPECT_EQ(d.events, (std::vector<Event>{in(0)}));
}

TEST_F(Attendance, StepsOnlyInAutoModeWhileSignedIn) {
  NEED_HUB();
  // One event waits in the queue: the hub could not be reached when it was made.
  make_ctl();
  make_book();
  hub_->once("POST", kAttPath, fakehub::Reply{.drop = true});
  step(10);
  ASSERT_EQ(book_->queued(), (std::vector<Event>{in(T0 - 10)}));
  const std::string file_before = read_text(attendance::file());
  probes_ = 0;
  hub_->clear_records();
  struct Case {
    std::string mode, phase;
  } cases[] = {{"qr", "signed_in"}, {"none", "signed_in"},    {"auto", "signed_out"},
               {"auto", "qr"},      {"auto", "monitor_down"}, {"Auto", "signed_in"},
               {"auto", "offline"}};
  for (const auto& c : cases) {
    make_ctl(c.mode, c.phase);
    set_now(now_ + 30);
    step(5);
    EXPECT_EQ(probes_, 0) << c.mode << " " << c.phase;
  }
  EXPECT_TRUE(hub_->records().empty());
  EXPECT_EQ(read_text(attendance::file()), file_before);
  EXPECT_EQ(book_->queued().size(), 1u);
  // Back in mode "auto" and signed in, the waiting event goes first.
  make_ctl();
  set_now(T0 + 60);
  step(5);
  EXPECT_EQ(probes_, 1);
  EXPECT_EQ(hub_events(), bodies({in(T0 - 10)}));
  EXPECT_TRUE(book_->queued().empty());
}

TEST_F(Attendance, AFailingProbeChangesNothingButQueuedEventsStillGo) {
  NEED_HUB();
  make_ctl();
  make_book();
  hub_->once("POST", kAttPath, fakehub::Reply{.drop = true});
  step(10);
  ASSERT_EQ(book_->queued().size(), 1u);
  const std::string file_before = read_text(attendance::file());
  set_now(T0 + 30);
  step(std::nullopt);
  EXPECT_EQ(read_text(attendance::file()), R"({"state":"In","last_active":)" +
                                               std::to_string(T0 - 10) + R"(,"last_step":)" +
                                               std::to_string(T0) + "}");
  EXPECT_NE(file_before, read_text(attendance::file()));  // the send moved the told state
  EXPECT_EQ(book_->record(), (Att{State::In, uint64_t(T0 - 10), uint64_t(T0)}));
  EXPECT_TRUE(book_->queued().empty());
  EXPECT_EQ(hub_events().size(), 2u);  // the dropped attempt and the one that went through

  // A probe that throws counts as a failing one.
  set_now(T0 + 60);
  testing::internal::CaptureStderr();
  rt::block_on(attendance::loop_step(
      *book_, *ctl_, []() -> std::optional<uint64_t> { throw std::runtime_error("no tool"); }));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("no tool"), std::string::npos);
  EXPECT_EQ(book_->record(), (Att{State::In, uint64_t(T0 - 10), uint64_t(T0)}));
}

TEST_F(Attendance, ADayInVirtualTime) {
  NEED_HUB();
  make_ctl();
  make_book();
  int64_t t = T0;
  struct Step {
    int64_t advance;
    uint64_t idle;
  } day[] = {
      {30, 3},     // T0+30: arrives, check-in at T0+27
      {30, 10},    // T0+60: works, last seen at T0+50
      {30, 40},    // T0+90
      {300, 340},  // T0+390: reading, steps now and then
      {300, 640},  // T0+690
      {259, 899},  // T0+949: still present
      {1, 900},    // T0+950: gone, check-out at the last activity seen (T0+50)
      {30, 930},   // T0+980: still gone
      {30, 2},     // T0+1010: back, check-in at T0+1008
      {3600, 1},   // T0+4610: the lid was shut for an hour: out at T0+1008, in at T0+4609
  };
  for (const auto& s : day) {
    t += s.advance;
    set_now(t);
    step(s.idle);
  }
  EXPECT_EQ(hub_events(),
            bodies({in(T0 + 27), out(T0 + 50), in(T0 + 1008), out(T0 + 1008), in(T0 + 4609)}));
  EXPECT_EQ(attendance::load(), (Att{State::In, uint64_t(T0 + 4609), uint64_t(T0 + 4610)}));
}

// ---- Sending -----------------------------------------------------------------------------------

TEST(AttBody, WireForm) {
  EXPECT_EQ(attendance::event_body(in(1714979289)).dump(),
            R"({"at":"2024-05-06T07:08:09Z","kind":"in"})");
  EXPECT_EQ(attendance::event_body(out(0)).dump(), R"({"at":"1970-01-01T00:00:00Z","kind":"out"})");
}

TEST_F(Attendance, SendEventsStopsAtANetworkFailure) {
  NEED_HUB();
  hub_->once("POST", kAttPath, fakehub::Reply::json(200, {{"ok", true}}));
  hub_->once("POST", kAttPath, fakehub::Reply{.drop = true});
  std::vector<Event> three = {in(T0 - 300), out(T0 - 200), in(T0 - 100)};
  testing::internal::CaptureStderr();
  size_t handled = rt::block_on(attendance::send_events(three));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(handled, 1u);
  EXPECT_EQ(hub_events(), bodies({in(T0 - 300), out(T0 - 200)}));
  EXPECT_TRUE(err.starts_with("attendance: ")) << err;
  for (const auto& r : hub_->records()) EXPECT_TRUE(r.verified);
}

TEST_F(Attendance, TheLoopKeepsWhatWasNotSentAndSendsItFirst) {
  NEED_HUB();
  make_ctl();
  make_book();
  // Three events queued while the hub cannot be reached.
  hub_->on("POST", kAttPath, fakehub::Reply{.drop = true});
  step(10);  // in at T0-10
  set_now(T0 + 30);
  step(900);  // out at T0-10
  set_now(T0 + 60);
  step(5);  // in at T0+55
  ASSERT_EQ(book_->queued(), (std::vector<Event>{in(T0 - 10), out(T0 - 10), in(T0 + 55)}));
  // The file keeps what the hub has been told: nothing yet.
  EXPECT_EQ(attendance::load().state, State::Out);
  EXPECT_EQ(book_->told(), State::Out);

  // The hub comes back, but the second event fails once more.
  hub_->clear_scripts();
  hub_->on("POST", kAttPath, fakehub::Reply::json(200, {{"ok", true}}));
  hub_->once("POST", kAttPath, fakehub::Reply::json(200, {{"ok", true}}));
  hub_->once("POST", kAttPath, fakehub::Reply{.drop = true});
  hub_->clear_records();
  set_now(T0 + 90);
  step(5);
  EXPECT_EQ(book_->queued(), (std::vector<Event>{out(T0 - 10), in(T0 + 55)}));
  EXPECT_EQ(attendance::load().state, State::In);  // the first check-in went through

  hub_->clear_records();
  set_now(T0 + 120);
  step(5);
  EXPECT_EQ(hub_events(), bodies({out(T0 - 10), in(T0 + 55)}));
  EXPECT_TRUE(book_->queued().empty());
  EXPECT_EQ(attendance::load(), (Att{State::In, uint64_t(T0 + 115), uint64_t(T0 + 120)}));
}

TEST_F(Attendance, OldEventsGoWithoutARequestAndRefusalsAreDropped) {
  NEED_HUB();
  hub_->once("POST", kAttPath, fakehub::Reply::json(500, {{"error", "busy"}}));
  std::vector<Event> events = {
      in(T0 - 82801),   // more than 23 hours: dropped
      out(T0 - 82800),  // exactly 23 hours: still sent (refused)
      in(T0 - 10),      // sent
      out(T0 + 100),    // in the future: sent
  };
  testing::internal::CaptureStderr();
  size_t handled = rt::block_on(attendance::send_events(events));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(handled, 4u);
  EXPECT_EQ(hub_events(), bodies({out(T0 - 82800), in(T0 - 10), out(T0 + 100)}));
  EXPECT_EQ(err, "attendance refused: http 500: busy\n");
}

TEST_F(Attendance, RevokedAndPendingAreRefusalsToo) {
  NEED_HUB();
  hub_->once("POST", kAttPath, fakehub::Reply::json(403, {{"error", "device_pending"}}));
  hub_->revoke_device("dev-1");
  testing::internal::CaptureStderr();
  size_t handled = rt::block_on(attendance::send_events({in(T0), out(T0)}));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(handled, 2u);
  EXPECT_NE(err.find("attendance refused: revoked\n"), std::string::npos) << err;
}

TEST_F(Attendance, WithoutADeviceNothingIsHandled) {
  EXPECT_EQ(rt::block_on(attendance::send_events({in(T0), out(T0)})), 0u);
  EXPECT_EQ(rt::block_on(attendance::send_events({})), 0u);
}

// ---- Check-outs --------------------------------------------------------------------------------

// A person checked in by the loop at T0 - 10, last seen active then.
class CheckOut : public Attendance {
 protected:
  void SetUp() override {
    Attendance::SetUp();
    if (!start_hub()) GTEST_SKIP() << "needs the development test seams and a hub";
    make_ctl();
    make_book();
    step(10);
    ASSERT_EQ(attendance::load(), (Att{State::In, uint64_t(T0 - 10), uint64_t(T0)}));
    hub_->clear_records();
    set_now(T0 + 20);
  }

  // The person signs in again later and is active.
  void sign_in_again(int64_t at) {
    set_now(at);
    hub::Device d = *hub::load_device();
    ctl_->accept(d, json{{"session", {{"token", "tok-attendance-2"}}}});
    ASSERT_EQ(ctl_->view().phase, "signed_in");
  }
};

TEST_F(CheckOut, PageCheckOutRecordsTheAttendanceCheckOutInAutoMode) {
  std::string answer = rt::block_on(attendance::check_out_command(book_, ctl_));
  EXPECT_EQ(answer, "");
  EXPECT_EQ(monitor_events(), 1u);
  EXPECT_EQ(hub_events(), bodies({out(T0 - 10)}));
  EXPECT_EQ(ctl_->view().phase, "signed_out");
  EXPECT_EQ(attendance::load(), (Att{State::Out, uint64_t(T0 - 10), uint64_t(T0)}));
  // The loop stands still while signed out, and the next sign-in checks in once.
  set_now(T0 + 50);
  step(5);
  EXPECT_EQ(hub_events().size(), 1u);
  sign_in_again(T0 + 3000);
  step(5);
  step(5);
  EXPECT_EQ(hub_events(), bodies({out(T0 - 10), in(T0 + 2995)}));
}

TEST_F(CheckOut, TrayCheckOutIsTheSame) {
  std::vector<std::string> errors;
  rt::block_on(
      attendance::menu_check_out_task(book_, ctl_, [&](std::string e) { errors.push_back(e); }));
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(monitor_events(), 1u);
  EXPECT_EQ(hub_events(), bodies({out(T0 - 10)}));
  EXPECT_EQ(attendance::load().state, State::Out);
  // A stale copy would now hold "In" and send a second check-out, or no check-in.
  sign_in_again(T0 + 100);
  step(2000);
  step(5);
  EXPECT_EQ(hub_events(), bodies({out(T0 - 10), in(T0 + 95)}));
  EXPECT_EQ(attendance::load(), (Att{State::In, uint64_t(T0 + 95), uint64_t(T0 + 100)}));
}

TEST_F(CheckOut, QuitChecksOutWithoutSigningOut) {
  rt::block_on(attendance::final_check_out(*book_, ctl_.get()));
  EXPECT_EQ(hub_events(), bodies({out(T0 - 10)}));
  EXPECT_EQ(monitor_events(), 0u);
  EXPECT_EQ(ctl_->view().phase, "signed_in");
  EXPECT_EQ(attendance::load().state, State::Out);
  // Once out, a second quit sends nothing.
  rt::block_on(attendance::final_check_out(*book_, ctl_.get()));
  EXPECT_EQ(hub_events().size(), 1u);
}

TEST_F(CheckOut, OnlyModeAutoRecordsAttendance) {
  for (std::string mode : {"qr", "none"}) {
    auto ctl = make_ctl(mode);
    rt::block_on(attendance::final_check_out(*book_, ctl.get()));
    EXPECT_EQ(rt::block_on(attendance::check_out_command(book_, ctl)), "") << mode;
  }
  rt::block_on(attendance::final_check_out(*book_, nullptr));
  EXPECT_EQ(monitor_events(), 2u);
  EXPECT_TRUE(hub_events().empty());
  EXPECT_EQ(attendance::load().state, State::In);
}

TEST_F(CheckOut, NeverBeforeTheLastActivityAndNeverAtZero) {
  // Active after "now" (the clock went back): the check-out is at now.
  set_now(T0 - 100);
  rt::block_on(attendance::final_check_out(*book_, ctl_.get()));
  EXPECT_EQ(hub_events(), bodies({out(T0 - 100)}));

  // last_active 0 gives time 1, which is older than 23 hours and dropped, yet handled.
  hub_->clear_records();
  set_now(T0);
  attendance::save({State::In, 0, 0});
  make_book();
  rt::block_on(attendance::final_check_out(*book_, ctl_.get()));
  EXPECT_TRUE(hub_events().empty());
  EXPECT_EQ(attendance::load().state, State::Out);
}

TEST_F(CheckOut, AFailedControllerCheckOutRecordsNothing) {
  hub_->once("POST", kMonitorPath, fakehub::Reply::json(500, {{"error", "busy"}}));
  std::vector<std::string> errors;
  rt::block_on(
      attendance::menu_check_out_task(book_, ctl_, [&](std::string e) { errors.push_back(e); }));
  EXPECT_EQ(errors, (std::vector<std::string>{"check-out: http 500: busy"}));
  hub_->once("POST", kMonitorPath, fakehub::Reply::json(500, {{"error", "busy"}}));
  EXPECT_EQ(rt::block_on(attendance::check_out_command(book_, ctl_)), "http 500: busy");
  EXPECT_TRUE(hub_events().empty());
  EXPECT_EQ(ctl_->view().phase, "signed_in");
  EXPECT_EQ(attendance::load().state, State::In);
  // Still present: the loop goes on as before.
  set_now(T0 + 30);
  step(3);
  EXPECT_TRUE(hub_events().empty());
  EXPECT_EQ(attendance::load(), (Att{State::In, uint64_t(T0 + 27), uint64_t(T0 + 30)}));
}

TEST_F(CheckOut, PageCheckOutWithoutADeviceOrWhenRevoked) {
  hub_->revoke_device("dev-1");
  EXPECT_EQ(rt::block_on(attendance::check_out_command(book_, ctl_)), "");
  EXPECT_EQ(ctl_->view().phase, "signed_out");
  // The attendance event is refused as well and so dropped for good.
  EXPECT_EQ(attendance::load().state, State::Out);

  hub::forget_device();
  make_ctl();
  EXPECT_EQ(rt::block_on(attendance::check_out_command(book_, ctl_)), "not enrolled");
  EXPECT_EQ(ctl_->view().phase, "signed_in");
}

TEST_F(CheckOut, AnUndeliveredCheckOutLeavesThePersonCheckedIn) {
  hub_->once("POST", kAttPath, fakehub::Reply{.drop = true});
  testing::internal::CaptureStderr();
  std::string answer = rt::block_on(attendance::check_out_command(book_, ctl_));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer, "");  // the person is signed out all the same
  EXPECT_EQ(ctl_->view().phase, "signed_out");
  EXPECT_EQ(hub_events().size(), 1u);  // the attempt
  EXPECT_EQ(attendance::load().state, State::In);
  EXPECT_EQ(book_->record().state, State::In);
  EXPECT_TRUE(book_->queued().empty());  // not kept

  // Back an hour later: the away rule checks out at the last activity, then in again.
  hub_->clear_records();
  sign_in_again(T0 + 3600);
  step(4);
  step(4);
  EXPECT_EQ(hub_events(), bodies({out(T0 - 10), in(T0 + 3596)}));
}

TEST_F(CheckOut, QueuedEventsGoOutBeforeTheCheckOut) {
  // A check-out and a check-in are waiting: the hub could not be reached.
  hub_->on("POST", kAttPath, fakehub::Reply{.drop = true});
  set_now(T0 + 30);
  step(900);  // out at T0-10
  set_now(T0 + 60);
  step(5);  // in at T0+55
  ASSERT_EQ(book_->queued(), (std::vector<Event>{out(T0 - 10), in(T0 + 55)}));
  hub_->clear_scripts();
  hub_->on("POST", kAttPath, fakehub::Reply::json(200, {{"ok", true}}));
  hub_->on("POST", kMonitorPath, fakehub::Reply::json(202, nullptr));
  hub_->on("POST", "/os/api/agent/session/end", fakehub::Reply::json(200, {{"ok", true}}));
  hub_->clear_records();
  set_now(T0 + 70);
  EXPECT_EQ(rt::block_on(attendance::check_out_command(book_, ctl_)), "");
  EXPECT_EQ(hub_events(), bodies({out(T0 - 10), in(T0 + 55), out(T0 + 55)}));
  EXPECT_EQ(attendance::load().state, State::Out);
}

TEST_F(CheckOut, ACrashBeforeTheCheckOutWasSentLosesNothing) {
  // The check-out was queued, then the process died before sending it.
  ASSERT_TRUE(book_->begin_check_out(T0 + 20));
  book_.reset();
  // The next start still knows the person as checked in ...
  make_book();
  EXPECT_EQ(book_->record(), (Att{State::In, uint64_t(T0 - 10), uint64_t(T0)}));
  // ... and the first step after the gap checks out at the last activity, then in again.
  set_now(T0 + 1000);
  step(6);
  EXPECT_EQ(hub_events(), bodies({out(T0 - 10), in(T0 + 994)}));
}

TEST_F(CheckOut, ACrashBetweenTheLoopsSaveAndItsSendLosesNothing) {
  // A check-out decided and saved but never sent.
  set_now(T0 + 30);
  ASSERT_TRUE(rt::block_on(book_->step(900, T0 + 30, book_->epoch())));
  ASSERT_EQ(book_->queued(), (std::vector<Event>{out(T0 - 10)}));
  book_.reset();
  make_book();
  EXPECT_EQ(book_->record().state, State::In);
  set_now(T0 + 60);
  step(930);
  EXPECT_EQ(hub_events(), bodies({out(T0 - 10)}));
  EXPECT_EQ(attendance::load().state, State::Out);

  // A check-in decided and saved but never sent.
  hub_->clear_records();
  set_now(T0 + 90);
  ASSERT_TRUE(rt::block_on(book_->step(1, T0 + 90, book_->epoch())));
  ASSERT_EQ(book_->queued(), (std::vector<Event>{in(T0 + 89)}));
  book_.reset();
  make_book();
  EXPECT_EQ(book_->record().state, State::Out);
  set_now(T0 + 120);
  step(2);
  step(2);
  EXPECT_EQ(hub_events(), bodies({in(T0 + 118)}));

  // After a send that went through, a restart changes nothing.
  book_.reset();
  make_book();
  set_now(T0 + 150);
  step(3);
  EXPECT_EQ(hub_events(), bodies({in(T0 + 118)}));
}

TEST_F(CheckOut, AStepMeasuredDuringACheckOutIsNotApplied) {
  // The probe is still running when the check-out of quit goes through.
  std::promise<void> started, release;
  auto go = release.get_future().share();
  auto probe = [&started, go]() -> std::optional<uint64_t> {
    started.set_value();
    go.wait();
    return 5;  // measured before the check-out: it would check in again
  };
  std::thread loop([&] { rt::block_on(attendance::loop_step(*book_, *ctl_, probe)); });
  started.get_future().wait();
  rt::block_on(attendance::final_check_out(*book_, ctl_.get()));
  release.set_value();
  loop.join();
  EXPECT_EQ(hub_events(), bodies({out(T0 - 10)}));
  EXPECT_EQ(attendance::load().state, State::Out);
  EXPECT_TRUE(book_->queued().empty());
}

TEST_F(CheckOut, ConcurrentCheckOutsSendOneEvent) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] { rt::block_on(attendance::final_check_out(*book_, ctl_.get())); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(hub_events(), bodies({out(T0 - 10)}));
  EXPECT_EQ(attendance::load().state, State::Out);
}

}  // namespace
