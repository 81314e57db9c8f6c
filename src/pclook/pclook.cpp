#include "pclook/pclook.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "companysetup/companysetup.h"
#include "elev/elev.h"
#include "info/info.h"
#include "platform/crypto/crypto.h"
#include "platform/http/http.h"
#include "platform/proc/proc.h"
#include "platform/svg/svg.h"
#include "platform/url/url.h"
#include "settings/settings.h"

namespace pclook {

namespace fs = std::filesystem;
using nlohmann::json;

std::atomic<bool> PCLOOK_BUSY{false};
std::atomic<int64_t> PCLOOK_RETRY_AT{0};

namespace {

constexpr size_t kMaxTemplate = 4 * 1024 * 1024;
constexpr int64_t kRetryAfter = 600;
constexpr std::string_view kThemeMark = "<g id=\"theme-";
// The longest left-over placeholder removed: its "}}" begins at most this many characters after
// its "{{".
constexpr size_t kMaxPlaceholder = 39;

// Width and height of the primary display, packed so that both change at once.
std::atomic<uint64_t> g_display{0};

void say(const std::string& line) {
  std::string out = line + "\n";
  std::fputs(out.c_str(), stderr);
}

std::string sha256_hex(std::string_view text) {
  return crypto::hex(crypto::sha256({reinterpret_cast<const uint8_t*>(text.data()), text.size()}));
}

// Code points of valid UTF-8, with the bytes each one takes.
struct Char {
  char32_t cp;
  std::string_view bytes;
};

std::vector<Char> chars_of(std::string_view s) {
  std::vector<Char> out;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? b : b & (0x3F >> (len - 1));
    for (size_t k = 1; k < len && i + k < s.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back({cp, s.substr(i, len)});
    i += len;
  }
  return out;
}

void put_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_control(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

// Unicode's White_Space characters that are not controls.
bool is_space(char32_t cp) {
  return cp == 0x20 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Upper case by the C.UTF-8 locale's Unicode tables, whatever the process's own locale is.
std::string upper(std::string_view s) {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  for (const Char& c : chars_of(s)) {
    if (c.cp < 0x80) {
      out += static_cast<char>(c.cp >= 'a' && c.cp <= 'z' ? c.cp - 32 : c.cp);
    } else if (loc) {
      put_utf8(out, static_cast<char32_t>(towupper_l(static_cast<wint_t>(c.cp), loc)));
    } else {
      out += c.bytes;
    }
  }
  return out;
}

bool token_name(std::string_view s) {
  if (s.size() > 24) return false;
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || c == '_')) return false;
  return true;
}

bool theme_name(std::string_view s) {
  if (s.empty() || s.size() > 24) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

bool hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

const json* member(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const json& obj, const char* key) {
  const json* v = member(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes the text to a hidden file in the same folder, flushed, and renames it over `to`.
Result<void> write_replacing(const fs::path& to, std::string_view text) {
  const fs::path tmp = to.parent_path() / fmt::format(".{}.{}", to.filename().string(), ::getpid());
  base::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (fd.get() < 0) return fail(fmt::format("{}: {}", tmp.string(), std::strerror(errno)));
  int err = base::write_all(fd.get(), text);
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  fd.reset();
  std::error_code ec;
  if (err == 0) fs::rename(tmp, to, ec);
  if (err != 0 || ec) {
    std::string why = err != 0 ? std::strerror(err) : ec.message();
    fs::remove(tmp, ec);
    return fail(fmt::format("{}: {}", to.string(), why));
  }
  return {};
}

void make_dir() {
  std::error_code ec;
  // 0777 before the umask: readable by the system's own wallpaper reader, but never writable by
  // other accounts, who could otherwise swap the picture or the state under the agent.
  fs::create_directories(dir(), ec);
}

std::optional<svg::Size> display() {
  const uint64_t v = g_display;
  if (v == 0) return std::nullopt;
  return svg::Size{static_cast<int>(v >> 32), static_cast<int>(v & 0xFFFFFFFFu)};
}

uint16_t port_of(const url::Url& u) {
  if (u.port()) return *u.port();
  if (u.scheme() == "https" || u.scheme() == "wss") return 443;
  if (u.scheme() == "http" || u.scheme() == "ws") return 80;
  if (u.scheme() == "ftp") return 21;
  return 0;
}

bool on_hub(const std::string& address, const std::string& origin) {
  auto u = url::parse(address);
  auto o = url::parse(origin);
  if (!u || !o || !u->has_host() || !o->has_host() || u->host().empty() || o->host().empty())
    return false;
  return u->host() == o->host() && port_of(*u) == port_of(*o) && u->username().empty() &&
         u->password().empty() && u->scheme() == "https";
}

// ---- The blocking jobs -------------------------------------------------------------------------

Result<std::string> fetch_job(hub::Device device, Look look) {
  return fetch_template(device, look);
}

Result<void> render_job(std::string text, fs::path png) {
  if (auto made = svg::render_png(text, png, display()); !made || !fs::exists(png))
    return fail("sips could not render the template");
  return {};
}

constexpr std::string_view kSetPicture =
    "on run argv\n"
    " tell application \"System Events\" to tell every desktop to set picture to (item 1 of "
    "argv)\n"
    "end run";

Result<void> set_picture_job(std::string png) {
  auto ran = proc::run("osascript", {"-e", std::string(kSetPicture), png});
  if (!ran) return fail(ran.error());
  if (!ran->status.ok()) return fail("could not set the wallpaper");
  return {};
}

Result<int> elevate_job(std::string message) {
  return elev::elevate("lockmsg", message);
}

// ---- The two steps -----------------------------------------------------------------------------

json state_object() {
  json s = read_state();
  return s.is_object() ? s : json::object();
}

rt::Task<std::optional<std::string>> wallpaper_step(const hub::Device& device, const Look& look) {
  const std::string key = wallpaper_key(look);
  const fs::path png = dir() / "wallpaper.png";
  {
    json s = state_object();
    std::error_code ec;
    if (text_member(s, "key") == key && fs::exists(png, ec)) co_return std::nullopt;
  }
  Result<std::string> tmpl = co_await rt::blocking(&fetch_job, device, look);
  if (!tmpl) co_return tmpl.error();
  std::string filled = fill(*tmpl, look);
  make_dir();
  if (auto wrote = write_replacing(dir() / "wallpaper.svg", filled); !wrote)
    co_return wrote.error();
  {
    std::error_code ec;
    fs::remove(png, ec);
  }
  Result<void> rendered = co_await rt::blocking(&render_job, std::move(filled), png);
  if (!rendered) co_return rendered.error();
  Result<void> set = co_await rt::blocking(&set_picture_job, png.string());
  if (!set) co_return set.error();
  set_state("key", key);
  co_return std::nullopt;
}

rt::Task<std::optional<std::string>> lock_message_step(const Look& look) {
  if (!valid_lock_message(look.lock_message)) co_return std::nullopt;
  const std::string hash = sha256_hex(look.lock_message);
  if (text_member(state_object(), "msg") == hash) co_return std::nullopt;
  if (companysetup::HOLD) co_return std::nullopt;
  Result<int> code = co_await rt::blocking(&elevate_job, look.lock_message);
  if (!code) co_return fmt::format("lock message: {}", code.error());
  if (*code != 0) co_return fmt::format("lock message helper exit {}", *code);
  set_state("msg", hash);
  co_return std::nullopt;
}

}  // namespace

// ---- Reading the look
// ----------------------------------------------------------------------------

std::string clean(std::string_view text, size_t n) {
  const std::string valid = base::utf8_lossy(text);
  std::vector<Char> kept;
  for (const Char& c : chars_of(valid)) {
    if (is_control(c.cp)) continue;
    if (kept.size() == n) break;
    kept.push_back(c);
  }
  size_t b = 0, e = kept.size();
  while (b < e && is_space(kept[b].cp)) ++b;
  while (e > b && is_space(kept[e - 1].cp)) --e;
  std::string out;
  for (size_t i = b; i < e; ++i) out += kept[i].bytes;
  return out;
}

std::string xml_escape(std::string_view text) {
  return base::markup_escape(text);
}

std::optional<Look> parse(const json& look, std::string_view person) {
  if (!look.is_object()) return std::nullopt;
  auto name = text_member(look, "name");
  if (!name || !info::valid_pc_name(*name)) return std::nullopt;
  const json* wp = member(look, "wallpaper");
  if (!wp || !wp->is_object()) return std::nullopt;
  auto address = text_member(*wp, "url");
  auto sha = text_member(*wp, "sha256");
  if (!address || !sha || !hex64(*sha)) return std::nullopt;

  Look out;
  out.name = *name;
  out.url = *address;
  out.sha256 = base::ascii_lower(*sha);
  if (auto m = text_member(look, "lockMessage")) out.lock_message = clean(*m, 300);

  std::map<std::string, std::string>& t = out.tokens;
  if (const json* given = member(*wp, "tokens"); given && given->is_object())
    for (const auto& [k, v] : given->items())
      if (token_name(k) && v.is_string()) t[k] = clean(v.get<std::string>(), 80);

  auto given = [&](const char* k) {
    auto it = t.find(k);
    return it == t.end() ? std::string() : it->second;
  };
  t["PC_NAME"] = out.name;
  t["OFFICE"] = upper(clean(given("OFFICE"), 24));
  std::string who = given("ASSIGNED_TO");
  if (who.empty()) who = clean(person, 60);
  constexpr std::string_view kAssigned = "Assigned to ";
  // The given text is already trimmed, so a bare "Assigned to" has lost its space.
  if (who.starts_with(kAssigned) || who == base::trim(kAssigned)) who.erase(0, kAssigned.size());
  who = clean(who, 22);
  t["ASSIGNED_TO"] = who.empty() ? "" : fmt::format("{}{}", kAssigned, who);
  t["SUPPORT"] = clean(given("SUPPORT"), 40);
  if (std::string theme = given("OFFICE_THEME"); !theme_name(theme)) t["OFFICE_THEME"] = "none";
  return out;
}

std::string wallpaper_key(const Look& look) {
  const json tokens(look.tokens);
  return sha256_hex(fmt::format("{}|{}|{}", look.sha256, look.name,
                                tokens.dump(-1, ' ', false, json::error_handler_t::replace)));
}

// ---- Filling the template
// ------------------------------------------------------------------------

std::string fill(std::string_view tmpl, const Look& look) {
  // Theme groups: shown when named by OFFICE_THEME, hidden otherwise. An unclosed name ends the
  // work; the rest is copied as it is.
  std::string themed;
  themed.reserve(tmpl.size());
  {
    auto it = look.tokens.find("OFFICE_THEME");
    const std::string theme = it == look.tokens.end() ? "none" : it->second;
    size_t i = 0;
    for (size_t p; (p = tmpl.find(kThemeMark, i)) != std::string_view::npos;) {
      const size_t start = p + kThemeMark.size();
      const size_t q = tmpl.find('"', start);
      if (q == std::string_view::npos) break;
      const std::string_view name = tmpl.substr(start, q - start);
      themed += tmpl.substr(i, p - i);
      themed +=
          fmt::format("<g display=\"{}\" id=\"theme-{}\"", name == theme ? "inline" : "none", name);
      i = q + 1;
    }
    themed += tmpl.substr(i);
  }

  // Placeholders of a token, found in the template's own text only. `shadow` is the filled text
  // with every inserted byte replaced by one that is no brace, so the clean-up below sees the
  // template's braces alone at the same offsets.
  std::string filled, shadow;
  filled.reserve(themed.size());
  shadow.reserve(themed.size());
  for (size_t i = 0; i < themed.size();) {
    if (themed.compare(i, 2, "{{") == 0) {
      size_t e = i + 2;
      while (e < themed.size() && e - (i + 2) <= 24 &&
             ((themed[e] >= 'A' && themed[e] <= 'Z') || themed[e] == '_'))
        ++e;
      if (themed.compare(e, 2, "}}") == 0) {
        auto it = look.tokens.find(themed.substr(i + 2, e - (i + 2)));
        if (it != look.tokens.end()) {
          std::string value = xml_escape(it->second);
          filled += value;
          shadow.append(value.size(), '.');
          i = e + 2;
          continue;
        }
      }
    }
    filled += themed[i];
    shadow += themed[i];
    ++i;
  }

  // Left-over placeholders, left to right: each "{{" whose first "}}" begins at most 39
  // characters after it is removed with everything up to that "}}"; the first one without such
  // an end stops the clean-up.
  std::string out;
  out.reserve(filled.size());
  size_t i = 0;
  for (size_t p; (p = shadow.find("{{", i)) != std::string::npos;) {
    // The first "}}" at or after the "{{", looked for no further than 39 characters on.
    size_t q = std::string::npos, chars = 0;
    for (size_t k = p; k + 1 < shadow.size() && chars <= kMaxPlaceholder; ++k) {
      if (shadow[k] == '}' && shadow[k + 1] == '}') {
        q = k;
        break;
      }
      if ((static_cast<unsigned char>(filled[k]) & 0xC0) != 0x80) ++chars;
    }
    if (q == std::string::npos) break;
    out.append(filled, i, p - i);
    i = q + 2;
  }
  out.append(filled, i, std::string::npos);
  return out;
}

// ---- Files
// ---------------------------------------------------------------------------------------

fs::path dir() {
  return settings::data_dir() / "pclook";
}
fs::path state_file() {
  return dir() / "state.json";
}

json read_state() {
  std::error_code ec;
  if (!fs::is_regular_file(state_file(), ec)) return nullptr;
  json s = json::parse(slurp(state_file()), nullptr, false);
  if (s.is_discarded() || !s.is_object()) return nullptr;
  return s;
}

void write_state(const json& state) {
  std::error_code ec;
  fs::create_directories(dir(), ec);
  (void)write_replacing(state_file(), state.dump(-1, ' ', false, json::error_handler_t::replace));
}

void set_state(std::string_view key, const std::string& value) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  json s = read_state();
  if (!s.is_object()) s = json::object();
  s[std::string(key)] = value;
  write_state(s);
}

void set_display(int width, int height) {
  if (width <= 0 || height <= 0) return;
  g_display = (static_cast<uint64_t>(width) << 32) | static_cast<uint32_t>(height);
}

// ---- The template ------------------------------------------------------------------------------

Result<std::string> fetch_template(const hub::Device& device, const Look& look) {
  const fs::path cached = dir() / fmt::format("template-{}.svg", look.sha256);
  {
    std::error_code ec;
    if (fs::is_regular_file(cached, ec)) {
      std::string text = slurp(cached);
      if (sha256_hex(text) == look.sha256 && base::utf8_valid(text)) return text;
    }
  }
  if (!on_hub(look.url, device.origin)) return fail("template address is not on the hub");

  http::Options opt;
  opt.connect_timeout = std::chrono::seconds(10);
  opt.total_timeout = std::chrono::seconds(60);
  opt.follow_redirects = false;
  opt.max_body = kMaxTemplate;
  opt.pool = 1;
  http::Client client(opt);
  http::Request rq;
  rq.url = look.url;
  rq.max_declared = kMaxTemplate;
  auto got = client.send(rq);
  if (!got) {
    const http::NetError& e = got.error();
    if (e.status != 0 && (e.status < 200 || e.status > 299))
      return fail(fmt::format("template http {}", e.status));
    if (e.kind == http::Fail::TooLarge) return fail("template too large");
    return fail(e.text);
  }
  if (got->status < 200 || got->status > 299)
    return fail(fmt::format("template http {}", got->status));
  std::string& body = got->body;
  if (body.size() > kMaxTemplate) return fail("template too large");
  if (sha256_hex(body) != look.sha256) return fail("template sha256 does not match");
  if (!base::utf8_valid(body)) return fail("template is not text");
  const size_t lead = body.find_first_not_of(" \t\r\n\f\v");
  const std::string_view rest =
      lead == std::string::npos ? std::string_view() : std::string_view(body).substr(lead);
  if (!rest.starts_with("<svg") && !rest.starts_with("<?xml"))
    return fail("template is not an SVG");
  std::error_code ec;
  fs::create_directories(dir(), ec);
  (void)write_replacing(cached, body);
  return std::move(body);
}

// ---- The pass
// ------------------------------------------------------------------------------------

rt::Task<void> pclook_pass(hub::Device device, Look look) {
  // Cleared however the pass ends: done, failed, thrown, or its frame dropped unfinished.
  struct Release {
    ~Release() { PCLOOK_BUSY = false; }
  } release;
  std::optional<std::string> why;
  try {
    why = co_await wallpaper_step(device, look);
    if (!why) why = co_await lock_message_step(look);
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
    why = "the pass failed";
  }
  if (why) {
    say(fmt::format("pcLook: {}", *why));
    PCLOOK_RETRY_AT = base::secs() + kRetryAfter;
  }
}

}  // namespace pclook
