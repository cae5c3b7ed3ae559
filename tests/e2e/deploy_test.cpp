// `oakhollow deploy` run as a user would: the platform, its AI proxy and the
// model's answers come from a local stand-in for the platform; npx is a
// recording stand-in that runs the real esbuild and plays wrangler.
#include <gtest/gtest.h>

#include "support/e2e.hpp"
#include "support/platform_server.hpp"
#include "support/recording_npx.hpp"

namespace {

using testsupport::PlatformServer;
using testsupport::RecordedRequest;
using testsupport::RecordingNpx;
using testsupport::RunResult;
using testsupport::TempDir;

// The validate answer for an account key. With it the CLI checks the project by name and creates
// it if it is missing, which the first test shows. A project key, used in a later test, skips that
// lookup.
const char* const kAccountAnswer = R"({"keyType":"account","email":"dev@example.com"})";
// Every AI completion gets this reply, which has no tool calls. The pre-flight analysis and the
// failure analysis therefore both print "Everything looks correct.", as kPreflight and the
// build-failure output expect.
const char* const kModelAnswer = R"({"content":"Everything looks correct.","toolCalls":[]})";
// publicUrl and project.slug become the printed URL and Dashboard lines. Every platform deploy in
// these tests gets this same answer, so the --all JSON lists the same URL once for each worker.
const char* const kDeployAnswer =
    R"({"success":true,"scriptName":"shop","publicUrl":"https://shop.example.dev","project":{"id":"p1","name":"shop","slug":"shop-slug"}})";

// What every successful pre-flight check prints in a project without the
// auth files and outside a git repository.
const char* const kPreflight =
    "🛫 Running Pre-flight Checks via AI Agent...\n"
    "🩺 Running Auth Doctor...\n"
    "⚠️  3 issues potentially found with file layout.\n"
    "🧠 Analyzing configuration with Oakhollow AI...\n"
    "🤖 Thinking...\n"
    "🤖 Everything looks correct.\n"
    "✅ Pre-flight checks passed.\n"
    "🚀 Deploying project...\n";

// Each test gets a fresh server, npx recorder, project directory and home directory. run() wires
// them together so that the CLI reaches only this server, runs npx through the recorder and reads
// credentials only from this home.
class DeployTest : public ::testing::Test {
protected:
    // Answers each registered method and path with a preset status and body, and keeps every
    // request it receives so requestsTo can inspect them afterwards.
    PlatformServer server;
    RecordingNpx npx;
    // The working directory of every run(). Tests read back the files a run leaves here, such as
    // .oakhollow/project.json, dist/worker.js and wrangler.toml.
    TempDir project;
    // The user home for every run(). Only storeLogin puts credentials here, so without it the key
    // can only come from OAKHOLLOW_API_KEY.
    TempDir home;

    void SetUp() override {
        std::string why;
        // The recorder runs the real esbuild, so the bundle-content checks would fail for reasons
        // unrelated to the CLI when no binary is found. The whole test is skipped instead.
        if (testsupport::esbuildBinary(&why).empty()) GTEST_SKIP() << why;
        // These are defaults for each test. Tests override one by calling respond again with the
        // same method and path, as RejectedKeyAndRefusedCreation does when it turns validate from
        // 401 back to 200.
        server.respond("POST", "/api/v1/cli/ai/complete", {200, kModelAnswer});
        server.respond("POST", "/api/v1/cli/validate", {200, kAccountAnswer});
        server.respond("POST", "/api/v1/cli/deploy", {200, kDeployAnswer});
        // The entry imports "@shared/greet", which resolves only through esbuild's
        // --alias:@shared=./shared. A bundle that contains "from shared" therefore proves the
        // alias flag reached the build.
        project.write("oakhollow.toml", "name = \"shop\"\nmain = \"src/index.ts\"\n");
        project.write("shared/greet.ts", "export const greet = (n: string): string => `hello ${n} from shared`;\n");
        project.write("src/index.ts",
                      "import { greet } from \"@shared/greet\";\n"
                      "export default { fetch: () => new Response(greet(\"deploy\")) };\n");
    }

    void storeLogin(const std::string& key) {
        // The key is spliced in without JSON escaping, so callers pass plain keys such as
        // "oa_stored_key".
        home.write(".oakhollow/credentials.json", "{\n  \"api_key\": \"" + key + "\"\n}");
    }

    // Builds on npx.options, which sets the project directory and home for the recorder. It then
    // sets OAKHOLLOW_API_URL and copies the caller's env entries last, so a caller can override
    // any of them, for example OAKHOLLOW_API_KEY set to "" in the services test.
    RunResult run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
        auto options = npx.options(project.path(), home.path());
        options.env["OAKHOLLOW_API_URL"] = server.url();
        for (const auto& [k, v] : env) options.env[k] = v;
        return testsupport::runOakhollow(args, options);
    }

