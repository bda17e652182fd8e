#pragma once

// Owning handles for the GnuTLS objects the certificate code uses.

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace p2p::tls {

struct CrtDeleter {
  void operator()(gnutls_x509_crt_int* p) const { gnutls_x509_crt_deinit(p); }
};
struct PrivkeyDeleter {
  void operator()(gnutls_x509_privkey_int* p) const { gnutls_x509_privkey_deinit(p); }
};
struct PubkeyDeleter {
  void operator()(gnutls_pubkey_st* p) const { gnutls_pubkey_deinit(p); }
};
using Crt = std::unique_ptr<gnutls_x509_crt_int, CrtDeleter>;
using Privkey = std::unique_ptr<gnutls_x509_privkey_int, PrivkeyDeleter>;
using Pubkey = std::unique_ptr<gnutls_pubkey_st, PubkeyDeleter>;

inline Crt make_crt() {
  gnutls_x509_crt_t p = nullptr;
  return Crt(gnutls_x509_crt_init(&p) == 0 ? p : nullptr);
}
inline Privkey make_privkey() {
  gnutls_x509_privkey_t p = nullptr;
  return Privkey(gnutls_x509_privkey_init(&p) == 0 ? p : nullptr);
}
inline Pubkey make_pubkey() {
  gnutls_pubkey_t p = nullptr;
  return Pubkey(gnutls_pubkey_init(&p) == 0 ? p : nullptr);
}

// A view of bytes as GnuTLS wants them; GnuTLS never writes through it.
inline gnutls_datum_t datum_of(std::span<const std::uint8_t> bytes) {
  return {const_cast<unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size())};
}

// Takes over a datum GnuTLS allocated.
inline std::vector<std::uint8_t> take_datum(gnutls_datum_t& d) {
  std::vector<std::uint8_t> out(d.data, d.data + d.size);
  gnutls_free(d.data);
  d.data = nullptr;
  d.size = 0;
  return out;
}

}  // namespace p2p::tls
