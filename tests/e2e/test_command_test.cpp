// oakhollow test with a stand-in npx that records its calls (the real
// Vitest runs are in templates_test.cpp and test_pool_test.cpp).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <re2/re2.h>

#include "support/e2e.hpp"
#include "util/strings.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::runOakhollow;
using testsupport::RunOptions;
using testsupport::TempDir;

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
        fs::permissions(m_bin.path() + "/bin/npx", fs::perms::owner_all);
    }
    RunOptions options(const std::string& dir) const {
        RunOptions o;
        o.dir = dir;
        o.env["PATH"] = m_bin.path() + "/bin:/usr/bin:/bin";
        o.env["FAKE_NPX_LOG"] = m_bin.path() + "/npx.log";
        o.unset.push_back("NPX_UPDATE_NOTIFIER");
        return o;
    }
    std::vector<std::string> calls() const {
        auto lines = util::split(m_bin.read("npx.log"), "\n");
        if (!lines.empty() && lines.back().empty()) lines.pop_back();
        return lines;
    }

private:
    TempDir m_bin;
};

const char* const kBlankConfig =
    "name = \"demo\"\nmain = \"src/index.ts\"\ncompatibility_date = \"2024-01-01\"\n\n[env.production]\n";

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
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], project.path() +
                            "|esbuild src/index.ts --bundle --outfile=dist/worker.js --format=esm "
                            "--alias:@shared=./shared --external:cloudflare:*|NPX_UPDATE_NOTIFIER=unset");
    EXPECT_EQ(calls[1], project.path() + "|vitest run --config .oakhollow/vitest.config.mjs|NPX_UPDATE_NOTIFIER=false");
    // With no Vitest configuration of the project's own, the pool's defaults;
    // the worker under test is its source entry.
    const std::string config = project.read(".oakhollow/vitest.config.mjs");
    EXPECT_NE(config.find("import { defineWorkersConfig } from \"@cloudflare/vitest-pool-workers/config\";\n"
                          "const project = defineWorkersConfig({});\n"),
              std::string::npos)
        << config;
    EXPECT_NE(config.find("const mainEntry = \"" + project.path() + "/src/index.ts\";\n"), std::string::npos) << config;
    EXPECT_NE(config.find("const services = [];\nconst sources = [\"src/**\",\"shared/**\"];\n"), std::string::npos)
        << config;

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
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1], project.path() +
                            "|esbuild functions/auth-hook.ts --bundle --outfile=dist/auth-hook.js --format=esm "
                            "--alias:@shared=./shared --external:cloudflare:*|NPX_UPDATE_NOTIFIER=unset");
    EXPECT_TRUE(project.exists(".oakhollow/wrangler-auth-hook.toml"));
    const std::string config = project.read(".oakhollow/vitest.config.mjs");
    EXPECT_NE(config.find("import project from \"../vitest.config.ts\";\n"), std::string::npos) << config;
    EXPECT_NE(config.find("const services = [{\"config\":\"" + project.path() +
                          "/.oakhollow/wrangler-auth-hook.toml\",\"script\":\"" + project.path() +
                          "/dist/auth-hook.js\"}];\nconst sources = [\"src/**\",\"shared/**\",\"functions/**\"];\n"),
              std::string::npos)
        << config;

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
    options.env["FAKE_NPX_SHOW"] = "CLOUDFLARE_HYPERDRIVE_LOCAL_CONNECTION_STRING_PG";
    auto r = runOakhollow({"test", "no-such.test.ts", "--", "-t", "greeting"}, options);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto calls = npx.calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[2], project.path() +
                            "|vitest run --config .oakhollow/vitest.config.mjs no-such.test.ts -t greeting|"
                            "NPX_UPDATE_NOTIFIER=false");
    EXPECT_EQ(calls[3], "postgres://app:pw@localhost:5432/shop");
}

TEST(TestCommand, Failures) {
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir project;
        FakeNpx npx;
        project.write("oakhollow.toml", kBlankConfig);
        auto o = npx.options(project.path());
        for (const auto& [k, v] : c.env) o.env[k] = v;
        auto r = runOakhollow({"test"}, o);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(npx.calls().size(), c.calls);
        EXPECT_TRUE(project.exists("wrangler.toml"));
    }
}

// A project written to the Workers pool's documented patterns: a service
// the main worker calls, a Durable Object reached directly, a queue the
// main worker produces to and consumes with a spy on its handler. The
// user's configuration names the service worker itself, so the same suite
// passes under plain `vitest run` too.
const char* const kShopConfig = R"TOML(name = "shop"
main = "src/index.ts"
compatibility_date = "2025-01-01"

[[services]]
name = "auth"
main = "services/auth/index.ts"

[[kv_namespaces]]
binding = "CACHE"
id = "local-kv"

[[queues.producers]]
binding = "JOBS"
queue = "jobs"

[[queues.consumers]]
queue = "jobs"
max_batch_timeout = 0

[[durable_objects.bindings]]
name = "COUNTER"
class_name = "Counter"

[[migrations]]
tag = "v1"
new_sqlite_classes = ["Counter"]
)TOML";

const char* const kShopMain = R"TS(import { DurableObject } from "cloudflare:workers";

export interface Env {
  CACHE: KVNamespace;
  JOBS: Queue<string>;
  COUNTER: DurableObjectNamespace<Counter>;
  AUTH: Fetcher;
}

export class Counter extends DurableObject {
  count = 0;
  async increment(): Promise<number> {
    this.count += 1;
    return this.count;
  }
}

