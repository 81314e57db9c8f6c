#include "macinstall/macinstall.h"

#include <cstdio>

#include <fmt/format.h>

#include "platform/proc/proc.h"
#include "update/update.h"

namespace fs = std::filesystem;

namespace macinstall {

std::string_view volumes_prefix() {
  return "/Volumes/";
}

bool installer_applies(const fs::path& bundle) {
  return bundle.string().starts_with(volumes_prefix()) && bundle.extension() == ".app";
}

void run_installer(const fs::path& bundle) {
  // Copying the bundle into /Applications is not available in this build; nothing is changed.
  fmt::print(stderr, "installer: installing {} from a disk image is not available in this build\n",
             bundle.string());
}

std::string shell_quote(std::string_view path) {
  std::string out = "'";
  for (char c : path) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  out += "'";
  return out;
}

bool rename_legacy_bundle_at(const std::optional<fs::path>& bundle) {
  if (!bundle || bundle->filename() != "ORVANTIS Agent.app") return false;
  if (bundle->string().starts_with(volumes_prefix()) || !bundle->has_parent_path()) return false;
  fs::path target = bundle->parent_path() / "ORVANTIS Team.app";
  std::error_code ec;
  if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) {
    fmt::print(stderr, "rename: {} already exists, leaving the old folder name\n", target.string());
    return false;
  }
  fs::rename(*bundle, target, ec);
  if (ec) {
    fmt::print(stderr, "rename: could not rename {}\n", bundle->string());
    return false;
  }
  fmt::print(stderr, "renamed {} to {}\n", "ORVANTIS Agent.app", "ORVANTIS Team.app");
  std::fflush(stderr);
  (void)proc::spawn_detached("sh", {"-c", "sleep 2; open " + shell_quote(target.string())});
  return true;
}

bool rename_legacy_bundle() {
  return rename_legacy_bundle_at(update::install_root());
}

}  // namespace macinstall
