/*
 * Wraps OpenSSL's libcrypto for Ed25519 and the two hashes, and adds its own hex and base64 codecs
 * and a reader of the kernel's random source. Key derivation and signing report failure as a
 * Result, verification folds it into false, and a failing hash or random source goes to
 * base::fatal. Each streaming hash owns one digest context, set up by the constructor and again by
 * finish, so the same object can take message after message. The functions share no state of their
 * own except OpenSSL's error queue, which ssl_error and ed25519_verify empty so that no stale
 * entry reaches a later message.
 */
#include "platform/crypto/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace crypto {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The oldest queued OpenSSL error as text; the queue is emptied so later calls start clean.
std::string ssl_error(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  // A code of 0 means that the queue was empty, so the text ends at "failed" with no reason
  // attached.
  if (code == 0) return fmt::format("{} failed", what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return fmt::format("{} failed: {}", what, buf);
}

// OpenSSL refuses a null pointer in a few places even with a zero length.
const uint8_t* data_or_empty(std::span<const uint8_t> s) {
  // The byte is static so that its address outlives the call; it goes with a length of 0, so its
  // value never matters.
  static const uint8_t kEmpty = 0;
  return s.empty() ? &kEmpty : s.data();
}

Result<Pkey> private_key(const Seed& seed) {
  // OpenSSL copies the seed into its own key object and clears that copy when the key is freed.
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return fail(ssl_error("ed25519 key"));
  return key;
}

}  // namespace

Result<PublicKey> ed25519_public(const Seed& seed) {
  auto key = private_key(seed);
  if (!key) return fail(key.error());
  PublicKey pub{};
  size_t len = pub.size();
  // len goes in as the room in pub and comes back as the number of bytes written, so both the
  // status and the count are checked before pub is used.
  if (EVP_PKEY_get_raw_public_key(key->get(), pub.data(), &len) != 1 || len != pub.size())
    return fail(ssl_error("ed25519 public key"));
  return pub;
}

Result<Signature> ed25519_sign(const Seed& seed, std::span<const uint8_t> msg) {
  auto key = private_key(seed);
  if (!key) return fail(key.error());
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) return fail(ssl_error("ed25519 context"));
  // Pure Ed25519 hashes internally: no digest is named.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1)
    return fail(ssl_error("ed25519 sign init"));
  Signature sig{};
  size_t len = sig.size();
  // Ed25519 takes the whole message in this single call; OpenSSL has no streaming update for it,
  // so msg must be entirely in memory.
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, data_or_empty(msg), msg.size()) != 1 ||
      len != sig.size())
    return fail(ssl_error("ed25519 sign"));
  return sig;
}

bool ed25519_verify(const PublicKey& pub, std::span<const uint8_t> msg,
                    std::span<const uint8_t> sig) {
  // The span may have any length, while a signature has exactly 64 bytes: 63 or 65 end here,
  // before OpenSSL is asked.
  if (sig.size() != Signature{}.size()) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size()));
  if (!key) {
    ERR_clear_error();
    return false;
  }
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) {
    ERR_clear_error();
    return false;
  }
  // OpenSSL answers 1 for a match, 0 for a mismatch and possibly a negative number for other
  // errors. Comparing with 1 keeps a negative answer from turning into true.
  bool ok =
      EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), data_or_empty(msg), msg.size()) == 1;
  // A mismatch may leave entries in the queue; left there, they would show up in the next
  // ssl_error as the reason of an unrelated failure.
  ERR_clear_error();
  return ok;
}

Digest sha256(std::span<const uint8_t> data) {
  Sha256 h;
  h.update(data);
  return h.finish();
}

// Defined here so that crypto.h needs no OpenSSL header. The destructor must therefore stay in
// this file too, where Impl is complete and deleting it also frees the context.
struct Sha256::Impl {
  MdCtx ctx;
};

namespace {
void sha256_init(EVP_MD_CTX* ctx) {
  // SHA-256 is always present in libcrypto; failing here means the library itself is broken.
  if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) base::fatal(ssl_error("sha256 init"));
}
}  // namespace

Sha256::Sha256() : impl_(new Impl{MdCtx(EVP_MD_CTX_new())}) {
  if (!impl_->ctx) base::fatal("sha256: out of memory");
  sha256_init(impl_->ctx.get());
}

