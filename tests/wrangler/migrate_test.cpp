// Reading wrangler configurations (toml, json, jsonc) and writing oakhollow.toml.
#include "wrangler/migrate.hpp"
#include "wrangler/migrate_writer.hpp"
#include "wrangler/wrangler_json.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/e2e.hpp"

namespace {

using testsupport::TempDir;

// Exercises every kind of key the reader handles: modelled scalars, two D1 blocks (one with an
// escaped quote in its name and one without migrations_dir), two KV blocks (one without
// preview_id), a vars table, keys that are kept only as raw text, and one environment.
constexpr const char* kFullWrangler = R"(name = "shop-api"
main = "src/worker.ts"
compatibility_date = "2024-09-23"
compatibility_flags = ["nodejs_compat"]
workers_dev = true
routes = [{ pattern = "shop.example.com/*", zone_name = "example.com" }]

[vars]
API_BASE = "https://api.example.com"
FEATURE_FLAG = "on"

[[d1_databases]]
binding = "DB"
database_name = "shop"
database_id = "11111111-aaaa"
migrations_dir = "migrations"

[[d1_databases]]
binding = "ANALYTICS"
database_name = "analytics \"raw\""
database_id = "22222222-bbbb"

[[kv_namespaces]]
binding = "CACHE"
id = "kv-cache-id"
preview_id = "kv-cache-preview"

[[kv_namespaces]]
binding = "SESSIONS"
id = "kv-sessions-id"

[env.staging]
name = "shop-api-staging"
)";

TEST(MigrationTest, DetectReadsModelledKeysIntoTheirStructuresAndKeepsTheRest) {
    TempDir dir;
    dir.write("wrangler.toml", kFullWrangler);
    auto w = wrangler::DetectWranglerConfig(dir.path());
    ASSERT_TRUE(w) << w.error().message();
    const project::OakhollowConfig& cfg = w->Config;
    EXPECT_EQ(w->Name, "shop-api");
    EXPECT_EQ(w->Main, "src/worker.ts");
    EXPECT_EQ(cfg.CompatibilityDate, "2024-09-23");
    EXPECT_EQ(cfg.CompatibilityFlags, std::vector<std::string>{"nodejs_compat"});
    ASSERT_EQ(cfg.D1Databases.size(), 2u);
    EXPECT_EQ(cfg.D1Databases[0].MigrationsDir, "migrations");
    EXPECT_EQ(cfg.D1Databases[1].DatabaseName, "analytics \"raw\"");
    ASSERT_EQ(cfg.KVNamespaces.size(), 2u);
    EXPECT_EQ(cfg.KVNamespaces[0].PreviewID, "kv-cache-preview");
    ASSERT_EQ(cfg.Vars.size(), 2u);
    EXPECT_EQ(cfg.Vars[0].Name, "API_BASE");
    // Vars keep their TOML text, so a string value includes its quotes.
    EXPECT_EQ(cfg.Vars[0].Value, "\"https://api.example.com\"");
    // Keys with no structure of their own are kept as raw TOML text in file order. workers_dev
    // comes before routes here, although it sorts after it.
    EXPECT_EQ(cfg.Extra, (project::TomlEntries{
                             {"workers_dev", "true"},
                             {"routes", "[{ pattern = \"shop.example.com/*\", zone_name = \"example.com\" }]"}}));
    ASSERT_EQ(cfg.Environments.size(), 1u);
    // The [env.staging] table becomes one environment, and its name key is read as that
    // environment's worker name.
    EXPECT_EQ(cfg.Environments[0].WorkerName, "shop-api-staging");
    EXPECT_TRUE(w->NotCarried.empty());
}

TEST(MigrationTest, WrongTypesFailWithFileLineColumnAndKey) {
    struct Row {
        const char* toml;
        const char* error;
    } rows[] = {
        {"name = 42\n", "wrangler.toml:1:8: name must be a string, not an integer"},
        {"compatibility_flags = \"nodejs_compat\"\n",
         "wrangler.toml:1:23: compatibility_flags must be an array of strings, not a string"},
        {"[d1_databases]\nbinding = \"DB\"\n",
         "wrangler.toml:1:1: d1_databases must be an array of tables, not a table"},
        {"[[kv_namespaces]]\nbinding = \"K\"\nid = 7\n",
         "wrangler.toml:3:6: kv_namespaces.id must be a string, not an integer"},
        {"vars = \"x\"\n", "wrangler.toml:1:8: vars must be a table, not a string"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.toml);
        TempDir dir;
        dir.write("wrangler.toml", row.toml);
        auto cfg = wrangler::DetectWranglerConfig(dir.path());
        ASSERT_FALSE(cfg);
        // The detector puts the failed to parse prefix in front of the decoder's own message.
        EXPECT_EQ(cfg.error().message(), std::string("failed to parse wrangler.toml: ") + row.error);
    }
}

