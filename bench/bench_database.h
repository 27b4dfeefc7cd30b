#pragma once
// The storage benches' temp database: a fresh folder under the system temp folder with app.db and
// the shipped schema, removed with everything in it at the end. Every bench is its own program,
// so each includes this header once.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "adapters/storage/database_manager.h"
#include "adapters/storage/schema_migrations.h"
#include "base/log.h"
#include "base/result.h"
#include "core/config/configs_folder.h"
#include "support/source_tree.h"
#include "support/temp_folder.h"

namespace voxella::bench {

// The source tree's schema.sql, read the way start-up reads it.
inline base::Result<std::string> shipped_schema() {
  return core::read_config_file(voxella::test_support::source_tree() / "configs", storage::kSchemaFileName);
}

// A fresh "voxella-bench-{kind}-{name}-…" folder in the temp folder, removed at the end.
class BenchFolder : public test_support::TempFolder {
 public:
  BenchFolder(std::string_view kind, std::string_view name)
      : TempFolder("voxella-bench-" + std::string(kind) + "-" + std::string(name) + "-") {}
};

// app.db with the shipped schema in its own BenchFolder. When opening or the schema failed, db()
// is null and error() says why. The database closes before its folder goes.
class BenchDatabase {
 public:
  BenchDatabase(std::string_view kind, std::string_view name) : folder_(kind, name) {
    base::CapturedLines quiet;  // the open and schema lines are set-up, not what is measured
    auto opened = storage::open_database_in(folder_.path());
    if (!opened) {
      error_ = opened.error();
      return;
    }
    auto schema = shipped_schema();
    if (!schema) {
      error_ = schema.error();
      return;
    }
    if (auto ran = storage::init_schema(**opened, *schema); !ran) {
      error_ = ran.error();
      return;
    }
    db_ = std::move(*opened);
  }
  const storage::SharedDatabase& db() const { return db_; }
  const std::string& error() const { return error_; }

 private:
  BenchFolder folder_;
  storage::SharedDatabase db_;
  std::string error_;
};

}  // namespace voxella::bench
