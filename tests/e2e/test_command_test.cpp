// oakhollow test with a stand-in npx that records its calls (the real
// Vitest runs are in templates_test.cpp and test_pool_test.cpp).
#include <gtest/gtest.h>

#include <filesystem>

#include "support/e2e.hpp"
#include "util/strings.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::runOakhollow;
using testsupport::RunOptions;
using testsupport::TempDir;

// Writes an executable shell script named npx into its own temporary directory. Each run appends
// one line to the file named by FAKE_NPX_LOG: the working directory, the arguments and the
// NPX_UPDATE_NOTIFIER value ("unset" only when the variable is absent). When FAKE_NPX_SHOW names a
// variable, the script appends a second line with that variable's value. The exit status is
// FAKE_ESBUILD_EXIT when the first argument is esbuild and FAKE_VITEST_EXIT otherwise, and both
// default to 0.
class FakeNpx {
public:
    FakeNpx() {
        m_bin.write(
            "bin/npx",
            "#!/bin/sh\n"
            "echo \"$PWD|$*|NPX_UPDATE_NOTIFIER=${NPX_UPDATE_NOTIFIER-unset}\" >> \"$FAKE_NPX_LOG\"\n"
            "if [ -n \"$FAKE_NPX_SHOW\" ]; then eval \"echo \\\"\\$$FAKE_NPX_SHOW\\\"\" >> \"$FAKE_NPX_LOG\"; fi\n"
            "case \"$1\" in\n"
            "  esbuild) exit ${FAKE_ESBUILD_EXIT:-0} ;;\n"
            "  *) exit ${FAKE_VITEST_EXIT:-0} ;;\n"
            "esac\n");
        // Replaces the mode with owner read/write/execute so the script can be run through a PATH
        // lookup.
        fs::permissions(m_bin.path() + "/bin/npx", fs::perms::owner_all);
    }
    // The script's bin directory comes first on PATH, and /usr/bin and /bin follow so that /bin/sh
    // and echo resolve. NPX_UPDATE_NOTIFIER is removed, so a logged value shows only what
    // oakhollow itself set for that call.
    RunOptions options(const std::string& dir) const {
        RunOptions o;
        o.dir = dir;
        o.env["PATH"] = m_bin.path() + "/bin:/usr/bin:/bin";
        o.env["FAKE_NPX_LOG"] = m_bin.path() + "/npx.log";
        o.unset.push_back("NPX_UPDATE_NOTIFIER");
        return o;
    }
    // One entry per logged line. The last echo ends with a newline, which splits into an empty
    // final element; that element is dropped, so two runs give exactly two entries.
    std::vector<std::string> calls() const {
        auto lines = util::split(m_bin.read("npx.log"), "\n");
        if (!lines.empty() && lines.back().empty()) lines.pop_back();
        return lines;
    }

private:
    TempDir m_bin;
};

// The smallest project configuration: name, entry, date and an empty production table, with no
// services or databases declared.
const char* const kBlankConfig =
    "name = \"demo\"\nmain = \"src/index.ts\"\ncompatibility_date = \"2024-01-01\"\n\n[env.production]\n";

