// A fresh folder under /tmp for one test, removed with everything in it when the test ends.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <system_error>

namespace testsupport {

struct TempDir {
  std::filesystem::path path;  // canonical, so it compares equal to paths the code resolves

  TempDir() {
    char tmpl[] = "/tmp/kor-test-XXXXXX";
    const char* made = mkdtemp(tmpl);
    if (!made) {
      ADD_FAILURE() << "no temporary folder";
      return;
    }
    path = std::filesystem::canonical(made);
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

}  // namespace testsupport
