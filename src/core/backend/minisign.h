#pragma once
// Verification of minisign signatures over libsodium: the public key and the signature arrive as
// base64 of their files' text, the way the configuration and the release manifest carry them.
// Two algorithms exist: "ED" signs the BLAKE2b-512 of the file (streamed, any size), the legacy
// "Ed" signs the file itself (read whole). Every defect is an error that names it.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace voxella::core {

using MinisignKeyId = std::array<unsigned char, 8>;

struct MinisignPublicKey {
  MinisignKeyId key_id{};
  std::array<unsigned char, 32> key{};
};

enum class MinisignAlgorithm { Prehashed, Legacy };

struct MinisignSignature {
  MinisignAlgorithm algorithm = MinisignAlgorithm::Prehashed;
  MinisignKeyId key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<unsigned char, 64> global_signature{};
};

// Base64 of a public-key file: an "untrusted comment:" line, then base64 of "Ed", the 8-byte
// key id and the 32-byte Ed25519 key.
base::Result<MinisignPublicKey> read_minisign_public_key(std::string_view base64_key_file);

// Base64 of a .minisig file: an "untrusted comment:" line, the signature line, a
// "trusted comment:" line and the global signature line.
base::Result<MinisignSignature> read_minisign_signature(std::string_view base64_signature_file);

// The parts that need no file: the key ids are equal and the global signature covers the
// signature and the trusted comment, so the comment can be believed.
base::Result<void> verify_minisign_comment(const MinisignPublicKey& key, const MinisignSignature& signature);

// The whole check of `file`: verify_minisign_comment, then the file's own signature.
base::Result<void> verify_minisign_file(const std::filesystem::path& file, const MinisignPublicKey& key,
                                        const MinisignSignature& signature);

// True when the trusted comment holds "version:" (after the start or a blank) followed, after
// optional blanks, by exactly `version`.
bool trusted_comment_names_version(std::string_view comment, std::string_view version);

// The key id as minisign prints it (upper-case hex, most significant byte first).
std::string key_id_text(const MinisignKeyId& id);

}  // namespace voxella::core
