// liboakhollow_pg.so: the PostgreSQL client behind the C interface of
// src/db/pg_abi.h, built on libpq. The tool opens this object on first use so
// that runs without a Postgres database never load the client library.
//
// libpq itself is used directly: migrations need what it tells about the
// session (the transaction status after a file, the server's notices), and
// the statements here are plain text and text parameters. Every entry point
// catches what the C++ runtime may throw; nothing C++ crosses the boundary.
#include <libpq-fe.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/pg_abi.h"

struct oak_pg_conn {
    std::string conninfo;
    PGconn* pg = nullptr;
    bool inTransaction = false;  ///< a transaction opened through begin()
    std::string notices;
};

struct oak_pg_rows {
    size_t columns = 0;
    std::vector<std::optional<std::string>> cells;  // row-major
};

namespace {

char* copyText(const std::string& text) {
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out) std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

std::string trimEnd(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t')) text.pop_back();
    return text;
}

// Server and library messages end in a line break (and some carry a second
// line); the caller puts them after "context: ", so trailing space goes.
void setError(char** error, const std::string& text) {
    if (!error) return;
    *error = copyText(trimEnd(text));
}

// Notices are kept for the caller to show at the right moment (beside the
// migration that caused them) instead of libpq printing them to stderr.
void receiveNotice(void* arg, const PGresult* result) {
    auto* conn = static_cast<oak_pg_conn*>(arg);
    const char* text = PQresultErrorMessage(result);
    if (!text || !*text) return;
    try {
        conn->notices += trimEnd(text);
        conn->notices += '\n';
    } catch (...) {
    }
}

// Connects on first use: opening a handle never contacts the server, the
// first statement does, so a refused connection is that statement's error.
PGconn* connection(oak_pg_conn* conn, char** error) {
    if (conn->pg) {
        if (PQstatus(conn->pg) == CONNECTION_OK) return conn->pg;
        setError(error, PQerrorMessage(conn->pg));
        return nullptr;
    }
    PGconn* pg = PQconnectdb(conn->conninfo.c_str());
    if (!pg) {
        setError(error, "out of memory");
        return nullptr;
    }
    if (PQstatus(pg) != CONNECTION_OK) {
        setError(error, PQerrorMessage(pg));
        PQfinish(pg);
        return nullptr;
    }
    PQsetNoticeReceiver(pg, receiveNotice, conn);
    conn->pg = pg;
    return pg;
}

oak_pg_rows* toRows(const PGresult* result) {
    auto rows = std::make_unique<oak_pg_rows>();
    int count = PQntuples(result);
    int columns = PQnfields(result);
    rows->columns = static_cast<size_t>(columns);
    rows->cells.reserve(static_cast<size_t>(count) * rows->columns);
    for (int r = 0; r < count; ++r) {
        for (int c = 0; c < columns; ++c) {
            if (PQgetisnull(result, r, c)) {
                rows->cells.emplace_back(std::nullopt);
            } else {
                rows->cells.emplace_back(
                    std::string(PQgetvalue(result, r, c), static_cast<size_t>(PQgetlength(result, r, c))));
            }
        }
    }
    return rows.release();
}

// Runs one command and returns its result when it succeeded; otherwise
// sets *error and returns NULL. The result belongs to the caller.
PGresult* run(oak_pg_conn* conn, const char* sql, int nparams, const char* const* params, char** error) {
    PGconn* pg = connection(conn, error);
    if (!pg) return nullptr;
    // Without parameters the text goes out through the simple query
    // protocol, which accepts several statements in one go.
    PGresult* result =
        nparams == 0 ? PQexec(pg, sql) : PQexecParams(pg, sql, nparams, nullptr, params, nullptr, nullptr, 0);
    if (!result) {
        setError(error, PQerrorMessage(pg));
        return nullptr;
    }
    ExecStatusType status = PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY) {
        const char* text = PQresultErrorMessage(result);
        setError(error, text && *text ? text : PQerrorMessage(pg));
        PQclear(result);
        return nullptr;
    }
    return result;
}

oak_pg_conn* pgOpen(const char* conninfo, char** error) {
    try {
        char* parseError = nullptr;
        PQconninfoOption* options = PQconninfoParse(conninfo, &parseError);
        if (!options) {
            setError(error, parseError ? parseError : "invalid connection string");
            if (parseError) PQfreemem(parseError);
            return nullptr;
        }
        PQconninfoFree(options);
        auto conn = std::make_unique<oak_pg_conn>();
        conn->conninfo = conninfo;
        return conn.release();
    } catch (const std::exception& e) {
        setError(error, e.what());
        return nullptr;
    }
}

