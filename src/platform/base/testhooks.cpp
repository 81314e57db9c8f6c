#include "platform/testhooks.h"

#include <csignal>
#include <cstdio>

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/base/base.h"

namespace testhooks {
namespace {

#ifdef KOR_TEST_HOOKS
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

bool loopback(const std::string& addr) {
  in_addr v4{};
  if (inet_pton(AF_INET, addr.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, addr.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}
#endif

}  // namespace

std::string sys_path(const std::string& absolute) {
#ifdef KOR_TEST_HOOKS
  if (const char* root = env("KOR_TEST_ROOT"); root && !absolute.empty() && absolute[0] == '/')
    return std::string(root) + absolute;
#endif
  return absolute;
}

std::optional<std::string> extra_ca() {
#ifdef KOR_TEST_HOOKS
  if (const char* ca = env("KOR_TEST_CA")) return std::string(ca);
#endif
  return std::nullopt;
}

std::vector<Pin> resolve_pins() {
  std::vector<Pin> pins;
#ifdef KOR_TEST_HOOKS
  const char* list = env("KOR_TEST_RESOLVE");
  if (!list) return pins;
  std::stringstream all(list);
  std::string entry;
  while (std::getline(all, entry, ',')) {
    auto c1 = entry.find(':');
    if (c1 == std::string::npos) continue;
    auto c2 = entry.find(':', c1 + 1);
    if (c2 == std::string::npos) continue;
    std::string host = entry.substr(0, c1);
    std::string port_text = entry.substr(c1 + 1, c2 - c1 - 1);
    std::string address = entry.substr(c2 + 1);
    // A fourth field follows a bracketed IPv6 address or an IPv4 address; an unbracketed IPv6
    // address has more than one colon and no fourth field.
    std::string connect_text;
    if (!address.empty() && address.front() == '[') {
      auto close = address.find(']');
      if (close == std::string::npos) continue;
      std::string rest = address.substr(close + 1);
      if (!rest.empty()) {
        if (rest.front() != ':') continue;
        connect_text = rest.substr(1);
        if (connect_text.empty()) continue;
      }
      address = address.substr(1, close - 1);
    } else if (std::count(address.begin(), address.end(), ':') == 1) {
      auto c3 = address.find(':');
      connect_text = address.substr(c3 + 1);
      address = address.substr(0, c3);
      if (connect_text.empty()) continue;
    }
    auto port_of = [](const std::string& text) -> unsigned {
      unsigned v = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec != std::errc{} || p != text.data() + text.size() || v > 65535) return 0;
      return v;
    };
    unsigned port = port_of(port_text);
    if (port == 0) continue;
    unsigned connect_port = connect_text.empty() ? 0 : port_of(connect_text);
    if (!connect_text.empty() && connect_port == 0) continue;
    if (host.empty() || !loopback(address)) continue;
    pins.push_back(
        {host, static_cast<uint16_t>(port), address, static_cast<uint16_t>(connect_port)});
  }
#endif
  return pins;
}

std::optional<Proxy> proxy() {
#ifdef KOR_TEST_HOOKS
  const char* v = env("KOR_TEST_PROXY");
  if (!v) return std::nullopt;
  std::string_view text(v);
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string address(text.substr(0, colon));
  std::string_view port_text = text.substr(colon + 1);
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
    if (address.find(':') == std::string::npos) return std::nullopt;  // "[127.0.0.1]"
  } else if (address.find(':') != std::string::npos) {
    return std::nullopt;  // an IPv6 address must be bracketed
  }
  unsigned port = 0;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc{} || p != port_text.data() + port_text.size() || port == 0 || port > 65535)
    return std::nullopt;
  if (!loopback(address)) return std::nullopt;
  return Proxy{address, static_cast<uint16_t>(port)};
#else
  return std::nullopt;
#endif
}

std::optional<std::string> update_key() {
#ifdef KOR_TEST_HOOKS
  if (const char* key = env("KOR_TEST_UPDATE_KEY")) return std::string(key);
#endif
  return std::nullopt;
}

void stop_point(const char* name) {
#ifdef KOR_TEST_HOOKS
  const char* at = env("KOR_TEST_STOP_AT");
  if (!at || std::string_view(at) != name) return;
  std::fflush(stderr);
  ::raise(SIGSTOP);
#else
  (void)name;
#endif
}

std::optional<int64_t> clock() {
#ifdef KOR_TEST_HOOKS
  const char* path = env("KOR_TEST_CLOCK");
  if (!path) return std::nullopt;
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto t = base::trim(text);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc{} || p != t.data() + t.size() || t.empty()) return std::nullopt;
  return v;
#else
  return std::nullopt;
#endif
}

}  // namespace testhooks
