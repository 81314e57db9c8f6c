// The secure store's part marker: a text is a marker exactly when it is "kor-chunks:" followed
// by an unsigned 64-bit decimal number (an optional "+", then digits only, no overflow), and the
// count is that number. Checked against a reading of the rule of its own. Also a text stored in
// the file store, chunked when long, reads back whole, in as many parts as its characters need.
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "check.h"
#include "scratch.h"
#include "store/store.h"

namespace {

std::optional<uint64_t> by_the_rule(std::string_view text) {
  const std::string_view prefix = "kor-chunks:";
  if (text.size() < 12 || text.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view rest = text.substr(prefix.size());
  if (rest[0] == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  unsigned __int128 n = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
    if (n > UINT64_MAX) return std::nullopt;
  }
  return static_cast<uint64_t>(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  FUZZ_CHECK(store::marker_count(text) == by_the_rule(text));
  // The same body behind the prefix: the fuzzer rarely writes the prefix itself.
  const std::string marked = "kor-chunks:" + std::string(text);
  FUZZ_CHECK(store::marker_count(marked) == by_the_rule(marked));

  // A value that reads as a marker cannot be stored as itself: the rule reads it as parts.
  if (!fuzz::valid_utf8(text) || by_the_rule(text)) return 0;
  static const std::string prefix = (fuzz::scratch() / "item").string();
  setenv("KOR_STORE_FILE", prefix.c_str(), 1);
  FUZZ_CHECK(store::put("fuzz", text).has_value());
  FUZZ_CHECK(store::get("fuzz") == std::optional<std::string>(text));
  size_t chars = 0;
  for (char c : text) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  const size_t parts =
      chars > store::kPartChars ? (chars + store::kPartChars - 1) / store::kPartChars : 0;
  for (size_t i = 0; i < parts + 1; ++i) {
    const bool there = std::filesystem::exists(prefix + ".fuzz#" + std::to_string(i));
    FUZZ_CHECK(there == (i < parts));
  }
  store::del("fuzz");
  FUZZ_CHECK(!store::get("fuzz").has_value());
  FUZZ_CHECK(!std::filesystem::exists(prefix + ".fuzz#0"));
  return 0;
}
