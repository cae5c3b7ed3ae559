/*
 * Tests ParseOakhollowToml, which reads oakhollow.toml into an OakhollowConfig, and the checks
 * checkEnvironment and requireName. Most tests write text into a fresh project folder through the
 * fixture's parse helper and compare the result field by field. The operator== and PrintTo
 * overloads let gmock matchers compare and print the config records. The cases cover defaults, a
 * full project, read and syntax errors with exact file:line:column positions, and warnings printed
 * to stdout for unknown keys outside entries. They also cover input refused before the TOML
 * library sees it, keys passed on as TOML text in Extra, QueuesExtra and Own, and entry-point
 * choice from the source files on disk.
 */
#include "project/config.hpp"

#include <cstdlib>
#include <functional>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/e2e.hpp"
#include "support/scoped_chdir.hpp"
#include "support/scoped_env.hpp"

namespace project {

// Field-wise equality keeps the assertions below readable.
bool operator==(const D1Database& a, const D1Database& b) {
    // Only binding, name and id are compared; MigrationsDir and Extra are left out, so ElementsAre
    // checks ignore them and later tests check them on their own.
    return a.Binding == b.Binding && a.DatabaseName == b.DatabaseName && a.DatabaseID == b.DatabaseID;
}
bool operator==(const PostgresDatabase& a, const PostgresDatabase& b) {
    return a.Binding == b.Binding && a.ConnectionString == b.ConnectionString && a.Schema == b.Schema &&
           a.PoolSize == b.PoolSize;
}
bool operator==(const KVNamespace& a, const KVNamespace& b) {
    return a.Binding == b.Binding && a.ID == b.ID && a.PreviewID == b.PreviewID;
}
bool operator==(const Queue& a, const Queue& b) {
    return a.Binding == b.Binding && a.Name == b.Name;
}
bool operator==(const Service& a, const Service& b) {
    // Own is not compared, so the per-service keys are checked one by one in
    // ServicesKeepRoutesAndTheirOwnKeys.
    return a.Name == b.Name && a.Main == b.Main && a.Route == b.Route;
}

// gtest picks these overloads up by argument-dependent lookup to print values in failure messages;
// the Service printer leaves out Route.
void PrintTo(const D1Database& d, std::ostream* os) {
    *os << "{" << d.Binding << ", " << d.DatabaseName << ", " << d.DatabaseID << "}";
}
void PrintTo(const PostgresDatabase& d, std::ostream* os) {
    *os << "{" << d.Binding << ", " << d.ConnectionString << ", " << d.Schema << ", " << d.PoolSize << "}";
}
void PrintTo(const KVNamespace& k, std::ostream* os) {
    *os << "{" << k.Binding << ", " << k.ID << ", " << k.PreviewID << "}";
}
void PrintTo(const Queue& q, std::ostream* os) {
    *os << "{" << q.Binding << ", " << q.Name << "}";
}
void PrintTo(const Service& s, std::ostream* os) {
    *os << "{" << s.Name << ", " << s.Main << "}";
}

namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testsupport::ScopedEnv;

// Each test runs in a fresh project directory.
class ConfigTest : public testing::Test {
protected:
    // m_dir must come before m_cwd in the field order, because m_cwd is built from m_dir's path.
    ConfigTest() : m_cwd(m_dir.path()) {}

    // A parse failure is recorded as a non-fatal failure with the parser's message, and a default
    // OakhollowConfig is returned so the test can carry on.
    OakhollowConfig parse(const std::string& content) {
        m_dir.write("oakhollow.toml", content);
        auto cfg = ParseOakhollowToml("oakhollow.toml");
        EXPECT_TRUE(cfg.has_value()) << (cfg ? "" : cfg.error().message());
        return cfg ? *cfg : OakhollowConfig{};
    }

