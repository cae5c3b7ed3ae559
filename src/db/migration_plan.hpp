#pragma once
// Where each migration stands: the files on disk, keyed by the timestamp in
// their names, merged with a database's record of what was applied, and the
// drift between the two (changed, missing or out-of-order files).

#include <string>
#include <vector>

#include "util/result.hpp"

namespace db {

/// The key a migration file is tracked by: its leading digits (the
/// timestamp of `db migrate new`) when the name starts with digits followed
/// by '_', else the whole name. Renaming the part after the timestamp keeps
/// the key.
std::string migrationVersion(const std::string& fileName);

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

}  // namespace db
