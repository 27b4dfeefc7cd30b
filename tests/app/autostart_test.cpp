// The Run-key operations over every registry this build has: the simulated desktop's (with its
// fault switches and executable path) and, in the Windows build, the current user's own through
// the Win32 ports, with this program's path (run under Wine, in its scratch prefix).

#include "app/autostart.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>

#include "base/log.h"
#include "base/utf8.h"
#include "platform/sim/desktop.h"
#include "support/temp_folder.h"
#if defined(_WIN32)
#include "platform/win32/win32_processes.h"
#include "platform/win32/win32_registry.h"
#endif

namespace voxella::app {
namespace VOXELLA_FILE_LOCAL {

namespace os = platform::os;
using platform::sim::RegistryOp;

constexpr std::u16string_view kRunKey = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// The names this suite writes: the entry, the earlier product's, and one of another program.
constexpr const char16_t* kNames[] = {u"VOXELLA", u"Bellwick", u"VoxellaSuiteOther"};

// A value of the Run key: its type and, for a string, its text.
struct RunValue {
  // For a type other than a string the text stays empty, so two such values compare equal by type
  // alone.
  std::uint32_t type = os::kRegSz;
  std::string text;
  friend bool operator==(const RunValue&, const RunValue&) = default;
};
using RunTable = std::map<std::u16string, RunValue>;

// A registry and the executable path the operations read.
class RunKeyEnv {
 public:
  // The environments are owned and destroyed through pointers to this base, which needs the
  // virtual destructor.
  virtual ~RunKeyEnv() = default;
  virtual os::RegistryPort& registry() = 0;
  virtual os::ProcessPort& processes() = 0;
  // The simulated desktop, for the faults and checks only it has; null on a real registry.
  virtual platform::sim::SimDesktop* sim() { return nullptr; }
};

// Member order matters: the desktop is built on the temporary folder's path and the ports are
// taken from the desktop. Destruction runs the other way, so the folder outlives the desktop that
// uses it.
class SimRunKeyEnv final : public RunKeyEnv {
 public:
  os::RegistryPort& registry() override { return desktop_.registry(); }
  os::ProcessPort& processes() override { return ports_.processes; }
  platform::sim::SimDesktop* sim() override { return &desktop_; }

 private:
  test_support::TempFolder root_{"voxella-autostart-"};
  platform::sim::SimDesktop desktop_{platform::sim::DesktopOptions{root_.path()}};
  os::OsPorts ports_ = desktop_.ports();
};

#if defined(_WIN32)
// Keeps the base's null sim(), which is how the tests know to leave out faults and fixed paths on
// a real registry.
class Win32RunKeyEnv final : public RunKeyEnv {
 public:
  os::RegistryPort& registry() override { return registry_; }
  os::ProcessPort& processes() override { return processes_; }