    testsupport::TempDir m_dir;
    testsupport::ScopedChdir m_cwd;
};

TEST_F(ConfigTest, EmptyFileGivesDefaults) {
    const OakhollowConfig cfg = parse("");
    EXPECT_EQ(cfg.Name, "");  // never made up
    EXPECT_EQ(cfg.ProjectSlug, "");
    // With no main key and no src/index.ts or src/index.js in the fresh folder, the entry falls
    // back to src/index.ts.
    EXPECT_EQ(cfg.Main, "src/index.ts");
    EXPECT_EQ(cfg.CompatibilityDate, "");
    EXPECT_THAT(cfg.CompatibilityFlags, IsEmpty());
    EXPECT_THAT(cfg.D1Databases, IsEmpty());
    EXPECT_THAT(cfg.PostgresDatabases, IsEmpty());
    EXPECT_THAT(cfg.Services, IsEmpty());
    EXPECT_THAT(cfg.KVNamespaces, IsEmpty());
    EXPECT_THAT(cfg.Queues, IsEmpty());
    EXPECT_THAT(cfg.Environments, IsEmpty());
}

TEST_F(ConfigTest, ReadsATypicalProject) {
    const OakhollowConfig cfg = parse(R"(# My project
name = "shop"
project_slug = "shop-123"
main = "src/app.ts"
compatibility_date = "2024-12-30"
compatibility_flags = ["nodejs_compat"]
api_key = "oak_secret"

[commands]
build = "npm run build"

[[d1_databases]]
binding = "DB"
database_name = "api-db"
database_id = "local-mock"

[[env.staging.d1_databases]]
binding = "DB"
database_name = "api-db"
database_id = "YOUR_STAGING_D1_ID"

[[postgres_databases]]
binding = "PG"
connection_string = "postgres://u:p@localhost:5432/shop"
schema = "public"
pool_size = 25

[[services]]
name = "api"
main = "services/api/index.ts"

[[kv_namespaces]]
binding = "CACHE"
id = "kv-1"
preview_id = "kv-preview"

[[queues.producers]]
binding = "QUEUE"
queue = "jobs"

[[queues.consumers]]
queue = "jobs"

[[triggers]]
crons = ["0 * * * *"]
)");
    EXPECT_EQ(cfg.Name, "shop");
    EXPECT_EQ(cfg.ProjectSlug, "shop-123");
    EXPECT_EQ(cfg.Main, "src/app.ts");
    EXPECT_EQ(cfg.CompatibilityDate, "2024-12-30");
    EXPECT_THAT(cfg.CompatibilityFlags, ElementsAre("nodejs_compat"));
    EXPECT_THAT(cfg.D1Databases, ElementsAre(D1Database{"DB", "api-db", "local-mock"}));
    // ownD1 yields the environment's own D1 list, or nullptr when it declares none, as the
    // production check below allows.
    EXPECT_THAT(*ownD1(*cfg.environment("staging")), ElementsAre(D1Database{"DB", "api-db", "YOUR_STAGING_D1_ID"}));
    EXPECT_TRUE(cfg.environment("production") == nullptr || ownD1(*cfg.environment("production")) == nullptr);
    EXPECT_THAT(cfg.PostgresDatabases,
                ElementsAre(PostgresDatabase{"PG", "postgres://u:p@localhost:5432/shop", "public", 25}));
    EXPECT_THAT(cfg.Services, ElementsAre(Service{"api", "services/api/index.ts"}));
    EXPECT_THAT(cfg.KVNamespaces, ElementsAre(KVNamespace{"CACHE", "kv-1", "kv-preview"}));
    // Only [[queues.producers]] entries become Queue records; the consumer entry does not show up
    // here.
    EXPECT_THAT(cfg.Queues, ElementsAre(Queue{"QUEUE", "jobs"}));
}

TEST_F(ConfigTest, ReadFailureNamesOakhollowTomlWhateverThePath) {
    // Whatever path is passed, the message names oakhollow.toml, and the wrapped cause carries the
    // real path.
    for (const std::string path : {"oakhollow.toml", "wrangler.toml", "missing/dir/x.toml"}) {
        auto cfg = ParseOakhollowToml(path);
        ASSERT_FALSE(cfg.has_value()) << path;
        const util::Error& err = cfg.error();
        ASSERT_NE(err.cause(), nullptr);
        EXPECT_EQ(err.message(), "failed to read oakhollow.toml: " + err.cause()->message());
        EXPECT_THAT(err.cause()->message(), testing::HasSubstr(path));
    }
}

struct StringCase {
    const char* what;
    const char* content;
    const char* name;  // expected Name
};

TEST_F(ConfigTest, TopLevelStringsReadAsTomlReadsThem) {
    // The escaped-quote case checks only that a later escaped string leaves Name intact; empty
    // values and keys under [vars] or [[services]] leave Name empty.
    const StringCase cases[] = {
        {"plain", "name = \"shop\"\n", "shop"},
        {"no blanks", "name=\"shop\"", "shop"},
        {"a comment may follow", "name = \"shop\" # the shop\n", "shop"},
        {"indented key", "  name = \"x\"\n", "x"},
        {"single quotes", "name = 'sq-name'\n", "sq-name"},
        {"escaped quote", "name = \"x\"\nproject_slug = \"my\\\"app\"\n", "x"},
        {"empty value counts as missing", "name = \"\"\n", ""},
        {"a key only counts in its own table", "[vars]\nname = \"x\"\n", ""},
        {"a service's name is the service's", "[[services]]\nname = \"svc\"\nmain = \"s.ts\"\n", ""},
    };
    for (const StringCase& c : cases) {
        EXPECT_EQ(parse(c.content).Name, c.name) << c.what;
    }
    // Names follow the name rule (below); other strings are read as written.
    EXPECT_EQ(parse("project_slug = \"my\\\"app\"\n").ProjectSlug, "my\"app");
    EXPECT_EQ(parse("project_slug = \"prod\\\\db\"\n").ProjectSlug, "prod\\db");
}

// Broken files: one error with file, line and column, nothing read.
TEST_F(ConfigTest, BrokenFilesFailWithWhereAndWhat) {
    struct Case {
        const char* content;
        const char* error;
    } cases[] = {
        {"name = \"My App\"\n",
         "oakhollow.toml:1:8: worker name \"My App\" may hold only lower-case letters, digits, - and _, start with a "
         "letter or digit, and be at most 63 characters"},
        {"[[services]]\nname = \"x/../../../outside/victim\"\nmain = \"a.ts\"\n",
         "oakhollow.toml:2:8: service name \"x/../../../outside/victim\" may hold only lower-case letters, digits, - "
         "and _, start with a letter or digit, and be at most 63 characters"},
        {"[env.\"../up\"]\n",
         "oakhollow.toml:1:1: environment name \"../up\" may hold only letters, digits, - and _, start with a letter "
         "or digit, and be at most 63 characters"},
        {"[[kv_namespaces]]\nbinding = \"MY-KV\"\n",
         "oakhollow.toml:2:11: binding name \"MY-KV\" must be a JavaScript identifier (letters, digits, _ and $, not "
         "starting with a digit)"},
        {"[[d1_databases]]\nbindng = \"DB\"\n",
         "oakhollow.toml:2:10: unknown key \"bindng\" in [[d1_databases]]; did you mean \"binding\"?"},
        {"[[kv_namespaces]]\nid = \"no-binding\"\n",
         "oakhollow.toml:1:1: an entry of [[kv_namespaces]] needs a binding"},
        {"[[postgres_databases]]\nbinding = \"NOCONN\"\n",
         "oakhollow.toml:1:1: [[postgres_databases]] \"NOCONN\" needs a connection_string"},
        {"[[queues.producers]]\nbinding = \"NOQUEUE\"\n",
         "oakhollow.toml:1:1: [[queues.producers]] \"NOQUEUE\" needs a queue"},
        {"[[services]]\nname = \"half\"\n", "oakhollow.toml:1:1: a [[services]] entry needs both name and main"},
        {"[[services]]\nname = \"jobs\"\nmain = \"j.ts\"\nrout = \"/jobs\"\n",
         "oakhollow.toml:4:8: unknown key \"rout\" in [[services]]; did you mean \"route\"?"},
        {"[env.production]\nomit = [\"routes\"]\n",
         "oakhollow.toml:2:8: omit in [env.production] lists \"routes\", which environments inherit from the top "
         "level; only keys they do not inherit (such as \"vars\" or \"r2_buckets\") can be left out"},
        {"name = \"open\nmain = \"x\"\n",
         "oakhollow.toml:1:13: Error while parsing string: unescaped control characters other than TAB (U+0009) "
         "are explicitly prohibited"},
        {"name = 42\n", "oakhollow.toml:1:8: name must be a string, not an integer"},
        {"[[d1_databases]]\nbinding = DB2\n",
         "oakhollow.toml:2:11: Error while parsing value: could not determine value type"},
        {"compatibility_flags = [\"a\", 1]\n",
         "oakhollow.toml:1:29: compatibility_flags must be an array of strings, not an integer"},
        {"[[postgres_databases]]\nbinding = \"PG\"\nconnection_string = \"x\"\npool_size = \"25\"\n",
         "oakhollow.toml:4:13: postgres_databases.pool_size must be an integer, not a string"},
        {"[[kv_namespaces]]\nbinding = true\n",
         "oakhollow.toml:2:11: kv_namespaces.binding must be a string, not a boolean"},
    };
    // Each case must fail with exactly one message and return no config.
    for (const auto& c : cases) {
        m_dir.write("oakhollow.toml", c.content);
        auto cfg = ParseOakhollowToml("oakhollow.toml");
        ASSERT_FALSE(cfg) << c.content;
        EXPECT_EQ(cfg.error().message(), c.error);
    }
}

// Outside the entries of a block, wrangler may know keys this tool does
// not: those are warnings (inside an entry they are errors, above).
TEST_F(ConfigTest, UnknownKeysWarnWithTheNearestName) {
    // Warnings go to stdout, so it is captured around the parse and compared whole.
    testing::internal::CaptureStdout();
    const OakhollowConfig cfg = parse(
        "nmae = \"x\"\n[[d1_database]]\nbinding = \"DB\"\n[[d1_databases]]\nbinding = \"B\"\n"
        "[env.staging]\nroutez = []\n");
    const std::string out = testing::internal::GetCapturedStdout();
    // Each warning points at the value, as in routez = [] where the bracket is column 10, or at
    // the header for a misspelled block. The misspelled [[d1_database]] entry is dropped, so only
    // binding B is read.
    EXPECT_EQ(out,
              "⚠️  oakhollow.toml:1:8: unknown key \"nmae\"; did you mean \"name\"?\n"
              "⚠️  oakhollow.toml:2:1: unknown key \"d1_database\"; did you mean \"d1_databases\"?\n"
              "⚠️  oakhollow.toml:7:10: unknown key \"routez\" in [env.staging]; did you mean \"routes\"?\n");
    ASSERT_EQ(cfg.D1Databases.size(), 1u);
    EXPECT_EQ(cfg.D1Databases[0].Binding, "B");
}

TEST_F(ConfigTest, DeepNestingIsAnErrorNotACrash) {
    // Each level adds ".a", so the name of level k ends at column 2k; level 64 ends at 128 and the
    // dot opening level 65 is column 129, where the error points.
    std::string deep = "[a";
    for (int i = 0; i < 160000; ++i) deep += ".a";
    m_dir.write("oakhollow.toml", deep + "]\n");
    auto cfg = ParseOakhollowToml("oakhollow.toml");
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message(), "oakhollow.toml:1:129: nesting deeper than 64 levels");
    // 100 nested arrays must also be refused, here without checking the message.
    std::string arrays = "x = " + std::string(100, '[') + std::string(100, ']') + "\n";
    m_dir.write("oakhollow.toml", arrays);
    EXPECT_FALSE(ParseOakhollowToml("oakhollow.toml"));
}

