/*
 * Runs the clipboard and autostart commands through the command fixture. The first fixture binds
 * them to a simulated desktop, so the tests can check the real clipboard data and registry value
 * that result, and can inject faults. The second replaces the three autostart operations with
 * recording functions to check only the routing and the passing on of errors. Both replace entries
 * of services_ before a command is called.
 */
#include "app/commands/clipboard_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>

#include "app/autostart.h"
#include "app/commands/command_fixture.h"
#include "base/log.h"
#include "desktop/delivery/clipboard.h"
#include "platform/sim/desktop.h"

namespace voxella::app::commands {
namespace VOXELLA_FILE_LOCAL {

namespace fs = std::filesystem;
namespace os = platform::os;

// Windows starts the programs listed under this key when the current user logs in.
constexpr std::u16string_view kRunKey = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The commands over the simulated desktop's clipboard, registry and executable path.
class ClipboardAndAutostartTest : public testing::CommandFixture {
 protected:
  ClipboardAndAutostartTest()
      : root_(fs::temp_directory_path() / ("voxella-clip-" + std::to_string(::getpid()))),
        desktop_(platform::sim::DesktopOptions{root_}),
        ports_(desktop_.ports()) {
    services_->set_clipboard_text = [this](std::string_view text) {
      return desktop::set_clipboard_text(ports_.clipboard, text);
    };
    services_->get_clipboard_text = [this] { return desktop::get_clipboard_text(ports_.clipboard); };
    services_->autostart = AutostartOps{[this] { return autostart_enabled(ports_.registry); },
                                        [this] { return enable_autostart(ports_.registry, ports_.processes); },
                                        [this] { return disable_autostart(ports_.registry); }};
  }
  ~ClipboardAndAutostartTest() override {
    // The runtime belongs to the base class and would outlive desktop_ and ports_, so its jobs
    // have to end before those members are destroyed.
    runtime_.shutdown();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Gives nothing both when the key cannot be opened and when the value is missing. A value that
  // is present must hold valid string data, since its text is dereferenced unchecked.
  std::optional<std::u16string> run_value() {
    auto key = ports_.registry.reg_open_key_ex(os::kHkeyCurrentUser, kRunKey, os::kKeyRead);
    if (!key) return std::nullopt;
    auto value = ports_.registry.reg_query_value_ex(*key, u"VOXELLA");
    (void)ports_.registry.reg_close_key(*key);
    // Checked only after the key was closed, so the handle is released on both ways out.
    if (!value) return std::nullopt;
    return *os::reg_sz_text(value->data);
  }

  fs::path root_;
  platform::sim::SimDesktop desktop_;
  os::OsPorts ports_;
};

TEST_F(ClipboardAndAutostartTest, ClipboardTextIsReadUpToItsNulAndWrittenWholeOnlyFromMain) {
  EXPECT_EQ(outcome("write_clipboard_text", R"({"text":""})"), "ok:null");
  EXPECT_EQ(outcome("read_clipboard_text", "{}"), R"(ok:"")");
  std::vector<std::byte> with_nul;
  // Clipboard text is UTF-16 with the low byte first, so each unit adds its low byte and then its
  // high byte: 'a' gives 61 00. The length of 4 keeps both NULs, which makes eight bytes, and
  // reading stops at the first NUL with "a".
  for (const char16_t unit : std::u16string(u"a\0b\0", 4)) {
    with_nul.push_back(static_cast<std::byte>(unit & 0xFF));
    with_nul.push_back(static_cast<std::byte>(unit >> 8));
  }
  desktop_.put_clipboard({{os::kCfUnicodeText, with_nul, false}});
  EXPECT_EQ(outcome("read_clipboard_text", "{}"), R"(ok:"a")");
  // A clipboard holding only an image has no text and answers null, unlike the empty string above,
  // which is text of length zero.
  desktop_.put_clipboard({{os::kCfDib, std::vector<std::byte>(64, std::byte{1}), false}});
  EXPECT_EQ(outcome("read_clipboard_text", "{}"), "ok:null");
  // Made safe: a card cannot read what was just copied (a password, say).
  for (const auto* card : {"capsule", "result-card", "agent-card", "tray-popup"}) {
    EXPECT_EQ(outcome("read_clipboard_text", "{}", card), "not allowed") << card;
  }
  desktop_.set_clipboard_busy(true);
  // A busy clipboard looks to a reader like one without text, whereas the two write commands
  // report an error, each with its own wording.
  EXPECT_EQ(outcome("read_clipboard_text", "{}"), "ok:null");
  EXPECT_EQ(outcome("write_clipboard_text", R"({"text":"x"})"), "clipboard write failed");
  EXPECT_EQ(outcome("copy_text_to_clipboard", R"({"text":"x"})"), "剪贴板写入失败");
  desktop_.set_clipboard_busy(false);
  // The capsule may write although it was refused a read above.
  EXPECT_EQ(outcome("write_clipboard_text", R"({"text":"语音"})", "capsule"), "ok:null");
  EXPECT_EQ(desktop_.clipboard_text(), "语音");
}

TEST_F(ClipboardAndAutostartTest, TheLoginEntryIsTheQuotedProgramWithItsFlag) {
  desktop_.set_current_exe("C:\\Program Files\\VOXELLA\\voxella.exe");
  base::CapturedLines lines;
  EXPECT_EQ(outcome("set_autostart_enabled", R"({"enabled":false})"), "ok:null");  // nothing to delete
  EXPECT_EQ(outcome("get_autostart_enabled", "{}"), "ok:false");
  EXPECT_EQ(outcome("set_autostart_enabled", R"({"enabled":true})"), "ok:null");
  // Enabling twice must succeed and leave one and the same entry.
  EXPECT_EQ(outcome("set_autostart_enabled", R"({"enabled":true})"), "ok:null");
  // The quotes keep a path with spaces together as one program name. Without them the command line
  // could be split after "C:\Program".
  EXPECT_EQ(run_value(), u"\"C:\\Program Files\\VOXELLA\\voxella.exe\" --autostart");
  EXPECT_EQ(outcome("get_autostart_enabled", "{}"), "ok:true");
  // The path has 36 characters, the quotes add 2, and the space with the flag adds 12, which makes
  // 50.
  EXPECT_TRUE(lines.contains("[autostart] 已开启后台托盘启动 (command 长度=50 字符)"));

  // Any data counts as enabled.
  auto key = ports_.registry.reg_create_key_ex(os::kHkeyCurrentUser, kRunKey, 0, os::kKeyWrite);
  ASSERT_TRUE(key);
  ASSERT_TRUE(ports_.registry.reg_set_value_ex(*key, u"VOXELLA", os::kRegSz, os::reg_sz_data(u"D:\\other.exe")));
  (void)ports_.registry.reg_close_key(*key);
  EXPECT_EQ(outcome("get_autostart_enabled", "{}"), "ok:true");

  EXPECT_EQ(outcome("set_autostart_enabled", R"({"enabled":false})"), "ok:null");
  EXPECT_FALSE(run_value());
  EXPECT_TRUE(lines.contains("[autostart] 已关闭"));

  desktop_.set_registry_fault(platform::sim::RegistryOp::Set, os::kErrorAccessDenied);
  EXPECT_EQ(outcome("set_autostart_enabled", R"({"enabled":true})"), "autostart 写入失败: Access is denied. (os error 5)");
  // A fault stays set until it is cleared with nullopt. The write fault is removed here so that
  // the next checks meet only the one for opening.
  desktop_.set_registry_fault(platform::sim::RegistryOp::Set, std::nullopt);
  desktop_.set_registry_fault(platform::sim::RegistryOp::Open, os::kErrorAccessDenied);
  // An entry that cannot be read is reported as disabled and logged, so the caller gets no error.
  EXPECT_EQ(outcome("get_autostart_enabled", "{}"), "ok:false");
  EXPECT_TRUE(lines.contains("[autostart] 读取失败: Access is denied. (os error 5)"));
  desktop_.set_current_exe(std::nullopt);
  EXPECT_TRUE(outcome("set_autostart_enabled", R"({"enabled":true})").starts_with("无法获取 current_exe: "));

  // An exception inside the operation comes back as an error answer of the command and does not
  // end the process.
  services_->autostart.enabled = []() -> bool { throw std::runtime_error("boom"); };
  EXPECT_EQ(outcome("get_autostart_enabled", "{}"), "spawn_blocking 失败: task panicked: boom");
}

// The commands over stand-ins of the three operations: each switch reaches its own operation,
// and what the operations answer comes back unchanged.
class AutostartOpsTest : public testing::CommandFixture {
 protected:
  AutostartOpsTest() {
    services_->autostart = AutostartOps{[this] { return enabled_; },
                                        [this]() -> base::Result<void> {
                                          // The call is recorded before the error is looked at, so
                                          // failing operations count in calls_ too.
                                          calls_.push_back("enable");
                                          if (enable_error_) return base::Err(*enable_error_);
                                          return base::Ok();
                                        },
                                        [this]() -> base::Result<void> {
                                          calls_.push_back("disable");
                                          if (disable_error_) return base::Err(*disable_error_);
                                          return base::Ok();
                                        }};
  }
  bool enabled_ = false;
  // When set, the operation fails with exactly this text, which the command has to return
  // unaltered.
  std::optional<std::string> enable_error_;
  std::optional<std::string> disable_error_;
  std::vector<std::string> calls_;
};

TEST_F(AutostartOpsTest, EachSwitchReachesItsOperationAndItsTextComesBackUnchanged) {
  EXPECT_EQ(outcome("set_autostart_enabled", R"({"enabled":true})"), "ok:null");
  EXPECT_EQ(outcome("set_autostart_enabled", R"({"enabled":false})"), "ok:null");
  EXPECT_EQ(calls_, (std::vector<std::string>{"enable", "disable"}));
  EXPECT_EQ(outcome("get_autostart_enabled", "{}"), "ok:false");
  enabled_ = true;
  EXPECT_EQ(outcome("get_autostart_enabled", "{}", "tray-popup"), "ok:true");

  enable_error_ = "无法获取 current_exe: no path";
  disable_error_ = "autostart 删除失败: Access is denied. (os error 5)";
  EXPECT_EQ(outcome("set_autostart_enabled", R"({"enabled":true})"), *enable_error_);
  EXPECT_EQ(outcome("set_autostart_enabled", R"({"enabled":false})"), *disable_error_);
  enable_error_ = "autostart 写入失败: Access is denied. (os error 5)";
  EXPECT_EQ(outcome("set_autostart_enabled", R"({"enabled":true})"), *enable_error_);

  // A result of 0 from find means that the text begins with this phrase.
  EXPECT_EQ(outcome("set_autostart_enabled", R"({"enabled":"yes"})").find("invalid args `enabled`"), 0u);
  // Two successful switches and three failing ones make five. The string "yes" was refused while
  // the arguments were decoded.
  EXPECT_EQ(calls_.size(), 5u);  // the refused argument reached no operation

  services_->autostart.disable = []() -> base::Result<void> { throw std::runtime_error("gone"); };
  EXPECT_EQ(outcome("set_autostart_enabled", R"({"enabled":false})"), "spawn_blocking 失败: task panicked: gone");
}

}  // namespace
}  // namespace voxella::app::commands
