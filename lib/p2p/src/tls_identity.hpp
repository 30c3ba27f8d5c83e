// The node's TLS credentials: one ECDSA P-256 certificate carrying the host key, shared by every
// connection in both roles.
#pragma once

#include <p2p/keys.hpp>
#include <p2p/tls.hpp>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <memory>

namespace p2p::tls {

class TlsIdentity {
 public:
  static Result<std::unique_ptr<TlsIdentity>> create(const Ed25519KeyPair& host, int64_t now_unix);
  ~TlsIdentity();
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;

  gnutls_certificate_credentials_t credentials() const { return cred_; }
  const base::Bytes& der() const { return der_; }

 private:
  TlsIdentity() = default;
  gnutls_x509_crt_t crt_ = nullptr;
  gnutls_x509_privkey_t key_ = nullptr;
  gnutls_certificate_credentials_t cred_ = nullptr;
  base::Bytes der_;
};

}  // namespace p2p::tls
