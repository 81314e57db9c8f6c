#include "platform/http/http.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <system_error>

#include "platform/testhooks.h"

namespace http {
namespace {

using Clock = std::chrono::steady_clock;

struct EasyDel {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using Easy = std::unique_ptr<CURL, EasyDel>;

struct ShareDel {
  void operator()(CURLSH* s) const { curl_share_cleanup(s); }
};
using Share = std::unique_ptr<CURLSH, ShareDel>;

struct ListDel {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using List = std::unique_ptr<curl_slist, ListDel>;

struct FileDel {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileDel>;

struct MultiDel {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
using Multi = std::unique_ptr<CURLM, MultiDel>;

constexpr size_t kErrorBodyMax = 64 * 1024;

// curl takes a head that the connection's end cuts off for a whole one.
constexpr const char* kHeadCut = "the connection ended inside the reply head";
constexpr const char* kNoReply = "the connection gave no HTTP reply";

// "30 s", or "250 ms" for a time that is not whole seconds.
std::string span_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

// The transfers under way in the process. OpenSSL frees its locks and tables from an atexit
// handler, while a transfer can outlive its caller (the session-end call that Quit stops waiting
// for) and still be running on the blocking pool when the process exits. So at exit, before
// OpenSSL's handler, every transfer still running is stopped and waited for, and none starts.
struct Running {
  std::mutex mu;
  std::condition_variable idle;
  int count = 0;
  std::atomic<bool> exiting{false};
};

Running& running() {
  static Running* r = new Running;  // kept: the exit handler and late transfers use it
  return *r;
}

// curl calls a transfer's progress function about once a second even while nothing arrives, so
// a stopped transfer ends within about a second.
constexpr auto kExitWait = std::chrono::seconds(3);

void stop_at_exit() {
  Running& r = running();
  std::unique_lock lock(r.mu);
  r.exiting = true;
  r.idle.wait_for(lock, kExitWait, [&] { return r.count == 0; });
}

// One transfer's place among the running ones; none is given once the process exits.
class InFlight {
 public:
  InFlight() {
    Running& r = running();
    std::lock_guard g(r.mu);
    held_ = !r.exiting;
    if (held_) ++r.count;
  }
  ~InFlight() {
    if (!held_) return;
    Running& r = running();
    std::lock_guard g(r.mu);
    if (--r.count == 0) r.idle.notify_all();
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  explicit operator bool() const { return held_; }

 private:
  bool held_ = false;
};

constexpr const char* kExiting = "the process is exiting";

// Runs once, before the first handle exists. Transfers run with CURLOPT_NOSIGNAL (curl's own
// per-transfer SIGPIPE juggling races between threads), so a write to a connection the peer
// closed must not kill the process: SIGPIPE is ignored unless the program handles it itself.
bool global_ready() {
  static const bool ok = [] {
    struct sigaction old {};
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
      struct sigaction ign {};
      ign.sa_handler = SIG_IGN;
      sigemptyset(&ign.sa_mask);
      sigaction(SIGPIPE, &ign, nullptr);
    }
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return false;
    // Registered after OpenSSL's own handler (curl has started OpenSSL by now), so it runs first.
    std::atexit(&stop_at_exit);
    return true;
  }();
  return ok;
}

// Whether the TLS peer of the transfer running on this thread sent close_notify. A blocking
// transfer does all its reading on the calling thread, so the flag belongs to that transfer.
thread_local bool tls_closed_cleanly = false;

void on_tls_info(const SSL*, int where, int ret) {
  // ret holds the alert level in its high byte and the description in its low byte.
  if ((where & SSL_CB_READ_ALERT) == SSL_CB_READ_ALERT && (ret & 0xff) == SSL3_AD_CLOSE_NOTIFY)
    tls_closed_cleanly = true;
}

CURLcode watch_close(CURL*, void* ssl_ctx, void*) {
  SSL_CTX_set_info_callback(static_cast<SSL_CTX*>(ssl_ctx), &on_tls_info);
  return CURLE_OK;
}

char lower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

bool token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 32 && u < 127 && !std::strchr("()<>@,;:\\\"/[]?={}", c);
  });
}

bool append(List& list, const std::string& line) {
  curl_slist* head = curl_slist_append(list.get(), line.c_str());
  if (!head) return false;
  (void)list.release();
  list.reset(head);
  return true;
}

std::string_view strip_eol(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// State of one transfer, reached from curl's callbacks.
struct Transfer {
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  uint16_t status = 0;     // of the latest reply head
  bool head_done = false;  // the final (non-1xx) head ended with its blank line
  Headers headers;
  std::string body;
  std::optional<size_t> max_body;
  bool too_large = false;
  std::optional<uint64_t> max_declared;
  bool follow = false;
  std::optional<uint64_t> declared_too_large;  // the length a refused head declared
  List header_list;
  List resolve_list;
  List connect_list;  // pins with a port of their own (CURLOPT_CONNECT_TO)
  std::shared_ptr<const std::string> ca;

  // Downloads only.
  const Download* dl = nullptr;
  uint64_t offset = 0;   // bytes kept from before
  bool decided = false;  // the final head was taken (and the file opened when it gets the body)
  bool to_file = false;
  File file;
  uint64_t written = 0;
  Clock::time_point last_data;  // of the latest body byte, or of the final head
  // Why a callback or the watch stopped the transfer; reported as it stands.
  std::optional<NetError> stop;
};

// The head's Content-Length: digits only (white space around them allowed); a value too large
// for 64 bits counts as the largest one, anything else as none declared.
std::optional<uint64_t> declared_length(const Headers& headers) {
  auto value = find_header(headers, "content-length");
  if (!value) return std::nullopt;
  std::string_view v = trim_ows(*value);
  if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<uint64_t>::max();
  return n;
}

// A head that curl will not hand over as the reply because it follows its Location.
bool leads_on(const Transfer& t) {
  if (!t.follow) return false;
  switch (t.status) {
    case 301:
    case 302:
    case 303:
    case 307:
    case 308:
      return find_header(t.headers, "location").has_value();
    default:
      return false;
  }
}

bool take_head(Transfer& t);

// curl's callbacks catch everything: no exception may cross its C frames.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  try {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line = strip_eol(std::string_view(data, size * n));
    if (line.starts_with("HTTP/")) {
      // A new head (an interim 1xx, or the final one): headers start again.
      t->headers.clear();
      t->head_done = false;
      auto sp = line.find(' ');
      unsigned code = 0;
      if (sp != std::string_view::npos && line.size() >= sp + 4)
        std::from_chars(line.data() + sp + 1, line.data() + sp + 4, code);
      t->status = static_cast<uint16_t>(code);
    } else if (line.empty()) {
      // The blank line after an interim 1xx head is followed by another head.
      if (t->status >= 200) {
        t->head_done = true;
        if (t->dl) {
          if (!leads_on(*t) && !take_head(*t)) return 0;  // stops before any body byte
        } else if (t->max_declared && !leads_on(*t)) {
          if (auto n = declared_length(t->headers); n && *n > *t->max_declared) {
            t->declared_too_large = *n;
            return 0;  // stops the transfer before any body byte
          }
        }
      }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
      std::string name(line.substr(0, colon));
      std::transform(name.begin(), name.end(), name.begin(), lower);
      t->headers.push_back({std::move(name), std::string(trim_ows(line.substr(colon + 1)))});
    }
    return size * n;
  } catch (...) {
    return 0;
  }
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  try {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    if (t->max_body && len > *t->max_body - std::min(*t->max_body, t->body.size())) {
      // Returning short stops the transfer with CURLE_WRITE_ERROR.
      t->too_large = true;
      return 0;
    }
    t->body.append(data, len);
    return len;
  } catch (...) {
    return 0;
  }
}

std::string os_error(int err) {
  return std::error_code(err, std::generic_category()).message();
}

// Where a download's bytes go is fixed by its final head, before any body byte: the file for a
// 200 and for a 206 that starts where the file ends, memory (capped) for every other status.
// False stops the transfer with t.stop saying why.
bool take_head(Transfer& t) {
  const Download& d = *t.dl;
  t.decided = true;
  t.last_data = Clock::now();
  Head head{.status = t.status, .headers = t.headers, .length = declared_length(t.headers)};
  if (t.status == 200 || t.status == 206) {
    if (d.max_declared && head.length && *head.length > *d.max_declared) {
      t.stop = NetError{
          Fail::TooLarge,
          fmt::format("the reply declares {} bytes, more than {}", *head.length, *d.max_declared),
          t.status};
      return false;
    }
    if (t.status == 206) {
      auto range = find_header(t.headers, "content-range").value_or("");
      uint64_t start = 0;
      auto digits = std::string_view(range);
      if (digits.starts_with("bytes ")) digits.remove_prefix(6);
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), start);
      if (ec != std::errc{} || p == digits.data() ||
          !std::string_view(p, digits.data() + digits.size()).starts_with('-') ||
          start != t.offset) {
        t.stop = NetError{Fail::Range,
                          fmt::format("the server resumed at the wrong place ({}) for byte {}",
                                      range.empty() ? "no content-range" : range, t.offset),
                          t.status};
        return false;
      }
    } else {
      t.offset = 0;
    }
    t.to_file = true;
    head.to_file = true;
    head.offset = t.offset;
  }
  if (d.on_head) {
    auto go = d.on_head(head);
    if (!go) {
      t.stop = NetError{Fail::Canceled, std::move(go.error()), t.status};
      return false;
    }
  }
  if (!t.to_file) return true;
  t.file.reset(std::fopen(d.to.c_str(), t.offset > 0 ? "ab" : "wb"));
  if (!t.file) {
    t.stop = NetError{Fail::File,
                      fmt::format("cannot write {}: {}", d.to.string(), os_error(errno)), t.status};
    return false;
  }
  return true;
}

