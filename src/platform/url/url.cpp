/*
 * Parses URL text into scheme, user info, host, port, path, query and fragment with the URL
 * Standard's state machine, and joins such parts back into text. Both parse() overloads go to
 * Parser::run, which walks the cleaned input byte by byte, stores each finished part in a Url
 * already normalised and percent-encoded, and returns at the first error. Host text passes through
 * parse_host, which chooses between IPv6, IPv4, domain and opaque host. Because the stored parts
 * are in their final form, href() has only to join them; decoding happens when query_pairs() hands
 * the query to form_pairs().
 */
#include "platform/url/url.h"

#include <array>
#include <cstring>

#include <fmt/format.h>

namespace url {
namespace {

// ---- Character classes --------------------------------------------------------------------

bool is_alpha(char c) {
  // ASCII ranges whatever the locale; a byte of 0x80 or more matches neither, also where char is
  // signed.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}
// Needs a character that is_hex accepts; 'F' becomes 'f' - 'a' + 10 = 15.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return lower(c) - 'a' + 10;
}

// '%' is not listed, so an opaque host may carry escapes. ':' and the brackets are, because
// parse_host takes a bracketed IPv6 address out before this test.
bool forbidden_host(char c) {
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Applied to text that is already percent-decoded, so a '%' found here is a broken escape or a
// decoded "%25". The unsigned cast keeps bytes of 0x80 and more from comparing as negative and
// passing for controls.
bool forbidden_domain(char c) {
  auto u = static_cast<unsigned char>(c);
  return forbidden_host(c) || u <= 0x1F || c == '%' || u == 0x7F;
}

// The URL Standard's percent-encode sets. From Path on, each one adds to the one before it.
enum class Set { C0, Fragment, Query, SpecialQuery, Path, Userinfo, Component, Form };

// '%' belongs to no set before Component, so escapes already in a URL stay as they are: "%20" in a
// path does not turn into "%2520".
bool in_set(unsigned char c, Set set) {
  if (c <= 0x1F || c > 0x7E) return true;
  switch (set) {
    case Set::C0:
      return false;
    case Set::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case Set::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case Set::SpecialQuery:
      // The quote is added here and not in Query, on which Path builds, so it is escaped in the
      // query of a special URL and stays bare in a path.
      return in_set(c, Set::Query) || c == '\'';
    case Set::Path:
      return in_set(c, Set::Query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case Set::Userinfo:
      return in_set(c, Set::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
    case Set::Component:
      return in_set(c, Set::Userinfo) || (c >= '$' && c <= '&') || c == '+' || c == ',';
    case Set::Form:
      return in_set(c, Set::Component) || c == '!' || (c >= '\'' && c <= ')') || c == '~';
  }
  return true;
}

// Appends c, percent-encoded when it is in set. Input is UTF-8, so encoding each byte of a
// non-ASCII code point is the same as encoding its UTF-8 form.
void encode_into(std::string& out, char c, Set set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Unsigned, since a negative char would give a table index outside kHex. The two UTF-8 bytes C3
  // A9 come out as "%C3%A9".
  auto u = static_cast<unsigned char>(c);
  if (in_set(u, set)) {
    out.push_back('%');
    out.push_back(kHex[u >> 4]);
    out.push_back(kHex[u & 0xF]);
  } else {
    out.push_back(c);
  }
}

std::string encode(std::string_view s, Set set) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) encode_into(out, c, set);
  return out;
}

// Compares exactly, so the scheme must be lower case already, as the parser stores it. An empty
// scheme, as at the start of a parse, is not special.
bool special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// "file" is special but has no default port.
std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// ---- Hosts ---------------------------------------------------------------------------------

std::vector<std::string_view> split_dots(std::string_view s) {
  // Empty parts are kept: "1.2." gives "1", "2" and "", and an empty text gives one empty part, so
  // callers may use back() without a test. The views point into s.
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// One part of an IPv4 address: decimal, "0x" hexadecimal or leading-zero octal; an empty
// number after the prefix ("0x") is zero. Values beyond 2^32 saturate, which callers refuse.
std::optional<uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // The length test leaves a lone "0" as decimal zero. "010" is octal 8, and "09" is no number,
  // since 9 is not an octal digit.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex(c)) {
      d = hex_value(c);
    } else if (is_digit(c) && c - '0' < radix) {
      d = c - '0';
    } else {
      return std::nullopt;
    }
    v = v * radix + d;
    // The cap keeps v * 16 + 15 well within 64 bits however long the text is, and 2^33 is still
    // above the largest limit ipv4_host allows, 2^32.
    if (v > (uint64_t{1} << 33)) v = uint64_t{1} << 33;
  }
  return v;
}

// True when the last label (ignoring one trailing dot) reads as a number, so the host is an
// IPv4 address or nothing valid at all.
bool ends_in_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    // Dropping the only part would leave nothing for back() below.
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // All digits is enough, even where ipv4_number refuses them: a host ending in "09" goes to
  // ipv4_host and fails there instead of passing as a domain name.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

// Accepts one to four numbers, where the last one fills all the bytes the others leave. The result
// is in dotted form with four decimal numbers, whatever the spelling of the input.
Result<std::string> ipv4_host(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("invalid IPv4 address: more than four parts");
  std::vector<uint64_t> nums;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return fail("invalid IPv4 address: a part is not a number");
    nums.push_back(*n);
  }
  for (size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255) return fail("invalid IPv4 address: a part is out of range");
  // For "127.1" there are two numbers, so the last may use three bytes and the limit is 2^24. The
  // sum is 127 * 2^24 + 1, written as 127.0.0.1.
  uint64_t limit = uint64_t{1} << (8 * (5 - nums.size()));
  if (nums.back() >= limit) return fail("invalid IPv4 address: out of range");
  uint64_t v = nums.back();
  for (size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (v >> 24) & 255, (v >> 16) & 255, (v >> 8) & 255, v & 255);
}

