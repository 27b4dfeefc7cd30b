/*
 * Checks the credential store against an in-memory credential manager that can be told to fail for
 * one target name. Tests write through the store and inspect the fake's entries, or plant entries
 * in the fake and read them through the store. Plain secrets are one entry; chunked ones are
 * entries k.c0, k.c1 and so on, plus an entry k holding their number. Much of the suite guards one
 * rule: a refused or failed operation must not leave a count that describes chunks which are not
 * there. Log lines are captured from the point where a CapturedLines object is created.
 */
#include "adapters/storage/credential_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/utf8.h"

namespace voxella::storage {
namespace VOXELLA_FILE_LOCAL {

namespace os = platform::os;

// Becomes the suffix of the target names: key "k" is stored under "k.test-service".
constexpr std::string_view kService = "test-service";

// A credential manager in memory that answers with the Windows error numbers. A fault is keyed by
// target name so a test can fail exactly one chunk.
class FakeCredentials final : public os::CredentialPort {
 public:
  // An injected fault wins over the argument checks and leaves an existing entry untouched. A
  // successful write replaces the entry of the same target name.
  os::OsStatus cred_write(const os::Credential& credential, std::uint32_t flags) override {
    if (auto fault = fault_for(write_faults_, credential.target_name)) return os::os_error(*fault);
    if (flags != 0) return os::os_error(os::kErrorInvalidFlags);
    if (credential.blob.size() > os::kCredMaxCredentialBlobSize) return os::os_error(os::kErrorInvalidParameter);
    entries_[credential.target_name] = credential;
    return os::os_ok();
  }
  // A wrong type reads as not found, so the store has to ask for the type it wrote.
  os::OsResult<os::Credential> cred_read(std::u16string_view target, std::uint32_t type, std::uint32_t) override {
    if (auto fault = fault_for(read_faults_, target)) return os::os_error(*fault);
    auto it = entries_.find(std::u16string(target));
    if (it == entries_.end() || it->second.type != type) return os::os_error(os::kErrorNotFound);
    return it->second;
  }
  os::OsStatus cred_delete(std::u16string_view target, std::uint32_t, std::uint32_t) override {
    if (auto fault = fault_for(delete_faults_, target)) return os::os_error(*fault);
    if (entries_.erase(std::u16string(target)) == 0) return os::os_error(os::kErrorNotFound);
    return os::os_ok();
  }

  // Stores `text` under the store's key naming, bypassing the store.
  void put(const std::string& key, const std::string& text) {
    // The type stays at the default of os::Credential, which must match the type the store reads,
    // or planted entries would look absent.
    os::Credential credential;
    credential.target_name = target(key);
    credential.user_name = base::utf8::to_utf16(key);
    // Low byte first: the unit 0x20AC becomes AC 20.
    for (char16_t unit : base::utf8::to_utf16(text)) {
      credential.blob.push_back(static_cast<std::byte>(unit & 0xFF));
      credential.blob.push_back(static_cast<std::byte>(unit >> 8));
    }
    entries_[credential.target_name] = credential;
  }
  void put_blob(const std::string& key, std::vector<std::byte> blob) {
    // Makes the entry with its names first, then swaps in raw bytes that no valid text would
    // produce.
    put(key, "");
    entries_[target(key)].blob = std::move(blob);
  }
  const os::Credential* find(const std::string& key) const {
    // The pointer leads into the map and stays valid until the entry is erased; a later write to
    // the same key changes what it shows.
    auto it = entries_.find(target(key));
    return it == entries_.end() ? nullptr : &it->second;
  }
  std::optional<std::string> text(const std::string& key) const {
    const auto* credential = find(key);
    if (!credential) return std::nullopt;
    std::u16string units;
    // Reads whole units only, so an odd last byte is dropped here, while the store refuses such a
    // blob.
    for (std::size_t i = 0; i + 1 < credential->blob.size(); i += 2) {
      units.push_back(static_cast<char16_t>(std::to_integer<unsigned>(credential->blob[i]) |
                                            (std::to_integer<unsigned>(credential->blob[i + 1]) << 8)));
    }
    return base::utf8::from_utf16(units);
  }
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const auto& [name, credential] : entries_) out.push_back(base::utf8::from_utf16(credential.user_name));
    // The map is ordered by target name, where "k.c0.test-service" comes before "k.test-service".
    // Sorting the bare keys puts "k" before "k.c0", the order the tests expect.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Faults stay until the fake is destroyed and affect only calls through the port; put and
  // put_blob go around them.
  void fail_write(const std::string& key, std::uint32_t error) { write_faults_[target(key)] = error; }
  void fail_read(const std::string& key, std::uint32_t error) { read_faults_[target(key)] = error; }
  void fail_delete(const std::string& key, std::uint32_t error) { delete_faults_[target(key)] = error; }