size_t on_file_body(char* data, size_t size, size_t n, void* user) {
  try {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    t->last_data = Clock::now();
    if (!t->decided) {  // a body without a head: cannot be
      t->stop = NetError{Fail::Io, kNoReply, 0};
      return 0;
    }
    if (!t->to_file) {
      t->body.append(data, std::min(len, kErrorBodyMax - std::min(kErrorBodyMax, t->body.size())));
      return len;
    }
    const Download& d = *t->dl;
    uint64_t have = t->offset + t->written;
    if (d.max_size && (have > *d.max_size || len > *d.max_size - have)) {
      t->stop =
          NetError{Fail::TooLarge, fmt::format("the download is larger than {} bytes", *d.max_size),
                   t->status};
      return 0;
    }
    if (std::fwrite(data, 1, len, t->file.get()) != len) {
      t->stop =
          NetError{Fail::File, fmt::format("cannot write {}: {}", d.to.string(), os_error(errno)),
                   t->status};
      return 0;
    }
    t->written += len;
    if (d.on_chunk) {
      auto go = d.on_chunk(std::string_view(data, len));
      if (!go) {
        t->stop = NetError{Fail::Canceled, std::move(go.error()), t->status};
        return 0;
      }
    }
    return len;
  } catch (...) {
    return 0;
  }
}