// The order of the two logged calls shows that the bundle is built before Vitest runs, after
// wrangler.toml has been written.
TEST(TestCommand, WritesWranglerTomlBuildsThenRunsVitest) {
    TempDir project;
    FakeNpx npx;
    project.write("oakhollow.toml", kBlankConfig);
    project.write("src/index.ts", "export default {};\n");
    auto r = runOakhollow({"test"}, npx.options(project.path()));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "");
    std::string wrangler = project.read("wrangler.toml");
    EXPECT_NE(wrangler.find("name = \"demo\""), std::string::npos) << wrangler;
    // Only what the project declares: no database is made up for it.
    EXPECT_EQ(wrangler.find("d1_databases"), std::string::npos) << wrangler;
    auto calls = npx.calls();
    // One esbuild bundle of the main entry, then one Vitest run.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], project.path() +
                            "|esbuild src/index.ts --bundle --outfile=dist/worker.js --format=esm "
                            "--alias:@shared=./shared --external:cloudflare:*|NPX_UPDATE_NOTIFIER=unset");
    // esbuild sees the notifier variable unset while Vitest sees "false", so oakhollow sets it
    // only for the Vitest call.
    EXPECT_EQ(calls[1], project.path() + "|vitest run --config .oakhollow/vitest.config.mjs|NPX_UPDATE_NOTIFIER=false");
    // With no Vitest configuration of the project's own, the pool's defaults;
    // the worker under test is its source entry.
    const std::string config = project.read(".oakhollow/vitest.config.mjs");
    EXPECT_NE(config.find("import { defineWorkersConfig } from \"@cloudflare/vitest-pool-workers/config\";\n"
                          "const project = defineWorkersConfig({});\n"),
              std::string::npos)
        << config;
    // The entry is made absolute from the project directory, because the configuration lives one
    // level down in .oakhollow.
    EXPECT_NE(config.find("const mainEntry = \"" + project.path() + "/src/index.ts\";\n"), std::string::npos) << config;
    EXPECT_NE(config.find("const services = [];\nconst sources = [\"src/**\",\"shared/**\"];\n"), std::string::npos)
        << config;

    // The log keeps growing across runs of the same npx object, so back() is this run's Vitest
    // call; --coverage follows the generated --config.
    auto coverage = runOakhollow({"test", "--coverage"}, npx.options(project.path()));
    ASSERT_EQ(coverage.exitCode, 0) << coverage.err;
    EXPECT_EQ(npx.calls().back(), project.path() +
                                      "|vitest run --config .oakhollow/vitest.config.mjs --coverage|"
                                      "NPX_UPDATE_NOTIFIER=false");
}

// Every service is bundled and named to the pool with its generated
// configuration; the user's own Vitest configuration is the base, and a
// configuration the user names is theirs alone.
TEST(TestCommand, ServicesAreBuiltAndAddedToTheUsersOwnConfiguration) {
    TempDir project;
    FakeNpx npx;
    project.write("oakhollow.toml", std::string(kBlankConfig) +
                                        "\n[[services]]\nname = \"auth-hook\"\nmain = \"functions/auth-hook.ts\"\n");
    project.write("src/index.ts", "export default {};\n");
    project.write("functions/auth-hook.ts", "export default {};\n");
    project.write("vitest.config.ts", "export default {};\n");
    auto r = runOakhollow({"test"}, npx.options(project.path()));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto calls = npx.calls();
    // Main bundle, then one bundle per service, then Vitest.
    ASSERT_EQ(calls.size(), 3u);
    // The service's output file takes its name from the service name, so auth-hook becomes
    // dist/auth-hook.js.
    EXPECT_EQ(calls[1], project.path() +
                            "|esbuild functions/auth-hook.ts --bundle --outfile=dist/auth-hook.js --format=esm "
                            "--alias:@shared=./shared --external:cloudflare:*|NPX_UPDATE_NOTIFIER=unset");
    // Each service gets its own generated wrangler file, named after the service.
    EXPECT_TRUE(project.exists(".oakhollow/wrangler-auth-hook.toml"));
    const std::string config = project.read(".oakhollow/vitest.config.mjs");
    // The project's vitest.config.ts is imported relative to .oakhollow and becomes the base, in
    // place of defineWorkersConfig({}).
    EXPECT_NE(config.find("import project from \"../vitest.config.ts\";\n"), std::string::npos) << config;
    EXPECT_NE(config.find("const services = [{\"config\":\"" + project.path() +
                          "/.oakhollow/wrangler-auth-hook.toml\",\"script\":\"" + project.path() +
                          "/dist/auth-hook.js\"}];\nconst sources = [\"src/**\",\"shared/**\",\"functions/**\"];\n"),
              std::string::npos)
        << config;

    // A --config given after -- replaces the generated configuration, so only the user's --config
    // reaches Vitest.
    auto own = runOakhollow({"test", "--", "--config", "mine.config.ts"}, npx.options(project.path()));
    ASSERT_EQ(own.exitCode, 0) << own.err;
    EXPECT_EQ(npx.calls().back(), project.path() + "|vitest run --config mine.config.ts|NPX_UPDATE_NOTIFIER=false");
}

