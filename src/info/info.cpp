#include "info/info.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "hub/hub.h"
#include "platform/base/base.h"
#include "platform/crypto/crypto.h"
#include "platform/proc/proc.h"

namespace info {

std::atomic<int64_t> LAST_SPECS{0};

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Caps for the fact-finding tools, so one that hangs cannot hold a pool worker (and the daily
// upload) for good. system_profiler may take several seconds on a busy Mac.
constexpr std::chrono::milliseconds kProfilerLimit = 120s;
constexpr std::chrono::milliseconds kToolLimit = 30s;

// A failed upload is retried after about an hour: the dispatcher waits 86,400 s from this mark.
constexpr int64_t kRetryBack = 82'800;

constexpr int64_t kWifiTtl = 60;

std::optional<std::string> run_for(const std::string& program, const std::vector<std::string>& args,
                                   std::chrono::milliseconds limit) {
  proc::Options opt;
  opt.timeout = limit;
  auto done = proc::run(program, args, opt);
  if (!done || done->timed_out || !done->status.ok()) return std::nullopt;
  return std::string(base::trim(base::utf8_lossy(done->out)));
}

// The first n characters (Unicode scalar values) of valid UTF-8 text.
std::string first_chars(std::string_view s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (count == n) return std::string(s.substr(0, i));
    ++count;
  }
  return std::string(s);
}

json capped(const std::optional<std::string>& text, size_t n) {
  return text ? json(first_chars(*text, n)) : json(nullptr);
}

// A string value of the record; a missing, empty or non-string value is none.
std::optional<std::string> field(const json& rec, const char* key) {
  auto it = rec.find(key);
  if (it == rec.end() || !it->is_string()) return std::nullopt;
  const auto& s = it->get_ref<const std::string&>();
  if (s.empty()) return std::nullopt;
  return s;
}

std::optional<std::string> either(const json& rec, const char* first, const char* second) {
  if (auto v = field(rec, first)) return v;
  return field(rec, second);
}

std::optional<json> parse(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  json v = json::parse(*text, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// The first element of the array under `key` of system_profiler's JSON, when it is an object.
json hardware_record() {
  auto v = parse(run_for("system_profiler", {"SPHardwareDataType", "-json"}, kProfilerLimit));
  if (!v || !v->is_object()) return json::object();
  auto it = v->find("SPHardwareDataType");
  if (it == v->end() || !it->is_array() || it->empty() || !(*it)[0].is_object())
    return json::object();
  return (*it)[0];
}

// Displays on every graphics device added up; at least 1.
int64_t monitors() {
  auto v = parse(run_for("system_profiler", {"SPDisplaysDataType", "-json"}, kProfilerLimit));
  int64_t sum = 0;
  if (v && v->is_object()) {
    auto gpus = v->find("SPDisplaysDataType");
    if (gpus != v->end() && gpus->is_array()) {
      for (const auto& gpu : *gpus) {
        if (!gpu.is_object()) continue;
        auto d = gpu.find("spdisplays_ndrvs");
        if (d != gpu.end() && d->is_array()) sum += static_cast<int64_t>(d->size());
      }
    }
  }
  return std::max<int64_t>(sum, 1);
}

std::optional<uint64_t> number(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// n / 2^shift rounded to one decimal, half away from zero, in exact integer steps.
double tenths(uint64_t n, unsigned shift) {
  const uint64_t unit = uint64_t{1} << shift;
  const uint64_t whole = n >> shift, rest = n & (unit - 1);
  const uint64_t t = whole * 10 + (rest * 10 + unit / 2) / unit;
  return static_cast<double>(t) / 10.0;
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  constexpr std::string_view ws = " \t\r\n\f\v";
  size_t i = 0;
  while (true) {
    i = line.find_first_not_of(ws, i);
    if (i == std::string_view::npos) break;
    size_t e = line.find_first_of(ws, i);
    if (e == std::string_view::npos) e = line.size();
    out.push_back(line.substr(i, e - i));
    i = e;
  }
  return out;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= text.size()) {
    size_t e = text.find('\n', i);
    if (e == std::string_view::npos) e = text.size();
    out.push_back(text.substr(i, e - i));
    i = e + 1;
  }
  return out;
}

// diskGb and diskFreeGb of the data volume from "df -k": 1024-byte blocks in fields 2 and 4 of
// the line after the header.
void disk(json& out) {
  auto text = run_for("df", {"-k", "/System/Volumes/Data"}, kToolLimit);
  if (!text) text = run_for("df", {"-k", "/"}, kToolLimit);
  out["diskGb"] = nullptr;
  out["diskFreeGb"] = nullptr;
  if (!text) return;
  auto ls = lines(*text);
  if (ls.size() < 2) return;
  auto f = words(ls[1]);
  auto gib = [&](size_t i) {
    auto blocks = i < f.size() ? number(f[i]) : std::nullopt;
    return blocks ? tenths(*blocks, 20) : 0.0;  // blocks * 1024 / 2^30
  };
  out["diskGb"] = gib(1);
  out["diskFreeGb"] = gib(3);
}

double ram_gb() {
  auto text = run_for("sysctl", {"-n", "hw.memsize"}, kToolLimit);
  auto bytes = text ? number(*text) : std::nullopt;
  return bytes ? tenths(*bytes, 30) : 0.0;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The interfaces' hardware addresses: the "ether" lines of "ifconfig -a", distinct, ascending,
// at most 16.
json macs() {
  json out = json::array();
  auto text = run_for("ifconfig", {"-a"}, kToolLimit);
  if (!text) return out;
  std::set<std::string> seen;
  constexpr std::string_view tag = "ether ";
  for (auto line : lines(*text)) {
    auto t = base::trim(line);
    if (t.starts_with(tag)) seen.insert(upper(base::trim(t.substr(tag.size()))));
  }
  for (const auto& m : seen) {
    if (out.size() == 16) break;
    out.push_back(m);
  }
  return out;
}

bool hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The Wi-Fi cache: the key the answer was found for, when (secs) and the answer.
struct WifiEntry {
  std::string key;
  int64_t at;
  std::optional<std::string> hash;
};
std::mutex wifi_mu;
std::optional<WifiEntry> wifi_cache;

std::optional<std::string> wifi_lookup(const std::string& key) {
  auto text = run_for("networksetup", {"-getairportnetwork", "en0"}, kToolLimit);
  constexpr std::string_view head = "Current Wi-Fi Network: ";
  if (!text || text->size() <= 22 || !text->starts_with(head)) return std::nullopt;
  auto name = base::trim(std::string_view(*text).substr(head.size()));
  if (name.empty() || name.find("redacted") != std::string_view::npos) return std::nullopt;
  std::string salted = fmt::format("kor-wifi|{}|{}", key, name);
  auto digest = crypto::sha256(crypto::bytes_of(salted));
  return crypto::hex(std::span<const uint8_t>(digest.data(), 16));
}

}  // namespace

std::optional<std::string> run(const std::string& program, const std::vector<std::string>& args) {
  return run_for(program, args, 0ms);
}

std::optional<std::string> run_any(const std::string& program,
                                   const std::vector<std::string>& args) {
  auto done = proc::run(program, args, {});
  if (!done) return std::nullopt;
  std::string out(base::trim(base::utf8_lossy(done->out)));
  if (out.empty()) return std::nullopt;
  return out;
}

bool valid_pc_name(std::string_view name) {
  if (name.empty() || name.size() > 15) return false;
  if (name.front() == '-' || name.back() == '-') return false;
  bool letter_or_dash = false;
  for (char c : name) {
    bool digit = c >= '0' && c <= '9';
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!digit && !alpha && c != '-') return false;
    if (!digit) letter_or_dash = true;
  }
  return letter_or_dash;
}

std::string pc_label() {
  auto name = run("scutil", {"--get", "ComputerName"});
  return name ? first_chars(*name, 60) : std::string("PC");
}

json specs(const std::string& tenant) {
  json out = json::object();
  json hw = hardware_record();
  out["cpu"] = capped(either(hw, "chip_type", "cpu_type"), 120);
  out["model"] = capped(either(hw, "machine_name", "machine_model"), 120);
  out["serial"] = capped(field(hw, "serial_number"), 80);
  out["monitors"] = monitors();
  disk(out);
  out["ramGb"] = ram_gb();
  out["macs"] = macs();
  out["hostname"] = capped(run_for("scutil", {"--get", "LocalHostName"}, kToolLimit), 80);
  out["osVersion"] = capped(run_for("sw_vers", {"-productVersion"}, kToolLimit), 60);
  out["make"] = "Apple";
  out["os"] = "macOS";
  auto wifi = wifi_hash(tenant);
  out["wifi"] = wifi ? json(*wifi) : json(nullptr);
  return out;
}

std::optional<std::string> norm_mac(std::string_view text) {
  auto t = base::trim(text);
  std::string out;
  size_t parts = 0, i = 0;
  while (true) {
    size_t e = t.find_first_of(":-", i);
    if (e == std::string_view::npos) e = t.size();
    auto part = t.substr(i, e - i);
    if (part.empty() || part.size() > 2 || !std::all_of(part.begin(), part.end(), hex_digit))
      return std::nullopt;
    if (++parts > 6) return std::nullopt;
    if (part.size() == 1) out.push_back('0');
    for (char c : part) out.push_back(lower(c));
    if (e == t.size()) break;
    i = e + 1;
  }
  if (parts != 6 || out == "000000000000" || out == "ffffffffffff") return std::nullopt;
  return out;
}

std::optional<std::string> wifi_hash(const std::string& key) {
  {
    int64_t now = secs();
    std::lock_guard lock(wifi_mu);
    if (wifi_cache && wifi_cache->key == key) {
      int64_t age = now - wifi_cache->at;
      if (age >= 0 && age < kWifiTtl) return wifi_cache->hash;
    }
  }
  auto hash = wifi_lookup(key);
  int64_t now = secs();
  std::lock_guard lock(wifi_mu);
  wifi_cache = WifiEntry{key, now, hash};
  return hash;
}

void forget_wifi_hash() {
  std::lock_guard lock(wifi_mu);
  wifi_cache.reset();
}

rt::Task<void> specs_upload_task(hub::Device device) {
  std::string tenant = device.tenant;
  auto collect = rt::blocking([](std::string t) { return specs(t); }, std::move(tenant));
  json body = co_await std::move(collect);
  for (auto it = body.begin(); it != body.end();) {
    if (it->is_null())
      it = body.erase(it);
    else
      ++it;
  }
  auto send =
      hub::call(std::move(device), "/os/api/agent/specs", std::optional<json>(std::move(body)));
  hub::CallResult res = co_await std::move(send);
  if (res) co_return;
  std::string line = fmt::format("specs: {}\n", res.error().display());
  std::fputs(line.c_str(), stderr);
  LAST_SPECS = std::max<int64_t>(0, secs() - kRetryBack);
}

}  // namespace info
