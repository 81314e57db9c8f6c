#include "chrome_install/chrome_install.h"

#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "info/info.h"
#include "platform/testhooks.h"
#include "platform/url/url.h"

namespace chrome_install {

namespace {

constexpr std::string_view kNotSigned = "the Chrome installer is not signed by Google";

// pkgutil's status line for a Developer ID signature, and the one for a signature by a
// certificate the system trusts; each may go on ("for distribution", "by macOS").
constexpr std::string_view kTrusted[] = {
    "Status: signed by a developer certificate issued by Apple",
    "Status: signed by a certificate trusted",
};

constexpr std::string_view kPackagePath = "/dl/chrome/mac/universal/stable/gcem/GoogleChrome.pkg";
constexpr std::string_view kApp = "Google Chrome.app";

}  // namespace

std::string package_url() {
  return "https://" + std::string(build::kChromeDownloadHost) + std::string(kPackagePath);
}

bool url_allowed(std::string_view text) {
  auto u = url::parse(text);
  if (!u) return false;
  if (u->scheme() != "https" || u->host() != build::kChromeDownloadHost || u->port() ||
      !u->username().empty() || !u->password().empty() || u->has_opaque_path())
    return false;
  std::string path = u->path();
  return path.ends_with(".pkg") || path.ends_with(".msi");
}

bool installed() {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::exists(fs::path(testhooks::sys_path("/Applications")) / kApp, ec)) return true;
  const char* home = std::getenv("HOME");
  return fs::exists(fs::path(home ? home : "") / "Applications" / kApp, ec);
}

bool signed_by_google(std::string_view report) {
  // The chain is listed from the package's own certificate, numbered from 1: only that one names
  // the signer.
  const std::string leaf = "1. " + std::string(kSigner);
  bool signer = false;
  bool trusted = false;
  std::string_view rest = report;
  while (!rest.empty()) {
    size_t lf = rest.find('\n');
    std::string_view line = base::trim(rest.substr(0, lf));
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (line == leaf) signer = true;
    for (std::string_view status : kTrusted)
      if (line.starts_with(status)) trusted = true;
  }
  return signer && trusted;
}

Result<void> verify(const std::filesystem::path& pkg) {
  const std::string& path = pkg.native();
  if (!base::utf8_valid(path)) return fail("bad path");
  // A name that begins with "-" would read as an option.
  std::string arg = path.starts_with('-') ? "./" + path : path;
  auto out = info::run(testhooks::sys_path("/usr/sbin/pkgutil"), {"--check-signature", arg});
  if (!out || out->empty()) return fail(std::string(kNotSigned));

  if (!signed_by_google(*out)) return fail(std::string(kNotSigned));
  return {};
}

}  // namespace chrome_install
