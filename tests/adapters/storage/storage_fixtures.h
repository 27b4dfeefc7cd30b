#pragma once
// Shared fixtures of the storage suites: a temp data folder per test, the shipped schema files
// with per-test replacements, small query helpers that read one value back, a poisoned lock
// and the lines of a written file.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "adapters/storage/database_manager.h"
#include "adapters/storage/schema_migrations.h"
#include "adapters/storage/sqlite.h"

namespace voxella::storage::testing {

// A fresh folder removed with everything in it at the end of the test.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The shipped configs folder of the source tree.
std::filesystem::path shipped_configs();

// Reads the shipped schema files; a name in `replaced` gets that text instead, and a name in
// `missing` fails the way the configs reader does.
class SchemaFiles {
 public:
  SchemaFiles& replace(std::string name, std::string text);
  SchemaFiles& remove(std::string name);
  ConfigFileReader reader() const;
  std::vector<std::string> reads() const { return *reads_; }

 private:
  std::map<std::string, std::string> replaced_;
  std::vector<std::string> missing_;
  std::shared_ptr<std::vector<std::string>> reads_ = std::make_shared<std::vector<std::string>>();
};

// The error text a missing file gives in these fixtures.
std::string missing_file_error(const std::string& name);

// Text of the shipped file, failing the test when it cannot be read.
std::string shipped_file(const std::string& name);

// Opens app.db under `local_app_data` (the storage name folder inside it).
SharedDatabase open_in(const std::filesystem::path& local_app_data);

// open_in + schema.sql + run_migrations with the shipped files, as start-up does.
SharedDatabase start(const std::filesystem::path& local_app_data);

// Helpers on a locked connection; each fails the test on an SQL error.
void exec(DatabaseManager& db, const std::string& sql);
std::optional<std::int64_t> query_int(DatabaseManager& db, const std::string& sql);
std::optional<std::string> query_text(DatabaseManager& db, const std::string& sql);
// Every row's first column as text ("NULL" for NULL, integers in decimal).
std::vector<std::string> query_column(DatabaseManager& db, const std::string& sql);
// The version rows in insertion order.
std::vector<std::string> recorded_versions(DatabaseManager& db);
bool has_column(DatabaseManager& db, const std::string& table, const std::string& column);

// Leaves the database lock poisoned, as a task that throws while holding the connection does.
void poison(DatabaseManager& db);

// The lines of a text file; none when it cannot be read.
std::vector<std::string> file_lines(const std::filesystem::path& file);

}  // namespace voxella::storage::testing
