#pragma once
// D1 migrations go to wrangler, which keeps its own record (the
// d1_migrations table, read here for status and drift); beside it this tool
// keeps each applied file's checksum so that an edited file shows as
// changed.

#include <string>
#include <vector>

#include "db/migration_plan.hpp"
#include "util/process.hpp"
#include "util/result.hpp"

namespace db {

/// Folder of D1 migrations in the project root, when a database names none.
constexpr const char* kD1MigrationsDir = "migrations";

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
