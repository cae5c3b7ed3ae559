/*
 * Gives the tests a second, read-only view of the symbol database, opened with SQLite directly so
 * that assertions do not depend on the store under test. Row mirrors one symbols row, and its
 * equality and stream operators let gtest compare and print whole rows. readRows returns the
 * symbols table ordered by id, which is insertion order. queryColumn runs any SQL and keeps the
 * first column of each result row. Both functions open and close their own connection on every
 * call.
 */
#pragma once
// Shared helpers of the knowledge-graph tests: reading rows straight from
// the SQLite file, independent of the code under test.

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace indextest {

struct Row {
    std::string name;
    std::string kind;
    std::string filePath;
    std::int64_t lineStart;
    std::int64_t lineEnd;
    std::string content;
    bool operator==(const Row& o) const {
        return std::tie(name, kind, filePath, lineStart, lineEnd, content) ==
               std::tie(o.name, o.kind, o.filePath, o.lineStart, o.lineEnd, o.content);
    }
};

// Printing every field lets a failed comparison show which part of a row differs.
inline std::ostream& operator<<(std::ostream& os, const Row& r) {
    return os << "{" << r.name << ", " << r.kind << ", " << r.filePath << ", " << r.lineStart << ", " << r.lineEnd
              << ", \"" << r.content << "\"}";
}

/// Every row of symbols in insertion order.
inline std::vector<Row> readRows(const std::string& dbPath) {
    std::vector<Row> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // open_v2 may hand back a handle even when it fails, so the handle is closed before
        // returning. A missing or unreadable file therefore reads as no rows.
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT name, kind, file_path, line_start, line_end, content FROM symbols ORDER BY id", -1,
                       &stmt, nullptr);
    auto text = [&](int i) {
        auto p = sqlite3_column_text(stmt, i);
        // A NULL text column becomes the marker "<null>", so it can be told apart from an empty
        // string. queryColumn maps NULL to an empty string instead.
        return p ? std::string(reinterpret_cast<const char*>(p)) : std::string("<null>");
    };
    // If preparing fails, for example because there is no symbols table, stmt stays null and the
    // loop yields nothing.
    while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
        rows.push_back(
            {text(0), text(1), text(2), sqlite3_column_int64(stmt, 3), sqlite3_column_int64(stmt, 4), text(5)});
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

/// Runs one query returning a single text column, all rows.
inline std::vector<std::string> queryColumn(const std::string& dbPath, const std::string& sql) {
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
    while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
        auto p = sqlite3_column_text(stmt, 0);
        out.emplace_back(p ? reinterpret_cast<const char*>(p) : "");
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
}

}  // namespace indextest
