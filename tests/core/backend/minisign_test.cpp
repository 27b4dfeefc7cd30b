/*
 * Checks the minisign reader and verifier on two kinds of input: signatures made by the installed
 * minisign command line tool, and signatures built in process by the test signer. Key and
 * signature texts are wrapped in base64, parsed by the read functions, and the parsed values are
 * then passed to the file verifier together with a package on disk. Failures are compared by their
 * message text, so rewording a message breaks these tests. Packages, and the tool's key files,
 * live in a temporary folder made by the test that needs them.
 */
#include "core/backend/minisign.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/minisign_signer.h"
#include "support/temp_folder.h"

namespace voxella::core {
namespace VOXELLA_FILE_LOCAL {

using test_support::TempFolder;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stream is a temporary, so the file is flushed and closed before the function returns and the
// next reader or child process sees all its bytes. An existing file is replaced.
void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The minisign tool of the distribution signs, our verifier checks: both algorithms, with the key
// carried as base64 of the tool's public-key file (152 characters).
TEST(Minisign, SignaturesOfTheMinisignToolVerify) {
  if (std::system("minisign -v >/dev/null 2>&1") != 0) GTEST_SKIP() << "the minisign tool is not installed";
  TempFolder temp("voxella-minisign-");
  const auto pk = temp.path() / "key.pub";
  const auto sk = temp.path() / "key.sec";
  const auto file = temp.path() / "package.exe";
  write_file(file, std::string(100000, 'x') + "end");
  // -W makes a key without a password, so the tool never stops to prompt. The single quotes keep a
  // path with spaces as one shell argument.
  const std::string keygen = "minisign -G -W -p '" + pk.string() + "' -s '" + sk.string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(keygen.c_str()), 0);
  const std::string key_b64 = test_support::base64_text(read_file(pk));
  EXPECT_EQ(key_b64.size(), 152u);
  auto key = read_minisign_public_key(key_b64);
  ASSERT_TRUE(key.ok()) << key.error();