// A request's progress: it only stops the transfer when the process exits.
int on_request_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return running().exiting ? 1 : 0;
}

int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  try {
    if (running().exiting) return 1;
    auto* t = static_cast<Transfer*>(user);
    if (!t->dl->progress || !t->decided || !t->to_file) return 0;
    uint64_t total = dltotal > 0 ? t->offset + static_cast<uint64_t>(dltotal) : 0;
    bool go_on = t->dl->progress(t->offset + static_cast<uint64_t>(dlnow), total);
    return go_on ? 0 : 1;
  } catch (...) {
    return 1;
  }
}

// Failures before any reply name their kind in words a reader of the text alone can match:
// "dns", "connect", "timed out".
std::string worded(std::string_view word, std::string_view prefix, const std::string& text) {
  if (text.find(word) != std::string::npos) return text;
  return fmt::format("{}: {}", prefix, text);
}

NetError classify(CURLcode rc, const Transfer& t) {
  if (t.stop) return *t.stop;
  std::string text = t.errbuf[0] ? std::string(t.errbuf.data()) : curl_easy_strerror(rc);
  NetError e{Fail::Io, text, t.head_done ? t.status : uint16_t{0}};
  switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL:
      if (t.follow && t.head_done && t.status >= 300 && t.status <= 399) {
        e.kind = Fail::Setup;
        e.text = fmt::format("redirect to {} refused: only https addresses are followed",
                             find_header(t.headers, "location").value_or("?"));
        break;
      }
      [[fallthrough]];
    case CURLE_FAILED_INIT:
    case CURLE_URL_MALFORMAT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_UNKNOWN_OPTION:
      e.kind = Fail::Setup;
      break;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
      e.kind = Fail::Resolve;
      e.text = worded("dns", "dns lookup failed", text);
      break;
    case CURLE_COULDNT_CONNECT:
      e.kind = Fail::Connect;
      e.text = worded("connect", "cannot connect", text);
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      e.kind = Fail::Tls;
      e.text = "secure connection failed: " + text;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      e.kind = Fail::Timeout;
      e.text = worded("timed out", "timed out", text);
      break;
    case CURLE_ABORTED_BY_CALLBACK:
      e.kind = Fail::Canceled;
      e.text = running().exiting ? kExiting : "the download was stopped";
      break;
    case CURLE_WRITE_ERROR:
      if (t.declared_too_large) {
        e.kind = Fail::TooLarge;
        e.text = fmt::format("the reply declares {} bytes, more than {}", *t.declared_too_large,
                             t.max_declared.value_or(0));
        break;
      }
      if (t.too_large) {
        e.kind = Fail::TooLarge;
        e.text = fmt::format("the reply is larger than {} bytes", t.max_body.value_or(0));
        break;
      }
      [[fallthrough]];
    default:
      if (t.head_done) {
        e.kind = Fail::Cut;
        e.text = "reply cut off: " + text;
      } else {
        e.text = worded("connect", "connection failed", text);
      }
      break;
  }
  return e;
}

