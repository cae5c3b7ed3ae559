// `generate types` as a user runs it: the file is written only when it
// changes, `--check` for CI, a database that cannot be read leaves the file
// alone, and the generated row types accept the rows the Workers-side driver
// really returns (node-postgres with its default parsers, checked by
// `tsc --strict`).

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/e2e.hpp"
#include "support/postgres_db.hpp"
#include "support/wrangler_fixture.hpp"
#include "util/files.hpp"

namespace {

using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::TempDir;

class TypesE2ETest : public ::testing::Test {
protected:
    TempDir project;
    TempDir home;

    RunResult run(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra = {}) {
        RunOptions options;
        options.cleanEnv = true;
        options.dir = project.path();
        options.env = {{"HOME", home.path()}, {"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}};
        for (const auto& [k, v] : extra) options.env[k] = v;
        return testsupport::runOakhollow(args, options);
    }

    std::string postgres() {
        std::string error;
        std::string conn = testsupport::freshPostgresDatabase("pw", &error);
        if (conn.empty()) ADD_FAILURE() << "no PostgreSQL server: " << error;
        return conn;
    }

    // Links typescript, the Workers types and the given packages (name ->
    // npm spec) into the project's node_modules from the test cache.
    bool linkCheckPackages(std::map<std::string, std::string> packages, std::string* error) {
        packages["typescript"] = "typescript@5";
        packages["@cloudflare/workers-types"] = "@cloudflare/workers-types@4";
        util::mkdirAll(project.path() + "/node_modules/@cloudflare", 0755);
        for (const auto& [name, spec] : packages) {
            std::string folder =
                "types-check-" + std::string(name == "@cloudflare/workers-types" ? "workers-types" : name);
            std::string dir = testsupport::npmFixture(folder, spec, "node_modules/" + name + "/package.json", error);
            if (dir.empty()) return false;
            std::string link = project.path() + "/node_modules/" + name;
            if (::symlink((dir + "/node_modules/" + name).c_str(), link.c_str()) != 0) {
                *error = "cannot link " + link;
                return false;
            }
        }
        return true;
    }

    // tsc --strict over file, with the Workers types.
    std::vector<std::string> tscCheck(const std::string& file) {
        return {"node",
                project.path() + "/node_modules/typescript/bin/tsc",
                "--noEmit",
                "--strict",
                "--lib",
                "es2022",
                "--target",
                "es2022",
                "--module",
                "esnext",
                "--moduleResolution",
                "bundler",
                "--types",
                "@cloudflare/workers-types",
                file};
    }

    void declarePostgres() {
        project.write("oakhollow.toml",
                      "name = \"shop\"\n\n[[postgres_databases]]\nbinding = \"PG\"\n"
                      "connection_string = \"$PG_URL\"\n");
    }
};

TEST_F(TypesE2ETest, AnUnreadableDatabaseLeavesTheFileUntouched) {
    declarePostgres();
    project.write("shared/types.ts", "// earlier\n");
    std::string closed = "postgres://u:secret-pw@127.0.0.1:" + std::to_string(testsupport::freePort()) + "/x";
    auto r = run({"generate", "types"}, {{"PG_URL", closed}});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err.rfind("Error: cannot read Postgres PG: failed to list Postgres tables: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find("secret-pw"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("✨"), std::string::npos) << r.out;
    EXPECT_EQ(project.read("shared/types.ts"), "// earlier\n");
}

TEST_F(TypesE2ETest, WritesOnlyChangesAndChecksForCI) {
    std::string conn = postgres();
    if (conn.empty()) return;
    testsupport::pgQuery(conn, "CREATE TABLE users (id SERIAL PRIMARY KEY, email TEXT NOT NULL);");
    declarePostgres();

    auto missing = run({"generate", "types", "--check"}, {{"PG_URL", conn}});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.err, "Error: shared/types.ts does not exist; run 'oakhollow generate types'\n");
    EXPECT_FALSE(project.exists("shared/types.ts"));

    auto first = run({"generate", "types"}, {{"PG_URL", conn}});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    EXPECT_NE(first.out.find("✨ Generated IntelliSense types (1 tables) → shared/types.ts\n"), std::string::npos);
    std::string written = project.read("shared/types.ts");
    EXPECT_NE(written.find("export interface PgUsers {\n  id: number;\n  email: string;\n}\n"), std::string::npos)
        << written;
    EXPECT_NE(written.find("export interface PgUsersInsert {\n  id?: number;\n  email: string;\n}\n"),
              std::string::npos);
    EXPECT_NE(written.find("export interface Env {\n  PG: Hyperdrive;\n}\n"), std::string::npos) << written;

    struct stat before {};
    ASSERT_EQ(::stat((project.path() + "/shared/types.ts").c_str(), &before), 0);
    auto again = run({"generate", "types"}, {{"PG_URL", conn}});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_NE(again.out.find("✨ IntelliSense types are up to date (1 tables) → shared/types.ts\n"), std::string::npos)
        << again.out;
    struct stat after {};
    ASSERT_EQ(::stat((project.path() + "/shared/types.ts").c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

    auto current = run({"generate", "types", "--check"}, {{"PG_URL", conn}});
    EXPECT_EQ(current.exitCode, 0) << current.err;
    EXPECT_NE(current.out.find("✅ shared/types.ts is up to date (1 tables)\n"), std::string::npos) << current.out;

    testsupport::pgQuery(conn, "ALTER TABLE users ADD COLUMN born DATE;");
    auto stale = run({"generate", "types", "--check"}, {{"PG_URL", conn}});
    EXPECT_EQ(stale.exitCode, 1);
    EXPECT_EQ(stale.err,
              "Error: shared/types.ts is out of date (2 lines added, 0 removed); run 'oakhollow generate types'\n");
    EXPECT_EQ(project.read("shared/types.ts"), written);
}

// The rows node-postgres really returns, assigned to the generated types and
// checked by tsc --strict; the same rows fail against what the types used to
// say.
TEST_F(TypesE2ETest, PostgresRowsFromTheDriverFitTheGeneratedTypes) {
    if (testsupport::node22Bin().empty()) GTEST_SKIP() << "OAKHOLLOW_NODE22_BIN is not set";
    std::string conn = postgres();
    if (conn.empty()) return;
    std::string error;
    if (!linkCheckPackages({{"pg", "pg@8"}}, &error)) GTEST_SKIP() << error;
    testsupport::pgQuery(conn, R"(
        CREATE TYPE order_status AS ENUM ('paid', 'shipped');
        CREATE TABLE orders (id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY, total NUMERIC(12,2) NOT NULL,
                             ratio REAL, created TIMESTAMPTZ NOT NULL DEFAULT now(), born DATE, spot POINT,
                             span INTERVAL, status order_status NOT NULL, tags TEXT[], doc JSONB, raw BYTEA,
                             flag BOOLEAN NOT NULL DEFAULT false);
        INSERT INTO orders (total, ratio, born, spot, span, status, tags, doc, raw, flag)
        VALUES (12.50, 0.5, '2026-12-14', '(1,2)', '1 day 02:03:04', 'paid', '{a,b}', '{"k": [1, null]}',
                '\xdeadbeef', true);
        INSERT INTO orders (total, status) VALUES (0, 'shipped');
    )");
    declarePostgres();
    auto generated = run({"generate", "types"}, {{"PG_URL", conn}});
    ASSERT_EQ(generated.exitCode, 0) << generated.out << generated.err;

    // node resolves pg from where the script lives: beside the project's node_modules.
    auto script = util::readFile(testsupport::sourceDir() + "/tests/support/fixtures/types/pg_rows.mjs");
    ASSERT_TRUE(script);
    project.write("pg_rows.mjs", *script);
    RunOptions node;
    node.dir = project.path();
    node.env = {{"PATH", testsupport::pathWithNode22()}};
    auto rows = testsupport::runProgram({"node", project.path() + "/pg_rows.mjs", conn, "orders=PgOrders"}, node);
    ASSERT_EQ(rows.exitCode, 0) << rows.err;
    project.write("rows.ts", rows.out);

    const std::vector<std::string> tsc = tscCheck("rows.ts");
    auto checked = testsupport::runProgram(tsc, node);
    EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err << "\n" << rows.out;

    auto legacy = util::readFile(testsupport::sourceDir() + "/tests/support/fixtures/types/legacy_orders.ts");
    ASSERT_TRUE(legacy);
    project.write("shared/types.ts", *legacy);
    auto old = testsupport::runProgram(tsc, node);
    EXPECT_NE(old.exitCode, 0) << old.out;
    EXPECT_NE(old.out.find("error TS2322"), std::string::npos) << old.out;
}

// The rows the D1 binding really returns (wrangler's getPlatformProxy over
// the local state that `generate types` read), checked the same way.
TEST_F(TypesE2ETest, D1RowsFromTheBindingFitTheGeneratedTypes) {
    if (testsupport::node22Bin().empty()) GTEST_SKIP() << "OAKHOLLOW_NODE22_BIN is not set";
    std::string error;
    const std::string wrangler = testsupport::wranglerNodeModules(&error);
    if (wrangler.empty()) GTEST_SKIP() << error;
    if (!linkCheckPackages({}, &error)) GTEST_SKIP() << error;
    util::mkdirAll(project.path() + "/node_modules/.bin", 0755);
    ASSERT_EQ(::symlink((wrangler + "/wrangler").c_str(), (project.path() + "/node_modules/wrangler").c_str()), 0);
    ASSERT_EQ(
        ::symlink((wrangler + "/.bin/wrangler").c_str(), (project.path() + "/node_modules/.bin/wrangler").c_str()), 0);
    project.write("oakhollow.toml",
                  "name = \"shop\"\ncompatibility_date = \"2024-12-30\"\n\n[[d1_databases]]\nbinding = \"DB\"\n"
                  "database_name = \"shop-db\"\ndatabase_id = \"local-shop\"\n");
    const std::map<std::string, std::string> withNode = {
        {"PATH", testsupport::pathWithNode22()}, {"XDG_CONFIG_HOME", home.path()}, {"WRANGLER_SEND_METRICS", "false"}};
    // The first run writes wrangler.toml, which wrangler's own commands need.
    auto empty = run({"generate", "types"}, withNode);
    ASSERT_EQ(empty.exitCode, 0) << empty.out << empty.err;
    RunOptions node;
    node.dir = project.path();
    node.env = withNode;
    auto created = testsupport::runProgram(
        {"npx", "wrangler", "d1", "execute", "shop-db", "--local", "--command",
         "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL, price DECIMAL(10,2), "
         "active BOOLEAN NOT NULL DEFAULT 1, data BLOB, created DATETIME DEFAULT CURRENT_TIMESTAMP, big INTEGER, "
         "total REAL GENERATED ALWAYS AS (price * 2) VIRTUAL); "
         "INSERT INTO items (name, price, active, data, big) VALUES ('a', 12.5, 1, x'deadbeef', 42); "
         "INSERT INTO items (name) VALUES ('b');"},
        node);
    ASSERT_EQ(created.exitCode, 0) << created.out << created.err;
    auto generated = run({"generate", "types"}, withNode);
    ASSERT_EQ(generated.exitCode, 0) << generated.out << generated.err;

    auto script = util::readFile(testsupport::sourceDir() + "/tests/support/fixtures/types/d1_rows.mjs");
    ASSERT_TRUE(script);
    project.write("d1_rows.mjs", *script);
    auto rows = testsupport::runProgram({"node", project.path() + "/d1_rows.mjs", "DB", "items=DbItems"}, node);
    ASSERT_EQ(rows.exitCode, 0) << rows.err;
    EXPECT_NE(rows.out.find("\"data\": [222, 173, 190, 239]"), std::string::npos) << rows.out;
    project.write("rows.ts", rows.out);
    auto checked = testsupport::runProgram(tscCheck("rows.ts"), node);
    EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err << "\n" << rows.out;

    auto legacy = util::readFile(testsupport::sourceDir() + "/tests/support/fixtures/types/legacy_items.ts");
    ASSERT_TRUE(legacy);
    project.write("shared/types.ts", *legacy);
    auto old = testsupport::runProgram(tscCheck("rows.ts"), node);
    EXPECT_NE(old.exitCode, 0) << old.out;
    EXPECT_NE(old.out.find("error TS2322"), std::string::npos) << old.out;
}

}  // namespace
