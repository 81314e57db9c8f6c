// Build identity and deployment values, fixed when the agent is built.
#pragma once

#include <string_view>

namespace build {

inline constexpr std::string_view kProduct = "ORVANTIS Team";
// The older product name, kept in the data folder's name, a dialog title and the legacy bundle.
inline constexpr std::string_view kLegacyProduct = "ORVANTIS Agent";
// This build's version ("0.2.17"). It lives in a source file of its own, so an agent of another
// version is the same libraries linked with another copy of that one file.
std::string_view version();
inline constexpr std::string_view kIdentifier = "com.orvantis.agent";
inline constexpr std::string_view kExecutable = "orvantis-agent";

// Module platform as the hub and the module feed know it.
inline constexpr std::string_view kModuleOs = "macos";
inline constexpr std::string_view kModuleArch = "aarch64";

inline constexpr std::string_view kCompanyDomain = "orvantis.com";
// The company's portal: its pages open in the browser, never in the work window.
inline constexpr std::string_view kPortalHost = "portal.orvantis.com";
inline constexpr std::string_view kHubHost = "team.orvantis.com";
inline constexpr std::string_view kHubBase = "https://team.orvantis.com";
inline constexpr std::string_view kFinanceHost = "finance.orvantis.com";
inline constexpr std::string_view kVaultHost = "vault.orvantis.com";
inline constexpr std::string_view kMailHost = "mail.orvantis.com";

// Google's Chrome download host, and the signer that pkgutil names for Google's installer
// certificate (47 characters).
inline constexpr std::string_view kChromeDownloadHost = "dl.google.com";
inline constexpr std::string_view kChromeSigner = "Developer ID Installer: Google LLC (EQHXZ8M8AV)";

}  // namespace build