 private:
  platform::win32::Win32Registry registry_;
  platform::win32::Win32Processes processes_;
};
#endif

// Test parameters must be copyable and an owned environment is not, so the parameter carries a
// function that makes a fresh one for each test.
struct RunKeyEnvFactory {
  std::string name;
  std::function<std::unique_ptr<RunKeyEnv>()> make;
};

std::vector<RunKeyEnvFactory> run_key_envs() {
  std::vector<RunKeyEnvFactory> envs{
      {"Sim", [] { return std::unique_ptr<RunKeyEnv>(std::make_unique<SimRunKeyEnv>()); }}};
#if defined(_WIN32)
  envs.push_back({"Win32", [] { return std::unique_ptr<RunKeyEnv>(std::make_unique<Win32RunKeyEnv>()); }});
#endif
  return envs;
}

// The registry operations over one environment's Run key. The two names this suite writes are
// put back as they were afterwards, so a real registry keeps the user's own entries.
class Autostart : public ::testing::TestWithParam<RunKeyEnvFactory> {
 protected:
  void SetUp() override {
    env_ = GetParam().make();
    // The saving must come before clear(), or the user's own values would be gone before they were
    // recorded.
    saved_ = raw_values();
    clear();
    auto exe = env_->processes().current_exe();
    // A failed assertion in SetUp makes the framework skip the test body, so no test runs with an
    // empty desired_.
    ASSERT_TRUE(exe);
    // The expected data is built here independently of the code under test: the path in quotes, a
    // space and the flag.
    desired_ = "\"" + base::utf8::from_utf16(*exe) + "\" --autostart";
  }
  void TearDown() override {
    // Clears first, so a name the test added but the user never had does not stay behind. The
    // saved values are then written back with their original type and bytes, without a detour
    // through text.
    clear();
    auto key = registry().reg_create_key_ex(os::kHkeyCurrentUser, kRunKey, 0, os::kKeyAllAccess);
    if (!key) return;
    // RegKey takes over the opened key and closes it at the end of the scope, also when an
    // assertion returns early.
    os::RegKey run(registry(), *key);
    for (const auto& [name, value] : saved_) (void)registry().reg_set_value_ex(run.get(), name, value.type, value.data);
  }

  os::RegistryPort& registry() { return env_->registry(); }
  os::ProcessPort& processes() { return env_->processes(); }
  platform::sim::SimDesktop* sim() { return env_->sim(); }
  // The line of a successful enable for the desired data.
  std::string enabled_line() const {
    // Computed from desired_ at the time of the call, so it fits whichever path the environment
    // reports.
    return fmt::format("[autostart] 已开启后台托盘启动 (command 长度={} 字符)", base::utf8::count_scalars(desired_));
  }

  // Writes the given values over what is there and leaves other names alone. Successive calls
  // therefore add up, and a test that needs an exact starting table calls clear() first.
  void put(const RunTable& table) {
    auto key = registry().reg_create_key_ex(os::kHkeyCurrentUser, kRunKey, 0, os::kKeyAllAccess);
    ASSERT_TRUE(key);
    os::RegKey run(registry(), *key);
    for (const auto& [name, value] : table) {
      // A DWORD gets four bytes of 1 and its text is ignored; other types are stored as the UTF-16
      // string data of the text.
      std::vector<std::byte> data = value.type == os::kRegDword ? std::vector<std::byte>(4, std::byte{1})
                                                                : os::reg_sz_data(base::utf8::to_utf16(value.text));
      ASSERT_TRUE(registry().reg_set_value_ex(run.get(), name, value.type, data));
    }
  }

  // Both names removed.
  void clear() {
    auto key = registry().reg_create_key_ex(os::kHkeyCurrentUser, kRunKey, 0, os::kKeyAllAccess);
    ASSERT_TRUE(key);
    os::RegKey run(registry(), *key);
    // The results are ignored because a name that is not there is the usual case.
    for (const char16_t* name : kNames) (void)registry().reg_delete_value(run.get(), name);
  }

  struct RawValue {
    std::uint32_t type = 0;
    std::vector<std::byte> data;
  };
  // Reads the bytes of the names in kNames only, so other programs' entries on a real registry
  // never enter a comparison. A missing key gives an empty map, and a value that cannot be read is
  // left out as if absent. With a Query fault set this would therefore look empty, which is why
  // faults are cleared before the table is compared.
  std::map<std::u16string, RawValue> raw_values() {
    std::map<std::u16string, RawValue> out;
    auto key = registry().reg_open_key_ex(os::kHkeyCurrentUser, kRunKey, os::kKeyRead);
    if (!key) return out;
    os::RegKey run(registry(), *key);
    for (const char16_t* name : kNames) {
      if (auto value = registry().reg_query_value_ex(run.get(), name)) out[name] = RawValue{value->type, value->data};
    }
    return out;
  }

