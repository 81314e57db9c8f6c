// The root side's batch reader: every step it runs is a batch step with a trimmed argument in
// which 0x1F became a line feed, at most seven run, and each bit of the result names the line
// that failed, as a plain reading of the lines says. The osascript answer reader never turns a
// text into a negative exit status.
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "check.h"
#include "elev/elev.h"

namespace {

constexpr std::array<std::string_view, 7> kSteps = {"rename",       "lockmsg",  "install-machine",
                                                    "it-admin",     "pw-reset", "chrome-install",
                                                    "chrome-enroll"};

bool space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string trimmed(std::string s) {
  while (!s.empty() && space(s.back())) s.pop_back();
  size_t i = 0;
  while (i < s.size() && space(s[i])) ++i;
  return s.substr(i);
}

// A step's made-up outcome, fixed by its argument.
int outcome(const std::string& arg) {
  return arg.size() % 3 == 0 ? 0 : static_cast<int>(arg.size() % 7);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::text_of(data, size);

  std::vector<std::pair<std::string, std::string>> ran;
  const int result = elev::run_batch(text, [&](const std::string& step, const std::string& arg) {
    ran.emplace_back(step, arg);
    return outcome(arg);
  });

  // The same batch read line by line, character by character.
  std::vector<std::string> lines;
  std::string cur;
  for (char c : text) {
    if (c != '\n') {
      cur += c;
      continue;
    }
    lines.push_back(cur);
    cur.clear();
  }
  lines.push_back(cur);
  std::vector<std::string> steps;
  for (auto& l : lines) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (!l.empty()) steps.push_back(l);
  }
  std::vector<std::pair<std::string, std::string>> want;
  int expect = steps.empty() || steps.size() > 7 ? 128 : 0;
  for (size_t i = 0; i < steps.size() && i < 7; ++i) {
    const std::string& l = steps[i];
    size_t tab = l.find('\t');
    bool known = false;
    if (tab != std::string::npos)
      for (auto s : kSteps) known = known || (tab == s.size() && l.compare(0, tab, s) == 0);
    if (!known) {
      expect |= 128;
      continue;
    }
    std::string arg = l.substr(tab + 1);
    for (char& c : arg)
      if (c == '\x1f') c = '\n';
    arg = trimmed(arg);
    want.emplace_back(l.substr(0, tab), arg);
    if (outcome(arg) != 0) expect |= 1 << i;
  }
  FUZZ_CHECK(ran.size() <= 7);
  FUZZ_CHECK(ran == want);
  FUZZ_CHECK(result == expect);
  FUZZ_CHECK(result >= 0 && result <= 255);
  for (const auto& [step, arg] : ran) FUZZ_CHECK(arg.find('\x1f') == std::string::npos);

  auto answer = elev::read_answer(text);
  FUZZ_CHECK(!answer || *answer >= 0);
  FUZZ_CHECK(answer || answer.error() == "cancelled" || answer.error() == "elevation failed");
  return 0;
}
