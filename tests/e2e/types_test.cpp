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
    EXPECT_NE(written.find("export interface PgUsersInsert {\n  id?: number | bigint;\n  email: string;\n}\n"),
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
              "Error: shared/types.ts is out of date (3 lines added, 0 removed); run 'oakhollow generate types'\n");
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
        INSERT INTO orders (total, status, created, born) VALUES (1, 'paid', 'infinity', '-infinity');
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

// Inserts typed by the generated insert types, sent through node-postgres:
// what the types accept the server takes, and what they refuse (each under
// @ts-expect-error, so tsc fails if a type let it through) the driver sends
// as text the server refuses.
TEST_F(TypesE2ETest, PostgresInsertsTheDriverSendsFitTheInsertTypes) {
    if (testsupport::node22Bin().empty()) GTEST_SKIP() << "OAKHOLLOW_NODE22_BIN is not set";
    std::string conn = postgres();
    if (conn.empty()) return;
    std::string error;
    if (!linkCheckPackages({{"pg", "pg@8"}}, &error)) GTEST_SKIP() << error;
    testsupport::pgQuery(conn, R"(
        CREATE TABLE ins (id SERIAL PRIMARY KEY, big BIGINT NOT NULL, price NUMERIC(12,2) NOT NULL,
                          tstz TIMESTAMPTZ NOT NULL, iv INTERVAL NOT NULL, day DATE, doc JSONB, raw BYTEA,
                          tags TEXT[], spot POINT, n INT);
    )");
    declarePostgres();
    auto generated = run({"generate", "types"}, {{"PG_URL", conn}});
    ASSERT_EQ(generated.exitCode, 0) << generated.out << generated.err;

    project.write("inserts.ts", R"TS(import type { PgIns, PgInsInsert } from "./shared/types";
declare const read: PgIns;
export const accepted: PgInsInsert[] = [
  { big: 5, price: 12.34, tstz: "2024-01-02T03:04:05Z", iv: "1 day" },
  { big: 9007199254740993n, price: "99999999.99", tstz: new Date(0), iv: "P1DT2H", day: "2024-01-02",
    doc: { a: [1, null] }, raw: new Uint8Array([1, 2]), tags: ["a", "b"], spot: "(1,2)", n: 3 },
  { big: "42", price: 7n, tstz: new Date(), iv: "01:02:03", day: new Date(), doc: "[1, 2]", raw: "\\xdead",
    tags: "{c,d}", n: null, spot: null },
];
export const refused = [
  // @ts-expect-error: a point object goes as JSON text
  { big: 1, price: 1, tstz: "2024-01-01", iv: "1 day", spot: { x: 1, y: 2 } } satisfies PgInsInsert,
  // @ts-expect-error: an array goes as a Postgres array literal, no JSON
  { big: 1, price: 1, tstz: "2024-01-01", iv: "1 day", doc: [1, 2] } satisfies PgInsInsert,
  // @ts-expect-error: a number is no timestamp
  { big: 1, price: 1, tstz: 1700000000, iv: "1 day" } satisfies PgInsInsert,
  // @ts-expect-error: text that is no integer
  { big: 1, price: 1, tstz: "2024-01-01", iv: "1 day", n: "many" } satisfies PgInsInsert,
];
// A row read back can be written back, but for what the driver would send
// wrongly: a JSON array, a point object, and a time read as the number
// Infinity ('infinity'), which goes back as its text.
export const again: PgInsInsert = {
  ...read, id: undefined, doc: JSON.stringify(read.doc), spot: null,
  tstz: typeof read.tstz === "number" ? String(read.tstz) : read.tstz,
  day: typeof read.day === "number" ? String(read.day) : read.day,
};
)TS");
    RunOptions node;
    node.dir = project.path();
    node.env = {{"PATH", testsupport::pathWithNode22()}};
    auto checked = testsupport::runProgram(tscCheck("inserts.ts"), node);
    EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err << "\n" << project.read("shared/types.ts");

    auto script = util::readFile(testsupport::sourceDir() + "/tests/support/fixtures/types/pg_inserts.mjs");
    ASSERT_TRUE(script);
    project.write("pg_inserts.mjs", *script);
    // The module's values only: `read` is a declaration, erased with the types.
    std::string values = project.read("inserts.ts");
    values = values.substr(0, values.find("// A row read back"));
    project.write("insert_values.ts", values);
    auto sent = testsupport::runProgram(
        {"node", project.path() + "/pg_inserts.mjs", conn, "ins", project.path() + "/insert_values.ts"}, node);
    EXPECT_EQ(sent.exitCode, 0) << sent.out << sent.err;
    EXPECT_EQ(testsupport::pgQuery(conn, "SELECT count(*) FROM ins"), (std::vector<std::vector<std::string>>{{"3"}}));
}

