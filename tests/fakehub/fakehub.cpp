#include "fakehub/fakehub.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "keys.h"
#include "platform/build.h"

namespace fakehub {

namespace fs = std::filesystem;

namespace {

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

constexpr std::string_view kSignedPrefix = "/os/api/";
constexpr size_t kSlice = 64 * 1024;
// Asked by the hub itself at start, neither recorded nor scripted (see Workers).
constexpr std::string_view kWarmUp = "/.fakehub-warm-up";

constexpr uint64_t kGenStep = 0x9E3779B97F4A7C15ull;

void fill_generated(uint64_t from, char* out, size_t n) {
  uint64_t v = from * kGenStep;
  for (size_t k = 0; k < n; ++k, v += kGenStep) out[k] = static_cast<char>(v >> 56);
}

// The bytes of a reply body: held in memory, read from a file or generated while they are sent.
struct Body {
  std::string bytes;
  std::string file;
  bool generated = false;
  std::ifstream in;
  uint64_t size = 0;

  // Served as it is sent, not from bytes.
  bool streamed() const { return generated || !file.empty(); }

  // Null when the file cannot be opened.
  static std::shared_ptr<Body> of(const Reply& r) {
    auto b = std::make_shared<Body>();
    if (r.generated) {
      b->generated = true;
      b->size = *r.generated;
      return b;
    }
    if (r.file.empty()) {
      b->bytes = r.body;
      b->size = b->bytes.size();
      return b;
    }
    b->file = r.file;
    std::error_code ec;
    b->size = fs::file_size(r.file, ec);
    b->in.open(r.file, std::ios::binary);
    if (ec || !b->in) return nullptr;
    return b;
  }

  // n bytes at pos into out.
  bool read(uint64_t pos, size_t n, std::string& out) {
    if (pos > size || n > size - pos) return false;
    if (generated) {
      out.resize(n);
      fill_generated(pos, out.data(), n);
      return true;
    }
    if (file.empty()) {
      out.assign(bytes, pos, n);
      return true;
    }
    out.resize(n);
    in.seekg(static_cast<std::streamoff>(pos));
    in.read(out.data(), static_cast<std::streamsize>(n));
    return static_cast<size_t>(in.gcount()) == n;
  }
};

// The server's worker threads. httplib is built without the thread sanitizer, which therefore
// does not see the guards of the function-local statics it sets up while parsing a request (the
// method list, the Range patterns): a worker reading one that another worker built looks like a
// race. A lock taken by each handler after its request was parsed, and by each job before it
// reads any, orders the workers for the sanitizer as the guards do in fact; start() has one
// request parsed before any other job starts.
class Workers : public httplib::TaskQueue {
 public:
  Workers(size_t n, std::mutex& order) : pool_(n), order_(order) {}
  void enqueue(std::function<void()> fn) override {
    pool_.enqueue([this, fn = std::move(fn)] {
      { std::lock_guard g(order_); }
      fn();
    });
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  httplib::ThreadPool pool_;
  std::mutex& order_;
};

// One body part on its way out, from the provider's calls.
struct Sending {
  std::shared_ptr<Body> body;
  uint64_t from = 0;    // first byte of the part in the body
  uint64_t length = 0;  // of the part
  std::optional<size_t> cut;
  std::chrono::milliseconds wait{0};
  std::optional<uint64_t> rate;
  bool started = false;
  std::chrono::steady_clock::time_point t0;
  std::string buf;
};
constexpr std::string_view kAgentPrefix = "/os/api/agent/";

// The CONNECT relay (Hub::proxy). One thread accepts; each connection has a thread of its own
// that reads its head and then pumps both directions with poll. One eventfd, written once at
// stop, wakes every one of them.
class Relay {
 public:
  Relay() = default;
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  ~Relay() { stop(); }

  // Listens on 127.0.0.1 and relays to 127.0.0.1:target.
  Result<uint16_t> start(uint16_t target, bool log) {
    target_ = target;
    log_ = log;
    wake_ = base::Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    listener_ = base::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!wake_ || !listener_) return fail("the relay has no socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_.get(), 64) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return fail("the relay cannot listen on 127.0.0.1");
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
    return port_;
  }