// Inputs the TOML library asserts on instead of reporting: refused first.
TEST_F(ConfigTest, AHeaderWithoutANameOnItsLineIsAnError) {
    // Each text has a header whose table name is missing from its line or is not plain ASCII, and
    // each must give the "expected a table name after '['" error.
    for (const char* text :
         {"[\n[postgres_databases]]\n", "[[ \n", "name = \"x\"\n[\t#c\n", "[\xc3\xa9]\n", "[[[d1_databases]]\n",
          // A string's own quote before its closing three, then a header.
          "s = '''x''''\n[.a]\n"}) {
        SCOPED_TRACE(text);
        m_dir.write("oakhollow.toml", text);
        auto cfg = ParseOakhollowToml("oakhollow.toml");
        ASSERT_FALSE(cfg);
        EXPECT_NE(cfg.error().message().find(": expected a table name after '['"), std::string::npos)
            << cfg.error().message();
    }
    // Each pair is an input and its whole message: control characters, bad UTF-8, non-ASCII bytes
    // outside strings and comments, stray closing braces, a date with a broken time, and non-ASCII
    // right after a backslash in a multi-line string.
    const std::pair<std::string, std::string> refused[] = {
        {"name = \"a\"\n\x01x = 1\n", "oakhollow.toml:2:1: control character in the file"},
        {"name = \"\xd1\x9e\xd6\"\n", "oakhollow.toml:1:11: invalid UTF-8"},
        {"\xd1\x9e = 1\n", "oakhollow.toml:1:1: text beyond ASCII outside a string or comment"},
        {"a = [}]\n", "oakhollow.toml:1:6: expected a value or ']', saw '}'"},
        {"a = { b = [1,\n# c\n}]}\n", "oakhollow.toml:3:1: expected a value or ']', saw '}'"},
        {"d = 1979-05-27 0\n", "oakhollow.toml:1:16: expected a time (HH:MM:SS) after the date"},
        // toml++ reads a bare value on to its end: a quote in it opens no string.
        {"a = [1[[\"\"\"\xd2\x90\"\"\"]]]\n", "oakhollow.toml:1:12: text beyond ASCII outside a string or comment"},
        {"a = \"\"\"x\\\n  \xc2\xa7\"\"\"\n",
         "oakhollow.toml:2:3: text beyond ASCII right after a backslash in a multi-line string: put an ASCII character "
         "before it"},
        {"a = \"\"\"\\\\\\\xef\xb9\xbf\"\"\"\n",
         "oakhollow.toml:1:11: text beyond ASCII right after a backslash in a multi-line string: put an ASCII "
         "character "
         "before it"},
    };
    for (const auto& [text, message] : refused) {
        m_dir.write("oakhollow.toml", text);
        auto cfg = ParseOakhollowToml("oakhollow.toml");
        ASSERT_FALSE(cfg) << message;
        EXPECT_EQ(cfg.error().message(), message);
    }
    // Non-ASCII bytes inside a string and a comment are accepted.
    m_dir.write("oakhollow.toml", "project_slug = \"caf\xc3\xa9\" # \xc3\xa9t\xc3\xa9\n");
    EXPECT_TRUE(ParseOakhollowToml("oakhollow.toml")) << "text beyond ASCII in strings and comments is fine";
    // These texts sit close to the refused ones (nested arrays over several lines, a quoted
    // header, braces inside strings, a full date-time, quotes at the end of multi-line strings)
    // and must all be accepted.
    m_dir.write("oakhollow.toml",
                "a = [\n[\n1]\n]\n[ \"quoted\" ]\nb = [{ c = [\"}\"] }, {}, \"\xc3\xa9\"]\nd = 1979-05-27 07:32:00\n"
                "e = \"\"\"x\\\n  y \xc2\xa7\\\\\xc2\xa7\"\"\"\n"
                "f = '''it''s''''\ng = \"\"\"say \"hi\"\"\"\"\"\n");
    EXPECT_TRUE(ParseOakhollowToml("oakhollow.toml")) << "a nested array and a quoted header are fine";
}