// The Env of a worker with one binding of every kind, against what the real
// `wrangler types` writes for the same generated wrangler.toml: the same
// members with the same types (the Durable Object's class comes from the
// worker's source instead of the bundle). The file then compiles with the
// Workers types alone, used the way a worker uses its bindings.
TEST_F(TypesE2ETest, EnvMatchesWranglerTypesForEveryBinding) {
    if (testsupport::node22Bin().empty()) GTEST_SKIP() << "OAKHOLLOW_NODE22_BIN is not set";
    std::string conn = postgres();
    if (conn.empty()) return;
    std::string error;
    const std::string wrangler = testsupport::wranglerNodeModules(&error);
    if (wrangler.empty()) GTEST_SKIP() << error;
    if (!linkCheckPackages({}, &error)) GTEST_SKIP() << error;
    util::mkdirAll(project.path() + "/node_modules/.bin", 0755);
    ASSERT_EQ(::symlink((wrangler + "/wrangler").c_str(), (project.path() + "/node_modules/wrangler").c_str()), 0);
    ASSERT_EQ(
        ::symlink((wrangler + "/.bin/wrangler").c_str(), (project.path() + "/node_modules/.bin/wrangler").c_str()), 0);
    project.write("oakhollow.toml", R"(name = "shop"
main = "src/index.ts"
compatibility_date = "2024-12-30"

[[d1_databases]]
binding = "DB"
database_name = "shop-db"
database_id = "local-shop"

[[postgres_databases]]
binding = "PG"
connection_string = "$PG_URL"

[[postgres_databases]]
binding = "PG2"
connection_string = "$PG_URL"

[[kv_namespaces]]
binding = "CACHE"
id = "local-kv"

[[r2_buckets]]
binding = "BUCKET"
bucket_name = "shop-bucket"

[[queues.producers]]
binding = "QUEUE"
queue = "local-queue"

[[durable_objects.bindings]]
name = "COUNTER"
class_name = "Counter"

[[services]]
name = "auth-hook"
main = "functions/auth-hook.ts"

[ai]
binding = "AI"

[[analytics_engine_datasets]]
binding = "EVENTS"
dataset = "events"

[[vectorize]]
binding = "VEC"
index_name = "idx"

[browser]
binding = "BROWSER"

[[send_email]]
name = "MAIL"

[assets]
directory = "public"
binding = "ASSETS"

[vars]
API_URL = "https://example.com"
LIMIT = 5
)");
    project.write(".dev.vars", "SECRET_KEY=abc\n");
    project.write("public/index.html", "hi\n");
    project.write("src/index.ts", R"(import { DurableObject } from "cloudflare:workers";
export class Counter extends DurableObject {}
export default {
  async fetch(_req: Request, env: import("../shared/types").Env): Promise<Response> {
    await env.CACHE.get("k");
    await env.BUCKET.head("k");
    await env.DB.prepare("SELECT 1").all();
    await env.QUEUE.send({ n: 1 });
    env.EVENTS.writeDataPoint({ blobs: ["x"] });
    env.COUNTER.get(env.COUNTER.idFromName("a"));
    const url: string = env.PG.connectionString + env.PG2.connectionString + env.SECRET_KEY;
    const limit: 5 = env.LIMIT;
    await env.ASSETS.fetch("https://x/");
    await env.AUTH_HOOK.fetch("https://x/");
    return new Response(url + limit + env.API_URL);
  },
};
)");
    // The service gets the shared bindings only: the Durable Object stays
    // the main worker's.
    project.write("functions/auth-hook.ts", R"(export default { fetch: () => new Response("ok") };
)");
    const std::map<std::string, std::string> withNode = {{"PATH", testsupport::pathWithNode22()},
                                                         {"XDG_CONFIG_HOME", home.path()},
                                                         {"WRANGLER_SEND_METRICS", "false"},
                                                         {"PG_URL", conn}};
    auto generated = run({"generate", "types"}, withNode);
    ASSERT_EQ(generated.exitCode, 0) << generated.out << generated.err;
    const std::string ours = project.read("shared/types.ts");

    RunOptions node;
    node.dir = project.path();
    node.env = withNode;
    auto theirs = testsupport::runProgram(
        {"npx", "wrangler", "types", "wrangler-env.d.ts", "-c", "wrangler.toml", "--include-runtime=false"}, node);
    ASSERT_EQ(theirs.exitCode, 0) << theirs.out << theirs.err;

    // "  NAME: TYPE;" lines of one interface body, by name.
    auto members = [](const std::string& text, const std::string& opening) {
        std::map<std::string, std::string> out;
        std::size_t at = text.find(opening);
        if (at == std::string::npos) return out;
        std::size_t end = text.find("\n}", at);
        std::string body = text.substr(at + opening.size(), end - at - opening.size());
        std::size_t from = 0;
        while (from < body.size()) {
            std::size_t nl = body.find('\n', from);
            std::string line = body.substr(from, nl == std::string::npos ? std::string::npos : nl - from);
            from = nl == std::string::npos ? body.size() : nl + 1;
            std::size_t start = line.find_first_not_of(" \t");
            std::size_t colon = line.find(": ");
            if (start == std::string::npos || colon == std::string::npos || line.back() != ';') continue;
            out[line.substr(start, colon - start)] = line.substr(colon + 2, line.size() - colon - 3);
        }
        return out;
    };
    auto wranglerEnv = members(project.read("wrangler-env.d.ts"), "interface __BaseEnv_Env {");
    auto ourEnv = members(ours, "export interface Env {");
    ASSERT_EQ(wranglerEnv.size(), 17u) << project.read("wrangler-env.d.ts");
    ASSERT_TRUE(wranglerEnv.count("COUNTER"));
    EXPECT_EQ(wranglerEnv["COUNTER"].rfind("DurableObjectNamespace", 0), 0u) << wranglerEnv["COUNTER"];
    EXPECT_EQ(ourEnv["COUNTER"], "DurableObjectNamespace<import(\"../src/index\").Counter>");
    wranglerEnv.erase("COUNTER");
    ourEnv.erase("COUNTER");
    EXPECT_EQ(ourEnv, wranglerEnv) << ours << "\n" << project.read("wrangler-env.d.ts");

    project.write("tsconfig.json", R"({ "compilerOptions": { "strict": true, "noEmit": true, "target": "es2022",
  "lib": ["es2022"], "module": "esnext", "moduleResolution": "bundler", "types": [] },
  "files": ["shared/types.ts", "src/index.ts"] })");
    auto checked = testsupport::runProgram(
        {"node", project.path() + "/node_modules/typescript/bin/tsc", "-p", project.path() + "/tsconfig.json"}, node);
    EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err << "\n" << ours;

    // A changed oakhollow.toml is what wrangler reads next, and wrangler's
    // own words say what is wrong with it.
    std::string toml = project.read("oakhollow.toml");
    toml.replace(toml.find("shop-bucket"), 11, "B");
    project.write("oakhollow.toml", toml);
    auto refused = run({"generate", "types"}, withNode);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("Error: cannot read D1 DB (shop-db): failed to list D1 tables: exit status 1: "
                               "\u2718 [ERROR] Processing wrangler.toml configuration: - "
                               "r2_buckets[0].bucket_name=\"B\" is invalid."),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(project.read("shared/types.ts"), ours);
}

}  // namespace
