/*
 * Parses minisign public keys and signatures and checks an update package against them with
 * libsodium. The two readers undo an outer base64 layer, split the text into lines, then decode
 * and measure the binary fields before copying them into fixed arrays. Verification takes those
 * structures and settles the key id and trusted comment first, so the package is opened only once
 * they hold. That first step also initialises libsodium for the file checks that follow it.
 */
#include "core/backend/minisign.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "base/c_file.h"

namespace voxella::core {
namespace {

// Ends at the colon, so an untrusted comment without text is accepted. The trusted prefix below
// includes the space, which is therefore part of neither the stored comment nor the bytes its
// global signature is checked over.
constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kVersionTag = "version:";
// Spelled like the legacy signature tag but checked on key lines alone; a key with this tag serves
// both signature forms.
constexpr std::string_view kKeyAlgorithm = "Ed";
constexpr std::string_view kPrehashedAlgorithm = "ED";
constexpr std::string_view kLegacyAlgorithm = "Ed";
constexpr std::size_t kAlgorithmBytes = 2;
// Decoded lengths, not base64 lengths: 2 + 8 + 32 = 42 bytes for a key line and 2 + 8 + 64 = 74
// for a signature line.
constexpr std::size_t kKeyLineBytes = kAlgorithmBytes + 8 + 32;
constexpr std::size_t kSignatureLineBytes = kAlgorithmBytes + 8 + 64;
constexpr std::size_t kGlobalSignatureBytes = 64;
constexpr std::size_t kHashBytes = crypto_generichash_BYTES_MAX;  // BLAKE2b-512
constexpr std::size_t kReadChunk = std::size_t{1} << 20;

constexpr std::string_view kKeyNotBase64 = "the update key is not base64";
constexpr std::string_view kKeyMalformed = "the update key is not a minisign public key: {}";
constexpr std::string_view kSignatureNotBase64 = "the update signature is not base64";
constexpr std::string_view kSignatureMalformed = "the update signature is not a minisign signature: {}";
constexpr std::string_view kOtherKeyText = "the update is signed by another key (key id {}, expected {})";
constexpr std::string_view kCommentForgedText =
    "the update signature's trusted comment does not match its global signature";
constexpr std::string_view kPackageForgedText = "the update package does not match its signature";
constexpr std::string_view kUnreadablePackage = "the update package cannot be read: {}";
constexpr std::string_view kNoSodium = "libsodium could not be initialised";

// sodium_init returns 1 when the library is already initialised, so only a negative result is a
// failure and repeated calls are fine.
base::Result<void> ensure_sodium() {
  if (sodium_init() < 0) return base::Err(std::string(kNoSodium));
  return {};
}

// Strict decoding: no characters are ignored, so a blank or line break inside the text gives
// nothing. The buffer allows three bytes per four characters plus three spare; the 56 characters
// of a 42-byte key line get 45 bytes, and the resize then trims to the decoded length.
std::optional<std::string> base64_decode(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium reports where it stopped instead of failing on trailing
  // characters, so comparing it with the end of the text is what rejects them.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// The lines of a key or signature file; a CR before the LF and one final LF are allowed.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's text, which must outlive them. Empty text gives one empty
  // line, so the result is never empty.
  std::vector<std::string_view> lines;
  // Without this, "a\nb\n" would count as three lines and fail the callers' exact line counts. A
  // second final LF still yields an extra empty line.
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::size_t start = 0;
  while (true) {
    const std::size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) return lines;
    start = lf + 1;
  }
}

// Reads exactly N bytes without checking, so `from` must hold at least that many; the readers
// compare the decoded length before calling it.
template <std::size_t N>
void copy_bytes(std::string_view from, std::array<unsigned char, N>& to) {
  std::copy_n(reinterpret_cast<const unsigned char*>(from.data()), N, to.begin());
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

base::Result<std::unique_ptr<std::FILE, FileCloser>> open_package(const std::filesystem::path& file) {
  std::unique_ptr<std::FILE, FileCloser> f(base::open_c_file(file, "rb"));
  if (!f) return base::Err(fmt::format(fmt::runtime(kUnreadablePackage), "it cannot be opened"));
  return f;
}

// Checks the signature over the 64-byte hash of the file, holding one chunk in memory at a time.
// Needs libsodium initialised, which verify_minisign_file ensures by checking the comment first.
base::Result<void> verify_prehashed(const std::filesystem::path& file, const MinisignPublicKey& key,
                                    const MinisignSignature& signature) {
  auto f = open_package(file);
  if (!f) return base::Err(f.error());
  crypto_generichash_state state;
  // A null key of length 0 selects unkeyed BLAKE2b. The length given here must equal the one
  // passed to the final call.
  crypto_generichash_init(&state, nullptr, 0, kHashBytes);
  std::vector<unsigned char> buffer(kReadChunk);
  while (true) {
    const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), f->get());
    if (n > 0) crypto_generichash_update(&state, buffer.data(), n);
    // A short read means end of file or an error. A file of exactly 1 MiB fills the first read and
    // ends on a second one of 0 bytes.
    if (n < buffer.size()) break;
  }
  // Tells a failed read from the end of the file; otherwise a partly read package would be
  // reported as not matching its signature.
  if (std::ferror(f->get())) return base::Err(fmt::format(fmt::runtime(kUnreadablePackage), "a read failed"));
  std::array<unsigned char, kHashBytes> hash{};
  crypto_generichash_final(&state, hash.data(), hash.size());
  if (crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(), key.key.data()) != 0) {
    return base::Err(std::string(kPackageForgedText));
  }
  return {};
}

