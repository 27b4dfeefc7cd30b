#pragma once
// The layout of app.db: schema.sql applied on every start, then the numbered upgrade steps v2 to
// v6, each recorded once in schema_versions. A step whose version is recorded is skipped; an
// unrecorded step probes the database and either only records its version (the layout is
// already there: a fresh database) or runs its upgrade file and records it. A failed step ends
// the run, keeping the versions recorded so far, so the next start retries from that step.
//
// Two processes may start on one data folder at the same moment (a restart overlapping the old
// process): schema.sql and each step run under SQLite's write lock (BEGIN IMMEDIATE), the versions
// read and the probe made inside it, so the second process waits and then finds the step done; a
// version row that is already there counts as done.
//
// The upgrade files come through a reader so this layer never locates the configs folder itself;
// a file is only read when its step must upgrade, so a fresh database never needs them.

#include <functional>
#include <string>
#include <string_view>

#include "adapters/storage/database_manager.h"
#include "base/result.h"

namespace voxella::storage {

// Reads one file of the configs folder by name ("schema_v2.sql"); its error text is passed on
// inside the step's own message.
using ConfigFileReader = std::function<base::Result<std::string>(std::string_view name)>;

inline constexpr std::string_view kSchemaFileName = "schema.sql";

// Runs the whole schema text as one batch under the lock; prints the completion line.
base::Result<void> init_schema(DatabaseManager& db, std::string_view schema_sql);

// Runs the five upgrade steps in order while holding the lock across all of them.
base::Result<void> run_migrations(DatabaseManager& db, const ConfigFileReader& read_file);

}  // namespace voxella::storage
