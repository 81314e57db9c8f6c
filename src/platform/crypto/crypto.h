// Cryptographic primitives of the agent: Ed25519, SHA-256, base64 and the system random source.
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

}  // namespace crypto
