/*
 * Tests of the run time against the real clock and real threads, sharing one process-wide run time
 * that the test environment starts with three io threads. A typical test spawns tasks or queues
 * jobs that write to locals of the test body, then blocks the test thread on a Done counter until
 * they have all reported. Work must therefore record its results before it calls add, since the
 * test reads them once wait returns. The death tests provoke a fatal error in a child process and
 * match its message.
 */
#include "platform/rt/rt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// SetUp runs before the first test, so this call fixes the count at 3 before a test can start the
// run time with the default count through io().
class StartRuntime : public testing::Environment {
 public:
  void SetUp() override { rt::start(3); }
};
// Registration has to come before RUN_ALL_TESTS, which a namespace-scope initializer ensures.
// Googletest takes ownership of the object and deletes it.
const auto* const kEnv = testing::AddGlobalTestEnvironment(new StartRuntime);

// Counts finished pieces of work so a test can wait for them without sleeping blindly.
class Done {
 public:
  void add() {
    std::lock_guard lock(mu_);
    ++n_;
    // Notifying under the lock keeps a waiter from returning, and destroying cv_, while notify_all
    // is still using it.
    cv_.notify_all();
  }
  // Returns true at once if n pieces are already counted, and false when the limit passes first.
  // The count is never reset, so n is a total since construction.
  bool wait(int n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return n_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// Truncates to whole milliseconds: 99.9 ms gives 99, so a lower bound of 100 holds only after a
// full 100 ms.
long ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

TEST(Rt, StartsOnceWithTheFirstThreadCount) {
  EXPECT_EQ(rt::io_threads(), 3u);
  rt::start(7);
  EXPECT_EQ(rt::io_threads(), 3u);
  EXPECT_FALSE(rt::on_io_thread());
}

TEST(Rt, TimersFireInDeadlineOrderAndNeverEarly) {
  // Deliberately unsorted, so that neither spawn order nor its reverse gives the expected result.
  const std::vector<int> delays = {300, 0, 200, 100};
  std::mutex mu;
  std::vector<int> order;
  std::vector<long> elapsed(delays.size());
  Done done;
  // Taken before any timer is set, so elapsed time can only exceed the delay, never fall short
  // through late spawning.
  const auto t0 = Clock::now();
  for (size_t i = 0; i < delays.size(); ++i) {
    rt::spawn([](int d, size_t i, Clock::time_point t0, std::mutex& mu, std::vector<int>& order,
                 std::vector<long>& elapsed, Done& done) -> rt::Task<void> {
      co_await rt::sleep(std::chrono::milliseconds(d));
      {
        std::lock_guard lock(mu);
        order.push_back(d);
        elapsed[i] = ms_since(t0);
      }
      done.add();
    }(delays[i], i, t0, mu, order, elapsed, done));
  }
  ASSERT_TRUE(done.wait(4));
  EXPECT_EQ(order, (std::vector<int>{0, 100, 200, 300}));
  for (size_t i = 0; i < delays.size(); ++i) EXPECT_GE(elapsed[i], delays[i]) << delays[i];
}

TEST(Rt, BlockingJobsRunOffTheIoThreadsAndDoNotStallTimers) {
  // More sleeping jobs than io threads: if they ran on the io threads, the timer below would
  // wait for them.
  const int jobs = static_cast<int>(rt::io_threads()) * 2 + 2;
  // Counts both kinds of misplacement: a job on an io thread, and a task resumed off one.
  std::atomic<int> on_io{0};
  Done done;
  for (int i = 0; i < jobs; ++i) {
    rt::spawn([](std::atomic<int>& on_io, Done& done) -> rt::Task<void> {
      co_await rt::blocking([&] {
        if (rt::on_io_thread()) ++on_io;
        std::this_thread::sleep_for(800ms);
      });
      if (!rt::on_io_thread()) ++on_io;  // the awaiting task must be back on an io thread
      done.add();
    }(on_io, done));
  }
  // -1 means the ticker has not finished. It does not report to done, so the lower bound below
  // also catches that case.
  std::atomic<long> ticked{-1};
  rt::spawn([](std::atomic<long>& ticked) -> rt::Task<void> {
    co_await rt::sleep(50ms);  // let every job get going first
    auto t = Clock::now();
    for (int i = 0; i < 5; ++i) co_await rt::sleep(20ms);
    ticked = ms_since(t);
  }(ticked));
  ASSERT_TRUE(done.wait(jobs));
  EXPECT_EQ(on_io.load(), 0);
  ASSERT_GE(ticked.load(), 100);
  // Five 20 ms sleeps take at least 100 ms. The bound of 500 stays below the 800 ms a timer could
  // lose behind a job occupying its io thread.
  EXPECT_LT(ticked.load(), 500);
}

TEST(Rt, BlockingGivesBackValuesMoveOnlyResultsVoidAndExceptions) {
  struct Seen {
    int number = 0;
    std::string text;
    std::unique_ptr<std::vector<int>> owned;
    bool ran_void = false;
    std::string caught;
  };
  auto seen = rt::block_on([]() -> rt::Task<Seen> {
    Seen s;
    s.number = co_await rt::blocking([] { return 6 * 7; });
    s.text = co_await rt::blocking([](std::string a, const std::string& b) { return a + b; },
                                   std::string(100000, 'x'), std::string("y"));
    auto owned = std::make_unique<std::vector<int>>(std::vector<int>{1, 2, 3});
    // The pointer goes in as an argument and comes back as the result, so a move-only value
    // crosses the pool in both directions.
    s.owned = co_await rt::blocking(
        [](std::unique_ptr<std::vector<int>> p) {
          p->push_back(4);
          return p;
        },
        std::move(owned));
    co_await rt::blocking([&s] { s.ran_void = true; });
    try {
      // The explicit int return type selects the branch that carries a value; without it the
      // lambda would return void. The optional then arrives empty beside the exception, which must
      // be rethrown before it is read.
      co_await rt::blocking([]() -> int { throw std::runtime_error("job failed"); });
    } catch (const std::runtime_error& e) {
      s.caught = e.what();
    }
    co_return s;
  }());
  EXPECT_EQ(seen.number, 42);
  EXPECT_EQ(seen.text, std::string(100000, 'x') + "y");
  ASSERT_TRUE(seen.owned);
  EXPECT_EQ(*seen.owned, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_TRUE(seen.ran_void);
  EXPECT_EQ(seen.caught, "job failed");
}

TEST(Rt, ManyConcurrentTasksAndJobsAllComplete) {
  // Far more than the pool's cap of 64 workers, so jobs have to queue and workers be reused.
  constexpr int n = 2000;
  std::atomic<long long> sum{0};
  Done done;
  for (int i = 0; i < n; ++i) {
    rt::spawn([](int i, std::atomic<long long>& sum, Done& done) -> rt::Task<void> {
      long long v = co_await rt::blocking([i] { return static_cast<long long>(i) * i; });
      co_await rt::sleep(std::chrono::milliseconds(i % 7));
      sum += v;
      done.add();
    }(i, sum, done));
  }
  ASSERT_TRUE(done.wait(n, 30s));
  // The squares of 0 to 1999 add up to 2664667000, too large for a signed 32-bit integer.
  long long want = 0;
  for (long long i = 0; i < n; ++i) want += i * i;
  EXPECT_EQ(sum.load(), want);
}

TEST(Rt, RunBlockingRunsTheJobOnThePool) {
  // 0 means the job never ran, 1 that it ran on an io thread, 2 that it ran elsewhere.
  std::atomic<int> state{0};
  Done done;
  rt::run_blocking([&] {
    state = rt::on_io_thread() ? 1 : 2;
    done.add();
  });
  ASSERT_TRUE(done.wait(1));
  EXPECT_EQ(state.load(), 2);
}

TEST(Rt, LongBlockingJobsDoNotStarveLaterOnes) {
  // Jobs that wait for a later job (as a dialog waits for a person) must not use up the pool.
  // The jobs share the state and may still be unlocking it when the test returns (or, after a
  // failure, still waiting), so each holds it alive.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    Done done;
  };
  auto s = std::make_shared<Shared>();
  for (int i = 0; i < 16; ++i) {
    rt::run_blocking([s] {
      {
        std::unique_lock lock(s->mu);
        // The predicate also covers a job that starts after the release: it sees the flag and does
        // not wait.
        s->cv.wait_for(lock, 10s, [&] { return s->released; });
      }
      s->done.add();
    });
  }
  rt::run_blocking([s] {
    std::lock_guard lock(s->mu);
    s->released = true;
    s->cv.notify_all();
  });
  // The 5 s limit is shorter than the jobs' own 10 s timeout, so jobs that merely give up cannot
  // make the test pass.
  EXPECT_TRUE(s->done.wait(16, 5s));
}

TEST(Rt, BlockOnGivesTheResultOrRethrows) {
  EXPECT_EQ(rt::block_on([]() -> rt::Task<int> {
              co_await rt::sleep(1ms);
              co_return 5;
            }()),
            5);
  EXPECT_THROW(rt::block_on([]() -> rt::Task<void> {
                 co_await rt::sleep(1ms);
                 throw std::logic_error("bad");
               }()),
               std::logic_error);
}

TEST(RtMutex, OneHolderAtATimeAcrossThreadsTimersAndJobs) {
  constexpr int n = 300;
  rt::Mutex m;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  long long plain = 0;  // touched only under the lock: the thread sanitizer sees any overlap
  Done done;
  for (int i = 0; i < n; ++i) {
    rt::spawn([](int i, rt::Mutex& m, std::atomic<int>& inside, std::atomic<int>& overlaps,
                 long long& plain, Done& done) -> rt::Task<void> {
      {
        // The guard lives across suspensions and may be dropped on another thread than the one
        // that took it, which a std::mutex would not allow. Its block ends before done.add(), so
        // the lock is free once all tasks are counted.
        rt::Mutex::Guard held = co_await m.lock();
        if (inside.fetch_add(1) != 0) ++overlaps;
        plain += co_await rt::blocking([i] { return static_cast<long long>(i); });
        if (i % 5 == 0) co_await rt::sleep(std::chrono::microseconds(200));
        inside.fetch_sub(1);
      }
      done.add();
    }(i, m, inside, overlaps, plain, done));
  }
  ASSERT_TRUE(done.wait(n, 30s));
  EXPECT_EQ(overlaps.load(), 0);
  auto last = m.try_lock();
  ASSERT_TRUE(last.has_value()) << "every guard released the lock";
  EXPECT_EQ(plain, static_cast<long long>(n) * (n - 1) / 2);
}

TEST(RtMutex, WaitersGetTheLockInTheOrderTheyAsked) {
  // One thread on a private context, so the order of asking is the order of spawning.
  asio::io_context ctx;
  rt::Mutex m;
  std::optional<rt::Mutex::Guard> first = m.try_lock();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(m.try_lock().has_value());
  std::vector<int> order;
  for (int i = 0; i < 6; ++i)
    asio::co_spawn(
        ctx,
        [](int i, rt::Mutex& m, std::vector<int>& order) -> rt::Task<void> {
          rt::Mutex::Guard held = co_await m.lock();
          order.push_back(i);
        }(i, m, order),
        asio::detached);
  // Runs every task up to its wait in lock() without blocking. The suspended tasks still count as
  // outstanding work, so the context is not stopped and run() can follow without a restart.
  ctx.poll();
  EXPECT_TRUE(order.empty()) << "nobody gets the lock while it is held";
  // Hands the lock to task 0 by posting its resumption to ctx; each task's guard then passes it to
  // the next as the task ends.
  first.reset();
  ctx.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  // A moved guard releases once: the lock is free again, and only once.
  std::optional<rt::Mutex::Guard> a = m.try_lock();
  ASSERT_TRUE(a.has_value());
  {
    rt::Mutex::Guard moved = std::move(*a);
    // Destroys the moved-from guard, whose pointer is now null, so nothing is released and the
    // next try_lock must still fail.
    a.reset();
    EXPECT_FALSE(m.try_lock().has_value());
  }
  auto again = m.try_lock();
  EXPECT_TRUE(again.has_value());
  EXPECT_FALSE(m.try_lock().has_value());
}

TEST(RtDeath, ExceptionEscapingATaskIsFatal) {
  // This style re-executes the test binary for the child. A plain fork would copy only the calling
  // thread and leave the child without the io threads the task needs.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        rt::spawn([]() -> rt::Task<void> {
          co_await rt::sleep(1ms);
          throw std::runtime_error("boom");
        }());
        std::this_thread::sleep_for(5s);
      },
      "fatal: rt: exception escaped a task: boom");
}

TEST(RtDeath, ExceptionEscapingAFireAndForgetJobIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        rt::run_blocking([] { throw std::runtime_error("lost"); });
        std::this_thread::sleep_for(5s);
      },
      "fatal: rt: exception escaped a blocking job: lost");
}

TEST(RtDeath, BlockOnFromAnIoThreadIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        rt::spawn([]() -> rt::Task<void> {
          // The thread check comes before block_on spawns anything, so the process ends here
          // without the sleep having started.
          rt::block_on(rt::sleep(1ms));
          co_return;
        }());
        std::this_thread::sleep_for(5s);
      },
      "fatal: rt::block_on called on an io thread");
}

}  // namespace
