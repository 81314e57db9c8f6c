#include "hub/hub.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/base/base.h"
#include "platform/crypto/crypto.h"

namespace hub {
namespace {

constexpr std::string_view kAgentPrefix = "/os/api/agent/";

const std::string* string_at(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

HubErr network(std::string text) {
  return HubErr{Network{std::move(text)}};
}

HubErr malformed(uint16_t status, std::string_view why) {
  return HubErr{Http{status, std::string(why)}};
}

CallResult from_outcome(const http::Outcome& o) {
  if (o) return map_reply(o->status, o->body);
  const auto& e = o.error();
  // A status means the whole head arrived and reading the body then failed.
  if (e.status != 0) {
    if (e.kind == http::Fail::TooLarge) return std::unexpected(malformed(e.status, kReplyTooLarge));
    // An error reply whose body was cut off or stalled into the time-out is still that error,
    // with nothing readable in it. A success whose body did not arrive whole is no success:
    // the caller would act on a null reply.
    if (e.status < 200 || e.status > 299) return map_reply(e.status, "");
  }
  return std::unexpected(network(e.text));
}

// Counts the nesting of arrays and objects while the parser reads, and stops it at the first
// level past the limit, so that no value is built for a deep document (building, copying and
// comparing a value recurse once per level).
class DepthCheck final : public nlohmann::json_sax<nlohmann::json> {
 public:
  using json = nlohmann::json;
  bool too_deep = false;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(json::number_integer_t) override { return true; }
  bool number_unsigned(json::number_unsigned_t) override { return true; }
  bool number_float(json::number_float_t, const json::string_t&) override { return true; }
  bool string(json::string_t&) override { return true; }
  bool binary(json::binary_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(); }
  bool key(json::string_t&) override { return true; }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool enter() {
    if (++depth_ <= kMaxReplyDepth) return true;
    too_deep = true;
    return false;
  }
  bool leave() {
    --depth_;
    return true;
  }
  size_t depth_ = 0;
};

uint32_t random_u32() {
  uint32_t r = 0;
  crypto::random_bytes({reinterpret_cast<uint8_t*>(&r), sizeof r});
  return r;
}

// One signed attempt, run on the blocking pool.
CallResult attempt(const Device& d, const std::string& path,
                   const std::optional<std::string>& body) {
  int64_t t = secs();
  if (t <= 0) return std::unexpected(network("the PC clock is wrong"));
  std::string method = body ? "POST" : "GET";
  std::string text = body ? *body : std::string();
  auto sig = sign_text(d.seed, signed_text(t, method, path, text));
  if (!sig) return std::unexpected(network(sig.error()));

  http::Request req;
  req.method = method;
  req.url = d.origin + path;
  if (body) {
    req.headers.push_back({"content-type", "application/json"});
    req.body = *body;
  }
  req.headers.push_back({"x-orvantis-device", d.id});
  req.headers.push_back({"x-orvantis-timestamp", std::to_string(t)});
  req.headers.push_back({"x-orvantis-signature", "ed25519=" + *sig});
  return from_outcome(client().send(req));
}

}  // namespace

std::string HubErr::display() const {
  struct Visit {
    std::string operator()(const Revoked&) const { return "revoked"; }
    std::string operator()(const DevicePending&) const { return "device_pending"; }
    std::string operator()(const Http& h) const {
      return fmt::format("http {}: {}", h.status, h.body);
    }
    std::string operator()(const Network& n) const { return fmt::format("network: {}", n.text); }
  };
  return std::visit(Visit{}, v);
}

std::string http_body_text(const nlohmann::json& reply) {
  if (auto e = string_at(reply, "error"); e && !e->empty()) return *e;
  auto state = string_at(reply, "state");
  auto reason = string_at(reply, "reason");
  if (state && reason && !state->empty() && !reason->empty()) return *state + ":" + *reason;
  if (state) return *state;
  return "";
}

std::string signed_text(int64_t t, std::string_view method, std::string_view path,
                        std::string_view body) {
  if (path.size() >= kAgentPrefix.size() && path.starts_with(kAgentPrefix))
    return fmt::format("{}.{}.{}.{}", t, method, path, body);
  return fmt::format("{}.{}", t, body);
}

std::string body_text(const nlohmann::json& body) {
  // nlohmann::json keeps object keys in a sorted map, so a plain compact dump is canonical.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<nlohmann::json, std::string> parse_reply(std::string_view body) {
  if (body.size() > kMaxReplyBytes) return std::unexpected(std::string(kReplyTooLarge));
  std::string text = base::utf8_lossy(body);
  DepthCheck check;
  // A first pass that builds nothing: only a document known to be valid JSON within the depth
  // limit is parsed into a value.
  bool valid = nlohmann::json::sax_parse(text, &check);
  if (check.too_deep) return std::unexpected(std::string(kReplyTooDeep));
  if (!valid) return nlohmann::json();
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return nlohmann::json();
  return value;
}

CallResult map_reply(uint16_t status, std::string_view body) {
  auto parsed = parse_reply(body);
  if (!parsed) return std::unexpected(malformed(status, parsed.error()));
  nlohmann::json value = std::move(*parsed);
  const std::string* e = string_at(value, "error");
  std::string_view err = e ? std::string_view(*e) : std::string_view();
  if (status == 401 && err == "revoked") return std::unexpected(HubErr{Revoked{}});
  if (status == 403 && err == "device_pending") return std::unexpected(HubErr{DevicePending{}});
  if (status >= 200 && status <= 299) return Reply{status, std::move(value)};
  return std::unexpected(HubErr{Http{status, http_body_text(value)}});
}

http::Client& client() {
  // Built once, on first use, and kept for the process's life.
  static http::Client* shared = new http::Client(http::Options{
      .connect_timeout = std::chrono::seconds(3),
      .total_timeout = std::chrono::seconds(8),
      .keepalive = std::chrono::seconds(30),
      .max_idle = std::chrono::seconds(90),
      .max_body = kMaxReplyBytes,
  });
  return *shared;
}

std::chrono::milliseconds backoff(int attempt, uint32_t r) {
  int64_t base = 250;
  for (int i = 0; i < std::min(attempt - 2, 3); ++i) base *= 3;
  return std::chrono::milliseconds(base + base * static_cast<int64_t>(r % 40) / 100);
}

rt::Task<CallResult> call(Device device, std::string path, std::optional<nlohmann::json> body) {
  std::optional<std::string> text;
  if (body) text = body_text(*body);
  const int attempts = body ? 1 : 3;
  CallResult last = std::unexpected(network("no attempt made"));
  for (int k = 1; k <= attempts; ++k) {
    if (k >= 2) co_await rt::sleep(backoff(k, random_u32()));
    last = co_await rt::blocking([&device, &path, &text] { return attempt(device, path, text); });
    if (last || !last.error().network()) co_return last;
  }
  co_return last;
}

rt::Task<CallResult> call_unsigned(std::string url, std::optional<nlohmann::json> body) {
  http::Request req;
  req.url = std::move(url);
  if (body) {
    req.method = "POST";
    req.headers.push_back({"content-type", "application/json"});
    req.body = body_text(*body);
  }
  co_return co_await rt::blocking(
      [](const http::Request& r) { return from_outcome(client().send(r)); }, std::move(req));
}

}  // namespace hub
