/*
 * Builds a test hub's key material on OpenSSL: a two-certificate chain, Ed25519 device keys and
 * signatures, and the base64 they travel in. Seeds enter and leave as base64 text and are decoded
 * on each use, while public keys are handed around as 32 raw bytes. Certificates go through one
 * builder, which runs first for the CA and then for the server certificate that the CA signs.
 * OpenSSL objects sit in owning pointers, so an early return frees them, and failures come back as
 * a Result whose text is drawn from OpenSSL's error queue.
 */
#include "keys.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <array>

#include "fakehub/fakehub.h"
#include "platform/build.h"

namespace fakehub {
namespace {

struct CtxDel {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BioDel {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct BnDel {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct ExtDel {
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};

// A character's index is its 6-bit value, so the encoder indexes this string and the decoder
// searches it. Reordering it breaks both.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Reports the oldest queued error, then empties the queue so that a later failure can't pick up a
// stale one. With nothing queued, the result is just the given text.
std::string ssl_error(std::string_view what) {
  unsigned long e = ERR_get_error();
  std::array<char, 256> buf{};
  if (e) ERR_error_string_n(e, buf.data(), buf.size());
  ERR_clear_error();
  return e ? std::string(what) + ": " + buf.data() : std::string(what);
}

// Takes the raw seed, not base64, and gives a null pointer if OpenSSL refuses it; callers check
// for 32 bytes first and for null afterwards.
PkeyPtr seed_key(std::string_view seed) {
  return PkeyPtr(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), seed.size()));
}

// The context carries both certificates because "hash" is computed from the subject's public key
// and "keyid" is read from the issuer. X509_add_ext stores a copy, so the local extension is still
// freed here.
bool add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtDel> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

bool set_name(X509_NAME* name, const char* cn) {
  return X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>(cn), -1, -1, 0) == 1;
}

// One certificate: self-signed when issuer is null.
Result<X509Ptr> make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key,
                          bool ca, const std::string& san) {
  X509Ptr x(X509_new());
  std::unique_ptr<BIGNUM, BnDel> serial(BN_new());
  // Version numbers count from zero, so 2 means X.509 v3, which extensions require. The 120-bit
  // random serial stays within the 20 bytes the standard permits.
  if (!x || !serial || X509_set_version(x.get(), 2) != 1 ||
      BN_rand(serial.get(), 120, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get())) ||
      !X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600) ||
      !X509_gmtime_adj(X509_getm_notAfter(x.get()), 7L * 24 * 3600) ||
      X509_set_pubkey(x.get(), key) != 1 || !set_name(X509_get_subject_name(x.get()), cn))
    return fail(ssl_error("cannot build a certificate"));
  // A self-signed certificate is its own issuer, so its subject name must already be set when it
  // is copied below.
  X509* signer = issuer ? issuer : x.get();
  if (X509_set_issuer_name(x.get(), X509_get_subject_name(signer)) != 1)
    return fail(ssl_error("cannot build a certificate"));
  // The subject key identifier must come first: for a self-signed certificate the authority
  // identifier is read back from it, and "always" makes a missing one an error.
  bool ok = add_ext(x.get(), signer, NID_subject_key_identifier, "hash") &&
            add_ext(x.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (ca) {
    ok = ok && add_ext(x.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         add_ext(x.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && add_ext(x.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         add_ext(x.get(), signer, NID_key_usage, "critical,digitalSignature") &&
         add_ext(x.get(), signer, NID_ext_key_usage, "serverAuth") &&
         add_ext(x.get(), signer, NID_subject_alt_name, san.c_str());
  }
  if (!ok) return fail(ssl_error("cannot add certificate extensions"));
  // Signing comes last because the signature covers every field and extension set above.
  if (X509_sign(x.get(), issuer_key ? issuer_key : key, EVP_sha256()) <= 0)
    return fail(ssl_error("cannot sign a certificate"));
  return x;
}

}  // namespace

std::string base64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // The unsigned cast keeps bytes of 0x80 and up from sign-extending into the other bits. For
    // example, "M" (0x4D) gives v = 0x4D0000, whose top two sextets are 19 and 16, so the output
    // is "TQ==".
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// Strict: standard alphabet, padding required, no bits left over in the last character.
Result<std::string> unbase64(std::string_view text) {
  // Empty text passes this check and decodes to an empty string, so callers that need a fixed size
  // check it themselves.
  if (text.size() % 4 != 0) return fail("base64: length is not a multiple of 4");
  std::string out;
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    uint32_t v = 0;
    int pad = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      // Padding counts only in the last two places of the final group. Elsewhere '=' falls through
      // to the lookup, which fails because the alphabet lacks it.
      if (c == '=' && last && j >= 2) {
        ++pad;
        v <<= 6;
        continue;
      }
      auto pos = kAlphabet.find(c);
      // The pad test rejects data after padding, such as "TQ=A".
      if (pos == std::string_view::npos || pad > 0) return fail("base64: bad character");
      v = (v << 6) | static_cast<uint32_t>(pos);
    }
    // Bits below the last whole byte must be zero, so each byte string has one accepted spelling.
    // "TR==" gives v = 0x4D1000; its low 16 bits aren't zero, so it is refused, while "TQ=="
    // passes.
    if ((pad == 1 && (v & 0xff)) || (pad == 2 && (v & 0xffff)))
      return fail("base64: non-canonical ending");
    out += static_cast<char>((v >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

// The seed in the result is base64 but the public key is raw. Failures end in base::fatal, not a
// Result.
DeviceKey make_key() {
  std::string seed(32, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(seed.data()), 32) != 1)
    base::fatal("fakehub: no random bytes");
  DeviceKey k{base64(seed), {}};
  auto pub = public_key_of(k.seed);
  if (!pub) base::fatal("fakehub: " + pub.error());
  k.public_key = *pub;
  return k;
}

Result<std::string> public_key_of(std::string_view seed) {
  auto raw = unbase64(seed);
  if (!raw) return fail(raw.error());
  if (raw->size() != 32) return fail("the seed is not 32 bytes");
  PkeyPtr key = seed_key(*raw);
  std::string pub(32, '\0');
  size_t len = pub.size();
  if (!key ||
      EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &len) !=
          1 ||
      len != 32)
    return fail(ssl_error("cannot derive the public key"));
  return pub;
}

// Returns the signature as base64, whereas verify takes the 64 raw bytes, so it has to go through
// unbase64 in between.
Result<std::string> sign(std::string_view seed, std::string_view text) {
  auto raw = unbase64(seed);
  if (!raw) return fail(raw.error());
  if (raw->size() != 32) return fail("the seed is not 32 bytes");
  PkeyPtr key = seed_key(*raw);
  std::unique_ptr<EVP_MD_CTX, CtxDel> ctx(EVP_MD_CTX_new());
  std::string sig(64, '\0');
  size_t len = sig.size();
  // The digest argument stays null because Ed25519 does its own hashing; the text is signed in a
  // single call.
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1 ||
      len != 64)
    return fail(ssl_error("cannot sign"));
  return base64(sig);
}

bool verify(std::string_view public_key, std::string_view text, std::string_view signature) {
  // The calls below read fixed lengths of 32 and 64 bytes, so shorter input must be turned away
  // here.
  if (public_key.size() != 32 || signature.size() != 64) return false;
  PkeyPtr key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()), 32));
  std::unique_ptr<EVP_MD_CTX, CtxDel> ctx(EVP_MD_CTX_new());
  bool ok =
      key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), 64,
                       reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
  // A rejected signature can leave errors queued, which a later ssl_error on this thread would
  // otherwise report as its own.
  ERR_clear_error();
  return ok;
}

