#include "work/work.h"

namespace work {

std::function<void(const std::string& reason, const std::string& note)> ON_GATE;
std::function<void()> ON_LOGIN;
std::function<void(const std::string& url)> TO_BROWSER;

}  // namespace work
