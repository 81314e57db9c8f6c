// The development hub's demo module: a signed manifest and its ZIP archive, made in memory, so a
// person can watch the agent download, install, start, update and roll back a module.
//
// The archive holds demo.sh (mode 0755), a /bin/sh script that prints one line and then either
// keeps running (healthy) or exits 1 at once (broken), and pad.bin, stored and made of
// pseudo-random bytes, so the archive is large enough for its download to be watched. A
// version's archive is the same bytes every time it is made on one machine (fixed times, pad
// bytes from the version), so a download interrupted before a hub restart resumes after it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/base/base.h"

namespace fakehub {

inline constexpr std::string_view kDemoId = "demo";
inline constexpr std::string_view kDemoEntry = "demo.sh";
inline constexpr std::string_view kDemoPadName = "pad.bin";
// Bytes of pad.bin by default, and the rate the hub sends demo archives at (bytes per second).
inline constexpr uint64_t kDemoPad = uint64_t{8} << 20;
inline constexpr uint64_t kDemoRate = uint64_t{1} << 20;

struct DemoModule {
  std::string version;
  bool healthy = true;
  // Signed, with every key but "url" (the archive's address is the hub's to give).
  nlohmann::json manifest;
  std::shared_ptr<const std::string> archive;
};

// The script of a version. Healthy: prints "demo {version} running", then runs until SIGTERM
// (printing "demo {version} stopping") or until the process that started it is gone. Broken:
// prints "demo {version} is broken: exits at once" and exits 1.
std::string demo_script(std::string_view version, bool healthy);

// Builds the archive (pad bytes of padding) and the manifest for this PC's platform ("macos",
// "aarch64"), signed with the development module seed; "size" is the archive's length.
Result<DemoModule> make_demo(std::string_view version, bool healthy, uint64_t pad = kDemoPad);

// ---- The development hub's sample PC look ----------------------------------------------------

// Where the development hub serves the sample wallpaper template.
inline constexpr std::string_view kDevLookPath = "/dev/look.svg";

// The sample template: an SVG sized only by its viewBox (2880 x 1800), so it renders at the
// display's size; the PC name, office, assigned person and a support line, and the two theme
// groups "north" (a green band) and "south" (an orange band).
const std::string& dev_look_template();

// The pcLook object of the status reply for the sample: PC name ORV-MAC-01, office Lisbon, the
// theme (north or south), a support line and a lock-screen message; the template at
// {origin}/dev/look.svg with its hash.
nlohmann::json dev_look(std::string_view origin, std::string_view theme = "north");

}  // namespace fakehub
