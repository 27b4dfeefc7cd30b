#include "app/autostart.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "base/log.h"
#include "base/utf8.h"
#include "platform/sim/desktop.h"

namespace voxella::app {
namespace {

namespace fs = std::filesystem;
namespace os = platform::os;
using platform::sim::RegistryOp;

constexpr std::u16string_view kRunKey = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const std::string kDesired = "\"C:\\Program Files\\VOXELLA\\voxella.exe\" --autostart";

// A value of the Run key: its type and, for a string, its text.
struct RunValue {
  std::uint32_t type = os::kRegSz;
  std::string text;
  friend bool operator==(const RunValue&, const RunValue&) = default;
};
using RunTable = std::map<std::u16string, RunValue>;

// The registry operations over the simulated desktop's registry and executable path.
class Autostart : public ::testing::Test {
 protected:
  Autostart()
      : root_(fs::temp_directory_path() / ("voxella-autostart-" + std::to_string(::getpid()))),
        desktop_(platform::sim::DesktopOptions{root_}),
        ports_(desktop_.ports()) {}
  ~Autostart() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  void put(const RunTable& table) {
    auto key = ports_.registry.reg_create_key_ex(os::kHkeyCurrentUser, kRunKey, 0, os::kKeyAllAccess);
    ASSERT_TRUE(key);
    os::RegKey run(ports_.registry, *key);
    for (const auto& [name, value] : table) {
      std::vector<std::byte> data = value.type == os::kRegDword ? std::vector<std::byte>(4, std::byte{1})
                                                                : os::reg_sz_data(base::utf8::to_utf16(value.text));
      ASSERT_TRUE(ports_.registry.reg_set_value_ex(run.get(), name, value.type, data));
    }
  }

  // Both names removed.
  void clear() {
    auto key = ports_.registry.reg_create_key_ex(os::kHkeyCurrentUser, kRunKey, 0, os::kKeyAllAccess);
    ASSERT_TRUE(key);
    os::RegKey run(ports_.registry, *key);
    for (const char16_t* name : {u"VOXELLA", u"Bellwick"}) (void)ports_.registry.reg_delete_value(run.get(), name);
  }

  // The names this suite uses, as they now stand.
  RunTable table() {
    RunTable out;
    auto key = ports_.registry.reg_open_key_ex(os::kHkeyCurrentUser, kRunKey, os::kKeyRead);
    if (!key) return out;
    os::RegKey run(ports_.registry, *key);
    for (const char16_t* name : {u"VOXELLA", u"Bellwick"}) {
      auto value = ports_.registry.reg_query_value_ex(run.get(), name);
      if (!value) continue;
      RunValue v{value->type, {}};
      if (value->type == os::kRegSz) v.text = base::utf8::from_utf16(*os::reg_sz_text(value->data));
      out[name] = v;
    }
    return out;
  }

  // The "[autostart]" lines written while `action` runs.
  template <class Action>
  std::vector<std::string> autostart_lines(Action action) {
    base::CapturedLines captured;
    action();
    std::vector<std::string> out;
    for (auto& line : captured.lines()) {
      if (line.starts_with("[autostart]")) out.push_back(line);
    }
    return out;
  }

  fs::path root_;
  platform::sim::SimDesktop desktop_;
  os::OsPorts ports_;
};

TEST_F(Autostart, EnableWritesTheQuotedProgramWithItsFlagOnceAndCountsScalars) {
  std::vector<std::string> lines;
  for (int i = 0; i < 2; ++i) {
    auto more = autostart_lines([&] { ASSERT_TRUE(enable_autostart(ports_.registry, ports_.processes)); });
    lines.insert(lines.end(), more.begin(), more.end());
  }
  EXPECT_EQ(table(), (RunTable{{u"VOXELLA", {os::kRegSz, kDesired}}}));
  EXPECT_EQ(lines, std::vector<std::string>(2, "[autostart] 已开启后台托盘启动 (command 长度=50 字符)"));
  EXPECT_EQ(*read_autostart_value(ports_.registry), kDesired);

  // The length counts characters, not bytes.
  desktop_.set_current_exe("C:\\程序\\voxella.exe");
  EXPECT_EQ(autostart_lines([&] { ASSERT_TRUE(enable_autostart(ports_.registry, ports_.processes)); }),
            std::vector<std::string>{"[autostart] 已开启后台托盘启动 (command 长度=31 字符)"});
}

TEST_F(Autostart, EnableAnswersItsTwoErrorTexts) {
  desktop_.set_registry_fault(RegistryOp::Set, os::kErrorAccessDenied);
  auto refused = enable_autostart(ports_.registry, ports_.processes);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "autostart 写入失败: Access is denied. (os error 5)");
  desktop_.set_registry_fault(RegistryOp::Set, std::nullopt);

