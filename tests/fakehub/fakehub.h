// A real HTTPS hub on 127.0.0.1 for tests and local development. It makes a throwaway CA and a
// server certificate for the hub's host at start, checks the device signature of every request
// under /os/api/ as the hub does, answers from scripted replies and records every request.
// Beside its TLS port it runs a CONNECT relay (see Hub::proxy), so a development build reaches
// it under any name, without a port in the URL.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/base.h"

namespace fakehub {

// A fresh Ed25519 device key: the seed as the agent keeps it (base64 of 32 bytes, padded) and
// the raw 32-byte public key the hub registers.
struct DeviceKey {
  std::string seed;
  std::string public_key;
};
DeviceKey make_key();
// The raw public key of a base64 seed.
Result<std::string> public_key_of(std::string_view seed);
// Base64 (standard alphabet, padded) Ed25519 signature of the text's bytes.
Result<std::string> sign(std::string_view seed, std::string_view text);
std::string base64(std::string_view bytes);
Result<std::string> unbase64(std::string_view text);

// One request as the hub received it.
struct Record {
  std::string method;
  std::string target;  // path with query, exactly as sent
  std::string path;    // target up to "?"
  std::string host;    // the Host header in lower case, without its port
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int remote_port = 0;    // one value per TCP connection
  std::string device;     // x-orvantis-device, or empty
  bool checked = false;   // a signature was required or offered
  bool verified = false;  // the signature was good for a known device
  std::string refusal;    // why the signature check failed ("" when it passed or was not made)
  int status = 0;         // status answered (0 when the connection was dropped)

  std::optional<std::string> header(std::string_view name) const;
};

// The bytes of a generated body from byte offset `from` on: byte i is the top 8 bits of
// i * 0x9E3779B97F4A7C15 (modulo 2^64), so every offset has its own neighbours and a test can
// hash the body it expects in slices, without holding it.
std::string generated_bytes(uint64_t from, size_t n);

// A scripted answer. A 200 answers a request with "Range: bytes=N-" ("N-M", "-K") with 206 and
// the Content-Range of that part, or with 416 and "Content-Range: bytes */{size}" when N is at
// or past the end (unless ignore_range); other statuses always send the whole body. Bytes counts
// below (cut_at, rate) are of the part sent.
struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // before the head is sent
  bool drop = false;                   // close the connection without any reply
  // Announce the whole body but send only this many bytes of it, then close.
  std::optional<size_t> cut_at;
  // After the head (and after the cut_at bytes) wait this long before the rest.
  std::chrono::milliseconds body_delay{0};
  // No Content-Length: the body ends when the connection closes (with cut_at, closed early
  // and without TLS close_notify).
  bool unsized = false;
  // Answer a Range request with the whole body and the scripted status, not the asked part.
  bool ignore_range = false;
  // Send the status line and the content type but never the blank line that ends the head;
  // then wait body_delay and close the connection (recorded with status 0, as a drop).
  bool head_cut = false;
  // Send a whole head that announces this many body bytes (Content-Length), then close the
  // connection without sending any of them: a client's length limit is tested without the bytes.
  std::optional<uint64_t> declare_only;
  // The body is this file's content, read while it is sent (its size taken when the request
  // comes; body is ignored). A missing file is answered 500.
  std::string file;
  // The body is this many bytes of generated_bytes(0, ...), made while they are sent and never
  // held whole (body and file are ignored): hundreds of MiB cost no memory. Range answers,
  // cut_at, unsized, declare_only, rate, delay and body_delay apply as to any body.
  std::optional<uint64_t> generated;
  // Send the body at about this many bytes per second, in slices at least every 50 ms.
  std::optional<uint64_t> rate;
  // Answer a Range request with a 206 whose Content-Range (and bytes) start here, whatever
  // start was asked: a server that resumes at the wrong place.
  std::optional<uint64_t> range_start;
  // Send the head and the body as the first chunk of a chunked reply, then send nothing more and
  // hold the connection until the client goes away or the hub stops: a page that never ends
  // loading. It holds one worker of the hub's pool, not the hub.
  bool endless = false;

  static Reply json(int status, const nlohmann::json& value);
  static Reply redirect(std::string location, int status = 302);
  // A module archive served from a file (application/zip), Range requests included.
  static Reply archive(std::string path);
  // A 200 of `size` generated bytes (application/octet-stream).
  static Reply bytes(uint64_t size);
};
using Handler = std::function<Reply(const Record&)>;

