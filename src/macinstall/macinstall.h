// Installing from a disk image and renaming a bundle that still has the older product name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace macinstall {

// "/Volumes/", where disk images are mounted.
std::string_view volumes_prefix();

// True when the running bundle lies on a mounted volume and is an app bundle.
bool installer_applies(const std::filesystem::path& bundle);

// Installer mode. The caller ends with status 0 whatever the outcome.
void run_installer(const std::filesystem::path& bundle);

// A path quoted for sh: wrapped in single quotes, each inner single quote written as '\''.
std::string shell_quote(std::string_view path);

// Renames a running "ORVANTIS Agent.app" (not on a mounted volume) to "ORVANTIS Team.app" beside
// it and starts the renamed copy. True when the caller must end with status 0; every failure is
// written to standard error and start-up goes on from the old folder.
bool rename_legacy_bundle_at(const std::optional<std::filesystem::path>& bundle);
bool rename_legacy_bundle();

}  // namespace macinstall