std::unexpected<NetError> failure(Fail kind, std::string text) {
  return std::unexpected(NetError{kind, std::move(text), 0});
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return s;
}

// curl ends a body that has neither a length nor chunks at the end of the connection, and
// takes a TLS stream that stops without close_notify for that end. Such a body is whole only
// when close_notify did arrive; otherwise it may have been cut anywhere.
std::optional<NetError> unframed_cut(CURL* h, const Transfer& t, bool head) {
  if (head || t.status < 200 || t.status == 204 || t.status == 304) return std::nullopt;
  if (find_header(t.headers, "content-length") || find_header(t.headers, "transfer-encoding"))
    return std::nullopt;
  long version = 0;
  char* scheme = nullptr;
  curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version);
  curl_easy_getinfo(h, CURLINFO_SCHEME, &scheme);
  if (version != CURL_HTTP_VERSION_1_0 && version != CURL_HTTP_VERSION_1_1) return std::nullopt;
  if (!scheme || !iequal(scheme, "https") || tls_closed_cleanly) return std::nullopt;
  return NetError{Fail::Cut, "reply cut off: the connection ended before the body was confirmed",
                  t.status};
}

}  // namespace

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers)
    if (iequal(h.name, name)) return h.value;
  return std::nullopt;
}

struct Client::Impl {
  Options opts;
  // Declared before the share (destroyed after it): curl may lock while cleaning up.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  Share share;
  std::string setup_error;

  std::mutex ca_mu;
  bool system_read = false;
  std::string system_bundle;
  std::string extra_seen;
  std::shared_ptr<const std::string> merged;

  // Idle handles, oldest first. Declared last: they go before the share.
  struct Idle {
    Easy easy;
    Clock::time_point since;
  };
  std::mutex pool_mu;
  std::vector<Idle> idle;