struct Options {
  uint16_t port = 0;     // 0: an ephemeral port
  std::string ca_out;    // where the CA certificate (PEM) is written; empty: a fresh temp folder
  int64_t window = 300;  // accepted distance of a request's timestamp from the hub's clock, s
  // How long an idle kept-alive connection is held; stop() may wait this long for one.
  std::chrono::seconds keep_alive{2};
  // One line per request on standard error.
  bool log = false;
};

class Hub {
 public:
  explicit Hub(Options options = {});
  ~Hub();  // stops
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Makes the CA and certificate, writes the CA file and starts serving; returns once the port
  // accepts connections.
  Result<void> start();
  // Ends every relay tunnel, wakes every delayed reply (its connection is dropped) and waits for
  // the server to end.
  void stop();

  uint16_t port() const;
  const std::string& ca_path() const;
  std::string ca_pem() const;
  // "https://127.0.0.1:{port}".
  std::string url() const;
  // "https://team.orvantis.com:{port}", reachable with pin() in KOR_TEST_RESOLVE.
  std::string origin() const;
  // "team.orvantis.com:{port}:127.0.0.1".
  std::string pin() const;

  // The CONNECT relay: a plain TCP listener on 127.0.0.1 (an ephemeral port) that start() opens
  // with the hub. A connection's first head must be "CONNECT host:port HTTP/1.x" (at most 8 KiB
  // in all, within 10 s): it is answered "200 Connection established" and its bytes are then
  // relayed both ways to the hub's own TLS port, whatever host it names, until both sides have
  // ended (an end of one direction is passed on as a half-close; an error ends both). Another
  // method gets 405, a malformed head 400, and the connection is closed. stop() ends every
  // tunnel at once. Requests that come through a tunnel are recorded like any other; their Host
  // header names the host. With KOR_TEST_PROXY set to proxy(), a development build sends every
  // request for a name that is neither loopback nor pinned through the relay, so
  // https://dl.google.com/... reaches the hub, certificate checks included.
  uint16_t relay_port() const;
  // "127.0.0.1:{relay_port}", the value for KOR_TEST_PROXY.
  std::string proxy() const;
  // The "host:port" each tunnel asked for, in the order they came: one entry per tunnel, however
  // many requests rode it.
  std::vector<std::string> relay_targets() const;

  // Devices: id and raw 32-byte Ed25519 public key.
  void add_device(const std::string& id, const std::string& public_key);
  // Registers a fresh key under the id and returns it.
  DeviceKey add_new_device(const std::string& id);
  // Signed requests of a revoked device get 401 {"error":"revoked"}.
  void revoke_device(const std::string& id);
  void remove_device(const std::string& id);
  // Paths (without query) under /os/api/ served without a signature. Pairing, enrolment and
  // the module feed are open from the start.
  void set_open(const std::string& path, bool open = true);
  // The hub's clock in Unix seconds; the wall clock by default.
  void set_clock(std::function<int64_t()> clock);
  // The hub's clock now.
  int64_t now() const;

  // Replies per method and path. A path with "?" matches the whole target, else the path
  // alone. One-shot replies are used first, in the order given; then the standing one; with
  // none, 404 {"error":"not_found"}. A request whose signature fails gets 401 before any script.
  void on(const std::string& method, const std::string& path, Reply reply);
  void on(const std::string& method, const std::string& path, Handler handler);
  void once(const std::string& method, const std::string& path, Reply reply);
  void clear_scripts();
  // Pages per host: like on(), for requests whose host (Record::host) is host, or any host with
  // "*". They come before the replies of on() and once(): the exact host first, then "*".
  // clear_scripts() drops them too.
  void page(const std::string& host, const std::string& method, const std::string& path,
            Reply reply);
  void page(const std::string& host, const std::string& method, const std::string& path,
            Handler handler);
  // The Cookie header of each recorded request for host and path (the path without query), in
  // the order they came; "" for a request that sent none.
  std::vector<std::string> cookies_seen(const std::string& host, const std::string& path) const;

  std::vector<Record> records() const;
  std::vector<Record> records(const std::string& method, const std::string& path) const;
  void clear_records();
  // Waits until at least n requests have been recorded; false on time-out.
  bool wait_records(size_t n, std::chrono::milliseconds timeout) const;
  // Distinct TCP connections among the recorded requests.
  size_t connections() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace fakehub
