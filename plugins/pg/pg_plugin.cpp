// liboakhollow_pg.so: the PostgreSQL client behind the C interface of
// src/db/pg_abi.h, built on libpqxx. The tool opens this object on first use so
// that runs without a Postgres database never load libpqxx and libpq.
//
// Every entry point catches what libpqxx throws and turns it into an error
// text; nothing C++ crosses the boundary.
#include <libpq-fe.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pqxx/pqxx>

#include "db/pg_abi.h"

struct oak_pg_conn {
    std::string conninfo;
    // Declared in this order so that the transaction ends before the notice
    // handler goes, and both before the connection.
    std::unique_ptr<pqxx::connection> connection;
    std::unique_ptr<pqxx::quiet_errorhandler> quiet;
    std::unique_ptr<pqxx::work> tx;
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

// Server and library messages end in a line break (and some carry a second
// line); the caller puts them after "context: ", so trailing space goes.
void setError(char** error, const std::string& text) {
    if (!error) return;
    std::string trimmed = text;
    while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == ' ' || trimmed.back() == '\t'))
        trimmed.pop_back();
    *error = copyText(trimmed);
}

// Connects on first use: opening a handle never contacts the server, the
// first statement does, so a refused connection is that statement's error.
pqxx::connection& connection(oak_pg_conn* conn) {
    if (!conn->connection) {
        auto c = std::make_unique<pqxx::connection>(conn->conninfo);
        // libpq would otherwise print NOTICE lines (such as "relation already
        // exists, skipping") on the user's terminal.
        conn->quiet = std::make_unique<pqxx::quiet_errorhandler>(*c);
        conn->connection = std::move(c);
    }
    return *conn->connection;
}

oak_pg_rows* toRows(const pqxx::result& result) {
    auto rows = std::make_unique<oak_pg_rows>();
    rows->columns = static_cast<size_t>(result.columns());
    rows->cells.reserve(result.size() * rows->columns);
    for (const auto& row : result) {
        for (const auto& field : row) {
            if (field.is_null()) {
                rows->cells.emplace_back(std::nullopt);
            } else {
                rows->cells.emplace_back(std::string(field.c_str(), field.size()));
            }
        }
    }
    return rows.release();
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
    if (!conn || !conn->tx) return;
    try {
        conn->tx->abort();
    } catch (...) {
        // The connection may be gone; the server drops the transaction then.
    }
    conn->tx.reset();
}

void pgClose(oak_pg_conn* conn) {
    if (!conn) return;
    pgRollback(conn);
    try {
        delete conn;
    } catch (...) {
    }
}

int pgExec(oak_pg_conn* conn, const char* sql, int nparams, const char* const* params, oak_pg_rows** rows,
           char** error) {
    try {
        std::vector<std::string> values;
        for (int i = 0; i < nparams; ++i) values.emplace_back(params[i] ? params[i] : "");
        auto run = [&](pqxx::transaction_base& tx) {
            // Without parameters the text goes out through the simple query
            // protocol, which accepts several statements in one go.
            return nparams == 0 ? tx.exec(sql) : tx.exec_params(sql, pqxx::prepare::make_dynamic_params(values));
        };
        pqxx::result result;
        if (conn->tx) {
            result = run(*conn->tx);
        } else {
            pqxx::nontransaction tx(connection(conn));
            result = run(tx);
            tx.commit();
        }
        if (rows) *rows = toRows(result);
        return 0;
    } catch (const std::exception& e) {
        setError(error, e.what());
        return -1;
    }
}

int pgBegin(oak_pg_conn* conn, char** error) {
    try {
        if (conn->tx) {
            setError(error, "a transaction is already open");
            return -1;
        }
        conn->tx = std::make_unique<pqxx::work>(connection(conn));
        return 0;
    } catch (const std::exception& e) {
        setError(error, e.what());
        return -1;
    }
}

int pgCommit(oak_pg_conn* conn, char** error) {
    if (!conn->tx) {
        setError(error, "no transaction is open");
        return -1;
    }
    try {
        conn->tx->commit();
        conn->tx.reset();
        return 0;
    } catch (const std::exception& e) {
        setError(error, e.what());
        conn->tx.reset();
        return -1;
    }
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
    OAK_PG_ABI_VERSION, pgOpen,    pgClose,     pgExec,    pgBegin,  pgCommit,
    pgRollback,         rowsCount, rowsColumns, rowsValue, rowsFree, freeText,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const oak_pg_api* oak_pg_entry(void) {
    return &kApi;
}
