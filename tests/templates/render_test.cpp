/*
 * Tests the small template language and the embedded templates rendered with it. renderText and
 * renderFile parse text with Template::parse and execute it with makeTemplateData(name, db), whose
 * IsD1 and IsNeon flags decide which {{if}} blocks survive. The tests check rendered text, the
 * accepted constructs and their error messages. They then parse each template's rendered
 * package.json and oakhollow.toml to check scripts, dependencies, bindings and entry points, and
 * finally feed the configurations to the project configuration reader.
 */
#include "templates/render.hpp"

#include <gtest/gtest.h>
#include <toml++/toml.h>
#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

#include "project/config.hpp"
#include "support/e2e.hpp"
#include "support/scoped_chdir.hpp"
#include "templates/fs.hpp"

namespace {

using templates::makeTemplateData;
using templates::Template;

// A parse or run failure is recorded and yields empty text, so the case also fails on its expected
// output.
std::string renderText(const std::string& text, const std::string& db, const std::string& name = "my-app") {
    auto t = Template::parse("t.txt", text);
    EXPECT_TRUE(t) << t.error().message();
    if (!t) return "";
    auto out = t->execute(makeTemplateData(name, db));
    EXPECT_TRUE(out);
    return out ? *out : "";
}

// Only the exact strings "d1" and "neon" set a flag.
TEST(TemplateData, FlagsFollowTheDatabaseChoice) {
    auto d1 = makeTemplateData("x", "d1");
    EXPECT_TRUE(d1.IsD1);
    EXPECT_FALSE(d1.IsNeon);
    auto neon = makeTemplateData("x", "neon");
    EXPECT_FALSE(neon.IsD1);
    EXPECT_TRUE(neon.IsNeon);
    // Any other database name sets neither flag but is kept as typed in Database.
    auto other = makeTemplateData("x", "mysql");
    EXPECT_FALSE(other.IsD1);
    EXPECT_FALSE(other.IsNeon);
    EXPECT_EQ(other.Database, "mysql");
}

struct RenderCase {
    const char* text;
    const char* db;
    const char* want;
};

// In the third case the line breaks after {{if}} and {{end}} are both kept, giving "a\n\nd1\n\nb".
// With neon the block and its inner breaks go, leaving the break before {{if}} and the one after
// {{end}}: "a\n\nb".
TEST(TemplateRender, KeepsTextAndLineBreaksAroundActions) {
    const RenderCase cases[] = {
        {"name = \"{{.ProjectName}}\"\n", "d1", "name = \"my-app\"\n"},
        {"{{ .ProjectName }}-{{.ProjectName}}", "d1", "my-app-my-app"},
        {"a\n{{if .IsD1}}\nd1\n{{end}}\nb", "d1", "a\n\nd1\n\nb"},
        {"a\n{{if .IsD1}}\nd1\n{{end}}\nb", "neon", "a\n\nb"},
        {"{{if .IsNeon}}n{{if .IsD1}}x{{end}}{{end}}|", "neon", "n|"},
        {"{{if .IsD1}}d{{end}}{{if .IsNeon}}n{{end}}.", "other", "."},
        {"braces { } and } { and $1 stay", "d1", "braces { } and } { and $1 stay"},
        {"", "d1", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(renderText(c.text, c.db), c.want) << c.text << " / " << c.db;
    }
}

// No escaping of any kind: the quote, angle brackets and ampersand come out as typed.
TEST(TemplateRender, InsertsTheNameWithoutEscaping) {
    EXPECT_EQ(renderText("\"{{.ProjectName}}\"", "d1", "a\"<b>&"), "\"a\"<b>&\"");
}

TEST(TemplateParse, RefusesAnythingButTheThreeConstructs) {
    const std::pair<const char*, const char*> cases[] = {
        {"x {{.Database}}", "template: src/x.ts:1: unsupported action {{.Database}}"},
        {"a\nb {{printf \"%s\" .ProjectName}}",
         "template: src/x.ts:2: unsupported action {{printf \"%s\" .ProjectName}}"},
        {"{{if .IsD1}}\n{{else}}\n{{end}}", "template: src/x.ts:2: unsupported action {{else}}"},
        {"{{- .ProjectName}}", "template: src/x.ts:1: unsupported action {{- .ProjectName}}"},
        {"{{/* note */}}", "template: src/x.ts:1: unsupported action {{/* note */}}"},
        {"const o = {{ a: 1 }};", "template: src/x.ts:1: unsupported action {{ a: 1 }}"},
        {"\n\n{{.ProjectName", "template: src/x.ts:3: unclosed action"},
        {"x\n{{end}}", "template: src/x.ts:2: unexpected {{end}}"},
        {"{{if .IsNeon}}\nx\n", "template: src/x.ts:1: unexpected EOF: {{if}} without {{end}}"},
        {"{{if .IsD2}}{{end}}", "template: src/x.ts:1: unsupported action {{if .IsD2}}"},
    };
    // ASSERT stops the whole test at the first text that parses, so later cases then go unchecked.
    for (const auto& [text, want] : cases) {
        auto t = Template::parse("src/x.ts", text);
        ASSERT_FALSE(t) << text;
        EXPECT_EQ(t.error().message(), want);
    }
}

// Renders one embedded template file.
std::string renderFile(const std::string& tmpl, const std::string& file, const std::string& db,
                       const std::string& name = "my-app") {
    // Reads the template through the embedded file system and names the parsed template by its
    // relative path, so errors read like "template: src/index.ts:...".
    auto content = templates::FS().readFile("templates/" + tmpl + "/" + file);
    EXPECT_TRUE(content) << tmpl << "/" << file;
    if (!content) return "";
    auto t = Template::parse(file, *content);
    EXPECT_TRUE(t) << t.error().message();
    if (!t) return "";
    return *t->execute(makeTemplateData(name, db));
}

// The same nine templates the template folder holds, in a different order.
const std::vector<std::string> kTemplates = {"blank",      "api",       "api-neon",     "express",   "express-neon",
                                             "multi-func", "cron-neon", "webhook-neon", "blank-neon"};

// Walks every file of every template, not only the files other tests name, so any new file must
// render cleanly too.
TEST(EmbeddedTemplates, EveryFileRendersForEveryDatabase) {
    for (const auto& tmpl : kTemplates) {
        auto r = templates::FS().walk("templates/" + tmpl, [&](const std::string& path, bool isDir) {
            if (isDir) return util::Result<void>{};
            // Strips "templates/<tmpl>/" so that renderFile can rebuild the path itself.
            std::string rel = path.substr(std::string("templates/" + tmpl + "/").size());
            // "other" takes neither branch, so every file must also render when both database
            // blocks drop out.
            for (const char* db : {"d1", "neon", "other"}) {
                std::string out = renderFile(tmpl, rel, db);
                EXPECT_EQ(out.find("{{"), std::string::npos) << path;
                EXPECT_FALSE(out.empty()) << path;
                EXPECT_EQ(out.back(), '\n') << path << " should end with a line break";
            }
            return util::Result<void>{};
        });
        EXPECT_TRUE(r);
    }
}

using Deps = std::map<std::string, std::string>;
struct PackageCase {
    std::string tmpl;
    Deps scripts;
    Deps deps;
    Deps devDeps;
};

// Turns a JSON object of string values into a map for a one-line comparison. Anything that is not
// an object, such as a missing key read back as null, gives an empty map.
Deps toMap(const nlohmann::json& j) {
    Deps out;
    if (j.is_object()) {
        for (auto it = j.begin(); it != j.end(); ++it) out[it.key()] = it.value().get<std::string>();
    }
    return out;
}

// The expected dependency sets are built from a shared base, so each case lists only how it
// differs.
TEST(EmbeddedTemplates, PackageJsonDeclaresScriptsAndDependencies) {
    const Deps testScripts = {{"test", "vitest run"}, {"test:watch", "vitest"}};
    const Deps sdk = {{"@oakhollow/sdk", "^0.2.0"}};
    const Deps sdkHono = {{"@oakhollow/sdk", "^0.2.0"}, {"hono", "^4.0.0"}};
    // The newest Workers test pool that still offers /config and vitest 3,
    // and a wrangler 4 whose runtime has cloudflare:node.
    // Every template type-checks as shipped: typescript and the workers types.
    const Deps pool = {{"@cloudflare/vitest-pool-workers", "^0.12.0"},
                       {"@cloudflare/workers-types", "^4.20250101.0"},
                       {"typescript", "^5.7.0"},
                       {"vitest", "~3.2.0"},
                       {"wrangler", "~4.173.1"}};
    // The sets grow by copying. express ends with the five pool packages plus esbuild,
    // coverage-istanbul and @types/express, eight in all.
    Deps poolEsbuild = pool;
    poolEsbuild["esbuild"] = "^0.24.0";
    Deps poolTypes = pool;
    poolTypes["@types/express"] = "^5.0.0";
    // The Worker templates ship a test configuration with coverage, whose
    // provider must match vitest's version.
    Deps poolCoverage = pool;
    poolCoverage["@vitest/coverage-istanbul"] = "~3.2.0";
    Deps poolEsbuildCoverage = poolEsbuild;
    poolEsbuildCoverage["@vitest/coverage-istanbul"] = "~3.2.0";
    Deps expressDeps = poolEsbuildCoverage;
    expressDeps["@types/express"] = "^5.0.0";
    const std::vector<PackageCase> cases = {
        {"blank", testScripts, sdk, poolCoverage},
        {"api", testScripts, sdkHono, poolEsbuildCoverage},
        {"express", testScripts, {{"@oakhollow/sdk", "^0.2.0"}, {"express", "^5.1.0"}}, expressDeps},
        {"api-neon", {}, sdkHono, pool},
        {"express-neon", {}, {{"@oakhollow/sdk", "^0.2.0"}, {"express", "^5.1.0"}}, poolTypes},
        {"blank-neon", testScripts, sdk, pool},
        {"cron-neon", testScripts, sdk, pool},
        {"webhook-neon", testScripts, sdkHono, pool},
        {"multi-func",
         {{"dev", "oakhollow dev"}, {"deploy", "oakhollow deploy"}, {"test", "vitest run"}},
         sdkHono,
         poolCoverage},
    };
    // Rendered with the name "demo" and d1, so the name must come through unchanged.
    for (const auto& c : cases) {
        // Parsing without exceptions marks bad JSON as discarded, so a broken package.json fails
        // this assertion instead of throwing.
        auto j = nlohmann::json::parse(renderFile(c.tmpl, "package.json", "d1", "demo"), nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << c.tmpl;
        EXPECT_EQ(j.value("name", ""), "demo") << c.tmpl;
        EXPECT_EQ(j.value("private", false), true) << c.tmpl;
        EXPECT_EQ(j.value("type", ""), "module") << c.tmpl;
        // A template with no scripts must leave the key out rather than ship an empty object;
        // value() then supplies an empty object for the map check.
        EXPECT_EQ(j.contains("scripts"), !c.scripts.empty()) << c.tmpl;
        EXPECT_EQ(toMap(j.value("scripts", nlohmann::json::object())), c.scripts) << c.tmpl;
        // operator[] on a missing key inserts null, which toMap reads as an empty map.
        EXPECT_EQ(toMap(j["dependencies"]), c.deps) << c.tmpl;
        EXPECT_EQ(toMap(j["devDependencies"]), c.devDeps) << c.tmpl;
    }
}

// A TOML syntax error becomes a test failure naming the template, plus an empty table, so the
// lookups that follow read as missing.
toml::table parseToml(const std::string& tmpl, const std::string& db) {
    std::string text = renderFile(tmpl, "oakhollow.toml", db, "demo");
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& e) {
        ADD_FAILURE() << tmpl << ": " << e.description();
        return toml::table{};
    }
}

// Non-string or missing values become "<missing>", so a wrong type fails the comparison with a
// readable value.
std::string str(const toml::node_view<toml::node>& n) {
    return n.value_or(std::string("<missing>"));
}

// Every template must render the name into the top-level name key.
TEST(EmbeddedTemplates, OakhollowTomlDeclaresTheBindings) {
    for (const auto& tmpl : kTemplates) {
        auto t = parseToml(tmpl, "d1");
        EXPECT_EQ(str(t["name"]), "demo") << tmpl;
    }

    auto blank = parseToml("blank", "d1");
    EXPECT_EQ(str(blank["main"]), "src/index.ts");
    // blank uses the fallback date constant rather than a date of its own, and its production env
    // table exists but holds nothing.
    EXPECT_EQ(str(blank["compatibility_date"]), templates::kFallbackCompatibilityDate);
    ASSERT_TRUE(blank["env"]["production"].is_table());
    EXPECT_TRUE(blank["env"]["production"].as_table()->empty());
    EXPECT_FALSE(blank.contains("d1_databases"));

    for (const char* tmpl : {"api", "express"}) {
        auto t = parseToml(tmpl, "neon");  // the database choice does not change these files
        EXPECT_EQ(str(t["d1_databases"][0]["binding"]), "DB");
        EXPECT_EQ(str(t["d1_databases"][0]["database_name"]), "api-db");
        // api and express keep placeholder ids for local runs, and per-environment ids to be
        // filled in.
        EXPECT_EQ(str(t["d1_databases"][0]["database_id"]), "local-mock");
        EXPECT_EQ(str(t["kv_namespaces"][0]["binding"]), "CACHE");
        EXPECT_EQ(str(t["kv_namespaces"][0]["id"]), "local-kv");
        EXPECT_EQ(str(t["queues"]["producers"][0]["binding"]), "QUEUE");
        EXPECT_EQ(str(t["queues"]["producers"][0]["queue"]), "local-queue");
        EXPECT_EQ(str(t["env"]["staging"]["d1_databases"][0]["database_id"]), "YOUR_STAGING_D1_ID");
        EXPECT_EQ(str(t["env"]["production"]["d1_databases"][0]["database_id"]), "YOUR_PRODUCTION_D1_ID");
        EXPECT_EQ(str(t["env"]["production"]["d1_databases"][0]["database_name"]), "api-db");
    }
    // Express 5 loads node:os and, through debug, node:tty: a date whose
    // runtime has the one, and the flag for the other.
    EXPECT_EQ(str(parseToml("express", "d1")["compatibility_date"]), "2025-12-01");
    EXPECT_EQ(str(parseToml("express", "d1")["compatibility_flags"][0]), "nodejs_compat");
    EXPECT_EQ(str(parseToml("express", "d1")["compatibility_flags"][1]), "enable_nodejs_tty_module");
    EXPECT_NE(renderFile("api", "oakhollow.toml", "d1")
                  .find("# Deploy: oakhollow deploy --env staging | production\n"
                        "# Replace database_id with your Cloudflare D1 ID for each env\n"),
              std::string::npos);
    // The deploy hint is in the api file only; express has none.
    EXPECT_EQ(renderFile("express", "oakhollow.toml", "d1").find("# Deploy"), std::string::npos);

    // Checks the keys common to the -neon templates. d1 is passed as the database choice, yet none
    // of these files grows a d1_databases table.
    for (const char* tmpl : {"api-neon", "express-neon", "blank-neon", "cron-neon", "webhook-neon"}) {
        auto t = parseToml(tmpl, "d1");
        EXPECT_EQ(str(t["main"]), "src/index.ts") << tmpl;
        EXPECT_EQ(str(t["postgres_databases"][0]["binding"]), "PG") << tmpl;
        EXPECT_EQ(str(t["postgres_databases"][0]["connection_string"]), "$DATABASE_URL") << tmpl;
        // Only these two templates set a pool size. The others read as 0 through value_or, so
        // leaving the key out passes.
        bool pooled = std::string(tmpl) == "api-neon" || std::string(tmpl) == "express-neon";
        EXPECT_EQ(t["postgres_databases"][0]["pool_size"].value_or(int64_t{0}), pooled ? 10 : 0) << tmpl;
        EXPECT_EQ(str(t["kv_namespaces"][0]["id"]), "local-kv") << tmpl;
        EXPECT_EQ(str(t["queues"]["producers"][0]["queue"]), "local-queue") << tmpl;
        EXPECT_FALSE(t.contains("d1_databases")) << tmpl;
    }
    EXPECT_NE(renderFile("express-neon", "oakhollow.toml", "d1")
                  .find("compatibility_date = \"2025-12-01\"\n# Support for Express (nodejs_compat)\n"
                        "compatibility_flags = [\"nodejs_compat\", \"enable_nodejs_tty_module\"]\n"),
              std::string::npos);
    // Five stars: the cron template fires every minute.
    EXPECT_EQ(str(parseToml("cron-neon", "d1")["triggers"][0]["crons"][0]), "* * * * *");
}

// multi-func's bindings follow the database choice: d1 gives a D1 table, neon gives a Postgres
// table, and anything else gives neither.
TEST(EmbeddedTemplates, MultiFuncConfigFollowsTheDatabase) {
    auto d1 = parseToml("multi-func", "d1");
    EXPECT_EQ(str(d1["main"]), "api/index.ts");
    EXPECT_EQ(str(d1["services"][0]["name"]), "auth-hook");
    EXPECT_EQ(str(d1["services"][0]["main"]), "functions/auth-hook.ts");
    EXPECT_EQ(str(d1["services"][0]["route"]), "/auth/*");
    EXPECT_EQ(str(d1["d1_databases"][0]["binding"]), "DB");
    EXPECT_EQ(str(d1["d1_databases"][0]["database_name"]), "demo-db");
    // A node_view tests false when the key is missing, so the d1 block must carry no database_id
    // at all.
    EXPECT_FALSE(d1["d1_databases"][0]["database_id"]);
    EXPECT_EQ(str(d1["kv_namespaces"][0]["binding"]), "CACHE");
    EXPECT_EQ(str(d1["queues"]["producers"][0]["binding"]), "QUEUE");
    EXPECT_FALSE(d1.contains("postgres_databases"));

    auto neon = parseToml("multi-func", "neon");
    EXPECT_EQ(str(neon["postgres_databases"][0]["binding"]), "PG");
    EXPECT_EQ(str(neon["postgres_databases"][0]["connection_string"]), "$DATABASE_URL");
    EXPECT_FALSE(neon.contains("d1_databases"));

    // mysql stands for any choice that is neither d1 nor neon.
    auto other = parseToml("multi-func", "mysql");
    EXPECT_FALSE(other.contains("d1_databases"));
    EXPECT_FALSE(other.contains("postgres_databases"));
    // With such a choice both database blocks vanish. The whole file is compared, including the
    // blank line before [[services]].
    EXPECT_EQ(renderFile("multi-func", "oakhollow.toml", "mysql", "demo"),
              "name = \"demo\"\nmain = \"api/index.ts\"\ncompatibility_date = \"" +
                  std::string(templates::kFallbackCompatibilityDate) +
                  "\"\n\n[[services]]\nname = \"auth-hook\"\n"
                  "main = \"functions/auth-hook.ts\"\nroute = \"/auth/*\"\n");
}

// dev and test build the entry points the configuration reader finds, which
// is not every key a TOML file may hold: each must be a file of the template.
TEST(EmbeddedTemplates, ReaderFindsEntryPointsTheTemplateShips) {
    testsupport::TempDir dir;
    testsupport::ScopedChdir inDir(dir.path());  // no stray src/index.ts to fall back on
    // Each round overwrites the same oakhollow.toml in the temporary working directory, so nothing
    // from an earlier template carries over.
    for (const auto& tmpl : kTemplates) {
        for (const char* db : {"d1", "neon"}) {
            SCOPED_TRACE(tmpl + " with " + db);
            dir.write("oakhollow.toml", renderFile(tmpl, "oakhollow.toml", db, "demo"));
            // The relative path is read from the working directory set above.
            auto cfg = project::ParseOakhollowToml("oakhollow.toml");
            ASSERT_TRUE(cfg) << cfg.error().message();
            // Main is resolved against the template folder, so it must name a file the template
            // really ships.
            EXPECT_TRUE(templates::FS().readFile("templates/" + tmpl + "/" + cfg->Main)) << cfg->Main;
            // Every service entry point must also be a shipped file.
            for (const auto& svc : cfg->Services) {
                EXPECT_TRUE(templates::FS().readFile("templates/" + tmpl + "/" + svc.Main)) << svc.Main;
            }
            // Only multi-func declares a service.
            EXPECT_EQ(cfg->Services.size(), tmpl == "multi-func" ? 1u : 0u);
        }
    }
}

struct SourceCase {
    std::string tmpl;
    std::string file;
    std::vector<std::string> needles;
};

// A text check of the embedded sources; serving the routes is tested end to end.
TEST(EmbeddedTemplates, EntrySourcesHoldTheirRouteAndGreetingTexts) {
    // Each needle is a substring search on the d1 rendering, so it may sit anywhere in the file.
    const std::string sdkImport = "import { sdk } from \"@oakhollow/sdk\";";
    const std::vector<SourceCase> cases = {
        {"blank", "src/index.ts", {sdkImport, "sdk.init(env)", "Hello from your new Oakhollow project!"}},
        {"blank",
         "src/index.test.ts",
         {"from \"cloudflare:test\"", "describe(\"Worker\"", "it(\"responds with greeting\"", "\"http://localhost/\"",
          "toBe(200)", "toContain(\"Hello\")"}},
        {"api",
         "src/index.ts",
         {sdkImport, "type Bindings = { DB: D1Database; CACHE: KVNamespace; QUEUE: Queue };",
          "new Hono<{ Bindings: Bindings }>()", "app.use(\"*\"", "sdk.init(c.env)", "await next()", "app.get(\"/\"",
          "Welcome to the Oakhollow API!", "app.get(\"/users/:id\"", "`User ${id}`", "role: \"developer\"",
          "export default app;"}},
        {"api",
         "src/index.test.ts",
         {"describe(\"Worker\"", "toContain(\"Welcome\")", "\"http://localhost/users/42\"", "toBe(\"42\")",
          "toContain(\"42\")"}},
        {"express",
         "src/index.ts",
         {sdkImport, "express.json()", "(req as any).env", "sdk.init(env)", "Hello from Express on Oakhollow!",
          "app.get(\"/users/:id\"", "app.listen(8080)", "import { httpServerHandler } from \"cloudflare:node\";",
          "export default httpServerHandler({ port: 8080 });"}},
        {"express", "src/index.test.ts", {"describe(\"Express Worker\"", "toContain(\"Express\")"}},
        {"api-neon",
         "src/index.ts",
         {sdkImport, "sdk.init(c.env)", "Welcome to your Oakhollow API with Neon PostgreSQL!", "app.get(\"/users\"",
          "sdk.db.query(\"SELECT * FROM users\")", "c.json(results)", "error: (err as Error).message }, 500)"}},
        {"express-neon",
         "src/index.ts",
         {sdkImport, "express.json()", "Welcome to your Oakhollow Express API with Neon PostgreSQL!",
          "app.get(\"/api/status\"", "status: \"online\", database: \"Neon PostgreSQL\", framework: \"Express.js\"",
          "app.listen(8080)", "import { httpServerHandler } from \"cloudflare:node\";",
          "export default httpServerHandler({ port: 8080 });"}},
        {"blank-neon", "src/index.ts", {sdkImport, "sdk.init(env)", "Hello from a blank Neon worker!"}},
        {"cron-neon",
         "src/index.ts",
         {sdkImport, "async scheduled(event", "console.log(\"Running cron task...\")",
          "sdk.db.query(\"INSERT INTO logs (message) VALUES ('Cron job ran at ' || NOW())\")"}},
        {"webhook-neon",
         "src/index.ts",
         {sdkImport, "app.post(\"/webhook\"", "await c.req.json()",
          "\"INSERT INTO webhooks (payload, received_at) VALUES ($1, NOW())\", [JSON.stringify(payload)]",
          "status: \"received\""}},
        {"multi-func",
         "api/index.ts",
         {sdkImport, "import { getGreeting } from \"../shared/utils\";",
          "getGreeting(\"Oakhollow Multi-Function User\")", "app.get(\"/api/data\"",
          "message: \"This data comes from the main API\"", "timestamp: new Date().toISOString()"}},
        {"multi-func",
         "functions/auth-hook.ts",
         {sdkImport, "app.on(\"POST\", [\"/login\", \"/auth/login\"]",
          "status: \"success\", user: { id: 1, email: body.email }"}},
        {"multi-func",
         "shared/utils.ts",
         {"export function getGreeting(name: string)",
          "`Hello, ${name}! Welcome to the world of multi-function serverless apps.`", "export function formatUser(",
          "fullName: `${user.firstName} ${user.lastName}`", "processedAt: new Date().toISOString()"}},
    };
    for (const auto& c : cases) {
        std::string text = renderFile(c.tmpl, c.file, "d1");
        // A missing needle is reported with its template and file, and the loop goes on to the
        // rest.
        for (const auto& n : c.needles) {
            EXPECT_NE(text.find(n), std::string::npos) << c.tmpl << "/" << c.file << " lacks " << n;
        }
    }
}

}  // namespace
