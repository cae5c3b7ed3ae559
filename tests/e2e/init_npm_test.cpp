// The first thing a new user runs, for real: init a template with real npm
// installs (the platform SDK from a local stand-in registry, everything else
// from the npm registry), run its Vitest suite through `oakhollow test`, and
// serve it. One installed project per template serves every check.
#include <gtest/gtest.h>

#include <re2/re2.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/background.hpp"
#include "support/e2e.hpp"
#include "support/npm_registry.hpp"
#include "templates/fs.hpp"
#include "templates/render.hpp"
#include "util/process.hpp"
#include "util/strings.hpp"

namespace {

using testsupport::NpmRegistry;
using testsupport::runOakhollow;
using testsupport::RunOptions;
using testsupport::runProgram;
using testsupport::TempDir;

std::string npmCache() {
    if (const char* c = std::getenv("npm_config_cache")) return c;
    if (const char* t = std::getenv("OAKHOLLOW_TEST_CACHE")) return std::string(t) + "/npm";
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "/tmp") + "/.cache/oakhollow-test/npm";
}

std::string versionOf(const TempDir& work, const std::string& project, const std::string& package) {
    auto j = nlohmann::json::parse(work.read(project + "/node_modules/" + package + "/package.json"), nullptr, false);
    return j.is_object() ? j.value("version", "?") : "not installed";
}

// Vitest colours its summary when it thinks it runs in CI, whatever the
// terminal; the checks read the plain text.
std::string withoutColours(std::string text) {
    RE2::GlobalReplace(&text, R"(\x1b\[[0-9;]*m)", "");
    return text;
}

std::string lastLines(const std::string& text, std::size_t n) {
    auto lines = util::split(text, "\n");
    if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<long>(n));
    return util::join(lines, "\n");
}

struct RealCase {
    std::string tmpl;
    std::string greeting;  // what GET / answers
    int tests;             // tests in the template's suite
};

void PrintTo(const RealCase& c, std::ostream* os) {
    *os << c.tmpl;
}

class RealProject : public testing::TestWithParam<RealCase> {};

