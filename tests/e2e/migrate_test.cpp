// `oakhollow migrate` on real wrangler.toml files, with and without a model.
#include <gtest/gtest.h>

#include "support/e2e.hpp"
#include "support/model_project.hpp"
#include "support/model_server.hpp"
#include "support/pty_driver.hpp"
#include "support/recording_npx.hpp"
#include "support/wrangler_fixture.hpp"

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <tuple>

#include "project/config.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"
#include "wrangler/migrate.hpp"
#include "wrangler/wrangler_toml.hpp"

namespace {

using testsupport::ModelServer;
using testsupport::RunOptions;
using testsupport::TempDir;

// The configuration most tests migrate. It has a name, an entry file, a date, flags, one vars
// table, two D1 databases and two KV namespaces. That makes seven top-level keys, which is why the
// "Carried" line below lists seven names and reports that nothing was left behind.
constexpr const char* kWrangler = R"(name = "shop-api"
main = "src/worker.ts"
compatibility_date = "2024-09-23"
compatibility_flags = ["nodejs_compat"]

[vars]
API_BASE = "https://api.example.com"

[[d1_databases]]
binding = "DB"
database_name = "shop"
database_id = "11111111-aaaa"

[[d1_databases]]
binding = "AUDIT"
database_name = "audit"
database_id = "22222222-bbbb"

[[kv_namespaces]]
binding = "CACHE"
id = "kv-cache"
preview_id = "kv-cache-preview"

[[kv_namespaces]]
binding = "SESSIONS"
id = "kv-sessions"
)";

// The expected oakhollow.toml for kWrangler is one header comment line followed by the original
// text unchanged, so carried keys keep their order and spelling.
const std::string kOakhollow = std::string("# Migrated by oakhollow from wrangler.toml.\n") + kWrangler;

// The fixture supplies the project directory, the scripted model and options(bool). The tests pass
// true only where the model has replies queued or is meant to be reached.
class MigrateTest : public testsupport::ModelProjectTest {};

// With no model the whole standard output is pinned byte for byte. The config is written, the
// original is renamed, the AI step is skipped with a warning, and the exit code stays 0.
TEST_F(MigrateTest, WithoutAModelTheMigrationStillCompletes) {
    project.write("wrangler.toml", kWrangler);
    auto run = testsupport::runOakhollow({"migrate"}, options(false));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out,
              "🔍 Looking for Cloudflare Worker project...\n"
              "✅ Detected Wrangler project: shop-api (wrangler.toml)\n"
              "⚙️  Generating Oakhollow configuration...\n"
              "✅ Created oakhollow.toml\n"
              "📦 Kept your wrangler.toml as wrangler.toml.orig (to migrate again: mv wrangler.toml.orig "
              "wrangler.toml && oakhollow migrate)\n"
              "   wrangler.toml is generated from oakhollow.toml from now on (plain wrangler commands: npx "
              "wrangler <cmd> -c wrangler.toml)\n"
              "🧠 Initializing AI for code compatibility check...\n"
              "⚠️  Skipping AI check (no API key): no API key found. Set AZURE_OPENAI_ENDPOINT + "
              "AZURE_OPENAI_API_KEY (same as API), or ANTHROPIC_API_KEY, or OPENAI_API_KEY, or run 'oakhollow "
              "login'\n"
              "\n📋 Carried from wrangler.toml: compatibility_date, compatibility_flags, d1_databases, "
              "kv_namespaces, main, name, vars\n"
              "   Nothing was left behind.\n"
              "\n🎉 Migration setup complete! Run 'oakhollow dev' to test your project.\n");
    // The original survives only under the .orig name. wrangler.toml itself is absent after
    // migrate.
    EXPECT_EQ(project.read("oakhollow.toml"), kOakhollow);
    EXPECT_EQ(project.read("wrangler.toml.orig"), kWrangler);
    EXPECT_FALSE(project.exists("wrangler.toml"));
}