Sha256::~Sha256() {
  delete impl_;
}

void Sha256::update(std::span<const uint8_t> data) {
  // An empty span may carry a null pointer and adds nothing to the digest, so OpenSSL is not
  // called.
  if (data.empty()) return;
  if (EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size()) != 1)
    base::fatal(ssl_error("sha256 update"));
}

Digest Sha256::finish() {
  Digest d{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx.get(), d.data(), &len) != 1 || len != d.size())
    base::fatal(ssl_error("sha256 finish"));
  // Ready for a new message, so a second finish answers the digest of nothing, not garbage.
  sha256_init(impl_->ctx.get());
  return d;
}

struct Blake2b512::Impl {
  MdCtx ctx;
};

namespace {
void blake2b_init(EVP_MD_CTX* ctx) {
  if (EVP_DigestInit_ex(ctx, EVP_blake2b512(), nullptr) != 1)
    base::fatal(ssl_error("blake2b512 init"));
}
}  // namespace

Blake2b512::Blake2b512() : impl_(new Impl{MdCtx(EVP_MD_CTX_new())}) {
  if (!impl_->ctx) base::fatal("blake2b512: out of memory");
  blake2b_init(impl_->ctx.get());
}

Blake2b512::~Blake2b512() {
  delete impl_;
}

void Blake2b512::update(std::span<const uint8_t> data) {
  if (data.empty()) return;
  if (EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size()) != 1)
    base::fatal(ssl_error("blake2b512 update"));
}

Digest512 Blake2b512::finish() {
  Digest512 d{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx.get(), d.data(), &len) != 1 || len != d.size())
    base::fatal(ssl_error("blake2b512 finish"));
  // Without this new start, an update after finish would work on a context that is already
  // finalised.
  blake2b_init(impl_->ctx.get());
  return d;
}

std::string hex(std::span<const uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  // The high half comes first: 0x9a gives the indexes 9 and 10, hence "9a".
  for (uint8_t b : data) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of a base64 character, or -1 for anything outside the alphabet ('=' included).
int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string b64_encode(std::span<const uint8_t> data) {
  std::string out;
  // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back(kB64[v & 63]);
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    // One byte fills 8 of 12 bits and the rest stay zero: "f" is 0x66, which gives the values 25
    // and 32, hence "Zg==".
    uint32_t v = uint32_t{data[i]} << 16;
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.append("==");
  } else if (rest == 2) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

Result<Bytes> b64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail("base64: length is not a multiple of 4");
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    // Padding may only close the final group, as "xx==" or "xxx=".
    size_t pad = 0;
    // In an earlier group pad stays 0, so a '=' there reaches b64_value and is refused. In "===="
    // pad is 2 and the '=' at offset 0 fails the same way.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    int v[4] = {0, 0, 0, 0};
    for (size_t k = 0; k < 4 - pad; ++k) {
      v[k] = b64_value(text[i + k]);
      if (v[k] < 0) return fail(fmt::format("base64: bad character at offset {}", i + k));
    }
    uint32_t n =
        (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    // Bits below the last whole byte must be zero, or two texts would decode alike.
    if ((pad == 2 && (n & 0xFFFF) != 0) || (pad == 1 && (n & 0xFF) != 0))
      return fail("base64: non-zero trailing bits");
    // A group yields 3 - pad bytes. "Zg==" gives n = 0x660000 and one byte, 0x66, while "Zh=="
    // gives 0x661000 and was refused above.
    out.push_back(uint8_t(n >> 16));
    if (pad < 2) out.push_back(uint8_t(n >> 8));
    if (pad < 1) out.push_back(uint8_t(n));
  }
  return out;
}

void random_bytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // Blocks only until the kernel's pool is first initialised; reads may come back short.
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      base::fatal(fmt::format("random source: {}", std::strerror(errno)));
    }
    // A short read only moves the start forward, so the loop ends when the whole span is filled;
    // an empty span never enters it.
    done += static_cast<size_t>(n);
  }
}

void wipe(std::span<uint8_t> data) {
  if (!data.empty()) OPENSSL_cleanse(data.data(), data.size());
}

}  // namespace crypto
