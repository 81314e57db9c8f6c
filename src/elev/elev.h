// The root side of the one-prompt elevation.
#pragma once

#include <string>

namespace elev {

// The --elevated role: performs one named step with the payload file's argument and returns
// its exit code (0 done, 1 failed, 2 refused with nothing changed).
int run_helper(const std::string& step, const std::string& payload_file);

}  // namespace elev
