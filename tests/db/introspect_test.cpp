// Schema introspection: the type maps, the D1 reader against scripted
// wrangler answers (one batched query, the per-table fallback and its
// errors), and the Postgres reader against a real server.
#include "db/introspect.hpp"

#include <map>

#include <gtest/gtest.h>

#include "support/e2e.hpp"
#include "support/postgres_db.hpp"

namespace {

using db::ColumnSchema;
using db::TableSchema;

// What the D1 binding returns for each declared type (measured through
// wrangler's platform proxy: BOOLEAN 1/0, BLOB an array of byte values,
// DATETIME text, DECIMAL a number).
TEST(MapTypes, SQLiteDeclaredTypes) {
    // bind() takes numbers, strings, booleans (1/0) and bytes; a read gives
    // a BLOB back as an array of numbers, which bind() refuses.
    constexpr const char* kAny = "number | string | boolean | ArrayBuffer | ArrayBufferView";
    struct Case {
        const char* declared;
        const char* ts;
        const char* insert;
    } cases[] = {
        {"INTEGER", "number", "number | boolean"},
        {"bigint", "number", "number | boolean"},
        {"POINT", "number", "number | boolean"},  // contains INT: SQLite gives it integer affinity
        {"VARCHAR(255)", "string", "string"},
        {"text", "string", "string"},
        {"CLOB", "string", "string"},
        {"uuid", "string", "string"},
        {"REAL", "number", "number"},
        {"double precision", "number", "number"},
        {"FLOAT", "number", "number"},
        {"BLOB", "number[]", "ArrayBuffer | ArrayBufferView"},
        {"BOOLEAN", "number", "boolean | number"},
        // NUMERIC affinity: a Unix time stored as an integer comes back a number.
        {"DATETIME", "string | number", "string | number"},
        {"DATE", "string | number", "string | number"},
        {"TIMESTAMP", "string | number", "string | number"},
        {"NUMERIC", "number", "number | string"},
        {"DECIMAL(10,2)", "number", "number | string"},
        {"", "number | string | number[]", kAny},
        {"ANY", "number | string | number[]", kAny},
        {"JSON", "number | string", "number | string"},
        {"CHARINT", "number", "number | boolean"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(db::mapSQLiteType(c.declared), c.ts) << c.declared;
        EXPECT_EQ(db::sqliteInsertType(c.declared), c.insert) << c.declared;
    }
}

// What node-postgres sends that the server takes, per column type: the
// numbers and strings the server converts, the row type's own values, and
// nothing it turns into text the server refuses (an object for a point, an
// array for json).
TEST(MapTypes, PostgresInsertTypes) {
    const std::string interval =
        "{ years?: number; months?: number; days?: number; hours?: number; minutes?: number; seconds?: number; "
        "milliseconds?: number; toPostgres(): string }";
    struct Case {
        uint32_t oid;
        int depth;
        std::string insert;
    } cases[] = {
        {16, 0, "boolean"},
        {17, 0, "Uint8Array | string"},
        {20, 0, "number | bigint | string"},    // bigint
        {1700, 0, "number | bigint | string"},  // numeric
        {790, 0, "number | bigint | string"},   // money
        {23, 0, "number | bigint"},
        {701, 0, "number"},
        {1082, 0, "Date | string"},
        {1114, 0, "Date | string"},
        {1184, 0, "Date | string"},
        {1186, 0, "string | " + interval},
        {600, 0, "string"},  // point: an object would go as JSON
        {114, 0, "string | number | boolean | { [key: string]: JsonValue }"},
        {3802, 0, "string | number | boolean | { [key: string]: JsonValue }"},
        {2950, 0, "string"},  // uuid
        {1009, 1, "string | string[]"},
        {1007, 2, "string | (number | bigint)[][]"},
        {1185, 1, "string | (Date | string)[]"},
        {3905, 1, "string"},  // int4range[]: text only
    };
    for (const auto& c : cases) {
        db::PostgresColumnType t;
        t.wireOid = c.oid;
        t.arrayDepth = c.depth;
        EXPECT_EQ(db::postgresInsertType(t), c.insert) << c.oid;
    }
    db::PostgresColumnType status;
    status.wireOid = 16400;
    status.isEnum = true;
    status.enumLabels = {"paid", "shipped"};
    EXPECT_EQ(db::postgresInsertType(status), "\"paid\" | \"shipped\"");
}

// What node-postgres returns with its default parsers, by the type the
// server reports.
TEST(MapTypes, PostgresWireTypes) {
    struct Case {
        uint32_t oid;
        int depth;
        const char* ts;
    } cases[] = {
        {16, 0, "boolean"},
        {17, 0, "Uint8Array"},
        {20, 0, "string"},  // bigint
        {21, 0, "number"},
        {23, 0, "number"},
        {700, 0, "number"},
        {701, 0, "number"},
        {1700, 0, "string"},         // numeric
        {790, 0, "string"},          // money
        {1082, 0, "Date | number"},  // 'infinity' comes back as Infinity
        {1114, 0, "Date | number"},
        {1184, 0, "Date | number"},
        {1083, 0, "string"},  // time
        {1186, 0,
         "{ years?: number; months?: number; days?: number; hours?: number; minutes?: number; seconds?: number; "
         "milliseconds?: number; toPostgres(): string }"},
        {600, 0, "{ x: number; y: number }"},
        {3904, 0, "string"},  // int4range
        {114, 0, "JsonValue"},
        {3802, 0, "JsonValue"},
        {2950, 0, "string"},  // uuid
        {1009, 1, "string[]"},
        {1007, 2, "number[][]"},
        {1007, 0, "number[]"},  // an array column that states no dimensions
        {1016, 1, "string[]"},
        {1231, 1, "number[]"},
        {1185, 1, "(Date | number)[]"},
        {1017, 1, "{ x: number; y: number }[]"},
        {3904 + 1, 1, "string"},  // int4range[]: not parsed
    };
    for (const auto& c : cases) {
        db::PostgresColumnType t;
        t.wireOid = c.oid;
        t.arrayDepth = c.depth;
        EXPECT_EQ(db::mapPostgresType(t), c.ts) << c.oid;
    }
    db::PostgresColumnType status;
    status.wireOid = 16400;
    status.isEnum = true;
    status.enumLabels = {"paid", "shipped", "say \"hi\""};
    EXPECT_EQ(db::mapPostgresType(status), R"("paid" | "shipped" | "say \"hi\"")");
}

// A scripted wrangler: answers each query in turn and records what it was asked.
struct ScriptedWrangler {
    struct Answer {
        int exitCode;
        std::string out;
        std::string err = "";
    };
    std::vector<Answer> answers;
    std::vector<std::string> asked;

    db::D1Query query() {
        return [this](const std::string& sql) -> util::Result<util::ProcessResult> {
            asked.push_back(sql);
            if (asked.size() > answers.size()) return util::fail("unexpected query: " + sql);
            util::ProcessResult r;
            r.exitCode = answers[asked.size() - 1].exitCode;
            r.out = answers[asked.size() - 1].out;
            r.err = answers[asked.size() - 1].err;
            return r;
        };
    }
};

std::string ok(const std::string& rows) {
    return R"([{"results":[)" + rows + R"(],"success":true,"meta":{"duration":0}}])";
}

bool sameColumns(const std::vector<ColumnSchema>& a, const std::vector<ColumnSchema>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].Name != b[i].Name || a[i].Type != b[i].Type || a[i].IsNullable != b[i].IsNullable ||
            a[i].IsPrimary != b[i].IsPrimary || a[i].HasDefault != b[i].HasDefault ||
            a[i].IsGenerated != b[i].IsGenerated) {
            ADD_FAILURE() << "column " << i << ": " << a[i].Name << " " << a[i].Type << " nullable " << a[i].IsNullable
                          << " primary " << a[i].IsPrimary << " default " << a[i].HasDefault << " generated "
                          << a[i].IsGenerated;
            return false;
        }
    }
    return true;
}

