// Every starter template as a new user meets it, for real: `init` with real
// npm installs (the platform SDK from a local stand-in registry, everything
// else from the npm registry), the template's own Vitest suite through
// `oakhollow test` where it ships one, and `oakhollow dev` serving it with the
// wrangler the template installs, Neon templates against a real local
// PostgreSQL. One test per template, run one after the other: each wrangler
// start costs several CPU-seconds, and one shared npm cache keeps the
// installs to what is not cached yet.
#include <gtest/gtest.h>

#include <re2/re2.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>

#include "support/background.hpp"
#include "support/e2e.hpp"
#include "support/npm_registry.hpp"
#include "support/postgres.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace {

using testsupport::BackgroundProcess;
using testsupport::NpmRegistry;
using testsupport::runOakhollow;
using testsupport::RunOptions;

// A scratch folder for one installed project. A project holds some 16,000
// files (two workerd builds among them); on a busy disk removing one took
// about a minute, longer than installing and running it, so a memory-backed
// /dev/shm is used when it allows programs to run and has room.
class ProjectDir {
public:
    ProjectDir() {
        std::string tmpl = root() + "/oakhollow-templates-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        const char* made = ::mkdtemp(buf.data());
        m_path = made ? made : "";
    }
    ~ProjectDir() {
        if (m_path.empty() || std::getenv("OAKHOLLOW_KEEP_TEMP")) return;
        (void)testsupport::runProgram({"rm", "-rf", m_path});
    }
    ProjectDir(const ProjectDir&) = delete;
    ProjectDir& operator=(const ProjectDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string read(const std::string& relative) const {
        auto content = util::readFile(m_path + "/" + relative);
        return content ? *content : "";
    }
    void write(const std::string& relative, const std::string& content) const {
        (void)util::writeFileAtomic(m_path + "/" + relative, content);
    }
    bool exists(const std::string& relative) const { return util::pathExists(m_path + "/" + relative); }

private:
    static std::string root() {
        struct statvfs st {};
        const unsigned long long room = 4ull << 30;
        if (::statvfs("/dev/shm", &st) == 0 && (st.f_flag & ST_NOEXEC) == 0 &&
            static_cast<unsigned long long>(st.f_bavail) * st.f_frsize >= room && ::access("/dev/shm", W_OK) == 0) {
            return "/dev/shm";
        }
        return "/tmp";
    }

    std::string m_path;
};

constexpr int kStartTimeoutMs = 180000;

std::string npmCache() {
    if (const char* c = std::getenv("npm_config_cache")) return c;
    if (const char* t = std::getenv("OAKHOLLOW_TEST_CACHE")) return std::string(t) + "/npm";
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "/tmp") + "/.cache/oakhollow-test/npm";
}

