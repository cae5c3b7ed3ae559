// Postgres migrations against a real server: which files are applied and in
// which order, that a file is applied whole or not at all, and the errors
// for strings that cannot be used.
#include "db/migrations.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/e2e.hpp"
#include "support/postgres_db.hpp"
#include "support/scoped_chdir.hpp"

namespace {

using testsupport::pgQuery;
using testsupport::TempDir;
using Rows = std::vector<std::vector<std::string>>;

constexpr const char* kPassword = "s3cret-pw";

class PostgresMigrationsTest : public ::testing::Test {
protected:
    TempDir project;
    std::string conn;

    void SetUp() override {
        std::string error;
        conn = testsupport::freshPostgresDatabase(kPassword, &error);
        if (conn.empty()) GTEST_SKIP() << "no PostgreSQL server: " << error;
    }

    db::PostgresMigrationRun apply() {
        testsupport::ScopedChdir in(project.path());
        return db::ApplyPostgresMigrations(conn, "PG");
    }

    Rows tracked() { return pgQuery(conn, "SELECT name FROM _oakhollow_migrations ORDER BY name COLLATE \"C\""); }
};

TEST_F(PostgresMigrationsTest, AppliesOnlyRegularSqlFilesInByteOrderAndEachOnce) {
    // Byte order puts "B.sql" before "a.sql" before "b.sql"; each file
    // depends on the one before it, so any other order fails.
    project.write("migrations_postgres/b.sql", "INSERT INTO log (step) VALUES ('b');");
    project.write("migrations_postgres/a.sql", "INSERT INTO log (step) VALUES ('a');");
    project.write("migrations_postgres/B.sql", "CREATE TABLE log (n SERIAL PRIMARY KEY, step TEXT);");
    project.write("migrations_postgres/notes.txt", "not sql");
    project.write("migrations_postgres/old.SQL", "CREATE TABLE never (x INT);");
    project.write("migrations_postgres/x.sql/inner.sql", "CREATE TABLE never (x INT);");
    // A pipe would block the read forever; only regular files count.
    ASSERT_EQ(::mkfifo((project.path() + "/migrations_postgres/pipe.sql").c_str(), 0644), 0);

    auto first = apply();
    ASSERT_TRUE(first.result) << first.result.error().message();
    EXPECT_EQ(first.applied, 3);
    EXPECT_EQ(pgQuery(conn, "SELECT step FROM log ORDER BY n"), (Rows{{"a"}, {"b"}}));
    EXPECT_EQ(pgQuery(conn, "SELECT name FROM _oakhollow_migrations ORDER BY name COLLATE \"C\""),
              (Rows{{"B.sql"}, {"a.sql"}, {"b.sql"}}));
    EXPECT_EQ(pgQuery(conn, "SELECT count(*) FROM pg_tables WHERE tablename = 'never'"), (Rows{{"0"}}));

    auto second = apply();
    ASSERT_TRUE(second.result) << second.result.error().message();
    EXPECT_EQ(second.applied, 0);
    EXPECT_EQ(pgQuery(conn, "SELECT count(*) FROM log"), (Rows{{"2"}}));
}

TEST_F(PostgresMigrationsTest, AFailingStatementLeavesNeitherItsFileNorItsRecordAndKeepsEarlierFiles) {
    project.write("migrations_postgres/20250101000000_a.sql", "CREATE TABLE first (x INT);");
    project.write("migrations_postgres/20250102000000_b.sql",
                  "CREATE TABLE half (x INT);\nINSERT INTO no_such_table VALUES (1);");
    project.write("migrations_postgres/20250103000000_c.sql", "CREATE TABLE later (x INT);");

    auto run = apply();
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.applied, 1);
    EXPECT_EQ(run.result.error().message().rfind(
                  "migration 20250102000000_b.sql failed: ERROR:  relation \"no_such_table\" does not exist", 0),
              0u)
        << run.result.error().message();
    EXPECT_EQ(tracked(), (Rows{{"20250101000000_a.sql"}}));
    EXPECT_EQ(pgQuery(conn, "SELECT tablename FROM pg_tables WHERE schemaname = 'public' ORDER BY tablename"),
              (Rows{{"_oakhollow_migrations"}, {"first"}}));
}

