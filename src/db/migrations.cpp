/*
 * Applies Postgres migration files under a session advisory lock and keeps a tracking table of
 * each file's name, key, checksum and time. It also builds the wrangler invocations and parses the
 * wrangler output that do the same bookkeeping for D1. A real Postgres run opens a connection,
 * takes the lock, creates or upgrades the tracking table, reads the record and merges it with the
 * files through planMigrations. It then enforces the drift policy, fills in missing checksums and
 * runs each pending or out-of-order file after checkMigrationText accepts it. A file runs either
 * in one transaction together with its tracking row or, when its first line is the no-transaction
 * marker, statement by statement as splitSqlStatements cuts it. Status checks and dry runs read
 * the record without the lock and write nothing.
 */
#include "db/migrations.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <thread>

#include "db/pg_connection.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/output.hpp"
#include "util/strings.hpp"
#include "wrangler/toolchain.hpp"

namespace db {
namespace {

// Session-level advisory lock key of migration runs ("oakhollo" as bytes):
// taken before the tracking table is touched, so two runs never race on
// creating it either.
constexpr const char* kLockKey = "8025814107241081967";

// The name is the primary key, so each file name can be recorded only once. Version and checksum
// are nullable so that rows written before those columns existed stay valid.
constexpr const char* kCreateTrackingTable =
    "CREATE TABLE IF NOT EXISTS _oakhollow_migrations (name TEXT PRIMARY KEY, applied_at TIMESTAMPTZ DEFAULT NOW(), "
    "version TEXT, checksum TEXT)";
// Tables made before versions and checksums were kept get the two columns.
constexpr const char* kTrackingColumns =
    "SELECT column_name FROM information_schema.columns WHERE table_name = '_oakhollow_migrations' "
    "AND table_schema = ANY (current_schemas(false))";
// IF NOT EXISTS on each column lets this statement run when only one of the two columns is
// missing.
constexpr const char* kAddTrackingColumns =
    "ALTER TABLE _oakhollow_migrations ADD COLUMN IF NOT EXISTS version TEXT, "
    "ADD COLUMN IF NOT EXISTS checksum TEXT";
// Both fill statements change only NULL cells, so a key or checksum that is already recorded is
// never rewritten.
constexpr const char* kFillVersion =
    "UPDATE _oakhollow_migrations SET version = $2 WHERE name = $1 AND version IS NULL";
constexpr const char* kFillChecksum =
    "UPDATE _oakhollow_migrations SET checksum = $2 WHERE name = $1 AND checksum IS NULL";
// applied_at is left to the column default NOW().
constexpr const char* kRecordApplied =
    "INSERT INTO _oakhollow_migrations (name, version, checksum) VALUES ($1, $2, $3)";
// Renders applied_at in UTC as text in the same shape that rfc3339Utc gives D1 times, so the
// listings of both kinds of database read alike.
constexpr const char* kAppliedAt = "to_char(applied_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')";

// ---- SHA-256 (FIPS 180-4) ----

constexpr std::array<uint32_t, 64> kSha256K = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Rotates right by n bits. Every call in sha256Hex passes an n between 2 and 25, so neither shift
// reaches 32.
uint32_t rotr(uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

// ---- SQL scanning ----

bool isIdentChar(char c) {
    // Characters allowed after the first one of a word also include digits, '$' and any byte of
    // 0x80 or above, so the UTF-8 letters of a name stay inside one word.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80 || c == '$';
}

bool isIdentStart(char c) {
    // A word may not start with a digit or '$'; splitSqlStatements handles a leading '$' as a
    // dollar quote or a parameter instead.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

std::string upper(std::string s) {
    // Only ASCII letters change; bytes of 0x80 and above pass through unchanged.
    for (auto& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

// The first words of a statement, upper-cased, after leading white space
// and comments.
std::vector<std::string> leadingWords(const std::string& text, std::size_t want) {
    std::vector<std::string> words;
    std::size_t i = 0;
    const std::size_t n = text.size();
    // Stops once want words are read. A line comment is skipped up to its newline, which the
    // white-space branch then passes.
    while (i < n && words.size() < want) {
        char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
            ++i;
        } else if (c == '-' && i + 1 < n && text[i + 1] == '-') {
            while (i < n && text[i] != '\n') ++i;
        } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
            int depth = 0;
            while (i < n) {
                if (text.compare(i, 2, "/*") == 0) {
                    ++depth;
                    i += 2;
                } else if (text.compare(i, 2, "*/") == 0) {
                    i += 2;
                    if (--depth == 0) break;
                } else {
                    ++i;
                }
            }
        } else if (isIdentStart(c)) {
            std::size_t start = i;
            while (i < n && isIdentChar(text[i])) ++i;
            words.push_back(upper(text.substr(start, i - start)));
        } else {
            // Any other character, such as '(' or a quote, ends the scan, so fewer than want words
            // can come back.
            break;
        }
    }
    return words;
}

std::string firstLine(const std::string& text) {
    // When there is no newline, find returns npos and substr takes the whole text. Trailing CR,
    // spaces and tabs are then cut so a file saved with CRLF endings still matches the marker;
    // leading white space is kept.
    std::string line = text.substr(0, text.find('\n'));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    return line;
}

bool isNoTransaction(const std::string& sql) {
    // Only an exact first line counts; text like the marker anywhere else is left to
    // markerNearMiss.
    return firstLine(sql) == kNoTransactionMarker;
}

std::string oneLine(const std::string& text) {
    std::string out = util::trim(text);
    std::replace(out.begin(), out.end(), '\n', ' ');
    // 57 characters plus "..." keep the statement quoted in an error message to at most 60
    // characters.
    if (out.size() > 60) out = out.substr(0, 57) + "...";
    return out;
}

// ---- Postgres ----

std::string cell(const db::pg::Rows& rows, std::size_t r, std::size_t c) {
    // Out-of-range cells and SQL NULL both read as "", so callers cannot tell NULL from an empty
    // string.
    if (r >= rows.size() || c >= rows[r].size() || !rows[r][c]) return "";
    return *rows[r][c];
}

void showNotices(db::pg::Connection& conn) {
    std::string notices = conn.takeNotices();
    if (notices.empty()) return;
    // Each notice line is indented by three spaces under the progress output.
    for (const auto& line : util::split(notices, "\n")) util::say("   " + line + "\n");
}

// Waits for the migration lock of this database, saying so once; gives up
// after kLockWaitSeconds.
util::Result<void> takeLock(db::pg::Connection& conn, const std::string& binding) {
    // The deadline is fixed before the first try, so the wait ends after kLockWaitSeconds plus at
    // most one query and one sleep.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kLockWaitSeconds);
    bool told = false;
    while (true) {
        // pg_try_advisory_lock answers at once with true or false instead of blocking, which lets
        // this loop print its notice once and give up at the deadline.
        auto got = conn.query(std::string("SELECT pg_try_advisory_lock(") + kLockKey + ")");
        // The lock is the first statement, so an unreachable server or a
        // refused login shows up here.
        if (!got) return util::wrapErr("failed to create migrations table", got.error());
        // Postgres sends booleans as the text "t" or "f"; anything other than "t" means the lock
        // is held elsewhere.
        if (cell(*got, 0, 0) == "t") return util::ok();
        if (!told) {
            util::say(util::format("⏳ Another migration run holds the lock on %s; waiting up to %d s...\n",
                                   binding.c_str(), kLockWaitSeconds));
            told = true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return util::fail(util::format("another migration run still holds the lock on %s after %d s",
                                           binding.c_str(), kLockWaitSeconds));
        }
        // Tries again five times a second until the lock is free or the deadline passes.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

util::Result<std::vector<std::string>> trackingColumns(db::pg::Connection& conn) {
    // Only columns of the tracking table in a schema on the current search path are listed, one
    // name per row.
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
    // Columns that an older table lacks are selected as NULL, so every row has the same four
    // cells, and cell turns those NULLs into "".
    std::string sql = std::string("SELECT name, ") + (has(columns, "version") ? "version" : "NULL") + ", " +
                      (has(columns, "checksum") ? "checksum" : "NULL") + ", " + kAppliedAt +
                      " FROM _oakhollow_migrations";
    auto rows = conn.query(sql);
    if (!rows) return util::fail(rows.error());
    std::vector<AppliedMigration> record;
    for (std::size_t r = 0; r < rows->size(); ++r) {
        AppliedMigration row{cell(*rows, r, 0), cell(*rows, r, 1), cell(*rows, r, 2), cell(*rows, r, 3)};
        // A row written before keys were kept gets its key from its name: "0042_init.sql" gets
        // "0042".
        if (row.version.empty()) row.version = migrationVersion(row.name);
        record.push_back(std::move(row));
    }
    return record;
}

// Creates the tracking table, or brings one of an earlier shape up to date,
// and fills the keys of rows that have none. Runs under the lock.
util::Result<void> prepareTrackingTable(db::pg::Connection& conn) {
    // The order matters: the table must exist before its columns are read, and the version column
    // must exist before it can be queried for NULLs.
    if (auto created = conn.exec(kCreateTrackingTable); !created) return util::fail(created.error());
    auto columns = trackingColumns(conn);
    if (!columns) return util::fail(columns.error());
    if (!has(*columns, "version") || !has(*columns, "checksum")) {
        if (auto altered = conn.exec(kAddTrackingColumns); !altered) return util::fail(altered.error());
    }
    // These are rows recorded before the version column existed. Filling them in lets later runs
    // and status checks match them by their stored key.
    auto unkeyed = conn.query("SELECT name FROM _oakhollow_migrations WHERE version IS NULL");
    if (!unkeyed) return util::fail(unkeyed.error());
    for (std::size_t r = 0; r < unkeyed->size(); ++r) {
        std::string name = cell(*unkeyed, r, 0);
        if (auto filled = conn.exec(kFillVersion, {name, migrationVersion(name)}); !filled) {
            return util::fail(filled.error());
        }
    }
    // Called only to empty the notice buffer, so these notices do not appear in the output of the
    // first migration.
    conn.takeNotices();  // "relation already exists, skipping" and the like
    return util::ok();
}

std::string driftRefusal(const std::string& binding, const MigrationPlan& plan) {
    return util::format(
        "the migration record of %s disagrees with migrations_postgres/: %s. Restore the files as they were "
        "applied (run 'oakhollow db migrate status' for the list), or pass --allow-drift to apply what is pending "
        "anyway",
        binding.c_str(), plan.driftSummary().c_str());
}

// One file inside a transaction together with its tracking row.
util::Result<void> applyInTransaction(db::pg::Connection& conn, const MigrationFile& file, const std::string& sql) {
    // The tracking row is written inside the same transaction, so the file's changes and its row
    // either commit together or not at all.
    if (auto begun = conn.begin(); !begun) {
        return util::wrapErr(util::format("failed to begin tx for %s", file.name.c_str()), begun.error());
    }
    // The whole file goes to the server as one exec; it is not split into statements here.
    auto ran = conn.exec(sql);
    showNotices(conn);
    if (!ran) {
        conn.rollback();
        return util::wrapErr(util::format("migration %s failed", file.name.c_str()), ran.error());
    }
    // A COMMIT or ROLLBACK in the file would leave the session outside a transaction, and the row
    // would then be written on its own, so the file is refused rather than recorded.
    if (conn.transactionStatus() != db::pg::TransactionStatus::InTransaction) {
        conn.rollback();
        return util::fail(
            util::format("migration %s ended the transaction it runs in, so it is not recorded; what it ran before "
                         "that may be committed: check the database before running apply again",
                         file.name.c_str()));
    }
    if (auto recorded = conn.exec(kRecordApplied, {file.name, file.version, file.checksum}); !recorded) {
        conn.rollback();
        return util::wrapErr(util::format("failed to record migration %s", file.name.c_str()), recorded.error());
    }
    // A failed commit returns the error without calling rollback.
    if (auto committed = conn.commit(); !committed) {
        return util::wrapErr(util::format("failed to commit %s", file.name.c_str()), committed.error());
    }
    return util::ok();
}

// One file marked no-transaction: each statement on its own, the row after
// the last. What ran before a failing statement stays.
util::Result<void> applyStatementByStatement(db::pg::Connection& conn, const MigrationFile& file,
                                             const std::string& sql) {
    // The split keeps each statement's line number for error messages.
    auto statements = splitSqlStatements(sql);
    const int total = static_cast<int>(statements.size());
    for (int i = 0; i < total; ++i) {
        const auto& statement = statements[static_cast<std::size_t>(i)];
        auto ran = conn.exec(statement.text);
        showNotices(conn);
        // Describes what stays applied if statement i fails: a failure at i == 3 reports
        // "statements 1-3 ran and stay applied".
        std::string stays = i == 0   ? "nothing before it ran"
                            : i == 1 ? "statement 1 ran and stays applied"
                                     : util::format("statements 1-%d ran and stay applied", i);
        if (!ran) {
            conn.rollback();
            return util::wrapErr(util::format("migration %s failed at statement %d of %d (line %d); %s, and the "
                                              "file is not recorded",
                                              file.name.c_str(), i + 1, total, statement.line, stays.c_str()),
                                 ran.error());
        }
        // The transaction state is checked only after the last statement. A file may therefore
        // open and close its own transactions between statements, as long as none is left open at
        // the end.
        if (conn.transactionStatus() != db::pg::TransactionStatus::Idle && i + 1 == total) {
            conn.rollback();
            return util::fail(
                util::format("migration %s leaves a transaction open after its last statement; that "
                             "transaction was rolled back and the file is not recorded",
                             file.name.c_str()));
        }
    }
    // The row is written outside any transaction once every statement has run. If this write
    // fails, the file's changes stay but it is not recorded, so a later run sees it as unrecorded
    // again.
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
        // Only comment lines are tested, so code lines are never reported as near misses.
        if (!util::startsWith(text, "--")) continue;
        // Lower case, without white space, dashes or underscores:
        // "-- Oakhollow: no_transaction" and "--oakhollow:notransaction"
        // are all meant as the marker.
        std::string squeezed;
        for (char c : text) {
            if (c == ' ' || c == '\t' || c == '-' || c == '_' || c == '\r') continue;
            squeezed += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
        // Returns the 1-based number of the first matching line.
        if (squeezed == "oakhollow:notransaction") return line;
    }
    return std::nullopt;
}

util::Result<void> checkMigrationText(const std::string& fileName, const std::string& sql) {
    // Near misses are checked first, so a mistyped marker is reported as such rather than as the
    // transaction statement it was meant to allow.
    if (auto line = markerNearMiss(sql)) {
        return util::fail(util::format(
            "migration %s line %d is not the no-transaction marker; to run the file outside a transaction, its "
            "first line must be exactly \"%s\"",
            fileName.c_str(), *line, kNoTransactionMarker));
    }
    // Files with the marker may hold BEGIN or COMMIT; applyStatementByStatement checks the
    // transaction state after their last statement instead.
    if (isNoTransaction(sql)) return util::ok();
    if (auto control = transactionControlStatement(sql)) {
        return util::fail(util::format(
            "migration %s controls its own transaction (line %d: %s); it was not run. Remove that statement, or "
            "make \"%s\" the file's first line to run it statement by statement outside a transaction",
            fileName.c_str(), control->line, oneLine(control->text).c_str(), kNoTransactionMarker));
    }
    return util::ok();
}

std::vector<SqlStatement> splitSqlStatements(const std::string& sql) {
    std::vector<SqlStatement> out;
    const std::size_t n = sql.size();
    std::size_t start = 0;
    int line = 1;
    int startLine = 0;  // line of the first code character; 0 while none
    // Counts open BEGIN ATOMIC bodies, plus CASE expressions inside them, whose semicolons must
    // not end the statement.
    int atomicDepth = 0;
    std::string previousWord;
    auto code = [&]() {
        // Marks the current piece as holding code. Pieces made only of white space and comments
        // never get a startLine and are not emitted.
        if (startLine == 0) startLine = line;
    };
    // Moves i up to end, stopping at the end of the text, and counts the newlines it passes so
    // line stays right across strings and comments.
    auto skipTo = [&](std::size_t& i, std::size_t end) {
        for (; i < end && i < n; ++i) {
            if (sql[i] == '\n') ++line;
        }
    };
    std::size_t i = 0;
    while (i < n) {
        char c = sql[i];
        if (c == '\n') {
            ++line;
            ++i;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f') {
            ++i;
        } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
            std::size_t end = sql.find('\n', i);
            // A line comment with no newline after it runs to the end of the text.
            skipTo(i, end == std::string::npos ? n : end);
        } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
            int depth = 0;
            while (i < n) {
                if (sql.compare(i, 2, "/*") == 0) {
                    ++depth;
                    i += 2;
                } else if (sql.compare(i, 2, "*/") == 0) {
                    i += 2;
                    if (--depth == 0) break;
                } else {
                    // Counts newlines inside the comment; an unclosed comment takes the rest of
                    // the text.
                    skipTo(i, i + 1);
                }
            }
        } else if (c == '\'') {
            code();
            // A quote right after a lone E or e opens an escape string, where a backslash hides
            // the next character, so E'it\'s' is one string. In "type'", the 'e' follows a word
            // character and does not count.
            bool escapes = i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e') && (i < 2 || !isIdentChar(sql[i - 2]));
            ++i;
            while (i < n) {
                if (escapes && sql[i] == '\\') {
                    skipTo(i, i + 2);
                } else if (sql[i] == '\'') {
                    ++i;
                    // Two quotes in a row are one quote inside the string, so 'it''s' stays one
                    // string.
                    if (i < n && sql[i] == '\'') {
                        ++i;
                        continue;
                    }
                    break;
                } else {
                    skipTo(i, i + 1);
                }
            }
            previousWord.clear();
        } else if (c == '"') {
            code();
            std::size_t end = sql.find('"', i + 1);
            // A quoted name runs to the next '"'. A doubled "" simply starts another quoted piece
            // right after it, with the same result, and an unclosed quote takes the rest of the
            // text.
            skipTo(i, end == std::string::npos ? n : end + 1);
            previousWord.clear();
        } else if (c == '$' && (i == 0 || !isIdentChar(sql[i - 1]))) {
            code();
            std::size_t j = i + 1;
            // The tag is made of word characters up to the next '$', and its first character may
            // not be a digit: "$$" and "$body$" are tags, while "$1" is not.
            while (j < n && isIdentChar(sql[j]) && sql[j] != '$' && !(j == i + 1 && sql[j] >= '0' && sql[j] <= '9'))
                ++j;
            if (j < n && sql[j] == '$') {
                std::string tag = sql.substr(i, j - i + 1);
                std::size_t end = sql.find(tag, j + 1);
                // Everything up to and including the matching closing tag is skipped, together
                // with any semicolons inside a function body; if there is no closing tag, the rest
                // of the text is skipped.
                skipTo(i, end == std::string::npos ? n : end + tag.size());
            } else {
                ++i;  // a parameter such as $1
            }
            previousWord.clear();
        } else if (isIdentStart(c)) {
            code();
            std::size_t wordStart = i;
            while (i < n && isIdentChar(sql[i])) ++i;
            std::string word = upper(sql.substr(wordStart, i - wordStart));
            // BEGIN ATOMIC opens a standard SQL function body. A CASE inside the body also counts
            // up, so that the END of the CASE does not close the body.
            if (word == "ATOMIC" && previousWord == "BEGIN") {
                ++atomicDepth;
            } else if (atomicDepth > 0 && word == "CASE") {
                ++atomicDepth;
            } else if (atomicDepth > 0 && word == "END") {
                // The depth guard keeps an END outside any body from driving the count below zero.
                --atomicDepth;
            }
            previousWord = word;
        } else if (c == ';' && atomicDepth == 0) {
            // A ';' preceded only by white space and comments, as in ";;", produces no piece.
            if (startLine != 0) out.push_back({sql.substr(start, i - start), startLine});
            ++i;
            start = i;
            startLine = 0;
            previousWord.clear();
        } else {
            code();
            ++i;
            previousWord.clear();
        }
    }
    // Text after the last ';' counts when it holds code, so a file does not need to end with ';'.
    if (startLine != 0) out.push_back({sql.substr(start), startLine});
    // Leading white space and comments of a piece are the previous line's
    // tail; the text sent keeps them, the line number points at the code.
    return out;
}

std::optional<SqlStatement> transactionControlStatement(const std::string& sql) {
    for (const auto& statement : splitSqlStatements(sql)) {
        // Only the first two words of each statement are read, after its comments, so a BEGIN
        // ATOMIC inside a CREATE FUNCTION is not matched.
        auto words = leadingWords(statement.text, 2);
        if (words.empty()) continue;
        const std::string& first = words[0];
        const std::string second = words.size() > 1 ? words[1] : "";
        // ROLLBACK TO a savepoint does not end the transaction and is allowed, as are SAVEPOINT
        // and RELEASE, which are not listed. A first word of BEGIN covers both "BEGIN" and "BEGIN
        // TRANSACTION".
        bool control = first == "BEGIN" || first == "COMMIT" || first == "END" || first == "ABORT" ||
                       (first == "ROLLBACK" && second != "TO") || (first == "START" && second == "TRANSACTION") ||
                       (first == "PREPARE" && second == "TRANSACTION");
        // Returns the first matching statement with its line number, for the error message.
        if (control) return statement;
    }
    return std::nullopt;
}

// "0042_add_users.sql" gives "0042"; "0042.sql" and "add_users.sql" are used as keys just as they
// stand.
std::string migrationVersion(const std::string& fileName) {
    std::size_t digits = 0;
    while (digits < fileName.size() && fileName[digits] >= '0' && fileName[digits] <= '9') ++digits;
    if (digits > 0 && digits < fileName.size() && fileName[digits] == '_') return fileName.substr(0, digits);
    return fileName;
}

// Returns the SHA-256 of the bytes of text as 64 lowercase hex digits.
std::string sha256Hex(const std::string& text) {
    std::array<uint32_t, 8> h = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::string data = text;
    // The length of the message in bits, appended big-endian after the padding.
    uint64_t bits = static_cast<uint64_t>(text.size()) * 8;
    // Padding adds 0x80, then zeros up to 8 bytes short of a 64-byte block. So 5 bytes become 6,
    // then 56, then 64 with the length, which is one block; 56 bytes pad to 120 and end at 128,
    // which is two blocks.
    data += static_cast<char>(0x80);
    while (data.size() % 64 != 56) data += '\0';
    for (int s = 56; s >= 0; s -= 8) data += static_cast<char>((bits >> s) & 0xff);
    for (std::size_t chunk = 0; chunk < data.size(); chunk += 64) {
        std::array<uint32_t, 64> w{};
        for (std::size_t t = 0; t < 16; ++t) {
            const auto* p = reinterpret_cast<const unsigned char*>(data.data() + chunk + t * 4);
            // Each of the first 16 schedule words is four bytes read big-endian.
            w[t] = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
        }
        // Expands the schedule to 64 words; uint32_t arithmetic wraps modulo 2^32, as the
        // algorithm requires.
        for (std::size_t t = 16; t < 64; ++t) {
            uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
            uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
            w[t] = w[t - 16] + s0 + w[t - 7] + s1;
        }
        // k is the eighth working variable, because h already names the state array.
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
        for (std::size_t t = 0; t < 64; ++t) {
            uint32_t t1 = k + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kSha256K[t] + w[t];
            uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            k = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // Adds this block's result into the running state, which carries over to the next block.
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
        h[5] += f;
        h[6] += g;
        h[7] += k;
    }
    std::string out;
    // Prints each state word as 8 hex digits, most significant digit first.
    for (uint32_t v : h) out += util::format("%08x", v);
    return out;
}

const char* migrationStateName(MigrationState state) {
    switch (state) {
        case MigrationState::Applied: return "applied";
        case MigrationState::Pending: return "pending";
        case MigrationState::OutOfOrder: return "out of order";
        case MigrationState::Changed: return "changed";
        case MigrationState::Missing: return "missing";
    }
    // Reached only for a value outside the five enumerators.
    return "unknown";
}

int MigrationPlan::count(MigrationState state) const {
    return static_cast<int>(
        std::count_if(entries.begin(), entries.end(), [&](const MigrationEntry& e) { return e.state == state; }));
}

bool MigrationPlan::drifted() const {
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
        // Compares by length first and then as text, so a numeric key of more digits always sorts
        // later: "99" comes before "100".
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    };
    std::string lastApplied;
    for (const auto& row : applied) {
        byVersion[row.version] = &row;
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
            // A checksum that is empty on either side matches, so only two known, differing
            // checksums make an entry Changed.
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
        // Inserts before the first entry whose version is greater as a plain string, or at the
        // end; each Missing row sees the rows inserted before it.
        auto at = std::find_if(plan.entries.begin(), plan.entries.end(),
                               [&](const MigrationEntry& e) { return e.version > row.version; });
        plan.entries.insert(at, std::move(entry));
    }
    return plan;
}

util::Result<std::vector<MigrationFile>> readMigrationFiles(const std::string& dir, Checksums checksums) {
    std::vector<MigrationFile> files;
    // A missing folder yields no files and is not an error.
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
        // A repeated key fails; since names are sorted, it->second holds the earlier of the two
        // names.
        auto [it, fresh] = seen.emplace(file.version, name);
        if (!fresh) {
            return util::fail(util::format("%s and %s share the version %s; give one of them a new timestamp",
                                           it->second.c_str(), name.c_str(), file.version.c_str()));
        }
        if (checksums == Checksums::Compute) {
            auto text = util::readFile(util::joinPath(dir, name));
            if (!text) return util::wrapErr(util::format("failed to read %s", name.c_str()), text.error());
            file.checksum = sha256Hex(*text);
        }
        files.push_back(std::move(file));
    }
    return files;
}

PostgresMigrationRun ApplyPostgresMigrations(const std::string& connectionString, const std::string& binding,
                                             DriftPolicy drift, ApplyMode mode) {
    PostgresMigrationRun run;
    // These checksums come from the files as they stand before anything runs.
    auto files = readMigrationFiles(kPostgresMigrationsDir, Checksums::Compute);
    if (!files) {
        run.result = util::wrapErr("failed to read migrations_postgres", files.error());
        return run;
    }
    // A dry run goes through PostgresMigrationStatus, which uses its own connection, takes no lock
    // and neither creates nor upgrades the tracking table, so nothing is written.
    if (mode == ApplyMode::DryRun) {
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
        // Every file that would run is read and checked, so a dry run reports the text errors a
        // real run would meet first; run.applied stays at zero.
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
    // Taking the lock before prepareTrackingTable means two runs never both create or alter the
    // table.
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
    // The columns are read again after prepareTrackingTable, so the record query sees any columns
    // it added.
    auto columns = trackingColumns(*conn);
    auto record = columns ? readRecord(*conn, *columns)
                          : util::Result<std::vector<AppliedMigration>>(util::fail(columns.error()));
    if (!record) {
        run.result = util::wrapErr("failed to read the migration record", record.error());
        return run;
    }
    // The plan is built while the lock is held, so no other run can change the record between this
    // read and the applying below.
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
        // Only Applied entries can qualify, because a row with an empty checksum is never Changed.
        // A row from before checksums takes the current file's hash, so a later edit of that file
        // shows as Changed.
        if (entry.state != MigrationState::Applied) continue;
        auto row = std::find_if(record->begin(), record->end(),
                                [&](const AppliedMigration& r) { return r.version == entry.version; });
        // The row is found by key, and the file by entry.name, which is the file's own name for
        // entries built from files.
        if (row == record->end() || !row->checksum.empty()) continue;
        auto file =
            std::find_if(files->begin(), files->end(), [&](const MigrationFile& f) { return f.name == entry.name; });
        if (file == files->end()) continue;
        if (auto filled = conn->exec(kFillChecksum, {row->name, file->checksum}); !filled) {
            run.result = util::wrapErr("failed to record checksums", filled.error());
            return run;
        }
    }

    // Files are walked in application order. An entry whose recorded name differs belongs to a
    // renamed file that is already recorded, and it is never run again.
    for (const auto& file : *files) {
        auto entry = std::find_if(run.plan.entries.begin(), run.plan.entries.end(), [&](const MigrationEntry& e) {
            return e.name == file.name && e.recordedName.empty();
        });
        if (entry == run.plan.entries.end()) continue;
        // With DriftPolicy::Allow, out-of-order files run too, in their place among the pending
        // ones.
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
        MigrationFile ran = file;
        ran.checksum = sha256Hex(*sql);  // what actually runs, should the file change meanwhile
        auto done =
            isNoTransaction(*sql) ? applyStatementByStatement(*conn, ran, *sql) : applyInTransaction(*conn, ran, *sql);
        // The first failure stops the run. run.applied keeps the number of files finished, and
        // their entries show Applied.
        if (!done) {
            run.result = util::fail(done.error());
            return run;
        }
        // The plan is updated in place so that run.plan shows what ran.
        entry->state = MigrationState::Applied;
        ++run.applied;
    }
    return run;
}

util::Result<MigrationPlan> PostgresMigrationStatus(const std::string& connectionString) {
    auto files = readMigrationFiles(kPostgresMigrationsDir, Checksums::Compute);
    if (!files) return util::wrapErr("failed to read migrations_postgres", files.error());
    auto conn = db::pg::Connection::open(connectionString);
    if (!conn) return util::wrapErr("failed to connect", conn.error());
    // to_regclass gives NULL rather than an error when the table is absent from the search path,
    // so a fresh database reads as an empty record and every file as Pending.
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

util::Invocation d1MigrationsApplyInvocation(const std::string& databaseName, bool remote, const std::string& env,
                                             const std::string& projectRoot) {
    // One of --remote or --local is always passed.
    std::vector<std::string> args = {"d1", "migrations", "apply", databaseName, remote ? "--remote" : "--local"};
    if (!env.empty()) args.insert(args.end(), {"--env", env});
    return wrangler::wranglerInvocation(projectRoot, args);
}

util::Invocation d1AppliedMigrationsInvocation(const std::string& databaseName, bool remote, const std::string& env,
                                               const std::string& projectRoot, const std::string& table,
                                               D1Checksums checksums) {
    // An empty table name means wrangler's default migrations table.
    const std::string name = table.empty() ? kD1MigrationsTable : table;
    std::string quoted = "\"";
    // Quotes the name as an identifier by doubling each '"', so my"t becomes "my""t".
    for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    quoted += "\"";
    // In Join mode the LEFT JOIN keeps migrations that have no checksum row, and their checksum
    // comes back null. Both forms order by id, the order in which the migrations were recorded.
    std::string sql = checksums == D1Checksums::Join
                          ? "SELECT m.name, m.applied_at, c.checksum FROM " + quoted + " m LEFT JOIN " +
                                kD1ChecksumsTable + " c ON c.name = m.name ORDER BY m.id"
                          : "SELECT name, applied_at FROM " + quoted + " ORDER BY id";
    std::vector<std::string> args = {"d1",     "execute",   databaseName, remote ? "--remote" : "--local",
                                     "--json", "--command", sql};
    if (!env.empty()) args.insert(args.end(), {"--env", env});
    auto invocation = wrangler::wranglerInvocation(projectRoot, args);
    // Both streams are captured because parseD1AppliedMigrations reads the JSON from standard
    // output and looks for the missing-table text in either stream.
    invocation.out = util::Stream::Capture;
    invocation.err = util::Stream::Capture;
    return invocation;
}

bool missingD1ChecksumTable(const util::ProcessResult& result) {
    const std::string missing = std::string("no such table: ") + kD1ChecksumsTable;
    // True only for a failed run whose output names the checksum table as missing, as the Join
    // query gives before any checksum was ever recorded.
    return !result.success() && (util::contains(result.out, missing) || util::contains(result.err, missing));
}

util::Invocation d1RecordChecksumsInvocation(const std::string& databaseName, bool remote, const std::string& env,
                                             const std::string& projectRoot, const std::vector<MigrationFile>& files) {
    auto literal = [](const std::string& text) {
        std::string out = "'";
        // Doubles each single quote inside an SQL string literal, so it's.sql becomes 'it''s.sql'.
        for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
        return out + "'";
    };
    // The table is created in the same command, so the first recording needs no separate step.
    std::string sql = std::string("CREATE TABLE IF NOT EXISTS ") + kD1ChecksumsTable +
                      " (name TEXT PRIMARY KEY, checksum TEXT NOT NULL)";
    if (!files.empty()) {
        std::vector<std::string> rows;
        rows.reserve(files.size());
        for (const auto& f : files) rows.push_back("(" + literal(f.name) + ", " + literal(f.checksum) + ")");
        // OR IGNORE keeps the checksum already stored for a name, which is the primary key, so
        // recording again never replaces the first checksum. All rows go in one statement.
        sql += std::string("; INSERT OR IGNORE INTO ") + kD1ChecksumsTable + " (name, checksum) VALUES " +
               util::join(rows, ", ");
    }
    // No --json is passed; only whether the command succeeded is looked at.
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
    // Text of any other shape, including an empty string, comes back unchanged.
    if (sqliteTime.size() != shape.size()) return sqliteTime;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        bool digit = sqliteTime[i] >= '0' && sqliteTime[i] <= '9';
        // A 'd' in shape accepts any digit; every other character must match exactly.
        if (shape[i] == 'd' ? !digit : sqliteTime[i] != shape[i]) return sqliteTime;
    }
    // "YYYY-MM-DD HH:MM:SS" becomes "YYYY-MM-DDTHH:MM:SSZ": the space becomes T and Z is appended.
    return sqliteTime.substr(0, 10) + "T" + sqliteTime.substr(11) + "Z";
}

util::Result<std::vector<AppliedMigration>> parseD1AppliedMigrations(const util::ProcessResult& result,
                                                                     const std::string& table) {
    std::vector<AppliedMigration> rows;
    if (!result.success()) {
        // A missing migrations table means nothing has been applied yet, so the record is empty
        // and there is no error.
        const std::string missing = "no such table: " + (table.empty() ? std::string(kD1MigrationsTable) : table);
        if (util::contains(result.out, missing) || util::contains(result.err, missing)) {
            return rows;
        }
        // Standard error is preferred, then standard output, and describe() is used when both are
        // empty.
        std::string why = util::trim(result.err.empty() ? result.out : result.err);
        return util::fail(why.empty() ? result.describe() : why);
    }
    auto parsed = util::parseJson<nlohmann::json>(result.out);
    if (!parsed) return util::wrapErr("unexpected output of wrangler d1 execute", parsed.error());
    // With --json, wrangler prints an array with one object per statement; only the first object's
    // results are read.
    if (!parsed->is_array() || parsed->empty() || !(*parsed)[0].is_object() || !(*parsed)[0].contains("results") ||
        !(*parsed)[0]["results"].is_array()) {
        return util::fail("unexpected output of wrangler d1 execute: no results");
    }
    for (const auto& row : (*parsed)[0]["results"]) {
        // Rows without a string name are skipped rather than failing the whole read.
        if (!row.is_object() || !row.contains("name") || !row["name"].is_string()) continue;
        AppliedMigration applied;
        applied.name = row["name"].get<std::string>();
        applied.version = migrationVersion(applied.name);
        if (row.contains("applied_at") && row["applied_at"].is_string()) {
            applied.appliedAt = rfc3339Utc(row["applied_at"].get<std::string>());
        }
        // A null checksum from the LEFT JOIN leaves the field empty, which planMigrations treats
        // as matching any file.
        if (row.contains("checksum") && row["checksum"].is_string()) {
            applied.checksum = row["checksum"].get<std::string>();
        }
        rows.push_back(std::move(applied));
    }
    return rows;
}

}  // namespace db
