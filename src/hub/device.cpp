#include "hub/device.h"

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/build.h"
#include "platform/url/url.h"
#include "store/store.h"

namespace hub {
namespace {

// The cache of the stored record. The generation advances with every put or forget, so a load
// that read the store before one of them never caches what it read.
std::mutex device_mu;
std::optional<Device> DEVICE;
uint64_t device_gen = 0;

// Decodes one UTF-8 sequence at s[i]; on a bad byte it yields that byte as a character of
// its own, so walking a text always ends.
char32_t next_char(std::string_view s, size_t& i, size_t& len) {
  auto c = static_cast<unsigned char>(s[i]);
  len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  if (i + len > s.size()) len = 1;
  if (len == 1) return c;
  char32_t cp = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

bool unicode_space(char32_t c) {
  return (c >= 9 && c <= 13) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string device_json(const Device& d) {
  nlohmann::ordered_json j;
  j["id"] = d.id;
  j["seed"] = d.seed;
  j["origin"] = d.origin;
  j["tenant"] = d.tenant;
  j["person"] = d.person;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<Device> parse_device(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  auto text_at = [](const nlohmann::json& v) -> std::optional<std::string> {
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
  };
  std::optional<std::string> f[5];
  static constexpr const char* kKeys[5] = {"id", "seed", "origin", "tenant", "person"};
  if (j.is_object()) {
    for (int k = 0; k < 5; ++k)
      if (auto it = j.find(kKeys[k]); it != j.end()) f[k] = text_at(*it);
  } else if (j.is_array() && j.size() == 5) {
    for (size_t k = 0; k < 5; ++k) f[k] = text_at(j[k]);
  } else {
    return std::nullopt;
  }
  for (const auto& v : f)
    if (!v) return std::nullopt;
  return Device{*f[0], *f[2], *f[3], *f[4], *f[1]};
}

std::optional<Device> load_device() {
  uint64_t gen;
  {
    std::lock_guard lock(device_mu);
    if (DEVICE) return DEVICE;
    gen = device_gen;
  }
  auto text = store::get("device");
  if (!text) return std::nullopt;
  auto d = parse_device(*text);
  if (!d) return std::nullopt;
  std::lock_guard lock(device_mu);
  if (device_gen == gen) DEVICE = d;
  return d;
}

Result<void> put_device(const Device& d) {
  auto r = store::put("device", device_json(d));
  std::lock_guard lock(device_mu);
  DEVICE.reset();
  ++device_gen;
  return r;
}

void forget_device() {
  store::del("device");
  std::lock_guard lock(device_mu);
  DEVICE.reset();
  ++device_gen;
}

std::string norm_origin(std::string_view origin) {
  // Trim Unicode white space from both ends.
  size_t b = 0, e = origin.size();
  while (b < e) {
    size_t len;
    char32_t c = next_char(origin, b, len);
    if (!unicode_space(c)) break;
    b += len;
  }
  // Walk forward to find the end of the last non-space character.
  size_t last = b;
  for (size_t i = b; i < e;) {
    size_t len;
    char32_t c = next_char(origin, i, len);
    i += len;
    if (!unicode_space(c)) last = i;
  }
  std::string_view t = origin.substr(b, last - b);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
}

bool origin_allowed(std::string_view origin) {
  auto u = url::parse(origin);
  if (!u || u->scheme() != "https") return false;
  return base::company_host(u->host());
}

Result<crypto::Seed> key(std::string_view seed) {
  auto bytes = crypto::b64_decode(seed);
  if (!bytes) return fail(bytes.error());
  crypto::Seed s{};
  bool ok = bytes->size() == s.size();
  if (ok) std::copy(bytes->begin(), bytes->end(), s.begin());
  crypto::wipe(*bytes);
  if (!ok) return fail("bad device key");
  return s;
}

Result<std::string> sign_text(std::string_view seed, std::string_view message) {
  auto k = key(seed);
  if (!k) return fail(k.error());
  auto sig = crypto::ed25519_sign(*k, crypto::bytes_of(message));
  crypto::wipe(*k);
  if (!sig) return fail(sig.error());
  return crypto::b64_encode(*sig);
}

std::string clip(std::string_view text) {
  std::string out;
  size_t kept = 0;
  for (size_t i = 0; i < text.size() && kept < 60;) {
    size_t len;
    char32_t c = next_char(text, i, len);
    if (c >= 32 && !(c >= 127 && c <= 159)) {
      out.append(text.substr(i, len));
      ++kept;
    }
    i += len;
  }
  return out;
}

}  // namespace hub
