#pragma once
// Applying a project's migrations. D1 migrations go to wrangler, which keeps
// its own record (the d1_migrations table, read here for status and drift);
// Postgres migrations are applied here and recorded in the tracking table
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
#include <vector>

#include "util/process.hpp"
#include "util/result.hpp"

namespace db {

/// Folder of D1 migrations in the project root, when a database names none.
constexpr const char* kD1MigrationsDir = "migrations";
/// Folder of Postgres migrations in the project root.
constexpr const char* kPostgresMigrationsDir = "migrations_postgres";
/// Table that records the Postgres migrations applied to a database.
constexpr const char* kMigrationsTable = "_oakhollow_migrations";
/// A first line that makes a Postgres migration run outside a transaction.
constexpr const char* kNoTransactionMarker = "-- oakhollow:no-transaction";
/// How long a run waits for another run's lock on the same database.
constexpr int kLockWaitSeconds = 120;

/// One statement of a SQL text and the line (from 1) it starts on.
struct SqlStatement {
    std::string text;
    int line = 1;
};

/// Splits sql into statements at semicolons that are outside quotes ('...',
/// E'...', "..."), dollar-quoted bodies, comments and BEGIN ATOMIC ... END
/// function bodies. Pieces holding only white space and comments are
/// dropped.
std::vector<SqlStatement> splitSqlStatements(const std::string& sql);

/// The statement of sql that would end or open a transaction block of its
/// own (BEGIN, START TRANSACTION, COMMIT, END, ROLLBACK other than ROLLBACK
/// TO, ABORT, COMMIT/ROLLBACK PREPARED), if any.
std::optional<SqlStatement> transactionControlStatement(const std::string& sql);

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

/// The key a migration file is tracked by: its leading digits (the
/// timestamp of `db migrate new`) when the name starts with digits followed
/// by '_', else the whole name. Renaming the part after the timestamp keeps
/// the key.
std::string migrationVersion(const std::string& fileName);

/// Lower-case hex SHA-256 of text.
std::string sha256Hex(const std::string& text);

/// One migration file found on disk.
struct MigrationFile {
    std::string name;
    std::string version;
    std::string checksum;  ///< empty when not computed (D1)
};

/// One row of a database's record of applied migrations.
struct AppliedMigration {
    std::string name;
    std::string version;
    std::string checksum;  ///< empty when unknown (D1, or rows from before checksums)
    std::string appliedAt;
};

/// Where a migration stands between the disk and a database's record.
enum class MigrationState {
    Applied,     ///< recorded, file unchanged
    Pending,     ///< on disk, not recorded, after every recorded one
    OutOfOrder,  ///< on disk, not recorded, sorting before a recorded one
    Changed,     ///< recorded, but the file's text differs from what ran
    Missing,     ///< recorded, but no file with its key is on disk
};

/// The word for a state in listings ("applied", "pending", "out of order",
/// "changed", "missing").
const char* migrationStateName(MigrationState state);

/// One line of a listing.
struct MigrationEntry {
    std::string name;     ///< file name (the recorded name for Missing)
    std::string version;  ///< the tracking key
    MigrationState state = MigrationState::Pending;
    std::string appliedAt;     ///< for recorded ones
    std::string recordedName;  ///< the name in the record, when it differs from the file's
};

/// A database's migrations, files and record merged, in application order
/// (recorded-but-missing ones where their key sorts).
struct MigrationPlan {
    std::vector<MigrationEntry> entries;
    /// Number of entries in state.
    int count(MigrationState state) const;
    /// True when a file changed, disappeared or would apply out of order.
    bool drifted() const;
    /// The drifted entries, one "name (state)" each, comma-separated.
    std::string driftSummary() const;
};

/// Merges files (in application order) with the record. A recorded row
/// matches the file with its key; a row without a checksum matches any text.
MigrationPlan planMigrations(const std::vector<MigrationFile>& files, const std::vector<AppliedMigration>& applied);

/// The .sql regular files of dir in application order (byte-wise name
/// order), with checksums when withChecksums. A missing folder has none.
/// Two files with one key are refused.
enum class Checksums { Skip, Compute };
util::Result<std::vector<MigrationFile>> readMigrationFiles(const std::string& dir, Checksums checksums);

/// What apply does when the record and the files disagree.
enum class DriftPolicy {
    Refuse,  ///< fail before applying anything, naming each file
    Allow,   ///< warn, then apply what is pending, out-of-order ones included
};

/// Whether apply changes the database.
enum class ApplyMode { Apply, DryRun };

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

/// The child that applies D1 migrations to databaseName:
/// `wrangler d1 migrations apply <name> --local`, or `--remote`
/// when remote is set, followed by `--env <env>` when env is not empty
/// (wrangler then resolves the database from that environment's section of
/// the generated wrangler.toml). Runs in projectRoot with the CLI's streams.
util::Invocation d1MigrationsApplyInvocation(const std::string& databaseName, bool remote, const std::string& env,
                                             const std::string& projectRoot);

/// The table wrangler records a D1 database's migrations in when the
/// project names none.
constexpr const char* kD1MigrationsTable = "d1_migrations";

/// The table beside wrangler's record where this tool keeps the checksum of
/// each D1 migration file as it was applied (name TEXT PRIMARY KEY,
/// checksum TEXT), so that an edited file shows as changed. Local D1
/// refuses tables named _cf_..., hence this name.
constexpr const char* kD1ChecksumsTable = "_oakhollow_d1_checksums";

/// Whether a D1 record read joins the checksums kept beside it.
enum class D1Checksums { Join, Skip };

/// The child that reads wrangler's record of a D1 database (its table
/// `table`, kD1MigrationsTable when empty) as JSON, with each file's
/// recorded checksum unless told to skip them (a database whose checksum
/// table does not exist yet), output captured. The name comes from the
/// project file: it is quoted as an SQL identifier.
util::Invocation d1AppliedMigrationsInvocation(const std::string& databaseName, bool remote, const std::string& env,
                                               const std::string& projectRoot, const std::string& table = "",
                                               D1Checksums checksums = D1Checksums::Join);

/// True when result failed only because the checksum table does not exist.
bool missingD1ChecksumTable(const util::ProcessResult& result);

/// The child that records the checksums of files (just applied, or applied
/// before checksums were kept) in kD1ChecksumsTable, creating it when
/// missing; a file already recorded keeps its first checksum.
util::Invocation d1RecordChecksumsInvocation(const std::string& databaseName, bool remote, const std::string& env,
                                             const std::string& projectRoot, const std::vector<MigrationFile>& files);

/// A time as SQLite's CURRENT_TIMESTAMP writes it ("2026-12-14 14:18:55",
/// UTC) in RFC 3339 ("2026-12-14T14:18:55Z"), the form Postgres times are
/// listed in; any other text as it is.
std::string rfc3339Utc(const std::string& sqliteTime);

/// The rows of a d1AppliedMigrationsInvocation run on `table` (times in
/// RFC 3339): its standard output, or, when the table does not exist yet
/// (nothing applied), no rows.
util::Result<std::vector<AppliedMigration>> parseD1AppliedMigrations(const util::ProcessResult& result,
                                                                     const std::string& table = "");

}  // namespace db
