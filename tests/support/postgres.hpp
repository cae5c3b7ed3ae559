#pragma once
// A throw-away PostgreSQL server for tests: Debian's initdb and pg_ctl from
// /usr/lib/postgresql/<version>/bin, a cluster in a temporary directory, a
// free loopback port and trust authentication. When the tests run as root
// the cluster belongs to the postgres user (or nobody), since the server
// refuses to run as root.

#include <string>

namespace testsupport {

class PostgresServer {
public:
    PostgresServer() = default;
    /// Stops the server (immediate mode) and removes its directory.
    ~PostgresServer();
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    /// Creates the cluster with superuser `user` and starts it; false with
    /// the reason in *error when that fails (no PostgreSQL installed, ...).
    bool start(const std::string& user, std::string* error);

    int port() const { return m_port; }
    /// postgres://user:password@127.0.0.1:port/database (trust accepts any
    /// password).
    std::string connectionString(const std::string& password, const std::string& database) const;

    /// The newest /usr/lib/postgresql/*/bin holding pg_ctl, or empty.
    static std::string binDir();

private:
    std::string m_dir;
    std::string m_bin;
    std::string m_user;
    std::string m_runAs;  ///< user the server runs as when we are root
    int m_port = 0;
    bool m_started = false;
};

}  // namespace testsupport
