// Cryptographic primitives of the agent: Ed25519, SHA-256, BLAKE2b-512, base64, the system random
// source and the checks of minisign signatures.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/base.h"

namespace crypto {

using Bytes = std::vector<uint8_t>;
using Seed = std::array<uint8_t, 32>;
using PublicKey = std::array<uint8_t, 32>;
using Signature = std::array<uint8_t, 64>;
using Digest = std::array<uint8_t, 32>;

inline std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Public key of the Ed25519 key pair made from a 32-byte seed (RFC 8032).
Result<PublicKey> ed25519_public(const Seed& seed);
// Pure Ed25519 signature of msg with the key made from seed. Key material copied internally is
// wiped before returning.
Result<Signature> ed25519_sign(const Seed& seed, std::span<const uint8_t> msg);
// True only when sig is a valid Ed25519 signature of msg under pub.
bool ed25519_verify(const PublicKey& pub, std::span<const uint8_t> msg,
                    std::span<const uint8_t> sig);

// SHA-256 of data in one call.
Digest sha256(std::span<const uint8_t> data);
// Streaming SHA-256: update any number of times, then finish once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const uint8_t> data);
  Digest finish();

 private:
  struct Impl;
  Impl* impl_;
};

using Digest512 = std::array<uint8_t, 64>;
// Streaming BLAKE2b-512 (unkeyed, 64-byte output), the hash minisign's prehashed signatures sign.
class Blake2b512 {
 public:
  Blake2b512();
  ~Blake2b512();
  Blake2b512(const Blake2b512&) = delete;
  Blake2b512& operator=(const Blake2b512&) = delete;
  void update(std::span<const uint8_t> data);
  // The digest; the object starts a fresh message afterwards.
  Digest512 finish();

 private:
  struct Impl;
  Impl* impl_;
};

// Lower-case hexadecimal text of bytes.
std::string hex(std::span<const uint8_t> data);

// Base64 with the standard alphabet and '=' padding.
std::string b64_encode(std::span<const uint8_t> data);
// Decodes canonical padded base64 only: a wrong length, a character outside the alphabet,
// misplaced padding or non-zero trailing bits are refused.
Result<Bytes> b64_decode(std::string_view text);

// Fills out with bytes from the operating system's random source; a failure is fatal.
void random_bytes(std::span<uint8_t> out);

// Overwrites memory in a way the compiler cannot drop.
void wipe(std::span<uint8_t> data);

// minisign's files. A key id is 8 bytes, shown as minisign shows it: the 16 upper-case hex digits
// of the bytes read as a little-endian number.
using KeyId = std::array<uint8_t, 8>;
std::string key_id_text(const KeyId& id);

// A public-key file: "untrusted comment: ..." then the base64 of "Ed", the key id and the key.
struct MinisignKey {
  KeyId id{};
  PublicKey key{};
};
// Reads the text of a public-key file (lines end in "\n" or "\r\n"; a last newline is optional).
// Texts: "not a minisign public key file (...)" with what is wrong.
Result<MinisignKey> minisign_key(std::string_view file);

// A signature file: "untrusted comment: ...", the base64 of the algorithm ("ED": the signature is
// of the file's BLAKE2b-512; "Ed": legacy, of the file itself), the key id and the signature; then
// "trusted comment: <text>" and the base64 of the global signature over the signature's 64 bytes
// followed by the trusted comment's text.
struct MinisignSig {
  bool prehashed = false;  // "ED"
  KeyId id{};
  Signature sig{};
  std::string trusted_comment;
  Signature global{};
};
// Reads the text of a signature file. Both algorithms are read (verify refuses the legacy one);
// any other fails. Texts: "not a minisign signature file (...)", "unknown signature algorithm".
Result<MinisignSig> minisign_sig(std::string_view file);

// Checks a signature of a file whose BLAKE2b-512 is file_hash against key, in this order:
// "legacy signature algorithm `Ed` refused: only prehashed `ED` signatures are accepted",
// "made with key <id> but the key is <id>", "signature does not match the file",
// "trusted comment does not match its signature".
Result<void> minisign_verify(const MinisignKey& key, const MinisignSig& sig,
                             const Digest512& file_hash);

}  // namespace crypto