  for (const auto& [flag, algorithm] :
       {std::pair{"", MinisignAlgorithm::Prehashed}, {"-l", MinisignAlgorithm::Legacy}}) {
    // The flag becomes part of the name, giving package.minisig and package-l.minisig, so the
    // second pass does not meet the first pass's signature.
    const auto sig = temp.path() / (std::string("package") + flag + ".minisig");
    const std::string sign = std::string("minisign -S ") + flag + " -s '" + sk.string() + "' -m '" + file.string() +
                             "' -x '" + sig.string() + "' -t 'version:0.2.9' >/dev/null 2>&1";
    ASSERT_EQ(std::system(sign.c_str()), 0) << flag;
    auto signature = read_minisign_signature(test_support::base64_text(read_file(sig)));
    ASSERT_TRUE(signature.ok()) << signature.error();
    EXPECT_EQ(signature->algorithm, algorithm) << flag;
    EXPECT_EQ(signature->trusted_comment, "version:0.2.9");
    EXPECT_TRUE(verify_minisign_file(file, *key, *signature).ok()) << flag;
    // One byte more and the same signature fails.
    const auto longer = temp.path() / "longer.exe";
    write_file(longer, read_file(file) + "!");
    EXPECT_EQ(verify_minisign_file(longer, *key, *signature).error(),
              "the update package does not match its signature");
  }
}

TEST(Minisign, KeysAndSignaturesThatAreNotMinisignAreRefusedByName) {
  const auto key = test_support::make_signing_key();
  struct Case {
    std::string text;
    std::string error;
  };
  // Each row gets past the check that stops the row before it: base64, then line count, then the
  // comment line, then key length. AAAA is valid base64 but decodes to only 3 bytes.
  const std::vector<Case> keys{
      {"not base64!", "the update key is not base64"},
      {test_support::base64_text("just one line"),
       "the update key is not a minisign public key: it must hold two lines"},
      {test_support::base64_text("comment\nAAAA\n"),
       "the update key is not a minisign public key: its first line is not an untrusted comment"},
      {test_support::base64_text("untrusted comment: x\nAAAA\n"),
       "the update key is not a minisign public key: its key line has the wrong length"},
  };
  for (const auto& c : keys) EXPECT_EQ(read_minisign_public_key(c.text).error(), c.error) << c.text;
  EXPECT_TRUE(read_minisign_public_key(test_support::base64_text(test_support::public_key_file(key))).ok());

  const std::string good = test_support::signature_file(key, "data", "version:1.0.0");
  std::string other_algorithm = good;
  // Index of the first character of the second line, where the encoded algorithm id begins.
  // Replacing R with Q there turns the decoded "ED" into "AD" and leaves the length and the base64
  // valid, so only the algorithm check can object.
  const auto line2 = good.find('\n') + 1;
  // "RUQ" is base64 of "ED": rewrite the first character to spell another algorithm.
  other_algorithm[line2] = 'Q';
  // Cutting at 40 characters, a multiple of 4, keeps the base64 valid. It decodes to 30 bytes, so
  // the line count is what fails.
  const std::vector<Case> signatures{
      {"%%%", "the update signature is not base64"},
      {test_support::base64_text(good).substr(0, 40),
       "the update signature is not a minisign signature: it must hold four lines"},
      {test_support::base64_text(other_algorithm),
       "the update signature is not a minisign signature: unknown signature algorithm"},
  };
  for (const auto& c : signatures) EXPECT_EQ(read_minisign_signature(c.text).error(), c.error) << c.text;
}

TEST(Minisign, TheTrustedCommentNamesTheVersionAsAWholeWord) {
  struct Case {
    std::string_view comment;
    bool names;
  };
  // The refused rows cover both ends of the word: 0.2.90 and 0.2.9-beta begin with the wanted
  // version but run on, while xversion and file:version have text before the label. A space after
  // the colon is accepted.
  const Case cases[] = {
      {"version:0.2.9", true},       {"timestamp:1\tfile:x version:0.2.9", true},
      {"version: 0.2.9", true},      {"version:0.2.9-beta", false},
      {"version:0.2.90", false},     {"xversion:0.2.9", false},
      {"file:version:0.2.9", false}, {"", false},
      {"version:", false},
  };
  for (const auto& c : cases) EXPECT_EQ(trusted_comment_names_version(c.comment, "0.2.9"), c.names) << c.comment;
}

// The checks themselves, over files, for both algorithms: what holds verifies, each defect is
// named.
TEST(Minisign, EachDefectOfAPackageOrItsSignatureIsNamed) {
  TempFolder temp("voxella-minisign-");
  const auto key = test_support::make_signing_key();
  const auto parsed_key = read_minisign_public_key(test_support::base64_text(test_support::public_key_file(key)));
  ASSERT_TRUE(parsed_key.ok());
  const std::string content = std::string(70000, 'q') + "tail";
  const auto file = temp.path() / "package.exe";
  write_file(file, content);
  for (const auto form : {test_support::SignatureForm::Prehashed, test_support::SignatureForm::Legacy}) {
    auto sign = [&](const test_support::TestSigningKey& by, std::string_view body, std::string_view comment) {
      return test_support::signature_file(by, body, comment, form);
    };
    auto other_id = key;
    // Flips one bit of the key id while the key pair stays the same, so the id is the only thing
    // that differs.
    other_id.key_id[7] ^= 0x10;
    auto other_pair = test_support::make_signing_key();
    // The reverse case: a different pair under the expected id, which passes the id comparison and
    // must fail on the cryptographic check.
    other_pair.key_id = key.key_id;
    std::string edited = sign(key, content, "version:1.0.0");
    // The search text is 18 characters long, so the space lands just before "version:1.0.0". Its
    // leading newline keeps the search from matching inside "untrusted comment: ".
    edited.insert(edited.find("\ntrusted comment: ") + 18, " ");
    std::string flipped = content;
    // The signature is made over the changed bytes while the file on disk keeps the original
    // content. Its trusted comment is still validly signed, so the package check is the one that
    // fails.
    flipped[5] ^= 0x01;
    struct Case {
      std::string_view name;
      std::string signature_text;
      std::string error;  // empty: verifies
    };
    // The last row also fixes the order of checks: with another pair both signatures are wrong,
    // and the global one must be reported.
    const std::vector<Case> cases{
        {"good", sign(key, content, "version:1.0.0"), ""},
        {"flipped byte", sign(key, flipped, "version:1.0.0"), "the update package does not match its signature"},
        {"another key id", sign(other_id, content, "version:1.0.0"), "the update is signed by another key (key id "},
        {"edited trusted comment", edited,
         "the update signature's trusted comment does not match its global signature"},
        {"another pair", sign(other_pair, content, "version:1.0.0"),
         "the update signature's trusted comment does not match its global signature"},
    };
    for (const auto& c : cases) {
      auto signature = read_minisign_signature(test_support::base64_text(c.signature_text));
      ASSERT_TRUE(signature.ok()) << c.name;
      const auto verified = verify_minisign_file(file, *parsed_key, *signature);
      if (c.error.empty()) {
        EXPECT_TRUE(verified.ok()) << c.name << ": " << verified.error();
      } else {
        ASSERT_FALSE(verified.ok()) << c.name;
        // Compared as a prefix because the message for another key goes on with the key id, which
        // the table leaves out.
        EXPECT_TRUE(verified.error().starts_with(c.error)) << c.name << ": " << verified.error();
      }
    }
  }
  auto signature =
      read_minisign_signature(test_support::base64_text(test_support::signature_file(key, content, "version:1.0.0")));
  // Key and signature are good here, so the error can come only from opening a file that was never
  // written.
  EXPECT_EQ(verify_minisign_file(temp.path() / "missing.exe", *parsed_key, *signature).error(),
            "the update package cannot be read: it cannot be opened");
}

}  // namespace
}  // namespace voxella::core