TEST(MigrationTest, DeepNestingIsRefusedBeforeDecoding) {
    // Builds a table header nested far past the limit. It must be refused from the text alone,
    // before any decoding.
    std::string deep = "[a";
    for (int i = 0; i < 160000; ++i) deep += ".a";
    deep += "]\n";
    auto cfg = wrangler::decodeWranglerToml(deep);
    ASSERT_FALSE(cfg);
    // Level n ends at column 2n, because the first a sits at column 2 and each .a adds two
    // columns. So level 64 ends at column 128, and the dot that opens level 65 is at column 129.
    EXPECT_EQ(cfg.error().message(), "wrangler.toml:1:129: nesting deeper than 64 levels");
}

TEST(MigrationTest, DetectNamesTheDirectoryWhenThereIsNoFile) {
    TempDir dir;
    auto cfg = wrangler::DetectWranglerConfig(dir.path());
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message(),
              "no wrangler configuration (wrangler.json, wrangler.jsonc or wrangler.toml) found in " + dir.path());

    // An unterminated string fails to parse. Only the prefix up to the line number is checked
    // here, not the column.
    dir.write("wrangler.toml", "name = \"unterminated\n");
    auto broken = wrangler::DetectWranglerConfig(dir.path());
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message().rfind("failed to parse wrangler.toml: wrangler.toml:1:", 0), 0u)
        << broken.error().message();
}

// Every file holds {}, which is not valid TOML, so the choice rests only on which file names
// exist. An empty directory gives an empty string.
TEST(MigrationTest, WranglerPrefersJsonThenJsoncThenToml) {
    struct Row {
        std::vector<const char*> files;
        const char* chosen;
    } rows[] = {
        {{"wrangler.toml", "wrangler.jsonc", "wrangler.json"}, "wrangler.json"},
        {{"wrangler.toml", "wrangler.jsonc"}, "wrangler.jsonc"},
        {{"wrangler.toml"}, "wrangler.toml"},
        {{}, ""},
    };
    for (const Row& row : rows) {
        TempDir dir;
        for (const char* f : row.files) dir.write(f, "{}");
        EXPECT_EQ(wrangler::wranglerConfigIn(dir.path()), row.chosen);
    }
}

TEST(MigrationTest, JsoncWithCommentsAndTrailingCommasReadsLikeToml) {
    TempDir dir;
    dir.write("wrangler.jsonc", R"(// the API
{
  "$schema": "node_modules/wrangler/config-schema.json",
  "name": "shop-api", /* deployed as */
  "main": "src/worker.ts",
  "compatibility_date": "2024-09-23",
  "vars": { "URL": "http://x/*not a comment*/", "N": 3, },
  "kv_namespaces": [{ "binding": "CACHE", "id": "kv1", },],
}
)");
    auto w = wrangler::DetectWranglerConfig(dir.path());
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(w->File, "wrangler.jsonc");
    EXPECT_EQ(w->Name, "shop-api");
    EXPECT_EQ(w->Config.CompatibilityDate, "2024-09-23");
    ASSERT_EQ(w->Config.Vars.size(), 2u);
    // toml++ tables keep keys sorted: N comes first.
    EXPECT_EQ(w->Config.Vars[0].Value, "3");
    EXPECT_EQ(w->Config.Vars[1].Value, "\"http://x/*not a comment*/\"");
    ASSERT_EQ(w->Config.KVNamespaces.size(), 1u);
    EXPECT_EQ(w->Config.KVNamespaces[0].ID, "kv1");
    // $schema is present but is not reported as dropped. The streamed front() is evaluated only
    // when the check fails.
    EXPECT_TRUE(w->NotCarried.empty()) << w->NotCarried.front();
}

