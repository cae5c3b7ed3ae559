/*
 * Keeps the symbol index in a SQLite database: NewStore opens or creates it and runs the schema,
 * and the Store methods insert, delete, count and search symbol rows and record per-file stamps.
 * The three statements used for per-row writes are prepared on first use and cached in members;
 * every other query is prepared per call and finalized when its handle leaves scope. BeginBatch
 * and EndBatch keep a depth counter, so nested pairs share one transaction that only the outermost
 * EndBatch commits. Close commits any open batch and drops the cached statements before it closes
 * the connection.
 */
#include "index/store.hpp"

#include <sqlite3.h>

#include <functional>

#include "util/files.hpp"

namespace codeindex {

// Holds several statements separated by semicolons, so it is run through sqlite3_exec, which runs
// each of them; a prepare would compile only the first. IF NOT EXISTS makes re-running it at each
// open leave existing tables and rows untouched.
const char* const kSchema = R"(
CREATE TABLE IF NOT EXISTS symbols (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    kind TEXT NOT NULL,
    file_path TEXT NOT NULL,
    line_start INTEGER NOT NULL,
    line_end INTEGER NOT NULL,
    content TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS relationships (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    source_id INTEGER NOT NULL,
    target_id INTEGER NOT NULL,
    type TEXT NOT NULL,
    FOREIGN KEY(source_id) REFERENCES symbols(id),
    FOREIGN KEY(target_id) REFERENCES symbols(id)
);

CREATE TABLE IF NOT EXISTS indexed_files (
    path TEXT PRIMARY KEY,
    size INTEGER NOT NULL,
    mtime_ns INTEGER NOT NULL,
    hash INTEGER NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_symbols_name ON symbols(name);
CREATE INDEX IF NOT EXISTS idx_symbols_file_path ON symbols(file_path);
)";

namespace detail {
// sqlite3_close_v2 never fails over unfinalized statements: it defers the close until they are
// finalized, so this deleter can run in any order relative to statement handles.
void DatabaseCloser::operator()(sqlite3* db) const {
    sqlite3_close_v2(db);
}
void StatementFinalizer::operator()(sqlite3_stmt* stmt) const {
    sqlite3_finalize(stmt);
}
}  // namespace detail

namespace {

// sqlite3_open_v2 leaves the handle null only when it could not allocate one, so a null db is
// reported as a memory failure.
util::Error sqliteError(sqlite3* db) {
    return util::Error(db ? sqlite3_errmsg(db) : "out of memory");
}

// A length of -1 makes SQLite read sql up to its terminating NUL. On failure raw may still be
// null, and finalizing a null statement does nothing.
util::Result<StatementHandle> prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return util::fail(sqliteError(db));
    }
    return StatementHandle(raw);
}

// The error text allocated by sqlite3_exec is copied into the Error before it is freed; without
// that text, the connection's last error is used.
util::Result<void> exec(sqlite3* db, const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        util::Error err(message ? message : sqlite3_errmsg(db));
        sqlite3_free(message);
        return util::fail(err);
    }
    return util::ok();
}

void bindText(sqlite3_stmt* stmt, int index, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes at bind time, so text may be destroyed before
    // the statement runs. The explicit length keeps embedded NUL bytes.
    sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// A NULL column yields an empty string. The byte count is read after sqlite3_column_text, so it
// measures the text form that call produced.
std::string columnText(sqlite3_stmt* stmt, int index) {
    const unsigned char* text = sqlite3_column_text(stmt, index);
    if (!text) return {};
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<std::size_t>(sqlite3_column_bytes(stmt, index)));
}

}  // namespace

// The directory is created first because SQLite's CREATE flag makes the file but not its parent
// directories.
util::Result<std::unique_ptr<Store>> NewStore(const std::string& projectRoot) {
    const std::string dir = util::joinPath(projectRoot, ".oakhollow");
    if (auto made = util::mkdirAll(dir, 0755); !made) {
        return util::wrapErr("failed to create .oakhollow directory", made.error());
    }
    sqlite3* raw = nullptr;
    const std::string path = util::joinPath(dir, "pkg.db");
    int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // Wrapped before rc is checked: a failed open can still return a handle, which must be closed
    // and which carries the error message.
    DatabaseHandle db(raw);
    if (rc != SQLITE_OK) {
        return util::wrapErr("failed to open pkg database", sqliteError(db.get()));
    }
    // Another process (a second `index`, or `ai` while indexing) may hold the
    // write lock for a moment; wait for it instead of failing at once.
    sqlite3_busy_timeout(db.get(), kLockTimeoutMs);
    // The busy timeout is already set here, so the schema's writes also wait for another process's
    // lock instead of failing at once.
    if (auto schema = exec(db.get(), kSchema); !schema) {
        return util::wrapErr("failed to initialize schema", schema.error());
    }
    return std::unique_ptr<Store>(new Store(std::move(db)));
}