TEST_F(MigrateTest, ADifferingConfigurationIsKeptBesideTheNewOne) {
    project.write("wrangler.toml", kWrangler);
    // After the first run, oakhollow.toml equals kOakhollow and wrangler.toml.orig exists, so the
    // second run must pick another name for the original.
    ASSERT_EQ(testsupport::runOakhollow({"migrate"}, options(false)).exitCode, 0);
    // The same text again: nothing to keep; the second wrangler.toml is kept
    // beside the first, never over it.
    project.write("wrangler.toml", kWrangler);
    auto again = testsupport::runOakhollow({"migrate"}, options(false));
    EXPECT_EQ(again.exitCode, 0);
    // The regenerated oakhollow.toml is identical to the existing one, so no .bak is made or
    // mentioned. Because wrangler.toml.orig is taken, the new original goes to
    // wrangler.toml.orig.1.
    EXPECT_EQ(again.out.find("oakhollow.toml.bak"), std::string::npos) << again.out;
    EXPECT_FALSE(project.exists("oakhollow.toml.bak"));
    EXPECT_EQ(project.read("wrangler.toml.orig.1"), kWrangler);

    // This stands for a hand-edited oakhollow.toml. Its last line carries the round number, so the
    // backups of the two rounds can be told apart.
    const std::string handWritten = "name = \"shop-api\"\napi_key = \"oa_keep_me\"\n# round ";
    // In round 0 the differing file becomes oakhollow.toml.bak. In round 1, .bak is already taken,
    // so the backup is numbered .bak.1, the same scheme used for .orig.
    for (int round = 0; round < 2; ++round) {
        project.write("oakhollow.toml", handWritten + std::to_string(round) + "\n");
        project.write("wrangler.toml", kWrangler);
        auto third = testsupport::runOakhollow({"migrate"}, options(false));
        EXPECT_EQ(third.exitCode, 0) << third.err;
        const std::string backup = round == 0 ? "oakhollow.toml.bak" : "oakhollow.toml.bak.1";
        EXPECT_NE(
            third.out.find("⚙️  Generating Oakhollow configuration...\n💾 Kept the previous oakhollow.toml as " +
                           backup + "\n✅ Created oakhollow.toml\n"),
            std::string::npos)
            << third.out;
        // A backup never replaces an earlier one.
        EXPECT_EQ(project.read(backup), handWritten + std::to_string(round) + "\n");
        // Each round still replaces oakhollow.toml with the freshly generated text, whatever was
        // there before.
        EXPECT_EQ(project.read("oakhollow.toml"), kOakhollow);
    }
    // After both rounds, .bak still holds round 0's text, so round 1 wrote beside it rather than
    // over it.
    EXPECT_EQ(project.read("oakhollow.toml.bak"), handWritten + "0\n");
}

TEST_F(MigrateTest, DetectionFailures) {
    // In an empty project only the search line is printed, the error names all three file names
    // looked for, and nothing is written.
    auto none = testsupport::runOakhollow({"migrate"}, options(false));
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_EQ(none.out, "🔍 Looking for Cloudflare Worker project...\n");
    EXPECT_EQ(none.err, "Error: no wrangler configuration (wrangler.json, wrangler.jsonc or wrangler.toml) found in " +
                            project.path() + "\n");
    EXPECT_FALSE(project.exists("oakhollow.toml"));

    project.write("wrangler.toml", "name = \"w\"\n\n[[d1_databases]]\nbinding = 8080\n");
    auto wrongType = testsupport::runOakhollow({"migrate"}, options(false));
    EXPECT_EQ(wrongType.exitCode, 1);
    EXPECT_EQ(wrongType.err,
              "Error: failed to parse wrangler.toml: wrangler.toml:4:11: d1_databases.binding "
              "must be a string, not an integer\n");
    EXPECT_FALSE(project.exists("oakhollow.toml"));
}