// The legacy form signs the bytes themselves, so they are read whole (the caller caps the size).
base::Result<void> verify_legacy(const std::filesystem::path& file, const MinisignPublicKey& key,
                                 const MinisignSignature& signature) {
  auto f = open_package(file);
  if (!f) return base::Err(f.error());
  std::vector<unsigned char> bytes;
  std::vector<unsigned char> buffer(kReadChunk);
  while (true) {
    const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), f->get());
    // Appends just the n bytes of this read, since the rest of the buffer may still hold the
    // previous chunk.
    bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    if (n < buffer.size()) break;
  }
  if (std::ferror(f->get())) return base::Err(fmt::format(fmt::runtime(kUnreadablePackage), "a read failed"));
  if (crypto_sign_verify_detached(signature.signature.data(), bytes.data(), bytes.size(), key.key.data()) != 0) {
    return base::Err(std::string(kPackageForgedText));
  }
  return {};
}

}  // namespace

// The id is held least significant byte first, so it is walked backwards: bytes 01 02 03 04 05 06
// 07 08 print as "0807060504030201".
std::string key_id_text(const MinisignKeyId& id) {
  std::string out;
  for (auto it = id.rbegin(); it != id.rend(); ++it) out += fmt::format("{:02X}", *it);
  return out;
}

// Decodes twice: the argument as a whole gives the file's text, and that text's second line gives
// the binary key. The checks run from outer to inner, so the error names the first layer that is
// wrong.
base::Result<MinisignPublicKey> read_minisign_public_key(std::string_view base64_key_file) {
  const auto text = base64_decode(base64_key_file);
  if (!text) return base::Err(std::string(kKeyNotBase64));
  const auto malformed = [](std::string_view why) { return base::Err(fmt::format(fmt::runtime(kKeyMalformed), why)); };
  const auto lines = lines_of(*text);
  if (lines.size() != 2) return malformed("it must hold two lines");
  if (!lines[0].starts_with(kUntrustedPrefix)) return malformed("its first line is not an untrusted comment");
  const auto key_line = base64_decode(lines[1]);
  if (!key_line) return malformed("its key line is not base64");
  // An exact length keeps the fixed offsets below in range: algorithm at 0, key id at 2, key at
  // 10.
  if (key_line->size() != kKeyLineBytes) return malformed("its key line has the wrong length");
  if (std::string_view(*key_line).substr(0, kAlgorithmBytes) != kKeyAlgorithm)
    return malformed("unknown key algorithm");
  MinisignPublicKey key;
  copy_bytes(std::string_view(*key_line).substr(kAlgorithmBytes, 8), key.key_id);
  copy_bytes(std::string_view(*key_line).substr(kAlgorithmBytes + 8), key.key);
  return key;
}

