#include "support/test_pki.hpp"

#include <cstdio>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace bench::testing {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// `issuer` null: self-signed.
Cert make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca, const char* san,
               long serial) {
  Cert cert(X509_new());
  check(cert != nullptr, "certificate");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 2);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), signer, NID_subject_alt_name, san);
    if (issuer != nullptr) add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  check(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "signing");
  return cert;
}

void write_pem(const std::filesystem::path& path, X509* cert, X509* chain_next = nullptr) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "open certificate file");
  bool ok = PEM_write_X509(f, cert) == 1;
  if (chain_next != nullptr) ok = ok && PEM_write_X509(f, chain_next) == 1;
  std::fclose(f);
  check(ok, "write certificate");
}

void write_key(const std::filesystem::path& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "open key file");
  const bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  check(ok, "write key");
}

}  // namespace

TestPki make_test_pki(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  TestPki pki;
  pki.dir = dir;
  pki.ca_file = (dir / "ca.pem").string();
  pki.server_cert = (dir / "server.pem").string();
  pki.server_key = (dir / "server.key").string();
  pki.other_cert = (dir / "other.pem").string();
  pki.other_key = (dir / "other.key").string();
  pki.rogue_cert = (dir / "rogue.pem").string();
  pki.rogue_key = (dir / "rogue.key").string();

  const auto ca_key = new_key();
  const auto ca = make_cert(ca_key.get(), "bench test CA", nullptr, nullptr, true, nullptr, 1);
  write_pem(pki.ca_file, ca.get());

  const auto server_key = new_key();
  const auto server = make_cert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), false,
                                "IP:127.0.0.1,IP:::1,DNS:localhost", 2);
  write_pem(pki.server_cert, server.get(), ca.get());
  write_key(pki.server_key, server_key.get());

  const auto other_key = new_key();
  const auto other = make_cert(other_key.get(), "elsewhere.invalid", ca.get(), ca_key.get(), false,
                               "DNS:elsewhere.invalid", 3);
  write_pem(pki.other_cert, other.get(), ca.get());
  write_key(pki.other_key, other_key.get());

  const auto rogue_key = new_key();
  const auto rogue = make_cert(rogue_key.get(), "127.0.0.1", nullptr, nullptr, false,
                               "IP:127.0.0.1,DNS:localhost", 4);
  write_pem(pki.rogue_cert, rogue.get());
  write_key(pki.rogue_key, rogue_key.get());
  return pki;
}

}  // namespace bench::testing