TEST_F(ConfigTest, TriggerEntriesBecomeTheOneTableWranglerTakes) {
    const OakhollowConfig cfg = parse(R"(name = "p"
[[triggers]]
crons = ["* * * * *"]
[[triggers]]
crons = ["0 3 * * *"]
[env.staging]
[[env.staging.triggers]]
crons = ["0 * * * *"]
)");
    // The two [[triggers]] entries merge into one inline table whose crons list keeps file order;
    // the environment's own triggers go to its own Extra.
    EXPECT_EQ(cfg.Extra, (TomlEntries{{"triggers", "{ crons = [\"* * * * *\", \"0 3 * * *\"] }"}}));
    ASSERT_NE(cfg.environment("staging"), nullptr);
    EXPECT_EQ(cfg.environment("staging")->Extra, (TomlEntries{{"triggers", "{ crons = [\"0 * * * *\"] }"}}));
}

TEST_F(ConfigTest, ServicesKeepRoutesAndTheirOwnKeys) {
    const OakhollowConfig cfg = parse(R"(name = "p"
[[services]]
name = "auth"
main = "functions/auth.ts"
route = "/auth/*"
[[services]]
name = "jobs"
main = "services/jobs.ts"
triggers = { crons = ["0 * * * *"] }
[[services.queues.consumers]]
queue = "work"
[[services.kv_namespaces]]
binding = "JOBS_KV"
)");
    // A route is kept as written and a service without one gets "". Other keys of a service go to
    // Own as TOML text in file order, with the nested queues consumers and kv_namespaces entries
    // rebuilt as inline tables and arrays.
    EXPECT_THAT(cfg.Services,
                ElementsAre(Service{"auth", "functions/auth.ts", "/auth/*"}, Service{"jobs", "services/jobs.ts", ""}));
    ASSERT_EQ(cfg.Services[1].Own.size(), 3u);
    EXPECT_EQ(cfg.Services[1].Own[0], (TomlEntry{"triggers", "{ crons = [\"0 * * * *\"] }"}));
    EXPECT_EQ(cfg.Services[1].Own[1], (TomlEntry{"queues", "{ consumers = [{ queue = \"work\" }] }"}));
    EXPECT_EQ(cfg.Services[1].Own[2], (TomlEntry{"kv_namespaces", "[{ binding = \"JOBS_KV\" }]"}));
    // The single [[services.kv_namespaces]] entry is kept as one table.
    ASSERT_EQ(cfg.Services[1].Own[2].Tables.size(), 1u);

    m_dir.write("oakhollow.toml", "[[services]]\nname = \"auth\"\nmain = \"a.ts\"\nroute = \"auth/*\"\n");
    auto bad = ParseOakhollowToml("oakhollow.toml");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(),
              "oakhollow.toml:4:9: route of service \"auth\" must be a path such as \"/auth/*\", not \"auth/*\"");
}

