/*
 * Keeps the per-user launch-at-login value in the registry and acts on the flag that value passes
 * to the program. Reads, writes and deletes go through small helpers that turn system codes into
 * texts; the public operations add context to those texts or log them. At start-up the migration
 * from the old name must run before the upgrade, which then sees the entry the migration made and
 * rewrites it if its command is out of date. Both repairs only log, so a registry problem does not
 * stop the start.
 */
#include "app/autostart.h"

#include <algorithm>

#include "base/log.h"
#include "base/utf8.h"

namespace voxella::app {
namespace {

namespace os = platform::os;

constexpr std::u16string_view kRunKey = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr std::u16string_view kValueName = u"VOXELLA";
// The entry the maker's earlier product left; its data is never used.
constexpr std::u16string_view kLegacyValueName = u"Bellwick";
constexpr std::string_view kMainWindowLabel = "main";

constexpr std::string_view kReadFailedLine = "[autostart] 读取失败: {}";
constexpr std::string_view kEnabledLine = "[autostart] 已开启后台托盘启动 (command 长度={} 字符)";
constexpr std::string_view kDisabledLine = "[autostart] 已关闭";
constexpr std::string_view kNoExeText = "无法获取 current_exe: {}";
constexpr std::string_view kWriteFailedText = "autostart 写入失败: {}";
constexpr std::string_view kDeleteFailedText = "autostart 删除失败: {}";

constexpr std::string_view kMigrateReadFailedLine = "[autostart] 迁移：读取旧条目失败: {}";
constexpr std::string_view kMigrateEnableFailedLine = "[autostart] 迁移：登记新 VOXELLA 名失败: {}";
constexpr std::string_view kMigrateCleanedLine = "[autostart] 迁移：已清理旧 Bellwick 自启动条目";
constexpr std::string_view kMigrateDeleteFailedLine = "[autostart] 迁移：删除旧 Bellwick 条目失败: {}";

constexpr std::string_view kUpgradeReadFailedLine = "[autostart] 升级检查读取失败: {}";
constexpr std::string_view kUpgradeNoExeLine = "[autostart] 升级检查无法解析 current_exe: {}";
constexpr std::string_view kUpgradedLine = "[autostart] 已把现有登录启动项升级为后台托盘启动";
constexpr std::string_view kUpgradeFailedLine = "[autostart] 升级现有登录启动项失败: {}";

constexpr std::string_view kLaunchNoMainLine = "[startup] Windows 登录启动未找到主窗口，降级保持默认可见性";
constexpr std::string_view kLaunchHiddenLine = "[startup] Windows 登录启动：主窗口保持隐藏，仅驻留托盘";
constexpr std::string_view kLaunchHideFailedLine = "[startup] Windows 登录启动隐藏主窗口失败: {}";

// Separates absence from failure: readers turn this code into an empty optional and the deleter
// into success, while other codes become error texts.
bool not_found(std::uint32_t code) { return code == os::kErrorFileNotFound; }

std::string error_text(std::uint32_t code) { return os::system_error_text(code); }

// A string value of the Run key: nothing when the key or the value is missing, an error text for
// any other failure, a value of another type included.
base::Result<std::optional<std::string>> read_run_string(os::RegistryPort& registry, std::u16string_view name) {
  // Opened for reading and never created, so merely asking for the setting does not change the
  // registry.
  auto opened = registry.reg_open_key_ex(os::kHkeyCurrentUser, kRunKey, os::kKeyRead);
  if (!opened) {
    if (not_found(opened.error())) return std::optional<std::string>{};
    return base::Err(error_text(opened.error()));
  }
  os::RegKey key(registry, *opened);
  auto value = registry.reg_query_value_ex(key.get(), name);
  if (!value) {
    if (not_found(value.error())) return std::optional<std::string>{};
    return base::Err(error_text(value.error()));
  }
  // Both string types are accepted, and variables in an expandable string are left as written. A
  // number or binary value is an error rather than absence, so callers do not mistake it for a
  // switched-off setting.
  if (value->type != os::kRegSz && value->type != os::kRegExpandSz) {
    return base::Err(error_text(os::kErrorUnsupportedType));
  }
  auto text = os::reg_sz_text(value->data);
  if (!text) return base::Err(error_text(text.error()));
  return std::optional<std::string>(base::utf8::from_utf16(*text));
}

// Deletes one value of the Run key through a key opened with full access; a missing key or value
// is success. The error is the system's text.
base::Result<void> delete_run_value(os::RegistryPort& registry, std::u16string_view name) {
  auto opened = registry.reg_create_key_ex(os::kHkeyCurrentUser, kRunKey, os::kRegOptionNonVolatile, os::kKeyAllAccess);
  if (!opened) {
    if (not_found(opened.error())) return {};
    return base::Err(error_text(opened.error()));
  }
  os::RegKey key(registry, *opened);
  // A value that is already gone counts as deleted, so switching off twice succeeds both times.
  if (auto deleted = registry.reg_delete_value(key.get(), name); !deleted && !not_found(deleted.error())) {
    return base::Err(error_text(deleted.error()));
  }
  return {};
}

}  // namespace

base::Result<std::optional<std::string>> read_autostart_value(os::RegistryPort& registry) {
  return read_run_string(registry, kValueName);
}

base::Result<void> write_autostart_value(os::RegistryPort& registry, std::string_view text) {
  auto opened = registry.reg_create_key_ex(os::kHkeyCurrentUser, kRunKey, os::kRegOptionNonVolatile, os::kKeyAllAccess);
  if (!opened) return base::Err(error_text(opened.error()));
  os::RegKey key(registry, *opened);
  // Stored as a plain string, so percent signs in the executable's path are not taken for
  // environment variables.
  if (auto set =
          registry.reg_set_value_ex(key.get(), kValueName, os::kRegSz, os::reg_sz_data(base::utf8::to_utf16(text)));
      !set) {
    return base::Err(error_text(set.error()));
  }
  return {};
}

// The quotes keep a path with spaces together as one program name: C:\My Apps\a.exe becomes "C:\My
// Apps\a.exe" --autostart. The upgrade compares this text exactly, so any change to its form
// rewrites existing entries at their next start.
base::Result<std::string> desired_autostart_command(os::ProcessPort& processes) {
  auto exe = processes.current_exe();
  if (!exe) return base::Err(fmt::format(fmt::runtime(kNoExeText), error_text(exe.error())));
  // Unpaired surrogates of the path become U+FFFD.
  return fmt::format("\"{}\" {}", base::utf8::from_utf16(*exe), kAutostartFlag);
}

// Folds three outcomes into two: present is true, absent is false, and a failed read is logged and
// also false. The data is not compared, so an entry for another path still counts as on.
bool autostart_enabled(os::RegistryPort& registry) {
  auto value = read_autostart_value(registry);
  if (!value) {
    base::log_linef(fmt::runtime(kReadFailedLine), value.error());
    return false;
  }
  return value->has_value();
}

base::Result<void> enable_autostart(os::RegistryPort& registry, os::ProcessPort& processes) {
  auto command = desired_autostart_command(processes);
  if (!command) return base::Err(command.error());
  if (auto written = write_autostart_value(registry, *command); !written) {
    return base::Err(fmt::format(fmt::runtime(kWriteFailedText), written.error()));
  }
  // Logs the length and not the command, which keeps the user's path out of the log. It counts
  // characters, not bytes: "C:\a.exe" --autostart gives 22, and an accented letter in the path
  // adds one.
  base::log_linef(fmt::runtime(kEnabledLine), base::utf8::count_scalars(*command));
  return {};
}

base::Result<void> disable_autostart(os::RegistryPort& registry) {
  if (auto deleted = delete_run_value(registry, kValueName); !deleted) {
    return base::Err(fmt::format(fmt::runtime(kDeleteFailedText), deleted.error()));
  }
  base::log_line(kDisabledLine);
  return {};
}

void migrate_legacy_autostart(os::RegistryPort& registry, os::ProcessPort& processes) {
  auto legacy = read_run_string(registry, kLegacyValueName);
  if (!legacy) return base::log_linef(fmt::runtime(kMigrateReadFailedLine), legacy.error());
  // The usual case after the first successful run: with no old entry there is nothing to carry
  // over, and nothing is logged.
  if (!legacy->has_value()) return;
  auto current = read_autostart_value(registry);
  // An existing entry under the new name wins and is left alone. One that cannot be read, such as
  // a value that is not a string, is handled like a missing one and written anew.
  if (!current || !current->has_value()) {
    if (auto enabled = enable_autostart(registry, processes); !enabled) {
      base::log_linef(fmt::runtime(kMigrateEnableFailedLine), enabled.error());
    }
  }
  // Removed even when the new entry could not be made: launch at login then stays off until the
  // user switches it on again.
  if (auto deleted = delete_run_value(registry, kLegacyValueName); !deleted) {
    return base::log_linef(fmt::runtime(kMigrateDeleteFailedLine), deleted.error());
  }
  base::log_line(kMigrateCleanedLine);
}

void upgrade_autostart_entry(os::RegistryPort& registry, os::ProcessPort& processes) {
  auto stored = read_autostart_value(registry);
  // Unlike the migration, an unreadable entry is left untouched here.
  if (!stored) return base::log_linef(fmt::runtime(kUpgradeReadFailedLine), stored.error());
  if (!stored->has_value()) return;  // a switched-off setting is never turned on here
  auto desired = desired_autostart_command(processes);
  if (!desired) return base::log_linef(fmt::runtime(kUpgradeNoExeLine), desired.error());
  // An exact text comparison: a moved executable, a missing flag or merely different letter case
  // in the path leads to a rewrite, while an equal entry causes no registry write.
  if (**stored == *desired) return;
  if (auto written = write_autostart_value(registry, *desired); !written) {
    return base::log_linef(fmt::runtime(kUpgradeFailedLine), written.error());
  }
  base::log_line(kUpgradedLine);
}

void apply_autostart_launch(framework::App& app, const std::vector<std::string>& arguments) {
  // The whole argument must match, so --autostart=1 is not taken for a login start.
  if (std::find(arguments.begin(), arguments.end(), kAutostartFlag) == arguments.end()) return;
  // The main window must already exist when this runs; without it there is nothing to hide and
  // start-up simply goes on.
  std::shared_ptr<framework::Window> main = app.get_window(kMainWindowLabel);
  if (!main) return base::log_line(kLaunchNoMainLine);
  if (auto hidden = main->hide(); !hidden) return base::log_linef(fmt::runtime(kLaunchHideFailedLine), hidden.error());
  base::log_line(kLaunchHiddenLine);
}

}  // namespace voxella::app
