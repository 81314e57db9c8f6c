/*
 * Builds a complete settings record from an optional JSON file, with built-in values for what the
 * file leaves out. The text passes a UTF-8 check, then a SAX handler that builds a document and
 * can refuse repeated keys, then typed readers that copy the known keys over a record that starts
 * as the defaults. The first error ends the reading; the file-level reader then drops the partial
 * record and returns the defaults instead. Nothing is kept between calls, so a later load looks at
 * the environment and the file again.
 */
#include "settings/settings.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>

#include <fmt/format.h>

#include "platform/build.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace settings {
namespace {

// The folder keeps the older product name.
constexpr std::string_view kDataFolder = "Library/Application Support/ORVANTIS Agent";
constexpr std::string_view kTenant = "orvantis";
constexpr std::string_view kClientId = "orvantis-agent";
constexpr uint16_t kBridgePort = 44779;
// Reaches fmt::format only as an argument, not as the format string, so {token}, {tenant} and {n}
// come out as literal text.
constexpr std::string_view kHandoff = "#t={token}&tenant={tenant}&n={n}";

// Default apps as "label|id"; the id picks the URL template.
constexpr std::string_view kApps[] = {"Team|team",     "Chat|chat",   "Finance|finance",
                                      "Plurio|plurio", "Vault|vault", "Webmail|mail",
                                      "Drive|drive"};

// Percent-encoding of a URL component: everything but the unreserved characters is escaped.
std::string percent_encode(std::string_view s) {
  std::string out;
  // Bytes are taken as unsigned so that those above 0x7F format as two hex digits, not as negative
  // numbers. A multi-byte character is escaped byte by byte: C3 A9 becomes %C3%A9.
  for (unsigned char c : s) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string app_template(std::string_view id) {
  const std::string_view hub = build::kHubBase;
  if (id == "team") return fmt::format("{}/os/auth/device{}", hub, kHandoff);
  if (id == "vault") return fmt::format("https://{}/", build::kVaultHost);
  if (id == "mail") return fmt::format("https://{}/", build::kMailHost);
  if (id == "drive") {
    // Only the hub part goes through percent_encode. The doubled braces print as {tenant}; encoded
    // with the rest, they would become %7Btenant%7D and stop being a placeholder.
    return fmt::format("{}/os/auth/device?next={}{{tenant}}%2Fdrive{}", hub,
                       percent_encode(fmt::format("{}/os/", hub)), kHandoff);
  }
  // Ids without a branch above become the first label of a host: "chat" gives
  // next=https%3A%2F%2Fchat. and then the company domain. The escapes are written by hand, and id
  // and domain go in as they are.
  return fmt::format("{}/os/auth/device?next=https%3A%2F%2F{}.{}%2F{}", hub, id,
                     build::kCompanyDomain, kHandoff);
}

std::vector<Pair> default_apps() {
  std::vector<Pair> apps;
  for (std::string_view entry : kApps) {
    auto bar = entry.find('|');
    std::string_view label = entry.substr(0, bar);
    // "Webmail|mail" gives label "Webmail" and id "mail". Without a bar the whole entry would
    // serve as both, since substr(0, npos) takes everything.
    std::string_view id = bar == std::string_view::npos ? entry : entry.substr(bar + 1);
    apps.emplace_back(std::string(label), app_template(id));
  }
  return apps;
}

WorkCfg default_work() {
  const std::string hub(build::kHubBase);
  WorkCfg w;
  w.enabled = false;
  w.person = "unknown";
  w.role = "staff";
  w.start_url = hub + "/";
  w.bookmarks = {{"Team", hub + "/"},
                 {"Finance", fmt::format("https://{}/", build::kFinanceHost)},
                 {"Chat", hub + "/os/chat"}};
  // The key must match the role set above, or the default role would have no pattern list.
  w.allow = {{"staff", {fmt::format("*.{}", build::kCompanyDomain)}}};
  return w;
}

// Builds a document from SAX events like the library's own DOM parser, but refuses a key given
// twice in the top-level object and in the object under its "work" key. Other objects (unknown
// values, the allow map) keep the last value of a repeated key.
class StrictDom final : public nlohmann::json_sax<json> {
 public:
  json root;
  std::string error;

  // The scalar callbacks keep the number kind the parser reports: 1.0 arrives as a float, -1 as a
  // signed integer. The port reader relies on that difference.
  bool null() override { return put(json(nullptr)) != nullptr; }
  bool boolean(bool v) override { return put(json(v)) != nullptr; }
  bool number_integer(number_integer_t v) override { return put(json(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) override { return put(json(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t&) override { return put(json(v)) != nullptr; }
  bool string(string_t& v) override { return put(json(std::move(v))) != nullptr; }
  bool binary(binary_t&) override {
    error = "binary value";
    return false;
  }

  bool start_object(std::size_t) override {
    // Worked out before the new frame is pushed, so frames_ holds just the parents. No parent
    // means the top-level object; one object parent standing at "work" means the work object. In
    // {"x":{"work":{}}} the inner object has two parents and is not strict.
    bool strict =
        frames_.empty() || (frames_.size() == 1 && frames_[0].object && frames_[0].key == "work");
    json* node = put(json::object());
    if (!node) return false;
    frames_.push_back(Frame{node, true, strict, {}, {}});
    return true;
  }
  bool key(string_t& k) override {
    Frame& f = frames_.back();
    // Only names are compared, so a repeated key is refused even with an equal value. In a lax
    // object the test stops at strict and seen stays empty.
    if (f.strict && !f.seen.insert(k).second) {
      error = fmt::format("key \"{}\" given twice", k);
      return false;
    }
    // Stays set until the next key: put() files the value under it, and start_object() reads it to
    // recognise "work".
    f.key = k;
    return true;
  }
  bool end_object() override {
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    json* node = put(json::array());
    if (!node) return false;
    frames_.push_back(Frame{node, false, false, {}, {}});
    return true;
  }
  bool end_array() override {
    frames_.pop_back();
    return true;
  }
  bool parse_error(std::size_t pos, const std::string&,
                   const nlohmann::detail::exception&) override {
    error = fmt::format("not valid JSON (byte {})", pos);
    return false;
  }

 private:
  // One container still open. The vector runs from the outermost to the innermost, where the next
  // value goes; key and seen matter for objects only.
  struct Frame {
    json* node;
    bool object;
    bool strict;
    std::set<std::string> seen;
    std::string key;
  };
  std::vector<Frame> frames_;

  // Places a value where the parser stands and returns it. Addresses of the open containers stay
  // valid: a container only grows while none of its children is open.
  json* put(json v) {
    // No open container means this is the top value, which may also be a scalar: the text 42 ends
    // up here and parse() refuses it later.
    if (frames_.empty()) {
      root = std::move(v);
      return &root;
    }
    Frame& f = frames_.back();
    if (!f.object) {
      f.node->push_back(std::move(v));
      return &f.node->back();
    }
    // A repeated key in a lax object finds its old slot, and the assignment replaces the value
    // whole: {"r":["a"],"r":["b"]} leaves ["b"], with no merging.
    json& slot = (*f.node)[f.key];
    slot = std::move(v);
    return &slot;
  }
};

using Check = Result<void>;

Check wrong(std::string_view key, std::string_view want) {
  return fail(fmt::format("{}: expected {}", key, want));
}

// The type of out picks the overload. Each one writes out only once the value has passed its
// checks, so a failed read leaves the target as it was.
Check get(std::string_view key, const json& v, std::string& out) {
  if (!v.is_string()) return wrong(key, "a text");
  out = v.get_ref<const std::string&>();
  return {};
}

Check get(std::string_view key, const json& v, bool& out) {
  if (!v.is_boolean()) return wrong(key, "true or false");
  out = v.get<bool>();
  return {};
}

Check get(std::string_view key, const json& v, uint16_t& out) {
  // The parser reports a whole number without a minus sign as unsigned if it fits 64 bits. So
  // 65535 passes and 65536 fails on range, while 1e3 and 44779.0 are floats and fail on kind.
  if (v.is_number_unsigned() && v.get<uint64_t>() <= 65535) {
    out = static_cast<uint16_t>(v.get<uint64_t>());
    return {};
  }
  // "-0" reads as a signed zero and is still the number 0.
  if (v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() == 0) {
    out = 0;
    return {};
  }
  return wrong(key, "a whole number from 0 to 65535");
}

Check get(std::string_view key, const json& v, Pair& out) {
  // The size is tested before the elements, because indexing a const array past its end is
  // undefined.
  if (!v.is_array() || v.size() != 2 || !v[0].is_string() || !v[1].is_string())
    return wrong(key, "an array of two texts");
  out = {v[0].get<std::string>(), v[1].get<std::string>()};
  return {};
}

// The element overloads must stand above this template. T is a standard library type here, so
// argument-dependent lookup would not search this namespace for overloads declared later.
template <typename T>
Check get(std::string_view key, const json& v, std::vector<T>& out) {
  if (!v.is_array()) return wrong(key, "an array");
  std::vector<T> list;
  list.reserve(v.size());
  for (const json& item : v) {
    T one{};
    if (auto c = get(key, item, one); !c) return c;
    list.push_back(std::move(one));
  }
  out = std::move(list);
  return {};
}

Check get(std::string_view key, const json& v,
          std::map<std::string, std::vector<std::string>>& out) {
  if (!v.is_object()) return wrong(key, "an object");
  std::map<std::string, std::vector<std::string>> map;
  for (const auto& [role, patterns] : v.items()) {
    // map[role] creates the entry before its patterns are read, so a role with an empty array
    // stays in the map with no patterns.
    if (auto c = get(key, patterns, map[role]); !c) return c;
  }
  out = std::move(map);
  return {};
}

Check get(std::string_view key, const json& v, WorkCfg& out) {
  if (!v.is_object()) return wrong(key, "an object");
  // Starts from an empty record, not from default_work(): a "work" object in the file replaces the
  // default one whole, and nothing is filled in from it.
  WorkCfg w;  // enabled may be left out: false
  bool person = false, role = false, start_url = false, bookmarks = false, allow = false;
  for (const auto& [k, value] : v.items()) {
    // A default Check is a success, so an unknown key falls through the chain and is skipped.
    Check c;
    if (k == "enabled") {
      c = get("work.enabled", value, w.enabled);
    } else if (k == "person") {
      c = get("work.person", value, w.person);
      person = true;
    } else if (k == "role") {
      c = get("work.role", value, w.role);
      role = true;
    } else if (k == "start_url") {
      c = get("work.start_url", value, w.start_url);
      start_url = true;
    } else if (k == "bookmarks") {
      c = get("work.bookmarks", value, w.bookmarks);
      bookmarks = true;
    } else if (k == "allow") {
      c = get("work.allow", value, w.allow);
      allow = true;
    }
    if (!c) return c;
  }
  const std::pair<bool, std::string_view> required[] = {{person, "person"},
                                                        {role, "role"},
                                                        {start_url, "start_url"},
                                                        {bookmarks, "bookmarks"},
                                                        {allow, "allow"}};
  // The first absent key in this fixed order is the one named: an empty object gives work: missing
  // "person".
  for (const auto& [present, name] : required) {
    if (!present) return fail(fmt::format("work: missing \"{}\"", name));
  }
  out = std::move(w);
  return {};
}

nlohmann::ordered_json pair_json(const Pair& p) {
  return nlohmann::ordered_json::array({p.first, p.second});
}

}  // namespace

fs::path data_dir() {
  if (const char* dir = std::getenv("KOR_DATA_DIR")) {
    std::string_view text(dir);
    // A value that utf8_lossy would change is not valid UTF-8 and is passed over in favour of
    // HOME. An empty value counts as set and gives an empty path.
    if (base::utf8_lossy(text) == text) return fs::path(text);
  }
  if (const char* home = std::getenv("HOME")) return fs::path(home) / kDataFolder;
  return fs::path(kDataFolder);
}

fs::path settings_path() {
  // No check that the file exists: a wrong KOR_SETTINGS does not lead back to the data folder.
  if (const char* file = std::getenv("KOR_SETTINGS")) return fs::path(file);
  return data_dir() / "settings.json";
}

Settings defaults() {
  const std::string hub(build::kHubBase);
  Settings s;
  s.hub_origin = hub;
  s.tenant = kTenant;
  // The app templates, issuer and feed URL are built from the deployment's hub. A file that
  // changes only hub_origin leaves them on the built-in one.
  s.apps = default_apps();
  s.issuer = hub + "/os/oidc";
  s.client_id = kClientId;
  s.feed_url = hub + "/os/api/agent/feed";
  s.enabled = {};
  s.work = default_work();
  s.bridge_port = kBridgePort;
  s.chrome_enroll = true;
  s.shell = true;
  return s;
}

Result<Settings> parse(std::string_view text) {
  if (base::utf8_lossy(text) != text) return fail("settings: not UTF-8 text");
  StrictDom dom;
  try {
    // False comes from a syntax error or from a callback that refused; in both cases dom.error
    // normally holds the reason.
    if (!json::sax_parse(text, &dom)) {
      return fail(fmt::format("settings: {}", dom.error.empty() ? "not valid JSON" : dom.error));
    }
  } catch (const std::exception& e) {
    return fail(fmt::format("settings: {}", e.what()));
  }
  if (!dom.root.is_object()) return fail("settings: not a JSON object");

  Settings s = defaults();  // every absent key keeps its default
  // The document keeps its keys sorted, so with several wrong values the alphabetically first is
  // reported: {"tenant":1,"apps":2} complains about apps. Names are matched with case, so "Tenant"
  // is an unknown key.
  for (const auto& [k, v] : dom.root.items()) {
    Check c;
    if (k == "hub_origin") {
      c = get(k, v, s.hub_origin);
    } else if (k == "tenant") {
      c = get(k, v, s.tenant);
    } else if (k == "apps") {
      c = get(k, v, s.apps);
    } else if (k == "issuer") {
      c = get(k, v, s.issuer);
    } else if (k == "client_id") {
      c = get(k, v, s.client_id);
    } else if (k == "feed_url") {
      c = get(k, v, s.feed_url);
    } else if (k == "enabled") {
      c = get(k, v, s.enabled);
    } else if (k == "work") {
      c = get(k, v, s.work);
    } else if (k == "bridge_port") {
      c = get(k, v, s.bridge_port);
    } else if (k == "chrome_enroll") {
      c = get(k, v, s.chrome_enroll);
    } else if (k == "shell") {
      c = get(k, v, s.shell);
    }
    if (!c) return fail(fmt::format("settings: {}", c.error()));
  }
  return s;
}

Settings read(const fs::path& path) {
  std::string text;
  try {
    // The stream buffer throws on a read error (a folder, for one) even without exceptions set.
    std::ifstream in(path, std::ios::binary);
    if (!in) return defaults();
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return defaults();
  } catch (const std::exception&) {
    return defaults();
  }
  auto parsed = parse(text);
  // The error text is dropped here; a caller that needs the reason must use parse().
  return parsed ? std::move(*parsed) : defaults();
}

Settings load() {
  return read(settings_path());
}

nlohmann::ordered_json to_json(const Settings& s) {
  // The containers are created as array or object explicitly. A default JSON value is null, so an
  // empty list would be written as null, which parse() refuses.
  nlohmann::ordered_json apps = nlohmann::ordered_json::array();
  for (const Pair& p : s.apps) apps.push_back(pair_json(p));
  nlohmann::ordered_json bookmarks = nlohmann::ordered_json::array();
  for (const Pair& p : s.work.bookmarks) bookmarks.push_back(pair_json(p));
  nlohmann::ordered_json allow = nlohmann::ordered_json::object();
  for (const auto& [role, patterns] : s.work.allow) allow[role] = patterns;

  nlohmann::ordered_json work = nlohmann::ordered_json::object();
  work["enabled"] = s.work.enabled;
  work["person"] = s.work.person;
  work["role"] = s.work.role;
  work["start_url"] = s.work.start_url;
  work["bookmarks"] = std::move(bookmarks);
  work["allow"] = std::move(allow);

  // ordered_json keeps insertion order, so the order of these assignments is the order of keys in
  // the output.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["hub_origin"] = s.hub_origin;
  out["tenant"] = s.tenant;
  out["apps"] = std::move(apps);
  out["issuer"] = s.issuer;
  out["client_id"] = s.client_id;
  out["feed_url"] = s.feed_url;
  out["enabled"] = s.enabled;
  out["work"] = std::move(work);
  out["bridge_port"] = s.bridge_port;
  out["chrome_enroll"] = s.chrome_enroll;
  out["shell"] = s.shell;
  return out;
}

}  // namespace settings
