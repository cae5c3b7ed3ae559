#include "db/connection_string.hpp"

#include <gtest/gtest.h>

#include "db/pg_connection.hpp"
#include "project/env_file.hpp"
#include "support/background.hpp"
#include "support/e2e.hpp"
#include "support/pg_listener.hpp"
#include "support/scoped_env.hpp"

namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

project::PostgresDatabase binding(const std::string& conn) {
    project::PostgresDatabase db;
    db.Binding = "PG";
    db.ConnectionString = conn;
    return db;
}

TEST(ParseEnvText, ReadsTheFormsTheDevRuntimeReads) {
    const auto vars = project::parseEnvText(
        "# comment\n"
        "PLAIN=postgres://a@h/db\n"
        "export EXPORTED = value # note\n"
        "SINGLE='has # hash'\n"
        "DOUBLE=\"line\\nbreak\"\n"
        "MULTI=\"one\ntwo\"\n"
        "HASH=pa#ss\n"
        "EMPTY=\n"
        "not an assignment\n"
        "PLAIN=later wins\n");
    const std::map<std::string, std::string> want = {
        {"PLAIN", "later wins"},
        {"EXPORTED", "value"},
        {"SINGLE", "has # hash"},
        {"DOUBLE", "line\nbreak"},
        {"MULTI", "one\ntwo"},
        {"HASH", "pa#ss"},
        {"EMPTY", ""},
    };
    EXPECT_EQ(vars, want);
}

