// Whole files for tests: read one into a string, write one (its folders made first).
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace testsupport {

// The file's bytes; empty when it cannot be read.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

// Writes data over the file, making its folders; with a mode, the file gets exactly that mode.
inline void spit(const std::filesystem::path& p, std::string_view data,
                 std::optional<std::filesystem::perms> mode = std::nullopt) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(data.data(), data.size());
  if (mode) std::filesystem::permissions(p, *mode);
}

}  // namespace testsupport
