#include "platform/testhooks.h"

#include <arpa/inet.h>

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
    if (address.size() > 2 && address.front() == '[' && address.back() == ']')
      address = address.substr(1, address.size() - 2);
    unsigned port = 0;
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc{} || p != port_text.data() + port_text.size() || port == 0 || port > 65535)
      continue;
    if (host.empty() || !loopback(address)) continue;
    pins.push_back({host, static_cast<uint16_t>(port), address});
  }
#endif
  return pins;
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
