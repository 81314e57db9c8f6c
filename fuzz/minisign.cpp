// minisign's file readers: a signature or key file they accept, written out again in the
// tool's own layout, reads back as the same values; a check against a fixed key never passes
// for a signature made by no one.
#include <string>

#include "check.h"
#include "platform/crypto/crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  if (auto sig = crypto::minisign_sig(text)) {
    crypto::Bytes raw = {'E', static_cast<uint8_t>(sig->prehashed ? 'D' : 'd')};
    raw.insert(raw.end(), sig->id.begin(), sig->id.end());
    raw.insert(raw.end(), sig->sig.begin(), sig->sig.end());
    std::string file = "untrusted comment: again\n" + crypto::b64_encode(raw) +
                       "\ntrusted comment: " + sig->trusted_comment + "\n" +
                       crypto::b64_encode(sig->global) + "\n";
    auto again = crypto::minisign_sig(file);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->prehashed == sig->prehashed && again->id == sig->id &&
               again->sig == sig->sig && again->trusted_comment == sig->trusted_comment &&
               again->global == sig->global);
    crypto::MinisignKey key{sig->id, {}};
    key.key[0] = 1;
    FUZZ_CHECK(!crypto::minisign_verify(key, *sig, crypto::Digest512{}));
  }
  if (auto key = crypto::minisign_key(text)) {
    crypto::Bytes raw = {'E', 'd'};
    raw.insert(raw.end(), key->id.begin(), key->id.end());
    raw.insert(raw.end(), key->key.begin(), key->key.end());
    auto again = crypto::minisign_key("untrusted comment: again\n" + crypto::b64_encode(raw));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->id == key->id && again->key == key->key);
    FUZZ_CHECK(crypto::key_id_text(key->id).size() == 16);
  }
  return 0;
}
