// `db migrate`, `generate types` / `db pull` and `db neon create` run as a
// user would run them: against a real PostgreSQL server, the real wrangler
// with local D1, and local stand-ins for the platform and Neon APIs. Paths
// that only need to see which wrangler command would run use a recording
// `npx` on PATH instead of the real one.

#include <sys/stat.h>

#include <ctime>
#include <future>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/pg_connection.hpp"
#include "support/background.hpp"
#include "support/e2e.hpp"
#include "support/platform_server.hpp"
#include "support/postgres_db.hpp"
#include "support/wrangler_fixture.hpp"
#include "util/files.hpp"

namespace {

using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::TempDir;

// An `npx` that appends its arguments to $NPX_LOG and exits with
// $NPX_EXIT (0 when unset), printing nothing; asked for a D1 database's
// migration record it answers as wrangler does for an empty one.
constexpr const char* kRecordingNpx =
    "#!/bin/sh\necho \"$*\" >> \"$NPX_LOG\"\n"
    "case \"$*\" in *'FROM \"d1_migrations\"'*) echo '[{\"results\":[],\"success\":true}]'; exit 0;; esac\n"
    "exit \"${NPX_EXIT:-0}\"\n";
constexpr const char* kReadD1Record =
    "--json --command SELECT m.name, m.applied_at, c.checksum FROM \"d1_migrations\" m LEFT JOIN "
    "_oakhollow_d1_checksums c ON c.name = m.name ORDER BY m.id";
// What apply records beside wrangler's table after applying
// migrations/0001_init.sql holding "CREATE TABLE t (x INT);".
const std::string kRecordInit =
    "--command CREATE TABLE IF NOT EXISTS _oakhollow_d1_checksums (name TEXT PRIMARY KEY, checksum TEXT NOT NULL); "
    "INSERT OR IGNORE INTO _oakhollow_d1_checksums (name, checksum) VALUES ('0001_init.sql', '" +
    std::string("8df1e806ae3520e6a893630edacfd50962dd62bb91ee6c44fe489b4bd05994ed") + "')";

std::string fixture(const std::string& name) {
    auto text = util::readFile(testsupport::sourceDir() + "/tests/support/fixtures/types/" + name);
    EXPECT_TRUE(text) << name;
    return text ? *text : "";
}

class DbE2ETest : public ::testing::Test {
protected:
    TempDir project;
    TempDir home;
    TempDir tools;
    std::map<std::string, std::string> env;

    void SetUp() override {
        tools.write("bin/npx", kRecordingNpx);
        ::chmod((tools.path() + "/bin/npx").c_str(), 0755);
        env = {{"HOME", home.path()},
               {"PATH", tools.path() + "/bin:/usr/bin:/bin"},
               {"NPX_LOG", tools.path() + "/npx.log"},
               {"TZ", "UTC"}};
    }

    RunResult run(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra = {}) {
        RunOptions options;
        options.cleanEnv = true;
        options.dir = project.path();
        options.env = env;
        for (const auto& [k, v] : extra) options.env[k] = v;
        return testsupport::runOakhollow(args, options);
    }

    std::string npxLog() const { return tools.read("npx.log"); }

    std::string postgres(const std::string& password = "pw") {
        std::string error;
        std::string conn = testsupport::freshPostgresDatabase(password, &error);
        if (conn.empty()) ADD_FAILURE() << "no PostgreSQL server: " << error;
        return conn;
    }
};

std::string utcTimestamp(std::time_t t) {
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
    return buf;
}

TEST_F(DbE2ETest, MigrateNewCreatesEmptyTimestampedFiles) {
    project.write("oakhollow.toml", "name = \"db-app\"\n");
    auto d1 = run({"db", "migrate", "new", "add_users"});
    ASSERT_EQ(d1.exitCode, 0) << d1.err;
    std::smatch m;
    ASSERT_TRUE(
        std::regex_match(d1.out, m, std::regex("✅ Created migration file: (migrations/[0-9]{14}_add_users\\.sql)\n")))
        << d1.out;
    EXPECT_TRUE(project.exists(m[1]));
    EXPECT_EQ(project.read(m[1]), "");

    auto pg = run({"db", "migrate", "new", "--postgres", "add_orders"});
    ASSERT_EQ(pg.exitCode, 0) << pg.err;
    EXPECT_TRUE(std::regex_match(
        pg.out, std::regex("✅ Created migration file: migrations_postgres/[0-9]{14}_add_orders\\.sql\n")))
        << pg.out;

    auto none = run({"db", "migrate", "new"});
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_EQ(none.err, "Error: missing argument <name> (usage: oakhollow db migrate new <name>)\n");
}

TEST_F(DbE2ETest, MigrateNewNeverEmptiesAnExistingFile) {
    project.write("oakhollow.toml", "name = \"db-app\"\n");
    // Fill the files `new` could pick for the next few seconds, as a user
    // who already wrote into one would have.
    std::time_t now = std::time(nullptr);
    for (int s = 0; s < 5; ++s) {
        project.write("migrations/" + utcTimestamp(now + s) + "_add_users.sql", "CREATE TABLE users (id INT);\n");
    }
    auto r = run({"db", "migrate", "new", "add_users"});
    EXPECT_EQ(r.exitCode, 1);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        r.err, m, std::regex("Error: migration file (migrations/[0-9]{14}_add_users\\.sql) already exists\n")))
        << r.err;
    EXPECT_EQ(project.read(m[1]), "CREATE TABLE users (id INT);\n");
    EXPECT_EQ(r.out, "");
}

