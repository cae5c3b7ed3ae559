// oakhollow test: regenerate wrangler.toml, bundle the main worker once and
// run the project's Vitest suite in the Workers test pool, with the local
// Postgres connections `dev` gives the workers and the user's own vitest
// arguments passed through.

#include "commands/commands.hpp"
#include "commands/project.hpp"
#include "db/connection_string.hpp"
#include "project/config.hpp"
#include "util/files.hpp"
#include "util/process.hpp"
#include "wrangler/bundle.hpp"
#include "wrangler/toolchain.hpp"
#include "wrangler/wrangler_toml.hpp"

namespace commands {

namespace {

// Runs a toolchain step with the CLI's output streams and nothing on
// standard input; a failed start or a non-zero exit is an error.
util::Result<void> runStep(util::Invocation invocation) {
    invocation.in = util::Stream::Null;
    return util::runToSuccess(invocation);
}

util::Result<void> runTests(bool coverage, const std::vector<std::string>& vitestArgs) {
    if (projectConfigMissing()) {
        return util::fail(kNoProjectConfig);
    }
    auto cfg = project::ParseOakhollowToml("oakhollow.toml");
    if (!cfg) {
        return util::wrapErr("failed to parse oakhollow.toml", cfg.error());
    }
    // The tests run the workers locally as `dev` does: a Postgres binding
    // needs its local connection string, checked the same way.
    auto postgres = db::resolveConnectionStrings(cfg->PostgresDatabases, ".");
    if (!postgres) return util::fail(postgres.error());
    if (auto written = wrangler::GenerateWranglerToml(*cfg, "wrangler.toml"); !written) {
        return util::wrapErr("failed to generate wrangler config", written.error());
    }

    util::Invocation build;
    build.argv = wrangler::mainBundleArgs(*cfg);
    // The tests run the bundle deploy ships; coverage reaches the sources
    // through its source map (the instrumenter follows an inline one).
    if (coverage) build.argv.push_back("--sourcemap=inline");
    if (auto built = runStep(build); !built) {
        return util::wrapErr("build failed (required for tests)", built.error());
    }

    auto cwd = util::absPath(".");
    if (!cwd) {
        return util::wrapErr("tests failed", cwd.error());
    }
    util::Invocation tests;
    tests.argv = {"npx", "vitest", "run"};
    if (coverage) {
        tests.argv.push_back("--coverage");
    }
    tests.argv.insert(tests.argv.end(), vitestArgs.begin(), vitestArgs.end());
    tests.dir = *cwd;
    tests.extraEnv = {"NPX_UPDATE_NOTIFIER=false"};
    for (const auto& [name, value] : wrangler::hyperdriveEnvVars(*postgres)) {
        tests.extraEnv.push_back(name + "=" + value);
    }
    if (auto passed = runStep(tests); !passed) {
        return util::wrapErr("tests failed", passed.error());
    }
    return util::ok();
}

}  // namespace

std::unique_ptr<cli::Command> NewTestCommand() {
    auto cmd = cli::makeCommand("test", "Run tests with Vitest",
                                "Run tests using Vitest with Workers runtime support.\n"
                                "Generates wrangler.toml and builds the project before running tests.\n"
                                "Uses @cloudflare/vitest-pool-workers for D1/KV/bindings in tests.\n"
                                "\n"
                                "Example:\n"
                                "  oakhollow test\n"
                                "  oakhollow test --coverage\n"
                                "  oakhollow test src/index.test.ts   # arguments go to vitest\n"
                                "  oakhollow test -- -t greeting      # vitest's own flags after --");
    cmd->args = cli::ArgRule::any();
    cmd->flags = {{"coverage", 0, cli::FlagType::Bool, "false", "Generate coverage report"}};
    cmd->run = [](cli::Context& ctx) { return runTests(ctx.getBool("coverage"), ctx.args); };
    return cmd;
}

}  // namespace commands
