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
  Canceled,  // a download's progress, on_head or on_chunk callback asked to stop, or the
             // process is exiting
  File,      // a download's file could not be opened or written
  TooLarge,  // the reply body went past the request's max_body (reading stopped there), or
             // its head declared more than max_declared (nothing of the body was read), or a
             // download's file would go past max_size
  NoHead,    // a download's final reply head did not arrive within head_timeout
  Stalled,   // a download's body brought no byte for stall
  Range,     // a download's 206 did not start where the file ends (nothing was written)
};

// A network failure. Never carries a reply: a 2xx whose body did not arrive whole is a
// failure, not a success.
struct NetError {
  Fail kind = Fail::Io;
  // Readable cause, for "network: {}". A failure before any reply head (Resolve, Connect,
  // Tls, Timeout, Io, NoHead) holds the word "dns", "connect" or "timed out".
  std::string text;
  // Status of the final reply head when the whole head (every header line) arrived before the
  // failure, else 0. A failure with a status happened while the body was being read.
  uint16_t status = 0;
};

using Outcome = std::expected<Reply, NetError>;

// The final reply head of a download, as it stands before any of its body is read.
struct Head {
  uint16_t status = 0;
  Headers headers;                 // names in lower case, in the order received
  std::optional<uint64_t> length;  // Content-Length, when the head declares one
  // Where the body goes. A 200 or a 206 starting at the file's end goes to the file from byte
  // `offset` on (200: 0, the file is started again; 206: the bytes kept from before); the body
  // of any other status only to Fetched::error_body, the file left alone.
  bool to_file = false;
  uint64_t offset = 0;
};

// A streaming download to a file, resumed by Range from the file's current size.
struct Download {
  std::string url;
  Headers headers;
  std::filesystem::path to;
  // Existing bytes of `to` are kept and only the rest is asked for ("Range: bytes=N-", N the
  // file's size, when N > 0). A 200 instead of a 206 starts the file again from its first byte;
  // a 206 whose Content-Range does not start at N fails as Range with nothing written.
  bool resume = true;
  // Zero: no total limit.
  std::chrono::milliseconds total_timeout{0};
  // After the final head: no body byte for this long fails as Stalled (the bytes so far stay
  // in the file). Zero: no limit. Our own watch, not a minimum speed: a slow transfer that
  // keeps coming is never stopped by it.
  std::chrono::milliseconds stall{30000};
  // Called as bytes arrive with the bytes of the file so far and its expected full size (0
  // while unknown); returning false cancels the transfer (Fail::Canceled, file kept for a
  // later resume).
  std::function<bool(uint64_t done, uint64_t total)> progress;
  // Called once with the final head (redirects that are followed never reach it), before the
  // file is opened, truncated or written. An error text stops the transfer: Fail::Canceled
  // with that text and the head's status, the file as it was. A head refused by max_declared,
  // or a misplaced 206, fails without this call.
  std::function<std::expected<void, std::string>(const Head&)> on_head;
  // Called with each chunk of the body that goes to the file, right after it was written, in
  // order: together with the bytes kept before Head::offset these are exactly the file's bytes,
  // so the caller can hash while writing. An error text stops the transfer as on_head does
  // (the chunk stays in the file).
  std::function<std::expected<void, std::string>(std::string_view chunk)> on_chunk;
  // No whole final head within this time from the start of the call (connecting, TLS and
  // followed redirects included) fails as NoHead. Zero: no limit.
  std::chrono::milliseconds head_timeout{30000};
  // A 200 or 206 head whose Content-Length is above this fails as TooLarge before any of its
  // body is read (the file as it was). A reply without a declared length is not bound by it.
  std::optional<uint64_t> max_declared;
  // The file may hold at most this many bytes (kept ones included): the chunk that would take
  // it past fails as TooLarge, unwritten, and reading stops there.
  std::optional<uint64_t> max_size;
  // Overrides the client's follow_redirects for this download (same https-only rule).
  std::optional<bool> follow_redirects;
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

  // One download to a file, blocking until it ends. A reply of another status than 200/206 is
  // a Fetched with that status and the file untouched; a failure after some bytes leaves them
  // in the file. Downloads never retry: waits between attempts are the caller's.
  std::expected<Fetched, NetError> download(const Download& download) const;

  const Options& options() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