  static void lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<size_t>(data)].lock();
  }
  static void unlock_cb(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<size_t>(data)].unlock();
  }

  explicit Impl(Options o) : opts(std::move(o)) {
    if (!global_ready()) {
      setup_error = "the HTTPS library could not start";
      return;
    }
    Share s(curl_share_init());
    if (!s) {
      setup_error = "the HTTPS client could not be set up";
      return;
    }
    // DNS answers are shared between all transfers. Live connections are not put in the share:
    // curl's shared connection cache is not safe across threads, so each pooled handle keeps its
    // own connections instead. TLS sessions stay with each handle too: this curl hands one
    // OpenSSL session object to handshakes on several threads at once, and OpenSSL changes the
    // object during a handshake (the thread sanitizer sees the session's certificate list freed
    // under one handshake while another copies it).
    bool ok = curl_share_setopt(s.get(), CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
              curl_share_setopt(s.get(), CURLSHOPT_LOCKFUNC, &Impl::lock_cb) == CURLSHE_OK &&
              curl_share_setopt(s.get(), CURLSHOPT_UNLOCKFUNC, &Impl::unlock_cb) == CURLSHE_OK &&
              curl_share_setopt(s.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK;
    if (!ok) {
      setup_error = "the HTTPS client could not be set up";
      return;
    }
    share = std::move(s);
  }

  ~Impl() {
    std::lock_guard g(pool_mu);
    idle.clear();
  }

  Easy take() {
    std::vector<Idle> stale;
    Easy got;
    {
      std::lock_guard g(pool_mu);
      auto now = Clock::now();
      auto fresh = std::find_if(idle.begin(), idle.end(),
                                [&](const Idle& i) { return now - i.since <= opts.max_idle; });
      std::move(idle.begin(), fresh, std::back_inserter(stale));
      idle.erase(idle.begin(), fresh);
      if (!idle.empty()) {
        got = std::move(idle.back().easy);
        idle.pop_back();
      }
    }
    stale.clear();  // closes their connections, outside the lock
    if (got) return got;
    Easy fresh(curl_easy_init());
    if (fresh && curl_easy_setopt(fresh.get(), CURLOPT_SHARE, share.get()) != CURLE_OK)
      fresh.reset();
    return fresh;
  }

  void give_back(Easy h) {
    // Forget every option (and the pointers into the finished transfer); the handle keeps its
    // connections and its place in the share.
    curl_easy_reset(h.get());
    Easy evicted;
    {
      std::lock_guard g(pool_mu);
      idle.push_back({std::move(h), Clock::now()});
      if (idle.size() > std::max<size_t>(opts.pool, 1)) {
        evicted = std::move(idle.front().easy);
        idle.erase(idle.begin());
      }
    }
  }

  // The development CA bundle: the system store followed by the extra CA file. Null when no
  // extra CA is set.
  std::expected<std::shared_ptr<const std::string>, std::string> ca_bundle(CURL* h) {
    auto extra_path = testhooks::extra_ca();
    if (!extra_path) return nullptr;
    auto extra = read_file(*extra_path);
    if (!extra) return std::unexpected(fmt::format("cannot read the CA file {}", *extra_path));
    std::lock_guard g(ca_mu);
    if (!system_read) {
      system_read = true;
      char* path = nullptr;
      if (curl_easy_getinfo(h, CURLINFO_CAINFO, &path) == CURLE_OK && path)
        system_bundle = read_file(path).value_or("");
    }
    if (!merged || extra_seen != *extra) {
      extra_seen = *extra;
      merged = std::make_shared<const std::string>(system_bundle + "\n" + *extra + "\n");
    }
    return merged;
  }

  // A pooled handle, given back when the call ends.
  class Lease {
   public:
    Lease(Impl* impl, Easy h) : impl_(impl), h_(std::move(h)) {}
    ~Lease() {
      if (h_) impl_->give_back(std::move(h_));
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    CURL* get() const { return h_.get(); }
    explicit operator bool() const { return static_cast<bool>(h_); }

   private:
    Impl* impl_;
    Easy h_;
  };

  // Options every transfer shares. The handle is fresh or reset.
  std::expected<void, NetError> prepare(CURL* h, Transfer& t, const std::string& url,
                                        const Headers& headers, bool has_body,
                                        std::chrono::milliseconds connect,
                                        std::chrono::milliseconds total, bool follow) {
    for (const auto& hd : headers) {
      if (!token(hd.name)) return failure(Fail::Setup, fmt::format("bad header name {}", hd.name));
      if (hd.value.find_first_of("\r\n") != std::string::npos ||
          hd.value.find('\0') != std::string::npos)
        return failure(Fail::Setup, fmt::format("bad value for header {}", hd.name));
    }
    bool ok = true;
    auto set = [&](CURLoption opt, auto value) {
      if (curl_easy_setopt(h, opt, value) != CURLE_OK) ok = false;
    };
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_PROTOCOLS_STR, opts.protocols.c_str());
    t.follow = follow;
    set(CURLOPT_FOLLOWLOCATION, t.follow ? 1L : 0L);
    if (t.follow) {
      set(CURLOPT_MAXREDIRS, MAX_REDIRECTS);
      set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    }
    set(CURLOPT_NOSIGNAL, 1L);
    // The path goes out exactly as given, as the signature covers it.
    set(CURLOPT_PATH_AS_IS, 1L);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_TCP_KEEPIDLE, static_cast<long>(opts.keepalive.count()));
    set(CURLOPT_TCP_KEEPINTVL, static_cast<long>(opts.keepalive.count()));
    set(CURLOPT_MAXAGE_CONN, static_cast<long>(opts.max_idle.count()));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    set(CURLOPT_ERRORBUFFER, t.errbuf.data());
    // Only an OpenSSL-backed curl takes this (see unframed_cut).
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &watch_close);
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, &t);
    set(CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");

    if (testhooks::enabled()) {
      auto ca = ca_bundle(h);
      if (!ca) return failure(Fail::Setup, ca.error());
      t.ca = *ca;
      if (t.ca) {
        curl_blob blob{const_cast<char*>(t.ca->data()), t.ca->size(), CURL_BLOB_NOCOPY};
        set(CURLOPT_CAINFO_BLOB, &blob);
      }
      auto pins = testhooks::resolve_pins();
      for (const auto& p : pins) {
        bool v6 = p.address.find(':') != std::string::npos;
        std::string addr = v6 ? "[" + p.address + "]" : p.address;
        bool ok_pin = p.connect_port == 0
                          ? append(t.resolve_list, fmt::format("{}:{}:{}", p.host, p.port, addr))
                          : append(t.connect_list, fmt::format("{}:{}:{}:{}", p.host, p.port, addr,
                                                               p.connect_port));
        if (!ok_pin) return failure(Fail::Setup, "out of memory");
      }
      if (t.resolve_list) set(CURLOPT_RESOLVE, t.resolve_list.get());
      if (t.connect_list) set(CURLOPT_CONNECT_TO, t.connect_list.get());
      if (auto proxy = testhooks::proxy()) {
        // Every other name is tunnelled through the loopback proxy (the test hub's relay), so
        // a URL without a port reaches it; TLS still runs end to end with the URL's host.
        bool v6 = proxy->address.find(':') != std::string::npos;
        std::string proxy_url = v6 ? fmt::format("http://[{}]:{}", proxy->address, proxy->port)
                                   : fmt::format("http://{}:{}", proxy->address, proxy->port);
        // Loopback and pinned names go straight.
        std::string direct = "localhost,127.0.0.0/8,::1";
        for (const auto& p : pins) direct += "," + p.host;
        set(CURLOPT_PROXY, proxy_url.c_str());  // curl copies option texts
        set(CURLOPT_HTTPPROXYTUNNEL, 1L);
        // The proxy's own "200 Connection established" is not a reply head of the request.
        set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        set(CURLOPT_NOPROXY, direct.c_str());
      } else if (t.resolve_list || t.connect_list) {
        // Pinned names go straight to loopback, never through a proxy.
        set(CURLOPT_NOPROXY, "*");
      }
    }

    bool has = false;
    for (const auto& hd : headers) {
      has = append(t.header_list, hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value);
      if (!has) return failure(Fail::Setup, "out of memory");
    }
    // curl's own defaults are switched off so that only the caller's headers go out.
    if (has_body && !find_header(headers, "content-type") &&
        !append(t.header_list, "Content-Type:"))
      return failure(Fail::Setup, "out of memory");
    if (!find_header(headers, "accept") && !append(t.header_list, "Accept:"))
      return failure(Fail::Setup, "out of memory");
    if (!find_header(headers, "expect") && !append(t.header_list, "Expect:"))
      return failure(Fail::Setup, "out of memory");
    set(CURLOPT_HTTPHEADER, t.header_list.get());
    if (!ok) return failure(Fail::Setup, "the HTTPS client refused an option");
    return {};
  }
};

