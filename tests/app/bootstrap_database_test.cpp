/*
 * Checks how the application opens its database at startup, and that each failure ends in a null
 * database with two closing log lines, the specific cause and then the degraded mode notice. A
 * fixture gives each test its own folder tree, in which simulated known folders place the app
 * data, while schema files come from the source tree or from an altered copy. The read-only case
 * runs in an unprivileged child process and reports back as text. A separate table test covers the
 * choice of data folder from environment variables, with the originals restored afterwards.
 */
#include "app/bootstrap_database.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <random>

#include "adapters/storage/sqlite.h"
#include "base/log.h"
#include "platform/sim/sim_known_folders.h"
#include "support/child_process.h"
#include "support/source_tree.h"

namespace voxella::app {
namespace VOXELLA_FILE_LOCAL {

namespace fs = std::filesystem;

constexpr std::string_view kDegradedLine = "[bootstrap] ⚠ 数据库初始化失败，使用降级模式运行";

fs::path shipped_configs() { return test_support::source_tree() / "configs"; }

class BootstrapDatabase : public ::testing::Test {
 public:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id and the test name keep parallel runs out of each other's folders.
    root_ = fs::temp_directory_path() / ("voxella-bootstrap-db-" + std::to_string(::getpid()) + "-" + info->name());
    // Removes what an earlier run with the same process id may have left after a crash.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // A configs folder holding copies of the shipped schema files, minus or plus changes.
  fs::path configs_copy() {
    // Cases damage this copy, so the schema files in the source tree stay untouched. Copying
    // throws if a target exists, so the root must be empty of an earlier copy.
    fs::path configs = root_ / "configs";
    fs::create_directories(configs);
    for (const char* name : {"schema.sql", "schema_v2.sql", "schema_v3.sql", "schema_v4.sql", "schema_v5.sql",
                             "schema_v6.sql"}) {
      fs::copy_file(shipped_configs() / name, configs / name);
    }
    return configs;
  }

  // Where the simulated LocalAppData folder puts the application's data under root_. Tests use it
  // to plant a database before the code under test runs.
  fs::path data_folder() const { return root_ / "Users/user/AppData/Local" / "ridurav-iziru-vodiz"; }

