// The screen-lock library as tests see it: locking writes the file named by
// KOR_ONEDOOR_LOCK_MARKER.
#include <cstdio>
#include <cstdlib>

extern "C" void SACLockScreenImmediate() {
  const char* path = std::getenv("KOR_ONEDOOR_LOCK_MARKER");
  if (!path) return;
  std::FILE* f = std::fopen(path, "w");
  if (f) std::fclose(f);
}
