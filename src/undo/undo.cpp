#include "undo/undo.h"

#include <cstdio>

namespace undo {

int run() {
  // Nothing of the company setup can be undone by this build yet; report failure, not success.
  std::fprintf(stderr, "undo: undoing the company setup is not available in this build\n");
  return 1;
}

}  // namespace undo