TEST_F(DbE2ETest, ApplyPostgresMigrationsOnceAndFailForUnresolvedStringsAfterTheOthers) {
    // The password holds "$$": a '$' that comes from a variable's value is
    // no reference.
    std::string conn = postgres("pa$$w0rd");
    if (conn.empty()) return;
    project.write("oakhollow.toml",
                  "name = \"shop\"\n\n"
                  "[[postgres_databases]]\nbinding = \"LATER\"\nconnection_string = \"$NOT_SET_URL\"\n\n"
                  "[[postgres_databases]]\nbinding = \"PG\"\nconnection_string = \"$PG_URL\"\n");
    project.write("migrations_postgres/20250101000000_init.sql", "CREATE TABLE users (id SERIAL PRIMARY KEY);");
    project.write("migrations_postgres/20250102000000_more.sql", "ALTER TABLE users ADD COLUMN email TEXT;");

    auto first = run({"db", "migrate", "apply"}, {{"PG_URL", conn}});
    EXPECT_EQ(first.exitCode, 1);
    EXPECT_EQ(first.out,
              "Applying migrations to local environment...\n"
              "📦 Applying Postgres migrations to LATER...\n"
              "📦 Applying Postgres migrations to PG...\n"
              "   ✓ Applied 2 migration(s)\n");
    EXPECT_EQ(first.err,
              "Error: Postgres migrations failed for LATER: connection string of binding \"LATER\": $NOT_SET_URL is "
              "not set (looked in the environment, .env and .dev.vars)\n");
    // wrangler.toml is regenerated every time, with no database the project
    // does not declare.
    EXPECT_NE(project.read("wrangler.toml").find("name = \"shop\""), std::string::npos);
    EXPECT_EQ(project.read("wrangler.toml").find("d1_databases"), std::string::npos);
    EXPECT_EQ(npxLog(), "");

    project.write("oakhollow.toml",
                  "name = \"shop\"\n\n[[postgres_databases]]\nbinding = \"PG\"\nconnection_string = \"$PG_URL\"\n");
    auto second = run({"db", "migrate", "apply"}, {{"PG_URL", conn}});
    ASSERT_EQ(second.exitCode, 0) << second.err;
    // The server's notice that the tracking table exists stays off the terminal.
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(second.out,
              "Applying migrations to local environment...\n"
              "📦 Applying Postgres migrations to PG...\n"
              "   ✓ Nothing to apply\n"
              "✅ No pending migrations\n");
    EXPECT_EQ(testsupport::pgQuery(conn, "SELECT count(*) FROM _oakhollow_migrations"),
              (std::vector<std::vector<std::string>>{{"2"}}));
}

TEST_F(DbE2ETest, AFailureSaysWhatWasCommittedBeforeIt) {
    std::string conn = postgres();
    if (conn.empty()) return;
    project.write("oakhollow.toml",
                  "name = \"shop\"\n\n[[postgres_databases]]\nbinding = \"PG\"\nconnection_string = \"$PG_URL\"\n");
    project.write("migrations_postgres/20250101000000_a.sql", "CREATE TABLE a (x INT);");
    project.write("migrations_postgres/20250102000000_b.sql", "CREATE TABLE b (x INT);\nSELECT * FROM nope;");
    project.write("migrations_postgres/20250103000000_c.sql", "CREATE TABLE c (x INT);");
    auto r = run({"db", "migrate", "apply"}, {{"PG_URL", conn}});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err.rfind("Error: Postgres migrations failed for PG (1 applied before the failure): migration "
                          "20250102000000_b.sql failed: ERROR:  relation \"nope\" does not exist\nLINE 2: SELECT * "
                          "FROM nope;",
                          0),
              0u)
        << r.err;
    EXPECT_EQ(r.out.find("✅"), std::string::npos) << r.out;
}

