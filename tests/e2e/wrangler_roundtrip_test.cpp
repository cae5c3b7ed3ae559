// wrangler.toml -> `oakhollow migrate` -> generated wrangler.toml, checked by
// the real `wrangler deploy --dry-run` on both sides: for the top level and
// every environment, the bindings wrangler reports must be the same, and so
// must the worker's name and its crons.
#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>

#include <toml++/toml.h>

#include "project/config.hpp"
#include "support/e2e.hpp"
#include "support/wrangler_fixture.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"
#include "wrangler/wrangler_toml.hpp"

namespace {

using testsupport::TempDir;

constexpr const char* kWorker =
    "export default {\n"
    "  async fetch() { return new Response('ok'); },\n"
    "  async scheduled() {},\n"
    "  async queue() {},\n"
    "};\n"
    "export class Room { constructor(state) { this.state = state; } async fetch() { return new Response(''); } }\n";

struct Case {
    const char* name;
    const char* toml;
};

const Case kCases[] = {
    {"plain", R"(name = "plain"
main = "src/index.ts"
compatibility_date = "2025-01-01"
)"},
    {"d1 vars nodejs_compat", R"(name = "d1vars"
main = "src/index.ts"
compatibility_date = "2025-01-01"
compatibility_flags = ["nodejs_compat"]
[vars]
API_BASE = "https://api.example.com"
[[d1_databases]]
binding = "DB"
database_name = "d1vars-db"
database_id = "11111111-2222-3333-4444-555555555555"
migrations_dir = "db/migrations"
)"},
    {"kv r2 cron", R"(name = "kvr2"
main = "src/index.ts"
compatibility_date = "2025-01-01"
[triggers]
crons = ["*/5 * * * *", "0 0 * * *"]
[[kv_namespaces]]
binding = "CACHE"
id = "0123456789abcdef0123456789abcdef"
preview_id = "fedcba9876543210fedcba9876543210"
[[r2_buckets]]
binding = "FILES"
bucket_name = "kvr2-files"
)"},
    {"staging and production", R"(name = "p4"
main = "src/index.ts"
compatibility_date = "2025-01-01"
workers_dev = true
[vars]
MODE = "dev"
[[d1_databases]]
binding = "DB"
database_name = "p4-dev"
database_id = "11111111-2222-3333-4444-555555555555"
[[kv_namespaces]]
binding = "KV"
id = "0123456789abcdef0123456789abcdef"
[env.staging]
name = "p4-staging"
vars = { MODE = "staging" }
routes = [{ pattern = "staging.p4.example.com/*", zone_name = "example.com" }]
[[env.staging.d1_databases]]
binding = "DB"
database_name = "p4-staging"
database_id = "22222222-2222-3333-4444-555555555555"
[[env.staging.kv_namespaces]]
binding = "KV"
id = "1123456789abcdef0123456789abcdef"
[env.production]
name = "p4"
vars = { MODE = "production" }
routes = [{ pattern = "p4.example.com/*", zone_name = "example.com" }]
[[env.production.d1_databases]]
binding = "DB"
database_name = "p4-prod"
database_id = "33333333-2222-3333-4444-555555555555"
[[env.production.kv_namespaces]]
binding = "KV"
id = "2123456789abcdef0123456789abcdef"
)"},
    {"durable objects", R"(name = "rooms"
main = "src/index.ts"
compatibility_date = "2025-01-01"
[[durable_objects.bindings]]
name = "ROOM"
class_name = "Room"
[[migrations]]
tag = "v1"
new_sqlite_classes = ["Room"]
)"},
    {"queues", R"(name = "jobs"
main = "src/index.ts"
compatibility_date = "2025-01-01"
[[queues.producers]]
binding = "JOBS"
queue = "jobs"
[[queues.consumers]]
queue = "jobs"
max_batch_size = 10
)"},
    {"hyperdrive", R"(name = "pg"
main = "src/index.ts"
compatibility_date = "2025-01-01"
compatibility_flags = ["nodejs_compat"]
[[hyperdrive]]
binding = "HYPERDRIVE"
id = "0123456789abcdef0123456789abcdef"
)"},
    {"services", R"(name = "gateway"
main = "src/index.ts"
compatibility_date = "2025-01-01"
[[services]]
binding = "AUTH"
service = "auth-worker"
entrypoint = "AuthEntry"
)"},
    {"assets spa custom build", R"(name = "spa"
main = "src/index.ts"
compatibility_date = "2025-01-01"
[build]
command = "echo building"
[assets]
directory = "./public"
binding = "ASSETS"
not_found_handling = "single-page-application"
)"},
    {"inline tables", R"(name = "inline"
main = "src/index.ts"
compatibility_date = "2025-01-01"
kv_namespaces = [{ binding = "A", id = "0123456789abcdef0123456789abcdef" }]
d1_databases = [{ binding = "DB", database_name = "inline-db", database_id = "11111111-2222-3333-4444-555555555555" }]
observability = { enabled = true }
)"},
    {"typed vars", R"(name = "typed"
main = "src/index.ts"
compatibility_date = "2025-01-01"
[vars]
DEBUG = true
RETRIES = 3
RATIO = 0.5
CONFIG = { region = "eu", "max items" = 5 }
QUOTED = 'say "x" \back'
)"},
    {"kitchen sink", R"(name = "sink"
main = "src/index.ts"
compatibility_date = "2025-01-01"
compatibility_flags = ["nodejs_compat"]
workers_dev = false
routes = [{ pattern = "sink.example.com/*", zone_name = "example.com" }]
[ai]
binding = "AI"
[[analytics_engine_datasets]]
binding = "EVENTS"
dataset = "sink_events"
[placement]
mode = "smart"
[limits]
cpu_ms = 100
[observability]
enabled = true
[version_metadata]
binding = "VERSION"
[triggers]
crons = ["0 * * * *"]
[env.staging]
name = "sink-staging"
)"},
};

// The bindings table wrangler prints for a dry run.
std::string bindingsOf(const std::string& out) {
    const size_t start = out.find("Your Worker has access to the following bindings:");
    if (start == std::string::npos) return "";
    size_t end = out.find("--dry-run: exiting now.", start);
    return out.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// What a deploy for env would be called and when it would run.
std::pair<std::string, std::string> nameAndCrons(const std::string& text, const std::string& env) {
    toml::table doc = toml::parse(std::string_view(text));
    std::string name = doc["name"].value_or(std::string());
    std::ostringstream crons;
    const toml::node* triggers = doc.get("triggers");
    if (!env.empty()) {
        const toml::table* e = doc["env"][env].as_table();
        name = e && e->get("name") ? e->get("name")->value_or(name) : name + "-" + env;
        if (e && e->get("triggers")) triggers = e->get("triggers");
    }
    if (triggers && triggers->as_table() && triggers->as_table()->get_as<toml::array>("crons")) {
        for (const toml::node& cron : *triggers->as_table()->get_as<toml::array>("crons")) {
            crons << cron.value_or(std::string()) << ";";
        }
    }
    return {name, crons.str()};
}

TEST(WranglerRoundTrip, MigratedProjectsDeployTheSameBindingsNamesAndCrons) {
    if (testsupport::node22Bin().empty()) GTEST_SKIP() << "no Node 22";
    std::string error;
    if (testsupport::wranglerNodeModules(&error).empty()) GTEST_SKIP() << error;

    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        TempDir project;
        project.write("wrangler.toml", c.toml);
        project.write("src/index.ts", kWorker);
        project.write("public/index.html", "<h1>hi</h1>\n");
        ASSERT_TRUE(testsupport::linkWranglerInto(project.path(), &error)) << error;
        testsupport::RunOptions options;
        options.dir = project.path();
        options.env["PATH"] = testsupport::pathWithNode22();
        options.env["NPX_UPDATE_NOTIFIER"] = "false";
        options.env["WRANGLER_SEND_METRICS"] = "false";
        options.env["CI"] = "1";

        std::vector<std::string> envs = {""};
        toml::table original = toml::parse(std::string_view(c.toml));
        if (const toml::table* declared = original["env"].as_table()) {
            for (const auto& [name, body] : *declared) envs.emplace_back(name.str());
        }
        auto dryRun = [&](const std::string& env, const std::string& tag) {
            std::vector<std::string> argv = {"npx", "wrangler", "deploy", "--dry-run", "--outdir", "out-" + tag};
            if (!env.empty()) argv.insert(argv.end(), {"--env", env});
            return testsupport::runProgram(argv, options);
        };
        std::vector<testsupport::RunResult> before;
        for (const std::string& env : envs) {
            before.push_back(dryRun(env, "orig-" + env));
            ASSERT_EQ(before.back().exitCode, 0) << before.back().out << before.back().err;
        }

        auto migrated = testsupport::runOakhollow({"migrate"}, options);
        ASSERT_EQ(migrated.exitCode, 0) << migrated.out << migrated.err;
        EXPECT_NE(migrated.out.find("   Nothing was left behind.\n"), std::string::npos) << migrated.out;
        ASSERT_EQ(project.read("wrangler.toml.orig"), c.toml);

        // Regenerate as the project's commands do.
        const std::string cwd = *util::currentDir();
        ASSERT_EQ(chdir(project.path().c_str()), 0);
        auto cfg = project::ParseOakhollowToml("oakhollow.toml");
        ASSERT_TRUE(cfg) << cfg.error().message();
        auto written = wrangler::GenerateWranglerToml(*cfg, "wrangler.toml");
        ASSERT_EQ(chdir(cwd.c_str()), 0);
        ASSERT_TRUE(written) << written.error().message();
        const std::string generated = project.read("wrangler.toml");

        for (size_t i = 0; i < envs.size(); ++i) {
            SCOPED_TRACE("env " + envs[i]);
            auto after = dryRun(envs[i], "gen-" + envs[i]);
            ASSERT_EQ(after.exitCode, 0) << after.out << after.err << generated;
            // Each environment deploys exactly what the original deployed: one
            // that gave no bindings of its own has none (migrate wrote omit), and
            // wrangler notes that where, and only where, it noted it before.
            EXPECT_EQ(bindingsOf(after.out), bindingsOf(before[i].out)) << generated;
            auto noted = [](const testsupport::RunResult& r) {
                return (r.out + r.err).find("is not inherited") != std::string::npos;
            };
            EXPECT_EQ(noted(after), noted(before[i])) << after.out << after.err;
            EXPECT_EQ(nameAndCrons(generated, envs[i]), nameAndCrons(c.toml, envs[i])) << generated;
        }
    }
}

}  // namespace
