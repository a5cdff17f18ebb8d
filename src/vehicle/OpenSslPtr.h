#pragma once
// libcrypto's objects owned by std::unique_ptr, each freed by its own free function.

#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace carwatch::ossl {

template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

using Bio = std::unique_ptr<BIO, FreeWith<BIO_free>>;
using Cert = std::unique_ptr<X509, FreeWith<X509_free>>;
using Key = std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY_free>>;
using Group = std::unique_ptr<EC_GROUP, FreeWith<EC_GROUP_free>>;
using Point = std::unique_ptr<EC_POINT, FreeWith<EC_POINT_free>>;
// Numbers that may hold a private key or a nonce are wiped before they are freed.
using Bn = std::unique_ptr<BIGNUM, FreeWith<BN_clear_free>>;
using Ctx = std::unique_ptr<BN_CTX, FreeWith<BN_CTX_free>>;

}  // namespace carwatch::ossl