TEST_F(ConfigTest, VarsEnvironmentsAndPassThrough) {
    const OakhollowConfig cfg = parse(R"(name = "p"
workers_dev = false
routes = [{ pattern = "p.example.com/*", zone_name = "example.com" }]
[triggers]
crons = ["0 * * * *"]
[vars]
API = "https://x"
DEBUG = true
N = 3
[[d1_databases]]
binding = "DB"
database_name = "p-db"
migrations_dir = "db/migrations"
preview_database_id = "prev"
[env.production]
name = "p"
vars = { API = "https://prod" }
[[env.production.d1_databases]]
binding = "DB"
database_name = "p-prod"
database_id = "prd"
[env.staging]
[[env.staging.d1_databases]]
binding = "DB"
)");
    // Vars keep file order and their value as TOML text with a kind, so DEBUG reads "true" with
    // Kind Boolean.
    ASSERT_EQ(cfg.Vars.size(), 3u);
    EXPECT_EQ(cfg.Vars[1].Value, "true");
    EXPECT_EQ(cfg.Vars[1].Type, Var::Kind::Boolean);
    EXPECT_EQ(cfg.Vars[2].Type, Var::Kind::Number);
    // Top-level keys passed on to wrangler land in Extra as TOML text in file order, and a single
    // [triggers] table takes the same inline form as merged [[triggers]] entries.
    EXPECT_EQ(cfg.Extra, (TomlEntries{{"workers_dev", "false"},
                                      {"routes", "[{ pattern = \"p.example.com/*\", zone_name = \"example.com\" }]"},
                                      {"triggers", "{ crons = [\"0 * * * *\"] }"}}));
    ASSERT_EQ(cfg.D1Databases.size(), 1u);
    // migrations_dir has its own field, while other D1 keys such as preview_database_id pass
    // through as TOML text, quotes included.
    EXPECT_EQ(cfg.D1Databases[0].MigrationsDir, "db/migrations");
    EXPECT_EQ(cfg.D1Databases[0].Extra, (TomlEntries{{"preview_database_id", "\"prev\""}}));
    ASSERT_EQ(cfg.Environments.size(), 2u);
    EXPECT_EQ(cfg.environment("production")->WorkerName, "p");
    // An environment's vars keep their TOML text too, so the string value still has its quotes.
    EXPECT_EQ(cfg.environment("production")->Vars[0].Value, "\"https://prod\"");
    EXPECT_THAT(*ownD1(*cfg.environment("production")), ElementsAre(D1Database{"DB", "p-prod", "prd"}));
    // An environment database the user did not name gets its own name.
    EXPECT_THAT(*ownD1(*cfg.environment("staging")), ElementsAre(D1Database{"DB", "p-db-staging", ""}));
}

