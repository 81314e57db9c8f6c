// A private scratch folder for targets that write files, removed when the process exits. It lies
// in /dev/shm when there is one, so the writes' flushes cost little.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "check.h"

namespace fuzz {

inline const std::filesystem::path& scratch() {
  static const std::filesystem::path dir = [] {
    std::error_code ec;
    std::string tmpl = std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : "/tmp";
    tmpl += "/kor-fuzz-XXXXXX";
    const char* made = mkdtemp(tmpl.data());
    FUZZ_CHECK(made != nullptr);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(scratch(), ignored);
    });
    return std::filesystem::path(made);
  }();
  return dir;
}

}  // namespace fuzz
