/*
 * Builds the wrangler child processes for D1 migrations and reads back their output.
 * d1MigrationsApplyInvocation applies migrations with the CLI's own streams. The read and record
 * invocations capture output. d1AppliedMigrationsInvocation reads wrangler's migration table,
 * joined by default with this tool's checksum table. When that table does not exist yet,
 * missingD1ChecksumTable recognises the failure, so the read can be repeated with
 * D1Checksums::Skip. d1RecordChecksumsInvocation creates the checksum table and fills it.
 * parseD1AppliedMigrations turns the captured JSON into AppliedMigration rows.
 */
#include "db/d1_migrations.hpp"

#include "util/json.hpp"
#include "util/strings.hpp"
#include "wrangler/toolchain.hpp"

namespace db {

util::Invocation d1MigrationsApplyInvocation(const std::string& databaseName, bool remote, const std::string& env,
                                             const std::string& projectRoot) {
    std::vector<std::string> args = {"d1", "migrations", "apply", databaseName, remote ? "--remote" : "--local"};
    if (!env.empty()) args.insert(args.end(), {"--env", env});
    return wrangler::wranglerInvocation(projectRoot, args);
}

util::Invocation d1AppliedMigrationsInvocation(const std::string& databaseName, bool remote, const std::string& env,
                                               const std::string& projectRoot, const std::string& table,
                                               D1Checksums checksums) {
    // The table name comes from the project file. It is quoted as an SQL identifier by doubling
    // each embedded double quote, e.g. my"t becomes "my""t".
    const std::string name = table.empty() ? kD1MigrationsTable : table;
    std::string quoted = "\"";
    for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    quoted += "\"";
    // The LEFT JOIN keeps migrations that have no recorded checksum, and their checksum column
    // comes back null. ORDER BY id lists rows in the order wrangler applied them.
    std::string sql = checksums == D1Checksums::Join
                          ? "SELECT m.name, m.applied_at, c.checksum FROM " + quoted + " m LEFT JOIN " +
                                kD1ChecksumsTable + " c ON c.name = m.name ORDER BY m.id"
                          : "SELECT name, applied_at FROM " + quoted + " ORDER BY id";
    std::vector<std::string> args = {"d1",     "execute",   databaseName, remote ? "--remote" : "--local",
                                     "--json", "--command", sql};
    if (!env.empty()) args.insert(args.end(), {"--env", env});
    auto invocation = wrangler::wranglerInvocation(projectRoot, args);
    // Both streams are captured because parseD1AppliedMigrations and missingD1ChecksumTable search
    // each of them for "no such table".
    invocation.out = util::Stream::Capture;
    invocation.err = util::Stream::Capture;
    return invocation;
}

bool missingD1ChecksumTable(const util::ProcessResult& result) {
    const std::string missing = std::string("no such table: ") + kD1ChecksumsTable;
    // This is only true for a failed run whose output names the checksum table; any other failure
    // returns false.
    return !result.success() && (util::contains(result.out, missing) || util::contains(result.err, missing));
}

util::Invocation d1RecordChecksumsInvocation(const std::string& databaseName, bool remote, const std::string& env,
                                             const std::string& projectRoot, const std::vector<MigrationFile>& files) {
    auto literal = [](const std::string& text) {
        std::string out = "'";
        // SQL string literal: each single quote is doubled, e.g. it's becomes 'it''s'.
        for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
        return out + "'";
    };
    std::string sql = std::string("CREATE TABLE IF NOT EXISTS ") + kD1ChecksumsTable +
                      " (name TEXT PRIMARY KEY, checksum TEXT NOT NULL)";
    // With no files, only the CREATE statement runs, so the table exists for later reads.
    if (!files.empty()) {
        std::vector<std::string> rows;
        rows.reserve(files.size());
        for (const auto& f : files) rows.push_back("(" + literal(f.name) + ", " + literal(f.checksum) + ")");
        // name is the PRIMARY KEY, so INSERT OR IGNORE leaves an already recorded file's first
        // checksum untouched.
        sql += std::string("; INSERT OR IGNORE INTO ") + kD1ChecksumsTable + " (name, checksum) VALUES " +
               util::join(rows, ", ");
    }
    std::vector<std::string> args = {"d1", "execute", databaseName, remote ? "--remote" : "--local", "--command", sql};
    if (!env.empty()) args.insert(args.end(), {"--env", env});
    auto invocation = wrangler::wranglerInvocation(projectRoot, args);
    invocation.out = util::Stream::Capture;
    invocation.err = util::Stream::Capture;
    return invocation;
}

std::string rfc3339Utc(const std::string& sqliteTime) {
    // wrangler writes CURRENT_TIMESTAMP: "YYYY-MM-DD HH:MM:SS", in UTC.
    const std::string shape = "dddd-dd-dd dd:dd:dd";
    // Any text not exactly in the "dddd-dd-dd dd:dd:dd" shape is returned unchanged. That includes
    // text already in RFC 3339, which fails at the space position.
    if (sqliteTime.size() != shape.size()) return sqliteTime;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        bool digit = sqliteTime[i] >= '0' && sqliteTime[i] <= '9';
        if (shape[i] == 'd' ? !digit : sqliteTime[i] != shape[i]) return sqliteTime;
    }
    // The date part (first 10 characters) and the time part (from index 11) are joined with 'T',
    // and 'Z' is appended for UTC.
    return sqliteTime.substr(0, 10) + "T" + sqliteTime.substr(11) + "Z";
}

util::Result<std::vector<AppliedMigration>> parseD1AppliedMigrations(const util::ProcessResult& result,
                                                                     const std::string& table) {
    std::vector<AppliedMigration> rows;
    if (!result.success()) {
        // A missing migrations table means nothing has been applied yet, so it yields an empty
        // list rather than an error.
        const std::string missing = "no such table: " + (table.empty() ? std::string(kD1MigrationsTable) : table);
        if (util::contains(result.out, missing) || util::contains(result.err, missing)) {
            return rows;
        }
        // The error message prefers trimmed stderr, then stdout, then the process's own
        // description when both are empty.
        std::string why = util::trim(result.err.empty() ? result.out : result.err);
        return util::fail(why.empty() ? result.describe() : why);
    }
    auto parsed = util::parseJson<nlohmann::json>(result.out);
    if (!parsed) return util::wrapErr("unexpected output of wrangler d1 execute", parsed.error());
    // The output must be a JSON array whose first element is an object holding a "results" array.
    // Anything else is an error, and only that first element's rows are read.
    if (!parsed->is_array() || parsed->empty() || !(*parsed)[0].is_object() || !(*parsed)[0].contains("results") ||
        !(*parsed)[0]["results"].is_array()) {
        return util::fail("unexpected output of wrangler d1 execute: no results");
    }
    for (const auto& row : (*parsed)[0]["results"]) {
        // Rows without a string name are skipped silently, not reported.
        if (!row.is_object() || !row.contains("name") || !row["name"].is_string()) continue;
        AppliedMigration applied;
        applied.name = row["name"].get<std::string>();
        applied.version = migrationVersion(applied.name);
        if (row.contains("applied_at") && row["applied_at"].is_string()) {
            applied.appliedAt = rfc3339Utc(row["applied_at"].get<std::string>());
        }
        // checksum stays empty when the read used D1Checksums::Skip or the join found no recorded
        // checksum.
        if (row.contains("checksum") && row["checksum"].is_string()) {
            applied.checksum = row["checksum"].get<std::string>();
        }
        rows.push_back(std::move(applied));
    }
    return rows;
}

}  // namespace db
