/*
 * Stores, reads and deletes credentials, translating between the port's own strings and bytes and
 * the pointer-based CREDENTIALW. Writing lends pointers into local copies for the length of one
 * call. Reading copies each field out of the system's block before that block is freed, so the
 * result owns all its data.
 */
#include "platform/win32/win32_credentials.h"

#include <windows.h>
#include <wincred.h>

#include "platform/win32/win32_handles.h"

namespace voxella::platform::win32 {
namespace {

// A credential CredReadW allocated, freed with CredFree.
class CredentialBuffer {
 public:
  CredentialBuffer() = default;
  ~CredentialBuffer() {
    if (credential_ != nullptr) CredFree(credential_);
  }
  // A copied owner would free the same block twice.
  CredentialBuffer(const CredentialBuffer&) = delete;
  CredentialBuffer& operator=(const CredentialBuffer&) = delete;
  // For one CredReadW per object: an earlier pointer would be overwritten without being freed.
  PCREDENTIALW* put() { return &credential_; }
  const CREDENTIALW* get() const { return credential_; }

 private:
  PCREDENTIALW credential_ = nullptr;
};

// Null fields become empty strings, the reverse of writable: an empty comment is written as null
// and reads back as empty.
std::u16string text_of(const wchar_t* text) { return text == nullptr ? std::u16string() : to_u16(text); }

// CREDENTIALW fields are non-const pointers; the call only reads them.
wchar_t* writable(std::wstring& text) { return text.empty() ? nullptr : text.data(); }

}  // namespace

os::OsStatus Win32Credentials::cred_write(const os::Credential& credential, std::uint32_t flags) {
  std::wstring target = to_wide(credential.target_name);
  std::wstring comment = to_wide(credential.comment);
  std::wstring alias = to_wide(credential.target_alias);
  std::wstring user = to_wide(credential.user_name);
  // The native struct only points at these locals, so they must outlive CredWriteW; copying also
  // gives the non-const pointers it wants.
  std::vector<std::byte> blob = credential.blob;
  CREDENTIALW native{};
  native.Flags = credential.flags;
  native.Type = credential.type;
  native.TargetName = target.data();
  native.Comment = writable(comment);
  native.Persist = credential.persist;
  native.TargetAlias = writable(alias);
  native.UserName = writable(user);
  native.CredentialBlobSize = static_cast<DWORD>(blob.size());
  native.CredentialBlob = blob.empty() ? nullptr : reinterpret_cast<LPBYTE>(blob.data());
  if (!CredWriteW(&native, flags)) return os::os_error(last_error());
  return os::os_ok();
}

os::OsResult<os::Credential> Win32Credentials::cred_read(std::u16string_view target_name, std::uint32_t type,
                                                        std::uint32_t flags) {
  const std::wstring target = to_wide(target_name);
  CredentialBuffer buffer;
  if (!CredReadW(target.c_str(), type, flags, buffer.put())) return os::os_error(last_error());
  const CREDENTIALW& native = *buffer.get();
  os::Credential credential;
  credential.flags = native.Flags;
  credential.type = native.Type;
  credential.target_name = text_of(native.TargetName);
  credential.comment = text_of(native.Comment);
  credential.persist = native.Persist;
  credential.target_alias = text_of(native.TargetAlias);
  credential.user_name = text_of(native.UserName);
  const auto* bytes = reinterpret_cast<const std::byte*>(native.CredentialBlob);
  // The blob is raw bytes with no terminator, so its length comes from CredentialBlobSize; a null
  // pointer leaves it empty.
  if (bytes != nullptr) credential.blob.assign(bytes, bytes + native.CredentialBlobSize);
  return credential;
}

os::OsStatus Win32Credentials::cred_delete(std::u16string_view target_name, std::uint32_t type, std::uint32_t flags) {
  const std::wstring target = to_wide(target_name);
  if (!CredDeleteW(target.c_str(), type, flags)) return os::os_error(last_error());
  return os::os_ok();
}

}  // namespace voxella::platform::win32
