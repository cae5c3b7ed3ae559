/*
 * Applies the SQL files of migrations_postgres/ to a Postgres database and reports which of them
 * are applied, recording each in the _oakhollow_migrations table. A real run connects, waits for a
 * session advisory lock, creates or upgrades the tracking table, reads the record and asks
 * planMigrations for a plan. It then enforces the drift policy, backfills missing checksums, and
 * runs each pending or out-of-order file, either in one transaction with its tracking row or
 * statement by statement when its first line is the no-transaction marker. A dry run and
 * PostgresMigrationStatus only read: they neither lock nor create the table, and the dry run
 * repeats the real run's drift and text checks without executing SQL.
 */
#include "db/postgres_migrations.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "db/pg_connection.hpp"
#include "db/sql_split.hpp"
#include "util/digest.hpp"
#include "util/files.hpp"
#include "util/output.hpp"
#include "util/strings.hpp"

namespace db {
namespace {

// Session-level advisory lock key of migration runs ("oakhollo" as bytes):
// taken before the tracking table is touched, so two runs never race on
// creating it either.
constexpr const char* kLockKey = "8025814107241081967";

// applied_at defaults to NOW() and name is the primary key, so recording the same name twice fails
// the insert.
constexpr const char* kCreateTrackingTable =
    "CREATE TABLE IF NOT EXISTS _oakhollow_migrations (name TEXT PRIMARY KEY, applied_at TIMESTAMPTZ DEFAULT NOW(), "
    "version TEXT, checksum TEXT)";
// Tables made before versions and checksums were kept get the two columns.
constexpr const char* kTrackingColumns =
    "SELECT column_name FROM information_schema.columns WHERE table_name = '_oakhollow_migrations' "
    "AND table_schema = ANY (current_schemas(false))";
// IF NOT EXISTS lets this run even when only one of the two columns is missing.
constexpr const char* kAddTrackingColumns =
    "ALTER TABLE _oakhollow_migrations ADD COLUMN IF NOT EXISTS version TEXT, "
    "ADD COLUMN IF NOT EXISTS checksum TEXT";
// Only rows whose version is still NULL are touched, so a stored version is never overwritten;
// kFillChecksum below follows the same rule.
constexpr const char* kFillVersion =
    "UPDATE _oakhollow_migrations SET version = $2 WHERE name = $1 AND version IS NULL";
constexpr const char* kFillChecksum =
    "UPDATE _oakhollow_migrations SET checksum = $2 WHERE name = $1 AND checksum IS NULL";
// applied_at is not passed; the column default stamps the time the row is inserted.
constexpr const char* kRecordApplied =
    "INSERT INTO _oakhollow_migrations (name, version, checksum) VALUES ($1, $2, $3)";
// Renders applied_at in UTC as text with a literal "T" between date and time and a trailing "Z".
constexpr const char* kAppliedAt = "to_char(applied_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')";

std::string firstLine(const std::string& text) {
    // Trailing CR, spaces and tabs are stripped, so a file with CRLF line ends still matches the
    // marker exactly; leading white space is kept.
    std::string line = text.substr(0, text.find('\n'));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    return line;
}

bool isNoTransaction(const std::string& sql) {
    return firstLine(sql) == kNoTransactionMarker;
}

// Shortens text for one-line messages: trimmed, newlines turned into spaces, and anything over 60
// characters cut to 57 plus "..." (60 in all).
std::string oneLine(const std::string& text) {
    std::string out = util::trim(text);
    std::replace(out.begin(), out.end(), '\n', ' ');
    if (out.size() > 60) out = out.substr(0, 57) + "...";
    return out;
}

// Out-of-range positions and SQL NULL both read as "", so a comparison with "t" counts them as
// false.
std::string cell(const db::pg::Rows& rows, std::size_t r, std::size_t c) {
    if (r >= rows.size() || c >= rows[r].size() || !rows[r][c]) return "";
    return *rows[r][c];
}

void showNotices(db::pg::Connection& conn) {
    std::string notices = conn.takeNotices();
    if (notices.empty()) return;
    // Each notice line is printed indented by three spaces, under the migration being run.
    for (const auto& line : util::split(notices, "\n")) util::say("   " + line + "\n");
}

// Waits for the migration lock of this database, saying so once; gives up
// after kLockWaitSeconds.
util::Result<void> takeLock(db::pg::Connection& conn, const std::string& binding) {
    // Measured on the steady clock, so a change of the system time neither shortens nor extends
    // the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kLockWaitSeconds);
    bool told = false;
    while (true) {
        // pg_try_advisory_lock returns at once with t or f instead of blocking, which lets the
        // loop print its message once and give up at the deadline.
        auto got = conn.query(std::string("SELECT pg_try_advisory_lock(") + kLockKey + ")");
        // The lock is the first statement, so an unreachable server or a
        // refused login shows up here.
        if (!got) return util::wrapErr("failed to create migrations table", got.error());
        if (cell(*got, 0, 0) == "t") return util::ok();
        if (!told) {
            util::say(util::format("⏳ Another migration run holds the lock on %s; waiting up to %d s...\n",
                                   binding.c_str(), kLockWaitSeconds));
            told = true;
        }
        // The deadline is tested after an attempt, so at least one attempt is always made; with
        // the 200 ms pause the lock is retried about five times a second.
        if (std::chrono::steady_clock::now() >= deadline) {
            return util::fail(util::format("another migration run still holds the lock on %s after %d s",
                                           binding.c_str(), kLockWaitSeconds));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

// current_schemas(false) limits the lookup to schemas on the search path, so a table of the same
// name in another schema does not count.
util::Result<std::vector<std::string>> trackingColumns(db::pg::Connection& conn) {
    auto rows = conn.query(kTrackingColumns);
    if (!rows) return util::fail(rows.error());
    std::vector<std::string> columns;
    for (std::size_t r = 0; r < rows->size(); ++r) columns.push_back(cell(*rows, r, 0));
    return columns;
}

bool has(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// The record, with keys derived from names where a row has none.
util::Result<std::vector<AppliedMigration>> readRecord(db::pg::Connection& conn,
                                                       const std::vector<std::string>& columns) {
    // A missing column is read as NULL, which cell() turns into "", so tables of the earliest
    // shape can still be read; their versions are then derived from the names below and their
    // checksums stay empty.
    std::string sql = std::string("SELECT name, ") + (has(columns, "version") ? "version" : "NULL") + ", " +
                      (has(columns, "checksum") ? "checksum" : "NULL") + ", " + kAppliedAt +
                      " FROM _oakhollow_migrations";
    auto rows = conn.query(sql);
    if (!rows) return util::fail(rows.error());
    std::vector<AppliedMigration> record;
    for (std::size_t r = 0; r < rows->size(); ++r) {
        AppliedMigration row{cell(*rows, r, 0), cell(*rows, r, 1), cell(*rows, r, 2), cell(*rows, r, 3)};
        if (row.version.empty()) row.version = migrationVersion(row.name);
        record.push_back(std::move(row));
    }
    return record;
}

// Creates the tracking table, or brings one of an earlier shape up to date,
// and fills the keys of rows that have none. Runs under the lock.
util::Result<void> prepareTrackingTable(db::pg::Connection& conn) {
    // Runs first, so the column lookup and the statements below always find a table.
    if (auto created = conn.exec(kCreateTrackingTable); !created) return util::fail(created.error());
    auto columns = trackingColumns(conn);
    if (!columns) return util::fail(columns.error());
    // The ALTER is sent only when a column is actually missing, which avoids altering the table on
    // every run.
    if (!has(*columns, "version") || !has(*columns, "checksum")) {
        if (auto altered = conn.exec(kAddTrackingColumns); !altered) return util::fail(altered.error());
    }
    // Rows without a version get the one migrationVersion derives from their name, so every row
    // has a key for planning.
    auto unkeyed = conn.query("SELECT name FROM _oakhollow_migrations WHERE version IS NULL");
    if (!unkeyed) return util::fail(unkeyed.error());
    for (std::size_t r = 0; r < unkeyed->size(); ++r) {
        std::string name = cell(*unkeyed, r, 0);
        if (auto filled = conn.exec(kFillVersion, {name, migrationVersion(name)}); !filled) {
            return util::fail(filled.error());
        }
    }
    // The notices of these setup statements are dropped unread so they do not appear under the
    // first migration.
    conn.takeNotices();  // "relation already exists, skipping" and the like
    return util::ok();
}

// The message names the binding and the plan's drift summary and points to the two ways forward.
std::string driftRefusal(const std::string& binding, const MigrationPlan& plan) {
    return util::format(
        "the migration record of %s disagrees with migrations_postgres/: %s. Restore the files as they were "
        "applied (run 'oakhollow db migrate status' for the list), or pass --allow-drift to apply what is pending "
        "anyway",
        binding.c_str(), plan.driftSummary().c_str());
}

// One file inside a transaction together with its tracking row.
util::Result<void> applyInTransaction(db::pg::Connection& conn, const MigrationFile& file, const std::string& sql) {
    if (auto begun = conn.begin(); !begun) {
        return util::wrapErr(util::format("failed to begin tx for %s", file.name.c_str()), begun.error());
    }
    // Sent without params, so a file holding several statements runs in one round trip inside the
    // transaction.
    auto ran = conn.exec(sql);
    // Notices are shown before the failure check, so warnings printed by a failing file are not
    // lost.
    showNotices(conn);
    if (!ran) {
        conn.rollback();
        return util::wrapErr(util::format("migration %s failed", file.name.c_str()), ran.error());
    }
    // A file that ran COMMIT or ROLLBACK itself leaves the session outside the transaction begun
    // above; recording it then would not be atomic with its SQL, so the run stops without a row.
    if (conn.transactionStatus() != db::pg::TransactionStatus::InTransaction) {
        conn.rollback();
        return util::fail(
            util::format("migration %s ended the transaction it runs in, so it is not recorded; what it ran before "
                         "that may be committed: check the database before running apply again",
                         file.name.c_str()));
    }
    // The tracking row is inserted in the same transaction as the file, so both commit or neither
    // does.
    if (auto recorded = conn.exec(kRecordApplied, {file.name, file.version, file.checksum}); !recorded) {
        conn.rollback();
        return util::wrapErr(util::format("failed to record migration %s", file.name.c_str()), recorded.error());
    }
    // No rollback here: the plugin's commit ends the transaction whether it succeeds or fails.
    if (auto committed = conn.commit(); !committed) {
        return util::wrapErr(util::format("failed to commit %s", file.name.c_str()), committed.error());
    }
    return util::ok();
}

// One file marked no-transaction: each statement on its own, the row after
// the last. What ran before a failing statement stays.
util::Result<void> applyStatementByStatement(db::pg::Connection& conn, const MigrationFile& file,
                                             const std::string& sql) {
    // Each element carries its text and its starting line in the file, and the line is used in the
    // failure message.
    auto statements = splitSqlStatements(sql);
    const int total = static_cast<int>(statements.size());
    for (int i = 0; i < total; ++i) {
        const auto& statement = statements[static_cast<std::size_t>(i)];
        auto ran = conn.exec(statement.text);
        showNotices(conn);
        // Example: when statement 3 of 5 fails, i is 2 and the message says "statements 1-2 ran
        // and stay applied".
        std::string stays = i == 0   ? "nothing before it ran"
                            : i == 1 ? "statement 1 ran and stays applied"
                                     : util::format("statements 1-%d ran and stay applied", i);
        if (!ran) {
            // Rolls back whatever transaction an earlier statement of the file may have opened;
            // what ran outside one is already final.
            conn.rollback();
            return util::wrapErr(util::format("migration %s failed at statement %d of %d (line %d); %s, and the "
                                              "file is not recorded",
                                              file.name.c_str(), i + 1, total, statement.line, stays.c_str()),
                                 ran.error());
        }
        // Only the state after the last statement is checked, so a BEGIN and its COMMIT may span
        // several statements, but a transaction still open at the end is rolled back and the file
        // stays unrecorded.
        if (conn.transactionStatus() != db::pg::TransactionStatus::Idle && i + 1 == total) {
            conn.rollback();
            return util::fail(
                util::format("migration %s leaves a transaction open after its last statement; that "
                             "transaction was rolled back and the file is not recorded",
                             file.name.c_str()));
        }
    }
    // The row is written on its own after every statement has succeeded; if this insert fails, the
    // file's effects remain unrecorded.
    if (auto recorded = conn.exec(kRecordApplied, {file.name, file.version, file.checksum}); !recorded) {
        return util::wrapErr(util::format("migration %s ran but could not be recorded", file.name.c_str()),
                             recorded.error());
    }
    return util::ok();
}

}  // namespace

std::optional<int> markerNearMiss(const std::string& sql) {
    int line = 0;
    for (const auto& raw : util::split(sql, "\n")) {
        ++line;
        std::string text = util::trim(raw);
        if (line == 1 && text == kNoTransactionMarker) continue;
        if (!util::startsWith(text, "--")) continue;
        // Lower case, without white space, dashes or underscores:
        // "-- Oakhollow: no_transaction" and "--oakhollow:notransaction"
        // are all meant as the marker.
        std::string squeezed;
        for (char c : text) {
            if (c == ' ' || c == '\t' || c == '-' || c == '_' || c == '\r') continue;
            squeezed += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
        if (squeezed == "oakhollow:notransaction") return line;
    }
    return std::nullopt;
}

// Order matters: near misses are refused first, a file that carries the marker is then accepted
// without looking for transaction control, and any other file is refused when
// transactionControlStatement finds such a statement in it.
util::Result<void> checkMigrationText(const std::string& fileName, const std::string& sql) {
    if (auto line = markerNearMiss(sql)) {
        return util::fail(util::format(
            "migration %s line %d is not the no-transaction marker; to run the file outside a transaction, its "
            "first line must be exactly \"%s\"",
            fileName.c_str(), *line, kNoTransactionMarker));
    }
    if (isNoTransaction(sql)) return util::ok();
    if (auto control = transactionControlStatement(sql)) {
        return util::fail(util::format(
            "migration %s controls its own transaction (line %d: %s); it was not run. Remove that statement, or "
            "make \"%s\" the file's first line to run it statement by statement outside a transaction",
            fileName.c_str(), control->line, oneLine(control->text).c_str(), kNoTransactionMarker));
    }
    return util::ok();
}

PostgresMigrationRun ApplyPostgresMigrations(const std::string& connectionString, const std::string& binding,
                                             DriftPolicy drift, ApplyMode mode) {
    PostgresMigrationRun run;
    // Checksums are computed for every file up front; the plan compares them with the recorded
    // ones to detect drift.
    auto files = readMigrationFiles(kPostgresMigrationsDir, Checksums::Compute);
    if (!files) {
        run.result = util::wrapErr("failed to read migrations_postgres", files.error());
        return run;
    }
    if (mode == ApplyMode::DryRun) {
        // The dry run plans from PostgresMigrationStatus, which neither takes the lock nor creates
        // the tracking table, so nothing in the database changes.
        auto plan = PostgresMigrationStatus(connectionString);
        if (!plan) {
            run.result = util::fail(plan.error());
            return run;
        }
        run.plan = *plan;
        // The same checks as a real run, in its order, with its messages.
        if (run.plan.drifted()) {
            if (drift == DriftPolicy::Refuse) {
                run.result = util::fail(driftRefusal(binding, run.plan));
                return run;
            }
            util::warn(
                util::format("Would apply despite drift on %s: %s", binding.c_str(), run.plan.driftSummary().c_str()));
        }
        // Each file a real run would execute is read and checked, so a dry run fails on the same
        // file and with the same message as apply would.
        for (const auto& entry : run.plan.entries) {
            if (entry.state != MigrationState::Pending && entry.state != MigrationState::OutOfOrder) continue;
            auto sql = util::readFile(util::joinPath(kPostgresMigrationsDir, entry.name));
            if (!sql) {
                run.result = util::wrapErr(util::format("failed to read %s", entry.name.c_str()), sql.error());
                return run;
            }
            if (auto checked = checkMigrationText(entry.name, *sql); !checked) {
                run.result = checked;
                return run;
            }
        }
        return run;
    }
    auto conn = db::pg::Connection::open(connectionString);
    if (!conn) {
        run.result = util::wrapErr("failed to connect", conn.error());
        return run;
    }
    // Taken before the tracking table is created or read, so concurrent runs on one database are
    // serialised from their first statement on.
    if (auto locked = takeLock(*conn, binding); !locked) {
        run.result = util::fail(locked.error());
        return run;
    }
    // The session lock ends with the connection; no unlock is needed on any
    // way out.
    if (auto prepared = prepareTrackingTable(*conn); !prepared) {
        run.result = util::wrapErr("failed to create migrations table", prepared.error());
        return run;
    }
    // Read again after prepareTrackingTable has added any missing columns, so readRecord selects
    // both of them.
    auto columns = trackingColumns(*conn);
    auto record = columns ? readRecord(*conn, *columns)
                          : util::Result<std::vector<AppliedMigration>>(util::fail(columns.error()));
    if (!record) {
        run.result = util::wrapErr("failed to read the migration record", record.error());
        return run;
    }
    // The plan is built from the record as it is under the lock.
    run.plan = planMigrations(*files, *record);

    if (run.plan.drifted()) {
        if (drift == DriftPolicy::Refuse) {
            run.result = util::fail(driftRefusal(binding, run.plan));
            return run;
        }
        util::warn(util::format("Applying despite drift on %s: %s", binding.c_str(), run.plan.driftSummary().c_str()));
    }

    // Rows from before checksums were kept take the file as it is now.
    for (const auto& entry : run.plan.entries) {
        // Only applied entries whose record row has no checksum yet are filled in; rows with a
        // stored checksum and entries without a matching file are skipped.
        if (entry.state != MigrationState::Applied) continue;
        auto row = std::find_if(record->begin(), record->end(),
                                [&](const AppliedMigration& r) { return r.version == entry.version; });
        if (row == record->end() || !row->checksum.empty()) continue;
        auto file =
            std::find_if(files->begin(), files->end(), [&](const MigrationFile& f) { return f.name == entry.name; });
        if (file == files->end()) continue;
        // The update matches on the recorded name, which can differ from the file name the entry
        // was matched to.
        if (auto filled = conn->exec(kFillChecksum, {row->name, file->checksum}); !filled) {
            run.result = util::wrapErr("failed to record checksums", filled.error());
            return run;
        }
    }

    // Files are visited in the order readMigrationFiles returned them; an entry whose recordedName
    // is set was matched to a row under another name and is never run here.
    for (const auto& file : *files) {
        auto entry = std::find_if(run.plan.entries.begin(), run.plan.entries.end(), [&](const MigrationEntry& e) {
            return e.name == file.name && e.recordedName.empty();
        });
        if (entry == run.plan.entries.end()) continue;
        if (entry->state != MigrationState::Pending && entry->state != MigrationState::OutOfOrder) continue;
        auto sql = util::readFile(util::joinPath(kPostgresMigrationsDir, file.name));
        if (!sql) {
            run.result = util::wrapErr(util::format("failed to read %s", file.name.c_str()), sql.error());
            return run;
        }
        if (auto checked = checkMigrationText(file.name, *sql); !checked) {
            run.result = checked;
            return run;
        }
        // The checksum is taken from the text read just now, so the row records what actually ran
        // even if the file changed after the plan was made.
        auto checksum = util::sha256Hex(*sql);  // what actually runs, should the file change meanwhile
        if (!checksum) {
            run.result = util::wrapErr(util::format("failed to checksum %s", file.name.c_str()), checksum.error());
            return run;
        }
        // A copy carries the fresh checksum, leaving the file list and its planning checksums as
        // they were.
        MigrationFile ran = file;
        ran.checksum = std::move(*checksum);
        auto done =
            isNoTransaction(*sql) ? applyStatementByStatement(*conn, ran, *sql) : applyInTransaction(*conn, ran, *sql);
        if (!done) {
            run.result = util::fail(done.error());
            return run;
        }
        // The plan is updated as each file lands, so on a later failure run.plan and run.applied
        // show exactly the files that did run.
        entry->state = MigrationState::Applied;
        ++run.applied;
    }
    return run;
}

// Read-only report: it takes no lock and creates nothing.
util::Result<MigrationPlan> PostgresMigrationStatus(const std::string& connectionString) {
    auto files = readMigrationFiles(kPostgresMigrationsDir, Checksums::Compute);
    if (!files) return util::wrapErr("failed to read migrations_postgres", files.error());
    auto conn = db::pg::Connection::open(connectionString);
    if (!conn) return util::wrapErr("failed to connect", conn.error());
    // to_regclass returns NULL for a missing table instead of raising an error, so a database that
    // has never been migrated gives an empty record and every file comes out pending.
    auto exists = conn->query("SELECT to_regclass('_oakhollow_migrations') IS NOT NULL");
    if (!exists) return util::wrapErr("failed to read the migration record", exists.error());
    std::vector<AppliedMigration> record;
    if (cell(*exists, 0, 0) == "t") {
        auto columns = trackingColumns(*conn);
        if (!columns) return util::wrapErr("failed to read the migration record", columns.error());
        auto rows = readRecord(*conn, *columns);
        if (!rows) return util::wrapErr("failed to read the migration record", rows.error());
        record = std::move(*rows);
    }
    return planMigrations(*files, record);
}

}  // namespace db