// Only checks the form and fills the structure; nothing in the result, the trusted comment
// included, is proven until verify_minisign_comment accepts it.
base::Result<MinisignSignature> read_minisign_signature(std::string_view base64_signature_file) {
  const auto text = base64_decode(base64_signature_file);
  if (!text) return base::Err(std::string(kSignatureNotBase64));
  const auto malformed = [](std::string_view why) {
    return base::Err(fmt::format(fmt::runtime(kSignatureMalformed), why));
  };
  const auto lines = lines_of(*text);
  if (lines.size() != 4) return malformed("it must hold four lines");
  if (!lines[0].starts_with(kUntrustedPrefix)) return malformed("its first line is not an untrusted comment");
  const auto sig_line = base64_decode(lines[1]);
  if (!sig_line) return malformed("its signature line is not base64");
  if (sig_line->size() != kSignatureLineBytes) return malformed("its signature line has the wrong length");
  MinisignSignature out;
  const std::string_view algorithm = std::string_view(*sig_line).substr(0, kAlgorithmBytes);
  // The tags differ only in the case of the second letter, so the comparison must stay
  // case-sensitive; the choice made here decides which file check runs later.
  if (algorithm == kPrehashedAlgorithm) {
    out.algorithm = MinisignAlgorithm::Prehashed;
  } else if (algorithm == kLegacyAlgorithm) {
    out.algorithm = MinisignAlgorithm::Legacy;
  } else {
    return malformed("unknown signature algorithm");
  }
  copy_bytes(std::string_view(*sig_line).substr(kAlgorithmBytes, 8), out.key_id);
  copy_bytes(std::string_view(*sig_line).substr(kAlgorithmBytes + 8), out.signature);
  if (!lines[2].starts_with(kTrustedPrefix)) return malformed("its third line is not a trusted comment");
  // Kept byte for byte after the prefix, because the global signature is checked over this text;
  // trimming it would make a valid signature fail.
  out.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  const auto global = base64_decode(lines[3]);
  if (!global) return malformed("its global signature is not base64");
  if (global->size() != kGlobalSignatureBytes) return malformed("its global signature has the wrong length");
  copy_bytes(*global, out.global_signature);
  return out;
}

base::Result<void> verify_minisign_comment(const MinisignPublicKey& key, const MinisignSignature& signature) {
  if (auto ready = ensure_sodium(); !ready) return ready;
  // Comparing ids first reports a signature from another key as such, with both ids, instead of as
  // a mismatch.
  if (signature.key_id != key.key_id) {
    return base::Err(fmt::format(fmt::runtime(kOtherKeyText), key_id_text(signature.key_id), key_id_text(key.key_id)));
  }
  // The global signature covers the 64 raw signature bytes followed directly by the comment text,
  // so a 20-byte comment makes 84 bytes. The order must stay as it is.
  std::vector<unsigned char> covered(signature.signature.begin(), signature.signature.end());
  covered.insert(covered.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), covered.data(), covered.size(), key.key.data()) !=
      0) {
    return base::Err(std::string(kCommentForgedText));
  }
  return {};
}

base::Result<void> verify_minisign_file(const std::filesystem::path& file, const MinisignPublicKey& key,
                                        const MinisignSignature& signature) {
  // Must come before the file checks: it initialises libsodium for them and turns away a wrong key
  // or altered comment without reading the package.
  if (auto comment = verify_minisign_comment(key, signature); !comment) return comment;
  return signature.algorithm == MinisignAlgorithm::Prehashed ? verify_prehashed(file, key, signature)
                                                             : verify_legacy(file, key, signature);
}

// Tries each "version:" tag in turn and succeeds if one carries the wanted version. The value ends
// at a space or tab, so a `version` containing either never matches.
bool trusted_comment_names_version(std::string_view comment, std::string_view version) {
  const auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
  for (std::size_t at = comment.find(kVersionTag); at != std::string_view::npos;
       at = comment.find(kVersionTag, at + 1)) {
    // The tag must start a word: in "minversion:1.2" the match follows an "n" and is skipped.
    if (at > 0 && !is_blank(comment[at - 1])) continue;
    std::size_t start = at + kVersionTag.size();
    while (start < comment.size() && is_blank(comment[start])) ++start;
    std::size_t end = start;
    while (end < comment.size() && !is_blank(comment[end])) ++end;
    // Compares the whole word, so "version:1.2.30" does not name 1.2.3. An empty version is
    // refused because a bare "version:" at the end would otherwise equal it.
    if (!version.empty() && comment.substr(start, end - start) == version) return true;
  }
  return false;
}

}  // namespace voxella::core
