// Lazily started modules: the loopback listener that starts a module on its first connection,
// the relay of each connection to the module's own port, and the idle stop.
//
// Every task here (the listener, the idle stopper, each connection) runs on a strand of its own
// and registers a lane with the manager: how it is ended (its sockets closed, its timer
// cancelled, posted to that strand). The manager's destructor ends every lane and waits for them,
// so no task outlives the manager it points to.
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "modules/modules.h"

namespace modules {

namespace {

using tcp = asio::ip::tcp;
using asio::redirect_error;
using asio::use_awaitable;

constexpr size_t kRelayBuffer = 8192;
// How long a relay direction keeps reading before it waits for its connection.
constexpr std::chrono::microseconds kLinger{50};
constexpr int kBacklog = 128;
// idle_secs beyond this is taken as this, so the limit stays within the clock's range.
constexpr std::chrono::seconds kLongestIdle{std::chrono::hours(24 * 365 * 100)};

// Starts task detached on ex; an exception escaping it is fatal, as with rt::spawn.
void spawn_on(const asio::any_io_executor& ex, rt::Task<void> task) {
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
    if (e) rt::detail::fatal_exception("modules: lazy port task", e);
  });
}

void close_both(tcp::socket& a, tcp::socket& b) {
  std::error_code ignored;
  a.close(ignored);
  b.close(ignored);
}

bool would_block(const std::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// One direction of a relay: copies from into to through its own buffer. At the end of from's
// data the end is passed on (a write shutdown of to) and true is given; on any failure both
// sockets are closed, which ends the other direction too, and false is given.
//
// The sockets are non-blocking: reads and writes go to them straight and the task waits only
// when one has nothing to give or no room, so a stream costs no task switch per buffer. After
// kBurst buffers without a wait the direction lets the other one, on the same strand, run.
rt::Task<bool> pump(tcp::socket& from, tcp::socket& to) {
  constexpr int kBurst = 16;
  std::array<char, kRelayBuffer> buf;
  int burst = 0;
  bool failed = false;
  while (!failed) {
    std::error_code ec;
    size_t n = from.read_some(asio::buffer(buf), ec);
    // Data that follows within a few microseconds is taken without going to sleep: on a busy
    // machine a sleep and its wake-up cost more than the whole copy.
    if (would_block(ec)) {
      const auto until = std::chrono::steady_clock::now() + kLinger;
      while (would_block(ec) && std::chrono::steady_clock::now() < until)
        n = from.read_some(asio::buffer(buf), ec);
    }
    if (would_block(ec)) {
      co_await from.async_wait(tcp::socket::wait_read, redirect_error(use_awaitable, ec));
      failed = bool(ec);
      burst = 0;
      continue;
    }
    if (ec == asio::error::eof) {
      std::error_code ignored;
      to.shutdown(tcp::socket::shutdown_send, ignored);
      co_return true;
    }
    if (ec) break;
    for (size_t off = 0; off < n && !failed;) {
      off += to.write_some(asio::buffer(buf.data() + off, n - off), ec);
      if (would_block(ec)) {
        co_await to.async_wait(tcp::socket::wait_write, redirect_error(use_awaitable, ec));
        burst = 0;
      }
      failed = bool(ec);
    }
    if (!failed && ++burst >= kBurst) {
      burst = 0;
      const asio::any_io_executor ex = co_await asio::this_coro::executor;
      co_await asio::post(ex, use_awaitable);
    }
  }
  // The connections may have other socket objects (the other direction's): shutting them down
  // ends that direction too.
  std::error_code ignored;
  from.shutdown(tcp::socket::shutdown_both, ignored);
  to.shutdown(tcp::socket::shutdown_both, ignored);
  close_both(from, to);
  co_return false;
}

// A second socket object on the same connection (a duplicated descriptor), for the executor ex;
// an unopened one when the descriptor cannot be duplicated.
void twin(tcp::socket& of, tcp::socket& into, std::error_code& ec) {
  if (ec) return;
  const int fd = ::fcntl(of.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    ec = std::error_code(errno, std::system_category());
    return;
  }
  into.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  into.non_blocking(true, ec);
}

}  // namespace

// A registered task; not registered (open() false) when the manager is ending already.
class Manager::Lane {
 public:
  Lane(Lanes& lanes, std::function<void()> closer) : lanes_(lanes) {
    std::lock_guard lock(lanes_.mu);
    if (lanes_.closing) return;
    id_ = ++lanes_.next;
    lanes_.closers.emplace(id_, std::move(closer));
  }
  ~Lane() {
    if (id_ == 0) return;
    std::lock_guard lock(lanes_.mu);
    lanes_.closers.erase(id_);
    lanes_.cv.notify_all();
  }
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  bool open() const { return id_ != 0; }
  bool closing() const {
    std::lock_guard lock(lanes_.mu);
    return lanes_.closing;
  }

