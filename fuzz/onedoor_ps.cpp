// The process-list readers: any bytes give lists without throwing; every pid is usable (2 to
// 2^31-1); a listing's verdict is the verdicts of its lines in order; a work Chrome line names the
// folder and more folders never select fewer lines.
#include <algorithm>
#include <string>
#include <vector>

#include "check.h"
#include "onedoor/onedoor.h"
#include "platform/base/base.h"

namespace {

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (true) {
    size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) return out;
    text.remove_prefix(nl + 1);
  }
}

bool usable(const std::vector<pid_t>& pids) {
  return std::all_of(pids.begin(), pids.end(), [](pid_t p) { return p >= 2; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::text_of(data, size);
  // The first line names a folder, the rest is the listing.
  size_t nl = text.find('\n');
  const std::string folder(text.substr(0, std::min(nl, size_t{64})));
  const std::string_view listing = nl == std::string_view::npos ? "" : text.substr(nl + 1);
  const std::vector<std::string> one = {folder};
  const std::vector<std::string> two = {"/users/a/work-chrome", folder};

  const auto orbita = onedoor::orbita_pids(listing, onedoor::kOrbitaMarker);
  const auto chrome = onedoor::work_chrome_pids(listing, one);
  const auto chrome_two = onedoor::work_chrome_pids(listing, two);
  FUZZ_CHECK(usable(orbita) && usable(chrome) && usable(chrome_two));
  FUZZ_CHECK(chrome.size() <= chrome_two.size());

  std::vector<pid_t> orbita_lines, chrome_lines;
  const std::string flag = "--user-data-dir=" + base::ascii_lower(folder);
  for (std::string_view line : lines_of(listing)) {
    auto o = onedoor::orbita_pids(line, onedoor::kOrbitaMarker);
    auto c = onedoor::work_chrome_pids(line, one);
    FUZZ_CHECK(o.size() <= 1 && c.size() <= 1);
    if (!c.empty()) FUZZ_CHECK(base::ascii_lower(line).find(flag) != std::string::npos);
    orbita_lines.insert(orbita_lines.end(), o.begin(), o.end());
    chrome_lines.insert(chrome_lines.end(), c.begin(), c.end());
  }
  FUZZ_CHECK(orbita_lines == orbita);
  FUZZ_CHECK(chrome_lines == chrome);
  return 0;
}
