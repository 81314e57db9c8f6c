// The log filter: no registered secret survives it, the text around what it masks is kept in
// order, no key-like blob is left, and a text without ASCII letters and digits passes unchanged
// unless a listed secret occurs in it (a secret may be all punctuation; the list lives for the
// whole run, so one an earlier input listed counts too).
//
// Input: up to four secrets, then the text, separated by the byte 0x1e (see secrets.h).
#include <string>
#include <vector>

#include "check.h"
#include "logsafe/logsafe.h"
#include "secrets.h"

namespace {

bool blob_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=' || c == '_' || c == '-';
}

bool alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The pieces of out between masks appear in the text in the same order, without overlap.
bool built_from(std::string_view out, std::string_view text) {
  const std::string_view mask = logsafe::REDACTED;
  size_t from = 0;
  while (true) {
    size_t m = out.find(mask);
    std::string_view piece = out.substr(0, m);
    size_t at = text.find(piece, from);
    if (at == std::string_view::npos) return false;
    from = at + piece.size();
    if (m == std::string_view::npos) return true;
    out.remove_prefix(m + mask.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::take_secrets(fuzz::text_of(data, size));
  const std::string out = logsafe::redact(text);

  for (const std::string& s : logsafe::SECRETS.list()) {
    if (fuzz::in_mask(s)) continue;
    FUZZ_CHECK(out.find(s) == std::string::npos);
  }
  FUZZ_CHECK(built_from(out, text));

  // Every run of blob characters left, and each of its "/" pieces, is not key-like.
  for (size_t i = 0; i < out.size();) {
    if (!blob_char(out[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < out.size() && blob_char(out[end])) ++end;
    std::string_view run(out.data() + i, end - i);
    for (size_t p = 0; p <= run.size();) {
      size_t slash = run.find('/', p);
      if (slash == std::string_view::npos) slash = run.size();
      FUZZ_CHECK(!logsafe::blob_like(run.substr(p, slash - p)));
      p = slash + 1;
    }
    i = end;
  }

  bool words = false;
  for (char c : text) words = words || alnum(c);
  for (const std::string& s : logsafe::SECRETS.list())
    words = words || text.find(s) != std::string_view::npos;
  if (!words) FUZZ_CHECK(out == text);
  return 0;
}