TEST_F(ConfigTest, SlugFallsBackAndNoDateIsMadeUp) {
    // project_slug wins over slug; an empty project_slug falls back to slug, and an empty
    // compatibility_date stays empty.
    EXPECT_EQ(parse("slug = \"s\"\nproject_slug = \"p\"\n").ProjectSlug, "p");
    EXPECT_EQ(parse("slug = \"s\"\n").ProjectSlug, "s");
    EXPECT_EQ(parse("project_slug = \"\"\nslug = \"s\"\n").ProjectSlug, "s");
    EXPECT_EQ(parse("compatibility_date = \"\"\n").CompatibilityDate, "");
    EXPECT_EQ(parse("compatibility_date = \"2025-02-03\"\n").CompatibilityDate, "2025-02-03");
}

struct ListCase {
    const char* what;
    const char* content;
    std::vector<std::string> flags;
};

TEST_F(ConfigTest, CompatibilityFlagsList) {
    // Empty items are dropped from compatibility_flags; lines, a trailing comma and single quotes
    // do not change the result.
    const ListCase cases[] = {
        {"empty item dropped", R"(compatibility_flags = ["nodejs_compat", ""])", {"nodejs_compat"}},
        {"several", R"(compatibility_flags = ["a", "b","c"])", {"a", "b", "c"}},
        {"across lines", "compatibility_flags = [\n  \"a\",\n  \"b\",\n]\n", {"a", "b"}},
        {"single quotes", "compatibility_flags = ['a']", {"a"}},
        {"empty list", "compatibility_flags = []", {}},
        {"missing", "name = \"x\"", {}},
    };
    for (const ListCase& c : cases) {
        EXPECT_EQ(parse(c.content).CompatibilityFlags, c.flags) << c.what;
    }
}

