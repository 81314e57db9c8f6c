// The strict reader of manifests and of the feed reply, and the plain rules on names and lists.
#include <algorithm>
#include <cstddef>
#include <iterator>
#include <limits>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "modules/modules.h"

namespace modules {
namespace {

using Json = nlohmann::ordered_json;

// A character iterator that records how many bytes the JSON lexer has consumed, so an error
// found in a SAX event (a repeated key) can name its line and column.
struct CountingIt {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  const char* base = nullptr;
  size_t* consumed = nullptr;

  reference operator*() const { return *p; }
  CountingIt& operator++() {
    ++p;
    *consumed = static_cast<size_t>(p - base);
    return *this;
  }
  CountingIt operator++(int) {
    CountingIt old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIt& o) const { return p == o.p; }
};

std::string where(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  std::string_view before = text.substr(0, offset);
  size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  size_t nl = before.rfind('\n');
  size_t column = nl == std::string_view::npos ? offset : offset - nl - 1;
  return fmt::format("line {}, column {}", line, column);
}

// Builds an ordered DOM (object keys keep their order, which the env table keeps) and refuses a
// key that an object names twice, at any depth.
class DomBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  DomBuilder(std::string_view text, const size_t* consumed) : text_(text), consumed_(consumed) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(number_integer_t v) { return put(v); }
  bool number_unsigned(number_unsigned_t v) { return put(v); }
  bool number_float(number_float_t v, const string_t&) { return put(v); }
  bool string(string_t& v) { return put(std::move(v)); }
  bool binary(binary_t&) {
    error_ = "binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t) {
    if (!put(Json::object())) return false;
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) {
    if (!keys_.back().insert(k).second) {
      error_ = fmt::format("duplicate field `{}` at {}", k, where(text_, *consumed_));
      return false;
    }
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    keys_.pop_back();
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return put(Json::array()); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return false;
  }

  Json take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  // Places a value in the current container (or as the root); containers become current.
  bool put(Json v) {
    const bool container = v.is_object() || v.is_array();
    Json* placed;
    if (stack_.empty()) {
      root_ = std::move(v);
      placed = &root_;
    } else if (stack_.back()->is_array()) {
      stack_.back()->push_back(std::move(v));
      placed = &stack_.back()->back();
    } else {
      placed = &(*stack_.back())[key_];
      *placed = std::move(v);
    }
    if (container) stack_.push_back(placed);
    return true;
  }

  std::string_view text_;
  const size_t* consumed_;
  Json root_;
  std::vector<Json*> stack_;
  std::vector<std::set<std::string>> keys_;
  std::string key_;
  std::string error_;
};

Result<Json> parse_strict(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF"))
    return fail("byte-order mark at line 1, column 1: the text must begin with its JSON value");
  size_t consumed = 0;
  CountingIt first{text.data(), text.data(), &consumed};
  CountingIt last{text.data() + text.size(), text.data(), &consumed};
  DomBuilder dom(text, &consumed);
  bool ok = false;
  try {
    ok = Json::sax_parse(first, last, &dom, Json::input_format_t::json, /*strict=*/true);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (!ok) return fail(dom.error().empty() ? "unreadable JSON" : dom.error());
  return dom.take();
}

std::string found(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", v.get<double>());
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    default:
      return "a value";
  }
}

// Reads the fields of one manifest object; `in` names the entry in error texts.
class Fields {
 public:
  Fields(const Json& obj, std::string in) : obj_(obj), in_(std::move(in)) {}

  const std::string& error() const { return error_; }
  bool ok() const { return error_.empty(); }

  void text(const char* key, std::string& out) {
    const Json* v = find(key, true);
    if (!v) return;
    if (!v->is_string()) return bad(key, *v, "a string");
    out = v->get<std::string>();
  }
  void flag(const char* key, bool& out) {
    const Json* v = find(key, false);
    if (!v) return;
    if (!v->is_boolean()) return bad(key, *v, "a boolean");
    out = v->get<bool>();
  }
  void list(const char* key, std::vector<std::string>& out) {
    const Json* v = find(key, false);
    if (!v) return;
    if (!v->is_array()) return bad(key, *v, "an array of strings");
    for (size_t i = 0; i < v->size(); ++i) {
      const Json& e = (*v)[i];
      if (!e.is_string()) return bad_at(fmt::format("`{}`[{}]", key, i), e, "a string");
      out.push_back(e.get<std::string>());
    }
  }
  void pairs(const char* key, std::vector<std::pair<std::string, std::string>>& out) {
    const Json* v = find(key, false);
    if (!v) return;
    if (!v->is_object()) return bad(key, *v, "an object of strings");
    for (const auto& [name, value] : v->items()) {
      if (!value.is_string()) return bad_at(fmt::format("`{}`.`{}`", key, name), value, "a string");
      out.emplace_back(name, value.get<std::string>());
    }
  }
  // An unsigned integer of at most max; with nullable, null (like a missing key) gives none.
  std::optional<uint64_t> number(const char* key, uint64_t max, const char* expected,
                                 bool nullable) {
    const Json* v = find(key, false);
    if (!v || (nullable && v->is_null())) return std::nullopt;
    if (v->is_number_unsigned()) {
      uint64_t n = v->get<uint64_t>();
      if (n <= max) return n;
      return invalid(key, *v, expected), std::nullopt;
    }
    if (v->is_number_integer()) {
      int64_t n = v->get<int64_t>();
      if (n >= 0 && static_cast<uint64_t>(n) <= max) return static_cast<uint64_t>(n);
      return invalid(key, *v, expected), std::nullopt;
    }
    return bad(key, *v, nullable ? fmt::format("{} or null", expected) : expected), std::nullopt;
  }

