/*
 * Compares the migration files on disk with a database's record of the migrations it applied.
 * readMigrationFiles lists the .sql regular files of a folder in byte-wise name order, refuses two
 * files with one key and can hash each file. planMigrations then matches every file to a recorded
 * row by the key that migrationVersion derives from its name, and labels it with a state. Recorded
 * rows that have no file are added as Missing. MigrationPlan's count, drifted and driftSummary
 * only read the states that this merge leaves.
 */
#include "db/migration_plan.hpp"

#include <algorithm>
#include <map>

#include "util/digest.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace db {

// Counts the leading ASCII digits. For example, "0042_init.sql" gives "0042", while "42.sql" keeps
// the whole name because a '.' follows the digits, and "init.sql" has no digits at all.
std::string migrationVersion(const std::string& fileName) {
    std::size_t digits = 0;
    while (digits < fileName.size() && fileName[digits] >= '0' && fileName[digits] <= '9') ++digits;
    if (digits > 0 && digits < fileName.size() && fileName[digits] == '_') return fileName.substr(0, digits);
    return fileName;
}

const char* migrationStateName(MigrationState state) {
    switch (state) {
        case MigrationState::Applied: return "applied";
        case MigrationState::Pending: return "pending";
        case MigrationState::OutOfOrder: return "out of order";
        case MigrationState::Changed: return "changed";
        case MigrationState::Missing: return "missing";
    }
    // Reached only for a value outside the five enumerators, such as one cast from an integer.
    return "unknown";
}

int MigrationPlan::count(MigrationState state) const {
    return static_cast<int>(
        std::count_if(entries.begin(), entries.end(), [&](const MigrationEntry& e) { return e.state == state; }));
}

bool MigrationPlan::drifted() const {
    // Pending and Applied never count as drift, so a plan with only those two states is not
    // drifted.
    return count(MigrationState::Changed) + count(MigrationState::Missing) + count(MigrationState::OutOfOrder) > 0;
}

std::string MigrationPlan::driftSummary() const {
    std::vector<std::string> parts;
    for (const auto& e : entries) {
        if (e.state == MigrationState::Changed || e.state == MigrationState::Missing ||
            e.state == MigrationState::OutOfOrder) {
            parts.push_back(e.name + " (" + migrationStateName(e.state) + ")");
        }
    }
    return util::join(parts, ", ");
}

MigrationPlan planMigrations(const std::vector<MigrationFile>& files, const std::vector<AppliedMigration>& applied) {
    std::map<std::string, const AppliedMigration*> byVersion;
    // Order is judged between numbered files only: a file named without a
    // number has no place in time to be out of.
    auto numbered = [](const std::string& v) {
        return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    auto before = [](const std::string& a, const std::string& b) {
        // Orders digit strings as numbers without parsing them: the shorter string is smaller, and
        // strings of equal length compare as text. So "99" comes before "100", although "100" <
        // "99" as strings, and long timestamps cannot overflow.
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    };
    std::string lastApplied;
    for (const auto& row : applied) {
        byVersion[row.version] = &row;
        // lastApplied ends as the greatest numbered recorded version. Unnumbered rows are still
        // indexed in byVersion but never set it, and a repeated version keeps the last row in
        // byVersion.
        if (numbered(row.version) && (lastApplied.empty() || before(lastApplied, row.version))) {
            lastApplied = row.version;
        }
    }
    MigrationPlan plan;
    std::map<std::string, bool> onDisk;
    for (const auto& file : files) {
        onDisk[file.version] = true;
        MigrationEntry entry{file.name, file.version, MigrationState::Pending, "", ""};
        auto it = byVersion.find(file.version);
        if (it != byVersion.end()) {
            const AppliedMigration& row = *it->second;
            entry.appliedAt = row.appliedAt;
            if (row.name != file.name) entry.recordedName = row.name;
            // A checksum missing on either side counts as a match, so rows without checksums never
            // show as Changed.
            bool changed = !row.checksum.empty() && !file.checksum.empty() && row.checksum != file.checksum;
            entry.state = changed ? MigrationState::Changed : MigrationState::Applied;
        } else if (!lastApplied.empty() && numbered(file.version) && before(file.version, lastApplied)) {
            entry.state = MigrationState::OutOfOrder;
        }
        plan.entries.push_back(std::move(entry));
    }
    for (const auto& row : applied) {
        if (onDisk.count(row.version)) continue;
        MigrationEntry entry{row.name, row.version, MigrationState::Missing, row.appliedAt, ""};
        // A Missing row goes before the first entry whose version is greater in plain string
        // order, not the length-first order above, or at the end when there is none. Rows are
        // placed one at a time, so later rows see the earlier insertions. For example, files "1"
        // and "3" with a recorded "2" give the order 1, 2, 3.
        auto at = std::find_if(plan.entries.begin(), plan.entries.end(),
                               [&](const MigrationEntry& e) { return e.version > row.version; });
        plan.entries.insert(at, std::move(entry));
    }
    return plan;
}

util::Result<std::vector<MigrationFile>> readMigrationFiles(const std::string& dir, Checksums checksums) {
    std::vector<MigrationFile> files;
    // A folder that does not exist yields no files rather than an error; a folder that exists but
    // cannot be listed fails.
    if (!util::pathExists(dir)) return files;
    auto names = util::readDirNames(dir);
    if (!names) return util::fail(names.error());
    std::vector<std::string> sqlNames;
    for (const auto& name : *names) {
        // Only regular files count: a folder named x.sql has nothing to
        // apply, and a pipe or socket would block the read.
        if (!util::endsWith(name, ".sql")) continue;
        if (!util::isRegularFile(util::joinPath(dir, name))) continue;
        sqlNames.push_back(name);
    }
    // std::string compares as unsigned bytes, which is the timestamp order.
    std::sort(sqlNames.begin(), sqlNames.end());
    std::map<std::string, std::string> seen;
    for (const auto& name : sqlNames) {
        MigrationFile file{name, migrationVersion(name), ""};
        // emplace refuses a repeated key. Because the names are sorted, it->second is the earlier
        // name: "0042_a.sql" and "0042_b.sql" both give the key "0042".
        auto [it, fresh] = seen.emplace(file.version, name);
        if (!fresh) {
            return util::fail(util::format("%s and %s share the version %s; give one of them a new timestamp",
                                           it->second.c_str(), name.c_str(), file.version.c_str()));
        }
        // With Skip the checksum stays empty, and planMigrations treats an empty checksum as
        // matching any recorded one.
        if (checksums == Checksums::Compute) {
            auto text = util::readFile(util::joinPath(dir, name));
            if (!text) return util::wrapErr(util::format("failed to read %s", name.c_str()), text.error());
            auto checksum = util::sha256Hex(*text);
            if (!checksum) return util::wrapErr(util::format("failed to checksum %s", name.c_str()), checksum.error());
            file.checksum = std::move(*checksum);
        }
        files.push_back(std::move(file));
    }
    return files;
}
}  // namespace db
