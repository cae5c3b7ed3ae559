#pragma once
// The Project Knowledge Graph: top-level declarations of the project's Go,
// TypeScript and TSX sources, kept in SQLite at <project>/.oakhollow/pkg.db.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace codeindex {

/// One indexed declaration as stored in the `symbols` table.
struct Symbol {
    std::int64_t ID = 0;
    std::string Name;
    std::string Kind;
    std::string FilePath;
    std::int64_t LineStart = 0;
    std::int64_t LineEnd = 0;
    std::string Content;  ///< never filled by a search
};

/// What a file was like when its symbols were stored: a file whose size and
/// modification time are unchanged is not read again, and one whose content
/// hashes the same is not parsed again.
struct FileStamp {
    std::int64_t size = 0;
    std::int64_t mtimeNs = 0;
    std::uint64_t hash = 0;
};

namespace detail {
struct DatabaseCloser {
    void operator()(sqlite3* db) const;
};
struct StatementFinalizer {
    void operator()(sqlite3_stmt* stmt) const;
};
}  // namespace detail

using DatabaseHandle = std::unique_ptr<sqlite3, detail::DatabaseCloser>;
using StatementHandle = std::unique_ptr<sqlite3_stmt, detail::StatementFinalizer>;

/// The open knowledge-graph database. Each indexed file's rows are replaced
/// as a whole when the file is indexed again.
class Store {
public:
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    /// Inserts one symbol and returns its row id, or SQLite's error.
    util::Result<std::int64_t> AddSymbol(const std::string& name, const std::string& kind, const std::string& filePath,
                                         const std::string& content, std::int64_t lineStart, std::int64_t lineEnd);

    /// Removes every symbol stored for filePath.
    util::Result<void> DeleteFileSymbols(const std::string& filePath);

    /// Records what filePath was like when its symbols were stored.
    util::Result<void> SetFileStamp(const std::string& filePath, const FileStamp& stamp);

    /// Every recorded file with its stamp.
    util::Result<std::unordered_map<std::string, FileStamp>> FileStamps();

    /// Forgets filePath: its stamp and its symbols.
    util::Result<void> ForgetFile(const std::string& filePath);

    /// Removes the symbols of every file that has no stamp (rows of an
    /// older run, or of files that are no longer indexed).
    util::Result<void> DeleteUnrecordedSymbols();

    /// How many symbols are stored.
    util::Result<std::int64_t> SymbolCount();

    /// Symbols whose name or kind contains query (SQLite LIKE, ASCII case
    /// folded; '%' and '_' in query keep their LIKE meaning), ordered by name.
    util::Result<std::vector<Symbol>> SearchSymbols(const std::string& query);

    /// Groups the following inserts into one transaction, so a large run
    /// pays for one disk sync instead of one per row. The write lock is taken
    /// here, at once: while another process holds it this waits (see
    /// SetLockTimeout) and then fails with "database is locked", so no insert
    /// of the batch can fail for the lock later. Nested calls are counted;
    /// only the outermost EndBatch commits.
    util::Result<void> BeginBatch();
    /// Commits what the batch inserted. Safe to call after SQLite itself
    /// rolled the transaction back (the rows of that batch are then gone).
    util::Result<void> EndBatch();

    /// How long an operation waits for a lock held by another connection
    /// before it fails with "database is locked" (kLockTimeoutMs by default).
    void SetLockTimeout(int milliseconds);

    /// Closes the database (committing an open batch first) and returns
    /// SQLite's error, if any. Later calls do nothing.
    util::Result<void> Close();

private:
    friend util::Result<std::unique_ptr<Store>> NewStore(const std::string& projectRoot);
    explicit Store(DatabaseHandle db) : m_db(std::move(db)) {}

    DatabaseHandle m_db;
    StatementHandle m_insert;  ///< prepared on first use, reused
    StatementHandle m_deleteFile;
    StatementHandle m_setStamp;
    int m_batchDepth = 0;
};

/// Creates <projectRoot>/.oakhollow (0755), opens pkg.db in it and creates the
/// schema when missing; existing rows are kept.
util::Result<std::unique_ptr<Store>> NewStore(const std::string& projectRoot);

/// The default wait for another connection's lock: long enough for another
/// `index` run to finish writing one batch on a loaded machine.
constexpr int kLockTimeoutMs = 30000;

/// The schema text executed at every open.
extern const char* const kSchema;

}  // namespace codeindex