  desktop_.set_current_exe(std::nullopt);
  auto no_exe = enable_autostart(ports_.registry, ports_.processes);
  ASSERT_FALSE(no_exe);
  EXPECT_TRUE(no_exe.error().starts_with("无法获取 current_exe: ")) << no_exe.error();
  EXPECT_TRUE(table().empty());
}

TEST_F(Autostart, QueryIsTrueForAnyValueAndFalseOnErrorWithItsLine) {
  EXPECT_FALSE(autostart_enabled(ports_.registry)) << "no key";
  put({{u"Other", {os::kRegSz, "x"}}});
  EXPECT_FALSE(autostart_enabled(ports_.registry)) << "key without the value";
  put({{u"VOXELLA", {os::kRegSz, "\"D:\\elsewhere\\voxella.exe\""}}});
  EXPECT_TRUE(autostart_enabled(ports_.registry));

  desktop_.set_registry_fault(RegistryOp::Query, os::kErrorAccessDenied);
  EXPECT_EQ(autostart_lines([&] { EXPECT_FALSE(autostart_enabled(ports_.registry)); }),
            std::vector<std::string>{"[autostart] 读取失败: Access is denied. (os error 5)"});
  desktop_.set_registry_fault(RegistryOp::Query, std::nullopt);

  put({{u"VOXELLA", {os::kRegDword, ""}}});
  auto typed = read_autostart_value(ports_.registry);
  ASSERT_FALSE(typed) << "a value that is not a string is an error, not absent";
  EXPECT_EQ(typed.error(), "Data of this type is not supported. (os error 1630)");
  EXPECT_EQ(desktop_.registry().open_keys(), 0u) << "every key closed";
}

TEST_F(Autostart, DisableSucceedsWithoutTheValueOrTheKeyAndReportsOtherErrors) {
  EXPECT_EQ(autostart_lines([&] { ASSERT_TRUE(disable_autostart(ports_.registry)); }),
            std::vector<std::string>{"[autostart] 已关闭"})
      << "no key";
  put({{u"Bellwick", {os::kRegSz, "x"}}});
  ASSERT_TRUE(disable_autostart(ports_.registry)) << "no value";
  put({{u"VOXELLA", {os::kRegSz, kDesired}}});
  ASSERT_TRUE(disable_autostart(ports_.registry));
  EXPECT_EQ(table(), (RunTable{{u"Bellwick", {os::kRegSz, "x"}}}));

  put({{u"VOXELLA", {os::kRegSz, kDesired}}});
  desktop_.set_registry_fault(RegistryOp::Delete, os::kErrorAccessDenied);
  auto refused = disable_autostart(ports_.registry);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "autostart 删除失败: Access is denied. (os error 5)");
}

