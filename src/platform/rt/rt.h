// The async run time: one process-wide io_context for tasks and timers, run by a few threads,
// and a separate pool for blocking jobs (tool runs, dialogs, file work, HTTP transfers), so a
// blocking job never holds up a timer. Neither is ever stopped while the process lives.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace rt {

template <typename T = void>
using Task = asio::awaitable<T>;

// Starts the io threads (0: a default of two to four, by the number of cores). Only the first
// call, or the first use of the run time, starts them; later calls change nothing.
void start(unsigned io_threads = 0);

// The process-wide io_context; starts the run time on first use.
asio::io_context& io();

// Number of io threads running.
unsigned io_threads();

// True on one of the io threads.
bool on_io_thread();

// Starts a detached task on the io threads. An exception escaping the task is an internal
// fatal error: the process ends through base::fatal. Make tasks from coroutine functions or
// captureless coroutine lambdas that take parameters: a coroutine lambda's captures die with the
// lambda object, before the task runs.
void spawn(Task<void> task);

// Resumes the awaiting task, on its own executor, once d has passed (soon, for zero or less).
Task<void> sleep(std::chrono::steady_clock::duration d);

// Runs task to completion on the io threads and blocks this thread until it is done; gives its
// result or rethrows its exception. Calling it on an io thread is fatal (it could deadlock).
template <typename T>
T block_on(Task<T> task);

namespace detail {
using Job = std::move_only_function<void()>;
// Queues a job on the blocking pool. The pool grows while every worker is busy, up to a cap, and
// lets idle workers go; a job that throws is fatal.
void submit(Job job);
[[noreturn]] void fatal_exception(const char* where, std::exception_ptr e);
void check_not_io(const char* what);

template <typename R>
using Work = std::move_only_function<R()>;

// The initiation behind rt::blocking: runs the work on the pool, then completes the awaiting
// task's handler on that task's executor with (exception, result). The exception is moved, not
// copied, into the completion: the pool thread keeps no reference that could outlive the awaiting
// task's use of it.
template <typename R>
struct Outcome {
  Work<R> work;
  asio::any_io_executor ex;

  template <typename Handler>
  void operator()(Handler handler) {
    submit([work = std::move(work), ex = ex, h = std::move(handler)]() mutable {
      std::exception_ptr err;
      if constexpr (std::is_void_v<R>) {
        try {
          work();
        } catch (...) {
          err = std::current_exception();
        }
        asio::post(ex, [h = std::move(h), err = std::move(err)]() mutable { std::move(h)(err); });
      } else {
        std::optional<R> value;
        try {
          value.emplace(work());
        } catch (...) {
          err = std::current_exception();
        }
        asio::post(ex,
                   [h = std::move(h), err = std::move(err), value = std::move(value)]() mutable {
                     std::move(h)(err, std::move(value));
                   });
      }
    });
  }
};
}  // namespace detail

// Queues f on the blocking pool and returns at once. An exception escaping f is fatal.
template <typename F>
void run_blocking(F f) {
  detail::submit(detail::Job(std::move(f)));
}

// Runs f(args...) on the blocking pool and resumes the awaiting task, on its own executor, with
// the result (void and move-only results included). The arguments are moved to the job, so values
// it owns travel as arguments: co_await rt::blocking([](std::string p) { ... }, std::move(path)).
// An exception thrown by f is rethrown in the awaiting task.
//
// f itself must be trivially destructible (a function, or a lambda that captures by reference):
// GCC 12 destroys twice a closure with owning captures that is made inside a co_await
// expression, which turns a captured string or unique_ptr into a double free.
template <typename F, typename... Args>
auto blocking(F f, Args... args) -> Task<std::invoke_result_t<F, Args...>> {
  static_assert(std::is_trivially_destructible_v<F>,
                "rt::blocking: capture by reference and pass owned values as arguments "
                "(GCC 12 destroys owning captures made in a co_await expression twice)");
  using R = std::invoke_result_t<F, Args...>;
  static_assert(!std::is_reference_v<R>, "rt::blocking: return a value, not a reference");
  // Kept out of any co_await expression, for the reason above.
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  detail::Outcome<R> init{
      detail::Work<R>([f = std::move(f), ... args = std::move(args)]() mutable -> R {
        return std::invoke(std::move(f), std::move(args)...);
      }),
      std::move(ex)};
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
        std::move(init), asio::use_awaitable);
  } else {
    std::optional<R> out =
        co_await asio::async_initiate<decltype(asio::use_awaitable),
                                      void(std::exception_ptr, std::optional<R>)>(
            std::move(init), asio::use_awaitable);
    co_return std::move(*out);
  }
}

// A lock for tasks: a task that finds it held waits without holding a thread, and waiters get
// it in the order they asked. Thread-safe; it must outlive every guard and waiter.
class Mutex {
 public:
  // Releases the lock when dropped (or moved from and dropped, once).
  class Guard {
   public:
    Guard(Guard&& other) noexcept : m_(std::exchange(other.m_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_) m_->unlock();
    }

   private:
    friend class Mutex;
    explicit Guard(Mutex* m) : m_(m) {}
    Mutex* m_;
  };

  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Resumes the awaiting task, on its own executor, once it holds the lock.
  Task<Guard> lock();
  // The lock when it is free at once; nothing otherwise.
  std::optional<Guard> try_lock();

 private:
  void unlock();

  std::mutex mu_;  // guards held_ and waiters_
  bool held_ = false;
  std::deque<detail::Job> waiters_;  // each resumes one waiting task, which then holds the lock
};

}  // namespace rt

#include "platform/rt/rt_impl.h"
