#pragma once
// Applying a project's migrations. D1 migrations go to wrangler, which keeps
// its own record; Postgres migrations are applied here, one transaction per
// file holding the file's whole text and its row in the tracking table
// _oakhollow_migrations, so a file is either applied and recorded or not at
// all.

#include <string>

#include "util/process.hpp"
#include "util/result.hpp"

namespace db {

/// Folder of D1 migrations in the project root.
constexpr const char* kD1MigrationsDir = "migrations";
/// Folder of Postgres migrations in the project root.
constexpr const char* kPostgresMigrationsDir = "migrations_postgres";
/// Table that records the Postgres migrations applied to a database.
constexpr const char* kMigrationsTable = "_oakhollow_migrations";

/// The outcome of ApplyPostgresMigrations: how many files were committed in
/// this call, and the failure that stopped it (success when none did). Files
/// committed before a failure stay applied, so the count comes with the error.
struct PostgresMigrationRun {
    int applied = 0;
    util::Result<void> result;
};

/// Applies the pending files of migrations_postgres/ (working directory) to
/// the database of connectionString: regular files whose names end in
/// ".sql", in byte-wise name order, each one not yet named in
/// _oakhollow_migrations. The tracking table is created when missing, also
/// when the folder does not exist. A string still holding "$" is refused
/// before anything is contacted.
PostgresMigrationRun ApplyPostgresMigrations(const std::string& connectionString, const std::string& binding);

/// The child that applies D1 migrations to databaseName:
/// `wrangler d1 migrations apply <name> --local`, or `--remote`
/// when remote is not empty, followed by `--env <env>` when env is not empty
/// (wrangler then resolves the database from that environment's section of
/// the generated wrangler.toml). Runs in projectRoot with the CLI's streams.
util::Invocation d1MigrationsApplyInvocation(const std::string& databaseName, bool remote, const std::string& env,
                                             const std::string& projectRoot);

}  // namespace db