// Any error from closing is dropped, since a destructor has no way to return it.
Store::~Store() {
    (void)Close();
}

util::Result<std::int64_t> Store::AddSymbol(const std::string& name, const std::string& kind,
                                            const std::string& filePath, const std::string& content,
                                            std::int64_t lineStart, std::int64_t lineEnd) {
    // After Close, m_db is null and every call reports the database as closed.
    if (!m_db) return util::fail("sql: database is closed");
    if (!m_insert) {
        auto stmt = prepare(m_db.get(),
                            "INSERT INTO symbols (name, kind, file_path, content, line_start, line_end) "
                            "VALUES (?, ?, ?, ?, ?, ?)");
        if (!stmt) return util::fail(stmt.error());
        m_insert = std::move(*stmt);
    }
    sqlite3_stmt* stmt = m_insert.get();
    // Resetting before binding clears any state left by an earlier step, including the first use
    // after prepare.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    bindText(stmt, 1, name);
    bindText(stmt, 2, kind);
    bindText(stmt, 3, filePath);
    bindText(stmt, 4, content);
    sqlite3_bind_int64(stmt, 5, lineStart);
    sqlite3_bind_int64(stmt, 6, lineEnd);
    int rc = sqlite3_step(stmt);
    // The reset after the step releases the statement's hold on the database, so a finished insert
    // does not keep a read transaction open between calls.
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) return util::fail(sqliteError(m_db.get()));
    // The rowid is connection-wide, but no other statement runs on this connection between the
    // step and this call, so it is this insert's id.
    return static_cast<std::int64_t>(sqlite3_last_insert_rowid(m_db.get()));
}

namespace {

// Runs a prepared statement that returns no rows, preparing it on first use.
util::Result<void> runCached(sqlite3* db, StatementHandle& slot, const char* sql,
                             const std::function<void(sqlite3_stmt*)>& bind) {
    // Shared by the cached single-row writes: slot keeps the prepared statement across calls, and
    // bind fills the placeholders after bindings are cleared.
    if (!db) return util::fail("sql: database is closed");
    if (!slot) {
        auto stmt = prepare(db, sql);
        if (!stmt) return util::fail(stmt.error());
        slot = std::move(*stmt);
    }
    sqlite3_stmt* stmt = slot.get();
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    bind(stmt);
    const int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) return util::fail(sqliteError(db));
    return util::ok();
}

}  // namespace

util::Result<void> Store::DeleteFileSymbols(const std::string& filePath) {
    return runCached(m_db.get(), m_deleteFile, "DELETE FROM symbols WHERE file_path = ?",
                     [&](sqlite3_stmt* stmt) { bindText(stmt, 1, filePath); });
}

util::Result<void> Store::SetFileStamp(const std::string& filePath, const FileStamp& stamp) {
    return runCached(m_db.get(), m_setStamp,
                     "INSERT OR REPLACE INTO indexed_files (path, size, mtime_ns, hash) VALUES (?, ?, ?, ?)",
                     [&](sqlite3_stmt* stmt) {
                         bindText(stmt, 1, filePath);
                         sqlite3_bind_int64(stmt, 2, stamp.size);
                         sqlite3_bind_int64(stmt, 3, stamp.mtimeNs);
                         // SQLite integers are signed 64-bit, so a hash at or above 2^63 is stored
                         // as a negative number; the reverse cast in FileStamps restores the same
                         // 64-bit pattern.
                         sqlite3_bind_int64(stmt, 4, static_cast<std::int64_t>(stamp.hash));
                     });
}

// Prepared per call, as it runs once per indexing pass. path is the table's primary key, so each
// key of the map comes from exactly one row.
util::Result<std::unordered_map<std::string, FileStamp>> Store::FileStamps() {
    if (!m_db) return util::fail("sql: database is closed");
    auto stmt = prepare(m_db.get(), "SELECT path, size, mtime_ns, hash FROM indexed_files");
    if (!stmt) return util::fail(stmt.error());
    std::unordered_map<std::string, FileStamp> stamps;
    for (;;) {
        const int rc = sqlite3_step(stmt->get());
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return util::fail(sqliteError(m_db.get()));
        FileStamp stamp;
        stamp.size = sqlite3_column_int64(stmt->get(), 1);
        stamp.mtimeNs = sqlite3_column_int64(stmt->get(), 2);
        stamp.hash = static_cast<std::uint64_t>(sqlite3_column_int64(stmt->get(), 3));
        stamps.emplace(columnText(stmt->get(), 0), stamp);
    }
    return stamps;
}

// Symbols are removed before the stamp, through the cached delete statement; the stamp delete is
// prepared for this one call.
util::Result<void> Store::ForgetFile(const std::string& filePath) {
    if (auto deleted = DeleteFileSymbols(filePath); !deleted) return deleted;
    if (!m_db) return util::fail("sql: database is closed");
    auto stmt = prepare(m_db.get(), "DELETE FROM indexed_files WHERE path = ?");
    if (!stmt) return util::fail(stmt.error());
    bindText(stmt->get(), 1, filePath);
    if (sqlite3_step(stmt->get()) != SQLITE_DONE) return util::fail(sqliteError(m_db.get()));
    return util::ok();
}

