/*
 * Turns the schemes named in the plugin configuration into registry entries of the current user.
 * deep_link_schemes only reads the configuration and yields a list in the form
 * register_all_deep_links takes; that one asks the process port for the running executable once
 * and writes two keys per scheme through set_strings. Registry and process errors come back as
 * text, and keys already written stay.
 */
#include "framework/deep_link.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace voxella::framework {
namespace {

namespace os = platform::os;

constexpr std::string_view kClassesKey = "Software\\Classes\\";
constexpr std::string_view kCommandSubKey = "\\shell\\open\\command";
constexpr std::u16string_view kDefaultValue = u"";
constexpr std::u16string_view kUrlProtocolValue = u"URL Protocol";
constexpr std::string_view kDesktopField = "desktop";
constexpr std::string_view kSchemesField = "schemes";

// Opens (creating) one key and sets its string values.
base::Result<void> set_strings(os::RegistryPort& registry, const std::string& sub_key,
                               std::initializer_list<std::pair<std::u16string_view, std::string>> values) {
  auto opened = registry.reg_create_key_ex(os::kHkeyCurrentUser, base::utf8::to_utf16(sub_key),
                                           os::kRegOptionNonVolatile, os::kKeyAllAccess);
  if (!opened) return base::Err(os::system_error_text(opened.error()));
  os::RegKey key(registry, *opened);
  for (const auto& [name, text] : values) {
    auto set = registry.reg_set_value_ex(key.get(), name, os::kRegSz, os::reg_sz_data(base::utf8::to_utf16(text)));
    if (!set) return base::Err(os::system_error_text(set.error()));
  }
  return {};
}

}  // namespace

std::vector<std::string> deep_link_schemes(const main::ApplicationContext& context) {
  std::vector<std::string> schemes;
  for (const auto& [name, settings] : context.config.plugins) {
    if (name != main::kDeepLinkPlugin) continue;
    const base::json::Value* desktop = settings.find(kDesktopField);
    const base::json::Value* list = desktop ? desktop->find(kSchemesField) : nullptr;
    // A plugin entry without a desktop.schemes array adds nothing, and an element that is no
    // string is skipped, so odd settings yield fewer schemes rather than an error.
    if (!list || !list->is_array()) continue;
    for (const auto& scheme : list->as_array()) {
      if (scheme.is_string()) schemes.push_back(scheme.as_string());
    }
  }
  return schemes;
}

base::Result<void> register_all_deep_links(os::RegistryPort& registry, os::ProcessPort& processes,
                                           const std::vector<std::string>& schemes) {
  if (schemes.empty()) return {};
  auto exe = processes.current_exe();
  if (!exe) return base::Err(os::system_error_text(exe.error()));
  // Both parts are quoted so that a path or link with spaces stays one argument; Windows puts the
  // link in place of %1. An executable at C:\My Apps\v.exe gives "C:\My Apps\v.exe" "%1".
  const std::string command = fmt::format("\"{}\" \"%1\"", base::utf8::from_utf16(*exe));
  for (const auto& scheme : schemes) {
    const std::string key = std::string(kClassesKey) + scheme;
    // Windows takes a class for a URL protocol because it has a value named URL Protocol. For
    // scheme abc this writes Software\Classes\abc, and the next call its shell\open\command
    // subkey.
    if (auto set = set_strings(registry, key,
                               {{kDefaultValue, fmt::format("URL:{} Protocol", scheme)}, {kUrlProtocolValue, ""}});
        !set) {
      return set;
    }
    if (auto set = set_strings(registry, key + std::string(kCommandSubKey), {{kDefaultValue, command}}); !set)
      return set;
  }
  return {};
}

}  // namespace voxella::framework