TEST_F(MigrateTest, TheModelChecksAndRewritesTheEntryFile) {
    // This config has no main key, yet the check below still names src/index.ts, the only source
    // file written.
    project.write("wrangler.toml", "name = \"legacy\"\n");
    // A service-worker style entry that reads process.env. The scripted model replaces it with
    // module syntax.
    project.write("src/index.ts", "addEventListener('fetch', e => e.respondWith(new Response(process.env.X)));\n");
    const std::string fixed = "export default { fetch(request, env) { return new Response(env.X); } };\n";
    // The model's first reply is a write_file tool call carrying the new file text. The second is
    // plain text, which the run prints after a robot prefix.
    model.replyToolCalls({{"c1", "write_file", nlohmann::json({{"path", "src/index.ts"}, {"content", fixed}}).dump()}});
    model.replyText("Updated to module syntax.");
    auto run = testsupport::runOakhollow({"migrate"}, options(true));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("🧠 Initializing AI for code compatibility check...\n"
                           "🕵️  Checking code compatibility for src/index.ts...\n🤖 Thinking...\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("🤖 Updated to module syntax.\n"), std::string::npos);
    // The tool call's content reached the disk unchanged.
    EXPECT_EQ(project.read("src/index.ts"), fixed);
    // Nothing invented: no main, no date, no build command.
    EXPECT_EQ(project.read("oakhollow.toml"), "# Migrated by oakhollow from wrangler.toml.\nname = \"legacy\"\n");
    // A missing compatibility_date is reported as left out, not filled in with a value.
    EXPECT_NE(run.out.find("⚠️  No compatibility_date in wrangler.toml: left out, so wrangler takes the newest its "
                           "runtime supports, as before\n"),
              std::string::npos)
        << run.out;
}

TEST_F(MigrateTest, AFailingModelOnlyWarns) {
    project.write("wrangler.toml", "name = \"legacy\"\nmain = \"src/app.ts\"\n");
    // The model endpoint answers HTTP 500. The run reports "AI check failed" and still ends with
    // the success line and exit code 0.
    model.replyRaw(500, R"({"error":{"message":"overloaded"}})");
    auto run = testsupport::runOakhollow({"migrate"}, options(true));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // With main set, the checked path is src/app.ts, taken from the config, although the test
    // never creates that file.
    EXPECT_NE(run.out.find("🕵️  Checking code compatibility for src/app.ts...\n🤖 Thinking...\n⚠️  AI check "
                           "failed: LLM error: "),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("\n🎉 Migration setup complete!"), std::string::npos);
}

TEST_F(MigrateTest, ReRunsSayWhereTheOriginalWentAndHowToMigrateAgain) {
    // JSONC with a trailing comma, which the config reader accepts.
    project.write("wrangler.jsonc", "{ \"name\": \"w\", \"main\": \"src/index.ts\", }\n");
    auto first = testsupport::runOakhollow({"migrate"}, options(false));
    ASSERT_EQ(first.exitCode, 0) << first.err;
    // The first run renamed wrangler.jsonc to wrangler.jsonc.orig, so this run finds no
    // configuration. The error names the kept original and the mv command that allows migrating
    // again.
    auto again = testsupport::runOakhollow({"migrate"}, options(false));
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_EQ(again.err, "Error: no wrangler configuration (wrangler.json, wrangler.jsonc or wrangler.toml) found in " +
                             project.path() +
                             "; the original is kept as wrangler.jsonc.orig; to migrate it again: mv "
                             "wrangler.jsonc.orig wrangler.jsonc && oakhollow migrate\n");
    // A wrangler.toml that begins with kGeneratedMarker is recognised as oakhollow's own output
    // and refused. The error still points to the .jsonc original kept earlier.
    project.write("wrangler.toml", std::string(wrangler::kGeneratedMarker) + "\nname = \"w\"\n");
    auto generated = testsupport::runOakhollow({"migrate"}, options(false));
    EXPECT_EQ(generated.exitCode, 1);
    EXPECT_EQ(generated.err,
              "Error: wrangler.toml was generated by oakhollow from oakhollow.toml: nothing to migrate; the original "
              "is kept as wrangler.jsonc.orig; to migrate it again: mv wrangler.jsonc.orig wrangler.jsonc && "
              "oakhollow migrate\n");
}

TEST_F(MigrateTest, NotCarriedKeysEndTheRunWithAnErrorAndAiOffIsSaidSo) {
    // The key legacy = 1 is known to neither tool, so it cannot be carried.
    project.write("wrangler.toml",
                  "name = \"w\"\nmain = \"src/index.ts\"\ncompatibility_date = \"2025-01-01\"\n"
                  "legacy = 1\n");
    RunOptions opts = options(false);
    // OAKHOLLOW_NO_AI turns the AI step off. The run says so and never mentions an API key.
    opts.env["OAKHOLLOW_NO_AI"] = "1";
    auto run = testsupport::runOakhollow({"migrate"}, opts);
    // The exit code is 1 even though oakhollow.toml is written. The uncarried key stays in the
    // file as a commented line under a "# (not carried" note, and the error counts it.
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.out.find("ℹ️  AI check is off (--no-ai or OAKHOLLOW_NO_AI=1): the code was not checked.\n"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("API key"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("⚠️  Not carried (kept as comments in oakhollow.toml): legacy (unknown to wrangler and "
                           "oakhollow)\n"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.err,
              "Error: 1 setting(s) not carried: see the \"# (not carried\" comments in oakhollow.toml, then run "
              "'oakhollow dev'\n");
    EXPECT_NE(project.read("oakhollow.toml").find("# (not carried: unknown to wrangler and oakhollow)\n# legacy = 1\n"),
              std::string::npos);
}

TEST_F(MigrateTest, SeveralWorkersWithoutAChoiceAreListedWithHowToMigrateThem) {
    project.write("apps/web/wrangler.jsonc", "{ \"name\": \"web\" }\n");
    project.write("apps/api/wrangler.toml", "name = \"api\"\n");
    // Configurations under node_modules are ignored, so exactly two workers are found.
    project.write("node_modules/x/wrangler.toml", "name = \"ignored\"\n");
    auto run = testsupport::runOakhollow({"migrate"}, options(false));
    EXPECT_EQ(run.exitCode, 1);
    // apps/api is listed before apps/web although it was written second. Each entry shows its
    // worker name, and both ways forward are printed. The run exits 1 without writing anything.
    EXPECT_EQ(run.out,
              "🔍 Looking for Cloudflare Worker project...\n"
              "Found 2 wrangler configurations below " +
                  project.path() +
                  ":\n"
                  "   1. apps/api/wrangler.toml (worker \"api\")\n"
                  "   2. apps/web/wrangler.jsonc (worker \"web\")\n"
                  "To migrate them as one project (one main worker, the others its services):\n"
                  "   oakhollow migrate --main <dir>      (<dir> one of: apps/api, apps/web)\n"
                  "To migrate one worker as a project of its own: cd <dir> && oakhollow migrate\n");
    EXPECT_EQ(run.err, "Error: several workers found: choose the main one with --main <dir>\n");
    EXPECT_FALSE(project.exists("oakhollow.toml"));

    // --main takes the folder with a trailing slash as well. The chosen worker's config heads the
    // file, and the other worker becomes a [[services]] entry.
    auto chosen = testsupport::runOakhollow({"migrate", "--main", "apps/web/"}, options(false));
    EXPECT_EQ(chosen.exitCode, 0) << chosen.out << chosen.err;
    const std::string written = project.read("oakhollow.toml");
    // rfind with position 0 is a starts-with check: the header and name must open the file.
    EXPECT_EQ(written.rfind("# Migrated by oakhollow from apps/web/wrangler.jsonc.\nname = \"web\"\n", 0), 0u)
        << written;
    EXPECT_NE(written.find("[[services]]\nworker_name = \"api\"\nname = \"api\"\n"), std::string::npos) << written;
}

TEST(MigrateOnATerminal, AsksWhichWorkerIsTheMainOne) {
    TempDir project;
    TempDir home;
    project.write("apps/web/wrangler.jsonc", "{ \"name\": \"web\" }\n");
    project.write("apps/api/wrangler.toml", "name = \"api\"\n");
    // A real pseudo-terminal is used, so migrate sees an interactive user and asks for a choice
    // instead of failing as in the test above.
    testsupport::PtyProcess::Options o;
    o.dir = project.path();
    o.env = testsupport::cleanChildEnv({{"HOME", home.path()}, {"OAKHOLLOW_NO_AI", "1"}});
    testsupport::PtyProcess child({testsupport::oakhollowBinary(), "migrate"}, o);
    // The test waits up to 10000 ms for the prompt. Its range [1-2] matches the two workers found.
    ASSERT_TRUE(child.waitFor("Which one is the main worker (the others become its services)? [1-2]: ", 10000))
        << child.plainOutput();
    // Answer 2 picks apps/web, which is second in the same order as the listing above.
    child.send("2\n");
    EXPECT_EQ(child.wait(20000), 0) << child.plainOutput();
    const std::string written = project.read("oakhollow.toml");
    EXPECT_EQ(written.rfind("# Migrated by oakhollow from apps/web/wrangler.jsonc.\nname = \"web\"\n", 0), 0u)
        << written;
    // Each service entry is preceded by a comment naming the folder and file it came from.
    EXPECT_NE(
        written.find(
            "# The worker in apps/api (from its wrangler.toml)\n[[services]]\nworker_name = \"api\"\nname = \"api\"\n"),
        std::string::npos)
        << written;
}

// A hand-written wrangler.jsonc beside the generated wrangler.toml is what
// plain wrangler would read: the run says once which file oakhollow uses.
TEST(HandWrittenWranglerJsonc, IsNamedOnceAndNeverRead) {
    // Each npx call is recorded and answered with a "recording npx" line, so the test can inspect
    // the exact wrangler arguments.
    testsupport::RecordingNpx npx;
    TempDir project;
    TempDir home;
    // The project is already migrated: oakhollow.toml exists, and a separate wrangler.jsonc sits
    // beside it.
    project.write("oakhollow.toml", "name = \"shop\"\nmain = \"src/index.ts\"\n");
    project.write("wrangler.jsonc", "{ \"name\": \"other\" }\n");
    auto run = testsupport::runOakhollow({"secrets", "list"}, npx.options(project.path(), home.path()));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The warning appears exactly once, before the single wrangler call, and nothing else is
    // printed.
    EXPECT_EQ(
        run.out,
        "⚠️  wrangler.jsonc here is not what oakhollow uses: it runs wrangler with the generated wrangler.toml "
        "(plain wrangler commands can do the same: npx wrangler <cmd> -c wrangler.toml)\n"
        "recording npx: wrangler secret done\n");
    ASSERT_EQ(npx.calls().size(), 1u);
    // The call passes --config wrangler.toml explicitly, so wrangler reads the generated file and
    // not the hand-written jsonc.
    EXPECT_EQ(npx.calls().front().args(), "-y wrangler@4.173.1 secret list --config wrangler.toml");
}

// The dry-run table: each configuration, written to the patterns public
// projects use, deployed with the real wrangler's --dry-run from the
// original and from the files oakhollow generates after migrate, for every
// environment; the bindings must be the same, and the written
// oakhollow.toml must hold the original's comments.
struct DryRunCase {
    // Used for SCOPED_TRACE and as the first column of the printed table.
    const char* name;
    // Each .ts path is written with kWorkerSource instead of its text. Each path containing
    // "wrangler." counts as one worker, and the first such file is the main worker.
    std::vector<std::pair<std::string, std::string>> files;  // path, text
    // Appended after "migrate". The monorepo case needs --main to avoid the several-workers error.
    std::vector<const char*> args;                           // extra migrate arguments
    // Each string is searched for as a substring of the written oakhollow.toml.
    std::vector<const char*> comments;                       // must appear in oakhollow.toml
};

// There are four cases. One is JSONC with comments and two environments. One is plain JSON with
// D1, a cron and one environment. One is TOML with no top-level name and environments that
// override or drop bindings. The last is a three-worker monorepo whose main worker, apps/web, is
// listed first.
const DryRunCase kDryRunCases[] = {
    {"jsonc with comments and trailing commas",
     {{"wrangler.jsonc", R"(/**
 * For more details on how to configure Wrangler, refer to:
 * https://developers.cloudflare.com/workers/wrangler/configuration/
 */
{
  "$schema": "node_modules/wrangler/config-schema.json",
  "name": "shop", // the deployed worker
  "main": "src/index.ts",
  "compatibility_date": "2025-03-10",
  "compatibility_flags": ["nodejs_compat",],
  "observability": { "enabled": true, "head_sampling_rate": 0.1, },
  /* Bindings */
  "vars": { "API_BASE": "https://api.example.com", "RETRIES": 3, },
  "kv_namespaces": [
    // sessions live a day
    { "binding": "SESSIONS", "id": "0f2ac74b498b48028cb68387c421e279", },
  ],
  "r2_buckets": [{ "binding": "UPLOADS", "bucket_name": "uploads", },],
  "env": {
    "staging": {
      "vars": { "API_BASE": "https://staging.example.com", },
    },
    "production": {
      "name": "shop",
      "vars": { "API_BASE": "https://example.com", "RETRIES": 5 },
      "kv_namespaces": [{ "binding": "SESSIONS", "id": "1f2ac74b498b48028cb68387c421e279" }],
    },
  },
  // Secrets: STRIPE_KEY
}
)"}},
     {},
     {"# For more details on how to configure Wrangler, refer to:", "# the deployed worker", "# Bindings",
      "# sessions live a day", "# Secrets: STRIPE_KEY"}},
    {"json",
     {{"wrangler.json", R"({
  "name": "feed",
  "main": "src/index.ts",
  "compatibility_date": "2025-01-01",
  "d1_databases": [{ "binding": "DB", "database_name": "feed", "database_id": "d6a1a7c2-0000-4000-8000-000000000001" }],
  "triggers": { "crons": ["*/15 * * * *"] },
  "env": { "dev": { "d1_databases": [{ "binding": "DB", "database_name": "feed-dev", "database_id": "d6a1a7c2-0000-4000-8000-000000000002" }] } }
}
)"}},
     {},
     {}},
    {"environments that omit bindings, no top-level name",
     {{"wrangler.toml", R"(# name is set by the deploy script
main = "src/index.ts"
compatibility_date = "2025-02-01"

# Development bucket and flags
[vars]
MODE = "dev"

[[r2_buckets]]
binding = "FILES"
bucket_name = "files-dev"

[[queues.producers]]
binding = "JOBS"
queue = "jobs-dev"

[env.public]
name = "site-public"
# public reads nothing from R2

[env.production]
name = "site"
vars = { MODE = "prod" }
[[env.production.queues.producers]]
binding = "JOBS"
queue = "jobs"
)"}},
     {},
     {"# name is set by the deploy script", "# Development bucket and flags", "# public reads nothing from R2"}},
    {"monorepo with three workers",
     {{"apps/web/wrangler.jsonc", R"({
  // the storefront
  "name": "web",
  "main": "src/index.ts",
  "compatibility_date": "2025-01-01",
  "services": [{ "binding": "API", "service": "api" }],
}
)"},
      {"apps/web/src/index.ts", ""},
      {"apps/api/wrangler.toml", R"(name = "api"
main = "src/index.ts"
compatibility_date = "2025-01-01"
# the API's cache
[[kv_namespaces]]
binding = "CACHE"
id = "2f2ac74b498b48028cb68387c421e279"
)"},
      {"apps/api/src/index.ts", ""},
      {"apps/jobs/wrangler.json", R"({
  "name": "jobs",
  "main": "src/index.ts",
  "compatibility_date": "2025-01-01",
  "triggers": { "crons": ["0 3 * * *"] }
})"},
      {"apps/jobs/src/index.ts", ""}},
     {"--main", "apps/web"},
     {"# the storefront", "# the API's cache"}},
};

// Every worker, in every case, gets both a fetch and a scheduled handler.
constexpr const char* kWorkerSource =
    "export default {\n  async fetch() { return new Response('ok'); },\n  async scheduled() {},\n};\n";

// Returns the text from the bindings header up to the dry-run end marker. If the end marker is
// missing, the slice runs to the end. If wrangler printed no bindings header, the result is empty,
// so two workers without bindings compare equal.
std::string bindingsOf(const std::string& out) {
    const size_t start = out.find("Your Worker has access to the following bindings:");
    if (start == std::string::npos) return "";
    const size_t end = out.find("--dry-run: exiting now.", start);
    return out.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

TEST(MigrateDryRunTable, EveryEnvironmentDeploysTheSameBindingsAsTheOriginal) {
    // The test is skipped, not failed, when Node 22 or a wrangler install is unavailable, because
    // every step runs the real wrangler.
    if (testsupport::node22Bin().empty()) GTEST_SKIP() << "no Node 22";
    std::string error;
    if (testsupport::wranglerNodeModules(&error).empty()) GTEST_SKIP() << error;
    std::string table = "case | worker | environment | original vs generated\n";
    for (const DryRunCase& c : kDryRunCases) {
        SCOPED_TRACE(c.name);
        TempDir project;
        // One worker per folder holding a configuration: (folder, file, text).
        std::vector<std::tuple<std::string, std::string, std::string>> workers;
        for (const auto& [path, text] : c.files) {
            project.write(path, util::endsWith(path, ".ts") ? kWorkerSource : text);
            if (util::contains(path, "wrangler.")) {
                // A file at the project root gets "" as its folder, so the path joined below is
                // the bare file name.
                workers.emplace_back(util::dirName(path) == "." ? "" : util::dirName(path), util::baseName(path), text);
            }
        }
        // The single-worker configs all point main at src/index.ts in the root. Monorepo workers
        // get their own src/index.ts from the files list.
        if (workers.size() == 1) project.write("src/index.ts", kWorkerSource);
        // wrangler is linked into the project so that "npx wrangler" resolves to the local
        // install.
        ASSERT_TRUE(testsupport::linkWranglerInto(project.path(), &error)) << error;
        RunOptions options;
        options.dir = project.path();
        // PATH puts Node 22 first. Metrics, the update notifier and the AI step are all switched
        // off so each run only deploys.
        options.env["PATH"] = testsupport::pathWithNode22();
        options.env["NPX_UPDATE_NOTIFIER"] = "false";
        options.env["WRANGLER_SEND_METRICS"] = "false";
        options.env["OAKHOLLOW_NO_AI"] = "1";
        options.env["CI"] = "1";
        // Each dry run writes to its own out-<tag> folder so runs never share output. --env is
        // added only for a non-empty name; "" means the top level.
        auto dryRun = [&](const std::string& config, const std::string& env, const std::string& tag) {
            std::vector<std::string> argv = {
                "npx", "wrangler", "deploy", "--dry-run", "--outdir", project.path() + "/out-" + tag, "-c", config};
            if (!env.empty()) argv.insert(argv.end(), {"--env", env});
            return testsupport::runProgram(argv, options);
        };
        // What the originals deploy, per worker and environment.
        const std::string& mainDir = std::get<0>(workers.front());
        // Keys are "name/env". For example "shop/production", "shop/" for the top level, or
        // "/staging" for a worker without a name.
        std::map<std::string, std::string> before;  // "worker/env" -> bindings
        // The list starts with "" for the top level. Because the main worker comes first, its
        // environment names are appended before any other worker runs, and every worker is
        // deployed for that same list.
        std::vector<std::string> envs = {""};
        std::string mainName;
        for (const auto& [dir, file, text] : workers) {
            const std::string config = util::joinPath(project.path(), dir.empty() ? file : dir + "/" + file);
            // Decoded only to learn the worker's name and, for the main worker, its environments.
            // Migrate itself runs later, on the files in the project.
            auto decoded = wrangler::decodeWranglerConfig(text, file);
            ASSERT_TRUE(decoded) << decoded.error().message();
            if (dir == mainDir) {
                mainName = decoded->Name;
                for (const auto& e : decoded->Config.Environments) envs.push_back(e.Name);
            }
            for (const std::string& env : envs) {
                // The tag joins name and env, for example "orig-shopproduction", so each output
                // folder is distinct.
                auto run = dryRun(config, env, "orig-" + decoded->Name + env);
                // A worker with no name is refused by wrangler: so must the generated one be.
                before[decoded->Name + "/" + env] = run.exitCode == 0 ? bindingsOf(run.out) : "refused";
            }
        }

        std::vector<std::string> args = {"migrate"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto migrated = testsupport::runOakhollow(args, options);
        ASSERT_EQ(migrated.exitCode, 0) << migrated.out << migrated.err;
        const std::string written = project.read("oakhollow.toml");
        for (const char* comment : c.comments) EXPECT_NE(written.find(comment), std::string::npos) << comment;
        // Migrate must not invent a [commands] table that the originals never had.
        EXPECT_EQ(written.find("[commands]"), std::string::npos) << written;

        // Generate as the project's commands do, then deploy every worker
        // and environment from the generated files.
        const std::string cwd = *util::currentDir();
        ASSERT_EQ(chdir(project.path().c_str()), 0);
        auto cfg = project::ParseOakhollowToml("oakhollow.toml");
        // generated stays true only if the config parsed and every file, main and services alike,
        // was written.
        bool generated = cfg && wrangler::GenerateWranglerToml(*cfg, "wrangler.toml");
        // Maps each worker name to its generated config: the main worker to wrangler.toml, and
        // each service to .oakhollow/wrangler-<name>.toml.
        std::map<std::string, std::string> files = {{mainName, project.path() + "/wrangler.toml"}};
        if (cfg) {
            (void)util::mkdirAll(".oakhollow");
            for (const auto& svc : cfg->Services) {
                const std::string path = ".oakhollow/wrangler-" + svc.Name + ".toml";
                generated = generated && wrangler::GenerateWranglerTomlForService(*cfg, svc, path);
                files[svc.Name] = project.path() + "/" + path;
            }
        }
        ASSERT_EQ(chdir(cwd.c_str()), 0);
        // The parse result is asserted only after returning to the saved directory, so a failure
        // never leaves the test process inside a temporary folder.
        ASSERT_TRUE(cfg) << cfg.error().message();
        for (const auto& [key, bindings] : before) {
            SCOPED_TRACE(key);
            // The key is split at its first slash. The worker is the part before it, and the
            // environment is the part after, which may be empty.
            const std::string worker = key.substr(0, key.find('/'));
            const std::string env = key.substr(key.find('/') + 1);
            // A worker wrangler refuses (no name) may be refused already when generated.
            const std::string row = std::string(c.name) + " | " + (worker.empty() ? "(no name)" : worker) + " | " +
                                    (env.empty() ? "(top level)" : env) + " | ";
            // If generation failed, the original must have been refused too. The table records
            // which of the two outcomes it was.
            if (!generated) {
                EXPECT_EQ(bindings, "refused") << key;
                table += row + (bindings == "refused" ? "both refused\n" : "generation refused\n");
                continue;
            }
            // Every worker deployed from an original must have a generated file to deploy from.
            ASSERT_TRUE(files.count(worker)) << written;
            auto run = dryRun(files[worker], env, "gen-" + worker + env);
            std::string got = run.exitCode == 0 ? bindingsOf(run.out) : "refused";
            // Every worker of a project reaches the others through a binding
            // oakhollow adds (BILLING for service "billing"): those lines, and
            // only those, may be new.
            bool added = false;
            for (const auto& svc : cfg->Services) {
                // The expected line is "env.<binding> (<worker>)". In an environment, "-<env>" is
                // appended to the worker name, so under staging the worker part ends in
                // "-staging".
                const std::string line = "env." + project::serviceBindingName(svc.Name) + " (" +
                                         project::serviceWorkerName(*cfg, svc) + (env.empty() ? "" : "-" + env) + ")";
                const size_t at = got.find(line);
                // A line is removed only if it appears in the generated output and is absent from
                // the original. A binding the original already had stays and is compared like any
                // other.
                if (at == std::string::npos || bindings.find(line) != std::string::npos) continue;
                // The whole line is removed, including its newline.
                got.erase(at, got.find('\n', at) + 1 - at);
                added = true;
            }
            // What is left must be the original's table: compare its rows.
            auto rows = [](const std::string& text) {
                std::vector<std::string> out;
                size_t from = text.find('\n', text.find("Binding "));
                while (from != std::string::npos && from + 1 < text.size()) {
                    const size_t nl = text.find('\n', from + 1);
                    std::string line =
                        text.substr(from + 1, nl == std::string::npos ? std::string::npos : nl - from - 1);
                    std::string squeezed;  // columns are padded to the widest row
                    for (char ch : line) {
                        // A space is kept only after a kept non-space character, so leading spaces
                        // disappear and inner runs shrink to one.
                        if (ch != ' ' || (!squeezed.empty() && squeezed.back() != ' ')) squeezed += ch;
                    }
                    while (!squeezed.empty() && squeezed.back() == ' ') squeezed.pop_back();
                    if (!squeezed.empty()) out.push_back(squeezed);
                    from = nl;
                }
                std::sort(out.begin(), out.end());
                return out;
            };
            // The outcomes match when the text is identical (both refused included), or when both
            // deployed and their row sets are equal.
            const bool same =
                got == bindings || (got != "refused" && bindings != "refused" && rows(got) == rows(bindings));
            // On a mismatch the message also shows the generated config file and wrangler's
            // standard error.
            EXPECT_TRUE(same) << got << "\nvs\n"
                              << bindings << project.read(files[worker].substr(project.path().size() + 1)) << run.err;
            // The row's last column reads both refused, same bindings (with or without the added
            // service bindings), or DIFFER.
            table += row +
                     (same ? (got == "refused" ? "both refused"
                              : added          ? "same bindings, plus the project's own service bindings"
                                               : "same bindings")
                           : "DIFFER") +
                     "\n";
        }
    }
    // The table goes to standard output for reading in the test log; the expectations above decide
    // pass or fail.
    std::cout << table;
}

}  // namespace
