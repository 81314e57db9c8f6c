// A stand-in for the login framework in tests: SACLockScreenImmediate appends "locked" to the
// file "locked" in KOR_TEST_ROOT. Built bare (KOR_LOGIN_BARE) it exports something else only.
#include <cstdio>
#include <cstdlib>
#include <string>

#ifndef KOR_LOGIN_BARE
extern "C" __attribute__((visibility("default"))) void SACLockScreenImmediate() {
  const char* root = std::getenv("KOR_TEST_ROOT");
  if (!root) return;
  std::string path = std::string(root) + "/locked";
  if (FILE* f = std::fopen(path.c_str(), "a")) {
    std::fputs("locked\n", f);
    std::fclose(f);
  }
}
#else
extern "C" __attribute__((visibility("default"))) int SACSomethingElse() {
  return 0;
}
#endif
