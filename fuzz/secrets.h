// The secrets a log filter target registers before its text: up to four leading pieces of the
// input, each ended by the byte 0x1e. A piece's bytes outside a token's alphabet (letters,
// digits and "_-+/=.") are mapped onto it, so a seed's secret is listed as written; "redacted"
// itself is never listed, since every mask holds it.
#pragma once

#include <string>
#include <string_view>

#include "logsafe/logsafe.h"

namespace fuzz {

inline std::string token_of(std::string_view raw) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-+/=.";
  std::string out;
  for (char c : raw) {
    const bool in = kAlphabet.find(c) != std::string_view::npos;
    out.push_back(in ? c : kAlphabet[static_cast<unsigned char>(c) % kAlphabet.size()]);
  }
  return out;
}

// True when s lies inside the mask, so finding it in a filtered text says nothing.
inline bool in_mask(std::string_view s) {
  return std::string_view(logsafe::REDACTED).find(s) != std::string_view::npos;
}

// Registers the input's leading secrets and returns the rest of it.
inline std::string_view take_secrets(std::string_view input) {
  for (int i = 0; i < 4; ++i) {
    const size_t sep = input.find('\x1e');
    if (sep == std::string_view::npos) break;
    const std::string secret = token_of(input.substr(0, sep));
    if (!in_mask(secret)) logsafe::add_secret(secret);
    input.remove_prefix(sep + 1);
  }
  return input;
}

}  // namespace fuzz
