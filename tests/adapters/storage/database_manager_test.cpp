/*
 * Tests the choice of the storage folder name and the opening of the SQLite database, using real
 * files under a temporary folder. open_database takes a callable that yields the app-data root, so
 * each test points it at a folder it has laid out and then checks the result, the log lines or the
 * files on disk. Cases that hinge on file permissions do the open in a child process without
 * privileges. The last test poisons the database lock and expects the same error text from a read,
 * a write, a schema batch and a migration run.
 */
#include "adapters/storage/database_manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "adapters/storage/settings_access.h"
#include "adapters/storage/storage_name.h"
#include "base/log.h"
#include "storage_fixtures.h"
#include "support/child_process.h"

namespace voxella::storage {
namespace VOXELLA_FILE_LOCAL {

namespace fs = std::filesystem;
using testing::poison;
using testing::TempFolder;

TEST(StorageName, RegionIsTrimmedAndFoldedBeforeTheLookup) {
  struct Case {
    std::string_view region;
    std::string_view name;
  };
  // Only the outer whitespace goes: "  CN \t" matches cn, while "c n" keeps its inner space and
  // falls to the dev name, as do the empty and the unknown region.
  const Case cases[] = {
      {"cn", kStorageNameCn},     {"  CN \t", kStorageNameCn}, {"Intl", kStorageNameIntl},
      {"intl\n", kStorageNameIntl}, {"", kStorageNameDev},       {"eu", kStorageNameDev},
      {"c n", kStorageNameDev},
  };
  for (const Case& c : cases) EXPECT_EQ(storage_name_for_region(c.region), c.name) << "region '" << c.region << "'";
  EXPECT_EQ(app_storage_name(), kStorageNameCn);
}

TEST(OpenDatabase, CreatesTheFolderAndFileInWalMode) {
  TempFolder temp;
  // Neither Local nor not-yet-there has been created, so the open must build the whole chain of
  // folders.
  const fs::path local = temp.path() / "Local" / "not-yet-there";
  base::CapturedLines lines;
  auto db = open_database([&] { return std::optional(local); });
  ASSERT_TRUE(db.ok()) << db.error();

  const fs::path expected = local / "ridurav-iziru-vodiz" / "app.db";
  EXPECT_EQ((*db)->db_path(), expected);
  EXPECT_TRUE(fs::is_regular_file(expected));
  // The values are read back through the opened connection, since SQLite keeps busy_timeout (in
  // milliseconds) and foreign_keys per connection and not in the file.
  EXPECT_EQ(testing::query_text(**db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(testing::query_int(**db, "PRAGMA busy_timeout"), 5000);
  EXPECT_EQ(testing::query_int(**db, "PRAGMA foreign_keys"), 0);
  EXPECT_EQ(lines.lines(), std::vector<std::string>{"[database] SQLite 已打开: " + expected.string()});
}

TEST(OpenDatabase, FailuresAreReportedWithTheirStep) {
  TempFolder temp;
  const fs::path random_db_root = temp.path() / "random";
  fs::create_directories(random_db_root / "ridurav-iziru-vodiz");
  {
    // The block ends the stream's life, so the bytes are flushed to the file before open_database
    // looks at it.
    std::ofstream out(random_db_root / "ridurav-iziru-vodiz" / "app.db", std::ios::binary);
    // The fixed seed yields the same bytes on each run, so the outcome cannot change by chance.
    std::mt19937 bytes(7);
    for (int i = 0; i < 8192; ++i) out.put(static_cast<char>(bytes() & 0xff));
  }
  const fs::path file_root = temp.path() / "file-in-the-way";
  std::ofstream(file_root) << "not a folder";
  const fs::path folder_db_root = temp.path() / "db-is-a-folder";
  fs::create_directories(folder_db_root / "ridurav-iziru-vodiz" / "app.db");

  struct Case {
    std::string name;
    std::optional<fs::path> local_app_data;
    std::string error_prefix;
  };
  // SQLite opens a file without checking its header, so random bytes are noticed only by a later
  // statement. That is why the last case fails at the WAL step and not at the open. An empty path
  // is treated like no path.
  const Case cases[] = {
      {"no app-data folder", std::nullopt, "无法获取系统应用数据目录"},
      {"empty app-data folder", fs::path(), "无法获取系统应用数据目录"},
      {"data folder blocked by a file", file_root, "创建数据目录失败: "},
      {"app.db is a folder", folder_db_root,
       "打开数据库失败 " + (folder_db_root / "ridurav-iziru-vodiz" / "app.db").string() + ": "},
      {"app.db holds random bytes", random_db_root, "设置 WAL 模式失败: file is not a database"},
  };
  for (const Case& c : cases) {
    base::CapturedLines lines;
    auto db = open_database([&] { return c.local_app_data; });
    ASSERT_FALSE(db.ok()) << c.name;
    // rfind with position 0 can match only at the start, which makes this a starts-with test; the
    // tail of some messages is left open.
    EXPECT_EQ(db.error().rfind(c.error_prefix, 0), 0u) << c.name << ": " << db.error();
    EXPECT_TRUE(lines.lines().empty()) << c.name;
  }
}

// Forked children (to run really unprivileged) exist on POSIX only.
#if !defined(_WIN32)
// The error of open_database run in a child as an unprivileged user; "opened" when it succeeded.
std::string open_as_unprivileged_user(const fs::path& local_app_data) {
  // Root passes permission checks, so a privileged run would open the read-only cases without an
  // error. The string returned by the lambda comes back as outcome.answer.
  auto outcome = test_support::run_unprivileged([&] {
    base::CapturedLines lines;
    auto db = open_database([&] { return std::optional(local_app_data); });
    return db ? std::string("opened") : db.error();
  });
  EXPECT_TRUE(outcome.exited_cleanly);
  return outcome.answer;
}

TEST(OpenDatabase, ReadOnlyDataFolderIsAnError) {
  TempFolder temp;
  const fs::path data = temp.path() / "ridurav-iziru-vodiz";
  fs::create_directories(data);
  ASSERT_TRUE(test_support::give_to_unprivileged_user(data));
  // Anyone may enter and list the folder but nobody may write, so the data folder step passes and
  // the failure comes from creating app.db.
  fs::permissions(data, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  const std::string error = open_as_unprivileged_user(temp.path());
  EXPECT_EQ(error.rfind("打开数据库失败 " + (data / "app.db").string() + ": ", 0), 0u) << error;
  EXPECT_TRUE(fs::is_empty(data));
}

TEST(OpenDatabase, ReadOnlyDatabaseFileIsRefusedBeforeAnythingIsWritten) {
  TempFolder temp;
  ASSERT_TRUE(testing::start(temp.path()));  // a real database, closed again
  const fs::path data = temp.path() / "ridurav-iziru-vodiz";
  const fs::path file = data / "app.db";
  ASSERT_TRUE(test_support::give_to_unprivileged_user(data));
  ASSERT_TRUE(test_support::give_to_unprivileged_user(file));
  // The folder stays writable for its owner: only the file's own mode refuses writes.
  fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // Taken after the ownership and mode changes, so the comparison below sees only what the open
  // itself did.
  const auto before = test_support::describe_folder(temp.path());

  const std::string error = open_as_unprivileged_user(temp.path());
  // SQLite falls back to a read-only connection when the file is write-protected, so the refusal
  // carries a message of its own.
  EXPECT_EQ(error, "数据库文件只读，无法写入: " + file.string());
  EXPECT_EQ(test_support::describe_folder(temp.path()), before);
}
#endif  // !_WIN32

TEST(DatabaseManager, PoisonedLockFailsEveryLaterOperation) {
  TempFolder temp;
  SharedDatabase db = testing::start(temp.path());
  ASSERT_TRUE(db);
  poison(*db);
  const std::string expected = "数据库锁定失败: poisoned lock: another task failed inside";
  auto read = get_setting(*db, "k");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), expected);
  auto write = set_setting(*db, "k", "v");
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error(), expected);
  auto schema = init_schema(*db, "SELECT 1;");
  ASSERT_FALSE(schema.ok());
  EXPECT_EQ(schema.error(), expected);
  auto migrated = run_migrations(*db, testing::SchemaFiles().reader());
  ASSERT_FALSE(migrated.ok());
  EXPECT_EQ(migrated.error(), expected);
}

}  // namespace
}  // namespace voxella::storage
