// The HTTPS client: blocking requests over libcurl with full certificate checks, a shared DNS
// cache and pooled keep-alive connections (each with its TLS session). Redirects are replies like
// any other unless the client opts in to following them. Callers run these calls on the blocking
// pool; every call is safe from any number of threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

struct Header {
  std::string name;
  std::string value;

  bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

// The first value of the named header (names compared without regard to case).
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

// Settings of one client; the defaults are the hub's.
struct Options {
  std::chrono::milliseconds connect_timeout{3000};
  // Whole request: connect, send and the complete reply body.
  std::chrono::milliseconds total_timeout{8000};
  // TCP keep-alive probes after this much silence, and between probes.
  std::chrono::seconds keepalive{30};
  // A pooled connection idle for longer is never reused; it is closed at the next request
  // that finds it, or when the client goes.
  std::chrono::seconds max_idle{90};
  // Idle transfer handles (each with its live connection) kept for reuse.
  size_t pool = 4;
  // Schemes the client may speak, as curl names them ("https", or "http,https" for a client
  // that talks to local plain-HTTP health checks).
  std::string protocols = "https";
  // Longest reply body send() takes in, in bytes; a longer one fails as TooLarge once this
  // many bytes are held, without reading the rest. Empty: no limit. Downloads are not bound
  // by it (their error bodies keep at most 64 KiB).
  std::optional<size_t> max_body;
  // Follow redirects (at most MAX_REDIRECTS of them), to https addresses only: a redirect to any
  // other scheme fails as Setup. Off for the hub's client, whose requests are signed for one
  // address; the module client turns it on.
  bool follow_redirects = false;
};

inline constexpr long MAX_REDIRECTS = 10;

struct Request {
  std::string method = "GET";  // upper case: GET, POST, PUT, DELETE, HEAD, ...
  std::string url;
  // Sent in this order. The client adds only Host and Content-Length: no User-Agent, no
  // Accept, no Expect, and no Content-Type unless given here.
  Headers headers;
  // Present: sent as the request body (an empty body is sent as Content-Length: 0).
  std::optional<std::string> body;
  // Overrides of the client's time-outs for this request.
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> total_timeout;
  // Overrides the client's max_body for this request.
  std::optional<size_t> max_body;
  // A final reply head whose Content-Length is above this fails as TooLarge (with the head's
  // status) before any of its body is read. A reply without a declared length is not bound by
  // it.
  std::optional<uint64_t> max_declared;
};

// A complete HTTP reply of any status: the head and the whole body as announced arrived.
// Unless the client follows redirects, a 3xx is a reply like any other.
struct Reply {
  uint16_t status = 0;
  Headers headers;  // names in lower case, in the order received
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    return find_header(headers, name);
  }
};

// Why no complete reply arrived.
enum class Fail {
  Setup,     // the client could not be set up or the request is malformed
  Resolve,   // the host name did not resolve
  Connect,   // no TCP connection (refused, unreachable)
  Tls,       // handshake failed or the certificate was not trusted for the host
  Timeout,   // a time-out ran out, before or after the reply head
  Io,        // sending failed, or the connection ended before a reply head
  Cut,       // the reply head arrived but the body was cut off or unreadable (a body that only
             // the connection's end delimits counts as cut unless TLS closed with close_notify)
  Canceled,  // a download's progress callback asked to stop, or the process is exiting
  File,      // a download's file could not be written
  TooLarge,  // the reply body went past the request's max_body (reading stopped there), or
             // its head declared more than max_declared (nothing of the body was read)
};

// A network failure. Never carries a reply: a 2xx whose body did not arrive whole is a
// failure, not a success.
struct NetError {
  Fail kind = Fail::Io;
  std::string text;  // readable cause, for "network: {}"
  // Status of the final reply head when the whole head (every header line) arrived before the
  // failure, else 0. A failure with a status happened while the body was being read.
  uint16_t status = 0;
};

using Outcome = std::expected<Reply, NetError>;

// A streaming download to a file, resumed by Range from the file's current size.
struct Download {
  std::string url;
  Headers headers;
  std::filesystem::path to;
  // Existing bytes of `to` are kept and only the rest is asked for ("Range: bytes=N-"). When
  // the server answers 200 instead of 206 the file is started again from its first byte.
  bool resume = true;
  // Zero: no total limit. A transfer slower than 1 byte/s for `stall` is a Timeout either way.
  std::chrono::milliseconds total_timeout{0};
  std::chrono::seconds stall{30};
  // Called as bytes arrive with the bytes of the file so far and its expected full size (0
  // while unknown); returning false cancels the transfer (Fail::Canceled, file kept for a
  // later resume). Integrity is the caller's: hash the finished file.
  std::function<bool(uint64_t done, uint64_t total)> progress;
};

struct Fetched {
  uint16_t status = 0;  // 200 or 206 when the file was written; any other status leaves it alone
  Headers headers;
  uint64_t size = 0;       // bytes in the file after the transfer
  uint64_t resumed = 0;    // bytes that were kept from before (0 when started afresh)
  std::string error_body;  // with a status outside 200/206: the reply body, at most 64 KiB
};

class Client {
 public:
  explicit Client(Options options = {});
  ~Client();  // no call may be running
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One request, blocking until the whole reply arrived or a failure.
  Outcome send(const Request& request) const;

  // One download to a file, blocking until it ends. A non-2xx reply is a Fetched with that
  // status and the file untouched; a failure after some bytes leaves them in the file.
  std::expected<Fetched, NetError> download(const Download& download) const;

  const Options& options() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