// Where there is no oakhollow.toml, dev reads the project's own wrangler
// configuration, whichever form it has.
TEST(MigrationTest, ParseWranglerConfigReadsEveryForm) {
    TempDir dir;
    dir.write("wrangler.jsonc", "// dev\n{ \"name\": \"api\", \"main\": \"src/api.ts\", }\n");
    dir.write("wrangler.toml", "name = \"api-toml\"\nmain = \"src/api.ts\"\n");
    // ParseWranglerConfig is given a full file path, and the same call reads both the jsonc and
    // the toml form.
    auto json = wrangler::ParseWranglerConfig(dir.path() + "/wrangler.jsonc");
    ASSERT_TRUE(json) << json.error().message();
    EXPECT_EQ(json->Name, "api");
    EXPECT_EQ(json->Main, "src/api.ts");
    auto toml = wrangler::ParseWranglerConfig(dir.path() + "/wrangler.toml");
    ASSERT_TRUE(toml) << toml.error().message();
    EXPECT_EQ(toml->Name, "api-toml");
}

// The rows cover three failures: a syntax error reported with the line and column where the
// missing comma breaks the object, a root that is an array rather than an object, and an integer
// beyond the signed 64-bit range of TOML integers, which is reported by its key.
TEST(MigrationTest, BrokenJsonFailsWithFileLineAndColumn) {
    struct Row {
        const char* text;
        const char* error;
    } rows[] = {
        {"{\n  \"name\": \"a\"\n  \"main\": \"b\"\n}\n",
         "wrangler.jsonc:3:8: syntax error while parsing object - unexpected string literal; expected '}'"},
        {"[1, 2]", "wrangler.jsonc: the configuration is not a JSON object"},
        {"{\"vars\": {\"N\": 18446744073709551615}}", "wrangler.jsonc: the number of \"N\" is too large for TOML"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        auto w = wrangler::decodeWranglerConfig(row.text, "wrangler.jsonc");
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error().message(), row.error);
    }
    std::string deep(100, '[');
    // The object's brace is level 1, and the k-th [ sits at column 6+k at level k+1. So level 65
    // is reached by the 64th [, at column 70.
    auto w = wrangler::decodeWranglerConfig("{\"a\": " + deep, "wrangler.json");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), "wrangler.json:1:70: nesting deeper than 64 levels");
}

TEST(MigrationTest, OmitListsTheNonInheritedKeysAnEnvironmentLeftOut) {
    // The result lists the keys missing from the environment in sorted order. name and triggers
    // are also absent from the environment, yet they are not listed.
    EXPECT_EQ(wrangler::omittedKeys({"name", "vars", "r2_buckets", "triggers", "kv_namespaces"}, {"vars"}),
              (std::vector<std::string>{"kv_namespaces", "r2_buckets"}));
    // Keys that the environment has beyond the top level do not matter. When the environment
    // covers every top-level key, the result is empty.
    EXPECT_TRUE(wrangler::omittedKeys({"vars"}, {"vars", "d1_databases"}).empty());
}

// A TOML original is kept line for line: comments, blocks and numbers as
// written; environments get omit; unknown keys become comments.
TEST(MigrationWriterTest, TomlKeepsItsTextAndGainsOmit) {
    const std::string original = R"(# The shop's API worker
name = "shop-api"
main = "src/index.ts"
compatibility_date = "2025-01-01"
legacy_flag = true   # from an old tool

[observability]
head_sampling_rate = 0.1 # sample a tenth

# Secrets: STRIPE_KEY
[vars]
MODE = "dev"

[[r2_buckets]]
binding = "FILES"
bucket_name = "files"

[env.production]
name = "shop-api"
vars = { MODE = "prod" }
unknown_here = 1

[env.staging]
[[env.staging.r2_buckets]]
binding = "FILES"
bucket_name = "files-staging"
)";
    // The first argument is the main worker, given as directory, file name and text; the empty
    // directory stands for the project root. The braces hold the list of other services, which is
    // empty here.
    auto written = wrangler::writeMigratedProject({"", "wrangler.toml", original}, {});
    ASSERT_TRUE(written) << written.error().message();
    // The text is kept byte for byte, with three changes: a heading line is added, an omit line
    // goes directly under each environment header, and unknown keys are commented out below a
    // note. Production omits r2_buckets and staging omits vars. observability appears in neither
    // omit list.
    EXPECT_EQ(written->text, R"(# Migrated by oakhollow from wrangler.toml.
# The shop's API worker
name = "shop-api"
main = "src/index.ts"
compatibility_date = "2025-01-01"
# (not carried: unknown to wrangler and oakhollow)
# legacy_flag = true   # from an old tool

[observability]
head_sampling_rate = 0.1 # sample a tenth

# Secrets: STRIPE_KEY
[vars]
MODE = "dev"

[[r2_buckets]]
binding = "FILES"
bucket_name = "files"

[env.production]
omit = ["r2_buckets"]
name = "shop-api"
vars = { MODE = "prod" }
# (not carried: unknown to wrangler and oakhollow)
# unknown_here = 1

[env.staging]
omit = ["vars"]
[[env.staging.r2_buckets]]
binding = "FILES"
bucket_name = "files-staging"
)");
    // Each dropped key is reported with its dotted path and the reason.
    EXPECT_EQ(written->notCarried,
              (std::vector<std::string>{"legacy_flag (unknown to wrangler and oakhollow)",
                                        "env.production.unknown_here (unknown to wrangler and oakhollow)"}));
    EXPECT_TRUE(written->notes.empty());
}