std::string versionOf(const ProjectDir& work, const std::string& project, const std::string& package) {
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

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct TemplateRun {
    std::string tmpl;
    std::string db;
    std::string greeting;  ///< what GET / answers; empty: any HTTP answer (no GET / route)
    int tests;             ///< tests in the template's own suite; 0: it ships none
    int services;          ///< extra workers beside the main one
};

void PrintTo(const TemplateRun& c, std::ostream* os) {
    *os << c.tmpl << "/" << c.db;
}

class TemplateRuns : public testing::TestWithParam<TemplateRun> {};

TEST_P(TemplateRuns, InitTestsAndServes) {
    const auto& c = GetParam();
    if (testsupport::node22Bin().empty()) GTEST_SKIP() << "OAKHOLLOW_NODE22_BIN is not set (run scripts/test.sh)";
    const bool neon = c.db == "neon";
    // A Neon template's worker only needs a server its Hyperdrive binding
    // can name; ctest runs each template in a process of its own, so the
    // server is started here and only for these.
    testsupport::PostgresServer postgres;
    std::string postgresError;
    if (neon && !postgres.start("oakuser", &postgresError)) GTEST_SKIP() << postgresError;
    const auto started = std::chrono::steady_clock::now();

    NpmRegistry registry;
    ASSERT_TRUE(registry.ok()) << registry.error();
    ProjectDir work;
    ASSERT_FALSE(work.path().empty());
    testsupport::TempDir wranglerHome;  // wrangler's own user-level files and logs
    RunOptions o;
    o.dir = work.path();
    o.env["PATH"] = testsupport::pathWithNode22();
    o.env["npm_config_cache"] = npmCache();
    o.env["npm_config_audit"] = "false";
    o.env["npm_config_fund"] = "false";
    o.env["npm_config_update_notifier"] = "false";
    o.env["XDG_CONFIG_HOME"] = wranglerHome.path();
    o.env["WRANGLER_SEND_METRICS"] = "false";
    o.env[registry.scopeEnv().first] = registry.scopeEnv().second;
    const std::string project = "demo";
    const std::string dir = work.path() + "/" + project;

    // 1. init: one install, at the newest releases the declared ranges allow.
    auto init = runOakhollow({"init", project, "--template", c.tmpl, "--db", c.db}, o);
    ASSERT_EQ(init.exitCode, 0) << init.out << init.err;
    EXPECT_NE(init.out.find("📦 Installing dependencies...\n"), std::string::npos);
    EXPECT_EQ(init.out.find("Updating"), std::string::npos) << init.out;
    const std::string nextSteps = neon ? "\nNext steps for Neon:\n  1. cd demo\n"
                                         "  2. oakhollow db neon create demo-db --add-to-config\n  3. oakhollow dev\n"
                                       : "\nNext steps:\n  1. cd demo\n  2. oakhollow dev\n";
    EXPECT_TRUE(util::endsWith(init.out, "\n✅ Project initialized successfully!\n" + nextSteps)) << init.out;
    EXPECT_GT(registry.hits("/@oakhollow/sdk") + registry.hits("/@oakhollow%2fsdk"), 0);
    EXPECT_EQ(versionOf(work, project, "@oakhollow/sdk"), NpmRegistry::version());
    // dev runs the project's own wrangler: it must be one whose runtime has
    // what the templates use (cloudflare:node, the Hyperdrive variable name).
    EXPECT_EQ(versionOf(work, project, "wrangler").rfind("4.", 0), 0u) << versionOf(work, project, "wrangler");
    {
        auto installed = nlohmann::json::parse(work.read(project + "/package.json"), nullptr, false);
        std::cout << "[ versions ] " << c.tmpl << ":";
        for (const char* group : {"dependencies", "devDependencies"}) {
            if (!installed.is_object() || !installed.contains(group)) continue;
            for (auto it = installed[group].begin(); it != installed[group].end(); ++it) {
                std::cout << " " << it.key() << "@" << versionOf(work, project, it.key());
            }
        }
        std::cout << "\n[ timing   ] " << c.tmpl << " init " << secondsSince(started) << " s\n";
    }

    RunOptions inProject = o;
    inProject.dir = dir;

    // The template type-checks as shipped, before any command generated a file.
    auto typed = testsupport::runProgram({"npx", "tsc", "--noEmit", "-p", "."}, inProject);
    EXPECT_EQ(typed.exitCode, 0) << lastLines(typed.out + typed.err, 40);

    // 2. The template's own Vitest suite in the Workers pool, on exactly the
    // versions init left behind.
    if (c.tests > 0) {
        const auto testStart = std::chrono::steady_clock::now();
        auto tested = runOakhollow({"test"}, inProject);
        EXPECT_EQ(tested.exitCode, 0) << "vitest " << versionOf(work, project, "vitest")
                                      << ", @cloudflare/vitest-pool-workers "
                                      << versionOf(work, project, "@cloudflare/vitest-pool-workers") << ":\n"
                                      << lastLines(tested.out + tested.err, 40);
        const std::string tally = std::to_string(c.tests);
        EXPECT_NE(withoutColours(tested.out).find("Tests  " + tally + " passed (" + tally + ")"), std::string::npos)
            << tested.out;
        EXPECT_TRUE(work.exists(project + "/dist/worker.js"));
        std::cout << "[ timing   ] " << c.tmpl << " test " << secondsSince(testStart) << " s\n";
    }

    // 3. Serve it, ask every worker, then Ctrl+C: nothing may stay behind.
    const auto devStart = std::chrono::steady_clock::now();
    std::map<std::string, std::string> env = o.env;
    if (neon) env["DATABASE_URL"] = postgres.connectionString("pw-Tm4q", "postgres");
    const int port = testsupport::freePortRange(1 + c.services);
    ASSERT_GT(port, 0);
    BackgroundProcess dev({testsupport::oakhollowBinary(), "dev", "--port", std::to_string(port)}, dir, env);
    ASSERT_TRUE(dev.started());
    if (c.greeting.empty()) {
        EXPECT_GT(testsupport::waitForHttp(port, "/", kStartTimeoutMs), 0) << dev.output();
    } else {
        auto answer = testsupport::waitFor200(port, "/", kStartTimeoutMs);
        EXPECT_EQ(answer.status, 200) << dev.output();
        EXPECT_NE(answer.body.find(c.greeting), std::string::npos) << answer.body << "\n" << dev.output();
    }
    for (int i = 1; i <= c.services; ++i) {
        EXPECT_GT(testsupport::waitForHttp(port + i, "/", kStartTimeoutMs), 0) << "service on port " << port + i << "\n"
                                                                               << dev.output();
    }
    dev.signal(SIGINT);
    EXPECT_EQ(dev.wait(60000), 0) << dev.output();
    EXPECT_NE(dev.output().find("👋 Received interrupt. Shutting down dev server...\n"), std::string::npos)
        << dev.output();
    EXPECT_EQ(testsupport::waitUntilNoProcessesIn(dir, 10000), std::vector<std::string>{});
    std::cout << "[ timing   ] " << c.tmpl << " dev " << secondsSince(devStart) << " s, all " << secondsSince(started)
              << " s\n";

    // 4. Coverage of the shipped bundle, reported on the sources; a syntax
    // error stops the real esbuild step before Vitest starts.
    if (c.tmpl == "blank") {
        auto covered = runOakhollow({"test", "--coverage"}, inProject);
        EXPECT_EQ(covered.exitCode, 0) << lastLines(covered.out + covered.err, 40);
        const std::string report = withoutColours(covered.out);
        // A row of the report: "  index.ts   |     100 | ..." (% statements first).
        auto statements = [&](const std::string& file) {
            const size_t at = report.find("\n  " + file + " ");
            if (at == std::string::npos) return std::string("no row");
            const size_t bar = report.find('|', at);
            return util::trim(report.substr(bar + 1, report.find('|', bar + 1) - bar - 1));
        };
        EXPECT_EQ(statements("index.ts"), "100") << report;
        EXPECT_EQ(statements("tracing.ts"), "0") << report;

        work.write(project + "/src/index.ts", "export default {\n");
        auto broken = runOakhollow({"test"}, inProject);
        EXPECT_EQ(broken.exitCode, 1);
        EXPECT_EQ(broken.err.substr(broken.err.rfind("Error: ")),
                  "Error: build failed (required for tests): exit status 1\n");
        EXPECT_EQ(broken.out.find("RUN"), std::string::npos) << broken.out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Templates, TemplateRuns,
    testing::Values(TemplateRun{"blank", "d1", "Hello from your new Oakhollow project!", 1, 0},
                    TemplateRun{"api", "d1", "Welcome to the Oakhollow API!", 2, 0},
                    TemplateRun{"express", "d1", "Hello from Express on Oakhollow!", 1, 0},
                    TemplateRun{"multi-func", "d1",
                                "Hello, Oakhollow Multi-Function User! Welcome to the world of multi-function "
                                "serverless apps.",
                                5, 1},
                    TemplateRun{"api-neon", "neon", "Welcome to your Oakhollow API with Neon PostgreSQL!", 0, 0},
                    TemplateRun{"express-neon", "neon", "Welcome to your Oakhollow Express API with Neon PostgreSQL!",
                                0, 0},
                    TemplateRun{"blank-neon", "neon", "Hello from a blank Neon worker!", 0, 0},
                    TemplateRun{"cron-neon", "neon", "", 0, 0}, TemplateRun{"webhook-neon", "neon", "", 0, 0}),
    [](const testing::TestParamInfo<TemplateRun>& row) {
        std::string n = row.param.tmpl;
        for (char& ch : n) {
            if (ch == '-') ch = '_';
        }
        return n;
    });

}  // namespace