TEST(TestCommand, ArgumentsGoToVitestAndPostgresGetsItsLocalConnection) {
    TempDir project;
    FakeNpx npx;
    project.write("oakhollow.toml", std::string(kBlankConfig) +
                                        "\n[[postgres_databases]]\nbinding = \"PG\"\n"
                                        "connection_string = \"postgres://app:pw@localhost:5432/shop\"\n");
    project.write("src/index.ts", "export default {};\n");
    auto options = npx.options(project.path());
    // With FAKE_NPX_SHOW set, each npx run logs two lines: its call, then the value of the
    // Hyperdrive local connection variable for binding PG.
    options.env["FAKE_NPX_SHOW"] = "CLOUDFLARE_HYPERDRIVE_LOCAL_CONNECTION_STRING_PG";
    auto r = runOakhollow({"test", "no-such.test.ts", "--", "-t", "greeting"}, options);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto calls = npx.calls();
    // Four lines: calls[0] esbuild, calls[1] the value esbuild saw, calls[2] Vitest, calls[3] the
    // value Vitest saw.
    ASSERT_EQ(calls.size(), 4u);
    // The positional argument before -- and the arguments after it both follow the generated
    // --config, in their given order.
    EXPECT_EQ(calls[2], project.path() +
                            "|vitest run --config .oakhollow/vitest.config.mjs no-such.test.ts -t greeting|"
                            "NPX_UPDATE_NOTIFIER=false");
    EXPECT_EQ(calls[3], "postgres://app:pw@localhost:5432/shop");
}

TEST(TestCommand, Failures) {
    // Each case gives environment overrides, the exact stderr expected and how many log lines npx
    // should leave.
    struct Case {
        std::string what;
        std::map<std::string, std::string> env;
        std::string err;
        std::size_t calls;
    } cases[] = {
        {"build fails", {{"FAKE_ESBUILD_EXIT", "1"}}, "Error: build failed (required for tests): exit status 1\n", 1},
        {"tests fail", {{"FAKE_VITEST_EXIT", "1"}}, "Error: tests failed: exit status 1\n", 2},
        {"npx missing",
         {{"PATH", "/nonexistent"}},
         "Error: build failed (required for tests): exec: \"npx\": executable file not found in $PATH\n",
         0},
    };
    // A failing build stops before Vitest (1 call), failing tests come after both calls (2), and
    // with no npx on PATH nothing is logged (0).
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir project;
        FakeNpx npx;
        project.write("oakhollow.toml", kBlankConfig);
        auto o = npx.options(project.path());
        // Overrides are applied after options(), so a PATH case replaces the script's directory
        // entirely.
        for (const auto& [k, v] : c.env) o.env[k] = v;
        auto r = runOakhollow({"test"}, o);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(npx.calls().size(), c.calls);
        // wrangler.toml is written before any build in every case, even when npx cannot be found.
        EXPECT_TRUE(project.exists("wrangler.toml"));
    }
}

TEST(TestCommand, WithoutOakhollowTomlWritesNothing) {
    TempDir project;
    FakeNpx npx;
    auto r = runOakhollow({"test"}, npx.options(project.path()));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Error: not an oakhollow project (no oakhollow.toml here or in any parent)\n");
    // Outside a project nothing is generated, not even wrangler.toml.
    EXPECT_TRUE(fs::is_empty(project.path()));
    EXPECT_TRUE(npx.calls().empty());
}

TEST(TestCommand, Help) {
    auto r = runOakhollow({"test", "--help"});
    // rfind with position 0 returns 0 only when the output starts with this text.
    EXPECT_EQ(r.out.rfind("Run tests using Vitest with Workers runtime support.\n"
                          "Generates wrangler.toml and builds the project before running tests.\n"
                          "Uses @cloudflare/vitest-pool-workers for D1/KV/bindings in tests.\n\n"
                          "Example:\n  oakhollow test\n  oakhollow test --coverage\n",
                          0),
              0u)
        << r.out;
    EXPECT_NE(r.out.find("      --coverage   Generate coverage report\n"), std::string::npos) << r.out;
}

}  // namespace