// Where no [env.X] header exists, omit goes after the environment's last dotted line, using the
// same dotted prefix. An environment that exists only through a sub-table such as [env.prod.vars]
// gets a new [env.prod] table holding omit, appended at the end after a blank line.
TEST(MigrationWriterTest, EnvironmentsWithoutAHeaderGetOmitWhereTheyAreDeclared) {
    struct Row {
        const char* original;
        const char* written;
    } rows[] = {
        {"name = \"x\"\nenv.staging.name = \"y\"\n[vars]\nA = \"1\"\n",
         "name = \"x\"\nenv.staging.name = \"y\"\nenv.staging.omit = [\"vars\"]\n[vars]\nA = \"1\"\n"},
        {"name = \"x\"\n[vars]\nA = \"1\"\n[env]\nprod.name = \"y\"\n",
         "name = \"x\"\n[vars]\nA = \"1\"\n[env]\nprod.name = \"y\"\nprod.omit = [\"vars\"]\n"},
        {"name = \"x\"\n[vars]\nA = \"1\"\n[env.prod.vars]\nA = \"2\"\n[[r2_buckets]]\nbinding = \"R\"\n",
         "name = \"x\"\n[vars]\nA = \"1\"\n[env.prod.vars]\nA = \"2\"\n[[r2_buckets]]\nbinding = \"R\"\n\n"
         "[env.prod]\nomit = [\"r2_buckets\"]\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.original);
        auto written = wrangler::writeMigratedProject({"", "wrangler.toml", row.original}, {});
        ASSERT_TRUE(written) << written.error().message();
        EXPECT_EQ(written->text, std::string("# Migrated by oakhollow from wrangler.toml.\n") + row.written);
    }
    // An inline table cannot take an extra key in place. The writer therefore stops with an error
    // that says how to rewrite the table.
    auto inlineEnv = wrangler::writeMigratedProject(
        {"", "wrangler.toml", "name = \"x\"\nenv = { prod = { name = \"y\" } }\n[vars]\nA = \"1\"\n"}, {});
    ASSERT_FALSE(inlineEnv);
    EXPECT_EQ(inlineEnv.error().message(),
              "wrangler.toml: environment \"prod\" is an inline table, which cannot take omit = [...]; write it as "
              "an [env.prod] table and migrate again");
}

TEST(MigrationWriterTest, JsoncBecomesTomlThatReadsLikeIt) {
    const std::string original = R"(/**
 * Configuration of the shop.
 */
{
  "$schema": "node_modules/wrangler/config-schema.json",
  "main": "src/index.ts", // the entry
  "compatibility_flags": [
    "nodejs_compat", // for Buffer
  ],
  "observability": { "head_sampling_rate": 0.10, },
  // The main database
  "d1_databases": [
    { "binding": "DB", "database_name": "shop", "database_id": "1111" },
  ],
  "env": {
    "production": {
      "name": "shop",
      "vars": { "MODE": "prod", "EMPTY": null },
    },
  },
  // Secrets: STRIPE_KEY
}
)";
    auto written = wrangler::writeMigratedProject({"", "wrangler.jsonc", original}, {});
    ASSERT_TRUE(written) << written.error().message();
    // The block comment and the // comments become # comments, and a same-line comment follows its
    // value after two spaces. The number 0.10 keeps its written form, and nested objects become
    // sub-tables. $schema and the null value are commented out, each with its reason.
    EXPECT_EQ(written->text, R"(# Migrated by oakhollow from wrangler.jsonc.
# Configuration of the shop.
# "$schema" = "node_modules/wrangler/config-schema.json" (the JSON editor's schema; TOML has no use for it)
main = "src/index.ts"  # the entry
compatibility_flags = [
    "nodejs_compat",  # for Buffer
]

[observability]
head_sampling_rate = 0.10

# The main database
[[d1_databases]]
binding = "DB"
database_name = "shop"
database_id = "1111"

[env.production]
omit = ["d1_databases"]
name = "shop"

[env.production.vars]
MODE = "prod"
# EMPTY = null (not carried: TOML has no null, so the key is left out)

# Secrets: STRIPE_KEY
)");
    // Only the null is counted as not carried; $schema is commented out but not listed.
    EXPECT_EQ(written->notCarried, std::vector<std::string>{"env.production.vars.EMPTY (TOML has no null)"});
    // A missing top-level name and a missing compatibility_date produce notes, not errors.
    EXPECT_EQ(written->notes,
              (std::vector<std::string>{
                  "wrangler.jsonc has no top-level name: oakhollow.toml has none either (set one before deploying)",
                  "No compatibility_date in wrangler.jsonc: left out, so wrangler takes the newest its runtime "
                  "supports, as before"}));
}

