// minisign's public-key and signature files, and the check of its signatures.
#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "platform/crypto/crypto.h"

namespace crypto {
namespace {

// Both prefixes end in a space, and lines_of does not trim spaces, so a comment line without that
// space is refused.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
// minisign's own bound on a comment line.
constexpr size_t kMaxLine = 8192;

// The lines of a file: "\n" ends a line, "\r"s at a line's end are dropped (as minisign does),
// and a final newline adds no empty line. Nothing when the file holds a NUL byte or a line is too
// long.
std::optional<std::vector<std::string_view>> lines_of(std::string_view file) {
  // The views point into the caller's text and are valid only as long as it is. An empty file
  // gives an empty list, not nullopt, so callers report a wrong number of lines.
  std::vector<std::string_view> out;
  while (!file.empty()) {
    size_t nl = file.find('\n');
    // Without a newline nl is npos and substr takes all that remains, which is how an unterminated
    // last line is read.
    std::string_view line = file.substr(0, nl);
    while (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > kMaxLine || line.find('\0') != std::string_view::npos) return std::nullopt;
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    file.remove_prefix(nl + 1);
  }
  return out;
}

// Does no bounds check: from must hold at least at + N bytes, so callers compare the decoded size
// first.
template <size_t N>
void take(std::array<uint8_t, N>& to, const Bytes& from, size_t at) {
  std::copy_n(from.begin() + static_cast<ptrdiff_t>(at), N, to.begin());
}

}  // namespace

std::string key_id_text(const KeyId& id) {
  std::string out;
  // Testing before the decrement lets the unsigned index run from 7 down to 0 without wrapping;
  // the last byte is printed first.
  for (size_t i = id.size(); i-- > 0;) out += fmt::format("{:02X}", id[i]);
  return out;
}

Result<MinisignKey> minisign_key(std::string_view file) {
  auto bad = [](std::string_view what) {
    return fail(fmt::format("not a minisign public key file ({})", what));
  };
  auto lines = lines_of(file);
  if (!lines) return bad("a NUL byte or an overlong line");
  if (lines->size() != 2) return bad("not two lines");
  if (!(*lines)[0].starts_with(kUntrusted)) return bad("no untrusted comment line");
  auto raw = b64_decode((*lines)[1]);
  if (!raw) return bad(raw.error());
  // Two bytes of algorithm, eight of key id and 32 of key. The exact size must be settled before
  // the indexing and the takes at offsets 2 and 10.
  if (raw->size() != 2 + 8 + 32) return bad("the key is not 42 bytes");
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return bad("the key is not an Ed25519 key");
  MinisignKey k;
  take(k.id, *raw, 2);
  take(k.key, *raw, 10);
  return k;
}

Result<MinisignSig> minisign_sig(std::string_view file) {
  auto bad = [](std::string_view what) {
    return fail(fmt::format("not a minisign signature file ({})", what));
  };
  auto lines = lines_of(file);
  if (!lines) return bad("a NUL byte or an overlong line");
  if (lines->size() != 4) return bad("not four lines");
  const auto& l = *lines;
  if (!l[0].starts_with(kUntrusted)) return bad("no untrusted comment line");
  if (!l[2].starts_with(kTrusted)) return bad("no trusted comment line");
  auto raw = b64_decode(l[1]);
  if (!raw) return bad(fmt::format("signature line: {}", raw.error()));
  // The same layout as the key file's, with a 64-byte signature in place of the key.
  if (raw->size() != 2 + 8 + 64) return bad("the signature line is not 74 bytes");
  auto global = b64_decode(l[3]);
  if (!global) return bad(fmt::format("global signature line: {}", global.error()));
  if (global->size() != 64) return bad("the global signature is not 64 bytes");
  MinisignSig s;
  if ((*raw)[0] == 'E' && (*raw)[1] == 'D')
    s.prehashed = true;
  else if ((*raw)[0] == 'E' && (*raw)[1] == 'd')
    s.prehashed = false;
  else
    return fail("unknown signature algorithm");
  take(s.id, *raw, 2);
  take(s.sig, *raw, 10);
  // The text is kept exactly, tabs included, because the global signature is computed over these
  // bytes.
  s.trusted_comment = std::string(l[2].substr(kTrusted.size()));
  take(s.global, *global, 0);
  return s;
}

Result<void> minisign_verify(const MinisignKey& key, const MinisignSig& sig,
                             const Digest512& file_hash) {
  // Comes first because a legacy signature covers the file itself, and only the file's hash is at
  // hand here.
  if (!sig.prehashed)
    return fail(
        "legacy signature algorithm `Ed` refused: only prehashed `ED` signatures are accepted");
  // Comparing ids first lets a wrong key be named as such instead of appearing as a damaged file.
  if (sig.id != key.id)
    return fail(fmt::format("made with key {} but the key is {}", key_id_text(sig.id),
                            key_id_text(key.id)));
  if (!ed25519_verify(key.key, file_hash, sig.sig))
    return fail("signature does not match the file");
  // Rebuilds what the global signature covers: for "my comment", 64 + 10 = 74 bytes. Including the
  // file signature ties the comment to it, so a comment taken from another signature file fails.
  Bytes signed_comment(sig.sig.begin(), sig.sig.end());
  auto comment = bytes_of(sig.trusted_comment);
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (!ed25519_verify(key.key, signed_comment, sig.global))
    return fail("trusted comment does not match its signature");
  return {};
}

}  // namespace crypto