  // Ends every tunnel and waits for their threads.
  void stop() {
    if (wake_) {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
    }
    if (acceptor_.joinable()) acceptor_.join();
    listener_.reset();
    std::list<Tunnel> all;
    {
      std::lock_guard g(mu_);
      all.swap(tunnels_);
    }
    for (auto& t : all) t.thread.join();
  }

  uint16_t port() const { return port_; }

  std::vector<std::string> targets() const {
    std::lock_guard g(mu_);
    return targets_;
  }

 private:
  static constexpr size_t kMaxHead = 8 * 1024;
  static constexpr int kHeadTimeoutMs = 10000;

  struct Tunnel {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void accept_loop() {
    for (;;) {
      pollfd p[2] = {{wake_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[0].revents) return;
      base::Fd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) continue;
      auto done = std::make_shared<std::atomic<bool>>(false);
      std::list<Tunnel> finished;
      std::lock_guard g(mu_);
      for (auto it = tunnels_.begin(); it != tunnels_.end();) {
        auto next = std::next(it);
        if (*it->done) finished.splice(finished.end(), tunnels_, it);
        it = next;
      }
      for (auto& t : finished) t.thread.join();
      tunnels_.push_back({std::thread([this, fd = c.release(), done] {
                            serve(base::Fd(fd));
                            *done = true;
                          }),
                          done});
    }
  }

  // Waits for fd to be ready for events; false when the relay stops, on time-out or error.
  bool wait(int fd, short events, int timeout_ms) {
    pollfd p[2] = {{wake_.get(), POLLIN, 0}, {fd, events, 0}};
    int n;
    do {
      n = ::poll(p, 2, timeout_ms);
    } while (n < 0 && errno == EINTR);
    return n > 0 && !p[0].revents && p[1].revents;
  }

  static void answer(int fd, std::string_view text) {
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  }

  // "host:port" with a port from 1 to 65535, or nothing.
  static std::optional<std::string> target_of(std::string_view line) {
    auto sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return std::nullopt;
    auto sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return std::nullopt;
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = line.substr(sp2 + 1);
    if (!version.starts_with("HTTP/1.")) return std::nullopt;
    auto colon = target.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view port = target.substr(colon + 1);
    unsigned v = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    if (ec != std::errc{} || p != port.data() + port.size() || v == 0 || v > 65535)
      return std::nullopt;
    return std::string(target);
  }

