/*
 * Decides from a hub status reply whether Chrome is wanted, by finding the one list that counts
 * and looking for a matching entry, and holds the two process-wide flags.
 */
#include "chrome/chrome.h"

#include <string>

namespace chrome {

std::atomic<bool> CHROME_WANTED{false};
std::atomic<bool> CHROME_BUSY{false};

namespace {

bool chrome_id(const nlohmann::json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s == "workchrome" || s == "chrome" || s == "work_chrome";
}

}  // namespace

bool chrome_named(const nlohmann::json& status) {
  if (!status.is_object()) return false;
  auto mods = status.find("modules");
  if (mods == status.end()) return false;
  const nlohmann::json* list = nullptr;
  // For an object only an array under "want" counts, so {"want":"chrome"} leaves the list null and
  // the answer false.
  if (mods->is_object()) {
    auto want = mods->find("want");
    if (want != mods->end() && want->is_array()) list = &*want;
  } else if (mods->is_array()) {
    list = &*mods;
  }
  if (!list) return false;
  for (const auto& e : *list) {
    if (chrome_id(e)) return true;
    if (e.is_object()) {
      auto id = e.find("id");
      if (id != e.end() && chrome_id(*id)) return true;
    }
  }
  return false;
}

}  // namespace chrome