    // Matches on the path only, ignoring method and query, and keeps the order in which requests
    // arrived. Index 1 is therefore the second upload across every run() in the test.
    std::vector<RecordedRequest> requestsTo(const std::string& path) const {
        std::vector<RecordedRequest> out;
        for (const auto& r : server.requests()) {
            if (r.path == path) out.push_back(r);
        }
        return out;
    }

    /// What self-healing prints on standard output after a failed
    /// deployment: without a terminal nothing (one line on standard error).
    static std::string healingStart(const std::string& /*error*/) { return ""; }

    /// What the run printed after the pre-flight check (which must be the usual one).
    static std::string afterPreflight(const RunResult& r) {
        // rfind with position 0 is a starts-with check. On a mismatch it returns a string that
        // carries the whole output, so the caller's EXPECT_EQ failure shows what was actually
        // printed.
        if (r.out.rfind(kPreflight, 0) != 0) return "unexpected start: " + r.out;
        return r.out.substr(std::string(kPreflight).size());
    }
};

// An account key with no link file. The lookup answers 404, so the project is created, linked and
// then deployed. A second run then reuses the link to deploy a named service.
TEST_F(DeployTest, AccountKeyCreatesAndLinksTheProjectThenUploadsTheBundle) {
    storeLogin("oa_stored_key");
    // A 404 with a plain-text body counts as "project not found", which leads to the POST to
    // /projects.
    server.respond("GET", "/api/v1/cli/project-metadata", {404, "not found", "text/plain"});
    server.respond("POST", "/api/v1/cli/projects", {201, R"({"id":"proj_new","name":"shop","slug":"shop"})"});
    // Written before the run so that finding "from shared" in dist/worker.js proves esbuild
    // replaced this content.
    project.write("dist/worker.js", "stale bundle\n");

    auto r = run({"deploy"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(afterPreflight(r),
              "🔍 Checking project 'shop'...\n"
              "🆕 Project 'shop' not found. Creating...\n"
              "✅ Created project: shop (proj_new)\n"
              "🔗 Linked local directory to project proj_new\n"
              "🚀 Deploying to Oakhollow (staging)...\n"
              "\n✅ Deployed to Oakhollow!\n"
              "   URL: https://shop.example.dev\n"
              "   Dashboard: https://app.oakhollow.dev/project/shop-slug\n");
    // Only creation writes the link. ExistingProjectAndTheDashboardSetting shows that a found
    // project leaves no file. The second run below reads this id and makes no further lookup.
    EXPECT_EQ(project.read(".oakhollow/project.json"), "{\n  \"project_id\": \"proj_new\"\n}");

    auto metadata = requestsTo("/api/v1/cli/project-metadata");
    ASSERT_EQ(metadata.size(), 1u);
    // The lookup names the project from oakhollow.toml as a query parameter.
    EXPECT_EQ(metadata[0].query, "project=shop");
    auto created = requestsTo("/api/v1/cli/projects");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].body, R"({"name":"shop"})");

    // The build: the real esbuild, from an argument vector, in the project.
    auto calls = npx.calls();
    ASSERT_EQ(calls.size(), 1u);
    // args() joins argv with spaces, so this fixes both the flags and their order. The entry comes
    // from main in oakhollow.toml and the output from the default worker name.
    EXPECT_EQ(calls[0].args(),
              "esbuild src/index.ts --bundle --outfile=dist/worker.js --format=esm --alias:@shared=./shared "
              "--external:cloudflare:*");
    EXPECT_EQ(calls[0].dir, project.path());
    const std::string bundle = project.read("dist/worker.js");
    // "from shared" appears only in shared/greet.ts, so it shows that the import was inlined
    // through the alias.
    EXPECT_NE(bundle.find("from shared"), std::string::npos) << bundle;

    // The upload, as it went over the wire.
    auto uploads = requestsTo("/api/v1/cli/deploy");
    ASSERT_EQ(uploads.size(), 1u);
    const RecordedRequest& up = uploads[0];
    EXPECT_EQ(up.method, "POST");
    EXPECT_EQ(up.header("X-API-Key"), "oa_stored_key");
    // The boundary varies, so only the prefix of the header is compared.
    EXPECT_EQ(up.header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u) << up.header("Content-Type");
    // With neither --public nor --private there are three parts: env, name and worker. A
    // visibility flag inserts isPublic at index 2 and pushes the worker to index 3, as the linked
    // run and the project-key test show.
    ASSERT_EQ(up.parts.size(), 3u);
    EXPECT_EQ(up.parts[0].name, "env");
    EXPECT_EQ(up.parts[0].content, "staging");
    // The env value is sent as a plain form field without a file name; only the worker part
    // carries one.
    EXPECT_EQ(up.parts[0].fileName, "");
    EXPECT_EQ(up.parts[1].name, "name");
    EXPECT_EQ(up.parts[1].content, "shop");
    EXPECT_EQ(up.parts[2].name, "worker");
    EXPECT_EQ(up.parts[2].fileName, "worker.js");
    EXPECT_EQ(up.parts[2].contentType, "application/octet-stream");
    // The uploaded worker equals the bundle on disk byte for byte.
    EXPECT_EQ(up.parts[2].content, bundle);

    // The next run takes the link: no lookup, no project line. A service
    // named on the command line is built from its own entry and uploaded
    // under its name.
    project.write("oakhollow.toml",
                  "name = \"shop\"\nmain = \"src/index.ts\"\n\n[[services]]\nname = \"api-worker\"\n"
                  "main = \"services/api-worker/index.ts\"\n");
    project.write("services/api-worker/index.ts",
                  "import { greet } from \"@shared/greet\";\n"
                  "export default { fetch: () => new Response(greet(\"api-worker service\")) };\n");
    // The positional argument picks a service declared under [[services]], and --env overrides the
    // default staging.
    auto linked = run({"deploy", "api-worker", "--public", "--env", "production"});
    ASSERT_EQ(linked.exitCode, 0) << linked.err;
    EXPECT_EQ(afterPreflight(linked),
              "🚀 Deploying to Oakhollow (production)...\n"
              "\n✅ Deployed to Oakhollow!\n"
              "   URL: https://shop.example.dev\n"
              "   Dashboard: https://app.oakhollow.dev/project/shop-slug\n");
    // The count is still 1 from the first run, so the linked run made no lookup and printed no
    // project lines.
    EXPECT_EQ(requestsTo("/api/v1/cli/project-metadata").size(), 1u);
    uploads = requestsTo("/api/v1/cli/deploy");
    ASSERT_EQ(uploads.size(), 2u);
    ASSERT_EQ(uploads[1].parts.size(), 4u);
    EXPECT_EQ(uploads[1].parts[0].content, "production");
    EXPECT_EQ(uploads[1].parts[1].content, "api-worker");
    EXPECT_EQ(uploads[1].parts[2].name, "isPublic");
    EXPECT_EQ(uploads[1].parts[2].content, "true");
    calls = npx.calls();
    ASSERT_EQ(calls.size(), 2u);
    // The service builds into dist/<service>.js, yet it is still uploaded with the file name
    // worker.js, as the check after this one shows.
    EXPECT_EQ(calls[1].args(),
              "esbuild services/api-worker/index.ts --bundle --outfile=dist/api-worker.js --format=esm "
              "--alias:@shared=./shared --external:cloudflare:*");
    EXPECT_EQ(uploads[1].parts[3].fileName, "worker.js");
    EXPECT_NE(uploads[1].parts[3].content.find("api-worker service"), std::string::npos);
    // The main entry's greet("deploy") is absent, so the service bundle was built from its own
    // entry only.
    EXPECT_EQ(uploads[1].parts[3].content.find("greet(\"deploy\")"), std::string::npos);
}