  void serve(base::Fd client) {
    std::string head;
    char buf[16384];
    size_t end = std::string::npos;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHeadTimeoutMs);
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
      if (head.size() > kMaxHead) {
        answer(client.get(), "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
        return;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !wait(client.get(), POLLIN, static_cast<int>(left.count()))) return;
      ssize_t n = ::recv(client.get(), buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
    if (!line.starts_with("CONNECT ")) {
      answer(client.get(),
             "HTTP/1.1 405 Method Not Allowed\r\nAllow: CONNECT\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    auto target = target_of(line);
    if (!target || end + 4 > kMaxHead) {
      answer(client.get(), "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    {
      std::lock_guard g(mu_);
      targets_.push_back(*target);
    }
    if (log_) fmt::print(stderr, "fakehub: relay CONNECT {}\n", *target);

    base::Fd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(target_);
    if (!server || ::connect(server.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      answer(client.get(), "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    answer(client.get(), "HTTP/1.1 200 Connection established\r\n\r\n");
    pump(client.get(), server.get(), head.substr(end + 4));
  }

  // Relays both ways until both directions have ended, the relay stops or a side fails.
  void pump(int client, int server, std::string early) {
    for (int fd : {client, server}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    struct Way {
      int from, to;
      std::string buf;
      bool ended = false;  // the source ended and the end was passed on
    };
    Way up{client, server, std::move(early)}, down{server, client, {}};
    char chunk[64 * 1024];
    while (!up.ended || !down.ended) {
      // Per descriptor: read for the way it feeds while that way's buffer is empty, write for
      // the way it drains while that way holds bytes.
      auto events = [&](const Way& in, const Way& out) {
        short e = 0;
        if (!in.ended && in.buf.empty()) e |= POLLIN;
        if (!out.buf.empty()) e |= POLLOUT;
        return e;
      };
      pollfd p[3] = {
          {wake_.get(), POLLIN, 0}, {client, events(up, down), 0}, {server, events(down, up), 0}};
      // A descriptor with nothing to do is left out, so that a hang-up it reports cannot spin.
      for (auto& x : p)
        if (x.events == 0) x.fd = -1;
      if (::poll(p, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[0].revents || ((p[1].revents | p[2].revents) & (POLLERR | POLLNVAL))) return;
      for (Way* w : {&up, &down}) {
        short re = (w->from == client ? p[1] : p[2]).revents;
        short we = (w->to == client ? p[1] : p[2]).revents;
        if (!w->ended && w->buf.empty() && (re & (POLLIN | POLLHUP))) {
          ssize_t n = ::recv(w->from, chunk, sizeof chunk, 0);
          if (n > 0) {
            w->buf.assign(chunk, static_cast<size_t>(n));
            we |= POLLOUT;  // try at once
          } else if (n == 0) {
            w->ended = true;
            ::shutdown(w->to, SHUT_WR);
          } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return;
          }
        }
        if (!w->buf.empty() && (we & (POLLOUT | POLLHUP))) {
          ssize_t n = ::send(w->to, w->buf.data(), w->buf.size(), MSG_NOSIGNAL);
          if (n > 0) {
            w->buf.erase(0, static_cast<size_t>(n));
          } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return;
          }
        }
      }
    }
  }

  uint16_t target_ = 0;
  bool log_ = false;
  uint16_t port_ = 0;
  base::Fd wake_;
  base::Fd listener_;
  std::thread acceptor_;
  // Guards the two values below.
  mutable std::mutex mu_;
  std::vector<std::string> targets_;
  std::list<Tunnel> tunnels_;
};

}  // namespace

std::optional<std::string> Record::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequal(k, name)) return v;
  return std::nullopt;
}

Reply Reply::json(int status, const nlohmann::json& value) {
  Reply r;
  r.status = status;
  r.body = value.dump();
  return r;
}

Reply Reply::archive(std::string path) {
  Reply r;
  r.content_type = "application/zip";
  r.file = std::move(path);
  return r;
}

Reply Reply::bytes(uint64_t size) {
  Reply r;
  r.content_type = "application/octet-stream";
  r.generated = size;
  return r;
}

std::string generated_bytes(uint64_t from, size_t n) {
  std::string out(n, '\0');
  fill_generated(from, out.data(), n);
  return out;
}

Reply Reply::redirect(std::string location, int status) {
  Reply r;
  r.status = status;
  r.body = "";
  r.content_type = "text/plain";
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

struct Hub::State {
  Options opts;

  struct Device {
    std::string public_key;
    bool revoked = false;
  };
  struct Route {
    std::optional<Reply> reply;
    Handler handler;
  };
  using Key = std::pair<std::string, std::string>;

  // Guards every value below up to the server.
  mutable std::mutex mu;
  mutable std::condition_variable records_cv;
  std::map<std::string, Device> devices;
  // The module feed is served unsigned, as the agent asks for it.
  std::set<std::string> open{"/os/api/agent/pair/start", "/os/api/agent/pair/status",
                             "/os/api/agent/enroll", "/os/api/agent/feed"};
  std::function<int64_t()> clock;
  std::map<Key, std::deque<Reply>> onces;
  std::map<Key, Route> routes;
  // Pages per host: host, then method and path.
  std::map<std::string, std::map<Key, Route>> pages;
  std::vector<Record> recs;

  // Taken by every connection's job as it starts and by every request as its handler starts.
  std::mutex order_mu;

  std::mutex stop_mu;
  std::condition_variable stop_cv;
  bool stopping = false;

  Pki pki;
  std::string ca_path;
  fs::path own_dir;
  uint16_t port = 0;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  Relay relay;

  // Waits up to d; true when the hub is stopping.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock l(stop_mu);
    return stop_cv.wait_for(l, d, [&] { return stopping; });
  }

  int64_t now() const {
    std::function<int64_t()> c;
    {
      std::lock_guard g(mu);
      c = clock;
    }
    return c ? c() : static_cast<int64_t>(std::time(nullptr));
  }

  // Why the request's signature is refused, or "" when it is good.
  std::string check(const httplib::Request& req, const Record& r) const {
    auto one = [&](const char* name) -> std::optional<std::string> {
      if (req.get_header_value_count(name) != 1) return std::nullopt;
      return req.get_header_value(name);
    };
    auto id = one("x-orvantis-device");
    auto ts = one("x-orvantis-timestamp");
    auto sig = one("x-orvantis-signature");
    if (!id || !ts || !sig || id->empty()) return "missing_signature";
    Device dev;
    {
      std::lock_guard g(mu);
      auto it = devices.find(*id);
      if (it == devices.end()) return "unknown_device";
      dev = it->second;
    }
    int64_t t = 0;
    auto [p, ec] = std::from_chars(ts->data(), ts->data() + ts->size(), t);
    if (ts->empty() || ts->size() > 18 || (*ts)[0] == '-' || (*ts)[0] == '+' || ec != std::errc{} ||
        p != ts->data() + ts->size())
      return "bad_timestamp";
    if (std::llabs(now() - t) > opts.window) return "stale_timestamp";
    if (!sig->starts_with("ed25519=")) return "bad_signature";
    auto raw = unbase64(std::string_view(*sig).substr(8));
    if (!raw || raw->size() != 64) return "bad_signature";
    // The signed text: under /os/api/agent/ the time, method, path with query and body joined
    // by "."; anywhere else only the time and the body.
    std::string text = r.target.starts_with(kAgentPrefix)
                           ? fmt::format("{}.{}.{}.{}", *ts, req.method, r.target, r.body)
                           : fmt::format("{}.{}", *ts, r.body);
    if (!verify(dev.public_key, text, *raw)) return "bad_signature";
    if (dev.revoked) return "revoked";
    return "";
  }

  std::optional<Route> route(const Record& r) {
    std::lock_guard g(mu);
    for (const std::string& host : {r.host, std::string("*")}) {
      auto h = pages.find(host);
      if (h == pages.end()) continue;
      for (const auto& key : {Key{r.method, r.target}, Key{r.method, r.path}}) {
        auto it = h->second.find(key);
        if (it != h->second.end()) return it->second;
      }
    }
    for (const auto& key : {Key{r.method, r.target}, Key{r.method, r.path}}) {
      auto it = onces.find(key);
      if (it != onces.end() && !it->second.empty()) {
        Route out{std::move(it->second.front()), nullptr};
        it->second.pop_front();
        return out;
      }
    }
    for (const auto& key : {Key{r.method, r.target}, Key{r.method, r.path}}) {
      auto it = routes.find(key);
      if (it != routes.end()) return it->second;
    }
    return std::nullopt;
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    { std::lock_guard g(order_mu); }  // see Workers
    if (req.target == kWarmUp) {
      res.status = 204;
      return;
    }
    Record r;
    r.method = req.method;
    r.target = req.target;
    r.path = r.target.substr(0, r.target.find('?'));
    r.host = req.get_header_value("Host");
    if (!r.host.empty() && r.host.front() == '[') {
      r.host = r.host.substr(0, r.host.find(']') + 1);
    } else {
      r.host = r.host.substr(0, r.host.find(':'));
    }
    r.host = lower(r.host);
    for (const auto& [k, v] : req.headers) {
      // httplib files the peer's addresses among the headers; they were never sent.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT")
        continue;
      r.headers.emplace_back(k, v);
    }
    r.body = req.body;
    r.remote_port = req.remote_port;
    r.device = req.get_header_value("x-orvantis-device");

    bool required;
    {
      std::lock_guard g(mu);
      required = r.path.starts_with(kSignedPrefix) && !open.contains(r.path);
    }
    bool offered = req.has_header("x-orvantis-device") || req.has_header("x-orvantis-timestamp") ||
                   req.has_header("x-orvantis-signature");
    std::optional<Reply> reply;
    if (required || offered) {
      r.checked = true;
      r.refusal = check(req, r);
      r.verified = r.refusal.empty();
      if (required && !r.verified) reply = Reply::json(401, {{"error", r.refusal}});
    }
    if (!reply) {
      if (auto rt = route(r)) {
        if (rt->reply) {
          reply = std::move(rt->reply);
        } else {
          try {
            reply = rt->handler(r);
          } catch (const std::exception& e) {
            reply = Reply::json(500, {{"error", fmt::format("handler failed: {}", e.what())}});
          }
        }
      } else {
        reply = Reply::json(404, {{"error", "not_found"}});
      }
    }

    // The body and the part of it that goes out. Only a 200 is cut to the asked range; every
    // other answer goes out whole.
    std::shared_ptr<Body> body;
    uint64_t from = 0, part = 0;
    int status = reply->status;
    std::string content_range;
    if (!reply->drop && !reply->head_cut && !reply->declare_only) {
      body = Body::of(*reply);
      if (!body) {
        reply = Reply::json(500, {{"error", fmt::format("cannot read {}", reply->file)}});
        body = Body::of(*reply);
        status = reply->status;
      }
      part = body->size;
      if (!req.ranges.empty() && !reply->ignore_range && reply->status == 200) {
        // One range only; httplib has parsed it ("-K" comes as (-1, K), "N-" as (N, -1)).
        auto [first, last] = req.ranges.front();
        uint64_t size = body->size;
        uint64_t start = first < 0 ? size - std::min<uint64_t>(static_cast<uint64_t>(last), size)
                                   : static_cast<uint64_t>(first);
        uint64_t end = first < 0 || last < 0 ? size : std::min<uint64_t>(last + 1, size);
        if (reply->range_start) {
          start = std::min(*reply->range_start, size);
          end = size;
        }
        if (start >= size || start >= end) {
          status = 416;
          content_range = fmt::format("bytes */{}", size);
          body = std::make_shared<Body>();
          body->bytes = "range not satisfiable";
          body->size = body->bytes.size();
          part = body->size;
        } else {
          status = 206;
          content_range = fmt::format("bytes {}-{}/{}", start, end - 1, size);
          from = start;
          part = end - start;
        }
      }
      // Ranges are answered here; httplib must not cut the body again.
      const_cast<httplib::Request&>(req).ranges.clear();
    }
    r.status = reply->drop || reply->head_cut ? 0 : status;
    if (opts.log)
      fmt::print(stderr, "fakehub: {} {} -> {}{}\n", r.method, r.target, r.status,
                 r.checked ? (r.verified ? " (signed)" : " (" + r.refusal + ")") : "");
    {
      std::lock_guard g(mu);
      recs.push_back(r);
    }
    records_cv.notify_all();

    bool dropped = reply->drop;
    if (!dropped && reply->delay.count() > 0 && pause(reply->delay)) dropped = true;
    if (dropped) {
      // No reply at all: the socket is shut here and the server's write then fails.
      if (req.ssl) ::shutdown(SSL_get_fd(req.ssl), SHUT_RDWR);
      res.status = 500;
      return;
    }

    if (reply->head_cut || reply->declare_only) {
      // Written straight to the TLS stream: httplib only ever sends a whole head, and its body.
      if (req.ssl) {
        std::string head = fmt::format("HTTP/1.1 {} Scripted\r\nContent-Type: {}\r\n",
                                       reply->status, reply->content_type);
        if (reply->declare_only) {
          for (const auto& [k, v] : reply->headers) head += fmt::format("{}: {}\r\n", k, v);
          head +=
              fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", *reply->declare_only);
        }
        SSL_write(const_cast<SSL*>(req.ssl), head.data(), static_cast<int>(head.size()));
        if (reply->body_delay.count() > 0) pause(reply->body_delay);
        ::shutdown(SSL_get_fd(req.ssl), SHUT_RDWR);
      }
      res.status = 500;
      return;
    }

    res.status = status;
    for (const auto& [k, v] : reply->headers) res.set_header(k, v);
    if (!content_range.empty()) res.set_header("Content-Range", content_range);
    auto out = std::make_shared<Sending>();
    out->body = std::move(body);
    out->from = from;
    out->length = part;
    out->cut = reply->cut_at;
    out->wait = reply->body_delay;
    out->rate = reply->rate;
    if (reply->endless) {
      // Sent as it is: a compressed stream would hold the first chunk back until its end.
      const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
      SSL* ssl = const_cast<SSL*>(req.ssl);
      res.set_chunked_content_provider(
          reply->content_type, [this, out, ssl](size_t offset, httplib::DataSink& sink) {
            if (offset == 0 && !out->body->bytes.empty())
              return sink.write(out->body->bytes.data(), out->body->bytes.size());
            return hold(ssl);
          });
      return;
    }
    if (reply->unsized) {
      res.set_header("Connection", "close");
      // httplib would hold the connection open for keep-alive; the body's end is marked here
      // with close_notify and the end of the stream (a cut body gets neither alert nor wait).
      SSL* ssl = const_cast<SSL*>(req.ssl);
      res.set_content_provider(reply->content_type,
                               [this, out, ssl](size_t offset, httplib::DataSink& sink) {
                                 if (offset < out->length)
                                   return send_slice(*out, offset, out->length - offset, sink);
                                 if (ssl) {
                                   SSL_shutdown(ssl);
                                   ::shutdown(SSL_get_fd(ssl), SHUT_WR);
                                 }
                                 sink.done();
                                 return true;
                               });
      return;
    }
    if (!out->cut && out->wait.count() == 0 && !out->rate && !out->body->streamed()) {
      res.set_content(out->body->bytes.substr(from, part), reply->content_type);
      return;
    }
    res.set_content_provider(part, reply->content_type,
                             [this, out](size_t offset, size_t length, httplib::DataSink& sink) {
                               return send_slice(*out, offset, length, sink);
                             });
  }

  // Holds an endless reply's connection until its client goes away or the hub stops; false
  // always (the connection is then closed).
  bool hold(SSL* ssl) {
    int fd = ssl ? SSL_get_fd(ssl) : -1;
    if (fd < 0) return false;
    while (!pause(std::chrono::milliseconds(100))) {
      pollfd p{fd, POLLRDHUP, 0};
      if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) break;
    }
    return false;
  }

  // Sends the next slice of a part at `offset` (of `length` still to go); false closes the
  // connection. A cut part waits body_delay after its cut_at bytes and then closes; any other
  // waits body_delay before its first byte.
  bool send_slice(Sending& x, size_t offset, size_t length, httplib::DataSink& sink) {
    using namespace std::chrono;
    if (!x.started) {
      x.started = true;
      if (!x.cut && x.wait.count() > 0 && pause(x.wait)) return false;
      x.t0 = steady_clock::now();
    }
    if (x.cut && offset >= *x.cut) {
      if (x.wait.count() > 0) pause(x.wait);
      return false;
    }
    size_t n = std::min<size_t>(length, kSlice);
    if (x.cut) n = std::min(n, *x.cut - offset);
    if (x.rate && *x.rate > 0) {
      n = std::min<size_t>(n, std::max<uint64_t>(*x.rate / 20, 1));
      // Slice k goes out when the bytes before it have had their time.
      auto due = x.t0 + duration_cast<steady_clock::duration>(
                            duration<double>(static_cast<double>(offset) / *x.rate));
      auto now = steady_clock::now();
      if (due > now && pause(duration_cast<milliseconds>(due - now) + milliseconds(1)))
        return false;
    }
    if (!x.body->read(x.from + offset, n, x.buf)) return false;
    return sink.write(x.buf.data(), n);
  }
};

Hub::Hub(Options options) : st_(std::make_shared<State>()) {
  st_->opts = std::move(options);
}

Hub::~Hub() {
  stop();
  if (!st_->own_dir.empty()) {
    std::error_code ec;
    fs::remove_all(st_->own_dir, ec);
  }
}

Result<void> Hub::start() {
  State& s = *st_;
  if (s.server) return fail("the hub is already running");
  // A client that goes away mid-reply must not end the process through SIGPIPE.
  struct sigaction old {};
  if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGPIPE, &ign, nullptr);
  }
  auto pki = make_pki();
  if (!pki) return fail(pki.error());
  s.pki = std::move(*pki);

  std::error_code ec;
  if (s.opts.ca_out.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = fmt::format("{}/fakehub-XXXXXX", tmp && *tmp ? tmp : "/tmp");
    if (!mkdtemp(templ.data())) return fail(fmt::format("cannot make a folder under {}", templ));
    s.own_dir = templ;
    s.ca_path = (s.own_dir / "ca.pem").string();
  } else {
    s.ca_path = s.opts.ca_out;
    if (auto parent = fs::path(s.ca_path).parent_path(); !parent.empty())
      fs::create_directories(parent, ec);
  }
  {
    std::ofstream out(s.ca_path, std::ios::binary | std::ios::trunc);
    out << s.pki.ca_pem;
    out.close();
    if (!out) return fail(fmt::format("cannot write {}", s.ca_path));
  }

  s.server = std::make_unique<httplib::SSLServer>(s.pki.cert.get(), s.pki.key.get());
  if (!s.server->is_valid()) {
    s.server.reset();
    return fail("the TLS server could not be set up");
  }
  auto* srv = s.server.get();
  // Every kept-alive connection holds a worker; enough of them for tests that run many
  // clients at once.
  srv->new_task_queue = [sp = &s] { return new Workers(32, sp->order_mu); };
  srv->set_keep_alive_max_count(100000);
  srv->set_keep_alive_timeout(std::max<time_t>(s.opts.keep_alive.count(), 1));
  srv->set_tcp_nodelay(true);
  srv->set_read_timeout(5, 0);
  srv->set_write_timeout(5, 0);
  State* sp = &s;
  httplib::Server::Handler h = [sp](const httplib::Request& req, httplib::Response& res) {
    sp->serve(req, res);
  };
  srv->Get(".*", h);
  srv->Post(".*", h);
  srv->Put(".*", h);
  srv->Patch(".*", h);
  srv->Delete(".*", h);
  srv->Options(".*", h);

  int port = 0;
  if (s.opts.port) {
    port = srv->bind_to_port("127.0.0.1", s.opts.port) ? s.opts.port : -1;
  } else {
    port = srv->bind_to_any_port("127.0.0.1");
  }
  if (port <= 0) {
    s.server.reset();
    return fail(fmt::format("cannot listen on 127.0.0.1:{}", s.opts.port));
  }
  s.port = static_cast<uint16_t>(port);
  s.thread = std::thread([srv] { srv->listen_after_bind(); });
  // stop() only reaches a server that is already running.
  for (int i = 0; i < 5000 && !srv->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!srv->is_running()) {
    stop();
    return fail("the hub did not start");
  }
  // The first request sets up httplib's statics; made here, it comes before every later job.
  httplib::SSLClient warm("127.0.0.1", s.port);
  warm.enable_server_certificate_verification(false);
  if (!warm.Get(std::string(kWarmUp), {{"Range", "bytes=0-"}})) {
    stop();
    return fail("the hub does not answer");
  }
  if (auto r = s.relay.start(s.port, s.opts.log); !r) {
    stop();
    return fail(r.error());
  }
  return {};
}

void Hub::stop() {
  State& s = *st_;
  {
    std::lock_guard g(s.stop_mu);
    s.stopping = true;
  }
  s.stop_cv.notify_all();
  s.relay.stop();
  if (s.server) s.server->stop();
  if (s.thread.joinable()) s.thread.join();
  s.server.reset();
}

uint16_t Hub::port() const {
  return st_->port;
}
const std::string& Hub::ca_path() const {
  return st_->ca_path;
}
std::string Hub::ca_pem() const {
  return st_->pki.ca_pem;
}
std::string Hub::url() const {
  return fmt::format("https://127.0.0.1:{}", st_->port);
}
std::string Hub::origin() const {
  return fmt::format("https://{}:{}", build::kHubHost, st_->port);
}
std::string Hub::pin() const {
  return fmt::format("{}:{}:127.0.0.1", build::kHubHost, st_->port);
}

uint16_t Hub::relay_port() const {
  return st_->relay.port();
}
std::string Hub::proxy() const {
  return fmt::format("127.0.0.1:{}", st_->relay.port());
}
std::vector<std::string> Hub::relay_targets() const {
  return st_->relay.targets();
}

void Hub::add_device(const std::string& id, const std::string& public_key) {
  std::lock_guard g(st_->mu);
  st_->devices[id] = {public_key, false};
}

DeviceKey Hub::add_new_device(const std::string& id) {
  DeviceKey k = make_key();
  add_device(id, k.public_key);
  return k;
}

void Hub::revoke_device(const std::string& id) {
  std::lock_guard g(st_->mu);
  if (auto it = st_->devices.find(id); it != st_->devices.end()) it->second.revoked = true;
}

void Hub::remove_device(const std::string& id) {
  std::lock_guard g(st_->mu);
  st_->devices.erase(id);
}

void Hub::set_open(const std::string& path, bool open) {
  std::lock_guard g(st_->mu);
  if (open) {
    st_->open.insert(path);
  } else {
    st_->open.erase(path);
  }
}

void Hub::set_clock(std::function<int64_t()> clock) {
  std::lock_guard g(st_->mu);
  st_->clock = std::move(clock);
}

int64_t Hub::now() const {
  return st_->now();
}

void Hub::on(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard g(st_->mu);
  st_->routes[{upper(method), path}] = State::Route{std::move(reply), nullptr};
}

void Hub::on(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard g(st_->mu);
  st_->routes[{upper(method), path}] = State::Route{std::nullopt, std::move(handler)};
}

void Hub::once(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard g(st_->mu);
  st_->onces[{upper(method), path}].push_back(std::move(reply));
}

void Hub::clear_scripts() {
  std::lock_guard g(st_->mu);
  st_->onces.clear();
  st_->routes.clear();
  st_->pages.clear();
}

void Hub::page(const std::string& host, const std::string& method, const std::string& path,
               Reply reply) {
  std::string h = lower(host);
  std::lock_guard g(st_->mu);
  st_->pages[h][{upper(method), path}] = State::Route{std::move(reply), nullptr};
}

void Hub::page(const std::string& host, const std::string& method, const std::string& path,
               Handler handler) {
  std::string h = lower(host);
  std::lock_guard g(st_->mu);
  st_->pages[h][{upper(method), path}] = State::Route{std::nullopt, std::move(handler)};
}

std::vector<std::string> Hub::cookies_seen(const std::string& host, const std::string& path) const {
  std::vector<std::string> out;
  std::string h = lower(host);
  std::lock_guard g(st_->mu);
  for (const auto& r : st_->recs)
    if (r.host == h && r.path == path) out.push_back(r.header("Cookie").value_or(""));
  return out;
}

std::vector<Record> Hub::records() const {
  std::lock_guard g(st_->mu);
  return st_->recs;
}

std::vector<Record> Hub::records(const std::string& method, const std::string& path) const {
  std::vector<Record> out;
  std::string m = upper(method);
  std::lock_guard g(st_->mu);
  for (const auto& r : st_->recs)
    if (r.method == m && (r.target == path || r.path == path)) out.push_back(r);
  return out;
}

void Hub::clear_records() {
  std::lock_guard g(st_->mu);
  st_->recs.clear();
}

bool Hub::wait_records(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock l(st_->mu);
  return st_->records_cv.wait_for(l, timeout, [&] { return st_->recs.size() >= n; });
}

size_t Hub::connections() const {
  std::set<int> ports;
  std::lock_guard g(st_->mu);
  for (const auto& r : st_->recs) ports.insert(r.remote_port);
  return ports.size();
}

}  // namespace fakehub
