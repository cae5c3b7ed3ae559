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

TEST(MapTypes, SQLiteRulesInOrder) {
    struct Case {
        const char* declared;
        const char* ts;
    } cases[] = {
        {"INTEGER", "number"},  {"bigint", "number"},
        {"POINT", "number"},    {"VARCHAR(255)", "string"},
        {"text", "string"},     {"uuid", "string"},
        {"REAL", "number"},     {"double precision", "number"},
        {"FLOAT", "number"},    {"BLOB", "Uint8Array"},
        {"BOOLEAN", "boolean"}, {"NUMERIC", "any"},
        {"DATETIME", "any"},    {"", "any"},
        {"CHARINT", "number"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(db::mapSQLiteType(c.declared), c.ts) << c.declared;
    }
}

TEST(MapTypes, PostgresRulesInOrder) {
    struct Case {
        const char* dataType;
        const char* ts;
    } cases[] = {
        {"integer", "number"},
        {"bigint", "number"},
        {"interval", "number"},
        {"numeric", "number"},
        {"real", "number"},
        {"double precision", "number"},
        {"character varying", "string"},
        {"text", "string"},
        {"uuid", "string"},
        {"boolean", "boolean"},
        {"date", "string"},
        {"timestamp", "string"},
        {"timestamp without time zone", "any"},
        {"timestamp with time zone", "any"},
        {"jsonb", "any"},
        {"bytea", "any"},
        {"USER-DEFINED", "any"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(db::mapPostgresType(c.dataType), c.ts) << c.dataType;
    }
}

// A scripted wrangler: answers each query in turn and records what it was asked.
struct ScriptedWrangler {
    struct Answer {
        int exitCode;
        std::string out;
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
            a[i].IsPrimary != b[i].IsPrimary)
            return false;
    }
    return true;
}

TEST(IntrospectD1, OneQueryReadsEveryTableWithTheColumnRules) {
    ScriptedWrangler wrangler;
    wrangler.answers = {{0, ok(R"J({"tbl":"users","cid":0,"name":"id","type":"INTEGER","notnull":0,"pk":1},
        {"tbl":"users","cid":1,"name":"email","type":"VARCHAR(255)","notnull":1,"pk":0},
        {"tbl":"pairs","cid":0,"name":"a","type":"","notnull":0,"pk":1},
        {"tbl":"pairs","cid":1,"name":"b","type":"TEXT","notnull":1,"pk":2},
        {"tbl":"pairs","cid":2,"name":"c","type":"BLOB","pk":0},
        {"tbl":"","cid":0,"name":"x","type":"TEXT","notnull":0,"pk":0},
        {"tbl":"empty","cid":null,"name":null,"type":null,"notnull":null,"pk":null})J")}};

    auto tables = db::introspectD1(wrangler.query(), "DB");
    ASSERT_TRUE(tables) << tables.error().message();
    ASSERT_EQ(wrangler.asked.size(), 1u);
    // Internal tables are left out by the query itself: local D1 refuses any
    // statement that touches a _cf_ table.
    EXPECT_NE(wrangler.asked[0].find("pragma_table_info(m.name)"), std::string::npos);
    EXPECT_NE(wrangler.asked[0].find("m.name NOT LIKE 'sqlite_%' AND m.name NOT LIKE '_cf_%'"), std::string::npos);

    ASSERT_EQ(tables->size(), 3u);
    EXPECT_EQ((*tables)[0].Name, "users");
    EXPECT_EQ((*tables)[0].SourceBinding, "DB");
    EXPECT_TRUE(sameColumns((*tables)[0].Columns, {{"id", "number", true, true}, {"email", "string", false, false}}));
    EXPECT_EQ((*tables)[1].Name, "pairs");
    // Only the first key column counts as primary; a missing notnull means nullable.
    EXPECT_TRUE(
        sameColumns((*tables)[1].Columns,
                    {{"a", "any", true, true}, {"b", "string", false, false}, {"c", "Uint8Array", true, false}}));
    EXPECT_EQ((*tables)[2].Name, "empty");
    EXPECT_TRUE((*tables)[2].Columns.empty());
}

TEST(IntrospectD1, FallsBackToOneQueryPerTableWhenTheBatchFails) {
    ScriptedWrangler wrangler;
    wrangler.answers = {
        {1, R"({"error":{"text":"no such function"}})"},
        {0, ok(R"J({"name":"users"},{"name":"we\"ird)"},{"name":""},{"name":42},{"name":"broken"})J")},
        {0, ok(R"({"cid":0,"name":"id","type":"INT","notnull":1,"dflt_value":null,"pk":1})")},
        {0, ok(R"({"cid":0,"name":"a","type":"","notnull":0,"dflt_value":null,"pk":0})")},
        {1, "[]"},
    };
    auto tables = db::introspectD1(wrangler.query(), "DB");
    ASSERT_TRUE(tables) << tables.error().message();
    ASSERT_EQ(wrangler.asked.size(), 5u);
    EXPECT_EQ(wrangler.asked[1],
              "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' AND name NOT LIKE "
              "'_cf_%'");
    EXPECT_EQ(wrangler.asked[2], "PRAGMA table_info(\"users\")");
    // The name stays one quoted identifier, whatever it holds.
    EXPECT_EQ(wrangler.asked[3], "PRAGMA table_info(\"we\"\"ird)\")");
    EXPECT_EQ(wrangler.asked[4], "PRAGMA table_info(\"broken\")");
    ASSERT_EQ(tables->size(), 2u);
    EXPECT_TRUE(sameColumns((*tables)[0].Columns, {{"id", "number", false, true}}));
    EXPECT_EQ((*tables)[1].Name, "we\"ird)");
    EXPECT_TRUE(sameColumns((*tables)[1].Columns, {{"a", "any", true, false}}));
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
        {"not JSON",
         {0, "warning: something"},
         "failed to parse D1 tables JSON: parse error at line 1, column 1: syntax error while parsing value - invalid "
         "literal; last read: 'w' (output: warning: something)"},
        {"not an array",
         {0, R"({"results":[]})"},
         "failed to parse D1 tables JSON: cannot decode object as an array of results (output: {\"results\":[]})"},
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

TEST(IntrospectD1, WranglerRunsQuietlyInTheProjectRoot) {
    auto invocation = db::d1ExecuteInvocation("local-db", "/project", "SELECT 1");
    EXPECT_EQ(invocation.argv, (std::vector<std::string>{"npx", "-y", "wrangler@latest", "d1", "execute", "local-db",
                                                         "--local", "--command", "SELECT 1", "--json"}));
    EXPECT_EQ(invocation.dir, "/project");
    EXPECT_EQ(invocation.in, util::Stream::Null);
    EXPECT_EQ(invocation.out, util::Stream::Capture);
    EXPECT_EQ(invocation.err, util::Stream::Null);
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

TEST_F(IntrospectPostgresTest, ReadsBaseTablesOfPublicWithColumnsInPositionOrder) {
    testsupport::pgQuery(conn, R"(
        CREATE TABLE users (id SERIAL PRIMARY KEY, email VARCHAR(200) NOT NULL, age INTEGER,
                            created TIMESTAMP, born DATE, active BOOLEAN, meta JSONB);
        ALTER TABLE users DROP COLUMN age;
        ALTER TABLE users ADD COLUMN age INTEGER;
        CREATE TABLE memberships (user_id INT, group_id INT, PRIMARY KEY (user_id, group_id));
        CREATE VIEW adults AS SELECT id FROM users;
        CREATE SCHEMA audit;
        CREATE TABLE audit.users (id TEXT PRIMARY KEY, changed_by TEXT);
        CREATE TABLE audit.log (n INT);
    )");
    auto tables = db::IntrospectPostgres(conn, "PG");
    ASSERT_TRUE(tables) << tables.error().message();
    ASSERT_EQ(tables->size(), 2u);
    std::map<std::string, TableSchema> byName;
    for (const auto& t : *tables) {
        EXPECT_EQ(t.SourceBinding, "PG");
        byName[t.Name] = t;
    }
    ASSERT_EQ(byName.count("users"), 1u);
    ASSERT_EQ(byName.count("memberships"), 1u);
    // audit.users must not add its columns, nor its key, to public.users.
    EXPECT_TRUE(sameColumns(byName["users"].Columns, {
                                                         {"id", "number", false, true},
                                                         {"email", "string", false, false},
                                                         {"created", "any", true, false},
                                                         {"born", "string", true, false},
                                                         {"active", "boolean", true, false},
                                                         {"meta", "any", true, false},
                                                         {"age", "number", true, false},
                                                     }));
    EXPECT_TRUE(sameColumns(byName["memberships"].Columns,
                            {{"user_id", "number", false, true}, {"group_id", "number", false, true}}));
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
