// Postgres migrations against a real server: which files are applied and in
// which order, that a file is applied whole or not at all, files that control
// transactions, files run outside one, drift between the record and the
// files, the lock, the tracking table of earlier versions, and the errors for
// strings that cannot be used. The SQL splitter and the plan are tested on
// their own first.
#include "db/migrations.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "db/pg_connection.hpp"
#include "support/scoped_env.hpp"
#include "util/strings.hpp"

#include "support/background.hpp"
#include "support/e2e.hpp"
#include "support/postgres_db.hpp"
#include "support/scoped_chdir.hpp"

namespace {

using testsupport::pgQuery;
using testsupport::TempDir;
using Rows = std::vector<std::vector<std::string>>;

constexpr const char* kPassword = "s3cret-pw";

// True when another session of this database has asked for the migration
// lock and been refused: its last statement was the try, and it is idle
// between tries.
bool triedTheLockAndWaits(db::pg::Connection& observer) {
    auto seen = observer.query(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid() AND "
        "query LIKE 'SELECT pg_try_advisory_lock(%' AND state = 'idle'");
    return seen && !seen->empty() && !(*seen)[0].empty() && (*seen)[0][0] == std::string("1");
}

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
    EXPECT_EQ(pgQuery(conn, "SELECT name, version, checksum FROM _oakhollow_migrations ORDER BY name"),
              (Rows{{"1_init.sql", "1", "2e345edeaba027541f1200a174b9bea1591c88874c53be9f89f5ad0e6b64a5fc"},
                    {"2_empty.sql", "2", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}}));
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

TEST(SqlStatements, SplitsOnlyAtSemicolonsThatEndAStatement) {
    struct Case {
        const char* label;
        std::string sql;
        std::vector<std::pair<std::string, int>> want;  // trimmed text, line
    } cases[] = {
        {"plain",
         "CREATE TABLE a (x INT);\nINSERT INTO a VALUES (1);",
         {{"CREATE TABLE a (x INT)", 1}, {"INSERT INTO a VALUES (1)", 2}}},
        {"quotes and comments",
         "SELECT ';' -- ;\n, \"a;b\" /* ; /* ; */ */ FROM t;\n\n-- trailing ;\n",
         {{"SELECT ';' -- ;\n, \"a;b\" /* ; /* ; */ */ FROM t", 1}}},
        {"escaped and doubled quotes",
         "SELECT E'it\\'s;', 'a''b;';SELECT 2",
         {{"SELECT E'it\\'s;', 'a''b;'", 1}, {"SELECT 2", 1}}},
        {"dollar quotes",
         "DO $$ BEGIN PERFORM 1; END $$;\nCREATE FUNCTION f() RETURNS int AS $fn$ SELECT 1; $fn$ LANGUAGE sql;",
         {{"DO $$ BEGIN PERFORM 1; END $$", 1},
          {"CREATE FUNCTION f() RETURNS int AS $fn$ SELECT 1; $fn$ LANGUAGE sql", 2}}},
        {"parameters are not quotes", "SELECT $1; SELECT 2", {{"SELECT $1", 1}, {"SELECT 2", 1}}},
        {"BEGIN ATOMIC body",
         "CREATE FUNCTION g() RETURNS int LANGUAGE sql\nBEGIN ATOMIC\n SELECT CASE WHEN true THEN 1 END;\n SELECT "
         "2;\nEND;\nSELECT 3;",
         {{"CREATE FUNCTION g() RETURNS int LANGUAGE sql\nBEGIN ATOMIC\n SELECT CASE WHEN true THEN 1 END;\n SELECT "
           "2;\nEND",
           1},
          {"SELECT 3", 6}}},
        {"only comments", "-- nothing\n/* here */ ;", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::pair<std::string, int>> got;
        for (const auto& st : db::splitSqlStatements(c.sql)) got.emplace_back(util::trim(st.text), st.line);
        EXPECT_EQ(got, c.want);
    }
}

TEST(SqlStatements, FindsTransactionControl) {
    struct Case {
        std::string sql;
        std::string want;  // trimmed statement, empty for none
    } cases[] = {
        {"BEGIN; CREATE TABLE r1 (id INT); ROLLBACK;", "BEGIN"},
        {"CREATE TABLE a (id INT); COMMIT; CREATE TABLE b (id INT);", "COMMIT"},
        {"CREATE TABLE a (id INT);\n/* done */ end;", "/* done */ end"},
        {"start transaction isolation level serializable; SELECT 1;", "start transaction isolation level serializable"},
        {"ABORT", "ABORT"},
        {"SAVEPOINT s; SELECT 1; ROLLBACK TO SAVEPOINT s; RELEASE s;", ""},
        {"DO $$ BEGIN COMMIT; END $$;", ""},
        {"CREATE FUNCTION g() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT 1; END;", ""},
        {"SELECT 'BEGIN; COMMIT;';", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        auto found = db::transactionControlStatement(c.sql);
        EXPECT_EQ(found ? util::trim(found->text) : std::string(), c.want);
    }
}

TEST(MigrationKeys, VersionsComeFromTheLeadingTimestamp) {
    EXPECT_EQ(db::migrationVersion("20250102140309_add_users.sql"), "20250102140309");
    EXPECT_EQ(db::migrationVersion("0001_init.sql"), "0001");
    EXPECT_EQ(db::migrationVersion("a.sql"), "a.sql");
    EXPECT_EQ(db::migrationVersion("2025.sql"), "2025.sql");
}

TEST(MigrationPlan, MergesFilesWithTheRecord) {
    std::vector<db::MigrationFile> files = {
        {"20250101000000_a.sql", "20250101000000", "A"},  {"20250102000000_b_renamed.sql", "20250102000000", "B"},
        {"20250103000000_c.sql", "20250103000000", "C2"}, {"20250104000000_d.sql", "20250104000000", "D"},
        {"20250106000000_f.sql", "20250106000000", "F"},
    };
    std::vector<db::AppliedMigration> record = {
        {"20250101000000_a.sql", "20250101000000", "A", "2025-01-01T00:00:00Z"},
        {"20250102000000_b.sql", "20250102000000", "B", "2025-01-02T00:00:00Z"},
        {"20250103000000_c.sql", "20250103000000", "C1", "2025-01-03T00:00:00Z"},
        {"20250105000000_e.sql", "20250105000000", "", "2025-01-05T00:00:00Z"},
    };
    auto plan = db::planMigrations(files, record);
    std::vector<std::string> got;
    for (const auto& e : plan.entries)
        got.push_back(e.name + " " + db::migrationStateName(e.state) + " " + e.recordedName);
    EXPECT_EQ(got, (std::vector<std::string>{
                       "20250101000000_a.sql applied ",
                       "20250102000000_b_renamed.sql applied 20250102000000_b.sql",
                       "20250103000000_c.sql changed ",
                       "20250104000000_d.sql out of order ",
                       "20250105000000_e.sql missing ",
                       "20250106000000_f.sql pending ",
                   }));
    EXPECT_TRUE(plan.drifted());
    EXPECT_EQ(plan.driftSummary(),
              "20250103000000_c.sql (changed), 20250104000000_d.sql (out of order), 20250105000000_e.sql (missing)");
    // A row without a checksum (an earlier version's) matches any text.
    record[2].checksum.clear();
    EXPECT_EQ(db::planMigrations(files, record).entries[2].state, db::MigrationState::Applied);
}

TEST_F(PostgresMigrationsTest, FilesThatControlTheirTransactionAreRefusedBeforeTheyRun) {
    struct Case {
        const char* sql;
        const char* statement;
    } cases[] = {
        {"BEGIN; CREATE TABLE r1 (id INT); ROLLBACK;", "line 1: BEGIN"},
        {"CREATE TABLE a (id INT);\nCOMMIT;\nCREATE TABLE b (id INT);\nSELECT 1/0;", "line 2: COMMIT"},
        {"CREATE TABLE a (id INT);\nEND;", "line 2: END"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        project.write("migrations_postgres/20250101000000_tx.sql", c.sql);
        auto run = apply();
        ASSERT_FALSE(run.result);
        EXPECT_EQ(run.applied, 0);
        EXPECT_EQ(run.result.error().message(),
                  std::string("migration 20250101000000_tx.sql controls its own transaction (") + c.statement +
                      "); it was not run. Remove that statement, or make \"-- oakhollow:no-transaction\" the "
                      "file's first line to run it statement by statement outside a transaction");
        EXPECT_EQ(tracked(), Rows{});
        EXPECT_EQ(pgQuery(conn, "SELECT count(*) FROM pg_tables WHERE tablename IN ('r1', 'a', 'b')"), (Rows{{"0"}}));
    }
    // Savepoints and blocks inside a body stay within the transaction.
    project.write("migrations_postgres/20250101000000_tx.sql",
                  "SAVEPOINT s;\nCREATE TABLE gone (x INT);\nROLLBACK TO SAVEPOINT s;\n"
                  "DO $$ BEGIN RAISE WARNING 'careful: %', 42; END $$;\nCREATE TABLE kept (x INT);");
    testing::internal::CaptureStdout();
    auto run = apply();
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(run.result) << run.result.error().message();
    EXPECT_EQ(out, "   WARNING:  careful: 42\n");
    EXPECT_EQ(tracked(), (Rows{{"20250101000000_tx.sql"}}));
    EXPECT_EQ(pgQuery(conn,
                      "SELECT string_agg(tablename, ',' ORDER BY tablename) FROM pg_tables WHERE tablename IN "
                      "('gone', 'kept')"),
              (Rows{{"kept"}}));
}

TEST_F(PostgresMigrationsTest, NoTransactionFilesRunStatementByStatement) {
    project.write("migrations_postgres/20250101000000_concurrently.sql",
                  "-- oakhollow:no-transaction\nCREATE TABLE n (x INT);\nCREATE INDEX CONCURRENTLY n_x ON n (x);\n"
                  "CREATE TYPE mood AS ENUM ('ok');\nALTER TYPE mood ADD VALUE 'great';\n"
                  "CREATE TABLE m (v mood DEFAULT 'great');\nVACUUM n;\n");
    auto run = apply();
    ASSERT_TRUE(run.result) << run.result.error().message();
    EXPECT_EQ(run.applied, 1);
    EXPECT_EQ(pgQuery(conn, "SELECT indexname FROM pg_indexes WHERE tablename = 'n'"), (Rows{{"n_x"}}));
    EXPECT_EQ(tracked(), (Rows{{"20250101000000_concurrently.sql"}}));

    project.write("migrations_postgres/20250102000000_partial.sql",
                  "-- oakhollow:no-transaction\nCREATE TABLE k1 (x INT);\nCREATE TABLE k2 (x INT);\n\nSELECT 1/0;\n"
                  "CREATE TABLE k3 (x INT);\n");
    auto failed = apply();
    ASSERT_FALSE(failed.result);
    EXPECT_EQ(failed.applied, 0);
    EXPECT_EQ(failed.result.error().message(),
              "migration 20250102000000_partial.sql failed at statement 3 of 4 (line 5); statements 1-2 ran and stay "
              "applied, and the file is not recorded: ERROR:  division by zero");
    EXPECT_EQ(pgQuery(conn,
                      "SELECT string_agg(tablename, ',' ORDER BY tablename) FROM pg_tables WHERE tablename "
                      "LIKE 'k_'"),
              (Rows{{"k1,k2"}}));
    EXPECT_EQ(tracked(), (Rows{{"20250101000000_concurrently.sql"}}));

    // A no-transaction file may open a block of its own but must close it.
    project.write("migrations_postgres/20250102000000_partial.sql",
                  "-- oakhollow:no-transaction\nBEGIN;\nCREATE TABLE k4 (x INT);\n");
    auto open = apply();
    ASSERT_FALSE(open.result);
    EXPECT_EQ(open.result.error().message(),
              "migration 20250102000000_partial.sql leaves a transaction open after its last statement; that "
              "transaction was rolled back and the file is not recorded");
    EXPECT_EQ(pgQuery(conn, "SELECT count(*) FROM pg_tables WHERE tablename = 'k4'"), (Rows{{"0"}}));
}

TEST_F(PostgresMigrationsTest, DriftIsRefusedNamingEachFileUnlessAllowed) {
    const std::string a = "migrations_postgres/20250101000000_a.sql";
    const std::string b = "migrations_postgres/20250102000000_b.sql";
    struct Case {
        const char* label;
        std::function<void(TempDir&)> change;
        std::string named;  // "" when there is no drift
    } cases[] = {
        {"edited after it was applied", [&](TempDir& p) { p.write(a, "CREATE TABLE a (x INT, y INT);"); },
         "20250101000000_a.sql (changed)"},
        {"an empty file filled in later", [&](TempDir& p) { p.write(b, "CREATE TABLE late (x INT);"); },
         "20250102000000_b.sql (changed)"},
        {"deleted", [&](TempDir& p) { std::remove((p.path() + "/" + a).c_str()); }, "20250101000000_a.sql (missing)"},
        {"a new file sorting before applied ones",
         [&](TempDir& p) { p.write("migrations_postgres/20241231000000_early.sql", "CREATE TABLE early (x INT);"); },
         "20241231000000_early.sql (out of order)"},
        {"renamed after its timestamp",
         [&](TempDir& p) {
             std::rename((p.path() + "/" + a).c_str(),
                         (p.path() + "/migrations_postgres/20250101000000_first.sql").c_str());
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string error;
        std::string db = testsupport::freshPostgresDatabase(kPassword, &error);
        ASSERT_FALSE(db.empty()) << error;
        TempDir dir;
        auto applyWith = [&](db::DriftPolicy policy) {
            testsupport::ScopedChdir in(dir.path());
            return db::ApplyPostgresMigrations(db, "PG", policy);
        };
        dir.write(a, "CREATE TABLE a (x INT);");
        dir.write(b, "");
        ASSERT_TRUE(applyWith(db::DriftPolicy::Refuse).result);
        c.change(dir);
        dir.write("migrations_postgres/20250103000000_c.sql", "CREATE TABLE c (x INT);");

        auto refused = applyWith(db::DriftPolicy::Refuse);
        if (c.named.empty()) {
            ASSERT_TRUE(refused.result) << refused.result.error().message();
            EXPECT_EQ(refused.applied, 1);
            continue;
        }
        ASSERT_FALSE(refused.result);
        EXPECT_EQ(refused.applied, 0);
        EXPECT_EQ(refused.result.error().message(),
                  "the migration record of PG disagrees with migrations_postgres/: " + c.named +
                      ". Restore the files as they were applied (run 'oakhollow db migrate status' for the list), or "
                      "pass --allow-drift to apply what is pending anyway");
        EXPECT_EQ(pgQuery(db, "SELECT count(*) FROM pg_tables WHERE tablename = 'c'"), (Rows{{"0"}}));

        testing::internal::CaptureStdout();
        auto allowed = applyWith(db::DriftPolicy::Allow);
        std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(allowed.result) << allowed.result.error().message();
        EXPECT_EQ(out.rfind("⚠️  Applying despite drift on PG: " + c.named + "\n", 0), 0u) << out;
        EXPECT_EQ(pgQuery(db, "SELECT count(*) FROM pg_tables WHERE tablename = 'c'"), (Rows{{"1"}}));
    }
}

TEST_F(PostgresMigrationsTest, ATrackingTableOfAnEarlierVersionIsCarriedForward) {
    pgQuery(conn,
            "CREATE TABLE _oakhollow_migrations (name TEXT PRIMARY KEY, applied_at TIMESTAMPTZ DEFAULT NOW());"
            "INSERT INTO _oakhollow_migrations (name) VALUES ('20250101000000_a.sql'), ('legacy.sql');"
            "CREATE TABLE a (x INT);");
    project.write("migrations_postgres/20250101000000_a.sql", "CREATE TABLE a (x INT);");
    project.write("migrations_postgres/legacy.sql", "SELECT 1;");
    project.write("migrations_postgres/20250102000000_b.sql", "CREATE TABLE b (x INT);");

    auto status = [&] {
        testsupport::ScopedChdir in(project.path());
        return db::PostgresMigrationStatus(conn);
    }();
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(status->count(db::MigrationState::Applied), 2);
    EXPECT_EQ(status->count(db::MigrationState::Pending), 1);

    auto run = apply();
    ASSERT_TRUE(run.result) << run.result.error().message();
    EXPECT_EQ(run.applied, 1);
    EXPECT_EQ(pgQuery(conn,
                      "SELECT name, version, checksum IS NOT NULL FROM _oakhollow_migrations ORDER BY name "
                      "COLLATE \"C\""),
              (Rows{{"20250101000000_a.sql", "20250101000000", "t"},
                    {"20250102000000_b.sql", "20250102000000", "t"},
                    {"legacy.sql", "legacy.sql", "t"}}));
    // From now on an edit is seen.
    project.write("migrations_postgres/legacy.sql", "SELECT 2;");
    auto refused = apply();
    ASSERT_FALSE(refused.result);
    EXPECT_NE(refused.result.error().message().find("legacy.sql (changed)"), std::string::npos);
}

TEST_F(PostgresMigrationsTest, ASecondRunWaitsForTheLockAndThenFindsNothingToDo) {
    project.write("migrations_postgres/20250101000000_a.sql", "CREATE TABLE a (x INT);");
    auto holder = db::pg::Connection::open(conn);
    ASSERT_TRUE(holder);
    ASSERT_TRUE(holder->exec("SELECT pg_advisory_lock(8025814107241081967)"));
    std::atomic<bool> released{false};
    std::thread release([&] {
        // Lets go only once the run has asked for the lock and been refused:
        // the server shows that session's last statement, so the order is
        // seen, not guessed from a delay.
        if (!testsupport::waitUntil([&] { return triedTheLockAndWaits(*holder); }, 60000)) {
            // Never seen: let the run through so the test fails now, not
            // after the run's own wait.
            (void)holder->exec("SELECT pg_advisory_unlock(8025814107241081967)");
            return;
        }
        // The holder applies the file as another run would, then lets go.
        pgQuery(conn,
                "CREATE TABLE _oakhollow_migrations (name TEXT PRIMARY KEY, applied_at TIMESTAMPTZ DEFAULT "
                "NOW(), version TEXT, checksum TEXT); CREATE TABLE a (x INT); INSERT INTO _oakhollow_migrations "
                "VALUES ('20250101000000_a.sql', NOW(), '20250101000000', "
                "'eaed8ef9503a6183c66f481d6ab8bdd6cf42f060a7c3691cb553d11a642d98a5')");
        (void)holder->exec("SELECT pg_advisory_unlock(8025814107241081967)");
        released = true;
    });
    testing::internal::CaptureStdout();
    auto run = apply();
    std::string out = testing::internal::GetCapturedStdout();
    release.join();
    EXPECT_TRUE(released);
    ASSERT_TRUE(run.result) << run.result.error().message();
    EXPECT_EQ(run.applied, 0);
    EXPECT_EQ(out, "⏳ Another migration run holds the lock on PG; waiting up to 120 s...\n");
}

TEST(D1Record, ParsesWranglersRowsAndAMissingTable) {
    util::ProcessResult ok;
    ok.out = R"([{"results":[{"name":"0001_init.sql","applied_at":"2025-01-01 00:00:00"}],"success":true,"meta":{}}])";
    auto rows = db::parseD1AppliedMigrations(ok);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].name, "0001_init.sql");
    EXPECT_EQ((*rows)[0].version, "0001");
    EXPECT_EQ((*rows)[0].appliedAt, "2025-01-01T00:00:00Z");  // as Postgres times are listed

    util::ProcessResult none;
    none.exitCode = 1;
    none.err = "✘ [ERROR] no such table: d1_migrations: SQLITE_ERROR";
    auto empty = db::parseD1AppliedMigrations(none);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    util::ProcessResult broken;
    broken.exitCode = 1;
    broken.err = "✘ [ERROR] Couldn't find a D1 DB with the name or binding 'x'\n";
    auto failed = db::parseD1AppliedMigrations(broken);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "✘ [ERROR] Couldn't find a D1 DB with the name or binding 'x'");

    // A project that names its own table: that one is read, quoted, and its
    // absence means nothing applied.
    none.err = "✘ [ERROR] no such table: applied: SQLITE_ERROR";
    EXPECT_FALSE(db::parseD1AppliedMigrations(none));
    auto custom = db::parseD1AppliedMigrations(none, "applied");
    ASSERT_TRUE(custom);
    EXPECT_TRUE(custom->empty());
    EXPECT_EQ(db::d1AppliedMigrationsInvocation("shop", false, "", "/p").argv.back(),
              "SELECT m.name, m.applied_at, c.checksum FROM \"d1_migrations\" m LEFT JOIN _oakhollow_d1_checksums c "
              "ON c.name = m.name ORDER BY m.id");
    EXPECT_EQ(db::d1AppliedMigrationsInvocation("shop", false, "", "/p", "x\"; DROP TABLE t; --", db::D1Checksums::Skip)
                  .argv.back(),
              "SELECT name, applied_at FROM \"x\"\"; DROP TABLE t; --\" ORDER BY id");
}

// D1 drift: the checksums kept beside wrangler's table come back with its
// rows, a database without that table yet is told apart, and what apply
// records is quoted.
TEST(D1Record, ChecksumsBesideWranglersTable) {
    util::ProcessResult joined;
    joined.out = R"([{"results":[{"name":"0001_a.sql","applied_at":"2025-01-01 00:00:00","checksum":"abc"},)"
                 R"({"name":"0002_b.sql","applied_at":"2025-01-02 00:00:00","checksum":null}],"success":true}])";
    auto rows = db::parseD1AppliedMigrations(joined);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].checksum, "abc");
    EXPECT_EQ((*rows)[1].checksum, "");
    auto plan = db::planMigrations({{"0001_a.sql", "0001", "def"}, {"0002_b.sql", "0002", "xyz"}}, *rows);
    ASSERT_EQ(plan.entries.size(), 2u);
    EXPECT_EQ(plan.entries[0].state, db::MigrationState::Changed);
    EXPECT_EQ(plan.entries[1].state, db::MigrationState::Applied);  // no checksum yet: any text matches

    util::ProcessResult noTable;
    noTable.exitCode = 1;
    noTable.err = "\u2718 [ERROR] no such table: _oakhollow_d1_checksums: SQLITE_ERROR";
    EXPECT_TRUE(db::missingD1ChecksumTable(noTable));
    EXPECT_FALSE(db::missingD1ChecksumTable(joined));

    auto record =
        db::d1RecordChecksumsInvocation("shop", true, "staging", "/p", {{"0001_it's.sql", "0001", "abc"}}).argv;
    EXPECT_EQ(std::vector<std::string>(record.begin() + 3, record.end()),
              (std::vector<std::string>{"d1", "execute", "shop", "--remote", "--command",
                                        "CREATE TABLE IF NOT EXISTS _oakhollow_d1_checksums (name TEXT PRIMARY KEY, "
                                        "checksum TEXT NOT NULL); INSERT OR IGNORE INTO _oakhollow_d1_checksums "
                                        "(name, checksum) VALUES ('0001_it''s.sql', 'abc')",
                                        "--env", "staging"}));
}

TEST(D1MigrationsApplySpec, LocalRemoteAndEnvironmentForms) {
    struct Case {
        const char* label;
        bool remote;
        std::string env;
        std::vector<std::string> argv;
    } cases[] = {
        {"local", false, "", {"npx", "-y", "wrangler@4.173.1", "d1", "migrations", "apply", "app-db", "--local"}},
        {"remote", true, "", {"npx", "-y", "wrangler@4.173.1", "d1", "migrations", "apply", "app-db", "--remote"}},
        {"remote environment",
         true,
         "staging",
         {"npx", "-y", "wrangler@4.173.1", "d1", "migrations", "apply", "app-db", "--remote", "--env", "staging"}},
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

namespace {

// The marker works only as the exact first line; every other spelling or
// place of it is refused with its line, before anything runs.
TEST(MigrationText, NoTransactionMarkerAndItsNearMisses) {
    struct Case {
        const char* label;
        std::string sql;
        std::string error;  // empty: accepted
    } cases[] = {
        {"marked", "-- oakhollow:no-transaction\nCREATE INDEX CONCURRENTLY i ON t (x);", ""},
        {"marked, trailing blank", "-- oakhollow:no-transaction  \r\nVACUUM;", ""},
        {"plain", "CREATE TABLE t (x INT);", ""},
        {"no space", "--oakhollow:no-transaction\nVACUUM;",
         "migration m.sql line 1 is not the no-transaction marker; to run the file outside a transaction, its first "
         "line must be exactly \"-- oakhollow:no-transaction\""},
        {"after a blank line", "\n-- oakhollow:no-transaction\nVACUUM;",
         "migration m.sql line 2 is not the no-transaction marker; to run the file outside a transaction, its first "
         "line must be exactly \"-- oakhollow:no-transaction\""},
        {"other case and underscore", "-- Oakhollow: No_Transaction\nVACUUM;",
         "migration m.sql line 1 is not the no-transaction marker; to run the file outside a transaction, its first "
         "line must be exactly \"-- oakhollow:no-transaction\""},
        {"own transaction", "CREATE TABLE t (x INT);\nCOMMIT;",
         "migration m.sql controls its own transaction (line 2: COMMIT); it was not run. Remove that statement, or "
         "make \"-- oakhollow:no-transaction\" the file's first line to run it statement by statement outside a "
         "transaction"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto checked = db::checkMigrationText("m.sql", c.sql);
        if (c.error.empty()) {
            EXPECT_TRUE(checked) << checked.error().message();
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().message(), c.error);
        }
    }
}

TEST(D1Record, TimesInRfc3339) {
    EXPECT_EQ(db::rfc3339Utc("2026-12-14 14:18:55"), "2026-12-14T14:18:55Z");
    EXPECT_EQ(db::rfc3339Utc("2026-12-14T14:18:55Z"), "2026-12-14T14:18:55Z");
    EXPECT_EQ(db::rfc3339Utc("yesterday"), "yesterday");
}

}  // namespace