  fs::path root_;
};

TEST_F(BootstrapDatabase, NormalPathOpensTheDatabaseInLocalAppData) {
  platform::sim::SimKnownFolders folders(root_);
  base::CapturedLines lines;
  storage::SharedDatabase db = open_app_database(local_app_data_from(folders), shipped_configs());
  ASSERT_TRUE(db);
  EXPECT_EQ(db->db_path(), data_folder() / "app.db");
  EXPECT_FALSE(lines.contains(kDegradedLine));
  EXPECT_TRUE(lines.contains("[database] schema v6 标记完成（全新数据库）"));
}

TEST_F(BootstrapDatabase, EveryFailureTakesTheDegradedPathWithItsWarning) {
  struct Case {
    std::string name;
    // The configs path is passed by reference, so a case can redirect it to its own altered copy;
    // otherwise the shipped folder is used.
    std::function<void(BootstrapDatabase&, platform::sim::SimKnownFolders&, fs::path& configs)> arrange;
    std::string warning_prefix;
  };
  const Case cases[] = {
      {"no LocalAppData",
       [](BootstrapDatabase&, platform::sim::SimKnownFolders& folders, fs::path&) {
         folders.set_fault(platform::os::KnownFolder::LocalAppData, 0x80070005u);
       },
       "[bootstrap] ⚠ DatabaseManager 创建失败: 无法获取系统应用数据目录"},
      {"app.db holds random bytes",
       [](BootstrapDatabase& t, platform::sim::SimKnownFolders&, fs::path&) {
         fs::create_directories(t.data_folder());
         std::ofstream out(t.data_folder() / "app.db", std::ios::binary);
         // The fixed seed gives the same bytes on every run, so a failure can be repeated.
         std::mt19937 bytes(11);
         for (int i = 0; i < 4096; ++i) out.put(static_cast<char>(bytes() & 0xff));
       },
       "[bootstrap] ⚠ DatabaseManager 创建失败: 设置 WAL 模式失败: "},
      {"schema.sql missing",
       [](BootstrapDatabase& t, platform::sim::SimKnownFolders&, fs::path& configs) {
         configs = t.configs_copy();
         fs::remove(configs / "schema.sql");
       },
       "[bootstrap] ⚠ 读取 schema.sql 失败: 读取配置 "},
      {"schema.sql broken",
       [](BootstrapDatabase& t, platform::sim::SimKnownFolders&, fs::path& configs) {
         configs = t.configs_copy();
         // Opening the stream empties the copied file, and the temporary closes at the end of the
         // statement, so the broken text is on disk before the database is opened.
         std::ofstream(configs / "schema.sql") << "CREATE TABLE (;";
       },
       "[bootstrap] ⚠ schema 初始化失败: 执行 schema.sql 失败: "},
      {"old database without its v2 file",
       [](BootstrapDatabase& t, platform::sim::SimKnownFolders&, fs::path& configs) {
         configs = t.configs_copy();
         fs::remove(configs / "schema_v2.sql");
         fs::create_directories(t.data_folder());
         // A database that already holds a table needs migrating, unlike a new one, and that is
         // what makes the missing v2 file matter.
         auto conn = storage::Connection::open(t.data_folder() / "app.db", std::chrono::milliseconds{0});
         ASSERT_TRUE(conn.ok());
         ASSERT_TRUE(conn->exec("CREATE TABLE perf_traces (id INTEGER PRIMARY KEY, trace_id TEXT, task_id TEXT,"
                                " press_type TEXT, llm_start_at TEXT, result TEXT, created_at TEXT)")
                         .ok());
       },
       "[bootstrap] ⚠ schema 迁移失败: v2 迁移文件缺失: 读取配置 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once per test, not per case, so the tree is rebuilt here to drop the previous
    // case's database and configs.
    fs::remove_all(root_);
    fs::create_directories(root_);
    platform::sim::SimKnownFolders folders(root_);
    fs::path configs = shipped_configs();
    c.arrange(*this, folders, configs);

    base::CapturedLines lines;
    storage::SharedDatabase db = open_app_database(local_app_data_from(folders), configs);
    EXPECT_FALSE(db);
    const auto all = lines.lines();
    // Guards the index below, which would wrap around with fewer than two lines.
    ASSERT_GE(all.size(), 2u);
    // rfind with position 0 matches only at the start of the line. The rest of the text, such as a
    // path or a database message, may vary.
    EXPECT_EQ(all[all.size() - 2].rfind(c.warning_prefix, 0), 0u) << all[all.size() - 2];
    EXPECT_EQ(all.back(), kDegradedLine);
  }
}

TEST_F(BootstrapDatabase, ReadOnlyDatabaseTakesTheDegradedPathNamingTheFile) {
  {
    // Creates a complete, valid database first and lets go of it at the end of the scope, so that
    // the missing write permission is the only thing wrong later.
    platform::sim::SimKnownFolders folders(root_);
    base::CapturedLines quiet;
    ASSERT_TRUE(open_app_database(local_app_data_from(folders), shipped_configs()));
  }
  const fs::path file = data_folder() / "app.db";
  // Permission bits do not hold back a root user, so the files are handed to an unprivileged one
  // and the open runs under that account.
  ASSERT_TRUE(test_support::give_to_unprivileged_user(data_folder()));
  ASSERT_TRUE(test_support::give_to_unprivileged_user(file));
  fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // Taken after the ownership and permission changes, so the comparison at the end sees only what
  // the open itself did.
  const auto before = test_support::describe_folder(root_);

  auto outcome = test_support::run_unprivileged([&] {
    platform::sim::SimKnownFolders folders(root_);
    base::CapturedLines lines;
    storage::SharedDatabase db = open_app_database(local_app_data_from(folders), shipped_configs());
    std::string answer = db ? "normal path" : "degraded path";
    // The outcome and all log lines go back as one string, because assertions failing in a child
    // process would not be counted in this one.
    for (const auto& line : lines.lines()) answer += "\n" + line;
    return answer;
  });
  ASSERT_TRUE(outcome.exited_cleanly);
  EXPECT_EQ(outcome.answer, "degraded path\n[bootstrap] ⚠ DatabaseManager 创建失败: 数据库文件只读，无法写入: " +
                                file.string() + "\n" + std::string(kDegradedLine));
  EXPECT_EQ(test_support::describe_folder(root_), before);
}

// Sets or clears environment variables for one test and restores them after.
class ScopedEnv {
 public:
  void set(const char* name, std::optional<std::string> value) {
    // Only the first set of a name records the old value, so setting it again does not replace the
    // original with a test value.
    if (!saved_.count(name)) {
      // Copied into a string at once, since the pointer from getenv may not stay valid after
      // setenv.
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    // A name that was unset before is unset again, not left as an empty string.
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(HostLocalAppData, PrefersLocalAppDataThenTheXdgDataHome) {
  struct Case {
    std::optional<std::string> local_app_data, xdg_data_home, home;
    std::optional<fs::path> expected;
  };
  // An empty variable counts as unset: "" for LOCALAPPDATA falls through to /xdg. HOME is the last
  // resort and gets .local/share appended, and with none of the three usable the answer is empty.
  const Case cases[] = {
      {"/la", "/xdg", "/home/u", fs::path("/la")},
      {"", "/xdg", "/home/u", fs::path("/xdg")},
      {std::nullopt, std::nullopt, "/home/u", fs::path("/home/u/.local/share")},
      {std::nullopt, "", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // Made anew for each case, so the real environment is back before the next one starts.
    ScopedEnv env;
    env.set("LOCALAPPDATA", c.local_app_data);
    env.set("XDG_DATA_HOME", c.xdg_data_home);
    env.set("HOME", c.home);
    EXPECT_EQ(host_local_app_data(), c.expected) << c.local_app_data.value_or("(unset)");
  }
}

}  // namespace
}  // namespace voxella::app
