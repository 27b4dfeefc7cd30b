#pragma once
// A small minisign signer over libsodium, for the forms the minisign tool will not write: another
// key id over the same key, an edited trusted comment, a signature cut short. Its output has the
// tool's layout: key files and .minisig files as text, and base64 of them as the program takes.

#include <array>
#include <string>
#include <string_view>

namespace voxella::test_support {

struct TestSigningKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> public_key{};
  std::array<unsigned char, 64> secret_key{};
};

enum class SignatureForm { Prehashed, Legacy };

// A fresh random key pair with a random key id.
TestSigningKey make_signing_key();

// The public-key file's text: "untrusted comment: ..." and the key line.
std::string public_key_file(const TestSigningKey& key);

// The .minisig text of `content` with `trusted_comment`, signed by `key`.
std::string signature_file(const TestSigningKey& key, std::string_view content, std::string_view trusted_comment,
                           SignatureForm form = SignatureForm::Prehashed);

// Standard base64 with padding, as the configuration and the manifest carry key and signature.
std::string base64_text(std::string_view bytes);

}  // namespace voxella::test_support
