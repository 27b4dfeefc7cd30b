/*
 * Keeps secrets as generic credentials behind the credential port, one entry per key, or as
 * numbered chunks plus an entry holding their count. A write goes through make_entry, which checks
 * and builds the names, then make_credential, which checks and encodes the secret, and then put,
 * which hands the result to the port. Reading reverses the encoding and yields nothing for damaged
 * data. The chunked methods are built on the plain ones and depend on order: the old chunks go
 * first, then the new chunks are written, and the count comes last.
 */
#include "adapters/storage/credential_store.h"

#include <fmt/format.h>

#include <limits>
#include <vector>

#include "base/log.h"
#include "base/utf8.h"

namespace voxella::storage {
namespace {

namespace os = platform::os;

// The credential layer's texts.
constexpr std::string_view kNoAccessText = "Couldn't access platform secure storage: {}";
constexpr std::string_view kPlatformFailureText = "Platform secure storage failure: {}";
constexpr std::string_view kBadEncodingText = "Data is not UTF-8 encoded";
constexpr std::string_view kTooLongText = "Attribute '{}' is longer than platform limit of {} chars";

// The steps of the store, each followed by ": " and the layer's text.
constexpr std::string_view kEntryFailedText = "创建凭证条目失败: {}";
constexpr std::string_view kWriteFailedText = "写入凭证失败: {}";
constexpr std::string_view kDeleteFailedText = "删除凭证失败: {}";

constexpr std::string_view kStoredLine = "[credential] 已存储: {}";
constexpr std::string_view kEntryLine = "[credential] entry 创建失败 ({}): {}";
constexpr std::string_view kReadFailedLine = "[credential] 读取 {} 失败: {}";
constexpr std::string_view kDeletedLine = "[credential] 已删除: {}";
constexpr std::string_view kDeleteMissingLine = "[credential] 删除 {}: 不存在（幂等成功）";
constexpr std::string_view kChunkWriteFailedLine = "[credential] 分片写入失败 {}: {}";
constexpr std::string_view kChunkMissingLine = "[credential] 分片缺失 {}（视为无凭证）";

// These names fill the first placeholder of kTooLongText, so the message says which part of the
// credential was too big.
constexpr std::string_view kUserAttribute = "user";
constexpr std::string_view kTargetAttribute = "target";
constexpr std::string_view kSecretAttribute = "password encoded as UTF-16";
constexpr std::string_view kChunkedSecretAttribute = "secret";
// The blob limit is in bytes and each UTF-16 unit takes two, so Windows' 2560 bytes hold 1280
// units. A character above U+FFFF uses two of them.
constexpr std::size_t kMaxSecretUnits = os::kCredMaxCredentialBlobSize / 2;
constexpr std::string_view kComment = "voxella credential store v1";

struct ErrorName {
  std::uint32_t code;
  std::string_view name;
};
constexpr ErrorName kErrorNames[] = {
    {os::kErrorInvalidParameter, "ERROR_INVALID_PARAMETER"},
    {os::kErrorInvalidFlags, "ERROR_INVALID_FLAGS"},
    {os::kErrorNotFound, "ERROR_NOT_FOUND"},
    {os::kErrorNoSuchLogonSession, "ERROR_NO_SUCH_LOGON_SESSION"},
    {os::kErrorBadUsername, "ERROR_BAD_USERNAME"},
};

// Codes missing from the table keep their number: 5 becomes "Windows error code 5", while a listed
// code shows its symbolic name.
std::string windows_error_name(std::uint32_t code) {
  for (const auto& known : kErrorNames) {
    if (known.code == code) return fmt::format("Windows {}", known.name);
  }
  return fmt::format("Windows error code {}", code);
}

std::string too_long(std::string_view attribute, std::size_t limit) {
  return fmt::format(fmt::runtime(kTooLongText), attribute, limit);
}

// The pattern is chosen at run time, so fmt cannot check it while compiling; a malformed pattern
// would throw fmt::format_error here.
std::string step_error(std::string_view step, std::string_view cause) {
  return fmt::format(fmt::runtime(step), cause);
}

// Writes the low byte first, whatever the machine's byte order, and adds no terminator: U+4E2D
// becomes 2D 4E. from_blob relies on exactly this layout.
std::vector<std::byte> to_blob(std::u16string_view units) {
  std::vector<std::byte> blob;
  blob.reserve(units.size() * 2);
  for (char16_t unit : units) {
    blob.push_back(static_cast<std::byte>(unit & 0xFF));
    blob.push_back(static_cast<std::byte>(unit >> 8));
  }
  return blob;
}

// Strict: an odd length or an unpaired surrogate is damaged data, never repaired into U+FFFD.
std::optional<std::string> from_blob(const std::vector<std::byte>& blob) {
  // The even length also makes blob[i + 1] below a valid access. An empty blob passes and decodes
  // to an empty secret, which is different from no secret.
  if (blob.size() % 2 != 0) return std::nullopt;
  std::u16string units;
  units.reserve(blob.size() / 2);
  for (std::size_t i = 0; i < blob.size(); i += 2) {
    units.push_back(static_cast<char16_t>(std::to_integer<unsigned>(blob[i]) | (std::to_integer<unsigned>(blob[i + 1]) << 8)));
  }
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t unit = units[i];
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // The bounds test has to come first, as a high surrogate may be the last unit. A complete
      // pair such as D83D DE00 is accepted, and the extra increment keeps its second half from
      // being taken for a lone low surrogate.
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
      ++i;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return std::nullopt;
    }
  }
  return base::utf8::from_utf16(units);
}

}  // namespace

