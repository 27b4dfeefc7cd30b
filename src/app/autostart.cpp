#include "app/autostart.h"

#include "base/log.h"
#include "base/utf8.h"

namespace voxella::app {
namespace {

namespace os = platform::os;

constexpr std::u16string_view kRunKey = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr std::u16string_view kValueName = u"VOXELLA";
constexpr std::u16string_view kAutostartFlag = u" --autostart";

constexpr std::string_view kReadFailedLine = "[autostart] 读取失败: {}";
constexpr std::string_view kEnabledLine = "[autostart] 已开启后台托盘启动 (command 长度={} 字符)";
constexpr std::string_view kDisabledLine = "[autostart] 已关闭";
constexpr std::string_view kNoExeText = "无法获取 current_exe: {}";
constexpr std::string_view kWriteFailedText = "autostart 写入失败: {}";
constexpr std::string_view kDeleteFailedText = "autostart 删除失败: {}";

bool not_found(std::uint32_t code) { return code == os::kErrorFileNotFound; }

// The key handle, closed on every way out.
class OpenKey {
 public:
  OpenKey(os::RegistryPort& registry, os::Hkey key) : registry_(registry), key_(key) {}
  ~OpenKey() { (void)registry_.reg_close_key(key_); }
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;
  os::Hkey get() const { return key_; }

 private:
  os::RegistryPort& registry_;
  os::Hkey key_;
};

}  // namespace

bool autostart_enabled(os::RegistryPort& registry) {
  auto key = registry.reg_open_key_ex(os::kHkeyCurrentUser, kRunKey, os::kKeyRead);
  if (!key) {
    if (!not_found(key.error())) base::log_linef(kReadFailedLine, os::system_error_text(key.error()));
    return false;
  }
  OpenKey open(registry, *key);
  auto value = registry.reg_query_value_ex(open.get(), kValueName);
  if (value) return true;
  if (!not_found(value.error())) base::log_linef(kReadFailedLine, os::system_error_text(value.error()));
  return false;
}

base::Result<void> enable_autostart(os::RegistryPort& registry, os::ProcessPort& processes) {
  auto exe = processes.current_exe();
  if (!exe) return base::Err(fmt::format(fmt::runtime(kNoExeText), os::system_error_text(exe.error())));
  const std::u16string command = u"\"" + *exe + u"\"" + std::u16string(kAutostartFlag);
  auto key = registry.reg_create_key_ex(os::kHkeyCurrentUser, kRunKey, os::kRegOptionNonVolatile, os::kKeyWrite);
  if (!key) return base::Err(fmt::format(fmt::runtime(kWriteFailedText), os::system_error_text(key.error())));
  OpenKey open(registry, *key);
  if (auto set = registry.reg_set_value_ex(open.get(), kValueName, os::kRegSz, os::reg_sz_data(command)); !set) {
    return base::Err(fmt::format(fmt::runtime(kWriteFailedText), os::system_error_text(set.error())));
  }
  base::log_linef(kEnabledLine, base::utf8::count_scalars(base::utf8::from_utf16(command)));
  return {};
}

base::Result<void> disable_autostart(os::RegistryPort& registry) {
  auto key = registry.reg_create_key_ex(os::kHkeyCurrentUser, kRunKey, os::kRegOptionNonVolatile, os::kKeyAllAccess);
  if (!key) {
    if (not_found(key.error())) return {};
    return base::Err(fmt::format(fmt::runtime(kDeleteFailedText), os::system_error_text(key.error())));
  }
  OpenKey open(registry, *key);
  if (auto deleted = registry.reg_delete_value(open.get(), kValueName); !deleted && !not_found(deleted.error())) {
    return base::Err(fmt::format(fmt::runtime(kDeleteFailedText), os::system_error_text(deleted.error())));
  }
  base::log_line(kDisabledLine);
  return {};
}

}  // namespace voxella::app
