#include "db/migrations.hpp"

#include <algorithm>
#include <vector>

#include "db/pg_connection.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"
#include "wrangler/toolchain.hpp"

namespace db {
namespace {

constexpr const char* kCreateTrackingTable =
    "CREATE TABLE IF NOT EXISTS _oakhollow_migrations (name TEXT PRIMARY KEY, applied_at TIMESTAMPTZ DEFAULT NOW())";
constexpr const char* kIsApplied = "SELECT EXISTS(SELECT 1 FROM _oakhollow_migrations WHERE name = $1)";
constexpr const char* kRecordApplied = "INSERT INTO _oakhollow_migrations (name) VALUES ($1)";

// The migration files in application order. Only regular files count: a
// folder named x.sql has nothing to apply, and a pipe or socket would block
// the read.
util::Result<std::vector<std::string>> pendingCandidates() {
    auto names = util::readDirNames(kPostgresMigrationsDir);
    if (!names) return util::fail(names.error());
    std::vector<std::string> files;
    for (const auto& name : *names) {
        if (!util::endsWith(name, ".sql")) continue;
        if (!util::isRegularFile(util::joinPath(kPostgresMigrationsDir, name))) continue;
        files.push_back(name);
    }
    // std::string compares as unsigned bytes, which is the timestamp order.
    std::sort(files.begin(), files.end());
    return files;
}

// Applies one file inside its own transaction together with its tracking
// row; on any failure the transaction is rolled back so neither stays.
util::Result<void> applyOne(db::pg::Connection& conn, const std::string& name, const std::string& sql) {
    if (auto begun = conn.begin(); !begun) {
        return util::wrapErr(util::format("failed to begin tx for %s", name.c_str()), begun.error());
    }
    if (auto ran = conn.exec(sql); !ran) {
        conn.rollback();
        return util::wrapErr(util::format("migration %s failed", name.c_str()), ran.error());
    }
    if (auto recorded = conn.exec(kRecordApplied, {name}); !recorded) {
        conn.rollback();
        return util::wrapErr(util::format("failed to record migration %s", name.c_str()), recorded.error());
    }
    if (auto committed = conn.commit(); !committed) {
        return util::wrapErr(util::format("failed to commit %s", name.c_str()), committed.error());
    }
    return util::ok();
}

}  // namespace

PostgresMigrationRun ApplyPostgresMigrations(const std::string& connectionString, const std::string& binding) {
    PostgresMigrationRun run;
    if (util::contains(connectionString, "$")) {
        run.result = util::fail(
            util::format("connection string has unresolved env vars for binding %s", util::quote(binding).c_str()));
        return run;
    }
    auto conn = db::pg::Connection::open(connectionString);
    if (!conn) {
        run.result = util::wrapErr("failed to connect", conn.error());
        return run;
    }
    if (auto created = conn->exec(kCreateTrackingTable); !created) {
        run.result = util::wrapErr("failed to create migrations table", created.error());
        return run;
    }
    if (!util::pathExists(kPostgresMigrationsDir)) return run;
    auto files = pendingCandidates();
    if (!files) {
        run.result = util::wrapErr("failed to read migrations_postgres", files.error());
        return run;
    }
    for (const auto& name : *files) {
        auto applied = conn->query(kIsApplied, {name});
        if (!applied) {
            run.result = util::wrapErr(util::format("failed to check migration %s", name.c_str()), applied.error());
            return run;
        }
        if (!applied->empty() && !applied->front().empty() && applied->front().front() == std::string("t")) continue;

        auto sql = util::readFile(util::joinPath(kPostgresMigrationsDir, name));
        if (!sql) {
            run.result = util::wrapErr(util::format("failed to read %s", name.c_str()), sql.error());
            return run;
        }
        if (auto done = applyOne(*conn, name, *sql); !done) {
            run.result = util::fail(done.error());
            return run;
        }
        ++run.applied;
    }
    return run;
}

util::Invocation d1MigrationsApplyInvocation(const std::string& databaseName, bool remote, const std::string& env,
                                             const std::string& projectRoot) {
    std::vector<std::string> args = {"d1", "migrations", "apply", databaseName, remote ? "--remote" : "--local"};
    if (!env.empty()) args.insert(args.end(), {"--env", env});
    return wrangler::wranglerInvocation(projectRoot, args);
}

}  // namespace db
