// The hub's pcLook object read into a look, against its rules: a look only with a valid PC name
// and a 64-digit hash (kept in lower case), the five set tokens always there, every token name of
// at most 24 of A-Z and '_', every value and the lock message free of control characters and cut
// to its length, and the wallpaper key a pure function of the look.
//
// Input: the pcLook JSON text; when it does not parse, the bytes as the person's name of a fixed
// look.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "check.h"
#include "info/info.h"
#include "pclook/pclook.h"

namespace {

bool no_controls(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return false;
    if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return false;
  }
  return true;
}

void check(const pclook::Look& l) {
  FUZZ_CHECK(info::valid_pc_name(l.name));
  FUZZ_CHECK(l.sha256.size() == 64 &&
             l.sha256.find_first_not_of("0123456789abcdef") == std::string::npos);
  FUZZ_CHECK(l.lock_message.empty() || pclook::valid_lock_message(l.lock_message));
  for (const char* k : {"PC_NAME", "OFFICE", "ASSIGNED_TO", "SUPPORT", "OFFICE_THEME"})
    FUZZ_CHECK(l.tokens.contains(k));
  FUZZ_CHECK(l.tokens.at("PC_NAME") == l.name);
  FUZZ_CHECK(fuzz::code_points(l.tokens.at("OFFICE")) <= 24);
  FUZZ_CHECK(fuzz::code_points(l.tokens.at("SUPPORT")) <= 40);
  FUZZ_CHECK(fuzz::code_points(l.tokens.at("ASSIGNED_TO")) <= 34);
  const std::string& who = l.tokens.at("ASSIGNED_TO");
  FUZZ_CHECK(who.empty() || who.starts_with("Assigned to "));
  const std::string& theme = l.tokens.at("OFFICE_THEME");
  FUZZ_CHECK(!theme.empty() && fuzz::code_points(theme) <= 24 &&
             theme.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") == std::string::npos);
  for (const auto& [k, v] : l.tokens) {
    FUZZ_CHECK(k.size() <= 24 &&
               k.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_") == std::string::npos);
    FUZZ_CHECK(fuzz::valid_utf8(v) && no_controls(v) && fuzz::code_points(v) <= 80);
  }
  const std::string key = pclook::wallpaper_key(l);
  FUZZ_CHECK(key.size() == 64 && key == pclook::wallpaper_key(pclook::Look(l)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_discarded()) {
    if (auto l = pclook::parse(j, "Ana Lima")) check(*l);
    return 0;
  }
  const nlohmann::json fixed = {
      {"name", "MAC-042"},
      {"wallpaper", {{"url", "https://x/"}, {"sha256", std::string(64, 'A')}}}};
  auto l = pclook::parse(fixed, text);
  FUZZ_CHECK(l.has_value());
  check(*l);
  return 0;
}