// Takes the address without its brackets. piece is the next slot to fill; compress, once set, is
// the slot just after the "::", which itself counts as one zero piece. Pieces are stored from the
// left first and moved to the right end when the length is known.
Result<std::array<uint16_t, 8>> ipv6_parse(std::string_view s) {
  std::array<uint16_t, 8> a{};
  size_t piece = 0, p = 0;
  std::optional<size_t> compress;
  // Reading past the end gives NUL, so looking ahead needs no bounds test. A NUL in the text
  // itself looks the same, which is why end() decides where the text stops.
  auto at = [&](size_t i) { return i < s.size() ? s[i] : '\0'; };
  auto end = [&](size_t i) { return i >= s.size(); };
  auto bad = [](std::string_view why) {
    return fail(fmt::format("invalid IPv6 address: {}", why));
  };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad("a lone leading ':'");
    p += 2;
    compress = ++piece;
  }
  while (!end(p)) {
    if (piece == 8) return bad("too many pieces");
    // The ':' after the previous piece has been consumed with that piece, so one more here is the
    // second half of "::".
    if (at(p) == ':') {
      if (compress) return bad("more than one '::'");
      ++p;
      compress = ++piece;
      continue;
    }
    uint32_t value = 0;
    size_t len = 0;
    while (len < 4 && !end(p) && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++len;
    }
    if (at(p) == '.' && !end(p)) {
      if (len == 0) return bad("an empty IPv4 part");
      // The digits just read as hexadecimal are the first decimal number of an IPv4 tail. Go back
      // and read them again as decimal; value is dropped.
      p -= len;
      // The tail fills two pieces, so it can start at slot 6 at the latest.
      if (piece > 6) return bad("no room for the IPv4 part");
      int seen = 0;
      while (!end(p)) {
        std::optional<uint32_t> part;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4)
            ++p;
          else
            return bad("a malformed IPv4 part");
        }
        if (end(p) || !is_digit(at(p))) return bad("a malformed IPv4 part");
        while (!end(p) && is_digit(at(p))) {
          uint32_t d = at(p) - '0';
          if (!part)
            part = d;
          else if (*part == 0)
            return bad("a leading zero in the IPv4 part");
          else
            part = *part * 10 + d;
          // Tested after every digit, so the number cannot grow far enough to overflow.
          if (*part > 255) return bad("an IPv4 number above 255");
          ++p;
        }
        // Two decimal numbers share a piece: for "1.2" the slot holds 1, then 1 * 256 + 2 =
        // 0x0102. The slot moves on after the second and the fourth number.
        a[piece] = uint16_t(a[piece] * 0x100 + *part);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return bad("an IPv4 part of fewer than four numbers");
      break;
    } else if (at(p) == ':' && !end(p)) {
      ++p;
      if (end(p)) return bad("a trailing ':'");
    } else if (!end(p)) {
      return bad("an unexpected character");
    }
    a[piece++] = uint16_t(value);
  }
  if (compress) {
    // Moves the pieces read after "::" to the end, last one first. For "1::2", compress is 2 and
    // piece 3, so one swap takes the 2 from slot 2 to slot 7 and leaves zeros in between. A "::"
    // at the very end needs no swap.
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad("too few pieces");
  }
  return a;
}