std::string chunk_key(std::string_view key, std::size_t index) { return fmt::format("{}.c{}", key, index); }

std::optional<std::uint64_t> parse_chunk_count(std::string_view text) {
  // Only one sign is removed, so "+12" gives 12 while "++12" fails at the second sign and "+"
  // alone fails as empty.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because unsigned overflow would wrap silently to a small,
    // plausible count. With value 1844674407370955161 the digit 5 just fits the 64-bit maximum and
    // the digit 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value > kMaxCredentialChunks) return std::nullopt;
  return value;
}

std::string credential_error_text(std::uint32_t windows_error) {
  const auto pattern = windows_error == os::kErrorNoSuchLogonSession ? kNoAccessText : kPlatformFailureText;
  return fmt::format(fmt::runtime(pattern), windows_error_name(windows_error));
}

CredentialStore::CredentialStore(os::CredentialPort& port, std::string service)
    : port_(port), service_(std::move(service)) {}

base::Result<CredentialStore::Entry> CredentialStore::make_entry(std::string_view key) const {
  if (!base::utf8::is_valid(key)) return base::Err(std::string(kBadEncodingText));
  // The limits are compared with UTF-8 bytes, which are never fewer than the UTF-16 units stored.
  // Ten Chinese characters count as 30 here although they take 10 units, so a name that passes
  // also fits after conversion.
  if (key.size() > os::kCredMaxUsernameLength) return base::Err(too_long(kUserAttribute, os::kCredMaxUsernameLength));
  // The target is what the port looks up, so reads and removals must build it the same way as
  // writes. The dot and the service count towards its limit: a 10-byte key with a 7-byte service
  // makes 18.
  const std::string target = fmt::format("{}.{}", key, service_);
  if (target.size() > os::kCredMaxGenericTargetNameLength) {
    return base::Err(too_long(kTargetAttribute, os::kCredMaxGenericTargetNameLength));
  }
  return Entry{base::utf8::to_utf16(target), base::utf8::to_utf16(key)};
}

base::Result<os::Credential> CredentialStore::make_credential(std::string_view key, std::string_view secret) const {
  auto entry = make_entry(key);
  if (!entry) return base::Err(step_error(kEntryFailedText, entry.error()));
  // to_utf16 would turn broken bytes into U+FFFD and store a different secret than was given.
  if (!base::utf8::is_valid(secret)) return base::Err(step_error(kWriteFailedText, kBadEncodingText));
  const std::u16string units = base::utf8::to_utf16(secret);
  // Measured after conversion, since the blob stores UTF-16: neither the byte length nor the
  // character count of the secret gives its size there.
  if (units.size() > kMaxSecretUnits) {
    return base::Err(step_error(kWriteFailedText, too_long(kSecretAttribute, os::kCredMaxCredentialBlobSize)));
  }
  os::Credential credential;
  credential.flags = 0;
  credential.type = os::kCredTypeGeneric;
  credential.target_name = std::move(entry->target_name);
  credential.comment = base::utf8::to_utf16(kComment);
  // Enterprise persistence keeps the credential beyond the logon session and lets it follow a
  // roaming user profile.
  credential.persist = os::kCredPersistEnterprise;
  credential.user_name = std::move(entry->user_name);
  credential.blob = to_blob(units);
  return credential;
}

base::Result<void> CredentialStore::put(std::string_view key, const os::Credential& credential) {
  // `key` serves only the log line; the entry written is the one named in `credential`, so callers
  // must pass a matching pair.
  if (auto written = port_.cred_write(credential, 0); !written) {
    return base::Err(step_error(kWriteFailedText, credential_error_text(written.error())));
  }
  base::log_linef(fmt::runtime(kStoredLine), key);
  return base::Ok();
}

base::Result<void> CredentialStore::write_credential(std::string_view key, std::string_view secret) {
  auto credential = make_credential(key, secret);
  if (!credential) return std::move(credential).take_error();
  return put(key, *credential);
}

std::optional<std::string> CredentialStore::read_credential(std::string_view key) {
  auto entry = make_entry(key);
  if (!entry) {
    base::log_linef(fmt::runtime(kEntryLine), key, entry.error());
    return std::nullopt;
  }
  auto credential = port_.cred_read(entry->target_name, os::kCredTypeGeneric, 0);
  if (!credential) {
    // A missing entry is an ordinary answer, for instance on first use, so it returns nothing
    // without a log line.
    if (credential.error() != os::kErrorNotFound) {
      base::log_linef(fmt::runtime(kReadFailedLine), key, credential_error_text(credential.error()));
    }
    return std::nullopt;
  }
  auto secret = from_blob(credential->blob);
  if (!secret) {
    base::log_linef(fmt::runtime(kReadFailedLine), key, kBadEncodingText);
    return std::nullopt;
  }
  return secret;
}