TEST_F(PostgresMigrationsTest, SeveralStatementsAndAnEmptyFileAreAppliedAndRecorded) {
    project.write(
        "migrations_postgres/1_init.sql",
        "CREATE TABLE users (id INT PRIMARY KEY);\nINSERT INTO users VALUES (1);\nINSERT INTO users VALUES (2);\n");
    project.write("migrations_postgres/2_empty.sql", "");

    auto run = apply();
    ASSERT_TRUE(run.result) << run.result.error().message();
    EXPECT_EQ(run.applied, 2);
    EXPECT_EQ(pgQuery(conn, "SELECT count(*) FROM users"), (Rows{{"2"}}));
    EXPECT_EQ(pgQuery(conn, "SELECT name FROM _oakhollow_migrations ORDER BY name"),
              (Rows{{"1_init.sql"}, {"2_empty.sql"}}));
}

TEST_F(PostgresMigrationsTest, WithoutAFolderOnlyTheTrackingTableIsCreated) {
    auto run = apply();
    ASSERT_TRUE(run.result) << run.result.error().message();
    EXPECT_EQ(run.applied, 0);
    EXPECT_EQ(pgQuery(conn, "SELECT count(*) FROM _oakhollow_migrations"), (Rows{{"0"}}));
}

TEST(PostgresMigrationErrors, UnusableStringsFailWithoutShowingThePassword) {
    TempDir project;
    testsupport::ScopedChdir in(project.path());
    int closedPort = testsupport::freePort();
    struct Case {
        const char* label;
        std::string conn;
        std::string prefix;
    } cases[] = {
        {"unresolved variable", "postgres://u:$DB_PASSWORD@localhost/app",
         "connection string has unresolved env vars for binding \"PG\""},
        {"unreachable server", "postgres://u:hunter2pw@127.0.0.1:" + std::to_string(closedPort) + "/app",
         "failed to create migrations table: "},
        {"malformed URL", "postgresql://u:hunter2pw@[::1/app", "failed to connect: "},
        {"bad percent escape", "postgresql://u:hun%zzter2pw@localhost/app", "failed to connect: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto run = db::ApplyPostgresMigrations(c.conn, "PG");
        ASSERT_FALSE(run.result);
        EXPECT_EQ(run.applied, 0);
        const std::string& message = run.result.error().message();
        EXPECT_EQ(message.rfind(c.prefix, 0), 0u) << message;
        EXPECT_EQ(message.find("hunter2"), std::string::npos) << message;
        EXPECT_EQ(message.find("zzter"), std::string::npos) << message;
    }
}

TEST(D1MigrationsApplySpec, LocalRemoteAndEnvironmentForms) {
    struct Case {
        const char* label;
        bool remote;
        std::string env;
        std::vector<std::string> argv;
    } cases[] = {
        {"local", false, "", {"npx", "-y", "wrangler@latest", "d1", "migrations", "apply", "app-db", "--local"}},
        {"remote", true, "", {"npx", "-y", "wrangler@latest", "d1", "migrations", "apply", "app-db", "--remote"}},
        {"remote environment",
         true,
         "staging",
         {"npx", "-y", "wrangler@latest", "d1", "migrations", "apply", "app-db", "--remote", "--env", "staging"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto invocation = db::d1MigrationsApplyInvocation("app-db", c.remote, c.env, "/project");
        EXPECT_EQ(invocation.argv, c.argv);
        EXPECT_EQ(invocation.dir, "/project");
        EXPECT_EQ(invocation.extraEnv, std::vector<std::string>{"NPX_UPDATE_NOTIFIER=false"});
    }
}

}  // namespace
