/*
 * Builds the surroundings a storage test needs: a private temp folder, schema text from the source
 * tree with per-test changes, an opened and migrated database, and helpers that run SQL under the
 * database lock. `start` is the usual way in: it opens the database, applies schema.sql, then runs
 * the migrations through a `SchemaFiles` reader. Failures are reported to GoogleTest in here, and
 * the query helpers then return what they have, so a test can go on.
 */
#include "storage_fixtures.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/log.h"
#include "support/source_tree.h"

namespace voxella::storage::testing {
namespace {

std::atomic<int> folder_counter{0};

}  // namespace

TempFolder::TempFolder() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info != nullptr ? std::string(info->test_suite_name()) + "-" + info->name() : "storage";
  // Parameterized tests have slashes in their names, which would otherwise add folder levels.
  std::replace(name.begin(), name.end(), '/', '_');
  path_ = std::filesystem::temp_directory_path() /
          ("voxella-storage-" + std::to_string(::getpid()) + "-" + std::to_string(folder_counter++) + "-" + name);
  // A process id can be reused, so a folder left by an earlier run may already have this name.
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

TempFolder::~TempFolder() {
  std::error_code ec;
  // A test may have taken away write permission, which would block the removal. The error_code
  // forms keep the destructor from throwing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path shipped_configs() { return test_support::source_tree() / "configs"; }

std::string missing_file_error(const std::string& name) { return "读取配置 " + name + " 失败: 文件不存在"; }

std::string shipped_file(const std::string& name) {
  std::ifstream in(shipped_configs() / name, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read shipped " << name;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

SchemaFiles& SchemaFiles::replace(std::string name, std::string text) {
  replaced_[std::move(name)] = std::move(text);
  return *this;
}

SchemaFiles& SchemaFiles::remove(std::string name) {
  missing_.push_back(std::move(name));
  return *this;
}

ConfigFileReader SchemaFiles::reader() const {
  // The reader owns copies of the two lists, so it can outlive a temporary `SchemaFiles`, as in
  // `start`, and later `replace` calls do not reach it. The read log is shared, so `reads()` sees
  // what was asked for, missing names included. A name both removed and replaced counts as
  // missing.
  return [replaced = replaced_, missing = missing_, reads = reads_](std::string_view name) -> base::Result<std::string> {
    std::string key(name);
    reads->push_back(key);
    if (std::find(missing.begin(), missing.end(), key) != missing.end()) return base::Err(missing_file_error(key));
    if (auto it = replaced.find(key); it != replaced.end()) return it->second;
    return shipped_file(key);
  };
}

SharedDatabase open_in(const std::filesystem::path& local_app_data) {
  base::CapturedLines quiet;
  auto db = open_database([&] { return std::optional(local_app_data); });
  if (!db) {
    ADD_FAILURE() << db.error();
    return nullptr;
  }
  return *db;
}

SharedDatabase start(const std::filesystem::path& local_app_data) {
  base::CapturedLines quiet;
  SharedDatabase db = open_in(local_app_data);
  if (!db) return nullptr;
  // A failed schema or migration step is only recorded as a test failure; the database is still
  // returned.
  auto schema = init_schema(*db, shipped_file("schema.sql"));
  EXPECT_TRUE(schema.ok()) << schema.error();
  auto migrated = run_migrations(*db, SchemaFiles().reader());
  EXPECT_TRUE(migrated.ok()) << migrated.error();
  return db;
}

void exec(DatabaseManager& db, const std::string& sql) {
  auto conn = db.lock();
  ASSERT_TRUE(conn.ok()) << conn.error();
  auto ran = (*conn)->exec(sql);
  ASSERT_TRUE(ran.ok()) << ran.error() << "\n" << sql;
}

std::vector<std::string> query_column(DatabaseManager& db, const std::string& sql) {
  std::vector<std::string> values;
  auto conn = db.lock();
  if (!conn) {
    ADD_FAILURE() << conn.error();
    return values;
  }
  auto query = (*conn)->prepare(sql);
  if (!query) {
    ADD_FAILURE() << query.error() << "\n" << sql;
    return values;
  }
  for (;;) {
    auto stepped = query->step();
    if (!stepped) {
      ADD_FAILURE() << stepped.error() << "\n" << sql;
      break;
    }
    if (*stepped == StepResult::Done) break;
    // A value that neither typed read accepts also comes out as "NULL".
    if (auto number = query->column_int64(0)) values.push_back(std::to_string(*number));
    else values.push_back(query->column_text(0).value_or("NULL"));
  }
  return values;
}

std::optional<std::int64_t> query_int(DatabaseManager& db, const std::string& sql) {
  auto values = query_column(db, sql);
  // No row, a NULL and an SQL error all give nullopt; the error has already failed the test.
  if (values.empty() || values.front() == "NULL") return std::nullopt;
  return std::stoll(values.front());
}

std::optional<std::string> query_text(DatabaseManager& db, const std::string& sql) {
  auto values = query_column(db, sql);
  if (values.empty() || values.front() == "NULL") return std::nullopt;
  return values.front();
}

std::vector<std::string> recorded_versions(DatabaseManager& db) {
  return query_column(db, "SELECT version FROM schema_versions ORDER BY rowid");
}

bool has_column(DatabaseManager& db, const std::string& table, const std::string& column) {
  auto names = query_column(db, "SELECT name FROM pragma_table_info('" + table + "')");
  return std::find(names.begin(), names.end(), column) != names.end();
}

void poison(DatabaseManager& db) {
  try {
    // The guard must still be held when the exception leaves the block: releasing it during
    // unwinding is what poisons the lock.
    auto guard = db.lock();
    ASSERT_TRUE(guard.ok()) << guard.error();
    throw std::runtime_error("failed while holding the connection");
  } catch (const std::runtime_error&) {
  }
}

std::vector<std::string> file_lines(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> lines;
  // A last line without a newline still counts as a line.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace voxella::storage::testing
