/*
 * Checks the TOML text that renderWranglerToml and renderWranglerTomlForService build from an
 * OakhollowConfig, and that GenerateWranglerToml and GenerateWranglerTomlForService write that
 * same text to disk. shopConfig builds a base project with one D1, one KV and one queue binding
 * plus staging and production overrides. Most tests copy it, change one field and compare all or
 * part of the output using gmock string matchers. The cases cover the esbuild build command, the
 * compatibility flags that turn on Node platform options, string escaping, per-environment D1
 * sections, Hyperdrive blocks, per-service files, file mode and write errors.
 */
#include "wrangler/wrangler_toml.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/e2e.hpp"

namespace wrangler {
namespace {

using testing::EndsWith;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// The shop project: one binding of each local kind and a staging override.
project::OakhollowConfig shopConfig() {
    project::OakhollowConfig cfg;
    cfg.Name = "shop";
    cfg.Main = "src/index.ts";
    cfg.CompatibilityDate = "2024-12-30";
    cfg.CompatibilityFlags = {"nodejs_compat"};
    // D1 entries render as binding, database_name and database_id, and KV entries as binding, id
    // and an optional preview_id. Queues render as binding and queue under queues.producers.
    cfg.D1Databases = {{"DB", "api-db", "local-mock"}};
    cfg.KVNamespaces = {{"CACHE", "local-kv", ""}};
    cfg.Queues = {{"QUEUE", "local-queue"}};
    // The staging override keeps the binding and name but changes the id, which shows in the
    // [env.staging] block.
    cfg.EnvOverrides["staging"] = {{"DB", "api-db", "YOUR_STAGING_D1_ID"}};
    // Production is present but empty, so it falls back to the top-level D1 list; that is why its
    // block repeats local-mock.
    cfg.EnvOverrides["production"] = {};
    return cfg;
}

// Shows the full layout. main always names dist/worker.js, while the real entry moves into the
// esbuild command. nodejs_compat adds the Node platform flags and banner. Each binding kind gets
// its own array-of-tables block followed by a blank line, and each environment section lists its
// D1 bindings.
TEST(RenderWranglerTomlTest, ShopProject) {
    const std::string expected = R"toml(name = "shop"
main = "dist/worker.js"
compatibility_date = "2024-12-30"
compatibility_flags = ["nodejs_compat"]

# @shared alias: import from shared/ via 'import x from "@shared/db"'
[build]
command = "npx esbuild \"src/index.ts\" --bundle --outfile=dist/worker.js --format=esm --alias:@shared=./shared --platform=node --external:node:* --external:cloudflare:* \"--banner:js=import{createRequire as __oakhollowCreateRequire}from'node:module';const require=((load)=>(id)=>{const m=load(id);return m&&m.default!==undefined?m.default:m})(__oakhollowCreateRequire('/'));\""

[[d1_databases]]
binding = "DB"
database_name = "api-db"
database_id = "local-mock"

[[kv_namespaces]]
binding = "CACHE"
id = "local-kv"

[[queues.producers]]
binding = "QUEUE"
queue = "local-queue"

# Deploy: oakhollow deploy --env staging | production
[env.staging]
[[env.staging.d1_databases]]
binding = "DB"
database_name = "api-db"
database_id = "YOUR_STAGING_D1_ID"

[env.production]
[[env.production.d1_databases]]
binding = "DB"
database_name = "api-db"
database_id = "local-mock"

)toml";
    EXPECT_EQ(renderWranglerToml(shopConfig()), expected);
}

// Each Postgres database adds a [[hyperdrive]] block after the queues, in config order, with id
// local-<binding> and two comment lines naming its environment variable. Connection strings never
// appear in the file, and environment sections carry no hyperdrive entries.
TEST(RenderWranglerTomlTest, HyperdriveGroupsCarryAPlaceholderId) {
    project::OakhollowConfig cfg = shopConfig();
    cfg.PostgresDatabases = {{"PG", "postgres://u:secret@db/shop", "public", 10}, {"ANALYTICS", "postgres://x", "", 5}};
    const std::string text = renderWranglerToml(cfg);
    EXPECT_THAT(
        text,
        HasSubstr("queue = \"local-queue\"\n\n"
                  "[[hyperdrive]]\n"
                  "binding = \"PG\"\n"
                  "id = \"local-PG\"\n"
                  "# For local: set CLOUDFLARE_HYPERDRIVE_LOCAL_CONNECTION_STRING_PG in .env\n"
                  "# For remote: run 'wrangler hyperdrive create <name> --connection-string=...' and add id here\n"
                  "\n"
                  "[[hyperdrive]]\n"
                  "binding = \"ANALYTICS\"\n"
                  "id = \"local-ANALYTICS\"\n"
                  "# For local: set CLOUDFLARE_HYPERDRIVE_LOCAL_CONNECTION_STRING_ANALYTICS in .env\n"
                  "# For remote: run 'wrangler hyperdrive create <name> --connection-string=...' and add id here\n"
                  "\n"
                  "# Deploy: oakhollow deploy --env staging | production\n"));
    // Connection strings reach wrangler through the environment only.
    EXPECT_THAT(text, Not(HasSubstr("postgres://")));
    // Only D1 bindings are repeated under the environments.
    EXPECT_THAT(text.substr(text.find("[env.staging]")), Not(HasSubstr("hyperdrive")));
}

// flagsLine is the exact line expected after compatibility_date, and nodePlatform says whether the
// build command should end with the platform suffix.
struct FlagsCase {
    const char* what;
    std::vector<std::string> flags;
    const char* flagsLine;  // nullptr: no compatibility_flags line
    bool nodePlatform;
};

// Only the exact strings nodejs_compat or nodejs_compat_v2 turn on the platform suffix. A
// different letter case or a trailing blank leaves it off, and two matching flags still add it
// only once. Flags are written in order with quotes escaped, and the line is left out when the
// list is empty.
TEST(RenderWranglerTomlTest, CompatibilityFlagsAndNodePlatform) {
    const FlagsCase cases[] = {
        {"none", {}, nullptr, false},
        {"nodejs_compat", {"nodejs_compat"}, R"(compatibility_flags = ["nodejs_compat"])", true},
        {"v2 and v1 add the flags once",
         {"nodejs_compat_v2", "nodejs_compat"},
         R"(compatibility_flags = ["nodejs_compat_v2", "nodejs_compat"])",
         true},
        {"letter case differs", {"NodeJS_Compat"}, R"(compatibility_flags = ["NodeJS_Compat"])", false},
        {"trailing blank differs", {"nodejs_compat "}, R"(compatibility_flags = ["nodejs_compat "])", false},
        {"other flag",
         {"streams_enable_constructors"},
         R"(compatibility_flags = ["streams_enable_constructors"])",
         false},
        {"quoted", {"a\"b"}, R"(compatibility_flags = ["a\"b"])", false},
    };
    // The suffix is spelled as it appears inside the quoted command value, so each of its inner
    // quotes carries a backslash.
    const std::string platform =
        " --platform=node --external:node:* --external:cloudflare:* \\\"--banner:js=import{createRequire as "
        "__oakhollowCreateRequire}from'node:module';const require=((load)=>(id)=>{const m=load(id);return "
        "m&&m.default!==undefined?m.default:m})(__oakhollowCreateRequire('/'));\\\"";
    for (const FlagsCase& c : cases) {
        project::OakhollowConfig cfg = shopConfig();
        cfg.CompatibilityFlags = c.flags;
        const std::string text = renderWranglerToml(cfg);
        // The blank line and the alias comment before [build] appear whether or not a flags line
        // is written.
        const std::string expectedHead =
            "name = \"shop\"\nmain = \"dist/worker.js\"\ncompatibility_date = \"2024-12-30\"\n" +
            (c.flagsLine ? std::string(c.flagsLine) + "\n" : std::string()) +
            "\n# @shared alias: import from shared/ via 'import x from \"@shared/db\"'\n[build]\n";
        EXPECT_THAT(text, StartsWith(expectedHead)) << c.what;
        const std::string command =
            "command = \"npx esbuild \\\"src/index.ts\\\" --bundle --outfile=dist/worker.js --format=esm "
            "--alias:@shared=./shared" +
            (c.nodePlatform ? platform : std::string()) + "\"\n\n";
        EXPECT_THAT(text, HasSubstr("[build]\n" + command)) << c.what;
    }
}

