// The hub's own key material, made with OpenSSL at start: a throwaway CA, a server certificate
// signed by it, and the Ed25519 check of device signatures.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/base.h"

namespace fakehub {

struct X509Del {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyDel {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Del>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDel>;

struct Pki {
  X509Ptr ca;
  PkeyPtr ca_key;
  X509Ptr cert;  // for the hub's host, localhost and 127.0.0.1
  PkeyPtr key;
  std::string ca_pem;
};

// A fresh CA and server certificate (EC P-256, SHA-256), valid from an hour ago for a week.
Result<Pki> make_pki();

// True when the signature (64 raw bytes) of the text verifies under the raw public key.
bool verify(std::string_view public_key, std::string_view text, std::string_view signature);

}  // namespace fakehub
