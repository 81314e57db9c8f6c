/*
 * Looks up embedded pages by binary search over the generated table, so the table must stay sorted
 * by path in byte order.
 */
#include "ui/assets.h"

#include <algorithm>

#include "ui/assets_table.h"

namespace assets {

std::optional<Asset> find(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  const auto all = table::entries();
  const auto it =
      std::lower_bound(all.begin(), all.end(), path,
                       [](const table::Entry& e, std::string_view p) { return e.path < p; });
  // lower_bound yields the first path not less than the request, so "app.htm" can land on
  // "app.html"; the equality test rejects it.
  if (it == all.end() || it->path != path) return std::nullopt;
  return Asset{std::string_view(reinterpret_cast<const char*>(it->data), it->size), it->mime};
}

std::vector<std::string_view> paths() {
  std::vector<std::string_view> out;
  for (const auto& e : table::entries()) out.push_back(e.path);
  return out;
}

std::string_view content_security_policy() {
  return table::csp();
}

}  // namespace assets
