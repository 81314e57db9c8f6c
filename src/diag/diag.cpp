#include "diag/diag.h"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "info/info.h"
#include "logsafe/logsafe.h"
#include "platform/base/base.h"
#include "platform/build.h"
#include "settings/settings.h"

namespace diag {

namespace fs = std::filesystem;
using nlohmann::json;

std::optional<uint64_t> rss_of(std::string_view text) {
  std::string_view t = base::trim(text);
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty() || t.front() < '0' || t.front() > '9') return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

json snapshot(const std::optional<std::string>& identity, modules::Manager& manager) {
  const pid_t pid = ::getpid();
  json out = json::object();
  out["core_version"] = std::string(build::version());
  out["os"] = std::string(build::kModuleOs);
  out["arch"] = std::string(build::kModuleArch);
  out["core_pid"] = pid;
  std::optional<uint64_t> rss;
  if (auto ps = info::run("ps", {"-o", "rss=", "-p", std::to_string(pid)})) rss = rss_of(*ps);
  out["core_rss_kb"] = rss ? json(*rss) : json(nullptr);
  out["signed_in_as"] = identity ? json(*identity) : json(nullptr);
  json mods = json::array();
  for (const auto& m : manager.status())
    mods.push_back({{"id", m.id}, {"running", m.running}, {"version", m.version}});
  out["modules"] = std::move(mods);
  out["recent_errors"] = manager.errors();
  return logsafe::redact_json::walk(out);
}

std::string write_diag(const std::optional<std::string>& identity, modules::Manager& manager) {
  const fs::path dir = settings::data_dir() / "diagnostics";
  std::error_code ec;
  fs::create_directories(dir, ec);
  const fs::path file = dir / fmt::format("diag-{}.json", base::secs());
  const std::string text = snapshot(identity, manager).dump(2);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  return file.string();
}

}  // namespace diag