TEST(RenderWranglerTomlTest, MainWithAQuoteIsEscapedTwice) {
    project::OakhollowConfig cfg = shopConfig();
    // Flags are cleared so the command ends right after the alias option, which lets the match
    // include the closing quote.
    cfg.CompatibilityFlags = {};
    cfg.Main = "src/we\"ird\\.ts";
    // Inner quoting gives "src/we\"ird\\.ts"; the command key quotes that again.
    EXPECT_THAT(renderWranglerToml(cfg),
                HasSubstr(R"(command = "npx esbuild \"src/we\\\"ird\\\\.ts\" --bundle --outfile=dist/worker.js)"
                          R"( --format=esm --alias:@shared=./shared")"
                          "\n"));
}

// A non-empty preview id adds a preview_id line. An empty id is still written as id = "", while an
// empty preview id adds no line.
TEST(RenderWranglerTomlTest, KVPreviewIdLine) {
    project::OakhollowConfig cfg = shopConfig();
    cfg.KVNamespaces = {{"CACHE", "kv-1", "kv-preview"}, {"SESSIONS", "", ""}};
    EXPECT_THAT(renderWranglerToml(cfg), HasSubstr("[[kv_namespaces]]\nbinding = \"CACHE\"\nid = \"kv-1\"\n"
                                                   "preview_id = \"kv-preview\"\n\n"
                                                   "[[kv_namespaces]]\nbinding = \"SESSIONS\"\nid = \"\"\n\n"));
}

