/*
 * Keeps the registry as two maps: keys_ holds values by folded full path, and open_ ties each
 * handle to such a path and the access it was opened with. Opening or creating a key yields a
 * handle, and the value calls go from handle to path to value. Each operation that has a fault
 * switch checks it first, before handles or access, and all public methods take the one mutex.
 */
#include "platform/sim/sim_registry.h"

namespace voxella::platform::sim {
// Builds the folded full path, or nothing for an unknown or closed handle. With the current-user
// root, "Software\App\" gives "hkcu\software\app"; opening "Sub" under that handle gives
// "hkcu\software\app\sub". It reads open_, so the caller must hold mutex_.
std::optional<std::u16string> SimRegistry::path_of(os::Hkey root, std::u16string_view sub_key) const {
  std::u16string base;
  if (root == os::kHkeyCurrentUser) base = u"hkcu";
  else if (root == os::kHkeyLocalMachine) base = u"hklm";
  else if (auto it = open_.find(root); it != open_.end()) base = it->second.path;
  else return std::nullopt;
  std::u16string sub = fold_ascii_case(sub_key);
  while (!sub.empty() && sub.back() == u'\\') sub.pop_back();
  // An empty sub-key names the base key itself, which gives a second, independent handle to it.
  if (sub.empty()) return base;
  return base + u"\\" + sub;
}

os::OsResult<os::Hkey> SimRegistry::reg_open_key_ex(os::Hkey root, std::u16string_view sub_key, std::uint32_t access) {
  std::lock_guard lock(mutex_);
  if (auto error = faults_.get(RegistryOp::Open)) return os::os_error(*error);
  auto path = path_of(root, sub_key);
  if (!path) return os::os_error(os::kErrorInvalidHandle);
  // The two roots exist even when keys_ has no entry for them.
  bool is_root = *path == u"hkcu" || *path == u"hklm";
  if (!is_root && !keys_.count(*path)) return os::os_error(os::kErrorFileNotFound);
  os::Hkey key = next_key_;
  next_key_ += 4;
  // The access is only stored here; the value calls test it later.
  open_[key] = OpenKey{*path, access};
  return key;
}

os::OsResult<os::Hkey> SimRegistry::reg_create_key_ex(os::Hkey root, std::u16string_view sub_key, std::uint32_t,
                                                      std::uint32_t access) {
  std::lock_guard lock(mutex_);
  if (auto error = faults_.get(RegistryOp::Create)) return os::os_error(*error);
  auto path = path_of(root, sub_key);
  if (!path) return os::os_error(os::kErrorInvalidHandle);
  // Parents are created with their child, as RegCreateKeyExW does.
  for (std::size_t pos = path->find(u'\\'); pos != std::u16string::npos; pos = path->find(u'\\', pos + 1)) {
    // For "hkcu\software\app" this yields "hkcu", which is skipped, then "hkcu\software".
    std::u16string parent = path->substr(0, pos);
    if (parent != u"hkcu" && parent != u"hklm") keys_[parent];
  }
  // operator[] adds the key only if it is absent, so creating an existing key keeps its values.
  keys_[*path];
  os::Hkey key = next_key_;
  next_key_ += 4;
  open_[key] = OpenKey{*path, access};
  return key;
}

os::OsResult<os::RegValue> SimRegistry::reg_query_value_ex(os::Hkey key, std::u16string_view name) {
  std::lock_guard lock(mutex_);
  if (auto error = faults_.get(RegistryOp::Query)) return os::os_error(*error);
  auto it = open_.find(key);
  if (it == open_.end()) return os::os_error(os::kErrorInvalidHandle);
  if ((it->second.access & os::kKeyQueryValue) == 0) return os::os_error(os::kErrorAccessDenied);
  auto values = keys_.find(it->second.path);
  // Reached, for example, when a root was opened but no value was ever set in it.
  if (values == keys_.end()) return os::os_error(os::kErrorFileNotFound);
  auto value = values->second.find(fold_ascii_case(name));
  if (value == values->second.end()) return os::os_error(os::kErrorFileNotFound);
  return value->second.value;
}

os::OsStatus SimRegistry::reg_set_value_ex(os::Hkey key, std::u16string_view name, std::uint32_t type,
                                           const std::vector<std::byte>& data) {
  std::lock_guard lock(mutex_);
  if (auto error = faults_.get(RegistryOp::Set)) return os::os_error(*error);
  auto it = open_.find(key);
  if (it == open_.end()) return os::os_error(os::kErrorInvalidHandle);
  if ((it->second.access & os::kKeySetValue) == 0) return os::os_error(os::kErrorAccessDenied);
  // The lookup name is folded while the caller's spelling is kept beside the data. Setting "Path"
  // after "PATH" replaces the type, data and spelling of one value.
  keys_[it->second.path][fold_ascii_case(name)] = Value{std::u16string(name), os::RegValue{type, data}};
  return os::os_ok();
}

os::OsStatus SimRegistry::reg_delete_value(os::Hkey key, std::u16string_view name) {
  std::lock_guard lock(mutex_);
  if (auto error = faults_.get(RegistryOp::Delete)) return os::os_error(*error);
  auto it = open_.find(key);
  if (it == open_.end()) return os::os_error(os::kErrorInvalidHandle);
  // Deleting needs the same right as setting, as in Win32.
  if ((it->second.access & os::kKeySetValue) == 0) return os::os_error(os::kErrorAccessDenied);
  auto values = keys_.find(it->second.path);
  if (values == keys_.end() || values->second.erase(fold_ascii_case(name)) == 0) return os::os_error(os::kErrorFileNotFound);
  return os::os_ok();
}

os::OsStatus SimRegistry::reg_close_key(os::Hkey key) {
  std::lock_guard lock(mutex_);
  // Only the handle goes; the key and its values stay. Handles opened beneath it keep working
  // because each holds its full path. Closing twice gives an invalid handle error.
  if (open_.erase(key) == 0) return os::os_error(os::kErrorInvalidHandle);
  return os::os_ok();
}

void SimRegistry::set_fault(RegistryOp op, std::optional<std::uint32_t> error) {
  // Sharing the operations' lock means a switch changes between calls, not in the middle of one.
  std::lock_guard lock(mutex_);
  faults_.set(op, error);
}

std::size_t SimRegistry::open_keys() const {
  std::lock_guard lock(mutex_);
  return open_.size();
}

}  // namespace voxella::platform::sim
