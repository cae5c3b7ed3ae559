#pragma once
// A PostgreSQL connection for the commands that reach Postgres databases.
//
// The client libraries (libpq) live in liboakhollow_pg.so, which is
// opened on first use from beside the executable or from
// ../lib/oakhollow/ relative to it; runs that never touch Postgres never load
// them. Errors never show the connection string's password.

#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

struct oak_pg_api;
struct oak_pg_conn;

namespace db::pg {

/// File name of the shared object that carries the client.
constexpr const char* kPluginFileName = "liboakhollow_pg.so";

/// The rows of a query, every cell as text; std::nullopt is SQL NULL.
using Rows = std::vector<std::vector<std::optional<std::string>>>;

/// Where the session stands with respect to a transaction block, as the
/// server last reported it.
enum class TransactionStatus { Idle, Active, InTransaction, InError, Unknown };

/// One connection handle. Opening only checks the connection string; the
/// server is contacted by the first statement. Closing rolls back a
/// transaction left open.
class Connection {
public:
    /// Checks connInfo (a postgres:// URL or key=value text) and returns a
    /// handle. Fails when the client cannot be loaded or rejects the string.
    static util::Result<Connection> open(const std::string& connInfo);

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    /// Runs sql with $1..$n bound to params, inside the open transaction if
    /// there is one. Without params the text goes out as it stands and may
    /// hold several statements.
    util::Result<Rows> query(const std::string& sql, const std::vector<std::string>& params = {});
    /// query() for statements whose rows do not matter.
    util::Result<void> exec(const std::string& sql, const std::vector<std::string>& params = {});

    /// Opens a transaction with the server's default options.
    util::Result<void> begin();
    /// Commits the open transaction; it is closed whatever the outcome.
    util::Result<void> commit();
    /// Abandons the open transaction, if any.
    void rollback();
    /// The session's transaction state after the last statement: a text that
    /// ran COMMIT or ROLLBACK itself leaves Idle where InTransaction was
    /// expected. Unknown before the first statement.
    TransactionStatus transactionStatus() const;
    /// The server's notices and warnings since the last call, one per line
    /// (password blanked out); empty when there were none.
    std::string takeNotices();

private:
    Connection(const oak_pg_api* api, oak_pg_conn* conn, std::string connInfo);
    util::Error error(char* text) const;

    const oak_pg_api* m_api = nullptr;
    oak_pg_conn* m_conn = nullptr;
    std::string m_connInfo;  ///< kept only to blank its password out of messages
};

/// The password named by a connection string (URL user information or a
/// key=value `password`), percent-decoded; empty when there is none.
std::string passwordOf(const std::string& connInfo);

/// text with the password of connInfo blanked out: every occurrence of it
/// (as written and percent-decoded) and every double-quoted piece of text
/// that is part of it become "****". Client messages about a malformed
/// connection string quote it whole or in pieces.
std::string redactPassword(const std::string& text, const std::string& connInfo);

}  // namespace db::pg