  // The names this suite uses, as they now stand.
  RunTable table() {
    RunTable out;
    for (const auto& [name, value] : raw_values()) {
      RunValue v{value.type, {}};
      // Only string data is decoded; for other types the type alone is what the comparisons see.
      if (value.type == os::kRegSz) v.text = base::utf8::from_utf16(*os::reg_sz_text(value.data));
      out[name] = v;
    }
    return out;
  }

  // The "[autostart]" lines written while `action` runs.
  template <class Action>
  std::vector<std::string> autostart_lines(Action action) {
    // The capture must be alive while the action runs. Filtering by prefix keeps unrelated log
    // lines out of the exact comparisons.
    base::CapturedLines captured;
    action();
    std::vector<std::string> out;
    for (auto& line : captured.lines()) {
      if (line.starts_with("[autostart]")) out.push_back(line);
    }
    return out;
  }

  std::unique_ptr<RunKeyEnv> env_;
  // The raw values found at SetUp, keyed by name; a name missing here did not exist and is not
  // recreated.
  std::map<std::u16string, RawValue> saved_;
  std::string desired_;
};

TEST_P(Autostart, EnableWritesTheQuotedProgramWithItsFlagOnceAndCountsScalars) {
  std::vector<std::string> lines;
  // Enabling twice must leave a single entry and write the success line each time, so it is a
  // plain overwrite rather than a check for an existing value.
  for (int i = 0; i < 2; ++i) {
    // An assertion inside the lambda returns from the lambda only, so the comparisons after it
    // still run.
    auto more = autostart_lines([&] { ASSERT_TRUE(enable_autostart(registry(), processes())); });
    lines.insert(lines.end(), more.begin(), more.end());
  }
  EXPECT_EQ(table(), (RunTable{{u"VOXELLA", {os::kRegSz, desired_}}}));
  EXPECT_EQ(lines, std::vector<std::string>(2, enabled_line()));
  EXPECT_EQ(*read_autostart_value(registry()), desired_);
  // The fixed lengths below hold only for the simulated desktop's known path.
  if (!sim()) return;
  EXPECT_EQ(enabled_line(), "[autostart] 已开启后台托盘启动 (command 长度=50 字符)");

  // The length counts characters, not bytes.
  sim()->set_current_exe("C:\\程序\\voxella.exe");
  EXPECT_EQ(autostart_lines([&] { ASSERT_TRUE(enable_autostart(registry(), processes())); }),
            std::vector<std::string>{"[autostart] 已开启后台托盘启动 (command 长度=31 字符)"});
}

TEST_P(Autostart, EnableAnswersItsTwoErrorTexts) {
  if (!sim()) GTEST_SKIP() << "the faults are the simulated registry's";
  auto* desktop = sim();
  desktop->set_registry_fault(RegistryOp::Set, os::kErrorAccessDenied);
  auto refused = enable_autostart(registry(), processes());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "autostart 写入失败: Access is denied. (os error 5)");
  // The fault is lifted so that the next failure can come only from the missing executable path.
  desktop->set_registry_fault(RegistryOp::Set, std::nullopt);