TEST_F(DbE2ETest, ConcurrentAppliesWaitForEachOther) {
    std::string conn = postgres();
    if (conn.empty()) return;
    project.write("oakhollow.toml",
                  "name = \"shop\"\n\n[[postgres_databases]]\nbinding = \"PG\"\nconnection_string = \"$PG_URL\"\n");
    // The file waits for a lock the test holds, so the first run keeps the
    // migration lock until the test has seen the second one refused.
    project.write("migrations_postgres/20250101000000_slow.sql",
                  "SELECT pg_advisory_xact_lock(42);\nCREATE TABLE slow (x INT);");
    auto gate = db::pg::Connection::open(conn);
    ASSERT_TRUE(gate) << gate.error().message();
    ASSERT_TRUE(gate->exec("SELECT pg_advisory_lock(42)"));
    auto count = [&](const std::string& sql) {
        auto rows = gate->query(sql);
        return rows && !rows->empty() && !(*rows)[0].empty() && (*rows)[0][0] ? *(*rows)[0][0] : std::string();
    };
    // Two real processes on a fresh database: the second starts while the
    // first is inside its file.
    auto first = std::async(std::launch::async, [&] { return run({"db", "migrate", "apply"}, {{"PG_URL", conn}}); });
    bool firstInside = testsupport::waitUntil(
        [&] { return count("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted") == "1"; },
        60000);
    std::future<RunResult> waiting;
    bool secondRefused = false;
    if (firstInside) {
        waiting = std::async(std::launch::async, [&] { return run({"db", "migrate", "apply"}, {{"PG_URL", conn}}); });
        secondRefused = testsupport::waitUntil(
            [&] {
                return count(
                           "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                           "query LIKE 'SELECT pg_try_advisory_lock(%' AND state = 'idle'") == "1";
            },
            60000);
    }
    ASSERT_TRUE(gate->exec("SELECT pg_advisory_unlock(42)"));
    ASSERT_TRUE(firstInside);
    auto second = waiting.get();
    EXPECT_TRUE(secondRefused);
    auto one = first.get();
    ASSERT_EQ(one.exitCode, 0) << one.out << one.err;
    ASSERT_EQ(second.exitCode, 0) << second.out << second.err;
    EXPECT_NE(one.out.find("   ✓ Applied 1 migration(s)\n"), std::string::npos) << one.out;
    EXPECT_EQ(second.out,
              "Applying migrations to local environment...\n"
              "📦 Applying Postgres migrations to PG...\n"
              "⏳ Another migration run holds the lock on PG; waiting up to 120 s...\n"
              "   ✓ Nothing to apply\n"
              "✅ No pending migrations\n");
    EXPECT_EQ(testsupport::pgQuery(conn, "SELECT count(*) FROM _oakhollow_migrations"),
              (std::vector<std::vector<std::string>>{{"1"}}));
}

TEST_F(DbE2ETest, StatusAndDryRunListEveryDatabaseWithoutChangingIt) {
    std::string conn = postgres();
    if (conn.empty()) return;
    project.write("oakhollow.toml",
                  "name = \"shop\"\n\n[[d1_databases]]\nbinding = \"DB\"\ndatabase_name = \"local-db\"\n"
                  "database_id = \"local\"\n\n[[postgres_databases]]\nbinding = \"PG\"\nconnection_string = "
                  "\"$PG_URL\"\n");
    project.write("migrations_postgres/20250101000000_a.sql", "CREATE TABLE a (x INT);");
    ASSERT_EQ(run({"db", "migrate", "apply"}, {{"PG_URL", conn}}).exitCode, 0);
    project.write("migrations_postgres/20250101000000_a.sql", "CREATE TABLE a (x INT, y INT);");
    project.write("migrations_postgres/20250102000000_b.sql", "CREATE TABLE b (x INT);");
    project.write("migrations/0001_init.sql", "CREATE TABLE t (x INT);");

    auto dry = run({"db", "migrate", "apply", "--dry-run", "--allow-drift"}, {{"PG_URL", conn}});
    ASSERT_EQ(dry.exitCode, 0) << dry.out << dry.err;
    EXPECT_EQ(dry.out,
              "Checking migrations to local environment...\n"
              "📦 Checking migrations to D1 DB (local-db)...\n"
              "   pending      0001_init.sql\n"
              "📦 Checking Postgres migrations to PG...\n"
              "⚠️  Would apply despite drift on PG: 20250101000000_a.sql (changed)\n"
              "   changed      20250101000000_a.sql  (applied " +
                  testsupport::pgQuery(conn,
                                       "SELECT to_char(applied_at AT TIME ZONE 'UTC', "
                                       "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') FROM _oakhollow_migrations")[0][0] +
                  ")\n"
                  "   pending      20250102000000_b.sql\n"
                  "Dry run: 2 migration(s) would be applied; nothing was changed.\n");
    EXPECT_EQ(testsupport::pgQuery(conn, "SELECT count(*) FROM pg_tables WHERE tablename = 'b'"),
              (std::vector<std::vector<std::string>>{{"0"}}));

    // Without --allow-drift the dry run refuses as the real run does: the
    // same message, the same exit status, and still nothing changed.
    const std::string driftError =
        "Postgres migrations failed for PG: the migration record of PG disagrees with migrations_postgres/: "
        "20250101000000_a.sql (changed).";
    auto dryRefused = run({"db", "migrate", "apply", "--dry-run"}, {{"PG_URL", conn}});
    EXPECT_EQ(dryRefused.exitCode, 1);
    EXPECT_NE(dryRefused.err.find(driftError), std::string::npos) << dryRefused.err;
    EXPECT_EQ(testsupport::pgQuery(conn, "SELECT count(*) FROM pg_tables WHERE tablename = 'b'"),
              (std::vector<std::vector<std::string>>{{"0"}}));

    auto refused = run({"db", "migrate", "apply"}, {{"PG_URL", conn}});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find(driftError), std::string::npos) << refused.err;

    auto status = run({"db", "migrate", "status", "--json"}, {{"PG_URL", conn}});
    EXPECT_EQ(status.exitCode, 1);
    EXPECT_EQ(status.err, "Error: migrations not up to date: 2 pending, 1 drifted, 0 database(s) unreadable\n");
    auto listing = nlohmann::json::parse(status.out);
    ASSERT_EQ(listing.size(), 2u);
    EXPECT_EQ(listing[0]["kind"], "D1");
    EXPECT_EQ(listing[0]["dir"], "migrations");
    EXPECT_EQ(listing[0]["migrations"][0]["state"], "pending");
    EXPECT_EQ(listing[1]["kind"], "Postgres");
    EXPECT_EQ(listing[1]["migrations"][0]["name"], "20250101000000_a.sql");
    EXPECT_EQ(listing[1]["migrations"][0]["state"], "changed");
    EXPECT_TRUE(listing[1]["migrations"][0]["applied_at"].is_string());
    EXPECT_EQ(listing[1]["migrations"][1]["state"], "pending");
    EXPECT_TRUE(listing[1]["migrations"][1]["applied_at"].is_null());
    // The refused run still applied the D1 database: every database is tried.
    // Every wrangler call names the generated configuration.
    const std::string config = " --config " + project.path() + "/wrangler.toml\n";
    EXPECT_EQ(npxLog(), std::string("-y wrangler@4.173.1 d1 execute local-db --local ") + kReadD1Record + config +
                            "-y wrangler@4.173.1 d1 execute local-db --local " + kReadD1Record + config +
                            "-y wrangler@4.173.1 d1 execute local-db --local " + kReadD1Record + config +
                            "-y wrangler@4.173.1 d1 migrations apply local-db --local" + config +
                            "-y wrangler@4.173.1 d1 execute local-db --local " + kRecordInit + config +
                            "-y wrangler@4.173.1 d1 execute local-db --local " + kReadD1Record + config);
}

