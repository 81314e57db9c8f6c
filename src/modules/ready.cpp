// Lazily started modules: the wait until a started module is ready, and the listener entry
// point (not available in this build).
#include <asio/co_spawn.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>

#include <fmt/format.h>

#include "modules/modules.h"

namespace modules {

namespace {

using namespace std::chrono_literals;

constexpr auto kRound = 150ms;
// Without a lazy port a module counts as ready once it has run this long.
constexpr auto kSettle = 2s;
// One connection attempt. A loopback connection is accepted or refused at once; only a listener
// whose backlog is full leaves it hanging.
constexpr auto kConnectLimit = 1s;

// True when a connection to 127.0.0.1:port is accepted within kConnectLimit; the connection is
// closed again at once. Runs on a strand of its own, so the time-out and the connection never
// touch the socket at the same time.
rt::Task<bool> accepts(uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  // Shared with the time-out's handler, which may already be queued when the attempt ends.
  auto sock = std::make_shared<asio::ip::tcp::socket>(ex);
  asio::steady_timer limit(ex, kConnectLimit);
  limit.async_wait([sock](std::error_code ec) {
    if (ec) return;  // cancelled: the attempt ended first
    std::error_code ignored;
    sock->cancel(ignored);
  });
  std::error_code ec;
  const asio::ip::tcp::endpoint to(asio::ip::address_v4::loopback(), port);
  co_await sock->async_connect(to, asio::redirect_error(asio::use_awaitable, ec));
  limit.cancel();
  std::error_code ignored;
  sock->close(ignored);
  co_return !ec;
}

}  // namespace

rt::Task<bool> Manager::wait_ready(Manifest m, uint32_t limit_secs) {
  const auto start = opt_.now();
  const auto limit = std::chrono::seconds(limit_secs);
  for (;;) {
    const auto passed = opt_.now() - start;
    if (passed >= limit) co_return false;
    if (!is_running(m.id)) co_return false;
    if (m.lazy_port) {
      auto attempt =
          asio::co_spawn(asio::make_strand(rt::io()), accepts(*m.lazy_port), asio::use_awaitable);
      if (co_await std::move(attempt)) co_return true;
    } else if (passed > kSettle) {
      co_return true;
    }
    co_await rt::sleep(kRound);
  }
}

rt::Task<void> Manager::serve_lazy(Manifest m, uint16_t port) {
  (void)port;
  log(fmt::format("modules: lazy port for {}: not available in this build", m.id));
  co_return;
}

}  // namespace modules