struct EntryCase {
    const char* what;
    const char* main;  // nullptr: no main key
    bool hasTs;
    bool hasJs;
    const char* expected;
};

TEST_F(ConfigTest, EntryPointRule) {
    const EntryCase cases[] = {
        {"none, no sources", nullptr, false, false, "src/index.ts"},
        {"none, js only", nullptr, false, true, "src/index.js"},
        {"none, both", nullptr, true, true, "src/index.ts"},
        {"generated entry, ts present", "dist/worker.js", true, false, "src/index.ts"},
        {"generated entry, js present", "dist/worker.js", false, true, "src/index.js"},
        {"generated entry, no sources", "dist/worker.js", false, false, "dist/worker.js"},
        {"explicit entry wins", "src/app.ts", true, true, "src/app.ts"},
        {"other dist file stays", "dist/other.js", true, false, "dist/other.js"},
    };
    for (const EntryCase& c : cases) {
        // Each case needs its own folder, since the source files on disk steer the result.
        testsupport::TempDir project;
        testsupport::ScopedChdir cwd(project.path());
        if (c.hasTs) project.write("src/index.ts", "export default {}\n");
        if (c.hasJs) project.write("src/index.js", "export default {}\n");
        project.write("oakhollow.toml", c.main ? std::string("main = \"") + c.main + "\"\n" : "");
        auto cfg = ParseOakhollowToml("oakhollow.toml");
        ASSERT_TRUE(cfg.has_value());
        EXPECT_EQ(cfg->Main, c.expected) << c.what;
    }
}

TEST_F(ConfigTest, D1BlocksBackToBackKeepWhatTheyDeclare) {
    // A D1 entry without database_name gets "local-db", and a missing database_id stays empty;
    // blank lines inside an entry change nothing.
    const OakhollowConfig cfg = parse(R"([[d1_databases]]
binding = "A"
database_name = "a-db"
database_id = "a-id"
[[d1_databases]]

binding = "B"

[[d1_databases]]
binding = "C"
database_id = "c-id"
)");
    // Without an id the binding stays without one: wrangler provisions it.
    EXPECT_THAT(cfg.D1Databases, ElementsAre(D1Database{"A", "a-db", "a-id"}, D1Database{"B", "local-db", ""},
                                             D1Database{"C", "local-db", "c-id"}));
}

TEST_F(ConfigTest, KVBlocks) {
    EXPECT_EQ(parse("[[kv_namespaces]]\nbinding = \"A\"\n[[kv_namespaces]]\nbinding = \"B\"\npreview_id = \"p\"\n"
                    "[[kv_namespaces]]\nbinding = \"C\"\nid = \"c\"\n")
                  .KVNamespaces,
              (std::vector<KVNamespace>{{"A", "", ""}, {"B", "", "p"}, {"C", "c", ""}}));
    // CRLF line endings and an indented key are read like plain ones.
    EXPECT_EQ(parse("[[kv_namespaces]]\r\n  binding = \"A\"\r\n").KVNamespaces,
              (std::vector<KVNamespace>{{"A", "", ""}}));
}

