// Chrome installation: the signature check of Google's installer package. Downloading and
// installing are not part of this build.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/base/base.h"
#include "platform/build.h"

namespace chrome_install {

inline constexpr std::string_view kSigner = build::kChromeSigner;

// Checks the package's signature with "/usr/sbin/pkgutil --check-signature <pkg>". Succeeds only
// when pkgutil ends with status 0, names kSigner as the package's own (first) certificate and
// reports the signature as trusted by Apple. Fails with "bad path" when the path is not UTF-8,
// else with "the Chrome installer is not signed by Google" (pkgutil missing or failing included).
// Blocks the calling thread while pkgutil runs.
Result<void> verify(const std::filesystem::path& pkg);

}  // namespace chrome_install
