// oakhollow test: regenerate wrangler.toml, bundle the main worker once and
// run the project's Vitest suite in the Workers test pool.

#include "commands/commands.hpp"
#include "commands/project.hpp"
#include "project/config.hpp"
#include "util/files.hpp"
#include "util/process.hpp"
#include "wrangler/bundle.hpp"
#include "wrangler/wrangler_toml.hpp"

namespace commands {

namespace {

// Runs a toolchain step with the CLI's output streams and nothing on
// standard input; a failed start or a non-zero exit is an error.
util::Result<void> runStep(util::Invocation invocation) {
    invocation.in = util::Stream::Null;
    return util::runToSuccess(invocation);
}

util::Result<void> runTests(bool coverage) {
    if (projectConfigMissing()) {
        return util::fail(kNoProjectConfig);
    }
    auto cfg = project::ParseOakhollowToml("oakhollow.toml");
    if (!cfg) {
        return util::wrapErr("failed to parse oakhollow.toml", cfg.error());
    }
    project::EnsureDefaultD1(*cfg);
    if (auto written = wrangler::GenerateWranglerToml(*cfg, "wrangler.toml"); !written) {
        return util::wrapErr("failed to generate wrangler config", written.error());
    }

    util::Invocation build;
    build.argv = wrangler::mainBundleArgs(*cfg);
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
    tests.dir = *cwd;
    tests.extraEnv = {"NPX_UPDATE_NOTIFIER=false"};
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
                                "  oakhollow test --coverage");
    cmd->flags = {{"coverage", 0, cli::FlagType::Bool, "false", "Generate coverage report"}};
    cmd->run = [](cli::Context& ctx) { return runTests(ctx.getBool("coverage")); };
    return cmd;
}

}  // namespace commands