TEST_F(ConfigTest, PostgresPoolSize) {
    struct Case {
        const char* line;
        int64_t expected;
    };
    // A missing, zero or negative pool_size gives 10; any positive value, up to the int64 maximum,
    // is kept as is.
    const Case cases[] = {
        {"", 10},
        {"pool_size = 0\n", 10},
        {"pool_size = 25\n", 25},
        {"pool_size = 9223372036854775807\n", 9223372036854775807},
        {"pool_size = -5\n", 10},
    };
    for (const Case& c : cases) {
        const OakhollowConfig cfg = parse(
            std::string("[[postgres_databases]]\nbinding = \"PG\"\nconnection_string = \"postgres://x\"\n") + c.line);
        ASSERT_EQ(cfg.PostgresDatabases.size(), 1u) << c.line;
        EXPECT_EQ(cfg.PostgresDatabases[0].PoolSize, c.expected) << c.line;
    }
}

TEST_F(ConfigTest, PostgresBlocksKeepWhatTheyDeclare) {
    const OakhollowConfig cfg = parse(R"([[postgres_databases]]
binding = "PG"
connection_string = "postgres://ok"
schema = "app"
)");
    EXPECT_THAT(cfg.PostgresDatabases, ElementsAre(PostgresDatabase{"PG", "postgres://ok", "app", 10}));
}

// References stay as written: only the connection-string resolver, at the
// moment of connecting, decides what a variable may stand for.
TEST_F(ConfigTest, ConnectionStringsAreKeptAsWritten) {
    // The variable is set so the test shows it is not expanded: both the $NAME and ${NAME} forms
    // come back as written.
    ScopedEnv url("OAKTEST_DATABASE_URL", "postgres://real/db");
    for (const char* raw : {"$OAKTEST_DATABASE_URL", "postgres://u:${OAKTEST_DATABASE_URL}@h/db"}) {
        const OakhollowConfig cfg =
            parse(std::string("[[postgres_databases]]\nbinding = \"PG\"\nconnection_string = \"") + raw + "\"\n");
        ASSERT_EQ(cfg.PostgresDatabases.size(), 1u) << raw;
        EXPECT_EQ(cfg.PostgresDatabases[0].ConnectionString, raw);
    }
}

TEST_F(ConfigTest, ServicesAndQueuesInFileOrder) {
    const OakhollowConfig cfg = parse(R"(name = "p"
[[services]]
name = "api"
main = "services/api/index.ts"
[[services]]
name = "jobs"
main = "services/jobs/index.ts"

[[queues.producers]]
binding = "Q"
queue = "work"
[[queues.consumers]]
queue = "consumed"
)");
    EXPECT_THAT(cfg.Services,
                ElementsAre(Service{"api", "services/api/index.ts"}, Service{"jobs", "services/jobs/index.ts"}));
    // Producers become Queue records; the consumer entry is kept as TOML text under QueuesExtra.
    EXPECT_THAT(cfg.Queues, ElementsAre(Queue{"Q", "work"}));
    EXPECT_EQ(cfg.QueuesExtra, (TomlEntries{{"consumers", "[{ queue = \"consumed\" }]"}}));
}

TEST(EnvironmentNamesTest, AnyDeclaredEnvironmentAndNoOther) {
    OakhollowConfig cfg;
    // An empty environment name passes even when none is declared; an unknown name gets an error
    // telling how to declare it or leave out --env.
    EXPECT_TRUE(checkEnvironment(cfg, ""));
    auto none = checkEnvironment(cfg, "staging");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(),
              "environment \"staging\" is not declared in oakhollow.toml (it declares none; add [env.staging] or "
              "leave out --env)");
    // The first aggregate field is the environment name; declared names are listed in the error in
    // declaration order, joined by ", ".
    cfg.Environments.push_back(Environment{"dev", "", {}, false, {}, false, {}, {}});
    cfg.Environments.push_back(Environment{"public", "", {}, false, {}, false, {}, {}});
    EXPECT_TRUE(checkEnvironment(cfg, "public"));
    auto other = checkEnvironment(cfg, "production");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(),
              "environment \"production\" is not declared in oakhollow.toml (declared: dev, public)");
    // requireName fails while Name is empty and passes once it is set.
    EXPECT_FALSE(requireName(cfg));
    cfg.Name = "shop";
    EXPECT_TRUE(requireName(cfg));
}

}  // namespace
}  // namespace project