// Lower-case hex pieces with the first longest run (two or more) of zero pieces as "::".
std::string ipv6_serialise(const std::array<uint16_t, 8>& a) {
  std::optional<size_t> compress;
  // Starting at 1 means a single zero piece is written as "0"; the strict comparison below keeps
  // the first of two equal runs.
  size_t best = 1;
  for (size_t i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out = "[";
  bool skip_zero = false;
  for (size_t i = 0; i < 8; ++i) {
    if (skip_zero && a[i] == 0) continue;
    skip_zero = false;
    if (compress && *compress == i) {
      // In the middle of the address the piece before has already written its ':', so one more
      // completes "::"; at the start there is none yet and both are needed. 1, six zeros and 2
      // give "[1::2]".
      out += i == 0 ? "::" : ":";
      skip_zero = true;
      continue;
    }
    out += fmt::format("{:x}", a[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// Brackets mean IPv6 for any scheme. Otherwise a host of a non-special scheme is opaque: its case
// is kept, and it may be empty. A special one is decoded, lower-cased and checked as a domain or
// IPv4 address.
Result<std::string> parse_host(std::string_view in, bool special) {
  if (!in.empty() && in.front() == '[') {
    if (in.back() != ']' || in.size() < 2) return fail("invalid IPv6 address: no closing ']'");
    auto a = ipv6_parse(in.substr(1, in.size() - 2));
    if (!a) return fail(a.error());
    return ipv6_serialise(*a);
  }
  if (!special) {
    for (char c : in)
      if (forbidden_host(c)) return fail(fmt::format("forbidden host code point {:?}", c));
    return encode(in, Set::C0);
  }
  // Decoding comes before the checks, so an escape cannot carry a forbidden character through:
  // "a%2Fb" is refused for its '/', while "ex%41mple" becomes "example".
  std::string domain = base::utf8_lossy(percent_decode(in));
  for (char& c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) return fail("non-ASCII host is not supported");
    c = lower(c);
  }
  if (domain.empty()) return fail("empty host");
  for (char c : domain)
    if (forbidden_domain(c)) return fail(fmt::format("forbidden host code point {:?}", c));
  // Once the last label is a number there is no way back to a domain: "foo.1" is an error.
  if (ends_in_number(domain)) return ipv4_host(domain);
  return domain;
}

// ---- Paths ---------------------------------------------------------------------------------

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// The escaped spellings count too. The path set leaves '%' and '.' alone, so "%2E" is still in
// that form when a finished segment is tested.
bool single_dot(std::string_view s) {
  return s == "." || ieq(s, "%2e");
}
bool double_dot(std::string_view s) {
  return s == ".." || ieq(s, ".%2e") || ieq(s, "%2e.") || ieq(s, "%2e%2e");
}

// '|' is accepted as an old spelling of ':'; the Path state turns it into ':' when it stores the
// segment.
bool drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool normalized_drive_letter(std::string_view s) {
  return drive_letter(s) && s[1] == ':';
}
// The letter pair must be a whole segment: "C|/x" qualifies and "C|x" does not.
bool starts_with_drive_letter(std::string_view s) {
  if (s.size() < 2 || !drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

}  // namespace

// ---- The parser ----------------------------------------------------------------------------

// The state machine of the basic URL parser, without state overrides (no setters here).
class Parser {
 public:
  // base may be null, and then text without a scheme is refused. Otherwise it is only read, and
  // what the result needs is copied out of it.
  static Result<Url> run(std::string_view raw, const Url* base);

 private:
  enum class St {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment
  };

  static void shorten(Url& u) {
    if (u.scheme_ == "file" && u.segments_.size() == 1 && normalized_drive_letter(u.segments_[0]))
      return;
    if (!u.segments_.empty()) u.segments_.pop_back();
  }
  // Scheme, path and query are left to the calling state, since which of them carry over depends
  // on the reference.
  static void copy_authority(Url& u, const Url& b) {
    u.username_ = b.username_;
    u.password_ = b.password_;
    u.host_ = b.host_;
    u.has_host_ = b.has_host_;
    u.port_ = b.port_;
  }
};

Result<Url> Parser::run(std::string_view raw, const Url* base) {
  // Leading and trailing C0 controls and spaces go, then every tab and newline anywhere.
  auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!raw.empty() && c0_or_space(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && c0_or_space(raw.back())) raw.remove_suffix(1);
  std::string input;
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  // Done once before the loop, because encode_into counts on UTF-8 input.
  input = base::utf8_lossy(input);

  Url url;
  St state = St::SchemeStart;
  std::string buffer;
  // at_sign: an '@' has been passed, so a host must follow. inside_brackets: a ':' belongs to an
  // IPv6 address and starts no port. password_token: the first ':' of the user info has been seen.
  bool at_sign = false, inside_brackets = false, password_token = false;
  // Signed, since p drops to -1 when the first character is to be read again.
  const auto n = static_cast<ptrdiff_t>(input.size());

  // Runs one step past the last character, so that the current state can finish its part at eof. A
  // state that does --p before it leaves hands the same character, or eof, to the next state.
  for (ptrdiff_t p = 0; p <= n; ++p) {
    const bool eof = p == n;
    const char c = eof ? '\0' : input[p];  // test eof before reading c
    // At eof p + 1 lies beyond the text, where substr would throw.
    auto remaining = [&] { return std::string_view(input).substr(std::min(p + 1, n)); };
    auto rest_from_here = [&] { return std::string_view(input).substr(p); };
    // Worked out before the switch, so a state that sets the scheme must ask special_scheme again
    // in the same step.
    const bool special = special_scheme(url.scheme_);
    const bool slash = !eof && (c == '/' || (special && c == '\\'));

    switch (state) {
      case St::SchemeStart:
        if (!eof && is_alpha(c)) {
          buffer.push_back(lower(c));
          state = St::Scheme;
        } else {
          state = St::NoScheme;
          --p;
        }
        break;

      case St::Scheme:
        if (!eof && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
          buffer.push_back(lower(c));
        } else if (!eof && c == ':') {
          url.scheme_ = std::move(buffer);
          buffer.clear();
          if (url.scheme_ == "file") {
            state = St::File;
          } else if (special_scheme(url.scheme_) && base && base->scheme_ == url.scheme_) {
            state = St::SpecialRelativeOrAuthority;
          } else if (special_scheme(url.scheme_)) {
            state = St::SpecialAuthoritySlashes;
          } else if (remaining().starts_with('/')) {
            state = St::PathOrAuthority;
            ++p;
          } else {
            url.opaque_ = true;
            state = St::OpaquePath;
          }
        } else {
          buffer.clear();
          state = St::NoScheme;
          // No ':' came, so what was read is no scheme. Start over from the first character as a
          // relative reference.
          p = -1;
        }
        break;

      case St::NoScheme:
        // An opaque base such as "mailto:a" has no path to resolve against, so nothing but a
        // fragment can be joined to it.
        if (!base || (base->opaque_ && (eof || c != '#')))
          return fail("relative URL without a base");
        if (base->opaque_) {
          url.scheme_ = base->scheme_;
          url.opaque_ = true;
          url.opaque_path_ = base->opaque_path_;
          url.query_ = base->query_;
          url.fragment_ = "";
          state = St::Fragment;
        } else {
          state = base->scheme_ != "file" ? St::Relative : St::File;
          --p;
        }
        break;

      case St::SpecialRelativeOrAuthority:
        if (!eof && c == '/' && remaining().starts_with('/')) {
          state = St::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = St::Relative;
          --p;
        }
        break;

      case St::PathOrAuthority:
        if (!eof && c == '/') {
          state = St::Authority;
        } else {
          state = St::Path;
          --p;
        }
        break;

      case St::Relative:
        // This state is entered only with a base, so base is not tested for null here or in
        // RelativeSlash.
        url.scheme_ = base->scheme_;
        if (!eof && (c == '/' || (special_scheme(url.scheme_) && c == '\\'))) {
          state = St::RelativeSlash;
        } else {
          copy_authority(url, *base);
          url.segments_ = base->segments_;
          url.query_ = base->query_;
          if (!eof && c == '?') {
            url.query_ = "";
            state = St::Query;
          } else if (!eof && c == '#') {
            url.fragment_ = "";
            state = St::Fragment;
          } else if (!eof) {
            url.query_.reset();
            shorten(url);
            state = St::Path;
            --p;
          }
        }
        break;

      case St::RelativeSlash:
        if (special && slash) {
          state = St::SpecialAuthorityIgnoreSlashes;
        } else if (!eof && c == '/') {
          state = St::Authority;
        } else {
          copy_authority(url, *base);
          state = St::Path;
          --p;
        }
        break;

      case St::SpecialAuthoritySlashes:
        if (!eof && c == '/' && remaining().starts_with('/')) {
          state = St::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = St::SpecialAuthorityIgnoreSlashes;
          --p;
        }
        break;

      case St::SpecialAuthorityIgnoreSlashes:
        if (eof || (c != '/' && c != '\\')) {
          state = St::Authority;
          --p;
        }
        break;

      case St::Authority:
        if (!eof && c == '@') {
          // Only the last '@' ends the user info; earlier ones belong to it.
          if (at_sign) buffer.insert(0, "%40");
          at_sign = true;
          for (char b : buffer) {
            // Only the first ':' separates name and password; later ones are escaped, so "a:b:c@h"
            // has the password "b%3Ac".
            if (b == ':' && !password_token) {
              password_token = true;
              continue;
            }
            encode_into(password_token ? url.password_ : url.username_, b, Set::Userinfo);
          }
          buffer.clear();
        } else if (eof || slash || c == '?' || c == '#') {
          if (at_sign && buffer.empty()) return fail("user info without a host");
          // What is in the buffer was not user info but host and port. Step back over it, and one
          // more for the loop's ++p, so that Host reads it from its first character. This works
          // because the buffer holds input bytes unchanged.
          p -= static_cast<ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = St::Host;
        } else {
          buffer.push_back(c);
        }
        break;

      case St::Host:
        if (!eof && c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail("empty host");
          auto h = parse_host(buffer, special);
          if (!h) return fail(h.error());
          url.host_ = std::move(*h);
          url.has_host_ = true;
          buffer.clear();
          state = St::Port;
        } else if (eof || slash || c == '?' || c == '#') {
          --p;
          if (special && buffer.empty()) return fail("empty host");
          auto h = parse_host(buffer, special);
          if (!h) return fail(h.error());
          url.host_ = std::move(*h);
          url.has_host_ = true;
          buffer.clear();
          state = St::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(c);
        }
        break;

      case St::Port:
        if (!eof && is_digit(c)) {
          buffer.push_back(c);
        } else if (eof || slash || c == '?' || c == '#') {
          // "h:" with no digits is accepted and leaves the port unset.
          if (!buffer.empty()) {
            uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + uint32_t(d - '0');
              if (port > 65535) return fail("port out of range");
            }
            if (default_port(url.scheme_) == port)
              url.port_.reset();
            else
              url.port_ = uint16_t(port);
            buffer.clear();
          }
          state = St::PathStart;
          --p;
        } else {
          return fail("invalid port");
        }
        break;

      case St::File:
        url.scheme_ = "file";
        url.host_.clear();
        url.has_host_ = true;
        if (!eof && (c == '/' || c == '\\')) {
          state = St::FileSlash;
        } else if (base && base->scheme_ == "file") {
          url.host_ = base->host_;
          url.has_host_ = base->has_host_;
          url.segments_ = base->segments_;
          url.query_ = base->query_;
          if (!eof && c == '?') {
            url.query_ = "";
            state = St::Query;
          } else if (!eof && c == '#') {
            url.fragment_ = "";
            state = St::Fragment;
          } else if (!eof) {
            url.query_.reset();
            if (!starts_with_drive_letter(rest_from_here()))
              shorten(url);
            else
              url.segments_.clear();
            state = St::Path;
            --p;
          }
        } else {
          state = St::Path;
          --p;
        }
        break;

      case St::FileSlash:
        if (!eof && (c == '/' || c == '\\')) {
          state = St::FileHost;
        } else {
          if (base && base->scheme_ == "file") {
            url.host_ = base->host_;
            url.has_host_ = base->has_host_;
            if (!starts_with_drive_letter(rest_from_here()) && !base->segments_.empty() &&
                normalized_drive_letter(base->segments_[0]))
              url.segments_.push_back(base->segments_[0]);
          }
          state = St::Path;
          --p;
        }
        break;

      case St::FileHost:
        if (eof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (drive_letter(buffer)) {
            // "file://C:/x": the drive letter is the first path segment, kept in buffer.
            state = St::Path;
          } else if (buffer.empty()) {
            url.host_.clear();
            url.has_host_ = true;
            state = St::PathStart;
          } else {
            auto h = parse_host(buffer, true);
            if (!h) return fail(h.error());
            url.host_ = *h == "localhost" ? std::string() : std::move(*h);
            url.has_host_ = true;
            buffer.clear();
            state = St::PathStart;
          }
        } else {
          buffer.push_back(c);
        }
        break;

      case St::PathStart:
        if (special) {
          state = St::Path;
          if (!slash) --p;
        } else if (!eof && c == '?') {
          url.query_ = "";
          state = St::Query;
        } else if (!eof && c == '#') {
          url.fragment_ = "";
          state = St::Fragment;
        } else if (!eof) {
          state = St::Path;
          if (c != '/') --p;
        }
        break;

      case St::Path:
        if (eof || slash || c == '?' || c == '#') {
          if (double_dot(buffer)) {
            shorten(url);
            // A dot segment at the end leaves a trailing slash: "/a/b/.." gives "/a/", while
            // "/a/b/../c" gives "/a/c", since a segment is still to follow there.
            if (!slash) url.segments_.emplace_back();
          } else if (single_dot(buffer) && !slash) {
            url.segments_.emplace_back();
          } else if (!single_dot(buffer)) {
            if (url.scheme_ == "file" && url.segments_.empty() && drive_letter(buffer))
              buffer[1] = ':';
            url.segments_.push_back(buffer);
          }
          buffer.clear();
          if (!eof && c == '?') {
            url.query_ = "";
            state = St::Query;
          } else if (!eof && c == '#') {
            url.fragment_ = "";
            state = St::Fragment;
          }
        } else {
          encode_into(buffer, c, Set::Path);
        }
        break;

      case St::OpaquePath:
        if (!eof && (c == '?' || c == '#')) {
          // Spaces that end an opaque path go (they are never percent-encoded there): the input
          // trim already drops them at the end of the text.
          while (!url.opaque_path_.empty() && url.opaque_path_.back() == ' ')
            url.opaque_path_.pop_back();
          if (c == '?') {
            url.query_ = "";
            state = St::Query;
          } else {
            url.fragment_ = "";
            state = St::Fragment;
          }
        } else if (!eof) {
          encode_into(url.opaque_path_, c, Set::C0);
        }
        break;

      case St::Query:
        if (!eof && c == '#') {
          url.fragment_ = "";
          state = St::Fragment;
        } else if (!eof) {
          // Safe to dereference: every change to this state sets query_ to an empty string first,
          // and the same holds for fragment_ and its state.
          encode_into(*url.query_, c, special ? Set::SpecialQuery : Set::Query);
        }
        break;

      case St::Fragment:
        if (!eof) encode_into(*url.fragment_, c, Set::Fragment);
        break;
    }
  }
  return url;
}

// ---- Url -----------------------------------------------------------------------------------

std::string Url::path() const {
  if (opaque_) return opaque_path_;
  std::string out;
  // The '/' goes before each segment, so an empty last segment shows as a trailing slash and no
  // segments give an empty path.
  for (const auto& s : segments_) {
    out += '/';
    out += s;
  }
  return out;
}

bool Url::is_special() const {
  return special_scheme(scheme_);
}

std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (has_host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += '@';
    }
    out += host_;
    if (port_) out += fmt::format(":{}", *port_);
  } else if (!opaque_ && segments_.size() > 1 && segments_[0].empty()) {
    // Without it "web+x:/.//p" would come back with "p" read as a host.
    out += "/.";
  }
  out += path();
  // Tests for presence, not content: a URL ending in a bare "?" or "#" keeps it.
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::vector<std::pair<std::string, std::string>> Url::query_pairs() const {
  if (!query_) return {};
  return form_pairs(*query_);
}

Result<Url> parse(std::string_view input) {
  return Parser::run(input, nullptr);
}

Result<Url> parse(std::string_view input, const Url& base) {
  return Parser::run(input, &base);
}

// Goes over the text once, so "%2541" gives "%41" and not "A". A '%' without two hex digits after
// it is copied as it is. The result can hold any bytes, NUL and invalid UTF-8 included.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out.push_back(char(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Keeps the order and repeated names. "a=1&&b" gives ("a", "1") and ("b", ""): empty items are
// skipped, and a name without '=' has an empty value.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t amp = s.find('&', start);
    if (amp == std::string_view::npos) amp = s.size();
    std::string_view item = s.substr(start, amp - start);
    start = amp + 1;
    if (item.empty()) continue;
    // Only the first '=' separates, so "k=a=b" has the value "a=b".
    size_t eq = item.find('=');
    std::string name(item.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1));
    // '+' must become a space before the escapes are decoded, or a plus sent as "%2B" would be
    // lost: "a+b%2Bc" is "a b+c".
    for (char& c : name)
      if (c == '+') c = ' ';
    for (char& c : value)
      if (c == '+') c = ' ';
    out.emplace_back(base::utf8_lossy(percent_decode(name)),
                     base::utf8_lossy(percent_decode(value)));
  }
  return out;
}

}  // namespace url