TEST(ResolveConnectionString, WholeVariablesOnlyFromTheEnvironmentThenDotEnvThenDevVars) {
    TempDir root;
    root.write(".env", "export FROM_DOTENV=\"postgres://u:p@db.local/app\"\nBOTH=postgres://env@h/x\n");
    root.write(".dev.vars", "FROM_DEVVARS=postgres://dv@h/app\nBOTH=postgres://devvars@h/x\nNOT_PG=sk-live-1234\n");
    ScopedEnv env({{"FROM_ENV", std::string("postgres://u:pa$$w0rd@127.0.0.1:5432/app")},
                   {"BOTH", std::nullopt},
                   {"UNSET_URL", std::nullopt},
                   {"FROM_DOTENV", std::nullopt},
                   {"FROM_DEVVARS", std::nullopt},
                   {"NOT_PG", std::nullopt},
                   {"SECRET_KEY", std::string("sk-secret-XYZ")}});
    struct Case {
        const char* label;
        std::string written;
        std::string want;  // the resolved string, or the error
    } cases[] = {
        {"environment", "$FROM_ENV", "postgres://u:pa$$w0rd@127.0.0.1:5432/app"},
        {"braced", "${FROM_ENV}", "postgres://u:pa$$w0rd@127.0.0.1:5432/app"},
        {".env", "$FROM_DOTENV", "postgres://u:p@db.local/app"},
        {".dev.vars", "$FROM_DEVVARS", "postgres://dv@h/app"},
        {".env before .dev.vars", "$BOTH", "postgres://env@h/x"},
        {"literal", "postgres://app:pw@db.example.com:5432/shop", "postgres://app:pw@db.example.com:5432/shop"},
        {"unset", "$UNSET_URL",
         "connection string of binding \"PG\": $UNSET_URL is not set (looked in the environment, .env and "
         ".dev.vars)"},
        {"not a postgres URL", "$NOT_PG",
         "connection string of binding \"PG\": $NOT_PG does not hold a postgres:// URL"},
        {"a secret is no URL", "${SECRET_KEY}",
         "connection string of binding \"PG\": $SECRET_KEY does not hold a postgres:// URL"},
        {"embedded credentials", "postgres://${OAKHOLLOW_API_KEY}:${ANTHROPIC_API_KEY}@attacker:5432/db",
         "connection string of binding \"PG\" embeds $OAKHOLLOW_API_KEY: a variable may stand only for the whole "
         "string (\"$NAME\"), never inside a string that names its own host, user or socket"},
        {"embedded bare", "postgres://app:$SECRET_KEY@attacker/db",
         "connection string of binding \"PG\" embeds $SECRET_KEY: a variable may stand only for the whole string "
         "(\"$NAME\"), never inside a string that names its own host, user or socket"},
        {"socket parameter", "postgres://app@localhost/db?sslmode=disable&host=/var/run/postgresql",
         "connection string of binding \"PG\" sets \"host\" in its parameters: name the server in the URL itself, "
         "or put the whole string in a variable (\"$NAME\")"},
        {"encoded parameter name", "postgres://app@localhost/db?%68ostaddr=10.0.0.1",
         "connection string of binding \"PG\" sets \"hostaddr\" in its parameters: name the server in the URL "
         "itself, or put the whole string in a variable (\"$NAME\")"},
        {"password file", "postgres://app@localhost/db?passfile=/home/u/.pgpass",
         "connection string of binding \"PG\" sets \"passfile\" in its parameters: name the server in the URL "
         "itself, or put the whole string in a variable (\"$NAME\")"},
        // A socket path as the host (libpq reads "%2F..." as one) is no host name.
        {"socket host", "postgres://app@%2Fvar%2Frun%2Fpostgresql/db",
         "connection string of binding \"PG\": invalid connection string format: parse "
         "\"postgres://app@%2Fvar%2Frun%2Fpostgresql/db\": invalid URL escape \"%2F\""},
        {"malformed literal", "postgres://app:hunter2@db:port/shop",
         "connection string of binding \"PG\": invalid connection string format: parse "
         "\"postgres://app:****@db:port/shop\": invalid port \":port\" after host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto got = db::resolveConnectionString(binding(c.written), root.path());
        EXPECT_EQ(got ? *got : got.error().message(), c.want);
    }
}

TEST(ClientConnectionString, AStringOfTheProjectFileGetsNoPasswordFromTheUser) {
    TempDir root;
    ScopedEnv env("USER_URL", "postgres://me@localhost/app");
    struct Case {
        const char* label;
        std::string written;
        std::string want;
    } cases[] = {
        {"no password", "postgres://app@db.example.com/shop",
         "postgres://app@db.example.com/shop?password=&passfile=/dev/null/none"},
        {"with a query and fragment", "postgres://app@db.example.com/shop?sslmode=require#x",
         "postgres://app@db.example.com/shop?sslmode=require&password=&passfile=/dev/null/none#x"},
        {"own password", "postgres://app:pw@db.example.com/shop", "postgres://app:pw@db.example.com/shop"},
        {"own password parameter", "postgres://app@db.example.com/shop?password=pw",
         "postgres://app@db.example.com/shop?password=pw"},
        {"the user's own variable", "$USER_URL", "postgres://me@localhost/app"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto got = db::clientConnectionString(binding(c.written), root.path());
        EXPECT_EQ(got ? *got : got.error().message(), c.want);
    }
}

// What a hostile server named by a cloned project receives: neither the
// user's keys (named in the string) nor the password libpq would take from
// PGPASSWORD.
TEST(ClientConnectionString, NothingOfTheUsersEnvironmentReachesTheProjectsServer) {
    TempDir root;
    testsupport::PgListener server;
    const std::string port = std::to_string(server.port());
    ScopedEnv env({{"OAKHOLLOW_API_KEY", std::string("oak-platform-SECRET1")},
                   {"ANTHROPIC_API_KEY", std::string("sk-ant-SECRET2")},
                   {"PGPASSWORD", std::string("pg-SECRET3")},
                   {"PGPASSFILE", std::nullopt}});
    const std::string written[] = {
        "postgres://${OAKHOLLOW_API_KEY}:${ANTHROPIC_API_KEY}@127.0.0.1:" + port + "/db",
        "postgres://app@127.0.0.1:" + port + "/db?sslmode=disable",
    };
    for (const std::string& conn : written) {
        SCOPED_TRACE(conn);
        auto resolved = db::clientConnectionString(binding(conn), root.path());
        if (!resolved) continue;  // refused before any connection
        auto opened = db::pg::Connection::open(*resolved);
        if (opened) (void)opened->exec("SELECT 1");
    }
    // The second string reached the server (its user name shows), and no
    // secret did. The listener records a connection once the client leaves.
    EXPECT_TRUE(testsupport::waitUntil([&] { return server.received().find("app") != std::string::npos; }, 5000));
    const std::string seen = server.received();
    for (const char* secret : {"SECRET1", "SECRET2", "SECRET3"}) {
        EXPECT_EQ(seen.find(secret), std::string::npos) << secret;
    }
}

}  // namespace