TEST_F(DeployTest, ServicesByNameAllOfThemAndUnknownNames) {
    project.write("oakhollow.toml",
                  "name = \"shop\"\nmain = \"src/index.ts\"\n\n[[services]]\nname = \"billing\"\n"
                  "main = \"services/billing/index.ts\"\n\n[[services]]\nname = \"auth\"\n"
                  "main = \"services/auth/index.ts\"\n");
    project.write("services/billing/index.ts", "export default { fetch: () => new Response(\"billing\") };\n");
    project.write("services/auth/index.ts", "export default { fetch: () => new Response(\"auth\") };\n");
    // A link is already present, so no metadata lookup occurs and none is registered.
    project.write(".oakhollow/project.json", "{\n  \"project_id\": \"p1\"\n}");

    // With no stored login and an empty environment key there is no key at all. --no-ai removes
    // the AI proxy's need for one, so the failure comes from the deploy's own login check.
    auto noKey = run({"deploy", "--no-ai"}, {{"OAKHOLLOW_API_KEY", ""}});
    EXPECT_EQ(noKey.exitCode, 1);
    EXPECT_NE(noKey.err.find("Error: not logged in. Run 'oakhollow login' to deploy to Oakhollow.\n"
                             "To deploy to your Cloudflare account instead, use: oakhollow deploy --cloudflare\n"),
              std::string::npos)
        << noKey.err;

    // The key in force (here from the environment, no stored login) deploys.
    auto unknown = run({"deploy", "--no-ai", "no-such"}, {{"OAKHOLLOW_API_KEY", "oa_env_key"}});
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_NE(unknown.err.find("Error: unknown service 'no-such': this project's workers are shop (main worker), "
                               "billing, auth\n"),
              std::string::npos)
        << unknown.err;
    EXPECT_TRUE(requestsTo("/api/v1/cli/deploy").empty());

    // With --json, stdout holds only the JSON document. Progress lines such as "✅ [billing]
    // deployed" and the AI-off notice go to standard error.
    auto all = run({"deploy", "--no-ai", "--all", "--json"}, {{"OAKHOLLOW_API_KEY", "oa_env_key"}});
    ASSERT_EQ(all.exitCode, 0) << all.err;
    EXPECT_EQ(all.out,
              "{\n  \"target\": \"oakhollow\",\n  \"env\": \"staging\",\n  \"deployed\": [\n"
              "    {\n      \"name\": \"shop\",\n      \"url\": \"https://shop.example.dev\",\n"
              "      \"dashboard\": \"https://app.oakhollow.dev/project/shop-slug\"\n    },\n"
              "    {\n      \"name\": \"billing\",\n      \"url\": \"https://shop.example.dev\",\n"
              "      \"dashboard\": \"https://app.oakhollow.dev/project/shop-slug\"\n    },\n"
              "    {\n      \"name\": \"auth\",\n      \"url\": \"https://shop.example.dev\",\n"
              "      \"dashboard\": \"https://app.oakhollow.dev/project/shop-slug\"\n    }\n  ]\n}\n");
    EXPECT_NE(all.err.find("AI is off: no pre-flight check or failure analysis\n"), std::string::npos) << all.err;
    EXPECT_NE(all.err.find("✅ [billing] deployed\n"), std::string::npos) << all.err;
    auto uploads = requestsTo("/api/v1/cli/deploy");
    ASSERT_EQ(uploads.size(), 3u);
    // Uploads follow the listing order: main worker, billing, auth. Each is sent under the
    // environment key.
    const char* names[] = {"shop", "billing", "auth"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(uploads[i].header("X-API-Key"), "oa_env_key");
        EXPECT_EQ(uploads[i].parts[1].content, names[i]);
    }
    // With no visibility flag, parts[2] is the worker. Each bundle contains its own service's
    // response string.
    EXPECT_NE(uploads[1].parts[2].content.find("\"billing\""), std::string::npos);
    EXPECT_NE(uploads[2].parts[2].content.find("\"auth\""), std::string::npos);

    // A failure stops the run and says what is already out.
    project.write("services/auth/index.ts", "export default {{ broken\n");
    // auth is built last, so shop and billing are already uploaded when its build fails, and the
    // error names both.
    auto broken = run({"deploy", "--no-ai", "--all"}, {{"OAKHOLLOW_API_KEY", "oa_env_key"}});
    EXPECT_EQ(broken.exitCode, 1);
    EXPECT_NE(broken.err.find("Error: deploying 'auth' failed (already deployed: shop, billing): build failed: "),
              std::string::npos)
        << broken.err;
}