base::Result<void> CredentialStore::remove_credential(std::string_view key) {
  auto entry = make_entry(key);
  if (!entry) return base::Err(step_error(kEntryFailedText, entry.error()));
  auto deleted = port_.cred_delete(entry->target_name, os::kCredTypeGeneric, 0);
  if (deleted) {
    base::log_linef(fmt::runtime(kDeletedLine), key);
    return base::Ok();
  }
  // Treating a missing entry as success lets remove_credential_chunked be repeated after a partial
  // removal: chunks that are already gone do not stop it.
  if (deleted.error() == os::kErrorNotFound) {
    base::log_linef(fmt::runtime(kDeleteMissingLine), key);
    return base::Ok();
  }
  return base::Err(step_error(kDeleteFailedText, credential_error_text(deleted.error())));
}

base::Result<void> CredentialStore::write_credential_chunked(std::string_view key, std::string_view secret) {
  // Everything that can refuse the new secret is checked before the old one goes: removing first
  // and refusing afterwards would lose the stored secret.
  if (!base::utf8::is_valid(secret)) return base::Err(step_error(kWriteFailedText, kBadEncodingText));
  // A count the reader would refuse would lose the secret, so such a secret is refused up front.
  const std::size_t scalars = base::utf8::count_scalars(secret);
  // The product is 10000 * 1000, so a secret of exactly 10,000,000 scalars is still accepted.
  if (scalars > kMaxCredentialChunks * kCredentialChunkScalars) {
    return base::Err(step_error(kWriteFailedText,
                                too_long(kChunkedSecretAttribute, kMaxCredentialChunks * kCredentialChunkScalars)));
  }
  struct Chunk {
    std::string name;
    os::Credential credential;
  };
  // Builds all credentials in memory first. A secret of 2500 characters gives chunks of 1000, 1000
  // and 500 under .c0 to .c2 and the count "3".
  std::vector<Chunk> chunks;
  std::string_view rest = secret;
  // The body runs at least once, so an empty secret becomes one empty chunk with the count "1" and
  // reads back as an empty string instead of as absent.
  do {
    // Cutting between scalars keeps a surrogate pair within one chunk; from_blob decodes each
    // chunk alone and would reject half a pair.
    const std::string_view text = base::utf8::take_scalars(rest, kCredentialChunkScalars);
    rest.remove_prefix(text.size());
    std::string name = chunk_key(key, chunks.size());
    auto credential = make_credential(name, text);
    if (!credential) {
      base::log_linef(fmt::runtime(kChunkWriteFailedLine), name, credential.error());
      return std::move(credential).take_error();
    }
    chunks.push_back({std::move(name), std::move(*credential)});
  } while (!rest.empty());
  auto count = make_credential(key, std::to_string(chunks.size()));
  if (!count) return std::move(count).take_error();

  // Removal uses the old count, so it must run before that count is replaced. If five chunks were
  // followed by two without it, .c2 to .c4 would stay behind with nothing pointing to them.
  if (auto removed = remove_credential_chunked(key); !removed) return removed;
  for (const Chunk& chunk : chunks) {
    if (auto written = put(chunk.name, chunk.credential); !written) {
      base::log_linef(fmt::runtime(kChunkWriteFailedLine), chunk.name, written.error());
      return written;
    }
  }
  return put(key, *count);
}

std::optional<std::string> CredentialStore::read_credential_chunked(std::string_view key) {
  const auto count_text = read_credential(key);
  if (!count_text) return std::nullopt;
  const auto count = parse_chunk_count(*count_text);
  if (!count) return std::nullopt;
  std::string secret;
  for (std::uint64_t index = 0; index < *count; ++index) {
    const std::string name = chunk_key(key, index);
    auto chunk = read_credential(name);
    if (!chunk) {
      base::log_linef(fmt::runtime(kChunkMissingLine), name);
      // A partly read secret is discarded, so the caller gets the whole text or nothing.
      return std::nullopt;
    }
    secret += *chunk;
  }
  return secret;
}

base::Result<void> CredentialStore::remove_credential_chunked(std::string_view key) {
  const auto count_text = read_credential(key);
  const auto count = count_text ? parse_chunk_count(*count_text) : std::nullopt;
  // Without a usable count the key is treated as a plain entry, so this also removes a non-numeric
  // secret stored by write_credential.
  if (!count) return remove_credential(key);
  for (std::uint64_t index = 0; index < *count; ++index) {
    if (auto removed = remove_credential(chunk_key(key, index)); !removed) return removed;
  }
  // The count goes last because it is the only record of how many chunks exist; after a failure
  // above, another call can still find the rest.
  return remove_credential(key);
}

}  // namespace voxella::storage
