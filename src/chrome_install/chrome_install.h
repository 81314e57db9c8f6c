// Chrome installation: Google's own installer package is downloaded from Google's download host,
// its signature is checked, and the package is installed as root through one elevated step.
//
// Two libraries: the checks (verify, url_allowed, installed), which the root side also runs, and
// the download and install sequence, which asks for the elevated step.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/base.h"
#include "platform/build.h"
#include "platform/rt/rt.h"
#include "setup/setup.h"

namespace chrome_install {

inline constexpr std::string_view kSigner = build::kChromeSigner;
// The id of Chrome's row in the setup progress, and the size it is registered with.
inline constexpr std::string_view kItem = "chrome";
inline constexpr uint64_t kExpectBytes = 262'144'000;
// Neither the declared nor the received size of the package may go past this (600 MiB).
inline constexpr uint64_t kMaxBytes = 629'145'600;
// The package's name in the data folder's "elev" folder.
inline constexpr std::string_view kPackageName = "chrome-installer.pkg";

// ---- Checks (library kor_chrome_install_check) -------------------------------------------------

// Checks the package's signature with "/usr/sbin/pkgutil --check-signature <pkg>". Succeeds only
// when pkgutil ends with status 0, names kSigner as the package's own (first) certificate and
// reports the signature as trusted by Apple. Fails with "bad path" when the path is not UTF-8,
// else with "the Chrome installer is not signed by Google" (pkgutil missing or failing included).
// Blocks the calling thread while pkgutil runs.
Result<void> verify(const std::filesystem::path& pkg);
// The judgement on pkgutil's report: a line "1. " and kSigner exactly (white space around it
// aside) and a line that begins with one of the two trusted status texts.
bool signed_by_google(std::string_view report);

// True for an https URL on exactly Google's download host (after the URL's own normalisation, so
// the host's case does not matter but a trailing dot does), without user name, password or a
// port other than 443, whose path ends in ".pkg" or ".msi" (case counts; the query is not part
// of the path).
bool url_allowed(std::string_view url);

// Google Chrome is in /Applications, or in Applications in the home folder (HOME; empty when
// unset).
bool installed();

// "https://dl.google.com/dl/chrome/mac/universal/stable/gcem/GoogleChrome.pkg".
std::string package_url();

// ---- Download and install (library kor_chrome_install) -----------------------------------------

// Downloads url to the file `to`, counting the bytes in the progress row kItem. Redirects are
// followed here, at most two, and only to https on exactly the download host; any other redirect
// is the answer itself: its target is judged by url_allowed, and an allowed one (a third
// redirect) gives its own body as the file. The whole request, redirects and body included, has
// 1200 s. A declared size above kMaxBytes fails before the file exists; a body that goes past it
// fails while it arrives. Errors: "installer address not allowed", "installer too large",
// "http {status}" for a status from 400 to 599, a network error's text, or a file error's text.
// A failed download may leave the file: the caller removes it.
rt::Task<Result<void>> download(std::string url, std::filesystem::path to,
                                std::shared_ptr<setup::Progress> progress);

// A downloaded and checked package in the data folder's "elev" folder. While it lives it holds
// the install lock, so no other download or install runs; dropping it removes the file, then
// releases the lock.
class Package {
 public:
  Package(Package&& other) noexcept;
  Package& operator=(Package&&) = delete;
  ~Package();

  const std::filesystem::path& path() const { return path_; }
  // Removes the file now (errors ignored); the lock stays held until the package is dropped.
  void remove();

 private:
  friend rt::Task<Result<std::optional<Package>>> prepare_locked(
      std::shared_ptr<setup::Progress> progress, rt::Mutex::Guard guard);
  Package(std::filesystem::path path, rt::Mutex::Guard guard);

  std::filesystem::path path_;
  std::optional<rt::Mutex::Guard> guard_;
};

// The first steps of the install: waits for the install lock; with Chrome installed, nothing.
// Otherwise registers the row kItem as "downloading", downloads the package into the "elev"
// folder (made with its parents), sets the row "installing" and checks the signature. On a
// failure the file is removed, the row is failed with the message and the message is the error:
// "Download failed: {}" with the download's error, or verify's error.
rt::Task<Result<std::optional<Package>>> prepare(std::shared_ptr<setup::Progress> progress);
// prepare with the install lock already held.
rt::Task<Result<std::optional<Package>>> prepare_locked(std::shared_ptr<setup::Progress> progress,
                                                        rt::Mutex::Guard guard);

// The install lock itself, for callers that need it across more than one call.
rt::Mutex& install_lock();

// The whole install: success at once when Chrome is installed (nothing registered); otherwise
// prepare, then the elevated step "chrome-install" with the package's path on the blocking pool,
// the file removed and the row set "done" on success or failed with the message, which is the
// error:
//   "Download failed: {}", "the Chrome installer is not signed by Google", "bad path";
//   "The installation was not allowed. Try again when you are ready." (prompt declined);
//   "The installer did not pass the signature check and was not run." (root's check, code 4);
//   "Chrome did not finish installing." (code 0 but no Chrome);
//   "Chrome setup stopped (code {})." (any other code), or the elevation's own error text.
rt::Task<Result<void>> ensure_installed(std::shared_ptr<setup::Progress> progress);

}  // namespace chrome_install
