// Reading wrangler.toml, converting it and writing oakhollow.toml.
#include "wrangler/migrate.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>

#include <toml++/toml.h>

#include "support/e2e.hpp"
#include "wrangler/wrangler_toml.hpp"

namespace {

using testsupport::TempDir;

// A decoded value as TOML text, for comparing values across files.
std::string text(const toml::node& node) {
    std::string out;
    if (const toml::table* t = node.as_table()) {
        for (const auto& [k, v] : *t) out += std::string(k.str()) + "=" + text(v) + ",";
        return "{" + out + "}";
    }
    if (const toml::array* a = node.as_array()) {
        for (const toml::node& v : *a) out += text(v) + ",";
        return "[" + out + "]";
    }
    std::ostringstream value;
    node.visit([&value](const auto& v) {
        if constexpr (toml::is_value<decltype(v)>) value << v;
    });
    return value.str();
}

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
    auto w = wrangler::DetectWranglerToml(dir.path());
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
    EXPECT_EQ(cfg.Vars[0].Value, "\"https://api.example.com\"");
    EXPECT_EQ(cfg.Extra, (project::TomlEntries{
                             {"workers_dev", "true"},
                             {"routes", "[{ pattern = \"shop.example.com/*\", zone_name = \"example.com\" }]"}}));
    ASSERT_EQ(cfg.Environments.size(), 1u);
    EXPECT_EQ(cfg.Environments[0].WorkerName, "shop-api-staging");
    EXPECT_TRUE(w->NotCarried.empty());
}

// wrangler.toml -> oakhollow.toml -> wrangler.toml keeps every value the
// original declared, at the top level and in each environment, and gives
// each environment the bindings it does not inherit.
TEST(MigrationTest, RoundTripKeepsEveryDeclaredValue) {
    const char* cases[] = {
        kFullWrangler,
        R"(name = "typed"
main = "src/index.ts"
compatibility_date = "2025-01-01"
[vars]
DEBUG = true
RETRIES = 3
RATIO = 0.5
LIST = ["a", "b"]
NESTED = { a = "b", "quoted key" = 'say "x" \\back' }
ESCAPED = "tab\there \"q\" back\\slash"
)",
        R"(name = "p4"
main = "src/index.ts"
compatibility_date = "2025-01-01"
compatibility_flags = ["nodejs_compat"]
r2_buckets = [{ binding = "FILES", bucket_name = "files" }]
[triggers]
crons = ["*/5 * * * *"]
[[durable_objects.bindings]]
name = "ROOM"
class_name = "Room"
[[migrations]]
tag = "v1"
new_classes = ["Room"]
[[d1_databases]]
binding = "DB"
database_name = "p4-dev"
[[kv_namespaces]]
binding = "KV"
[[queues.producers]]
binding = "Q"
queue = "jobs"
[[queues.consumers]]
queue = "jobs"
max_batch_size = 5
[[services]]
binding = "AUTH"
service = "auth-worker"
entrypoint = "AuthEntry"
[[hyperdrive]]
binding = "HD"
id = "0123"
[env.production]
name = "p4"
routes = [{ pattern = "p4.example.com/*", zone_name = "example.com" }]
vars = { MODE = "prod" }
[[env.production.d1_databases]]
binding = "DB"
database_name = "p4-prod"
database_id = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"
[env.staging]
[[env.staging.d1_databases]]
binding = "DB"
)",
    };
    for (const char* original : cases) {
        SCOPED_TRACE(original);
        auto w = wrangler::decodeWranglerToml(original);
        ASSERT_TRUE(w) << w.error().message();
        const std::string oakText = wrangler::oakhollowTomlText(wrangler::ConvertWranglerToOakhollow(*w));
        auto reread = project::parseOakhollowText(oakText);
        ASSERT_TRUE(reread) << reread.error().message() << "\n" << oakText;
        const std::string generated = wrangler::renderWranglerToml(*reread);
        toml::table before = toml::parse(std::string_view(original));
        toml::table after;
        ASSERT_NO_THROW(after = toml::parse(generated)) << generated;
        for (const auto& [key, value] : before) {
            if (key == "main" || key == "env") continue;
            ASSERT_TRUE(after.get(key)) << key.str() << "\n" << generated;
            EXPECT_EQ(text(*after.get(key)), text(value)) << key.str() << "\n" << generated;
        }
        if (const toml::table* envs = before["env"].as_table()) {
            for (const auto& [name, body] : *envs) {
                const toml::table* regenerated = after["env"][name].as_table();
                ASSERT_TRUE(regenerated) << name.str();
                for (const auto& [key, value] : *body.as_table()) {
                    if (key == "d1_databases") continue;
                    ASSERT_TRUE(regenerated->get(key)) << key.str();
                    EXPECT_EQ(text(*regenerated->get(key)), text(value)) << key.str();
                }
                for (const char* inherited : {"kv_namespaces", "queues", "hyperdrive", "services", "r2_buckets",
                                              "durable_objects", "vars", "d1_databases"}) {
                    if (before.contains(inherited)) {
                        EXPECT_TRUE(regenerated->contains(inherited)) << inherited;
                    }
                }
            }
        }
    }
}

TEST(MigrationTest, EnvironmentDatabasesStayTheirOwn) {
    auto w = wrangler::decodeWranglerToml(
        "name = \"p4\"\n[[d1_databases]]\nbinding = \"DB\"\ndatabase_name = \"p4-dev\"\n"
        "[env.production]\nname = \"p4\"\n[[env.production.d1_databases]]\nbinding = \"DB\"\n"
        "database_name = \"p4-prod\"\n[env.staging]\n[[env.staging.d1_databases]]\nbinding = \"DB\"\n");
    ASSERT_TRUE(w) << w.error().message();
    auto cfg = project::parseOakhollowText(wrangler::oakhollowTomlText(wrangler::ConvertWranglerToOakhollow(*w)));
    ASSERT_TRUE(cfg);
    ASSERT_EQ(cfg->EnvOverrides["production"].size(), 1u);
    EXPECT_EQ(cfg->EnvOverrides["production"][0].DatabaseName, "p4-prod");
    EXPECT_EQ(cfg->environment("production")->WorkerName, "p4");
    // Unnamed: the environment's own name, never production's.
    EXPECT_EQ(cfg->EnvOverrides["staging"][0].DatabaseName, "p4-dev-staging");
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
        auto cfg = wrangler::DetectWranglerToml(dir.path());
        ASSERT_FALSE(cfg);
        EXPECT_EQ(cfg.error().message(), std::string("failed to parse wrangler.toml: ") + row.error);
    }
}

TEST(MigrationTest, DeepNestingIsRefusedBeforeDecoding) {
    std::string deep = "[a";
    for (int i = 0; i < 160000; ++i) deep += ".a";
    deep += "]\n";
    auto cfg = wrangler::decodeWranglerToml(deep);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message(), "wrangler.toml:1:129: nesting deeper than 64 levels");
}

TEST(MigrationTest, DetectNamesTheDirectoryWhenThereIsNoFile) {
    TempDir dir;
    auto cfg = wrangler::DetectWranglerToml(dir.path());
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message(), "no wrangler.toml found in " + dir.path());

    dir.write("wrangler.toml", "name = \"unterminated\n");
    auto broken = wrangler::DetectWranglerToml(dir.path());
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message().rfind("failed to parse wrangler.toml: wrangler.toml:1:", 0), 0u)
        << broken.error().message();
}

}  // namespace