// Several workers: the main one at the top (paths from the project root),
// each other one in its own [[services]] entry with its own blocks.
TEST(MigrationWriterTest, MonorepoServicesKeepTheirOwnBlocks) {
    const std::string web =
        "name = \"web\"\nmain = \"src/index.ts\"\ncompatibility_date = \"2025-01-01\"\n"
        "[assets]\ndirectory = \"./public\"\n";
    const std::string api = R"({
  "name": "api",
  "main": "./src/api.ts",
  // nightly clean-up
  "triggers": { "crons": ["0 3 * * *"] },
  "kv_namespaces": [{ "binding": "CACHE", "id": "kv1" }],
  "d1_databases": [{ "binding": "DB", "database_name": "api" }],
  "env": { "production": { "vars": { "MODE": "prod" } } }
})";
    auto written =
        wrangler::writeMigratedProject({"apps/web", "wrangler.toml", web}, {{"apps/api", "wrangler.jsonc", api}});
    ASSERT_TRUE(written) << written.error().message();
    // Paths are rebased onto the project root: src/index.ts in apps/web becomes
    // apps/web/src/index.ts, and ./public becomes apps/web/public. The service takes both
    // worker_name and name from its own name. A D1 block without migrations_dir is given one under
    // the service's directory, written first. The service's own env blocks are kept only as
    // comments.
    EXPECT_EQ(written->text, R"(# Migrated by oakhollow from apps/web/wrangler.toml.
name = "web"
main = "apps/web/src/index.ts"
compatibility_date = "2025-01-01"
[assets]
directory = "apps/web/public"

# The worker in apps/api (from its wrangler.jsonc)
[[services]]
worker_name = "api"
name = "api"
main = "apps/api/src/api.ts"

# nightly clean-up
[services.triggers]
crons = ["0 3 * * *"]

[[services.kv_namespaces]]
binding = "CACHE"
id = "kv1"

[[services.d1_databases]]
migrations_dir = "apps/api/migrations"
binding = "DB"
database_name = "api"

# (not carried: a service's own environments are not read: the project's [env.X] blocks apply to every worker)
# [env.production.vars]
# MODE = "prod"
)");
    EXPECT_EQ(written->notCarried,
              std::vector<std::string>{"apps/api: env.production (a service's own environments are not read: the "
                                       "project's [env.X] blocks apply to every worker)"});

    // A service configuration without a name fails the whole migration, and the error names its
    // file.
    auto unnamed = wrangler::writeMigratedProject({"apps/web", "wrangler.toml", web},
                                                  {{"apps/api", "wrangler.toml", "main = \"x.ts\"\n"}});
    ASSERT_FALSE(unnamed);
    EXPECT_EQ(unnamed.error().message(), "apps/api/wrangler.toml has no name: a service of the project needs one");
}

}  // namespace