  desktop->set_current_exe(std::nullopt);
  auto no_exe = enable_autostart(registry(), processes());
  ASSERT_FALSE(no_exe);
  EXPECT_TRUE(no_exe.error().starts_with("无法获取 current_exe: ")) << no_exe.error();
  // Neither failure may leave a partial entry behind.
  EXPECT_TRUE(table().empty());
}

TEST_P(Autostart, QueryIsTrueForAnyValueAndFalseOnErrorWithItsLine) {
  EXPECT_FALSE(autostart_enabled(registry())) << "no key";
  put({{u"VoxellaSuiteOther", {os::kRegSz, "x"}}});
  EXPECT_FALSE(autostart_enabled(registry())) << "key without the value";
  // The data names another program path and has no flag, yet the query says true: it asks whether
  // the value exists, not whether it is current.
  put({{u"VOXELLA", {os::kRegSz, "\"D:\\elsewhere\\voxella.exe\""}}});
  EXPECT_TRUE(autostart_enabled(registry()));

  // Replaces the string under the same name with a DWORD, so the read finds a value it cannot take
  // as text.
  put({{u"VOXELLA", {os::kRegDword, ""}}});
  auto typed = read_autostart_value(registry());
  ASSERT_FALSE(typed) << "a value that is not a string is an error, not absent";
  EXPECT_EQ(typed.error(), "Data of this type is not supported. (os error 1630)");
  if (!sim()) return;
  EXPECT_EQ(sim()->registry().open_keys(), 0u) << "every key closed";
  sim()->set_registry_fault(RegistryOp::Query, os::kErrorAccessDenied);
  // The query has no way to return an error, so a failed read shows as false plus one log line.
  EXPECT_EQ(autostart_lines([&] { EXPECT_FALSE(autostart_enabled(registry())); }),
            std::vector<std::string>{"[autostart] 读取失败: Access is denied. (os error 5)"});
  sim()->set_registry_fault(RegistryOp::Query, std::nullopt);
}

TEST_P(Autostart, DisableSucceedsWithoutTheValueOrTheKeyAndReportsOtherErrors) {
  EXPECT_EQ(autostart_lines([&] { ASSERT_TRUE(disable_autostart(registry())); }),
            std::vector<std::string>{"[autostart] 已关闭"})
      << "no key";
  // Another name in the key makes sure the key exists, so here it is the value that is missing.
  put({{u"Bellwick", {os::kRegSz, "x"}}});
  ASSERT_TRUE(disable_autostart(registry())) << "no value";
  put({{u"VOXELLA", {os::kRegSz, desired_}}});
  ASSERT_TRUE(disable_autostart(registry()));
  // Disabling removes its own name only; the older product's entry is the migration's business.
  EXPECT_EQ(table(), (RunTable{{u"Bellwick", {os::kRegSz, "x"}}}));

  if (!sim()) return;
  put({{u"VOXELLA", {os::kRegSz, desired_}}});
  sim()->set_registry_fault(RegistryOp::Delete, os::kErrorAccessDenied);
  auto refused = disable_autostart(registry());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "autostart 删除失败: Access is denied. (os error 5)");
}