Client::Client(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Client::~Client() = default;

const Options& Client::options() const {
  return impl_->opts;
}

namespace {

bool method_ok(std::string_view m) {
  return !m.empty() && std::all_of(m.begin(), m.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

}  // namespace

Outcome Client::send(const Request& rq) const {
  Impl& im = *impl_;
  if (!im.share) return failure(Fail::Setup, im.setup_error);
  if (!method_ok(rq.method)) return failure(Fail::Setup, fmt::format("bad method {}", rq.method));
  Transfer t;
  t.max_body = rq.max_body ? rq.max_body : im.opts.max_body;
  t.max_declared = rq.max_declared;
  InFlight place;
  if (!place) return failure(Fail::Canceled, kExiting);
  Impl::Lease lease(&im, im.take());
  if (!lease) return failure(Fail::Setup, "the HTTPS client could not be set up");
  CURL* h = lease.get();
  auto prep =
      im.prepare(h, t, rq.url, rq.headers, rq.body.has_value(),
                 rq.connect_timeout.value_or(im.opts.connect_timeout),
                 rq.total_timeout.value_or(im.opts.total_timeout), im.opts.follow_redirects);
  if (!prep) return std::unexpected(prep.error());

  bool ok = true;
  auto set = [&](CURLoption opt, auto value) {
    if (curl_easy_setopt(h, opt, value) != CURLE_OK) ok = false;
  };
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, &t);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &on_request_progress);
  if (rq.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (rq.method == "POST") {
    set(CURLOPT_POST, 1L);
  } else if (rq.method != "GET") {
    set(CURLOPT_CUSTOMREQUEST, rq.method.c_str());
  } else if (rq.body) {
    set(CURLOPT_CUSTOMREQUEST, "GET");
  }
  // curl silently sends a request again on a new connection when a reused one turns out to be
  // dead. A request that may change state on the server must never go out twice, so it always
  // gets a connection of its own (the handle's TLS session is still resumed).
  bool idempotent = rq.method == "GET" || rq.method == "HEAD";
  set(CURLOPT_FRESH_CONNECT, idempotent ? 0L : 1L);
  if (rq.body || rq.method == "POST") {
    // curl reads the caller's bytes in place during the transfer.
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(rq.body ? rq.body->size() : 0));
    set(CURLOPT_POSTFIELDS, rq.body ? rq.body->data() : "");
  }
  if (!ok) return failure(Fail::Setup, "the HTTPS client refused an option");

  tls_closed_cleanly = false;
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) return std::unexpected(classify(rc, t));
  if (!t.head_done) return failure(Fail::Io, kHeadCut);
  if (auto cut = unframed_cut(h, t, rq.method == "HEAD")) return std::unexpected(*cut);
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  if (code < 100 || code > 999) return failure(Fail::Io, kNoReply);
  return Reply{static_cast<uint16_t>(code), std::move(t.headers), std::move(t.body)};
}