export default {
  async fetch(request: Request, env: Env): Promise<Response> {
    const url = new URL(request.url);
    if (url.pathname === "/auth") return env.AUTH.fetch("http://auth/whoami");
    if (url.pathname === "/enqueue") {
      await env.JOBS.send("job-1");
      return new Response("queued");
    }
    return new Response("shop");
  },
  async queue(batch: MessageBatch<string>, env: Env): Promise<void> {
    for (const message of batch.messages) await env.CACHE.put("last-job", message.body);
  },
} satisfies ExportedHandler<Env, string>;
)TS";

const char* const kShopTest = R"TS(import { env, SELF, runInDurableObject } from "cloudflare:test";
import { describe, expect, it, vi } from "vitest";
import worker, { Counter } from "../src/index";

describe("shop", () => {
  it("reaches the auth service", async () => {
    const response = await SELF.fetch("http://localhost/auth");
    expect(await response.text()).toBe("auth says hi");
  });
  it("reaches the Durable Object directly", async () => {
    const stub = env.COUNTER.get(env.COUNTER.idFromName("direct"));
    const n = await runInDurableObject(stub, async (instance: Counter) => {
      expect(instance).toBeInstanceOf(Counter);
      return instance.increment();
    });
    expect(n).toBe(1);
  });
  it("consumes what it produces", async () => {
    const spy = vi.spyOn(worker, "queue");
    await SELF.fetch("http://localhost/enqueue");
    await vi.waitUntil(() => spy.mock.calls.length > 0, 5000);
    expect(spy.mock.calls[0][0].messages[0].body).toBe("job-1");
  });
});
)TS";

const char* const kShopVitestConfig = R"TS(import { defineWorkersConfig } from "@cloudflare/vitest-pool-workers/config";

export default defineWorkersConfig({
  test: {
    poolOptions: {
      workers: {
        main: "./src/index.ts",
        wrangler: { configPath: "./wrangler.toml" },
        miniflare: {
          workers: [{ name: "shop-auth", modules: true, scriptPath: "./dist/auth.js", compatibilityDate: "2025-01-01" }],
        },
      },
    },
    coverage: { provider: "istanbul" },
  },
});
)TS";

std::string withoutColours(std::string text) {
    RE2::GlobalReplace(&text, R"(\x1b\[[0-9;]*m)", "");
    return text;
}

std::string npmCache() {
    if (const char* c = std::getenv("npm_config_cache")) return c;
    if (const char* t = std::getenv("OAKHOLLOW_TEST_CACHE")) return std::string(t) + "/npm";
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "/tmp") + "/.cache/oakhollow-test/npm";
}

TEST(TestCommandPool, TheSuiteSeesEveryWorkerAndTheModulesItImports) {
    if (testsupport::node22Bin().empty()) GTEST_SKIP() << "OAKHOLLOW_NODE22_BIN is not set (run scripts/test.sh)";
    TempDir project;
    TempDir wranglerHome;
    project.write("package.json",
                  "{\"name\":\"shop\",\"private\":true,\"type\":\"module\",\"devDependencies\":{"
                  "\"@cloudflare/vitest-pool-workers\":\"^0.12.0\",\"@vitest/coverage-istanbul\":\"~3.2.0\","
                  "\"vitest\":\"~3.2.0\",\"wrangler\":\"~4.173.1\"}}\n");
    project.write("oakhollow.toml", kShopConfig);
    project.write("src/index.ts", kShopMain);
    project.write("services/auth/index.ts",
                  "export default { async fetch() { return new Response(\"auth says hi\"); } };\n");
    project.write("test/shop.test.ts", kShopTest);
    project.write("vitest.config.ts", kShopVitestConfig);
    RunOptions o;
    o.dir = project.path();
    o.env["PATH"] = testsupport::pathWithNode22();
    o.env["npm_config_cache"] = npmCache();
    o.env["XDG_CONFIG_HOME"] = wranglerHome.path();
    o.env["WRANGLER_SEND_METRICS"] = "false";
    auto installed = testsupport::runProgram({"npm", "install", "--no-audit", "--no-fund", "--loglevel=error"}, o);
    ASSERT_EQ(installed.exitCode, 0) << installed.err;

    auto ours = runOakhollow({"test"}, o);
    EXPECT_EQ(ours.exitCode, 0) << ours.out << ours.err;
    EXPECT_NE(withoutColours(ours.out).find("Tests  3 passed (3)"), std::string::npos) << ours.out << ours.err;

    // The same suite under plain Vitest, on the files `test` generated.
    auto plain = testsupport::runProgram({"npx", "vitest", "run"}, o);
    EXPECT_EQ(plain.exitCode, 0) << plain.out << plain.err;
    EXPECT_NE(withoutColours(plain.out).find("Tests  3 passed (3)"), std::string::npos) << plain.out << plain.err;

    // Coverage counts the project's own sources, nothing installed or generated.
    auto covered = runOakhollow({"test", "--coverage"}, o);
    EXPECT_EQ(covered.exitCode, 0) << covered.out << covered.err;
    const std::string report = withoutColours(covered.out);
    EXPECT_NE(report.find("\n src "), std::string::npos) << report;
    EXPECT_NE(report.find("\n services/auth "), std::string::npos) << report;
    for (const char* foreign : {"node_modules", ".oakhollow", "dist", "wrangler"}) {
        EXPECT_EQ(report.find(foreign, report.find("% Coverage report")), std::string::npos) << foreign << report;
    }
}

TEST(TestCommand, WithoutOakhollowTomlWritesNothing) {
    TempDir project;
    FakeNpx npx;
    auto r = runOakhollow({"test"}, npx.options(project.path()));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Error: not an oakhollow project (no oakhollow.toml here or in any parent)\n");
    EXPECT_TRUE(fs::is_empty(project.path()));
    EXPECT_TRUE(npx.calls().empty());
}

TEST(TestCommand, Help) {
    auto r = runOakhollow({"test", "--help"});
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