TEST(IntrospectD1, OneQueryReadsEveryTableWithTheColumnRules) {
    ScriptedWrangler wrangler;
    wrangler.answers = {
        {0,
         ok(R"J({"tbl":"users","kind":"table","wr":0,"cid":0,"name":"id","type":"INTEGER","notnull":0,"dflt":0,"pk":1,"hidden":0},
        {"tbl":"users","kind":"table","wr":0,"cid":1,"name":"email","type":"VARCHAR(255)","notnull":1,"dflt":0,"pk":0,"hidden":0},
        {"tbl":"users","kind":"table","wr":0,"cid":2,"name":"admin","type":"BOOLEAN","notnull":1,"dflt":1,"pk":0,"hidden":0},
        {"tbl":"users","kind":"table","wr":0,"cid":3,"name":"lower","type":"TEXT","notnull":0,"dflt":0,"pk":0,"hidden":3},
        {"tbl":"pairs","kind":"table","wr":0,"cid":0,"name":"a","type":"","notnull":0,"dflt":0,"pk":1,"hidden":0},
        {"tbl":"pairs","kind":"table","wr":0,"cid":1,"name":"b","type":"TEXT","notnull":1,"dflt":0,"pk":2,"hidden":0},
        {"tbl":"pairs","kind":"table","wr":0,"cid":2,"name":"c","type":"BLOB","pk":0},
        {"tbl":"kv","kind":"table","wr":1,"cid":0,"name":"k","type":"INTEGER","notnull":0,"dflt":0,"pk":1,"hidden":0},
        {"tbl":"docs","kind":"table","wr":0,"cid":0,"name":"body","type":"","notnull":0,"dflt":0,"pk":0,"hidden":0},
        {"tbl":"docs","kind":"table","wr":0,"cid":1,"name":"docs","type":"","notnull":0,"dflt":0,"pk":0,"hidden":1},
        {"tbl":"admins","kind":"view","wr":0,"cid":0,"name":"id","type":"INTEGER","notnull":0,"dflt":0,"pk":0,"hidden":0},
        {"tbl":"","cid":0,"name":"x","type":"TEXT","notnull":0,"pk":0},
        {"tbl":"empty","kind":"table","wr":0,"cid":null,"name":null,"type":null,"notnull":null,"pk":null})J")}};

    auto tables = db::introspectD1(wrangler.query(), "DB");
    ASSERT_TRUE(tables) << tables.error().message();
    ASSERT_EQ(wrangler.asked.size(), 1u);
    // Internal and bookkeeping tables are left out by the query itself: local
    // D1 refuses any statement that touches a _cf_ table.
    EXPECT_NE(wrangler.asked[0].find("pragma_table_xinfo(m.name)"), std::string::npos);
    EXPECT_NE(wrangler.asked[0].find("m.type IN ('table', 'view') AND m.name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
                                     "AND m.name NOT LIKE '\\_cf\\_%' ESCAPE '\\' AND m.name NOT IN "
                                     "('d1_migrations', '_oakhollow_migrations', '_oakhollow_d1_checksums')"),
              std::string::npos)
        << wrangler.asked[0];

    ASSERT_EQ(tables->size(), 6u);
    const auto& users = (*tables)[0];
    EXPECT_EQ(users.Name, "users");
    EXPECT_EQ(users.SourceBinding, "DB");
    EXPECT_EQ(users.Kind, db::RelationKind::Table);
    // The rowid alias is never NULL and is assigned when left out; a
    // generated column is listed but cannot be inserted.
    EXPECT_TRUE(sameColumns(users.Columns, {{"id", "number", false, true, true, false},
                                            {"email", "string", false, false, false, false},
                                            {"admin", "number", false, false, true, false},
                                            {"lower", "string", true, false, false, true}}));
    EXPECT_EQ((*tables)[1].Name, "pairs");
    // Only the first key column counts as primary; a rowid table's key
    // columns may hold NULL; a missing notnull means nullable.
    EXPECT_TRUE(sameColumns((*tables)[1].Columns, {{"a", "number | string | number[]", true, true},
                                                   {"b", "string", false, false},
                                                   {"c", "number[]", true, false}}));
    // In a WITHOUT ROWID table the key is never NULL, and not assigned.
    EXPECT_TRUE(sameColumns((*tables)[2].Columns, {{"k", "number", false, true}}));
    // A virtual table's hidden columns never come back from SELECT *.
    EXPECT_TRUE(sameColumns((*tables)[3].Columns, {{"body", "number | string | number[]", true, false}}));
    EXPECT_EQ((*tables)[4].Name, "admins");
    EXPECT_EQ((*tables)[4].Kind, db::RelationKind::View);
    EXPECT_TRUE(sameColumns((*tables)[4].Columns, {{"id", "number", true, false}}));
    EXPECT_EQ((*tables)[5].Name, "empty");
    EXPECT_TRUE((*tables)[5].Columns.empty());
}

TEST(IntrospectD1, FallsBackToOneQueryPerTableWhenTheBatchFails) {
    ScriptedWrangler wrangler;
    wrangler.answers = {
        {1, R"({"error":{"text":"no such function"}})"},
        {0,
         ok(R"J({"name":"users","kind":"table","wr":0},{"name":"we'ird)","kind":"view"},{"name":""},{"name":42},{"name":"broken"})J")},
        {0, ok(R"({"name":"id","type":"INT","notnull":1,"dflt":0,"pk":1,"hidden":0})")},
        {0, ok(R"({"name":"a","type":"","notnull":0,"dflt":0,"pk":0,"hidden":0})")},
        {1, "[]"},
    };
    auto tables = db::introspectD1(wrangler.query(), "DB");
    ASSERT_TRUE(tables) << tables.error().message();
    ASSERT_EQ(wrangler.asked.size(), 5u);
    EXPECT_NE(wrangler.asked[1].find("FROM sqlite_master m WHERE m.type IN ('table', 'view')"), std::string::npos);
    const std::string columns = "SELECT name, type, \"notnull\", dflt_value IS NOT NULL AS dflt, pk, hidden FROM ";
    EXPECT_EQ(wrangler.asked[2], columns + "pragma_table_xinfo('users')");
    // The name stays one SQL string, whatever it holds.
    EXPECT_EQ(wrangler.asked[3], columns + "pragma_table_xinfo('we''ird)')");
    EXPECT_EQ(wrangler.asked[4], columns + "pragma_table_xinfo('broken')");
    ASSERT_EQ(tables->size(), 2u);
    EXPECT_TRUE(sameColumns((*tables)[0].Columns, {{"id", "number", false, true}}));
    EXPECT_EQ((*tables)[1].Name, "we'ird)");
    EXPECT_EQ((*tables)[1].Kind, db::RelationKind::View);
    EXPECT_TRUE(sameColumns((*tables)[1].Columns, {{"a", "number | string | number[]", true, false}}));
}

TEST(IntrospectD1, TableListFailures) {
    struct Case {
        const char* label;
        ScriptedWrangler::Answer list;
        std::string message;
    } cases[] = {
        {"wrangler fails",
         {1, R"({"error":{"text":"Couldn't find a D1 DB"}})"},
         "failed to list D1 tables: exit status 1 (output: {\"error\":{\"text\":\"Couldn't find a D1 DB\"}})"},
        {"wrangler refuses the configuration",
         {1, "",
          "\x1b[33m\u25b2 [WARNING]\x1b[0m Processing wrangler.toml configuration:\n\n    - a warning\n\n"
          "\x1b[31m\u2718 \x1b[41;31m[\x1b[41;97mERROR\x1b[41;31m]\x1b[0m Processing wrangler.toml configuration:\n\n"
          "    - r2_buckets[0].bucket_name=\"B\" is invalid.\n\n\n"
          "\U0001FAB5  Logs were written to \"/root/.config/.wrangler/logs/x.log\"\n"},
         "failed to list D1 tables: exit status 1: \u2718 [ERROR] Processing wrangler.toml configuration: - "
         "r2_buckets[0].bucket_name=\"B\" is invalid."},
        {"not JSON",
         {0, "warning: something"},
         "failed to parse D1 tables JSON: parse error at line 1, column 1: syntax error while parsing value - invalid "
         "literal; last read: 'w' (output: warning: something)"},
        {"not an array",
         {0, R"({"results":[]})"},
         "failed to parse D1 tables JSON: json: cannot unmarshal object into an array of results (output: "
         "{\"results\":[]})"},
        {"empty array", {0, "[]"}, "D1 introspection failed or returned no results"},
        {"unsuccessful", {0, R"([{"results":[],"success":false}])"}, "D1 introspection failed or returned no results"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ScriptedWrangler wrangler;
        wrangler.answers = {{1, ""}, c.list};
        auto tables = db::introspectD1(wrangler.query(), "DB");
        ASSERT_FALSE(tables);
        EXPECT_EQ(tables.error().message(), c.message);
    }
}

TEST(IntrospectD1, WranglerRunsInTheProjectRootOnItsGeneratedFile) {
    auto invocation = db::d1ExecuteInvocation("local-db", "/project", "SELECT 1");
    EXPECT_EQ(invocation.argv,
              (std::vector<std::string>{"npx", "-y", "wrangler@4.173.1", "d1", "execute", "local-db", "--local",
                                        "--command", "SELECT 1", "--json", "-c", "wrangler.toml"}));
    EXPECT_EQ(invocation.dir, "/project");
    EXPECT_EQ(invocation.in, util::Stream::Null);
    EXPECT_EQ(invocation.out, util::Stream::Capture);
    EXPECT_EQ(invocation.err, util::Stream::Capture);
    EXPECT_EQ(invocation.extraEnv, std::vector<std::string>{"NPX_UPDATE_NOTIFIER=false"});
}

class IntrospectPostgresTest : public ::testing::Test {
protected:
    std::string conn;
    void SetUp() override {
        std::string error;
        conn = testsupport::freshPostgresDatabase("pw", &error);
        if (conn.empty()) GTEST_SKIP() << "no PostgreSQL server: " << error;
    }
};

// One table holding every kind of column, read with the one catalog query:
// each row of the table below is one column, its declaration and what the
// generated type says the driver returns.
TEST_F(IntrospectPostgresTest, ColumnKinds) {
    struct Kind {
        const char* name;
        const char* declaration;
        const char* ts;
        bool nullable;
        bool hasDefault;
        bool generated;
    } kinds[] = {
        {"id", "BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY", "string", false, true, false},
        {"serial_no", "SERIAL", "number", false, true, false},
        {"total", "NUMERIC(12,2) NOT NULL", "string", false, false, false},
        {"ratio", "REAL", "number", true, false, false},
        {"created", "TIMESTAMPTZ NOT NULL DEFAULT now()", "Date | number", false, true, false},
        {"local_time", "TIMESTAMP", "Date | number", true, false, false},
        {"born", "DATE", "Date | number", true, false, false},
        {"at", "TIME", "string", true, false, false},
        {"spot", "POINT", "{ x: number; y: number }", true, false, false},
        {"span", "INTERVAL",
         "{ years?: number; months?: number; days?: number; hours?: number; minutes?: number; seconds?: number; "
         "milliseconds?: number; toPostgres(): string }",
         true, false, false},
        {"slots", "INT4RANGE", "string", true, false, false},
        {"status", "order_status NOT NULL", "\"paid\" | \"shipped\"", false, false, false},
        {"history", "order_status[]", "string", true, false, false},
        {"tags", "TEXT[]", "string[]", true, false, false},
        {"grid", "INT[][]", "number[][]", true, false, false},
        {"doc", "JSONB", "JsonValue", true, false, false},
        {"raw", "BYTEA", "Uint8Array", true, false, false},
        {"flag", "BOOLEAN NOT NULL DEFAULT false", "boolean", false, true, false},
        {"email", "email_address", "string", false, false, false},
        {"score", "positive_int", "number", true, true, false},
        {"guid", "UUID", "string", true, false, false},
        {"doubled", "NUMERIC GENERATED ALWAYS AS (total * 2) STORED", "string", true, false, true},
    };
    std::string columns;
    for (const auto& k : kinds) columns += std::string(columns.empty() ? "" : ", ") + k.name + " " + k.declaration;
    testsupport::pgQuery(conn,
                         "CREATE TYPE order_status AS ENUM ('paid', 'shipped');"
                         "CREATE DOMAIN email_address AS TEXT NOT NULL CHECK (VALUE LIKE '%@%');"
                         "CREATE DOMAIN positive_int AS INT DEFAULT 1 CHECK (VALUE > 0);"
                         "CREATE TABLE orders (" +
                             columns + ");");
    auto tables = db::IntrospectPostgres(conn, "PG");
    ASSERT_TRUE(tables) << tables.error().message();
    ASSERT_EQ(tables->size(), 1u);
    const auto& cols = (*tables)[0].Columns;
    ASSERT_EQ(cols.size(), std::size(kinds));
    for (std::size_t i = 0; i < cols.size(); ++i) {
        SCOPED_TRACE(kinds[i].name);
        EXPECT_EQ(cols[i].Name, kinds[i].name);
        EXPECT_EQ(cols[i].Type, kinds[i].ts);
        EXPECT_EQ(cols[i].IsNullable, kinds[i].nullable);
        EXPECT_EQ(cols[i].HasDefault, kinds[i].hasDefault);
        EXPECT_EQ(cols[i].IsGenerated, kinds[i].generated);
        EXPECT_EQ(cols[i].IsPrimary, i == 0);
    }
}

TEST_F(IntrospectPostgresTest, TablesViewsAndSchemas) {
    testsupport::pgQuery(conn, R"(
        CREATE TABLE users (id SERIAL PRIMARY KEY, email VARCHAR(200) NOT NULL, age INTEGER);
        ALTER TABLE users DROP COLUMN age;
        ALTER TABLE users ADD COLUMN age INTEGER;
        CREATE VIEW adults AS SELECT id FROM users;
        CREATE MATERIALIZED VIEW counts AS SELECT count(*) AS n FROM users;
        CREATE TABLE events (at DATE NOT NULL) PARTITION BY RANGE (at);
        CREATE TABLE events_2026 PARTITION OF events FOR VALUES FROM ('2026-01-01') TO ('2027-01-01');
        CREATE TABLE _oakhollow_migrations (version TEXT);
        CREATE SCHEMA audit;
        CREATE TABLE audit.users (id TEXT PRIMARY KEY, changed_by TEXT);
    )");
    auto tables = db::IntrospectPostgres(conn, "PG");
    ASSERT_TRUE(tables) << tables.error().message();
    std::vector<std::string> seen;
    std::map<std::string, TableSchema> byKey;
    for (const auto& t : *tables) {
        EXPECT_EQ(t.SourceBinding, "PG");
        std::string key =
            (t.Schema.empty() ? "" : t.Schema + ".") + t.Name + (t.Kind == db::RelationKind::View ? " (view)" : "");
        seen.push_back(key);
        byKey[key] = t;
    }
    // Partitions are read through their parent; the bookkeeping table is left out.
    EXPECT_EQ(seen, (std::vector<std::string>{"audit.users", "adults (view)", "counts (view)", "events", "users"}));
    // audit.users must not add its columns, nor its key, to public.users.
    EXPECT_TRUE(sameColumns(byKey["users"].Columns, {{"id", "number", false, true, true, false},
                                                     {"email", "string", false, false},
                                                     {"age", "number", true, false}}));
    EXPECT_TRUE(sameColumns(byKey["adults (view)"].Columns, {{"id", "number", true, false}}));
    EXPECT_TRUE(sameColumns(byKey["counts (view)"].Columns, {{"n", "string", true, false}}));

    // With a schema named, only it is read, as the project's main schema.
    auto audit = db::IntrospectPostgres(conn, "PG", "audit");
    ASSERT_TRUE(audit) << audit.error().message();
    ASSERT_EQ(audit->size(), 1u);
    EXPECT_EQ((*audit)[0].Name, "users");
    EXPECT_EQ((*audit)[0].Schema, "");
    EXPECT_TRUE(
        sameColumns((*audit)[0].Columns, {{"id", "string", false, true}, {"changed_by", "string", true, false}}));
}

TEST_F(IntrospectPostgresTest, NoPublicTablesIsAnEmptySuccess) {
    auto tables = db::IntrospectPostgres(conn, "PG");
    ASSERT_TRUE(tables) << tables.error().message();
    EXPECT_TRUE(tables->empty());
}

TEST(IntrospectPostgresErrors, UnreachableAndMalformed) {
    auto unreachable =
        db::IntrospectPostgres("postgres://u:pw1234@127.0.0.1:" + std::to_string(testsupport::freePort()) + "/x", "PG");
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().message().rfind("failed to list Postgres tables: connection to server at", 0), 0u)
        << unreachable.error().message();

    auto malformed = db::IntrospectPostgres("postgres://u:pw1234@[::1/x", "PG");
    ASSERT_FALSE(malformed);
    EXPECT_EQ(malformed.error().message(),
              "failed to connect to Postgres: end of string reached when looking for matching \"]\" in IPv6 host "
              "address in URI: \"postgres://u:****@[::1/x\"");
}

}  // namespace