// The bootstrap's two repairs, in its order, over a Run key as found.
TEST_P(Autostart, StartupRepairsMigrateTheLegacyEntryAndUpgradeAStaleOne) {
  const std::string stale = "\"C:\\Old\\voxella.exe\" --autostart";
  // Cuts the 12 characters of the flag and its leading space off the end, leaving just the quoted
  // path.
  const std::string no_flag = desired_.substr(0, desired_.size() - std::string(" --autostart").size());
  const std::string cleaned = "[autostart] 迁移：已清理旧 Bellwick 自启动条目";
  const std::string enabled = enabled_line();
  const std::string upgraded = "[autostart] 已把现有登录启动项升级为后台托盘启动";
  struct Case {
    const char* name;
    RunTable before;
    // The registry operation that is refused while the repairs run; empty means none is.
    std::optional<RegistryOp> fault;
    RunTable after;
    std::vector<std::string> lines;
  };
  // In "legacy only" the migration already writes the wanted data, so the upgrade after it finds
  // nothing to do and stays silent. In "legacy, new name refused" the old entry is removed even
  // though the new one could not be written, which leaves the table empty. "identical" sets a
  // write fault on purpose: an attempted rewrite would log a refusal, so the empty line list shows
  // that none was tried.
  const Case cases[] = {
      {"legacy only",
       {{u"Bellwick", {os::kRegSz, "old.exe"}}},
       {},
       {{u"VOXELLA", {os::kRegSz, desired_}}},
       {enabled, cleaned}},
      {"both",
       {{u"Bellwick", {os::kRegSz, "old.exe"}}, {u"VOXELLA", {os::kRegSz, desired_}}},
       {},
       {{u"VOXELLA", {os::kRegSz, desired_}}},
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
       {{u"Bellwick", {os::kRegSz, "old.exe"}}, {u"VOXELLA", {os::kRegSz, desired_}}},
       {enabled, "[autostart] 迁移：删除旧 Bellwick 条目失败: Access is denied. (os error 5)"}},
      {"stale path", {{u"VOXELLA", {os::kRegSz, stale}}}, {}, {{u"VOXELLA", {os::kRegSz, desired_}}}, {upgraded}},
      {"missing flag", {{u"VOXELLA", {os::kRegSz, no_flag}}}, {}, {{u"VOXELLA", {os::kRegSz, desired_}}}, {upgraded}},
      {"identical",
       {{u"VOXELLA", {os::kRegSz, desired_}}},
       RegistryOp::Set,
       {{u"VOXELLA", {os::kRegSz, desired_}}},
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
    if (c.fault && !sim()) continue;  // the faults are the simulated registry's
    // put() only adds, so whatever the previous case left has to go first.
    clear();
    put(c.before);
    // Set after put(), which itself writes values and would fail under a Set fault.
    if (c.fault) sim()->set_registry_fault(*c.fault, os::kErrorAccessDenied);
    auto lines = autostart_lines([&] {
      // The migration goes first so that the upgrade judges the entry it may just have written.
      // The expected lines depend on this order.
      migrate_legacy_autostart(registry(), processes());
      upgrade_autostart_entry(registry(), processes());
    });
    // Lifted before table() reads the key, since a Query fault would make every value look absent.
    if (c.fault) sim()->set_registry_fault(*c.fault, std::nullopt);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(table(), c.after);
    // Checked after each case, so a key left open on a single error path is tied to the case that
    // caused it.
    if (sim()) {
      EXPECT_EQ(sim()->registry().open_keys(), 0u) << "every key closed";
    }
  }
}

TEST_P(Autostart, UpgradeWithoutTheExecutablePathSaysSoAndWritesNothing) {
  if (!sim()) GTEST_SKIP() << "only the simulated desktop can lose its executable path";
  put({{u"VOXELLA", {os::kRegSz, "\"C:\\Old\\voxella.exe\" --autostart"}}});
  sim()->set_current_exe(std::nullopt);
  auto lines = autostart_lines([&] { upgrade_autostart_entry(registry(), processes()); });
  ASSERT_EQ(lines.size(), 1u);
  // The line nests the error text of the failed path lookup, and only its fixed beginning is
  // compared.
  EXPECT_TRUE(lines[0].starts_with("[autostart] 升级检查无法解析 current_exe: 无法获取 current_exe: ")) << lines[0];
  // Without a path there is nothing to compare the entry with, so even a stale one stays as it is.
  EXPECT_EQ(table().at(u"VOXELLA").text, "\"C:\\Old\\voxella.exe\" --autostart");
}

// The environment's name becomes the suffix of each test, so a failure shows which registry it
// came from.
INSTANTIATE_TEST_SUITE_P(RunKeys, Autostart, ::testing::ValuesIn(run_key_envs()),
                         [](const ::testing::TestParamInfo<RunKeyEnvFactory>& info) { return info.param.name; });

TEST(AutostartLaunch, OnlyTheExactFlagHidesMainAndAMissingMainIsALine) {
  struct Case {
    std::vector<std::string> args;
    bool with_main;
    bool visible_after;
    std::vector<std::string> lines;
  };
  // The flag counts at any position, as the case with a link before it shows, but must match a
  // whole argument exactly: another letter case or an added "=1" leaves the window visible.
  // Without a main window the flag yields only a log line.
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
    // A new application for each case, so a window hidden by one case cannot affect the next.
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
    // The capture is compared whole, without a prefix filter, so an extra line of any kind fails
    // the case.
    EXPECT_EQ(captured.lines(), c.lines) << ::testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace voxella::app
