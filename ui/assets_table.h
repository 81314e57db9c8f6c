// The generated table behind assets.h; only assets.cpp and the generated source use it.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace assets::table {

struct Entry {
  std::string_view path;
  std::string_view mime;
  const unsigned char* data;
  std::size_t size;
};

// Sorted by path.
std::span<const Entry> entries();
std::string_view csp();

}  // namespace assets::table
