// The updater facility: asks the hub whether a newer core is offered, downloads the offered
// package, checks its minisign signature, unpacks it beside the running bundle and swaps it in,
// and restarts the application once the old process has ended.
//
// The package is a gzip'd tar of exactly one "*.app" folder, at most kMaxPackage bytes. Its
// signature is a minisign signature file (prehashed "ED" only) made with the configured key.
// Every error is a value whose text names what was wrong; a failed install leaves the bundle as
// it was and nothing beside it. Calls block (run them on the blocking pool); two installs of one
// bundle must not run at once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/base.h"
#include "platform/http/http.h"

namespace shell {

inline constexpr uint64_t kMaxPackage = uint64_t{400} << 20;
// What one package may unpack to, and how many entries it may hold.
inline constexpr uint64_t kMaxUnpacked = uint64_t{2} << 30;
inline constexpr uint64_t kMaxEntries = 100000;
inline constexpr size_t kMaxVersion = 32;
// Inside the bundle.
inline constexpr std::string_view kBundleExecutable = "Contents/MacOS/orvantis-agent";
inline constexpr std::string_view kBundleInfo = "Contents/Info.plist";

struct UpdaterConfig {
  // "{{target}}", "{{arch}}" and "{{current_version}}" in it are replaced by the build's
  // operating system, processor architecture and version.
  std::string endpoint;
  // Base64 of a minisign public-key file (two lines).
  std::string pubkey;
  // Sent with the check and the package download.
  http::Headers headers;
};

// The application's configuration: the hub's base URL followed by
// "/os/api/agent/core/{{target}}-{{arch}}/{{current_version}}", the built-in update key (in a
// development build KOR_TEST_UPDATE_KEY when set), no headers.
UpdaterConfig updater_config();

// A newer core that the hub offers.
struct Offer {
  std::string version;    // digits and dots, at most kMaxVersion characters
  std::string url;        // https on the company's domain
  std::string signature;  // base64 of a minisign signature file
};

// Reads a 200 reply's body: a JSON object with the texts "version", "url" and "signature" (other
// keys are skipped), no key named twice in any object. Only the JSON is checked here. Texts:
// "reply: not JSON (...)", "reply: not a JSON object", "reply: duplicate field `k`",
// "reply: `k` is not text", "reply: missing `k`".
Result<Offer> read_offer(std::string_view body);

// Checks an offer's version and url: "reply: version is longer than 32 characters",
// "reply: version `v` is not numbers separated by dots", "reply: package url `u` is not https on
// orvantis.com" (user names and passwords included), "reply: package url `u` is not in its plain
// form `p`" (the URL must be written as the URL parser serialises it).
Result<void> check_offer(const Offer& offer);

// True when a is newer than b, both numbers separated by dots: the first differing number
// decides; when one list is a prefix of the other the longer one is newer (0.2.0 after 0.2).
bool newer(std::string_view a, std::string_view b);

// The CFBundleShortVersionString of the top dictionary of an XML property list. Texts start with
// "Info.plist": "... is not an XML property list", "... is malformed (...)", "... has no
// CFBundleShortVersionString", "...: CFBundleShortVersionString is not a string", "... names
// CFBundleShortVersionString twice".
Result<std::string> plist_short_version(std::string_view xml);

class Updater {
 public:
  // Fails with "endpoint `e` is not https on orvantis.com", "update key: ...", "header `n`: ...".
  static Result<Updater> create(UpdaterConfig config);
  Updater(Updater&&) noexcept;
  Updater& operator=(Updater&&) noexcept;
  ~Updater();

  // Asks the endpoint. 204: nothing offered; 200: the reply's offer when its version is newer
  // than the running one (an equal or older version is nothing offered); any other status
  // "http {status}"; no reply "network: {cause}". An offer's text faults are read_offer's and
  // check_offer's, and its signature's "signature: ...".
  Result<std::optional<Offer>> check() const;

  // Replaces the bundle (an absolute path to a folder) with the offered package:
  //  1. the offer, its signature text and the bundle are checked; the bundle's folder must be
  //     writable ("install folder {} is not writable: {}"); before anything is downloaded,
  //  2. the package is downloaded beside the bundle ("package is larger than 400 MiB",
  //     "package download: http {status}", "package download: {cause}"),
  //  3. its signature is checked on the downloaded file ("signature: ..."),
  //  4. it is unpacked into a hidden folder beside the bundle, every entry opened beneath that
  //     folder without following links ("package: ..."), and must hold an executable
  //     kBundleExecutable and a kBundleInfo whose version is the offered one,
  //  5. that folder and the bundle are swapped in one step and the old bundle removed.
  // Setuid, setgid and sticky bits of files are dropped; folders get mode 0755.
  Result<void> download_and_install(const Offer& offer, const std::filesystem::path& bundle) const;

 private:
  struct Impl;
  explicit Updater(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Starts a detached helper in a session of its own, with every descriptor above 2 closed, the
// default disposition of every signal and none blocked, that waits until process pid has ended and
// then runs executable with args (args[0] included: the program's name as it sees it; empty args
// give the executable's path). Returns once the helper is on its way; fails with "restart: ..."
// when executable cannot be run or no helper started.
Result<void> restart_after(pid_t pid, const std::filesystem::path& executable,
                           const std::vector<std::string>& args);

}  // namespace shell