  static std::u16string target(const std::string& key) { return base::utf8::to_utf16(key + "." + std::string(kService)); }

 private:
  using Faults = std::map<std::u16string, std::uint32_t>;
  static std::optional<std::uint32_t> fault_for(const Faults& faults, std::u16string_view target) {
    auto it = faults.find(std::u16string(target));
    if (it == faults.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::u16string, os::Credential> entries_;
  Faults write_faults_, read_faults_, delete_faults_;
};

class CredentialStoreTest : public ::testing::Test {
 protected:
  FakeCredentials port_;
  // Must follow port_: members are built in order of declaration, and the store is given the port.
  CredentialStore store_{port_, std::string(kService)};
};

// Counts units, not bytes: a unit may be a character of several UTF-8 bytes.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// Distinct characters per position, so a chunk cut at the wrong place cannot read back equal.
std::string numbered_secret(std::size_t length) {
  std::string out;
  // The letters repeat every 26 places. As 1000 % 26 is 12, the second chunk of 1000 starts with
  // 'm' and differs from the first.
  for (std::size_t i = 0; i < length; ++i) out.push_back(static_cast<char>('a' + i % 26));
  return out;
}

TEST_F(CredentialStoreTest, PlainSecretIsOneGenericCredentialOfUtf16Bytes) {
  ASSERT_TRUE(store_.write_credential("deepgram_api_key", "k€y"));
  const auto* credential = port_.find("deepgram_api_key");
  ASSERT_NE(credential, nullptr);
  EXPECT_EQ(credential->type, os::kCredTypeGeneric);
  EXPECT_EQ(credential->persist, os::kCredPersistEnterprise);
  EXPECT_EQ(credential->flags, 0u);
  EXPECT_EQ(credential->target_name, u"deepgram_api_key.test-service");
  EXPECT_EQ(credential->user_name, u"deepgram_api_key");
  EXPECT_TRUE(credential->target_alias.empty());
  // The euro sign is U+20AC, three bytes in UTF-8 but the single unit AC 20 here, so the blob has
  // 6 bytes.
  const std::vector<std::byte> expected = {std::byte{'k'}, std::byte{0}, std::byte{0xAC}, std::byte{0x20},
                                           std::byte{'y'}, std::byte{0}};
  EXPECT_EQ(credential->blob, expected);  // little-endian, no terminating zero
  EXPECT_EQ(store_.read_credential("deepgram_api_key"), "k€y");
}

TEST_F(CredentialStoreTest, LongSecretIsSplitIntoChunksWithTheCountWrittenLast) {
  // 2500 characters make chunks of 1000, 1000 and 500, so the count is "3" and four entries exist.
  const std::string secret = numbered_secret(2500);
  ASSERT_TRUE(store_.write_credential_chunked("auth_cn_token", secret));
  EXPECT_EQ(port_.text("auth_cn_token.c0"), secret.substr(0, 1000));
  EXPECT_EQ(port_.text("auth_cn_token.c1"), secret.substr(1000, 1000));
  EXPECT_EQ(port_.text("auth_cn_token.c2"), secret.substr(2000));
  EXPECT_EQ(port_.text("auth_cn_token"), "3");
  EXPECT_EQ(port_.keys().size(), 4u);
  EXPECT_EQ(store_.read_credential_chunked("auth_cn_token"), secret);
}

TEST_F(CredentialStoreTest, ChunksCountCharactersNotBytes) {
  // Each character takes 3 bytes in UTF-8, 3003 in all. Cutting by bytes would give four chunks
  // and split characters; cutting by characters gives 1000 and 1.
  const std::string secret = repeat("汉", 1001);
  ASSERT_TRUE(store_.write_credential_chunked("k", secret));
  EXPECT_EQ(port_.text("k.c0"), repeat("汉", 1000));
  EXPECT_EQ(port_.text("k.c1"), "汉");
  EXPECT_EQ(store_.read_credential_chunked("k"), secret);
}

// The count is "1" rather than "0", and the secret reads back as an empty string, which differs
// from an absent one.
TEST_F(CredentialStoreTest, EmptySecretIsOneEmptyChunk) {
  ASSERT_TRUE(store_.write_credential_chunked("k", ""));
  EXPECT_EQ(port_.text("k.c0"), "");
  EXPECT_EQ(port_.text("k"), "1");
  EXPECT_EQ(store_.read_credential_chunked("k"), "");
}

TEST_F(CredentialStoreTest, ShorterOverwriteLeavesNoStaleChunk) {
  ASSERT_TRUE(store_.write_credential_chunked("k", numbered_secret(2500)));
  ASSERT_TRUE(store_.write_credential_chunked("k", "short"));
  // The first write left c0 to c2. The second needs only c0, so c1 and c2 must be gone even though
  // the new count would no longer reach them.
  EXPECT_EQ(port_.keys(), (std::vector<std::string>{"k", "k.c0"}));
  EXPECT_EQ(store_.read_credential_chunked("k"), "short");
}

TEST_F(CredentialStoreTest, CountTextsOutsideUnsignedDecimalReadAsAbsent) {
  struct Case {
    std::string count;
    std::optional<std::string> secret;
  };
  // A single leading plus is accepted and "0" gives an empty secret, though chunks exist. Spaces,
  // signs without digits, hex and full-width digits are refused, and so is 18446744073709551616,
  // which is 2 to the 64th and overflows 64 bits.
  const Case cases[] = {
      {"2", "ab"},  {"+2", "ab"},  {"0", ""},          {"-1", std::nullopt},
      {"2 ", std::nullopt}, {" 2", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
      {"++2", std::nullopt}, {"0x2", std::nullopt}, {"２", std::nullopt}, {"18446744073709551616", std::nullopt},
      {"hunter2", std::nullopt},
  };
  port_.put("k.c0", "a");
  port_.put("k.c1", "b");
  for (const auto& c : cases) {
    // Replaces just the count entry; the chunks "a" and "b" stay, so a count of two joins to "ab".
    port_.put("k", c.count);
    EXPECT_EQ(store_.read_credential_chunked("k"), c.secret) << "count '" << c.count << "'";
  }
}

// Leading zeros are allowed and the chunk limit is inclusive. The last number still fits 64 bits,
// so it is the limit and not overflow that refuses it.
TEST(CredentialChunkCount, ParsesOnlyPlausibleCounts) {
  EXPECT_EQ(parse_chunk_count("+0"), 0u);
  EXPECT_EQ(parse_chunk_count("007"), 7u);
  EXPECT_EQ(parse_chunk_count(std::to_string(kMaxCredentialChunks)), kMaxCredentialChunks);
  EXPECT_EQ(parse_chunk_count(std::to_string(kMaxCredentialChunks + 1)), std::nullopt);
  EXPECT_EQ(parse_chunk_count("18446744073709551615"), std::nullopt);
}

TEST_F(CredentialStoreTest, MissingChunkReadsAsAbsentWithItsLine) {
  // The count promises two chunks but only c0 is present. The read gives nothing rather than the
  // part it found, and the line names the first gap.
  port_.put("k", "2");
  port_.put("k.c0", "a");
  base::CapturedLines lines;
  EXPECT_EQ(store_.read_credential_chunked("k"), std::nullopt);
  EXPECT_EQ(lines.lines(), std::vector<std::string>{"[credential] 分片缺失 k.c1（视为无凭证）"});
}

TEST_F(CredentialStoreTest, PlainSecretUnderTheCountKeyIsRemovedAlone) {
  port_.put("k", "not a number");
  port_.put("k.c0", "unrelated");
  EXPECT_EQ(store_.read_credential_chunked("k"), std::nullopt);
  // The text is no count, so removal has no chunks to look for: it deletes the entry itself and
  // leaves k.c0, which may belong to something else.
  ASSERT_TRUE(store_.remove_credential_chunked("k"));
  EXPECT_EQ(port_.keys(), std::vector<std::string>{"k.c0"});
}

TEST_F(CredentialStoreTest, NumericPlainSecretIsNotWalkedAsAHugeCount) {
  // A numeric API key stored with the plain call must not make the chunked removal walk billions
  // of chunk names.
  port_.put("k", "1234567890123");
  // The number is far above kMaxCredentialChunks, so it is treated like any text that is no count
  // and only the entry k is deleted.
  ASSERT_TRUE(store_.remove_credential_chunked("k"));
  EXPECT_TRUE(port_.keys().empty());
}

// Removal is idempotent. The chunked call finds no count, so it logs the same single line as the
// plain one.
TEST_F(CredentialStoreTest, RemovingWhatNeverExistedSucceedsWithTheNotFoundLine) {
  base::CapturedLines lines;
  ASSERT_TRUE(store_.remove_credential("ghost"));
  ASSERT_TRUE(store_.remove_credential_chunked("ghost"));
  EXPECT_EQ(lines.lines(), (std::vector<std::string>{"[credential] 删除 ghost: 不存在（幂等成功）",
                                                     "[credential] 删除 ghost: 不存在（幂等成功）"}));
}

TEST_F(CredentialStoreTest, ChunkedRemovalRemovesChunksThenTheCount) {
  ASSERT_TRUE(store_.write_credential_chunked("k", numbered_secret(1500)));
  base::CapturedLines lines;
  ASSERT_TRUE(store_.remove_credential_chunked("k"));
  EXPECT_TRUE(port_.keys().empty());
  // The count goes last. If a chunk cannot be deleted, the count is still there and a later
  // removal can find the remaining chunks.
  EXPECT_EQ(lines.lines(), (std::vector<std::string>{"[credential] 已删除: k.c0", "[credential] 已删除: k.c1",
                                                     "[credential] 已删除: k"}));
}

TEST_F(CredentialStoreTest, LengthLimitsAreCheckedBeforeThePlatformCall) {
  const std::string secret_too_long =
      "写入凭证失败: Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars";
  const std::string key_too_long = "创建凭证条目失败: Attribute 'user' is longer than platform limit of 513 chars";
  struct Case {
    std::string name;
    std::string key;
    std::string secret;
    std::optional<std::string> error;
  };
  // The secret limit is 2560 bytes of UTF-16, or 1280 units; a character outside the BMP takes
  // two, so 640 fit. The key limit counts UTF-8 bytes: 256 two-byte letters plus one make 513,
  // while 257 of them make 514 and are refused.
  const Case cases[] = {
      {"1280 units", "k", std::string(1280, 'x'), std::nullopt},
      {"1281 units", "k", std::string(1281, 'x'), secret_too_long},
      {"640 astral", "k", repeat("😀", 640), std::nullopt},
      {"641 astral", "k", repeat("😀", 641), secret_too_long},
      {"513-byte key", std::string(513, 'k'), "s", std::nullopt},
      {"514-byte key", std::string(514, 'k'), "s", key_too_long},
      {"513 bytes, fewer characters", repeat("é", 256) + "k", "s", std::nullopt},
      {"514 bytes, fewer characters", repeat("é", 257), "s", key_too_long},
  };
  for (const auto& c : cases) {
    // A fresh fake for each case, so that the check for no entries is not upset by an earlier
    // success.
    FakeCredentials port;
    CredentialStore store(port, std::string(kService));
    auto written = store.write_credential(c.key, c.secret);
    if (!c.error) {
      // error() is read only when the write failed, as a success has none.
      EXPECT_TRUE(written) << c.name << ": " << (written ? "" : written.error());
      EXPECT_EQ(store.read_credential(c.key), c.secret) << c.name;
    } else {
      ASSERT_FALSE(written) << c.name;
      EXPECT_EQ(written.error(), *c.error) << c.name;
      EXPECT_TRUE(port.keys().empty()) << c.name;
    }
  }
}

TEST_F(CredentialStoreTest, ChunkWithTooManyAstralCharactersFailsAndLeavesNoCount) {
  // 1000 characters, 281 of them outside the BMP: 1281 UTF-16 units.
  const std::string chunk = repeat("😀", 281) + std::string(719, 'x');
  base::CapturedLines lines;
  // The tail puts a second chunk behind the oversized one; the error and the line must name k.c0.
  auto written = store_.write_credential_chunked("k", chunk + "tail");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(),
            "写入凭证失败: Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars");
  EXPECT_TRUE(lines.contains("[credential] 分片写入失败 k.c0: " + written.error()));
  EXPECT_TRUE(port_.keys().empty());

  // The same 1000 characters with one fewer outside the BMP: 280 * 2 + 720 is 1280 units, exactly
  // the limit.
  ASSERT_TRUE(store_.write_credential_chunked("k", repeat("😀", 280) + std::string(720, 'x')));
}

TEST_F(CredentialStoreTest, ChunkNamesPastTheKeyLimitFailAtTheEntryStep) {
  // 511 bytes plus the three of ".c0" make 514, one over the limit of 513.
  const std::string key(511, 'k');  // fits; "….c0" does not
  auto written = store_.write_credential_chunked(key, "s");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "创建凭证条目失败: Attribute 'user' is longer than platform limit of 513 chars");
  // Created after the write, so it holds only the lines of the read. A read with too long a key
  // gives nothing and logs the reason instead of returning an error.
  base::CapturedLines lines;
  EXPECT_EQ(store_.read_credential(std::string(514, 'k')), std::nullopt);
  EXPECT_TRUE(lines.contains_fragment("[credential] entry 创建失败 (kkk"));
  EXPECT_TRUE(lines.contains_fragment("): Attribute 'user' is longer than platform limit of 513 chars"));
}

TEST_F(CredentialStoreTest, RefusedOverwriteKeepsTheStoredSecretWhole) {
  // 510 bytes: chunk names up to "….c9" fit the 513-byte limit, "….c10" does not.
  const std::string long_key(510, 'k');
  struct Case {
    std::string name;
    std::string key;
    std::string secret;
    std::string error;
  };
  // Each secret is bad at a different point, in places only a check of the whole secret finds
  // before writing. In the last case, 10500 characters need 11 chunks, so the first ten names fit
  // and the eleventh, ending in c10, is one byte too long.
  const Case cases[] = {
      {"not UTF-8", "auth_cn_token", numbered_secret(10) + "\xFF", "写入凭证失败: Data is not UTF-8 encoded"},
      {"over the chunk count", "auth_cn_token", std::string(kMaxCredentialChunks * kCredentialChunkScalars + 1, 'x'),
       "写入凭证失败: Attribute 'secret' is longer than platform limit of 10000000 chars"},
      // The second chunk: 300 characters outside the BMP and 700 inside, 1300 UTF-16 units.
      {"a later chunk too long in UTF-16", "auth_cn_token",
       numbered_secret(1000) + repeat("😀", 300) + numbered_secret(700),
       "写入凭证失败: Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars"},
      {"a chunk name over the key limit", long_key, numbered_secret(10500),
       "创建凭证条目失败: Attribute 'user' is longer than platform limit of 513 chars"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCredentials port;
    CredentialStore store(port, std::string(kService));
    const std::string stored = numbered_secret(2500);
    // The old secret must survive, so the new one has to be checked completely before the first
    // old chunk is deleted or overwritten.
    ASSERT_TRUE(store.write_credential_chunked(c.key, stored));
    const auto keys_before = port.keys();

    auto written = store.write_credential_chunked(c.key, c.secret);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), c.error);
    // Equal keys show that nothing was added or removed; the read below shows that the contents
    // are unchanged too.
    EXPECT_EQ(port.keys(), keys_before);
    EXPECT_EQ(store.read_credential_chunked(c.key), stored);
  }
}

TEST(CredentialErrorText, NamesTheWindowsError) {
  struct Case {
    std::uint32_t code;
    std::string text;
  };
  // The missing logon session has a wording of its own for no access; the other codes share the
  // failure text, and a code without a name is shown as a number.
  const Case cases[] = {
      {1312, "Couldn't access platform secure storage: Windows ERROR_NO_SUCH_LOGON_SESSION"},
      {87, "Platform secure storage failure: Windows ERROR_INVALID_PARAMETER"},
      {1004, "Platform secure storage failure: Windows ERROR_INVALID_FLAGS"},
      {1168, "Platform secure storage failure: Windows ERROR_NOT_FOUND"},
      {2202, "Platform secure storage failure: Windows ERROR_BAD_USERNAME"},
      {5, "Platform secure storage failure: Windows error code 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(credential_error_text(c.code), c.text) << c.code;
}

TEST_F(CredentialStoreTest, PlatformErrorsReachTheCallerOrTheReadLine) {
  port_.fail_write("k", os::kErrorNoSuchLogonSession);
  auto written = store_.write_credential("k", "s");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "写入凭证失败: Couldn't access platform secure storage: Windows ERROR_NO_SUCH_LOGON_SESSION");

  // The write fault on "k" is still set, so the entry is planted directly in the fake.
  port_.put("k", "s");
  port_.fail_read("k", os::kErrorNoSuchLogonSession);
  base::CapturedLines lines;
  // A read reports a platform error as an absent secret and a log line; writes and deletes return
  // it to the caller.
  EXPECT_EQ(store_.read_credential("k"), std::nullopt);
  EXPECT_EQ(lines.lines(), std::vector<std::string>{
                               "[credential] 读取 k 失败: Couldn't access platform secure storage: Windows "
                               "ERROR_NO_SUCH_LOGON_SESSION"});

  port_.fail_delete("k", 5);
  auto removed = store_.remove_credential("k");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "删除凭证失败: Platform secure storage failure: Windows error code 5");
  // The entry is still there after the refused delete.
  EXPECT_NE(port_.find("k"), nullptr);
}

TEST_F(CredentialStoreTest, FailedChunkWriteKeepsEarlierChunksAndWritesNoCount) {
  const std::string secret = numbered_secret(2500);
  // Values 0 to 2 make that chunk fail; 3 makes the count entry fail after all three chunks were
  // written.
  for (std::size_t failing = 0; failing <= 3; ++failing) {
    FakeCredentials port;
    CredentialStore store(port, std::string(kService));
    const std::string failing_key = failing == 3 ? "k" : chunk_key("k", failing);
    port.fail_write(failing_key, os::kErrorNoSuchLogonSession);
    base::CapturedLines lines;
    auto written = store.write_credential_chunked("k", secret);
    ASSERT_FALSE(written) << failing;
    EXPECT_EQ(port.find("k"), nullptr) << failing;
    // Chunks before the failing one exist and later ones do not: with failing 1, only k.c0 is
    // stored. This proves the ascending order and the stop at the first failure.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(port.find(chunk_key("k", i)) != nullptr, i < failing) << failing;
    // Without a count the leftover chunks are invisible to readers, so half a secret is never
    // returned.
    EXPECT_EQ(store.read_credential_chunked("k"), std::nullopt) << failing;
    // The count entry is not a chunk: its failure is the plain write error without the chunk line.
    EXPECT_EQ(lines.contains_fragment("分片写入失败 " + failing_key), failing < 3) << failing;
  }
}

TEST_F(CredentialStoreTest, FailedChunkRemovalStopsAndKeepsTheCount) {
  const std::string secret = numbered_secret(2500);
  for (std::size_t failing = 0; failing < 3; ++failing) {
    FakeCredentials port;
    CredentialStore store(port, std::string(kService));
    ASSERT_TRUE(store.write_credential_chunked("k", secret));
    // Set after the successful write, so that only the removal meets the fault.
    port.fail_delete(chunk_key("k", failing), 5);
    auto removed = store.remove_credential_chunked("k");
    ASSERT_FALSE(removed) << failing;
    EXPECT_EQ(removed.error(), "删除凭证失败: Platform secure storage failure: Windows error code 5");
    EXPECT_EQ(port.text("k"), "3") << failing;
    // Chunks are deleted in ascending order up to the failure: with failing 1, k.c0 is gone while
    // k.c1 and k.c2 remain.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(port.find(chunk_key("k", i)) != nullptr, i >= failing) << failing;
    // A chunked write over it stops before writing anything.
    EXPECT_FALSE(store.write_credential_chunked("k", "new")) << failing;
    // The old count must survive this attempt as well, since it is what leads a later removal to
    // the remaining chunks.
    EXPECT_EQ(port.text("k"), "3") << failing;
  }
}

TEST_F(CredentialStoreTest, DamagedBlobsReadAsAbsentWithALine) {
  struct Case {
    std::string name;
    std::vector<std::byte> blob;
  };
  // Bytes are low first, so 3D D8 is the high surrogate 0xD83D and 00 DC the low surrogate 0xDC00.
  // A high one needs a low one right after it; alone or in reversed order they form no character.
  // Three bytes cannot be whole units.
  const Case cases[] = {
      {"odd length", {std::byte{'a'}, std::byte{0}, std::byte{'b'}}},
      {"lone high surrogate", {std::byte{0x3D}, std::byte{0xD8}}},
      {"lone low surrogate", {std::byte{0x00}, std::byte{0xDC}, std::byte{'a'}, std::byte{0}}},
      {"reversed pair", {std::byte{0x00}, std::byte{0xDE}, std::byte{0x3D}, std::byte{0xD8}}},
  };
  for (const auto& c : cases) {
    port_.put_blob("k", c.blob);
    base::CapturedLines lines;
    EXPECT_EQ(store_.read_credential("k"), std::nullopt) << c.name;
    EXPECT_EQ(lines.lines(), std::vector<std::string>{"[credential] 读取 k 失败: Data is not UTF-8 encoded"}) << c.name;
  }
}

TEST_F(CredentialStoreTest, BrokenUtf8SecretIsRefusedRatherThanStoredRepaired) {
  // The byte 0xFF cannot occur in UTF-8. Storing a replacement character would succeed but hand
  // back a different secret later, so the write is refused and nothing is stored.
  auto written = store_.write_credential("k", "ab\xFF");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "写入凭证失败: Data is not UTF-8 encoded");
  EXPECT_EQ(port_.find("k"), nullptr);
}