// A project key deploys to the project the key names. No lookup is made, and a link that points at
// another project is left as it is.
TEST_F(DeployTest, ProjectKeyDeploysToItsProjectWhateverTheLinkSays) {
    storeLogin("op_project_key");
    server.respond("POST", "/api/v1/cli/validate",
                   {200, R"({"keyType":"project","projectId":"proj_key","projectName":"Key Project"})"});
    // This answer has no project, hence no slug. No Dashboard line is printed even though
    // OAKHOLLOW_DASHBOARD_URL is set.
    server.respond("POST", "/api/v1/cli/deploy", {200, R"({"publicUrl":"https://k.example.dev"})"});
    project.write(".oakhollow/project.json", "{\n  \"project_id\": \"proj_other\"\n}");
    // Node APIs asked for: the bundle is built as wrangler.toml's build step builds it.
    project.write("oakhollow.toml", "name = \"shop\"\ncompatibility_flags = [\"nodejs_compat\"]\n");

    // --private yields an isPublic part with the value "false".
    auto r = run({"deploy", "--private"}, {{"OAKHOLLOW_DASHBOARD_URL", "http://dash.test"}});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(afterPreflight(r),
              "Authenticated as project: Key Project\n"
              "🚀 Deploying to Oakhollow (staging)...\n"
              "\n✅ Deployed to Oakhollow!\n"
              "   URL: https://k.example.dev\n");
    EXPECT_TRUE(requestsTo("/api/v1/cli/project-metadata").empty());
    auto uploads = requestsTo("/api/v1/cli/deploy");
    ASSERT_EQ(uploads.size(), 1u);
    ASSERT_EQ(uploads[0].parts.size(), 4u);
    EXPECT_EQ(uploads[0].parts[2].name, "isPublic");
    EXPECT_EQ(uploads[0].parts[2].content, "false");
    // The link file keeps proj_other: the project key decides the target and nothing is written
    // back.
    EXPECT_EQ(project.read(".oakhollow/project.json"), "{\n  \"project_id\": \"proj_other\"\n}");
    ASSERT_EQ(npx.calls().size(), 1u);
    // The same bundle as dev and test build, Node platform flags (and the
    // require banner that goes with them) included.
    EXPECT_EQ(npx.calls()[0].args().rfind(
                  "esbuild src/index.ts --bundle --outfile=dist/worker.js --format=esm --alias:@shared=./shared "
                  "--external:cloudflare:* --platform=node --external:node:* --banner:js=",
                  0),
              0u)
        << npx.calls()[0].args();
}

TEST_F(DeployTest, ExistingProjectAndTheDashboardSetting) {
    storeLogin("oa_stored_key");
    server.respond("GET", "/api/v1/cli/project-metadata", {200, R"({"projectId":"proj_7","name":"shop"})"});
    auto r = run({"deploy"}, {{"OAKHOLLOW_DASHBOARD_URL", "http://dash.test"}});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(afterPreflight(r),
              "🔍 Checking project 'shop'...\n"
              "✅ Found existing project: shop (proj_7)\n"
              "🚀 Deploying to Oakhollow (staging)...\n"
              "\n✅ Deployed to Oakhollow!\n"
              "   URL: https://shop.example.dev\n"
              "   Dashboard: http://dash.test/project/shop-slug\n");
    EXPECT_TRUE(requestsTo("/api/v1/cli/projects").empty());
    // A found project is not linked; only a created one writes .oakhollow/project.json.
    EXPECT_FALSE(project.exists(".oakhollow/project.json"));
}

TEST_F(DeployTest, BuildErrorsUploadNothingAndAreAnalysed) {
    storeLogin("oa_stored_key");
    project.write(".oakhollow/project.json", "{\n  \"project_id\": \"proj_1\"\n}");
    // Each case swaps the main entry or its source and expects a build failure with no upload. In
    // the two cases whose entry is not src/index.ts, the entry file does not exist at all, so
    // esbuild fails on a missing file.
    struct Case {
        const char* what;
        std::string main;
        std::string source;
    } cases[] = {
        {"syntax error", "src/index.ts", "export default {\n"},
        {"shell in the entry point", "src/$(touch PWNED).ts", "export default {};\n"},
        {"entry point that reads as an option", "--outfile=dist/worker.js", "export default {};\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        project.write("oakhollow.toml", "name = \"shop\"\nmain = \"" + c.main + "\"\n");
        project.write("src/index.ts", c.source);
        // Rewritten before each case. The check that follows requires a failed build to remove it,
        // so no old bundle stays in dist/.
        project.write("dist/worker.js", "stale bundle\n");
        // AI is on, so the failure is sent to the AI proxy and its reply is printed before the
        // error.
        auto r = run({"deploy"});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(afterPreflight(r),
                  "🚀 Deploying to Oakhollow (staging)...\n"
                  "\n💥 Deployment Failed. Asking Oakhollow AI for help...\n"
                  "🤖 Thinking...\n"
                  "🤖 Everything looks correct.\n" +
                      healingStart("build failed: exit status 1"));
        EXPECT_NE(r.err.find("Error: build failed: exit status 1\n"), std::string::npos) << r.err;
        EXPECT_FALSE(project.exists("dist/worker.js")) << "the stale bundle is gone";
        EXPECT_FALSE(project.exists("PWNED"));
        EXPECT_TRUE(requestsTo("/api/v1/cli/deploy").empty());
        // The analysis was asked about this very error.
        auto asked = requestsTo("/api/v1/cli/ai/complete");
        ASSERT_FALSE(asked.empty());
        // The most recent completion request carries the exact build error text.
        EXPECT_NE(asked.back().body.find("build failed: exit status 1"), std::string::npos);
    }
    auto calls = npx.calls();
    ASSERT_EQ(calls.size(), 3u);
    // argv[0] is "esbuild" and argv[1] the entry. The shell text arrives as one literal argument,
    // and the absence of a PWNED file shows that no shell ran it.
    EXPECT_EQ(calls[1].argv.at(1), "src/$(touch PWNED).ts");
    // An entry that starts with "--" gets a "./" prefix, so esbuild reads it as a path and not as
    // --outfile.
    EXPECT_EQ(calls[2].argv.at(1), "./--outfile=dist/worker.js");
}

// The cases show the order of checks. The missing-config case also passes both visibility flags,
// yet gets only the config error with empty stdout, so project discovery comes first. The other
// two errors follow the pre-flight output. None of them reaches validate or any build.
TEST_F(DeployTest, CommonChecksInTheirOrder) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        bool login;
        bool config;
        std::string err;
    } cases[] = {
        {"unknown environment",
         {"deploy", "--env", "dev"},
         {{"PATH", "/nonexistent"}},
         true,
         true,
         "environment \"dev\" is not declared in oakhollow.toml (it declares none; add [env.dev] or leave out "
         "--env)"},
        {"no oakhollow.toml",
         {"deploy", "--public", "--private"},
         {},
         true,
         false,
         "not an oakhollow project (no oakhollow.toml here or in any parent)"},
        {"both visibility flags without a login",
         {"deploy", "--public", "--private"},
         {{"OAKHOLLOW_API_KEY", "oa_env_key"}},
         false,
         true,
         "cannot specify both --public and --private flags"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh directories per case, instead of the fixture's, let config and login vary
        // independently.
        TempDir dir;
        TempDir userHome;
        // This config declares no environments, which the first case's error reports as "it
        // declares none".
        if (c.config) dir.write("oakhollow.toml", "name = \"shop\"\n");
        if (c.login) userHome.write(".oakhollow/credentials.json", "{\n  \"api_key\": \"oa_stored_key\"\n}");
        auto options = npx.options(dir.path(), userHome.path());
        options.env["OAKHOLLOW_API_URL"] = server.url();
        for (const auto& [k, v] : c.env) options.env[k] = v;
        auto r = testsupport::runOakhollow(c.args, options);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find("Error: " + c.err + "\n"), std::string::npos) << r.err;
        if (!c.config) {
            EXPECT_EQ(r.out, "") << "without a project nothing runs";
            continue;
        }
        // These runs print the pre-flight lines and then fail. The environment and visibility
        // checks therefore run after pre-flight and before validate.
        EXPECT_NE(r.out.find("✅ Pre-flight checks passed.\n🚀 Deploying project...\n\n💥 Deployment Failed."),
                  std::string::npos)
            << r.out;
    }
    EXPECT_TRUE(npx.calls().empty());
    EXPECT_TRUE(requestsTo("/api/v1/cli/validate").empty());
}

