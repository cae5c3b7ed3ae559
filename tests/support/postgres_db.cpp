#include "support/postgres_db.hpp"

#include <memory>

#include <gtest/gtest.h>

#include "db/pg_connection.hpp"
#include "support/postgres.hpp"

namespace testsupport {
namespace {

constexpr const char* kUser = "oaktest";

struct SharedServer {
    std::unique_ptr<PostgresServer> server;
    std::string error;
    int databases = 0;
};

SharedServer& shared() {
    static SharedServer s = [] {
        SharedServer made;
        made.server = std::make_unique<PostgresServer>();
        if (!made.server->start(kUser, &made.error)) made.server.reset();
        return made;
    }();
    return s;
}

}  // namespace

std::string freshPostgresDatabase(const std::string& password, std::string* error) {
    SharedServer& s = shared();
    if (!s.server) {
        if (error) *error = s.error;
        return "";
    }
    std::string name = "test_" + std::to_string(++s.databases);
    auto admin = db::pg::Connection::open(s.server->connectionString(password, "postgres"));
    if (!admin) {
        if (error) *error = admin.error().message();
        return "";
    }
    if (auto created = admin->exec("CREATE DATABASE " + name); !created) {
        if (error) *error = created.error().message();
        return "";
    }
    return s.server->connectionString(password, name);
}

std::vector<std::vector<std::string>> pgQuery(const std::string& connStr, const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    auto conn = db::pg::Connection::open(connStr);
    if (!conn) {
        ADD_FAILURE() << conn.error().message();
        return out;
    }
    auto rows = conn->query(sql);
    if (!rows) {
        ADD_FAILURE() << sql << ": " << rows.error().message();
        return out;
    }
    for (const auto& row : *rows) {
        std::vector<std::string> cells;
        for (const auto& cell : row) cells.push_back(cell ? *cell : "NULL");
        out.push_back(std::move(cells));
    }
    return out;
}

}  // namespace testsupport
