#include "platform/rt/rt.h"

#include <pthread.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/base/base.h"

namespace rt {
namespace {

thread_local bool t_io_thread = false;

// Starts a plain detached thread; failing to start one is fatal.
template <typename F>
void launch(F body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    base::fatal(std::string("rt: cannot start a thread: ") + e.what());
  }
}

// The io side. Held on the heap and never destroyed, so static destruction at exit never
// pulls the context out from under a running thread; the work guard keeps run() from returning.
struct Io {
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
  unsigned threads = 0;

  explicit Io(unsigned n) : threads(n) {
    for (unsigned i = 0; i < n; ++i) {
      launch([this, i] {
        pthread_setname_np(pthread_self(), ("rt-io-" + std::to_string(i)).c_str());
        t_io_thread = true;
        try {
          ctx.run();
        } catch (...) {
          detail::fatal_exception("an io handler", std::current_exception());
        }
        base::fatal("rt: an io thread stopped");
      });
    }
  }
};

std::once_flag g_io_once;
Io* g_io = nullptr;

Io& io_side(unsigned n) {
  std::call_once(g_io_once, [n] {
    unsigned count = n;
    if (count == 0) count = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    g_io = new Io(count);
  });
  return *g_io;
}

// The blocking pool. Workers are made on demand whenever the queue holds more jobs than there are
// idle workers, up to kMaxWorkers; a worker idle for kIdle goes away while more than kKeep remain.
// Dialogs and long transfers hold a worker for minutes, which is why the pool grows.
class Pool {
 public:
  void submit(detail::Job job) {
    bool grow = false;
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(job));
      if (queue_.size() > idle_ && workers_ < kMaxWorkers) {
        ++workers_;
        grow = true;
      }
    }
    if (grow)
      launch([this] { work(); });
    else
      cv_.notify_one();
  }

 private:
  static constexpr unsigned kMaxWorkers = 64;
  static constexpr unsigned kKeep = 2;
  static constexpr auto kIdle = std::chrono::seconds(30);

  void work() {
    pthread_setname_np(pthread_self(), "rt-block");
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        ++idle_;
        bool woke = cv_.wait_for(lock, kIdle, [this] { return !queue_.empty(); });
        --idle_;
        if (!woke && workers_ > kKeep) {
          --workers_;
          return;
        }
        if (!woke) continue;
      }
      detail::Job job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        detail::fatal_exception("a blocking job", std::current_exception());
      }
      job = nullptr;  // the job's captures are released outside the lock
      lock.lock();
    }
  }

  std::mutex mu_;  // guards the queue and the two counters
  std::condition_variable cv_;
  std::deque<detail::Job> queue_;
  unsigned idle_ = 0;
  unsigned workers_ = 0;
};

Pool& pool() {
  static Pool* p = new Pool;  // never destroyed: workers may still wait on it at exit
  return *p;
}

}  // namespace

namespace detail {

void submit(Job job) {
  pool().submit(std::move(job));
}

void fatal_exception(const char* where, std::exception_ptr e) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
  }
  base::fatal(std::string("rt: exception escaped ") + where + ": " + what);
}

void check_not_io(const char* what) {
  if (t_io_thread) base::fatal(std::string(what) + " called on an io thread");
}

}  // namespace detail

void start(unsigned io_threads) {
  io_side(io_threads);
}

asio::io_context& io() {
  return io_side(0).ctx;
}

unsigned io_threads() {
  return io_side(0).threads;
}

bool on_io_thread() {
  return t_io_thread;
}

void spawn(Task<void> task) {
  asio::co_spawn(io(), std::move(task), [](std::exception_ptr e) {
    if (e) detail::fatal_exception("a task", e);
  });
}

Task<void> sleep(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  std::error_code ec;  // only a cancellation sets it, and then the sleep simply ends
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// ---- Mutex ----

namespace {
// The initiation of Mutex::lock, made outside the co_await expression (see rt::blocking).
struct Acquire {
  std::mutex* mu;
  bool* held;
  std::deque<detail::Job>* waiters;
  asio::any_io_executor ex;

  template <typename Handler>
  void operator()(Handler handler) {
    detail::Job resume(
        [ex = ex, h = std::move(handler)]() mutable { asio::post(ex, std::move(h)); });
    std::unique_lock lock(*mu);
    if (*held) {
      waiters->push_back(std::move(resume));
      return;
    }
    *held = true;
    lock.unlock();
    resume();
  }
};
}  // namespace

Task<Mutex::Guard> Mutex::lock() {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  Acquire init{&mu_, &held_, &waiters_, std::move(ex)};
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(init),
                                                                       asio::use_awaitable);
  co_return Guard(this);
}

std::optional<Mutex::Guard> Mutex::try_lock() {
  std::lock_guard lock(mu_);
  if (held_) return std::nullopt;
  held_ = true;
  return Guard(this);
}

void Mutex::unlock() {
  detail::Job next;
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  // The lock passes straight to the first waiter: held_ stays true.
  next();
}

}  // namespace rt
