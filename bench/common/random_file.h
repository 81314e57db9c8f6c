// Incompressible test data for the benches that move files.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include <fmt/format.h>

namespace benchsupport {

// Writes size bytes from gen into a new file at p (its folders made first); false, with a line
// on standard error, when the file cannot be written.
inline bool write_random(const std::filesystem::path& p, uint64_t size, std::mt19937_64& gen) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  std::vector<uint64_t> buf(1 << 17);  // 1 MiB
  for (uint64_t left = size; left > 0;) {
    const uint64_t n = std::min<uint64_t>(left, buf.size() * 8);
    for (size_t i = 0; i < (n + 7) / 8; ++i) buf[i] = gen();
    out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
  out.close();
  if (!out) {
    fmt::print(stderr, "{}: write failed\n", p.string());
    return false;
  }
  return true;
}

}  // namespace benchsupport