 private:
  Lanes& lanes_;
  uint64_t id_ = 0;
};

void Manager::end_lazy() {
  std::vector<std::function<void()>> closers;
  std::unique_lock lock(lanes_.mu);
  lanes_.closing = true;
  for (const auto& [id, closer] : lanes_.closers) closers.push_back(closer);
  lock.unlock();
  for (const auto& closer : closers) closer();
  lock.lock();
  lanes_.cv.wait(lock, [this] { return lanes_.closers.empty(); });
}

std::shared_ptr<const Lazy> Manager::lazy(std::string_view id) const {
  std::lock_guard lock(lazies_mu_);
  auto it = lazies_.find(id);
  return it == lazies_.end() ? nullptr : it->second.lock();
}

rt::Task<void> Manager::serve_lazy(Manifest m, uint16_t port) {
  const asio::any_io_executor strand = asio::make_strand(rt::io());
  co_await asio::co_spawn(strand, listen_lazy(std::move(m), port), use_awaitable);
}

rt::Task<void> Manager::listen_lazy(Manifest m, uint16_t port) {
  if (!m.lazy_port) {
    err(fmt::format("bridge {}: {} has no lazy port", port, m.id));
    co_return;
  }
  if (*m.lazy_port == port) {
    // Relaying to itself, every connection would open another until no descriptor is left.
    err(fmt::format("bridge {}: {} listens on the bridge port itself", port, m.id));
    co_return;
  }
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto acceptor = std::make_shared<tcp::acceptor>(ex);
  const tcp::endpoint at(asio::ip::address_v4::loopback(), port);
  std::error_code ec;
  acceptor->open(at.protocol(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(at, ec);
  if (!ec) acceptor->listen(kBacklog, ec);
  if (ec) {
    err(fmt::format("bridge {}: {}", port, ec.message()));
    co_return;
  }
  Lane lane(lanes_, [ex, acceptor] {
    asio::post(ex, [acceptor] {
      std::error_code ignored;
      acceptor->close(ignored);
    });
  });
  if (!lane.open()) co_return;

  auto lazy = std::make_shared<Lazy>();
  auto start_lock = std::make_shared<rt::Mutex>();
  {
    std::lock_guard lock(lazies_mu_);
    lazies_[m.id] = lazy;
  }
  // Set once the module is no longer installed; whoever sees that first ends the listener.
  auto removed = std::make_shared<std::atomic<bool>>(false);
  auto end_listener = [this, ex, acceptor, removed, port, id = m.id] {
    if (removed->exchange(true)) return;
    err(fmt::format("bridge {}: {} is no longer installed", port, id));
    asio::post(ex, [acceptor] {
      std::error_code ignored;
      acceptor->close(ignored);
    });
  };
  spawn_on(asio::make_strand(rt::io()), serve_lazy_idle_stopper(m, lazy, start_lock, end_listener));
  for (;;) {
    const asio::any_io_executor conn = asio::make_strand(rt::io());
    tcp::socket client = co_await acceptor->async_accept(conn, redirect_error(use_awaitable, ec));
    if (lane.closing() || removed->load()) break;
    if (ec) {
      // Out of descriptors, most likely: accepting again at once would fail again at once.
      co_await rt::sleep(opt_.accept_pause);
      continue;
    }
    // The manifest as it is now: an update since the last start brings its own entry, arguments
    // and port.
    std::optional<Manifest> now = manifest(m.id);
    if (!now) {
      end_listener();
      break;
    }
    if (!now->lazy_port || *now->lazy_port == port) {
      err(fmt::format("bridge {}: {} {}", port, m.id,
                      now->lazy_port ? "listens on the bridge port itself" : "has no lazy port"));
      continue;  // the connection closes with client
    }
    spawn_on(conn, serve_lazy_connection(std::move(client), std::move(*now), lazy, start_lock));
  }
  std::lock_guard lock(lazies_mu_);
  auto it = lazies_.find(m.id);
  if (it != lazies_.end() && it->second.lock() == lazy) lazies_.erase(it);
}

rt::Task<void> Manager::serve_lazy_connection(tcp::socket client, Manifest m,
                                              std::shared_ptr<Lazy> lazy,
                                              std::shared_ptr<rt::Mutex> start_lock) {
  const asio::any_io_executor ex = client.get_executor();
  auto down = std::make_shared<tcp::socket>(std::move(client));
  auto up = std::make_shared<tcp::socket>(ex);
  // The way back (module to client) runs on a strand of its own with socket objects of its own
  // on the same two connections, so both directions of a stream move at the same time.
  const asio::any_io_executor back = asio::make_strand(rt::io());
  auto down_back = std::make_shared<tcp::socket>(back);
  auto up_back = std::make_shared<tcp::socket>(back);
  Lane lane(lanes_, [ex, down, up, back, down_back, up_back] {
    asio::post(ex, [down, up] { close_both(*down, *up); });
    asio::post(back, [down_back, up_back] { close_both(*down_back, *up_back); });
  });
  if (!lane.open()) co_return;
  // While the one-door clean-up runs, or after the hub removed this PC, nothing is started and
  // the connection ends at once.
  bool refused = BRIDGE_PAUSED.load();
  if (!refused && REVOKED.load()) refused = co_await rt::blocking(&starts_barred);
  if (refused) {
    close_both(*down, *up);
    co_return;
  }
  lazy->open_connections.fetch_add(1);
  lazy->touch(opt_.now());
  {
    rt::Mutex::Guard held = co_await start_lock->lock();
    if (!lane.closing() && !is_running(m.id)) {
      Result<void> started = co_await rt::blocking(
          [](Manager* self, const Manifest& mm) { return self->start(mm); }, this, m);
      bool ready = false;
      if (started && !lane.closing()) {
        auto waiting = wait_ready(m, opt_.bridge_ready_secs);
        ready = co_await std::move(waiting);
      }
      if (!ready) {
        if (!lane.closing()) err(fmt::format("{} did not start", m.id));
        lazy->open_connections.fetch_sub(1);
        close_both(*down, *up);
        co_return;
      }
    }
  }
  std::error_code ec;
  const tcp::endpoint to(asio::ip::address_v4::loopback(), *m.lazy_port);
  if (!lane.closing()) co_await up->async_connect(to, redirect_error(use_awaitable, ec));
  if (!ec) down->non_blocking(true, ec);
  if (!ec) up->non_blocking(true, ec);
  if (!ec) {
    // Made on their own strand: the closer may touch them from there at any time.
    ec = co_await asio::co_spawn(
        back,
        [](std::shared_ptr<tcp::socket> d, std::shared_ptr<tcp::socket> u,
           std::shared_ptr<tcp::socket> db,
           std::shared_ptr<tcp::socket> ub) -> rt::Task<std::error_code> {
          std::error_code e;
          twin(*d, *db, e);
          twin(*u, *ub, e);
          co_return e;
        }(down, up, down_back, up_back),
        use_awaitable);
  }
  if (!ec && !lane.closing()) {
    using namespace asio::experimental::awaitable_operators;
    auto way_back = asio::co_spawn(back, pump(*up_back, *down_back), use_awaitable);
    co_await (pump(*down, *up) && std::move(way_back));
  }
  lazy->touch(opt_.now());
  lazy->open_connections.fetch_sub(1);
  close_both(*down, *up);
  co_await asio::co_spawn(
      back,
      [](std::shared_ptr<tcp::socket> db, std::shared_ptr<tcp::socket> ub) -> rt::Task<void> {
        close_both(*db, *ub);
        co_return;
      }(down_back, up_back),
      use_awaitable);
}

rt::Task<void> Manager::serve_lazy_idle_stopper(Manifest m, std::shared_ptr<Lazy> lazy,
                                                std::shared_ptr<rt::Mutex> start_lock,
                                                std::function<void()> end_listener) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex);
  Lane lane(lanes_, [ex, timer] { asio::post(ex, [timer] { timer->cancel(); }); });
  if (!lane.open()) co_return;
  for (;;) {
    if (lane.closing()) co_return;
    timer->expires_after(opt_.idle_period);
    std::error_code ec;
    co_await timer->async_wait(redirect_error(use_awaitable, ec));
    if (lane.closing()) co_return;
    if (std::optional<Manifest> now = manifest(m.id)) {
      m = std::move(*now);
    } else {
      end_listener();
      co_return;
    }
    const std::chrono::seconds limit =
        m.idle_secs ? std::chrono::seconds(std::min<uint64_t>(*m.idle_secs, kLongestIdle.count()))
                    : DEFAULT_IDLE;

    // The clock is read once a round.
    const auto now = opt_.now();
    const auto seen = lazy->last_activity();
    auto idle = [&] {
      return lazy->open_connections.load() == 0 && lazy->last_activity() == seen &&
             (!seen || now - *seen > limit);
    };
    if (!idle() || !is_running(m.id)) continue;

    // A connection that comes while the module is asked or stopped waits here, and then finds it
    // stopped and starts it again.
    rt::Mutex::Guard held = co_await start_lock->lock();
    if (!idle() || !is_running(m.id) || lane.closing()) continue;
    if (m.lazy_port) {
      auto asking = module_in_use(fmt::format("http://127.0.0.1:{}/health", *m.lazy_port));
      if (co_await std::move(asking)) continue;
    }
    if (!idle() || lane.closing()) continue;
    co_await rt::blocking([](Manager* self, const std::string& id) { self->stop(id); }, this, m.id);
    err(fmt::format("{} stopped (idle)", m.id));
  }
}

}  // namespace modules
