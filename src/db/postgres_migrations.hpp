#pragma once
// Applying Postgres migrations, recorded in the tracking table
// _oakhollow_migrations: one transaction per file holding the file's text
// and its row, or, for a file marked no-transaction, statement by statement
// with the row written after the last one. A session advisory lock keeps two
// runs against one database from interleaving.
//
// Tracking table, current shape: name TEXT PRIMARY KEY, applied_at
// TIMESTAMPTZ, version TEXT, checksum TEXT. Tables written by earlier
// versions (name and applied_at only) are carried forward in place: the two
// columns are added, version is filled from each row's name, and checksum
// is filled from the file on disk the first time it is seen under the lock.

#include <optional>
#include <string>

#include "db/migration_plan.hpp"
#include "util/result.hpp"

namespace db {

/// Folder of Postgres migrations in the project root.
constexpr const char* kPostgresMigrationsDir = "migrations_postgres";
/// Table that records the Postgres migrations applied to a database.
constexpr const char* kMigrationsTable = "_oakhollow_migrations";
/// A first line that makes a Postgres migration run outside a transaction.
constexpr const char* kNoTransactionMarker = "-- oakhollow:no-transaction";
/// How long a run waits for another run's lock on the same database.
constexpr int kLockWaitSeconds = 120;

/// The line (from 1) of a comment in sql that is meant as the
/// no-transaction marker but is not it: another spelling or case
/// ("--oakhollow:no-transaction", "-- Oakhollow: no_transaction"), or the
/// marker itself on any line but the first.
std::optional<int> markerNearMiss(const std::string& sql);

/// What a Postgres migration's text must pass before it runs (a dry run
/// checks the same): no near miss of the marker, and, unless the file is
/// marked no-transaction, no transaction control of its own. The error
/// names the file and the line.
util::Result<void> checkMigrationText(const std::string& fileName, const std::string& sql);

/// The outcome of ApplyPostgresMigrations: how many files were committed in
/// this call, the plan it worked from, and the failure that stopped it
/// (success when none did). Files committed before a failure stay applied,
/// so the count comes with the error.
struct PostgresMigrationRun {
    int applied = 0;
    MigrationPlan plan;
    util::Result<void> result;
};

/// Applies the pending files of migrations_postgres/ (working directory) to
/// the database of connectionString under the migration lock, creating or
/// carrying forward the tracking table first. Refuses (before touching
/// anything) a string with an unresolved reference, and, under
/// DriftPolicy::Refuse, a record that disagrees with the files. A file that
/// holds its own transaction control is refused unless marked
/// no-transaction; a file that still ends the wrapping transaction fails and
/// is not recorded. With ApplyMode::DryRun only the plan is made.
PostgresMigrationRun ApplyPostgresMigrations(const std::string& connectionString, const std::string& binding,
                                             DriftPolicy drift = DriftPolicy::Refuse,
                                             ApplyMode mode = ApplyMode::Apply);

/// The plan of a Postgres database without changing it (no lock taken, the
/// tracking table not created).
util::Result<MigrationPlan> PostgresMigrationStatus(const std::string& connectionString);

}  // namespace db