TEST_F(DbE2ETest, ApplyFailsOnAnUnreachableServerWithoutShowingThePassword) {
    std::string conn = "postgres://app:Sup3rSecret@127.0.0.1:" + std::to_string(testsupport::freePort()) + "/app";
    project.write("oakhollow.toml",
                  "name = \"shop\"\n[[postgres_databases]]\nbinding = \"PG\"\nconnection_string = \"" + conn + "\"\n");
    auto r = run({"db", "migrate", "apply"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err.rfind("Error: Postgres migrations failed for PG: failed to create migrations table: connection to "
                          "server at \"127.0.0.1\"",
                          0),
              0u)
        << r.err;
    EXPECT_EQ((r.out + r.err).find("Sup3rSecret"), std::string::npos);
}

TEST_F(DbE2ETest, ApplyWithNothingToDoSaysHowToStart) {
    project.write("oakhollow.toml", "name = \"shop\"\n");
    auto r = run({"db", "migrate", "apply"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out,
              "Applying migrations to local environment...\n"
              "No migrations directory found. Run 'oakhollow db migrate new <name>' for D1 or 'oakhollow db migrate "
              "new <name> --postgres' for Postgres.\n");
    EXPECT_TRUE(project.exists("wrangler.toml"));
}

TEST_F(DbE2ETest, RemoteEnvironmentWithItsOwnDatabasesIsNotAppliedToTheTopLevelOnes) {
    project.write("oakhollow.toml",
                  "name = \"shop\"\n\n"
                  "[[d1_databases]]\nbinding = \"DB\"\ndatabase_name = \"shop-prod\"\n"
                  "database_id = \"11111111-1111-1111-1111-111111111111\"\n\n"
                  "[[env.staging.d1_databases]]\nbinding = \"DB\"\ndatabase_name = \"shop-staging\"\n"
                  "database_id = \"22222222-2222-2222-2222-222222222222\"\n\n"
                  "[[postgres_databases]]\nbinding = \"PG\"\n"
                  "connection_string = \"postgres://u:p@127.0.0.1:1/x\"\n\n[env.production]\n");
    project.write("migrations/0001_init.sql", "CREATE TABLE t (x INT);");

    // An environment the project does not declare is refused, as deploy does.
    auto undeclared = run({"db", "migrate", "apply", "--remote", "preview"});
    EXPECT_EQ(undeclared.exitCode, 1);
    EXPECT_NE(undeclared.err.find("environment \"preview\" is not declared in oakhollow.toml (declared: staging, "
                                  "production)"),
              std::string::npos)
        << undeclared.err;

    auto staging = run({"db", "migrate", "apply", "--remote", "staging"});
    ASSERT_EQ(staging.exitCode, 0) << staging.err;
    EXPECT_EQ(staging.out,
              "Applying migrations to staging environment...\n"
              "📦 Applying migrations to D1 DB (shop-staging)...\n"
              "✅ Migrations applied\n");
    EXPECT_NE(project.read("wrangler.toml").find("[[env.staging.d1_databases]]"), std::string::npos);

    // Without entries of its own the environment gets the top-level databases,
    // which wrangler finds repeated in its section.
    auto production = run({"db", "migrate", "apply", "--remote", "production"});
    ASSERT_EQ(production.exitCode, 0) << production.err;
    EXPECT_EQ(production.out,
              "Applying migrations to production environment...\n"
              "📦 Applying migrations to D1 DB (shop-prod)...\n"
              "✅ Migrations applied\n");

    // Every database is tried; each one that fails gets its line.
    auto local = run({"db", "migrate", "apply"}, {{"NPX_EXIT", "3"}});
    EXPECT_EQ(local.exitCode, 1);
    EXPECT_EQ(local.err.rfind("Error: migrations failed for 2 databases:\n"
                              "D1 migrations failed for shop-prod: exit status 3\n"
                              "Postgres migrations failed for PG: failed to create migrations table: ",
                              0),
              0u)
        << local.err;
    const std::string config = " --config " + project.path() + "/wrangler.toml\n";
    EXPECT_EQ(npxLog(),
              std::string("-y wrangler@4.173.1 d1 execute shop-staging --remote ") + kReadD1Record + " --env staging" +
                  config + "-y wrangler@4.173.1 d1 migrations apply shop-staging --remote --env staging" + config +
                  "-y wrangler@4.173.1 d1 execute shop-staging --remote " + kRecordInit + " --env staging" + config +
                  "-y wrangler@4.173.1 d1 execute shop-prod --remote " + kReadD1Record + " --env production" + config +
                  "-y wrangler@4.173.1 d1 migrations apply shop-prod --remote --env production" + config +
                  "-y wrangler@4.173.1 d1 execute shop-prod --remote " + kRecordInit + " --env production" + config +
                  "-y wrangler@4.173.1 d1 execute shop-prod --local " + kReadD1Record + config +
                  "-y wrangler@4.173.1 d1 migrations apply shop-prod --local" + config);
}

TEST_F(DbE2ETest, TypesFromPostgresAndPlatformMetadata) {
    std::string conn = postgres("pg-pass");
    if (conn.empty()) return;
    testsupport::pgQuery(conn, R"(
        CREATE TABLE users (id SERIAL PRIMARY KEY, email VARCHAR(200) NOT NULL, "display-name" TEXT,
                            created_at TIMESTAMPTZ DEFAULT now(), born DATE, active BOOLEAN NOT NULL DEFAULT true,
                            profile JSONB);
        CREATE TABLE order_items (order_id INTEGER NOT NULL, sku TEXT NOT NULL, qty NUMERIC,
                                  PRIMARY KEY (order_id, sku));
        CREATE VIEW active_users AS SELECT id, email FROM users WHERE active;
        CREATE SCHEMA billing;
        CREATE TABLE billing.users (id UUID PRIMARY KEY, plan TEXT);
        CREATE TABLE billing.invoices (n INT);
    )");
    testsupport::PlatformServer platform;
    platform.respond("GET", "/api/v1/cli/project-metadata",
                     {200, R"({"projectId":"p1","name":"Shop","collections":[{"id":"c1","slug":"blog-posts"}],
                              "hooks":[{"id":"h1","slug":"send-welcome-email"}]})"});
    project.write("oakhollow.toml",
                  "name = \"shop\"\nproject_slug = \"shop\"\n\n"
                  "[[postgres_databases]]\nbinding = \"PG\"\nconnection_string = \"$PG_URL\"\n");
    project.write("wrangler.toml", "# kept as the user wrote it\n");

    auto r = run({"generate", "types"}, {{"PG_URL", conn},
                                         {"NPX_EXIT", "1"},
                                         {"OAKHOLLOW_API_KEY", "op_test_key"},
                                         {"OAKHOLLOW_API_URL", platform.url()}});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out,
              "📊 Starting deep introspection...\n"
              "🛰️  Fetching project metadata from Oakhollow API...\n"
              "✅ Metadata fetched: 1 collections, 1 hooks\n"
              "🔍 Introspecting Postgres (PG)...\n"
              "✨ Generated IntelliSense types (5 tables) → shared/types.ts\n");
    EXPECT_EQ(project.read("shared/types.ts"), fixture("postgres_types.ts"));
    EXPECT_EQ(project.read("wrangler.toml"), "# kept as the user wrote it\n");
    auto metadataRequest = platform.lastRequest();
    EXPECT_EQ(metadataRequest.query, "project=shop");
    EXPECT_EQ(metadataRequest.header("X-API-Key"), "op_test_key");

    // The alias writes the same file; a platform that does not answer only
    // costs the metadata.
    auto pulled = run({"db", "pull", "-o", "types.ts"},
                      {{"PG_URL", conn},
                       {"NPX_EXIT", "1"},
                       {"OAKHOLLOW_API_KEY", "op_test_key"},
                       {"OAKHOLLOW_API_URL", "http://127.0.0.1:" + std::to_string(testsupport::freePort())}});
    ASSERT_EQ(pulled.exitCode, 0) << pulled.out << pulled.err;
    EXPECT_NE(pulled.out.find("⚠️  Metadata fetch warning: request failed: Get \"http://127.0.0.1:"),
              std::string::npos)
        << pulled.out;
    EXPECT_NE(pulled.out.find("✨ Generated IntelliSense types (5 tables) → types.ts\n"), std::string::npos);
    EXPECT_NE(project.read("types.ts").find("export interface PgUsers {"), std::string::npos);
    EXPECT_EQ(project.read("types.ts").find("BlogPostsItem"), std::string::npos);
}

TEST_F(DbE2ETest, TypeGenerationStopsBeforeWritingWhenItCannot) {
    project.write("oakhollow.toml", "name = \"shop\"\n");
    project.write("shared/types.ts", "// earlier\n");
    auto nothing = run({"generate", "types"}, {{"NPX_EXIT", "1"}});
    EXPECT_EQ(nothing.exitCode, 1);
    EXPECT_EQ(nothing.err, "Error: no resources found to generate types from (no databases and no metadata)\n");
    // A project that declares no D1 database gets no wrangler run for one.
    EXPECT_EQ(nothing.out,
              "📊 Starting deep introspection...\n"
              "ℹ️  OAKHOLLOW_API_KEY not set. Skipping deep resource introspection (collections, hooks, etc.)\n");
    EXPECT_EQ(npxLog(), "");
    EXPECT_FALSE(project.exists("wrangler.toml"));

    project.write("oakhollow.toml",
                  "name = \"shop\"\n[[postgres_databases]]\nbinding = \"PG\"\n"
                  "connection_string = \"$DATABASE_URL\"\n");
    auto unresolved = run({"generate", "types"}, {{"NPX_EXIT", "1"}});
    EXPECT_EQ(unresolved.exitCode, 1);
    EXPECT_EQ(unresolved.err,
              "Error: connection string of binding \"PG\": $DATABASE_URL is not set (looked in the environment, .env "
              "and .dev.vars)\n");
    // Checked before any database is read.
    EXPECT_EQ(unresolved.out, "📊 Starting deep introspection...\n");
    EXPECT_EQ(project.read("shared/types.ts"), "// earlier\n");
}

// The real wrangler: D1 migrations applied through `npx -y wrangler@4.173.1`,
// then the types read back from the same local database.
TEST_F(DbE2ETest, D1MigrationsAndTypesThroughRealWrangler) {
    if (testsupport::node22Bin().empty()) GTEST_SKIP() << "OAKHOLLOW_NODE22_BIN is not set";
    std::string error;
    if (!testsupport::linkWranglerInto(project.path(), &error)) GTEST_SKIP() << error;
    TempDir config;
    env["PATH"] = testsupport::pathWithNode22();
    env["XDG_CONFIG_HOME"] = config.path();
    env["WRANGLER_SEND_METRICS"] = "false";
    // The project keeps its record in a table of its own name: wrangler
    // writes it, status reads it and the types leave it out.
    project.write("oakhollow.toml",
                  "name = \"shop\"\n\n[[d1_databases]]\nbinding = \"DB\"\n"
                  "database_name = \"local-db\"\nmigrations_table = \"applied_migrations\"\n");
    project.write("migrations/0001_init.sql",
                  "CREATE TABLE users (id INTEGER PRIMARY KEY NOT NULL, email TEXT, \"first-name\" VARCHAR(40) NOT "
                  "NULL);\n"
                  "CREATE TABLE order_items (order_id INTEGER NOT NULL, sku TEXT NOT NULL, qty REAL,\n"
                  "                          PRIMARY KEY (order_id, sku));\n");

    auto applied = run({"db", "migrate", "apply"});
    ASSERT_EQ(applied.exitCode, 0) << applied.out << applied.err;
    EXPECT_EQ(applied.out.rfind("Applying migrations to local environment...\n📦 Applying migrations to D1 DB "
                                "(local-db)...\n",
                                0),
              0u)
        << applied.out;
    EXPECT_NE(applied.out.find("0001_init.sql"), std::string::npos) << applied.out;
    EXPECT_EQ(applied.out.substr(applied.out.size() - std::string("✅ Migrations applied\n").size()),
              "✅ Migrations applied\n");

    // wrangler's own record is read: a second run has nothing to do and says
    // only that.
    auto again = run({"db", "migrate", "apply"});
    ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
    EXPECT_EQ(again.out,
              "Applying migrations to local environment...\n"
              "📦 Applying migrations to D1 DB (local-db)...\n"
              "   ✓ Nothing to apply\n"
              "✅ No pending migrations\n");
    auto status = run({"db", "migrate", "status"});
    EXPECT_EQ(status.exitCode, 0) << status.out << status.err;
    EXPECT_NE(status.out.find("   applied      0001_init.sql  (applied "), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("✅ Every database is up to date\n"), std::string::npos) << status.out;

    auto types = run({"generate", "types", "--output", "src/db/types.ts"});
    ASSERT_EQ(types.exitCode, 0) << types.out << types.err;
    EXPECT_EQ(types.out,
              "📊 Starting deep introspection...\n"
              "ℹ️  OAKHOLLOW_API_KEY not set. Skipping deep resource introspection (collections, hooks, etc.)\n"
              "🔍 Introspecting D1 DB (local-db)...\n"
              "✨ Generated IntelliSense types (2 tables) → src/db/types.ts\n");
    EXPECT_EQ(project.read("src/db/types.ts"), fixture("d1_types.ts"));

    // An applied file edited afterwards is changed, as for Postgres: the
    // checksums recorded beside wrangler's table say so, and the dry run
    // refuses as apply does.
    project.write("migrations/0001_init.sql", project.read("migrations/0001_init.sql") + "\n-- edited\n");
    auto drifted = run({"db", "migrate", "status"});
    EXPECT_EQ(drifted.exitCode, 1) << drifted.out;
    EXPECT_NE(drifted.out.find("   changed      0001_init.sql  (applied "), std::string::npos) << drifted.out;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"db", "migrate", "apply", "--dry-run"}, {"db", "migrate", "apply"}}) {
        auto refused = run(args);
        EXPECT_EQ(refused.exitCode, 1) << args.back();
        EXPECT_EQ(refused.err,
                  "Error: D1 migrations failed for local-db: the migration record disagrees with migrations/: "
                  "0001_init.sql (changed); pass --allow-drift to apply what is pending anyway\n")
            << args.back();
    }
}

