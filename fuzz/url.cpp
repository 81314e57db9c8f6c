// The URL parser: whatever it accepts serialises to printable ASCII, and that text parses back to
// the same URL, part for part. Absolute parsing and parsing against a few kinds of base.
#include <string>
#include <vector>

#include "check.h"
#include "platform/url/url.h"

namespace {

void same_parts(const url::Url& a, const url::Url& b) {
  FUZZ_CHECK(a.scheme() == b.scheme());
  FUZZ_CHECK(a.username() == b.username());
  FUZZ_CHECK(a.password() == b.password());
  FUZZ_CHECK(a.host() == b.host());
  FUZZ_CHECK(a.has_host() == b.has_host());
  FUZZ_CHECK(a.port() == b.port());
  FUZZ_CHECK(a.path() == b.path());
  FUZZ_CHECK(a.has_opaque_path() == b.has_opaque_path());
  FUZZ_CHECK(a.query() == b.query());
  FUZZ_CHECK(a.fragment() == b.fragment());
}

void round_trips(const Result<url::Url>& u) {
  if (!u) return;
  const std::string href = u->href();
  for (char c : href) FUZZ_CHECK(c >= 0x20 && c <= 0x7e);
  auto again = url::parse(href);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->href() == href);
  same_parts(*u, *again);
  // The decoded pairs are text: invalid UTF-8 became U+FFFD.
  for (const auto& [name, value] : u->query_pairs())
    FUZZ_CHECK(fuzz::valid_utf8(name) && fuzz::valid_utf8(value));
}

const std::vector<url::Url>& bases() {
  static const std::vector<url::Url> list = [] {
    std::vector<url::Url> out;
    for (const char* b : {"https://user:pw@example.com:8080/a/b/c?q=1#f", "file:///C:/dir/x",
                          "file://host/share/x", "sc://host/p/q?x", "sc:opaque?x#y", "sc:/a/b"}) {
      auto u = url::parse(b);
      FUZZ_CHECK(u.has_value());
      out.push_back(*u);
    }
    return out;
  }();
  return list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::text_of(data, size);
  round_trips(url::parse(input));
  for (const url::Url& base : bases()) round_trips(url::parse(input, base));
  return 0;
}
