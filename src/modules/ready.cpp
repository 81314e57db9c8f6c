// Lazily started modules: the wait until a started module is ready and whether one is in use.
#include <asio/co_spawn.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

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

// ---- In use ----

namespace {

constexpr std::string_view kLocalHealth = "http://127.0.0.1:";

const http::Client& health_client() {
  // Plain HTTP to loopback only; the client never uses a proxy for 127.0.0.1.
  static const http::Client client(http::Options{.connect_timeout = 3s,
                                                 .total_timeout = 3s,
                                                 .pool = 2,
                                                 .protocols = "http",
                                                 .max_body = size_t{1} << 20});
  return client;
}

}  // namespace

bool in_use_answer(std::string_view body) {
  nlohmann::json j = nlohmann::json::parse(base::utf8_lossy(body), nullptr, false);
  if (!j.is_object()) return false;
  auto flag = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_boolean() && it->get<bool>();
  };
  auto listed = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_array() && !it->empty();
  };
  return flag("busy") || flag("updateInFlight") || listed("sessions") || listed("chromeSessions");
}

rt::Task<bool> module_in_use(std::string url) {
  if (url.size() <= 16 || !url.starts_with(kLocalHealth)) co_return false;
  co_return co_await rt::blocking(
      [](const std::string& u) {
        auto reply = health_client().send(http::Request{.method = "GET", .url = u});
        // Any status: the body is the module's answer.
        return reply && in_use_answer(reply->body);
      },
      std::move(url));
}

rt::Task<bool> Manager::any_busy() {
  std::vector<Manifest> lazy;
  {
    std::lock_guard lock(manifests_mu_);
    for (const auto& [id, m] : manifests_)
      if (m.lazy_port) lazy.push_back(m);
  }
  for (const auto& m : lazy) {
    if (!is_running(m.id)) continue;
    auto asking = module_in_use(fmt::format("http://127.0.0.1:{}/health", *m.lazy_port));
    if (co_await std::move(asking)) co_return true;
  }
  co_return false;
}

}  // namespace modules
