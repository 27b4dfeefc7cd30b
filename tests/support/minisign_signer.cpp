/*
 * Produces minisign key and signature texts with libsodium. A generated key supplies the id and
 * both key halves; signing covers the content first, then that signature together with the trusted
 * comment.
 */
#include "support/minisign_signer.h"

#include <sodium.h>

#include <stdexcept>
#include <vector>

#include "base/base64.h"

namespace voxella::test_support {
namespace {

std::string bytes_of(const unsigned char* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace

std::string base64_text(std::string_view bytes) { return base::base64_encode(bytes); }

TestSigningKey make_signing_key() {
  // sodium_init() returns 1 when already initialised, so only a negative result is a failure and
  // repeated calls are fine.
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  TestSigningKey key;
  crypto_sign_keypair(key.public_key.data(), key.secret_key.data());
  randombytes_buf(key.key_id.data(), key.key_id.size());
  return key;
}

std::string public_key_file(const TestSigningKey& key) {
  // 2 + 8 + 32 = 42 bytes, which become 56 base64 characters without padding.
  const std::string line = "Ed" + bytes_of(key.key_id.data(), 8) + bytes_of(key.public_key.data(), 32);
  return "untrusted comment: minisign public key for tests\n" + base64_text(line) + "\n";
}

std::string signature_file(const TestSigningKey& key, std::string_view content, std::string_view trusted_comment,
                           SignatureForm form) {
  std::array<unsigned char, 64> signature{};
  if (form == SignatureForm::Prehashed) {
    // The prehashed form signs the unkeyed 64-byte BLAKE2b hash, not the content itself.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(content.data()), content.size(),
                       nullptr, 0);
    crypto_sign_detached(signature.data(), nullptr, hash.data(), hash.size(), key.secret_key.data());
  } else {
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(content.data()),
                         content.size(), key.secret_key.data());
  }
  // The global signature covers the 64 raw signature bytes and the comment's text without its
  // "trusted comment: " label, so changing either one invalidates it.
  std::vector<unsigned char> covered(signature.begin(), signature.end());
  covered.insert(covered.end(), trusted_comment.begin(), trusted_comment.end());
  std::array<unsigned char, 64> global{};
  crypto_sign_detached(global.data(), nullptr, covered.data(), covered.size(), key.secret_key.data());
  // The tag tells a verifier which form was signed: "ED" for prehashed, "Ed" for legacy. With id
  // and signature the line is 74 bytes.
  const std::string line = std::string(form == SignatureForm::Prehashed ? "ED" : "Ed") +
                           bytes_of(key.key_id.data(), 8) + bytes_of(signature.data(), 64);
  return "untrusted comment: signature from a test key\n" + base64_text(line) +
         "\ntrusted comment: " + std::string(trusted_comment) + "\n" + base64_text(bytes_of(global.data(), 64)) + "\n";
}

}  // namespace voxella::test_support