class NeonE2ETest : public DbE2ETest {
protected:
    testsupport::PlatformServer neonApi;

    RunResult create(const std::vector<std::string>& extraArgs, bool withKey = true) {
        std::vector<std::string> args = {"db", "neon", "create"};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        std::map<std::string, std::string> extra = {{"NEON_API_URL", neonApi.url()}};
        if (withKey) extra["NEON_API_KEY"] = "neon-test-key";
        return run(args, extra);
    }
};

const char* const kNextSteps =
    "\n📝 Next steps:\n"
    "   1. Add MY_APP_DB_DATABASE_URL to your .env file\n"
    "   2. Use in your code:\n"
    "      const db = env.My-app-db // TypeScript\n"
    "   3. Run 'oakhollow dev' to start local development\n";

TEST_F(NeonE2ETest, CreatesTheProjectAndAddsItToTheConfiguration) {
    project.write("oakhollow.toml", "name = \"shop\"\n");
    neonApi.respond("POST", "/api/v2/projects",
                    {201, R"({"project":{"id":"proj-123","name":"my-app-db","region_id":"aws-us-west-2"},
                              "connection_uri":"postgresql://neondb_owner:npg_x@ep-1.neon.tech/neondb?sslmode=require"})"});
    auto r = create({"my-app-db"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, std::string("🚀 Creating Neon Postgres database...\n"
                                 "✅ Neon database created successfully!\n"
                                 "   Project ID: proj-123\n"
                                 "   Region: aws-us-west-2\n"
                                 "\n"
                                 "📋 Connection String (save to .env):\n"
                                 "   MY_APP_DB_DATABASE_URL=\"postgresql://neondb_owner:npg_x@ep-1.neon.tech/neondb?"
                                 "sslmode=require\"\n"
                                 "\n"
                                 "✅ Added to oakhollow.toml\n") +
                         kNextSteps);
    EXPECT_EQ(project.read("oakhollow.toml"),
              "name = \"shop\"\n\n\n# Neon Postgres Database\n[[postgres_databases]]\nbinding = \"My-app-db\"\n"
              "connection_string = \"$MY_APP_DB_DATABASE_URL\"\npool_size = 10\n");
    auto request = neonApi.lastRequest();
    EXPECT_EQ(request.header("Authorization"), "Bearer neon-test-key");
    EXPECT_EQ(nlohmann::json::parse(request.body),
              nlohmann::json::parse(R"({"project":{"name":"my-app-db","region_id":"aws-us-west-2"}})"));
    EXPECT_EQ(r.err, "");
}

TEST_F(NeonE2ETest, BuiltConnectionStringsAndConfigurationChoices) {
    neonApi.respond("POST", "/api/v2/projects", {201, R"({"project":{"id":"p2","region_id":"aws-eu-central-1"},
                              "connection":{"host":"ep-2.neon.tech","database_name":"neondb","user":"owner","port":5432},
                              "password":"p@ss/word"})"});
    // No oakhollow.toml here: a warning, and the command still succeeds.
    auto missing = create({"my-app-db", "--region=", "--add-to-config"});
    ASSERT_EQ(missing.exitCode, 0) << missing.err;
    EXPECT_NE(
        missing.out.find("   MY_APP_DB_DATABASE_URL=\"postgresql://owner:p%40ss%2Fword@ep-2.neon.tech:5432/"
                         "neondb\"\n\n⚠️  Failed to update oakhollow.toml: oakhollow.toml not found in current "
                         "directory\n   Please add manually:\n" +
                         std::string(kNextSteps)),
        std::string::npos)
        << missing.out;
    EXPECT_EQ(neonApi.lastRequest().body, R"({"project":{"name":"my-app-db"}})");

    project.write("oakhollow.toml", "name = \"shop\"\n");
    auto untouched = create({"my-app-db", "--add-to-config=false"});
    ASSERT_EQ(untouched.exitCode, 0) << untouched.err;
    EXPECT_EQ(untouched.out.find("oakhollow.toml"), std::string::npos) << untouched.out;
    EXPECT_NE(untouched.out.find(kNextSteps), std::string::npos);
    EXPECT_EQ(project.read("oakhollow.toml"), "name = \"shop\"\n");
}

TEST_F(NeonE2ETest, Failures) {
    auto noKey = create({"mydb"}, false);
    EXPECT_EQ(noKey.exitCode, 1);
    EXPECT_EQ(noKey.err,
              "Error: NEON_API_KEY environment variable not set. Get your API key from "
              "https://console.neon.tech/app/settings/api-keys\n");
    EXPECT_EQ(neonApi.requestCount(), 0u);

    neonApi.respond("POST", "/api/v2/projects", {400, R"({"code":"","message":"invalid region"})"});
    auto refused = create({"mydb", "--region", "mars"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(
        refused.err,
        "Error: failed to create Neon project: API error (400): {\"code\":\"\",\"message\":\"invalid region\"}\n");

    neonApi.respond(
        "POST", "/api/v2/projects",
        {201, R"({"project":{"id":"p3"},"connection":{"host":"h","user":"u","port":5432,"password":"x"}})"});
    auto noUri = create({"mydb"});
    EXPECT_EQ(noUri.exitCode, 1);
    EXPECT_EQ(noUri.err, "Error: Neon API did not return a connection URI. Check your API key and try again\n");

    auto args = create({});
    EXPECT_EQ(args.exitCode, 1);
    EXPECT_EQ(args.err, "Error: missing argument <name> (usage: oakhollow db neon create <name>)\n");
}

}  // namespace
