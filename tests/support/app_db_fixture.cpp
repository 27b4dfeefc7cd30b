/*
 * Reads configuration files from the source tree and builds a test database from them. The set-up
 * opens the database, creates the schema, then runs the migrations, and the first step that fails
 * ends it with that step's error.
 */
#include "support/app_db_fixture.h"

#include <fstream>
#include <sstream>

#include "adapters/storage/schema_migrations.h"
#include "base/log.h"
#include "support/source_tree.h"

namespace voxella::test_support {

base::Result<std::string> shipped_config(std::string_view name) {
  std::ifstream in(test_support::source_tree() / "configs" / std::string(name), std::ios::binary);
  if (!in) return base::Errf("missing {}", name);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

base::Result<storage::SharedDatabase> start_app_db(const std::filesystem::path& data_folder) {
  base::CapturedLines quiet;
  auto db = storage::open_database_in(data_folder);
  if (!db) return base::Err(db.error());
  auto schema = shipped_config(storage::kSchemaFileName);
  if (!schema) return base::Err(schema.error());
  if (auto applied = storage::init_schema(**db, *schema); !applied) return base::Err(applied.error());
  // The reader function itself is passed, so the migration code can ask for its files by name.
  if (auto migrated = storage::run_migrations(**db, shipped_config); !migrated) return base::Err(migrated.error());
  return *db;
}

}  // namespace voxella::test_support