 private:
  const Json* find(const char* key, bool required) {
    if (!ok()) return nullptr;
    auto it = obj_.find(key);
    if (it == obj_.end()) {
      if (required) error_ = fmt::format("missing field `{}`{}", key, in_);
      return nullptr;
    }
    return &*it;
  }
  void bad(std::string_view key, const Json& v, std::string_view expected) {
    bad_at(fmt::format("`{}`", key), v, expected);
  }
  // `field` is written as the text should show it: `args`[1], `env`.`NAME`.
  void bad_at(std::string_view field, const Json& v, std::string_view expected) {
    error_ = fmt::format("invalid type: {}, expected {}, for field {}{}", found(v), expected, field,
                         in_);
  }
  void invalid(std::string_view key, const Json& v, std::string_view expected) {
    error_ = fmt::format("invalid value: {}, expected {}, for field `{}`{}", found(v), expected,
                         key, in_);
  }

  const Json& obj_;
  std::string in_;
  std::string error_;
};

Result<Manifest> read_manifest(const Json& v, std::string in) {
  if (!v.is_object())
    return fail(fmt::format("invalid type: {}, expected a manifest object{}", found(v), in));
  Manifest m;
  Fields f(v, std::move(in));
  f.text("id", m.id);
  f.text("version", m.version);
  f.text("os", m.os);
  f.text("arch", m.arch);
  f.text("entry", m.entry);
  f.text("url", m.url);
  f.text("sha256", m.sha256);
  f.text("sig", m.sig);
  f.list("args", m.args);
  f.pairs("env", m.env);
  f.list("needs", m.needs);
  auto size =
      f.number("size", std::numeric_limits<uint64_t>::max(), "an unsigned 64-bit integer", false);
  auto port = f.number("lazy_port", std::numeric_limits<uint16_t>::max(),
                       "an unsigned 16-bit integer", true);
  auto idle = f.number("idle_secs", std::numeric_limits<uint64_t>::max(),
                       "an unsigned 64-bit integer", true);
  f.flag("busy_health", m.busy_health);
  f.flag("library", m.library);
  f.flag("identity_stdin", m.identity_stdin);
  if (!f.ok()) return fail(f.error());
  m.size = size.value_or(0);
  if (port) m.lazy_port = static_cast<uint16_t>(*port);
  m.idle_secs = idle;
  return m;
}

}  // namespace

uint64_t expected_size(const Manifest& m) {
  return m.size == 0 ? DEFAULT_SIZE : m.size;
}

Result<Manifest> parse_manifest(std::string_view text) {
  auto v = parse_strict(text);
  if (!v) return fail(v.error());
  return read_manifest(*v, "");
}

Result<std::vector<Manifest>> parse_feed(std::string_view text) {
  auto v = parse_strict(text);
  if (!v) return fail(v.error());
  if (!v->is_object())
    return fail(fmt::format("invalid type: {}, expected a feed object", found(*v)));
  auto it = v->find("modules");
  if (it == v->end()) return fail("missing field `modules`");
  if (!it->is_array())
    return fail(
        fmt::format("invalid type: {}, expected an array, for field `modules`", found(*it)));
  std::vector<Manifest> out;
  out.reserve(it->size());
  for (size_t i = 0; i < it->size(); ++i) {
    auto m = read_manifest((*it)[i], fmt::format(" in modules[{}]", i));
    if (!m) return fail(m.error());
    out.push_back(std::move(*m));
  }
  return out;
}

bool for_this_pc(const Manifest& m) {
  return m.os == "macos" && m.arch == "aarch64";
}

bool valid_id(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool valid_version(std::string_view v) {
  if (v.empty() || v.size() > 255 || v.starts_with('.') || v.starts_with(' ') || v.ends_with(' '))
    return false;
  // The pointer files live beside the version folders; a version of that name would replace one.
  if (v == "current" || v == "previous") return false;
  return std::none_of(v.begin(), v.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F || c == '/' || c == '\\';
  });
}

Result<void> check_names(std::string_view id, std::string_view version) {
  if (!valid_id(id) || !valid_version(version)) return fail("bad id/version");
  return {};
}

std::vector<std::string> wanted(const std::optional<std::vector<std::string>>& assigned,
                                const std::vector<std::string>& enabled,
                                const std::vector<Installed>& installed) {
  if (assigned) return *assigned;
  std::vector<std::string> out = enabled;
  for (const auto& i : installed)
    if (std::find(out.begin(), out.end(), i.id) == out.end()) out.push_back(i.id);
  return out;
}

}  // namespace modules