// With no overrides, both environments repeat every top-level D1 binding in order, after the
// deploy comment at the end of the file.
TEST(RenderWranglerTomlTest, EnvironmentsFallBackToTopLevelD1) {
    project::OakhollowConfig cfg = shopConfig();
    cfg.D1Databases = {{"DB", "api-db", "local-mock"}, {"LOGS", "logs-db", "logs-id"}};
    cfg.EnvOverrides.clear();  // a map without the keys behaves like empty lists
    const std::string envText =
        "[env.staging]\n"
        "[[env.staging.d1_databases]]\nbinding = \"DB\"\ndatabase_name = \"api-db\"\ndatabase_id = \"local-mock\"\n\n"
        "[[env.staging.d1_databases]]\nbinding = \"LOGS\"\ndatabase_name = \"logs-db\"\ndatabase_id = \"logs-id\"\n\n"
        "[env.production]\n"
        "[[env.production.d1_databases]]\nbinding = \"DB\"\ndatabase_name = \"api-db\"\ndatabase_id = "
        "\"local-mock\"\n\n"
        "[[env.production.d1_databases]]\nbinding = \"LOGS\"\ndatabase_name = \"logs-db\"\ndatabase_id = "
        "\"logs-id\"\n\n";
    EXPECT_THAT(renderWranglerToml(cfg), EndsWith("# Deploy: oakhollow deploy --env staging | production\n" + envText));

    cfg.EnvOverrides["staging"] = {};
    // A non-empty override replaces the whole list for that environment: production gets only DB
    // with prod-id, and LOGS is not carried over.
    cfg.EnvOverrides["production"] = {{"DB", "api-db", "prod-id"}};
    EXPECT_THAT(renderWranglerToml(cfg), EndsWith("[env.production]\n"
                                                  "[[env.production.d1_databases]]\nbinding = \"DB\"\ndatabase_name = "
                                                  "\"api-db\"\ndatabase_id = \"prod-id\"\n\n"));
}

// With no bindings and no flags, only the header, the build section and two empty environment
// headers remain. An empty name is still written as an empty quoted string.
TEST(RenderWranglerTomlTest, NoBindingsAtAll) {
    project::OakhollowConfig cfg;
    cfg.Name = "";
    cfg.Main = "src/index.ts";
    cfg.CompatibilityDate = "2024-01-01";
    EXPECT_EQ(renderWranglerToml(cfg),
              "name = \"\"\n"
              "main = \"dist/worker.js\"\n"
              "compatibility_date = \"2024-01-01\"\n"
              "\n"
              "# @shared alias: import from shared/ via 'import x from \"@shared/db\"'\n"
              "[build]\n"
              "command = \"npx esbuild \\\"src/index.ts\\\" --bundle --outfile=dist/worker.js --format=esm "
              "--alias:@shared=./shared\"\n"
              "\n"
              "# Deploy: oakhollow deploy --env staging | production\n"
              "[env.staging]\n"
              "[env.production]\n");
}

// Newline, quote and backslash are escaped as \n, \" and \\, while non-ASCII UTF-8 bytes pass
// through unchanged.
TEST(RenderWranglerTomlTest, ValuesAreQuotedAndNonAsciiStays) {
    project::OakhollowConfig cfg = shopConfig();
    cfg.Name = "caf\xC3\xA9\n\"x\"\\";
    EXPECT_THAT(renderWranglerToml(cfg), StartsWith("name = \"caf\xC3\xA9\\n\\\"x\\\"\\\\\"\n"));
}

