#include "platform/base/base.h"

#include "platform/build.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "platform/testhooks.h"

namespace base {

void fatal(std::string_view what) {
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::abort();
}

int64_t secs() {
  if (auto t = testhooks::clock()) return *t;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return s < 0 ? 0 : s;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

namespace {

// The length of the well-formed UTF-8 sequence at p[i] (1 for ASCII), or 0 when it is not one;
// then bad holds the length of its maximal ill-formed start (at least 1), as the Unicode
// standard counts replacements.
size_t utf8_seq(const unsigned char* p, size_t n, size_t i, size_t& bad) {
  unsigned char c = p[i];
  bad = 1;
  if (c < 0x80) return 1;
  // Length and the allowed range of the second byte, from the Unicode standard's table.
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  size_t good = 1;
  while (good < len && i + good < n) {
    unsigned char b = p[i + good];
    unsigned char l = good == 1 ? lo : 0x80, h = good == 1 ? hi : 0xBF;
    if (b < l || b > h) break;
    ++good;
  }
  if (good == len) return len;
  bad = good;
  return 0;
}

}  // namespace

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0, bad = 0; i < s.size();) {
    if (size_t len = utf8_seq(p, s.size(), i, bad)) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  return out;
}

bool utf8_valid(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0, bad = 0; i < s.size();) {
    size_t len = utf8_seq(p, s.size(), i, bad);
    if (!len) return false;
    i += len;
  }
  return true;
}

Result<nlohmann::json> parse_object_text(std::string_view text) {
  std::set<std::string> seen;
  std::string repeated;
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(
        text, [&](int depth, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
          if (ev == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string() &&
              !seen.insert(parsed.get<std::string>()).second && repeated.empty())
            repeated = parsed.get<std::string>();
          return true;
        });
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (j.is_object() && !repeated.empty()) return fail("duplicate field `" + repeated + "`");
  return j;
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) reset(std::exchange(o.fd_, -1));
  return *this;
}

void Fd::reset(int fd) {
  // Linux releases the descriptor even when close is interrupted, so it is never retried.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int Fd::close() {
  if (fd_ < 0) return 0;
  return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno;
}

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

std::string markup_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool company_host(std::string_view host) {
  const std::string h = ascii_lower(host);
  const std::string_view domain = build::kCompanyDomain;
  if (h == domain) return true;
  return h.size() > domain.size() + 1 && h.ends_with(domain) &&
         h[h.size() - domain.size() - 1] == '.';
}

const nlohmann::json& json_at(const nlohmann::json& v, const char* key) {
  static const nlohmann::json null_value;
  if (!v.is_object()) return null_value;
  auto it = v.find(key);
  return it == v.end() ? null_value : *it;
}

std::optional<std::string> json_text_at(const nlohmann::json& v, const char* key) {
  const nlohmann::json& t = json_at(v, key);
  if (!t.is_string()) return std::nullopt;
  return t.get<std::string>();
}

}  // namespace base