TEST_F(DeployTest, RejectedKeyAndRefusedCreation) {
    storeLogin("oa_stored_key");
    // The error.message of a 401 body ends the printed error, after the status code.
    server.respond("POST", "/api/v1/cli/validate", {401, R"({"error":{"code":"bad","message":"key revoked"}})"});
    auto rejected = run({"deploy"});
    EXPECT_EQ(rejected.exitCode, 1);
    EXPECT_NE(rejected.err.find("Error: API key invalid or unreachable: validate failed (401): key revoked\n"
                                "Run 'oakhollow login' to fix. Or use --cloudflare to deploy to your Cloudflare "
                                "account.\n"),
              std::string::npos)
        << rejected.err;

    // validate is re-registered as 200. No metadata answer is registered here, and the run goes on
    // to report the project as not found and try to create it.
    server.respond("POST", "/api/v1/cli/validate", {200, kAccountAnswer});
    server.respond("POST", "/api/v1/cli/projects", {403, R"({"error":{"message":"quota reached"}})"});
    auto refused = run({"deploy"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("Error: failed to create project 'shop': create project failed (403): quota reached\n"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(afterPreflight(refused).rfind("🔍 Checking project 'shop'...\n🆕 Project 'shop' not found. Creating...\n"
                                            "\n💥 Deployment Failed.",
                                            0),
              0u)
        << refused.out;
    // A refused creation stops the run before any build, and no link is written.
    EXPECT_TRUE(npx.calls().empty());
    EXPECT_FALSE(project.exists(".oakhollow/project.json"));

    // An upload the platform refuses fails with the platform's own words.
    project.write(".oakhollow/project.json", "{\n  \"project_id\": \"proj_1\"\n}");
    server.respond("POST", "/api/v1/cli/deploy", {500, R"({"error":{"code":"x","message":"worker too large"}})"});
    auto upload = run({"deploy"});
    EXPECT_EQ(upload.exitCode, 1);
    EXPECT_NE(upload.err.find("Error: deploy failed (500): worker too large\n"), std::string::npos) << upload.err;
    EXPECT_EQ(afterPreflight(upload).rfind("🚀 Deploying to Oakhollow (staging)...\n\n💥 Deployment Failed.", 0), 0u)
        << upload.out;
    // The count is 1: none of the earlier runs in this test reached the upload.
    EXPECT_EQ(requestsTo("/api/v1/cli/deploy").size(), 1u);
}

// With no key from the environment or a stored login and AI left on, AI setup fails before any
// output or request. The run still leaves .oakhollow/pkg.db in the project.
TEST_F(DeployTest, NoAIBackendStopsBeforeAnything) {
    auto r = run({"deploy"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err.rfind("Error: failed to init AI: ", 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(project.exists(".oakhollow/pkg.db"));
    EXPECT_TRUE(server.requests().empty());
}

// database_id "YOUR_D1_ID" makes the CLI create the database with wrangler d1 create. The id the
// recorder prints is written into both oakhollow.toml and the generated wrangler.toml, and then
// wrangler deploy runs.
TEST_F(DeployTest, CloudflarePathProvisionsGeneratesAndRunsWrangler) {
    // The AI proxy needs a key; the Cloudflare path needs no login.
    project.write("oakhollow.toml",
                  "name = \"shop\"\nmain = \"src/index.ts\"\n\n"
                  "[[d1_databases]]\nbinding = \"DB\"\ndatabase_name = \"shop-db\"\ndatabase_id = \"YOUR_D1_ID\"\n\n"
                  "[env.production]\n");
    // The key here serves only the AI proxy. The checks at the end show that the Cloudflare path
    // never calls validate or the platform deploy.
    auto r = run({"deploy", "--cloudflare", "--env", "production"}, {{"OAKHOLLOW_API_KEY", "oa_env_key"}});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto calls = npx.calls();
    ASSERT_EQ(calls.size(), 2u);
    // printedID is the id the recorder printed for d1 create; the expected output and both config
    // files must carry it.
    const std::string id = calls[0].printedID;
    EXPECT_EQ(calls[0].args(), "-y wrangler@4.173.1 d1 create shop-db");
    EXPECT_EQ(afterPreflight(r),
              "🔍 Checking resources in oakhollow.toml...\n"
              "   D1 (DB): creating \"shop-db\" in your account...\n"
              "   ✓ Created D1 \"shop-db\" → " +
                  id +
                  "\n"
                  "   ✓ Updated oakhollow.toml\n"
                  "\n🚀 Deploying to your Cloudflare account (production)...\n"
                  "recording npx: wrangler deploy done\n"
                  "\n✅ Deployment successful!\n");
    // wrangler gets the absolute path of the wrangler.toml generated in the project, and the --env
    // value passed through.
    EXPECT_EQ(calls[1].args(),
              "-y wrangler@4.173.1 deploy --config " + project.path() + "/wrangler.toml --env production");
    EXPECT_EQ(calls[1].dir, project.path());
    // npx runs with its update notifier off.
    EXPECT_EQ(calls[1].env.at("NPX_UPDATE_NOTIFIER"), "false");
    const std::string wrangler = project.read("wrangler.toml");
    EXPECT_NE(wrangler.find("database_id = \"" + id + "\""), std::string::npos) << wrangler;
    EXPECT_EQ(wrangler.find("YOUR_D1_ID"), std::string::npos) << wrangler;
    EXPECT_NE(project.read("oakhollow.toml").find("database_id = \"" + id + "\""), std::string::npos);
    EXPECT_TRUE(requestsTo("/api/v1/cli/validate").empty());
    EXPECT_TRUE(requestsTo("/api/v1/cli/deploy").empty());
}

// A database_id that is neither "YOUR_D1_ID" nor "local" triggers no creation, so the resource
// check prints only its heading.
TEST_F(DeployTest, CloudflareFailuresAreAnalysed) {
    project.write("oakhollow.toml",
                  "name = \"shop\"\n\n[[d1_databases]]\nbinding = \"DB\"\ndatabase_name = \"shop-db\"\n"
                  "database_id = \"0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b\"\n");
    auto failed =
        run({"deploy", "--cloudflare"}, {{"OAKHOLLOW_API_KEY", "oa_env_key"}, {RecordingNpx::kFailWranglerEnv, "1"}});
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_NE(failed.err.find("Error: wrangler deploy failed: exit status 1\n"), std::string::npos) << failed.err;
    // Without --env, the Cloudflare heading has no environment in parentheses.
    EXPECT_EQ(afterPreflight(failed),
              "🔍 Checking resources in oakhollow.toml...\n"
              "\n🚀 Deploying to your Cloudflare account...\n"
              "\n💥 Deployment Failed. Asking Oakhollow AI for help...\n"
              "🤖 Thinking...\n"
              "🤖 Everything looks correct.\n" +
                  healingStart("wrangler deploy failed: exit status 1"));
    // wrangler.toml is generated before wrangler runs and stays after a failed deploy.
    EXPECT_TRUE(project.exists("wrangler.toml"));

    // database_id "local" also triggers creation. kFailD1Env, set to this database name, makes
    // that creation fail, and the error wraps each layer: provision, D1 create, wrangler exit
    // status.
    project.write("oakhollow.toml",
                  "name = \"shop\"\n\n[[d1_databases]]\nbinding = \"DB\"\ndatabase_name = \"shop-db\"\n"
                  "database_id = \"local\"\n");
    auto provision =
        run({"deploy", "--cloudflare"}, {{"OAKHOLLOW_API_KEY", "oa_env_key"}, {RecordingNpx::kFailD1Env, "shop-db"}});
    EXPECT_EQ(provision.exitCode, 1);
    EXPECT_NE(provision.err.find("Error: provision resources: D1 create failed for shop-db: wrangler d1 create: exit "
                                 "status 1\n"),
              std::string::npos)
        << provision.err;
}

// A dry run builds every worker it names and uploads or creates nothing:
// on the platform path no request, on the Cloudflare path no D1 creation
// and wrangler's own dry run with its output folder, for any declared
// environment.
TEST_F(DeployTest, DryRunsUploadAndCreateNothing) {
    // One D1 database that would need creating, one service and a single declared environment,
    // public.
    project.write("oakhollow.toml",
                  "name = \"shop\"\nmain = \"src/index.ts\"\n\n"
                  "[[d1_databases]]\nbinding = \"DB\"\ndatabase_name = \"shop-db\"\ndatabase_id = \"YOUR_D1_ID\"\n\n"
                  "[[services]]\nname = \"billing\"\nmain = \"services/billing/index.ts\"\n\n[env.public]\n");
    project.write("services/billing/index.ts", "export default { fetch: () => new Response(\"billing\") };\n");

    // There is no key or login here, yet the platform dry run succeeds and the server records no
    // request at all.
    auto platform = run({"deploy", "--no-ai", "--all", "--dry-run"});
    ASSERT_EQ(platform.exitCode, 0) << platform.err;
    // The message names the built file and, in parentheses, a size. Only the text around the size
    // is checked.
    EXPECT_NE(platform.out.find("🔎 Dry run: would upload dist/billing.js ("), std::string::npos) << platform.out;
    EXPECT_NE(platform.out.find(" as 'billing' to staging; nothing was uploaded\n"), std::string::npos) << platform.out;
    EXPECT_TRUE(server.requests().empty());

    // Keeps only wrangler calls, because esbuild calls are recorded too.
    auto wranglerCalls = [&] {
        std::vector<testsupport::NpxCall> out;
        for (const auto& call : npx.calls()) {
            if (call.args().rfind("-y wrangler", 0) == 0) out.push_back(call);
        }
        return out;
    };
    // -e is the short form of --env.
    auto cloudflare = run({"deploy", "--no-ai", "--all", "--cloudflare", "--dry-run", "-e", "public"});
    ASSERT_EQ(cloudflare.exitCode, 0) << cloudflare.err;
    auto calls = wranglerCalls();
    ASSERT_EQ(calls.size(), 2u);
    // The main worker uses the project's wrangler.toml and each service gets
    // .oakhollow/wrangler-<name>.toml. Each one has its own output folder under
    // .oakhollow/dry-run/.
    EXPECT_EQ(calls[0].args(), "-y wrangler@4.173.1 deploy --config " + project.path() +
                                   "/wrangler.toml --env public --dry-run --outdir " + project.path() +
                                   "/.oakhollow/dry-run/shop");
    EXPECT_EQ(calls[1].args(), "-y wrangler@4.173.1 deploy --config " + project.path() +
                                   "/.oakhollow/wrangler-billing.toml --env public --dry-run --outdir " +
                                   project.path() + "/.oakhollow/dry-run/billing");
    EXPECT_NE(project.read("oakhollow.toml").find("YOUR_D1_ID"), std::string::npos) << "nothing was provisioned";

    // A Cloudflare dry run with an undeclared environment fails and lists the declared ones. The
    // platform dry run above went to staging without declaring it.
    auto undeclared = run({"deploy", "--no-ai", "--cloudflare", "--dry-run", "-e", "staging"});
    EXPECT_EQ(undeclared.exitCode, 1);
    EXPECT_NE(undeclared.err.find("Error: environment \"staging\" is not declared in oakhollow.toml (declared: "
                                  "public)\n"),
              std::string::npos)
        << undeclared.err;
    // Still 2: the rejected environment started no wrangler run.
    EXPECT_EQ(wranglerCalls().size(), 2u);
}

TEST_F(DeployTest, Help) {
    auto r = run({"deploy", "--help"});
    EXPECT_EQ(r.exitCode, 0);
    // Only the opening text is pinned exactly; the flag list is checked line by line below.
    EXPECT_EQ(r.out.rfind("Deploy your services with two clear options:\n\n"
                          "  Default (Oakhollow):  oakhollow deploy\n"
                          "    Deploys to Oakhollow's infrastructure. Requires login.\n"
                          "    Run 'oakhollow login' first. Shows in admin Custom Logic.\n\n"
                          "  Your own account:     oakhollow deploy --cloudflare\n"
                          "    Deploys to your Cloudflare account via wrangler.\n"
                          "    Requires: npx wrangler login (or CLOUDFLARE_API_TOKEN)\n\n"
                          "Without --env, Cloudflare deploys get the top-level worker under its own\n"
                          "name and Oakhollow deploys go to staging; --env takes any environment\n"
                          "oakhollow.toml declares ([env.<name>]).\n\n"
                          "Examples:\n"
                          "  oakhollow deploy --env production\n"
                          "  oakhollow deploy --cloudflare\n"
                          "  oakhollow deploy --cloudflare --env staging --dry-run\n",
                          0),
              0u)
        << r.out;
    EXPECT_NE(r.out.find("Usage:\n  oakhollow deploy [service-name] [flags]\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("      --all          Deploy all services\n"), std::string::npos) << r.out;
}

}  // namespace
