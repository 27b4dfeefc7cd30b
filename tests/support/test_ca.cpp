/*
 * Builds throwaway X.509 identities with OpenSSL: a self-signed P-256 root, then server
 * certificates signed by it. Both go through the same steps: a fresh key, a certificate shell with
 * serial, dates and name, then issuer, extensions and, last, the signature. Between calls the CA
 * is held only as PEM text, so each issue parses the key and certificate again and leaves the
 * object unchanged. A failed check on the way ends in an exception, and the smart pointers release
 * what was built so far.
 */
#include "support/test_ca.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string_view>

namespace voxella::test_support {
namespace {

constexpr long kValiditySeconds = 24L * 60 * 60;
// notBefore is set this far back, so a peer whose clock runs up to an hour slow still accepts a
// certificate made just now.
constexpr long kClockSkewSeconds = 60L * 60;

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;
using Bio = std::unique_ptr<BIO, Free>;

void check(bool ok, std::string_view what) {
  if (!ok) throw std::runtime_error("test CA: " + std::string(what));
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation failed");
  return key;
}

// The BIO keeps ownership of the bytes; the string copies them before the caller's BIO is freed.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// The null cipher writes the key unencrypted, which is why read_key needs no passphrase.
std::string key_pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key export failed");
  return bio_text(bio.get());
}

std::string cert_pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "certificate export failed");
  return bio_text(bio.get());
}

Key read_key(const std::string& pem) {
  // This BIO reads `pem` in place without copying, so the string must outlive it.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  check(key != nullptr, "key import failed");
  return key;
}

Cert read_cert(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  check(cert != nullptr, "certificate import failed");
  return cert;
}

// The context supplies what computed values need: "hash" digests the subject's public key, and
// "keyid:always" copies the issuer's subject key identifier. The key must therefore be set on
// `cert` first, and the issuer must already carry its identifier.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension refused");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

Cert new_cert(EVP_PKEY* subject_key, const char* common_name) {
  Cert cert(X509_new());
  check(cert != nullptr, "certificate allocation failed");
  // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial generation failed");
  serial[0] &= 0x7f;  // a positive serial
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kClockSkewSeconds);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValiditySeconds);
  X509_set_pubkey(cert.get(), subject_key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                             0);
  return cert;
}

// Signs `cert`, again while the ECDSA signature's r or s is shorter than the curve's 32 bytes
// (one signature in about 128): Wine's crypt32 refuses such a signature when it checks a chain,
// so curl on Schannel would intermittently find the test CA's certificates invalid.
bool sign_full_width(X509* cert, EVP_PKEY* key) {
  // ECDSA draws a new random nonce for each signature, so signing again gives other r and s
  // values.
  for (int attempt = 0; attempt < 64; ++attempt) {
    if (X509_sign(cert, key, EVP_sha256()) <= 0) return false;
    const ASN1_BIT_STRING* signature = nullptr;
    X509_get0_signature(&signature, nullptr, cert);
    const unsigned char* der = ASN1_STRING_get0_data(signature);
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &der, ASN1_STRING_length(signature));
    if (!sig) return false;
    // BN_num_bytes ignores leading zeros: an r whose top byte is 0 counts as 31 and causes another
    // round.
    const bool full = BN_num_bytes(ECDSA_SIG_get0_r(sig)) == 32 && BN_num_bytes(ECDSA_SIG_get0_s(sig)) == 32;
    ECDSA_SIG_free(sig);
    if (full) return true;
  }
  return false;
}

}  // namespace

TestCa::TestCa() {
  Key key = new_key();
  Cert cert = new_cert(key.get(), "voxella test CA");
  // Issuer equal to subject makes this a self-signed root.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  add_extension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  // The signature covers the extensions, so any change to the certificate after this would
  // invalidate it.
  check(sign_full_width(cert.get(), key.get()), "CA signing failed");
  ca_certificate_pem_ = cert_pem(cert.get());
  ca_key_pem_ = key_pem(key.get());
}

ServerIdentity TestCa::issue_server_identity(const char* subject_alt_names) const {
  Key ca_key = read_key(ca_key_pem_);
  Cert ca_cert = read_cert(ca_certificate_pem_);
  Key key = new_key();
  Cert cert = new_cert(key.get(), "127.0.0.1");
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert.get()));
  add_extension(cert.get(), ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), ca_cert.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(cert.get(), ca_cert.get(), NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), ca_cert.get(), NID_subject_alt_name, subject_alt_names);
  add_extension(cert.get(), ca_cert.get(), NID_subject_key_identifier, "hash");
  add_extension(cert.get(), ca_cert.get(), NID_authority_key_identifier, "keyid:always");
  check(sign_full_width(cert.get(), ca_key.get()), "server signing failed");
  // The server's own certificate comes first, as TLS expects of a chain, with its issuer after it.
  return ServerIdentity{cert_pem(cert.get()) + ca_certificate_pem_, key_pem(key.get())};
}

}  // namespace voxella::test_support
