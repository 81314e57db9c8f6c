// URLs parsed by the WHATWG URL Standard's basic URL parser, so the agent reads a link exactly as
// the browser engine does. Special schemes: ftp, file, http, https, ws, wss.
//
// Not supported: IDNA. A host of a special scheme that holds a non-ASCII character (also when
// percent-encoded) is refused rather than converted to punycode; ASCII hosts, "xn--" labels
// included, are taken as written after lower-casing. Input that is not valid UTF-8 is read with
// each bad sequence as U+FFFD.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/base.h"

namespace url {

class Url {
 public:
  // Lower-case scheme without the ':'.
  const std::string& scheme() const { return scheme_; }
  // User name and password, percent-encoded as in href(); empty when absent.
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // Serialised host: a lower-case domain, dotted IPv4, "[...]" compressed IPv6, or a
  // percent-encoded opaque host for a non-special scheme. Empty when there is none; a file URL
  // may also have an empty host ("file:///x").
  const std::string& host() const { return host_; }
  bool has_host() const { return has_host_; }
  // The port, or none when absent or equal to the scheme's default port.
  std::optional<uint16_t> port() const { return port_; }
  // Serialised path: "/a/b" for a path of segments (at least "/" for special schemes), or the
  // text itself for an opaque path such as "a@b.example" in "mailto:a@b.example".
  std::string path() const;
  bool has_opaque_path() const { return opaque_; }
  // The query without '?' and the fragment without '#', still percent-encoded.
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  // The query read as application/x-www-form-urlencoded: '&'-separated, '+' as space,
  // percent-decoded, invalid UTF-8 as U+FFFD; empty when there is no query.
  std::vector<std::pair<std::string, std::string>> query_pairs() const;
  // The whole URL serialised; parsing it again gives the same URL.
  std::string href() const;
  bool is_special() const;

 private:
  friend class Parser;
  std::string scheme_, username_, password_, host_;
  bool has_host_ = false;
  std::optional<uint16_t> port_;
  bool opaque_ = false;
  std::string opaque_path_;
  std::vector<std::string> segments_;
  std::optional<std::string> query_, fragment_;
};

// Parses an absolute URL; the error names the first rule the text breaks.
Result<Url> parse(std::string_view input);
// Parses input relative to base ("../x", "?q", "//host/p", or an absolute URL).
Result<Url> parse(std::string_view input, const Url& base);

// Percent-decodes bytes; a '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s);
// Pairs of an application/x-www-form-urlencoded text (a query without its '?').
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view s);

}  // namespace url