namespace {

// Runs one transfer on a multi handle of its own, so that the time without a head and the time
// without body bytes are watched here, to the millisecond, rather than by curl's low-speed rule.
// The handle's pooled connections stay with it; the transfer's own connection closes with the
// multi handle (TLS sessions are still resumed through the share).
CURLcode run_watched(CURL* h, Transfer& t) {
  Multi m(curl_multi_init());
  if (!m || curl_multi_add_handle(m.get(), h) != CURLM_OK) return CURLE_FAILED_INIT;
  const Download& d = *t.dl;
  const auto start = Clock::now();
  CURLcode rc = CURLE_OK;
  bool ended = false;
  while (!ended) {
    int running = 0;
    if (curl_multi_perform(m.get(), &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m.get(), &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
        rc = msg->data.result;
        ended = true;
      }
    }
    if (ended || running == 0) break;
    auto now = Clock::now();
    std::optional<Clock::time_point> deadline;
    if (!t.decided && d.head_timeout.count() > 0) {
      deadline = start + d.head_timeout;
      if (now >= *deadline) {
        t.stop = NetError{
            Fail::NoHead,
            fmt::format("timed out: no reply head within {}", span_text(d.head_timeout)), 0};
        rc = CURLE_OPERATION_TIMEDOUT;
        break;
      }
    } else if (t.decided && d.stall.count() > 0) {
      deadline = t.last_data + d.stall;
      if (now >= *deadline) {
        t.stop = NetError{Fail::Stalled,
                          fmt::format("timed out: no data for {}", span_text(d.stall)), t.status};
        rc = CURLE_OPERATION_TIMEDOUT;
        break;
      }
    }
    // curl shortens the wait to its own next timer.
    auto wait = std::chrono::milliseconds(1000);
    if (deadline)
      wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(*deadline - now),
                        std::chrono::milliseconds(1), wait);
    if (curl_multi_poll(m.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
  }
  curl_multi_remove_handle(m.get(), h);
  return rc;
}

}  // namespace

std::expected<Fetched, NetError> Client::download(const Download& d) const {
  Impl& im = *impl_;
  if (!im.share) return failure(Fail::Setup, im.setup_error);
  Transfer t;
  t.dl = &d;
  std::error_code ec;
  if (d.resume) {
    auto size = std::filesystem::file_size(d.to, ec);
    if (!ec) t.offset = size;
  }
  Headers headers = d.headers;
  if (t.offset > 0) headers.push_back({"Range", fmt::format("bytes={}-", t.offset)});

  InFlight place;
  if (!place) return failure(Fail::Canceled, kExiting);
  Impl::Lease lease(&im, im.take());
  if (!lease) return failure(Fail::Setup, "the HTTPS client could not be set up");
  CURL* h = lease.get();
  auto prep = im.prepare(h, t, d.url, headers, false, im.opts.connect_timeout, d.total_timeout,
                         d.follow_redirects.value_or(im.opts.follow_redirects));
  if (!prep) return std::unexpected(prep.error());
  bool ok = true;
  auto set = [&](CURLoption opt, auto value) {
    if (curl_easy_setopt(h, opt, value) != CURLE_OK) ok = false;
  };
  set(CURLOPT_WRITEFUNCTION, &on_file_body);
  set(CURLOPT_WRITEDATA, &t);
  if (d.progress) {
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &on_progress);
    set(CURLOPT_XFERINFODATA, &t);
  }
  if (!ok) return failure(Fail::Setup, "the HTTPS client refused an option");

