// The development hub as a program: serves until SIGINT or SIGTERM.
//   fakehub [--dev] [--port N] [--ca-out FILE] [--window SECS] [--device ID=PUBKEY]
//           [--new-device ID]
// Standard output: the port on the first line, then "device ID SEED" for each --new-device, then
// "proxy 127.0.0.1:P", the CONNECT relay (the value for KOR_TEST_PROXY). PUBKEY is the base64
// raw Ed25519 public key. Each request is logged on standard error.
// With --dev the hub plays the whole sign-in (pairing, approval, check-in QR, sessions) on port
// 8443 unless --port says otherwise, and a person stands in for the phone through /dev/, whose
// commands are printed at start.
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "fakehub/agent.h"
#include "fakehub/fakehub.h"
#include "fakehub/work_pages.h"
#include "platform/build.h"

namespace {

int usage() {
  fmt::print(stderr,
             "usage: fakehub [--dev] [--port N] [--ca-out FILE] [--window SECS] "
             "[--device ID=PUBKEY]... [--new-device ID]...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  fakehub::Options opts;
  opts.log = true;
  std::vector<std::pair<std::string, std::string>> devices;
  std::vector<std::string> fresh;
  bool dev = false, port_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--dev") {
      dev = true;
      continue;
    }
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    try {
      if (a == "--port") {
        int p = std::stoi(v);
        if (p < 0 || p > 65535) return usage();
        opts.port = static_cast<uint16_t>(p);
        port_given = true;
      } else if (a == "--ca-out") {
        opts.ca_out = v;
      } else if (a == "--window") {
        opts.window = std::stoll(v);
      } else if (a == "--device") {
        auto eq = v.find('=');
        if (eq == std::string::npos) return usage();
        auto key = fakehub::unbase64(v.substr(eq + 1));
        if (!key || key->size() != 32) {
          fmt::print(stderr, "fakehub: bad public key for {}\n", v.substr(0, eq));
          return 2;
        }
        devices.emplace_back(v.substr(0, eq), *key);
      } else if (a == "--new-device") {
        fresh.push_back(v);
      } else {
        return usage();
      }
    } catch (const std::exception&) {
      return usage();
    }
  }

  // Signals are taken by sigwait below, never by a worker thread.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  if (dev && !port_given) opts.port = 8443;
  fakehub::Hub hub(opts);
  std::unique_ptr<fakehub::Agent> agent;
  if (dev) {
    agent = std::make_unique<fakehub::Agent>(hub);
    agent->serve_dev();
    // The company's web apps for the work window (the Team page on the hub's own host).
    fakehub::serve_work_pages(hub);
  }
  // The browser's profiles agent on its real port, which the sign-out asks (development only).
  fakehub::ProfilesAgent profiles;
  bool profiles_up = false;
  if (dev) {
    if (auto r = profiles.start(44779); !r) {
      fmt::print(stderr, "fakehub: no profiles agent: {}\n", r.error());
    } else {
      profiles_up = true;
    }
    hub.on("GET", "/dev/profiles", [&profiles](const fakehub::Record& r) {
      auto q = r.target.find("mode=");
      if (q != std::string::npos) {
        std::string name = r.target.substr(q + 5);
        name = name.substr(0, name.find('&'));
        auto mode = fakehub::profiles_mode(name);
        if (!mode)
          return fakehub::Reply::json(400, {{"error",
                                             "mode: sessions, empty, "
                                             "non_json, hang or 500"}});
        profiles.set_mode(*mode);
      }
      return fakehub::Reply::json(200, {{"requests", profiles.requests()}});
    });
  }
  if (auto r = hub.start(); !r) {
    fmt::print(stderr, "fakehub: {}\n", r.error());
    return 1;
  }
  for (const auto& [id, key] : devices) hub.add_device(id, key);
  fmt::print("{}\n", hub.port());
  for (const auto& id : fresh) fmt::print("device {} {}\n", id, hub.add_new_device(id).seed);
  fmt::print("proxy {}\n", hub.proxy());
  std::fflush(stdout);
  fmt::print(stderr, "fakehub: {} (also {}), CA in {}, CONNECT relay on {}\n", hub.url(),
             hub.origin(), hub.ca_path(), hub.proxy());
  if (dev) {
    std::string demo = "(none: see above)";
    if (auto d = agent->demo())
      demo = fmt::format("{} (archive of {:.1f} MiB, sent at {:.1f} MiB/s)", d->version,
                         static_cast<double>(d->archive->size()) / (1 << 20),
                         static_cast<double>(fakehub::kDemoRate) / (1 << 20));
    fmt::print(stderr,
               "\nDevelopment hub ready. Start the agent (a dev build) against it with:\n"
               "  export KOR_TEST_CA='{ca}' KOR_TEST_RESOLVE='{pin}' KOR_TEST_PROXY='{proxy}'\n"
               "  and in settings.json: {{\"hub_origin\": \"{origin}\", "
               "\"feed_url\": \"{origin}/os/api/agent/feed\", \"enabled\": [\"demo\"]}}\n"
               "Act as the phone (approves the waiting pairing, PC approval or check-in):\n"
               "  curl -sk {url}/dev/approve\n"
               "Refuse a check-in: curl -sk '{url}/dev/refuse?reason=not_your_pc'\n"
               "Check-in mode:     curl -sk '{url}/dev/mode?m=auto'\n"
               "Demo module {demo} in the feed; publish its next version, or a broken one:\n"
               "  curl -sk {url}/dev/demo-update\n"
               "  curl -sk {url}/dev/demo-broken\n"
               "Want work Chrome (v=0 undoes it): the status then asks for Chrome and its\n"
               "enrolment, the hub hands out a token, and the {chrome} MiB installer is served\n"
               "through the relay at https://{dl}{pkg}\n"
               "  curl -sk '{url}/dev/chrome?v=1'\n"
               "Company PC look (wallpaper and lock message; south theme, or off):\n"
               "  curl -sk {url}/dev/look   ('{url}/dev/look?theme=south', '{url}/dev/look?on=0')\n"
               "Work window: the Team app at {base}/ (through the relay); the browser's\n"
               "profiles agent {profiles} on 127.0.0.1:44779, its mode (sessions, empty,\n"
               "non_json, hang, 500) and requests: curl -sk '{url}/dev/profiles?mode=empty'\n"
               "Control page:      {url}/dev/ (state: {url}/dev/state)\n\n",
               fmt::arg("ca", hub.ca_path()), fmt::arg("pin", hub.pin()),
               fmt::arg("origin", hub.origin()), fmt::arg("url", hub.url()), fmt::arg("demo", demo),
               fmt::arg("proxy", hub.proxy()), fmt::arg("chrome", fakehub::kDevChromeSize >> 20),
               fmt::arg("pkg", fakehub::kChromePackagePath),
               fmt::arg("dl", build::kChromeDownloadHost), fmt::arg("base", build::kHubBase),
               fmt::arg("profiles", profiles_up ? "runs" : "is not running"));
  }

  int sig = 0;
  sigwait(&set, &sig);
  profiles.stop();
  hub.stop();
  return 0;
}
