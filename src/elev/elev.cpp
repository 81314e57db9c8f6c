#include "elev/elev.h"

#include <cstdio>

namespace elev {

int run_helper(const std::string& step, const std::string& /*payload_file*/) {
  // No root step is accepted by this build yet: every request is refused and nothing changes.
  std::fprintf(stderr, "elevated: step %s refused: not available in this build\n", step.c_str());
  return 2;
}

}  // namespace elev
