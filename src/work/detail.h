// Helpers shared by the work window's own sources.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/base.h"
#include "platform/url/url.h"

namespace work::detail {

inline std::string lower(std::string_view s) {
  return base::ascii_lower(s);
}

// The host for a log line: "?" when there is none.
inline std::string host_or_mark(const url::Url& u) {
  return u.host().empty() ? "?" : u.host();
}

// The path compared by the page rules: without trailing "/", lower-cased.
inline std::string page_path(const url::Url& u) {
  std::string p = lower(u.path());
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

// host is domain itself or ends with "." and domain.
inline bool under_domain(const std::string& host, std::string_view domain) {
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

}  // namespace work::detail
