/*
 * Keeps credentials in a map keyed by folded target name and type, so a write, a read and a delete
 * of the same pair meet at one entry. Each of the three operations takes the mutex, lets a set
 * fault answer first, then checks its arguments, and touches the map last, so a failed call leaves
 * the entries as they were. A read hands out a copy, which later writes don't change.
 */
#include "platform/sim/sim_credentials.h"

namespace voxella::platform::sim {
namespace {

bool supported_type(std::uint32_t type) { return type == os::kCredTypeGeneric || type == os::kCredTypeDomainPassword; }

}  // namespace

os::OsStatus SimCredentials::cred_write(const os::Credential& credential, std::uint32_t flags) {
  std::lock_guard lock(mutex_);
  if (auto error = faults_.get(CredentialOp::Write)) return os::os_error(*error);
  // The preserve flag is the one bit accepted here; any other bit fails the call before the fields
  // are looked at.
  if ((flags & ~os::kCredPreserveCredentialBlob) != 0) return os::os_error(os::kErrorInvalidFlags);
  if (!supported_type(credential.type)) return os::os_error(os::kErrorInvalidParameter);
  if (credential.target_name.empty() || credential.target_name.size() > os::kCredMaxGenericTargetNameLength)
    return os::os_error(os::kErrorInvalidParameter);
  if (credential.persist < os::kCredPersistSession || credential.persist > os::kCredPersistEnterprise)
    return os::os_error(os::kErrorInvalidParameter);
  if (credential.blob.size() > os::kCredMaxCredentialBlobSize) return os::os_error(os::kErrorInvalidParameter);
  if (credential.comment.size() > os::kCredMaxStringLength || credential.target_alias.size() > os::kCredMaxStringLength)
    return os::os_error(os::kErrorInvalidParameter);
  if (credential.user_name.size() > os::kCredMaxUsernameLength) return os::os_error(os::kErrorBadUsername);
  // A generic credential may have an empty user name; a domain password may not.
  if (credential.type == os::kCredTypeDomainPassword && credential.user_name.empty()) return os::os_error(os::kErrorBadUsername);
  // The type is part of the key: one target name can hold a generic credential and a domain
  // password side by side, and writing one leaves the other alone.
  Key key{fold_ascii_case(credential.target_name), credential.type};
  auto existing = entries_.find(key);
  // Preserving replaces each field but the secret: the stored blob is carried over and the
  // caller's blob is dropped. It needs an entry to take the blob from, so it can't create one.
  if ((flags & os::kCredPreserveCredentialBlob) != 0) {
    if (existing == entries_.end()) return os::os_error(os::kErrorNotFound);
    os::Credential updated = credential;
    updated.blob = existing->second.blob;
    existing->second = std::move(updated);
    return os::os_ok();
  }
  entries_[key] = credential;
  return os::os_ok();
}

os::OsResult<os::Credential> SimCredentials::cred_read(std::u16string_view target_name, std::uint32_t type, std::uint32_t flags) {
  std::lock_guard lock(mutex_);
  if (auto error = faults_.get(CredentialOp::Read)) return os::os_error(*error);
  if (flags != 0) return os::os_error(os::kErrorInvalidFlags);
  if (target_name.empty()) return os::os_error(os::kErrorInvalidParameter);
  auto it = entries_.find(Key{fold_ascii_case(target_name), type});
  if (it == entries_.end()) return os::os_error(os::kErrorNotFound);
  return it->second;
}

os::OsStatus SimCredentials::cred_delete(std::u16string_view target_name, std::uint32_t type, std::uint32_t flags) {
  std::lock_guard lock(mutex_);
  if (auto error = faults_.get(CredentialOp::Delete)) return os::os_error(*error);
  if (flags != 0) return os::os_error(os::kErrorInvalidFlags);
  if (target_name.empty()) return os::os_error(os::kErrorInvalidParameter);
  if (entries_.erase(Key{fold_ascii_case(target_name), type}) == 0) return os::os_error(os::kErrorNotFound);
  return os::os_ok();
}

void SimCredentials::set_fault(CredentialOp op, std::optional<std::uint32_t> error) {
  std::lock_guard lock(mutex_);
  faults_.set(op, error);
}

std::size_t SimCredentials::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace voxella::platform::sim