// A service file is named <project>-<service> and points main one directory up at
// dist/<service>.js, while the build writes dist/<service>.js from the service entry. It has no
// compatibility flags, alias comment or environment sections, and it uses a one-line Hyperdrive
// comment.
TEST(RenderWranglerTomlForServiceTest, ApiServiceOfShop) {
    project::OakhollowConfig cfg = shopConfig();
    cfg.PostgresDatabases = {{"PG", "postgres://x", "", 10}};
    const std::string expected = R"toml(name = "shop-api"
main = "../dist/api.js"
compatibility_date = "2024-12-30"

[build]
command = "npx esbuild \"services/api/index.ts\" --bundle --outfile=dist/api.js --format=esm --alias:@shared=./shared"

[[d1_databases]]
binding = "DB"
database_name = "api-db"
database_id = "local-mock"

[[kv_namespaces]]
binding = "CACHE"
id = "local-kv"

[[queues.producers]]
binding = "QUEUE"
queue = "local-queue"

[[hyperdrive]]
binding = "PG"
id = "local-PG"
# Set CLOUDFLARE_HYPERDRIVE_LOCAL_CONNECTION_STRING_PG in .env

)toml";
    EXPECT_EQ(renderWranglerTomlForService(cfg, project::Service{"api", "services/api/index.ts"}), expected);
}

TEST(RenderWranglerTomlForServiceTest, NoBindings) {
    project::OakhollowConfig cfg;
    cfg.Name = "p";
    cfg.CompatibilityDate = "2024-01-01";
    cfg.CompatibilityFlags = {"nodejs_compat"};  // never used for services
    // The name joins project and service with a hyphen, so "p" and "jobs" give p-jobs. The blank
    // line after the command is the last line when there are no bindings.
    EXPECT_EQ(renderWranglerTomlForService(cfg, project::Service{"jobs", "services/jobs/index.ts"}),
              "name = \"p-jobs\"\n"
              "main = \"../dist/jobs.js\"\n"
              "compatibility_date = \"2024-01-01\"\n"
              "\n"
              "[build]\n"
              "command = \"npx esbuild \\\"services/jobs/index.ts\\\" --bundle --outfile=dist/jobs.js --format=esm "
              "--alias:@shared=./shared\"\n"
              "\n");
}

// Both writers store exactly what the matching renderer returns, and mode 0644 is checked on the
// main file. The rerun over longer stale content shows the file is replaced as a whole, not
// overwritten only in part.
TEST(GenerateWranglerTomlTest, WritesFilesWithMode0644) {
    testsupport::TempDir dir;
    const project::OakhollowConfig cfg = shopConfig();
    const project::Service svc{"api", "services/api/index.ts"};
    const std::string mainPath = dir.path() + "/wrangler.toml";
    const std::string svcPath = dir.path() + "/wrangler-api.toml";

    ASSERT_TRUE(GenerateWranglerToml(cfg, mainPath).has_value());
    ASSERT_TRUE(GenerateWranglerTomlForService(cfg, svc, svcPath).has_value());
    EXPECT_EQ(dir.read("wrangler.toml"), renderWranglerToml(cfg));
    EXPECT_EQ(dir.read("wrangler-api.toml"), renderWranglerTomlForService(cfg, svc));
    struct stat st {};
    ASSERT_EQ(stat(mainPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // A second run replaces the content.
    dir.write("wrangler.toml", "stale content that is longer than nothing at all ................................\n");
    project::OakhollowConfig renamed = cfg;
    renamed.Name = "renamed";
    ASSERT_TRUE(GenerateWranglerToml(renamed, mainPath).has_value());
    EXPECT_EQ(dir.read("wrangler.toml"), renderWranglerToml(renamed));
}

// A missing parent directory makes both writes fail, and each error keeps the underlying write
// error as its cause with a prefix. The main writer says wrangler.toml whatever path it was given,
// while the service writer names the actual path.
TEST(GenerateWranglerTomlTest, WriteFailures) {
    testsupport::TempDir dir;
    const std::string missing = dir.path() + "/no/such/dir/wrangler-x.toml";

    auto mainResult = GenerateWranglerToml(shopConfig(), missing);
    ASSERT_FALSE(mainResult.has_value());
    ASSERT_NE(mainResult.error().cause(), nullptr);
    EXPECT_EQ(mainResult.error().message(), "failed to write wrangler.toml: " + mainResult.error().cause()->message());

    auto svcResult = GenerateWranglerTomlForService(shopConfig(), project::Service{"x", "x.ts"}, missing);
    ASSERT_FALSE(svcResult.has_value());
    ASSERT_NE(svcResult.error().cause(), nullptr);
    EXPECT_EQ(svcResult.error().message(), "failed to write " + missing + ": " + svcResult.error().cause()->message());
}

}  // namespace
}  // namespace wrangler