TEST_F(CredentialStoreTest, SecretsNeverReachLinesOrErrorTexts) {
  // 1210 characters, so the chunked write makes c0 and c1, and the marker sits at the start of c0.
  const std::string secret = "sk-SECRET-" + numbered_secret(1200);
  const std::string marker = "sk-SECRET-";
  base::CapturedLines lines;
  std::vector<std::string> errors;
  // Keeps the texts of failed results; successes add nothing.
  auto note = [&](const base::Result<void>& result) {
    if (!result) errors.push_back(result.error());
  };
  note(store_.write_credential("plain", marker));
  note(store_.write_credential_chunked("chunked", secret));
  (void)store_.read_credential("plain");
  (void)store_.read_credential_chunked("chunked");
  port_.put_blob("damaged", {std::byte{'s'}});
  (void)store_.read_credential("damaged");
  // Lets the second chunk fail in the overwrite below, which reaches the chunk failure line and
  // its error text.
  port_.fail_write("chunked.c1", os::kErrorNoSuchLogonSession);
  note(store_.write_credential_chunked("chunked", secret));
  // 1310 units, over the limit of 1280, so this takes the path of the length error.
  note(store_.write_credential("plain", marker + std::string(1300, 'x')));
  port_.fail_read("plain", os::kErrorNoSuchLogonSession);
  (void)store_.read_credential("plain");
  note(store_.remove_credential_chunked("chunked"));
  note(store_.remove_credential("plain"));
  // Without these two checks the loops below would pass on empty lists and prove nothing.
  ASSERT_FALSE(lines.lines().empty());
  ASSERT_FALSE(errors.empty());
  for (const auto& line : lines.lines()) EXPECT_EQ(line.find(marker), std::string::npos) << line;
  for (const auto& error : errors) EXPECT_EQ(error.find(marker), std::string::npos) << error;
}

}  // namespace
}  // namespace voxella::storage
