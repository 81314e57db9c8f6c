// The company-setup undo journal's reader: every field it gives passes its rule, what it gives
// is written and read back unchanged, Windows line ends read the same, and the journal file
// itself reads as its text does, or is refused when it is no text.
#include <stdlib.h>

#include <fstream>
#include <string>

#include "check.h"
#include "scratch.h"
#include "undo/undo.h"

namespace {

std::string with_crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  const undo::State s = undo::parse(text);
  FUZZ_CHECK(s.orig_name.empty() || undo::valid_local_host_name(s.orig_name));
  FUZZ_CHECK(s.orig_computer.empty() || undo::valid_computer_name(s.orig_computer));
  FUZZ_CHECK(s.it_account.size() <= 20);
  FUZZ_CHECK(undo::parse(undo::format(s)) == s);
  FUZZ_CHECK(undo::parse(with_crlf(text)) == s);

  static const bool rooted = [] {
    setenv("KOR_TEST_ROOT", fuzz::scratch().c_str(), 1);
    return true;
  }();
  FUZZ_CHECK(rooted);
  std::filesystem::create_directories(undo::state_dir());
  std::ofstream(undo::file(), std::ios::binary | std::ios::trunc).write(text.data(), text.size());
  const auto loaded = undo::load();
  const bool is_text =
      size <= 64 * 1024 && text.find('\0') == std::string_view::npos && fuzz::valid_utf8(text);
  FUZZ_CHECK(loaded.has_value() == is_text);
  if (loaded) FUZZ_CHECK(*loaded == s);
  if (is_text) {
    FUZZ_CHECK(undo::save(s));
    FUZZ_CHECK(undo::load() == Result<undo::State>(s));
  }
  return 0;
}
