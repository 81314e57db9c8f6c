// Test seams. Only a development build (KOR_TEST_HOOKS) reads these variables; a release build
// compiles every seam to its product behaviour.
//   KOR_TEST_CA       extra CA bundle for the HTTP client
//   KOR_TEST_RESOLVE  "host:port:address[:port],..." pins, loopback addresses only; a fourth
//                     field sends the connection to that port instead (curl's connect-to form)
//   KOR_TEST_ROOT     folder put in front of every absolute system path
//   KOR_TEST_CLOCK    file whose number, when present, is the current time
//   KOR_TEST_STOP_AT  a stop point's name: the process stops itself there (SIGSTOP)
//   KOR_TEST_UPDATE_KEY  replacement for the built-in update signing key (base64 of a minisign
//                     public-key file)
//   KOR_TEST_PROXY    "127.0.0.1:PORT" (or "[::1]:PORT"): an HTTP proxy on loopback that every
//                     request for a name other than a loopback one or a pinned one is tunnelled
//                     through (CONNECT); certificates are still checked for the URL's host
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testhooks {

// True in a development build.
constexpr bool enabled() {
#ifdef KOR_TEST_HOOKS
  return true;
#else
  return false;
#endif
}

// A system path such as "/usr/bin/osascript", under KOR_TEST_ROOT when that is set.
std::string sys_path(const std::string& absolute);

// Extra CA bundle path, when set.
std::optional<std::string> extra_ca();

// One pinned name: host and port resolved to a loopback address, and connected to at
// connect_port when that is not 0 (the name and port stay those of the URL, certificate checks
// included).
struct Pin {
  std::string host;
  uint16_t port;
  std::string address;
  uint16_t connect_port = 0;
};
// The pins of KOR_TEST_RESOLVE; entries whose address is not loopback are left out.
std::vector<Pin> resolve_pins();

// The loopback proxy of KOR_TEST_PROXY: a loopback address (IPv4 "127.x.y.z" or "[::1]") and a
// port from 1 to 65535. Any other value is ignored (no proxy).
struct Proxy {
  std::string address;  // without brackets
  uint16_t port = 0;
};
std::optional<Proxy> proxy();

// Stops this process (SIGSTOP) when KOR_TEST_STOP_AT names this point, so that a test can kill it
// exactly there. Nothing in a release build.
void stop_point(const char* name);

// The time from the KOR_TEST_CLOCK file, when set and readable.
std::optional<int64_t> clock();

// The replacement update key, when set.
std::optional<std::string> update_key();

}  // namespace testhooks
