// The embedded pages: every file of the ui folder (and the Inter font made from the system's
// copy at build time), compiled into the executable.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace assets {

struct Asset {
  std::string_view bytes;  // the file's exact bytes; valid for the life of the process
  std::string_view mime;   // Content-Type value, with "; charset=utf-8" for text
};

// The file at this path below the pages' root ("app.html"); one leading "/" is accepted. Matching
// is exact and case-sensitive; a query or fragment is not part of the path.
std::optional<Asset> find(std::string_view path);

// Every embedded path, sorted.
std::vector<std::string_view> paths();

// The Content-Security-Policy header value the window shell sends with every page.
std::string_view content_security_policy();

}  // namespace assets
