// The build's version, alone in its object file: an executable that brings its own definition
// (a test agent of another version) never pulls this one from the library.
#include "platform/build.h"

#ifndef KOR_VERSION
#error "KOR_VERSION must name the build's version"
#endif

namespace build {

std::string_view version() {
  return KOR_VERSION;
}

}  // namespace build