Result<Pki> make_pki() {
  Pki p;
  p.ca_key.reset(EVP_EC_gen("P-256"));
  p.key.reset(EVP_EC_gen("P-256"));
  if (!p.ca_key || !p.key) return fail(ssl_error("cannot make a key"));
  auto ca = make_cert(p.ca_key.get(), "fakehub test CA", nullptr, nullptr, true, "");
  if (!ca) return fail(ca.error());
  p.ca = std::move(*ca);
  // Google's Chrome download host too, and the company's domain with every host below it (its
  // web apps): tests reach them through a pin or the hub's relay.
  std::string domain(build::kCompanyDomain);
  // The bare domain is listed beside the wildcard because "*." doesn't match the domain itself.
  std::string san = "DNS:" + std::string(build::kHubHost) +
                    ",DNS:" + std::string(build::kChromeDownloadHost) + ",DNS:" + domain +
                    ",DNS:*." + domain + ",DNS:localhost,IP:127.0.0.1";
  auto cert = make_cert(p.key.get(), std::string(build::kHubHost).c_str(), p.ca.get(),
                        p.ca_key.get(), false, san);
  if (!cert) return fail(cert.error());
  p.cert = std::move(*cert);

  std::unique_ptr<BIO, BioDel> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), p.ca.get()) != 1)
    return fail(ssl_error("cannot write the CA"));
  char* data = nullptr;
  // The pointer refers to memory the BIO owns and isn't null-terminated, so the bytes are copied
  // by length before the BIO is freed.
  long len = BIO_get_mem_data(bio.get(), &data);
  p.ca_pem.assign(data, static_cast<size_t>(len));
  return p;
}

}  // namespace fakehub
