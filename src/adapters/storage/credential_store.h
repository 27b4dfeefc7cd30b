#pragma once
// Secrets in the user's credential manager, never in app.db or a file: one generic credential per
// key under the program's service (the storage name), and a chunked form for secrets longer than
// one credential can hold. Every call goes straight to the credential port; nothing is cached and
// no lock is taken, so two chunked operations on one key must not run at the same time.
// Log lines name keys, never secrets.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/os/credential_port.h"

namespace voxella::storage {

// Characters (scalar values) per chunk of a chunked secret.
inline constexpr std::size_t kCredentialChunkScalars = 1000;
// The largest chunk count a count entry may hold. A larger number is a plain secret that happens
// to be numeric: treating it as a count would make a removal walk billions of chunk names.
inline constexpr std::uint64_t kMaxCredentialChunks = 10000;

// The name of chunk `index` of `key`: "K.c0", "K.c1", ...
std::string chunk_key(std::string_view key, std::size_t index);

// The count text of a count entry as a number: unsigned decimal with one optional leading '+';
// empty, signed, spaced, overflowing or above kMaxCredentialChunks gives nothing.
std::optional<std::uint64_t> parse_chunk_count(std::string_view text);

// The credential layer's text for a Windows error number ("Couldn't access platform secure
// storage: ..." for ERROR_NO_SUCH_LOGON_SESSION, "Platform secure storage failure: ..." else).
std::string credential_error_text(std::uint32_t windows_error);

class CredentialStore {
 public:
  // `port` must outlive the store; `service` is the storage name of the build.
  CredentialStore(platform::os::CredentialPort& port, std::string service);

  // Creates or replaces the secret of `key`; the error names the failed step and the cause.
  base::Result<void> write_credential(std::string_view key, std::string_view secret);
  // The secret of `key`; absent when missing or unreadable (after a line, except plain missing).
  std::optional<std::string> read_credential(std::string_view key);
  // Removes `key`; a key that does not exist is removed successfully.
  base::Result<void> remove_credential(std::string_view key);

  // Replaces any chunked secret of `key` with `secret` in chunks, the count entry written last so
  // a reader never sees a count before all its chunks. Every check (the secret's encoding and
  // length, each chunk and chunk name against the limits) runs before the old secret is removed,
  // so a refused write leaves the stored secret readable and unchanged. A failure of the
  // credential manager half-way leaves no count entry.
  base::Result<void> write_credential_chunked(std::string_view key, std::string_view secret);
  // The chunked secret of `key`; absent when the count or any chunk is missing or unreadable.
  std::optional<std::string> read_credential_chunked(std::string_view key);
  // Removes every chunk and then the count entry; the first failure stops it, keeping the count.
  base::Result<void> remove_credential_chunked(std::string_view key);

 private:
  struct Entry {
    std::u16string target_name;
    std::u16string user_name;
  };
  // The layer's text on a limit failure.
  base::Result<Entry> make_entry(std::string_view key) const;
  // The credential for `key` holding `secret`, every limit checked; the error is the step's text.
  base::Result<platform::os::Credential> make_credential(std::string_view key, std::string_view secret) const;
  // Writes a checked credential and prints the stored line for `key`.
  base::Result<void> put(std::string_view key, const platform::os::Credential& credential);

  platform::os::CredentialPort& port_;
  std::string service_;
};

}  // namespace voxella::storage