  tls_closed_cleanly = false;
  CURLcode rc = run_watched(h, t);
  if (t.file && std::fflush(t.file.get()) != 0 && rc == CURLE_OK)
    t.stop = NetError{Fail::File,
                      fmt::format("cannot write {}: {}", d.to.string(), os_error(errno)), t.status};
  if (t.file && std::fclose(t.file.release()) != 0 && rc == CURLE_OK && !t.stop)
    t.stop = NetError{Fail::File,
                      fmt::format("cannot write {}: {}", d.to.string(), os_error(errno)), t.status};
  if (rc == CURLE_OK && t.stop) rc = CURLE_WRITE_ERROR;
  if (rc != CURLE_OK) return std::unexpected(classify(rc, t));
  if (!t.head_done || !t.decided) return failure(Fail::Io, kHeadCut);
  if (auto cut = unframed_cut(h, t, false)) return std::unexpected(*cut);
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  if (code < 100 || code > 999) return failure(Fail::Io, kNoReply);
  Fetched f;
  f.status = static_cast<uint16_t>(code);
  f.headers = std::move(t.headers);
  if (t.to_file) {
    f.resumed = t.offset;
    f.size = t.offset + t.written;
  } else {
    f.error_body = std::move(t.body);
    f.size = std::filesystem::file_size(d.to, ec);
    if (ec) f.size = 0;
  }
  return f;
}

}  // namespace http