void pgRollback(oak_pg_conn* conn) {
    if (!conn || !conn->pg) return;
    conn->inTransaction = false;
    // Only a session inside a block needs it; ROLLBACK outside one would
    // just draw a warning.
    PGTransactionStatusType status = PQtransactionStatus(conn->pg);
    if (status != PQTRANS_INTRANS && status != PQTRANS_INERROR) return;
    PGresult* result = PQexec(conn->pg, "ROLLBACK");
    if (result) PQclear(result);
}

void pgClose(oak_pg_conn* conn) {
    if (!conn) return;
    pgRollback(conn);
    if (conn->pg) PQfinish(conn->pg);
    delete conn;
}

int pgExec(oak_pg_conn* conn, const char* sql, int nparams, const char* const* params, oak_pg_rows** rows,
           char** error) {
    try {
        std::vector<std::string> values;
        std::vector<const char*> pointers;
        for (int i = 0; i < nparams; ++i) values.emplace_back(params[i] ? params[i] : "");
        for (const auto& v : values) pointers.push_back(v.c_str());
        PGresult* result = run(conn, sql, nparams, pointers.data(), error);
        if (!result) return -1;
        if (rows) *rows = toRows(result);
        PQclear(result);
        return 0;
    } catch (const std::exception& e) {
        setError(error, e.what());
        return -1;
    }
}

int pgBegin(oak_pg_conn* conn, char** error) {
    try {
        if (conn->inTransaction) {
            setError(error, "a transaction is already open");
            return -1;
        }
        PGresult* result = run(conn, "BEGIN", 0, nullptr, error);
        if (!result) return -1;
        PQclear(result);
        conn->inTransaction = true;
        return 0;
    } catch (const std::exception& e) {
        setError(error, e.what());
        return -1;
    }
}

int pgCommit(oak_pg_conn* conn, char** error) {
    if (!conn->inTransaction) {
        setError(error, "no transaction is open");
        return -1;
    }
    conn->inTransaction = false;
    try {
        if (!conn->pg || PQtransactionStatus(conn->pg) != PQTRANS_INTRANS) {
            // A failed block answers COMMIT with ROLLBACK; an ended one with a
            // warning. Neither is a commit.
            pgRollback(conn);
            setError(error, "the transaction is no longer open");
            return -1;
        }
        PGresult* result = run(conn, "COMMIT", 0, nullptr, error);
        if (!result) return -1;
        bool rolledBack = std::strcmp(PQcmdStatus(result), "ROLLBACK") == 0;
        PQclear(result);
        if (rolledBack) {
            setError(error, "the server rolled the transaction back");
            return -1;
        }
        return 0;
    } catch (const std::exception& e) {
        setError(error, e.what());
        return -1;
    }
}

int pgTransactionStatus(oak_pg_conn* conn) {
    if (!conn || !conn->pg) return OAK_PG_TX_UNKNOWN;
    switch (PQtransactionStatus(conn->pg)) {
        case PQTRANS_IDLE: return OAK_PG_TX_IDLE;
        case PQTRANS_ACTIVE: return OAK_PG_TX_ACTIVE;
        case PQTRANS_INTRANS: return OAK_PG_TX_INTRANS;
        case PQTRANS_INERROR: return OAK_PG_TX_INERROR;
        default: return OAK_PG_TX_UNKNOWN;
    }
}

char* pgTakeNotices(oak_pg_conn* conn) {
    if (!conn || conn->notices.empty()) return nullptr;
    char* out = copyText(trimEnd(conn->notices));
    conn->notices.clear();
    return out;
}

size_t rowsCount(const oak_pg_rows* rows) {
    return rows && rows->columns ? rows->cells.size() / rows->columns : 0;
}

size_t rowsColumns(const oak_pg_rows* rows) {
    return rows ? rows->columns : 0;
}

const char* rowsValue(const oak_pg_rows* rows, size_t row, size_t column) {
    if (!rows || column >= rows->columns || row >= rowsCount(rows)) return nullptr;
    const auto& cell = rows->cells[row * rows->columns + column];
    return cell ? cell->c_str() : nullptr;
}

void rowsFree(oak_pg_rows* rows) {
    delete rows;
}

void freeText(char* text) {
    std::free(text);
}

const oak_pg_api kApi = {
    OAK_PG_ABI_VERSION,  pgOpen,        pgClose,     pgExec,    pgBegin,  pgCommit,
    pgRollback,          rowsCount,     rowsColumns, rowsValue, rowsFree, freeText,
    pgTransactionStatus, pgTakeNotices,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const oak_pg_api* oak_pg_entry(void) {
    return &kApi;
}
