// Small fixtures shared by the tests that run modules.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

#include <nlohmann/json.hpp>

#include "modules/modules.h"

namespace testsupport {

// True once the process is gone or only a zombie waiting to be reaped.
inline bool ended(pid_t pid) {
  int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return true;
  std::string stat(buf, static_cast<size_t>(n));
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// A manifest for this platform of version "1" whose entry is run.sh in the version folder.
inline modules::Manifest manifest(const std::string& id) {
  modules::Manifest m;
  m.id = id;
  m.version = "1";
  m.os = "macos";
  m.arch = "aarch64";
  m.entry = "run.sh";
  m.url = "file:///nowhere.zip";
  m.sha256 = "00";
  m.sig = "AA==";
  return m;
}

// The manifest as the feed writes it: every key, null for an unset lazy_port and idle_secs, env
// as an object in its order.
inline nlohmann::ordered_json manifest_json(const modules::Manifest& m) {
  using Json = nlohmann::ordered_json;
  Json env = Json::object();
  for (const auto& [name, value] : m.env) env[name] = value;
  Json j = {{"id", m.id},
            {"version", m.version},
            {"os", m.os},
            {"arch", m.arch},
            {"entry", m.entry},
            {"url", m.url},
            {"sha256", m.sha256},
            {"sig", m.sig},
            {"args", m.args},
            {"env", env},
            {"needs", m.needs},
            {"size", m.size},
            {"lazy_port", nullptr},
            {"idle_secs", nullptr},
            {"busy_health", m.busy_health},
            {"library", m.library},
            {"identity_stdin", m.identity_stdin}};
  if (m.lazy_port) j["lazy_port"] = *m.lazy_port;
  if (m.idle_secs) j["idle_secs"] = *m.idle_secs;
  return j;
}

}  // namespace testsupport