util::Result<void> Store::DeleteUnrecordedSymbols() {
    if (!m_db) return util::fail("sql: database is closed");
    // Run as plain SQL because it has no parameters. Symbols whose file_path has no indexed_files
    // row are removed in a single statement.
    return exec(m_db.get(), "DELETE FROM symbols WHERE file_path NOT IN (SELECT path FROM indexed_files)");
}

util::Result<std::int64_t> Store::SymbolCount() {
    if (!m_db) return util::fail("sql: database is closed");
    auto stmt = prepare(m_db.get(), "SELECT count(*) FROM symbols");
    if (!stmt) return util::fail(stmt.error());
    if (sqlite3_step(stmt->get()) != SQLITE_ROW) return util::fail(sqliteError(m_db.get()));
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt->get(), 0));
}

// Content is not selected, so it stays empty in every result.
util::Result<std::vector<Symbol>> Store::SearchSymbols(const std::string& query) {
    if (!m_db) return util::fail("sql: database is closed");
    auto stmt = prepare(m_db.get(),
                        "SELECT id, name, kind, file_path, line_start, line_end FROM symbols "
                        "WHERE name LIKE ? OR kind LIKE ? ORDER BY name");
    if (!stmt) return util::fail(stmt.error());
    // The query is wrapped as %query%: "Load" becomes "%Load%" and matches "LoadConfig". An empty
    // query gives "%%", which matches every symbol because name and kind are NOT NULL.
    const std::string pattern = "%" + query + "%";
    bindText(stmt->get(), 1, pattern);
    bindText(stmt->get(), 2, pattern);

    std::vector<Symbol> symbols;
    for (;;) {
        int rc = sqlite3_step(stmt->get());
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return util::fail(sqliteError(m_db.get()));
        Symbol s;
        s.ID = sqlite3_column_int64(stmt->get(), 0);
        s.Name = columnText(stmt->get(), 1);
        s.Kind = columnText(stmt->get(), 2);
        s.FilePath = columnText(stmt->get(), 3);
        s.LineStart = sqlite3_column_int64(stmt->get(), 4);
        s.LineEnd = sqlite3_column_int64(stmt->get(), 5);
        symbols.push_back(std::move(s));
    }
    return symbols;
}

util::Result<void> Store::BeginBatch() {
    if (!m_db) return util::fail("sql: database is closed");
    // Post-increment: only the call that finds depth 0 opens the transaction; deeper calls just
    // count. IMMEDIATE takes the write lock now rather than at the first insert.
    if (m_batchDepth++ > 0) return util::ok();
    auto begun = exec(m_db.get(), "BEGIN IMMEDIATE");
    // On failure the depth returns to 0, so a following EndBatch does nothing instead of
    // committing a transaction that never began.
    if (!begun) m_batchDepth = 0;
    return begun;
}

util::Result<void> Store::EndBatch() {
    // An EndBatch without a matching BeginBatch does nothing. With Begin, Begin, End, End, the
    // first End lowers the depth to 1 and returns, and the second commits.
    if (!m_db || m_batchDepth == 0) return util::ok();
    if (--m_batchDepth > 0) return util::ok();
    // SQLite rolls a transaction back by itself after some failures (disk
    // full, I/O error); there is then nothing left to commit.
    if (sqlite3_get_autocommit(m_db.get())) return util::ok();
    return exec(m_db.get(), "COMMIT");
}

void Store::SetLockTimeout(int milliseconds) {
    // The timeout applies only to this connection.
    if (m_db) sqlite3_busy_timeout(m_db.get(), milliseconds);
}

util::Result<void> Store::Close() {
    if (!m_db) return util::ok();
    util::Result<void> result = util::ok();
    if (m_batchDepth > 0) {
        // Forcing the depth to 1 makes the following EndBatch commit however deeply batches were
        // nested.
        m_batchDepth = 1;
        result = EndBatch();
    }
    // The cached statements are finalized first because sqlite3_close refuses to close a
    // connection that still has unfinalized statements.
    m_insert.reset();
    m_deleteFile.reset();
    m_setStamp.reset();
    // Released before closing, so m_db is null from here on and later calls to Close return at
    // once.
    sqlite3* db = m_db.release();
    if (sqlite3_close(db) != SQLITE_OK) {
        util::Error err(sqlite3_errmsg(db));
        // If the plain close still fails, close_v2 lets SQLite finish closing once it can. The
        // close error is reported only when the commit succeeded, so the first error is the one
        // returned.
        sqlite3_close_v2(db);
        if (result) result = util::fail(err);
    }
    return result;
}

}  // namespace codeindex