TEST_P(RealProject, InstallsTestsAndServes) {
    const auto& c = GetParam();
    if (testsupport::node22Bin().empty()) GTEST_SKIP() << "OAKHOLLOW_NODE22_BIN is not set (run scripts/test.sh)";
    NpmRegistry registry;
    ASSERT_TRUE(registry.ok()) << registry.error();

    TempDir work;
    RunOptions o;
    o.dir = work.path();
    o.env["PATH"] = testsupport::pathWithNode22();
    o.env["npm_config_cache"] = npmCache();
    o.env["npm_config_audit"] = "false";
    o.env["npm_config_fund"] = "false";
    o.env["npm_config_update_notifier"] = "false";
    o.env[registry.scopeEnv().first] = registry.scopeEnv().second;
    const std::string project = "demo";
    const std::string dir = work.path() + "/" + project;

    // 1. init: install, then raise every dependency within its declared range.
    auto init = runOakhollow({"init", project, "--template", c.tmpl, "--db", "d1"}, o);
    ASSERT_EQ(init.exitCode, 0) << init.out << init.err;
    EXPECT_NE(init.out.find("📦 Installing dependencies...\n"), std::string::npos);
    EXPECT_NE(init.out.find("✨ All dependencies updated to latest!\n"), std::string::npos) << init.out;
    EXPECT_TRUE(util::endsWith(init.out,
                               "\n✅ Project initialized successfully!\n\nNext steps:\n  1. cd demo\n"
                               "  2. oakhollow dev\n"));
    EXPECT_GT(registry.hits("/@oakhollow/sdk") + registry.hits("/@oakhollow%2fsdk"), 0);
    EXPECT_EQ(versionOf(work, project, "@oakhollow/sdk"), NpmRegistry::version());
    const std::string latestVitest = versionOf(work, project, "vitest");
    const std::string latestPool = versionOf(work, project, "@cloudflare/vitest-pool-workers");
    {
        auto installed = nlohmann::json::parse(work.read(project + "/package.json"), nullptr, false);
        std::cout << "[ versions ] " << c.tmpl << " after the update:";
        for (const char* group : {"dependencies", "devDependencies"}) {
            if (!installed.is_object() || !installed.contains(group)) continue;
            for (auto it = installed[group].begin(); it != installed[group].end(); ++it) {
                std::cout << " " << it.key() << "@" << versionOf(work, project, it.key());
            }
        }
        std::cout << "\n";
    }

    RunOptions inProject = o;
    inProject.dir = dir;

    // 2. The template's own Vitest suite in the Workers pool, on exactly the
    // versions init left behind.
    auto tested = runOakhollow({"test"}, inProject);
    EXPECT_EQ(tested.exitCode, 0) << "vitest " << latestVitest << ", @cloudflare/vitest-pool-workers " << latestPool
                                  << ":\n"
                                  << lastLines(tested.out + tested.err, 40);
    EXPECT_NE(withoutColours(tested.out)
                  .find("Tests  " + std::to_string(c.tests) + " passed (" + std::to_string(c.tests) + ")"),
              std::string::npos)
        << tested.out;
    EXPECT_TRUE(work.exists(project + "/dist/worker.js"));
    EXPECT_NE(work.read(project + "/wrangler.toml").find("[[d1_databases]]"), std::string::npos);

    // 3. Serve it and ask for the greeting: through `oakhollow dev` when this
    // build has it, else through wrangler dev on the generated wrangler.toml.
    const bool haveDev = runOakhollow({"dev", "--help"}).exitCode == 0;
    const int port = testsupport::freePort();
    util::ProcessSpec spec;
    if (haveDev) {
        spec.argv = {testsupport::oakhollowBinary(), "dev", "--port", std::to_string(port)};
    } else {
        spec.argv = {dir + "/node_modules/.bin/wrangler",
                     "dev",
                     "--config",
                     dir + "/wrangler.toml",
                     "--port",
                     std::to_string(port),
                     "--inspector-port",
                     std::to_string(testsupport::freePort())};
    }
    std::cout << "[ serving  ] through " << (haveDev ? "oakhollow dev" : "wrangler dev (no dev command in this build)")
              << "\n";
    spec.dir = dir;
    spec.extraEnv = {"PATH=" + testsupport::pathWithNode22(), "NPX_UPDATE_NOTIFIER=false",
                     "WRANGLER_SEND_METRICS=false", "npm_config_cache=" + npmCache()};
    spec.in = util::Stream::Null;
    spec.out = util::Stream::Null;
    spec.err = util::Stream::Null;
    spec.group = util::ProcessGroup::New;
    auto server = util::startProcess(spec);
    ASSERT_TRUE(server) << server.error().message();
    int status = testsupport::waitForHttp(port, "/", 90000);
    auto body = runProgram({"curl", "-s", "http://127.0.0.1:" + std::to_string(port) + "/"});
    if (haveDev) {
        // dev stops its servers on SIGTERM; let it end before the hard stop.
        server->signal(SIGTERM);
        const pid_t pid = server->pid();
        (void)testsupport::waitUntil([pid] { return testsupport::processEnded(pid); }, 10000);
    }
    server->signalGroup(SIGKILL);
    (void)server->wait();
    EXPECT_EQ(status, 200);
    EXPECT_NE(body.out.find(c.greeting), std::string::npos) << body.out;

    // 5. A syntax error stops the real esbuild step before Vitest starts.
    work.write(project + "/src/index.ts", "export default {\n");
    auto broken = runOakhollow({"test"}, inProject);
    EXPECT_EQ(broken.exitCode, 1);
    EXPECT_EQ(broken.err.substr(broken.err.rfind("Error: ")),
              "Error: build failed (required for tests): exit status 1\n");
    EXPECT_EQ(broken.out.find("RUN"), std::string::npos) << broken.out;
}

INSTANTIATE_TEST_SUITE_P(Templates, RealProject,
                         testing::Values(RealCase{"blank", "Hello from your new Oakhollow project!", 1},
                                         RealCase{"api", "Welcome to the Oakhollow API!", 2}),
                         [](const testing::TestParamInfo<RealCase>& p) { return p.param.tmpl; });

}  // namespace
