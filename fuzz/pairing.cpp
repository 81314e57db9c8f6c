// The pairing and code readers, each against its rule read on its own: the pair number, the
// hub's code and QR address check and the short code, the typed check-in code, the control-free
// text and the ISO time reader.
//
// Input: the whole text feeds every reader (the pair number reads it as JSON); for the address
// check its first three lines are the code, the URL and the origin.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <string>

#include "check.h"
#include "platform/url/url.h"
#include "signin/signin.h"

using nlohmann::json;

namespace {

bool alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::optional<std::string> host(std::string_view text) {
  auto u = url::parse(text);
  if (!u || u->host().empty()) return std::nullopt;
  std::string h = u->host();
  for (char& c : h) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return h;
}

void pair_number(std::string_view text) {
  const json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return;
  std::string want;
  if (j.is_number_unsigned() && j.get<uint64_t>() < 100) {
    want = std::to_string(j.get<uint64_t>());
  } else if (j.is_number_integer() && !j.is_number_unsigned() && j.get<int64_t>() >= 0 &&
             j.get<int64_t>() < 100) {
    want = std::to_string(j.get<int64_t>());
  } else if (j.is_string() && j.get_ref<const std::string&>().size() <= 2 &&
             std::all_of(j.get_ref<const std::string&>().begin(),
                         j.get_ref<const std::string&>().end(),
                         [](char c) { return c >= '0' && c <= '9'; })) {
    want = j.get<std::string>();
  }
  if (j.is_number_integer() && want.size() == 1) want = "0" + want;
  FUZZ_CHECK(signin::pair_number(j) == want);
}

void link(std::string_view text) {
  std::string_view lines[3];
  for (auto& line : lines) {
    size_t nl = text.find('\n');
    line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  const auto [code, address, origin] = lines;
  const bool code_ok =
      !code.empty() && code.size() <= 32 && std::all_of(code.begin(), code.end(), alnum);
  const bool want = code_ok && host(address) == host(origin) && address.size() >= 8 &&
                    address.substr(0, 8) == "https://";
  FUZZ_CHECK(signin::hub_link_ok(code, address, origin) == want);
  if (!code_ok) return;
  // The short code of an accepted code: its first six characters in upper case.
  std::string short_code(code.substr(0, 6));
  for (char& c : short_code) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  FUZZ_CHECK(signin::short_of(code) == short_code);
}

void typed(std::string_view text) {
  std::string_view t = text;
  const std::string_view ws = " \t\r\n\f\v";
  while (!t.empty() && ws.find(t.front()) != std::string_view::npos) t.remove_prefix(1);
  while (!t.empty() && ws.find(t.back()) != std::string_view::npos) t.remove_suffix(1);
  const bool ok = !t.empty() && t.size() <= 12 && std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  }) && std::count(t.begin(), t.end(), '-') <= 1;
  FUZZ_CHECK(signin::typed_code(text) == (ok ? std::string(t) : std::string()));
}

void clean(std::string_view text) {
  if (!fuzz::valid_utf8(text)) return;
  const size_t n = text.size() % 70;
  const std::string out = signin::clean_text(text, n);
  FUZZ_CHECK(fuzz::valid_utf8(out));
  // What is left is the text's characters in order, without C0, DEL and C1, at most n of them.
  std::string want;
  size_t kept = 0;
  for (size_t i = 0; i < text.size() && kept < n;) {
    const auto b = static_cast<unsigned char>(text[i]);
    const size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    const bool control =
        b < 0x20 || b == 0x7f || (b == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f);
    if (!control) {
      want.append(text.substr(i, len));
      ++kept;
    }
    i += len;
  }
  FUZZ_CHECK(out == want);
}

void iso(std::string_view text) {
  const auto t = signin::parse_iso(text);
  if (!t) return;
  // Years 1 to 9999 are written back as they are read.
  if (*t < -62'135'596'800 || *t >= 253'402'300'800) return;
  const std::string written = signin::iso_at(*t);
  FUZZ_CHECK(signin::parse_iso(written) == t);
  if (text.size() == 20 && text[10] == 'T' && text[19] == 'Z' && text.substr(17, 2) != "60")
    FUZZ_CHECK(written == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  pair_number(text);
  link(text);
  typed(text);
  clean(text);
  iso(text);
  return 0;
}
