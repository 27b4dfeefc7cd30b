/*
 * Checks that registering the `voxella` scheme writes the per-user registry values a Windows
 * protocol handler needs, and that failures come back as errors. The first test takes the scheme
 * list from a generated application context and registers it twice on a simulated desktop, then
 * makes registry writes and the lookup of the running program fail in turn. The second, built only
 * on Windows, runs the same registration against the real registry and process ports. Both read
 * the results back through read_text, which looks under HKEY_CURRENT_USER.
 */
#include "framework/deep_link.h"

#include <gtest/gtest.h>

#include "platform/sim/desktop.h"
#include "support/temp_folder.h"
#if defined(_WIN32)
#include "platform/win32/win32_processes.h"
#include "platform/win32/win32_registry.h"
#endif

namespace voxella::framework {
namespace VOXELLA_FILE_LOCAL {

namespace os = platform::os;

// Finds no page for any path. The context needs a store, but the scheme list comes out the same
// without pages.
class NoPages : public main::PageStore {
 public:
  std::optional<std::string_view> find(std::string_view) const override { return std::nullopt; }
};

// The REG_SZ text of `name` under HKCU\<sub_key>, or nothing.
std::optional<std::u16string> read_text(os::RegistryPort& registry, std::u16string_view sub_key,
                                        std::u16string_view name) {
  auto key = registry.reg_open_key_ex(os::kHkeyCurrentUser, sub_key, os::kKeyRead);
  if (!key) return std::nullopt;
  // The guard takes over the handle here, so the early return below does not leave the key open;
  // the open_keys() check in the first test relies on this.
  os::RegKey open(registry, *key);
  auto value = registry.reg_query_value_ex(open.get(), name);
  if (!value || value->type != os::kRegSz) return std::nullopt;
  return *os::reg_sz_text(value->data);
}

TEST(DeepLink, TheBuiltInSchemeIsRegisteredAsAPerUserProtocolHandler) {
  const main::ApplicationContext context = main::generate_context(std::make_unique<NoPages>());
  const std::vector<std::string> schemes = deep_link_schemes(context);
  ASSERT_EQ(schemes, std::vector<std::string>{"voxella"});

  test_support::TempFolder root("voxella-deep-link-");
  platform::sim::SimDesktop desktop(platform::sim::DesktopOptions{root.path()});
  const os::OsPorts ports = desktop.ports();
  ASSERT_TRUE(register_all_deep_links(ports.registry, ports.processes, schemes));
  ASSERT_TRUE(register_all_deep_links(ports.registry, ports.processes, schemes)) << "again: the same keys";
  EXPECT_EQ(read_text(ports.registry, u"Software\\Classes\\voxella", u""), u"URL:voxella Protocol");
  EXPECT_EQ(read_text(ports.registry, u"Software\\Classes\\voxella", u"URL Protocol"), u"");
  EXPECT_EQ(read_text(ports.registry, u"Software\\Classes\\voxella\\shell\\open\\command", u""),
            u"\"C:\\Program Files\\VOXELLA\\voxella.exe\" \"%1\"");
  // Covers the two registrations as well as the three reads: each has to close what it opened.
  EXPECT_EQ(desktop.registry().open_keys(), 0u);

  // Only the writing of values fails now. The system's text for error 5 must reach the caller
  // unchanged.
  desktop.set_registry_fault(platform::sim::RegistryOp::Set, os::kErrorAccessDenied);
  auto refused = register_all_deep_links(ports.registry, ports.processes, schemes);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Access is denied. (os error 5)");
  // The write fault is lifted first, so the failure below can come only from the missing program
  // path, which the open command has to name.
  desktop.set_registry_fault(platform::sim::RegistryOp::Set, std::nullopt);
  desktop.set_current_exe(std::nullopt);
  EXPECT_FALSE(register_all_deep_links(ports.registry, ports.processes, schemes));
}

#if defined(_WIN32)
// The same keys in the current user's own registry (under Wine, its scratch prefix), naming this
// program; a handler registered before the suite ran is put back afterwards.
TEST(DeepLink, TheSchemeKeysReadBackExactlyFromTheUsersRegistry) {
  platform::win32::Win32Registry registry;
  platform::win32::Win32Processes processes;
  const std::u16string command_key = u"Software\\Classes\\voxella\\shell\\open\\command";
  // Must be read before the first registration, which overwrites this value. It is empty when the
  // key is absent or the value is not REG_SZ, and then nothing is written back at the end.
  const auto before = read_text(registry, command_key, u"");
  auto exe = processes.current_exe();
  ASSERT_TRUE(exe);

  ASSERT_TRUE(register_all_deep_links(registry, processes, {"voxella"}));
  ASSERT_TRUE(register_all_deep_links(registry, processes, {"voxella"})) << "again: the same keys";
  EXPECT_EQ(read_text(registry, u"Software\\Classes\\voxella", u""), u"URL:voxella Protocol");
  EXPECT_EQ(read_text(registry, u"Software\\Classes\\voxella", u"URL Protocol"), u"");
  EXPECT_EQ(read_text(registry, command_key, u""), u"\"" + *exe + u"\" \"%1\"");

  if (before) {
    auto key = registry.reg_create_key_ex(os::kHkeyCurrentUser, command_key, 0, os::kKeyAllAccess);
    ASSERT_TRUE(key);
    os::RegKey open(registry, *key);
    ASSERT_TRUE(registry.reg_set_value_ex(open.get(), u"", os::kRegSz, os::reg_sz_data(*before)));
  }
}
#endif

}  // namespace
}  // namespace voxella::framework