// The bootstrap's two repairs, in its order, over a Run key as found.
TEST_F(Autostart, StartupRepairsMigrateTheLegacyEntryAndUpgradeAStaleOne) {
  const std::string stale = "\"C:\\Old\\voxella.exe\" --autostart";
  const std::string no_flag = "\"C:\\Program Files\\VOXELLA\\voxella.exe\"";
  const std::string cleaned = "[autostart] 迁移：已清理旧 Bellwick 自启动条目";
  const std::string enabled = "[autostart] 已开启后台托盘启动 (command 长度=50 字符)";
  const std::string upgraded = "[autostart] 已把现有登录启动项升级为后台托盘启动";
  struct Case {
    const char* name;
    RunTable before;
    std::optional<RegistryOp> fault;
    RunTable after;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"legacy only",
       {{u"Bellwick", {os::kRegSz, "old.exe"}}},
       {},
       {{u"VOXELLA", {os::kRegSz, kDesired}}},
       {enabled, cleaned}},
      {"both",
       {{u"Bellwick", {os::kRegSz, "old.exe"}}, {u"VOXELLA", {os::kRegSz, kDesired}}},
       {},
       {{u"VOXELLA", {os::kRegSz, kDesired}}},
       {cleaned}},
      {"legacy not a string",
       {{u"Bellwick", {os::kRegDword, ""}}},
       {},
       {{u"Bellwick", {os::kRegDword, ""}}},
       {"[autostart] 迁移：读取旧条目失败: Data of this type is not supported. (os error 1630)"}},
      {"legacy, new name refused",
       {{u"Bellwick", {os::kRegSz, "old.exe"}}},
       RegistryOp::Set,
       {},
       {"[autostart] 迁移：登记新 VOXELLA 名失败: autostart 写入失败: Access is denied. (os error 5)", cleaned}},
      {"legacy unreadable",
       {{u"Bellwick", {os::kRegSz, "old.exe"}}},
       RegistryOp::Query,
       {{u"Bellwick", {os::kRegSz, "old.exe"}}},
       {"[autostart] 迁移：读取旧条目失败: Access is denied. (os error 5)",
        "[autostart] 升级检查读取失败: Access is denied. (os error 5)"}},
      {"legacy, delete refused",
       {{u"Bellwick", {os::kRegSz, "old.exe"}}},
       RegistryOp::Delete,
       {{u"Bellwick", {os::kRegSz, "old.exe"}}, {u"VOXELLA", {os::kRegSz, kDesired}}},
       {enabled, "[autostart] 迁移：删除旧 Bellwick 条目失败: Access is denied. (os error 5)"}},
      {"stale path", {{u"VOXELLA", {os::kRegSz, stale}}}, {}, {{u"VOXELLA", {os::kRegSz, kDesired}}}, {upgraded}},
      {"missing flag", {{u"VOXELLA", {os::kRegSz, no_flag}}}, {}, {{u"VOXELLA", {os::kRegSz, kDesired}}}, {upgraded}},
      {"identical",
       {{u"VOXELLA", {os::kRegSz, kDesired}}},
       RegistryOp::Set,
       {{u"VOXELLA", {os::kRegSz, kDesired}}},
       {}},
      {"stale, rewrite refused",
       {{u"VOXELLA", {os::kRegSz, stale}}},
       RegistryOp::Set,
       {{u"VOXELLA", {os::kRegSz, stale}}},
       {"[autostart] 升级现有登录启动项失败: Access is denied. (os error 5)"}},
      {"none", {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    put(c.before);
    if (c.fault) desktop_.set_registry_fault(*c.fault, os::kErrorAccessDenied);
    auto lines = autostart_lines([&] {
      migrate_legacy_autostart(ports_.registry, ports_.processes);
      upgrade_autostart_entry(ports_.registry, ports_.processes);
    });
    if (c.fault) desktop_.set_registry_fault(*c.fault, std::nullopt);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(table(), c.after);
    EXPECT_EQ(desktop_.registry().open_keys(), 0u) << "every key closed";
  }
}

TEST_F(Autostart, UpgradeWithoutTheExecutablePathSaysSoAndWritesNothing) {
  put({{u"VOXELLA", {os::kRegSz, "\"C:\\Old\\voxella.exe\" --autostart"}}});
  desktop_.set_current_exe(std::nullopt);
  auto lines = autostart_lines([&] { upgrade_autostart_entry(ports_.registry, ports_.processes); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[autostart] 升级检查无法解析 current_exe: 无法获取 current_exe: ")) << lines[0];
  EXPECT_EQ(table().at(u"VOXELLA").text, "\"C:\\Old\\voxella.exe\" --autostart");
}

TEST(AutostartLaunch, OnlyTheExactFlagHidesMainAndAMissingMainIsALine) {
  struct Case {
    std::vector<std::string> args;
    bool with_main;
    bool visible_after;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {{"--autostart"}, true, false, {"[startup] Windows 登录启动：主窗口保持隐藏，仅驻留托盘"}},
      {{"voxella://auth-callback", "--autostart"},
       true,
       false,
       {"[startup] Windows 登录启动：主窗口保持隐藏，仅驻留托盘"}},
      {{"--Autostart"}, true, true, {}},
      {{"--autostart=1"}, true, true, {}},
      {{}, true, true, {}},
      {{"--autostart"}, false, false, {"[startup] Windows 登录启动未找到主窗口，降级保持默认可见性"}},
  };
  for (const auto& c : cases) {
    framework::App app;
    std::shared_ptr<framework::Window> main;
    if (c.with_main) {
      framework::WindowOptions o;
      o.label = "main";
      main = *app.create_window(o);
    }
    base::CapturedLines captured;
    apply_autostart_launch(app, c.args);
    if (main) {
      EXPECT_EQ(main->is_visible(), c.visible_after) << ::testing::PrintToString(c.args);
    }
    EXPECT_EQ(captured.lines(), c.lines) << ::testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace voxella::app
