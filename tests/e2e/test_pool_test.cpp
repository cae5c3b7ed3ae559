// oakhollow test with the real Vitest and Workers pool, on small projects
// written to the pool's own documented patterns: each suite passes both
// under `oakhollow test` and under plain `vitest run` with the pool
// configuration the project itself carries. One npm install serves every
// project of this file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>

#include <re2/re2.h>

#include "support/e2e.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::runOakhollow;
using testsupport::RunOptions;
using testsupport::TempDir;

using Files = std::map<std::string, std::string>;

// Strips ANSI colour escapes such as "\x1b[32m" so that summary text like "Tests  3 passed (3)"
// can be matched even when it is coloured between words.
std::string withoutColours(std::string text) {
    RE2::GlobalReplace(&text, R"(\x1b\[[0-9;]*m)", "");
    return text;
}

// Cache precedence: npm_config_cache as given, then OAKHOLLOW_TEST_CACHE with /npm appended, then
// $HOME/.cache/oakhollow-test/npm, using /tmp when HOME is unset. A fixed location lets later runs
// reuse downloaded packages.
std::string npmCache() {
    if (const char* c = std::getenv("npm_config_cache")) return c;
    if (const char* t = std::getenv("OAKHOLLOW_TEST_CACHE")) return std::string(t) + "/npm";
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "/tmp") + "/.cache/oakhollow-test/npm";
}

// A project folder holding the installed test toolchain; each project of
// this file is written into it in turn, on top of the same node_modules.
class TestPool : public ::testing::Test {
protected:
    // Runs once for the whole suite. Without a Node 22 binary it creates nothing, and SetUp then
    // skips every test before either directory is touched. The install's failure is stored rather
    // than asserted here, so each test reports the npm stderr itself.
    static void SetUpTestSuite() {
        if (testsupport::node22Bin().empty()) return;
        s_project = std::make_unique<TempDir>();
        s_home = std::make_unique<TempDir>();
        s_project->write("package.json",
                         "{\"name\":\"pool-examples\",\"private\":true,\"type\":\"module\",\"devDependencies\":{"
                         "\"@cloudflare/vitest-pool-workers\":\"^0.12.0\",\"@vitest/coverage-istanbul\":\"~3.2.0\","
                         "\"vitest\":\"~3.2.0\",\"wrangler\":\"~4.173.1\"}}\n");
        auto installed =
            testsupport::runProgram({"npm", "install", "--no-audit", "--no-fund", "--loglevel=error"}, options());
        // Empty means the install succeeded. SetUp compares against the empty string, so any
        // failure text fails the test.
        s_installError = installed.exitCode == 0 ? "" : "npm install failed:\n" + installed.err;
    }
    // Releases both shared directories after the last test of the suite.
    static void TearDownTestSuite() {
        s_project.reset();
        s_home.reset();
    }
    // The skip check must come first: when Node 22 is missing the install never ran, so
    // s_installError is empty and tells nothing.
    void SetUp() override {
        if (testsupport::node22Bin().empty()) GTEST_SKIP() << "OAKHOLLOW_NODE22_BIN is not set (run scripts/test.sh)";
        ASSERT_EQ(s_installError, "");
    }

    // Every program runs in the shared project directory. XDG_CONFIG_HOME points at the suite's
    // own temporary home, so wrangler's configuration stays inside it, and metrics are turned off.
    // This needs SetUpTestSuite to have created both directories.
    static RunOptions options() {
        RunOptions o;
        o.dir = s_project->path();
        o.env["PATH"] = testsupport::pathWithNode22();
        o.env["npm_config_cache"] = npmCache();
        o.env["XDG_CONFIG_HOME"] = s_home->path();
        o.env["WRANGLER_SEND_METRICS"] = "false";
        return o;
    }

    // Leaves only the installed toolchain, then writes the project's files.
    static void writeProject(const Files& files) {
        // Removes everything but the installed toolchain, so generated files from the previous
        // project cannot leak into the next one. That includes wrangler.toml, .oakhollow and dist.
        for (const auto& entry : fs::directory_iterator(s_project->path())) {
            const std::string name = entry.path().filename().string();
            if (name == "node_modules" || name == "package.json" || name == "package-lock.json") continue;
            fs::remove_all(entry.path());
        }
        // Paths may include subdirectories such as test/ or migrations/, which TempDir::write is
        // given as relative paths.
        for (const auto& [path, content] : files) s_project->write(path, content);
    }

    // The single project directory that every test rewrites on top of one node_modules.
    static std::unique_ptr<TempDir> s_project;
    // The home used as XDG_CONFIG_HOME for every run.
    static std::unique_ptr<TempDir> s_home;
    // Empty after a successful install, otherwise "npm install failed:" followed by npm's stderr.
    static std::string s_installError;
};

// Static members declared in the class need these out-of-class definitions.
std::unique_ptr<TempDir> TestPool::s_project;
std::unique_ptr<TempDir> TestPool::s_home;
std::string TestPool::s_installError;

// A service the main worker calls, a Durable Object reached directly, a
// queue the main worker produces to and consumes with a spy on its handler.
// The project's configuration names the service worker itself, so the same
// suite passes under plain `vitest run` too.
const Files kShop = {
    {"oakhollow.toml", R"TOML(name = "shop"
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
)TOML"},
    {"src/index.ts", R"TS(import { DurableObject } from "cloudflare:workers";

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
)TS"},
    {"services/auth/index.ts", "export default { async fetch() { return new Response(\"auth says hi\"); } };\n"},
    {"test/shop.test.ts", R"TS(import { env, SELF, runInDurableObject } from "cloudflare:test";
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
)TS"},
    {"vitest.config.ts", R"TS(import { defineWorkersConfig } from "@cloudflare/vitest-pool-workers/config";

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
  },
});
)TS"},
};

// A workflow written with `cloudflare:workers`, driven through the pool's
// workflow introspection: an instance the worker starts (sleeps off, a step
// mocked) and an instance of a known id run through its real steps, then
// read back through the binding's status.
const Files kWorkflow = {
    {"oakhollow.toml", R"TOML(name = "orders"
main = "src/index.ts"
compatibility_date = "2025-01-01"

[[workflows]]
name = "fulfil"
binding = "FULFIL"
class_name = "Fulfil"
)TOML"},
    {"src/index.ts",
     R"TS(import { WorkflowEntrypoint, type WorkflowEvent, type WorkflowStep } from "cloudflare:workers";

export interface Env {
  FULFIL: Workflow<{ order: string }>;
}

export class Fulfil extends WorkflowEntrypoint<Env, { order: string }> {
  async run(event: WorkflowEvent<{ order: string }>, step: WorkflowStep) {
    const stock = await step.do("reserve stock", async () => ({ reserved: event.payload.order }));
    await step.sleep("wait for the courier", "1 hour");
    return { shipped: stock.reserved };
  }
}

export default {
  async fetch(request: Request, env: Env): Promise<Response> {
    const url = new URL(request.url);
    const id = url.searchParams.get("id");
    if (id) return Response.json(await (await env.FULFIL.get(id)).status());
    const instance = await env.FULFIL.create({ params: { order: url.searchParams.get("order") ?? "none" } });
    return Response.json({ id: instance.id });
  },
} satisfies ExportedHandler<Env>;
)TS"},
    {"test/fulfil.test.ts",
     R"TS(import { env, introspectWorkflow, introspectWorkflowInstance, SELF } from "cloudflare:test";
import { describe, expect, it } from "vitest";

describe("fulfil workflow", () => {
  it("runs an instance the worker starts, with sleeps off and a step mocked", async () => {
    await using introspector = await introspectWorkflow(env.FULFIL);
    await introspector.modifyAll(async (m) => {
      await m.disableSleeps();
      await m.mockStepResult({ name: "reserve stock" }, { reserved: "mocked" });
    });
    const response = await SELF.fetch("http://localhost/?order=42");
    expect(response.status).toBe(200);
    const instances = introspector.get();
    expect(instances.length).toBe(1);
    await instances[0].waitForStatus("complete");
    expect(await instances[0].getOutput()).toEqual({ shipped: "mocked" });
  });

  it("runs a known instance through its real steps", async () => {
    await using instance = await introspectWorkflowInstance(env.FULFIL, "order-7");
    await instance.modify(async (m) => {
      await m.disableSleeps();
    });
    await env.FULFIL.create({ id: "order-7", params: { order: "7" } });
    expect(await instance.waitForStepResult({ name: "reserve stock" })).toEqual({ reserved: "7" });
    await instance.waitForStatus("complete");
    expect(await instance.getOutput()).toEqual({ shipped: "7" });
    const status = await (await SELF.fetch("http://localhost/?id=order-7")).json();
    expect(status).toMatchObject({ status: "complete", output: { shipped: "7" } });
  });
});
)TS"},
    {"vitest.config.ts", R"TS(import { defineWorkersConfig } from "@cloudflare/vitest-pool-workers/config";

export default defineWorkersConfig({
  test: {
    poolOptions: {
      workers: {
        main: "./src/index.ts",
        isolatedStorage: true,
        wrangler: { configPath: "./wrangler.toml" },
      },
    },
  },
});
)TS"},
};

// D1 with its migrations read by the Vitest configuration and applied in a
// setup file; each test starts from the migrated schema and its seed row.
const Files kD1 = {
    {"oakhollow.toml", R"TOML(name = "notes"
main = "src/index.ts"
compatibility_date = "2025-01-01"

[[d1_databases]]
binding = "DB"
database_name = "notes-db"
)TOML"},
    {"migrations/0001_notes.sql", "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT NOT NULL);\n"},
    {"migrations/0002_pinned.sql",
     "ALTER TABLE notes ADD COLUMN pinned INTEGER NOT NULL DEFAULT 0;\n"
     "INSERT INTO notes (body, pinned) VALUES ('welcome', 1);\n"},
    {"src/index.ts", R"TS(export interface Env {
  DB: D1Database;
}

export default {
  async fetch(request: Request, env: Env): Promise<Response> {
    if (request.method === "POST") {
      const body = await request.text();
      const row = await env.DB.prepare("INSERT INTO notes (body) VALUES (?) RETURNING id").bind(body).first<{ id: number }>();
      return Response.json(row, { status: 201 });
    }
    const { results } = await env.DB.prepare("SELECT body, pinned FROM notes ORDER BY id").all();
    return Response.json(results);
  },
} satisfies ExportedHandler<Env>;
)TS"},
    {"test/apply-migrations.ts", R"TS(import { applyD1Migrations, env } from "cloudflare:test";

// Runs before each test file; only migrations not applied yet are applied.
await applyD1Migrations(env.DB, env.TEST_MIGRATIONS);
)TS"},
    {"test/env.d.ts", R"TS(declare module "cloudflare:test" {
  interface ProvidedEnv {
    DB: D1Database;
    TEST_MIGRATIONS: D1Migration[];
  }
}
)TS"},
    {"test/notes.test.ts", R"TS(import { env, SELF } from "cloudflare:test";
import { describe, expect, it } from "vitest";

describe("notes", () => {
  it("starts from the migrated schema and its seed row", async () => {
    const response = await SELF.fetch("http://localhost/");
    expect(await response.json()).toEqual([{ body: "welcome", pinned: 1 }]);
  });
  it("writes through the worker and reads back through the binding", async () => {
    const created = await SELF.fetch("http://localhost/", { method: "POST", body: "buy milk" });
    expect(created.status).toBe(201);
    const row = await env.DB.prepare("SELECT body, pinned FROM notes WHERE body = ?").bind("buy milk").first();
    expect(row).toEqual({ body: "buy milk", pinned: 0 });
  });
  it("keeps each test's writes to itself", async () => {
    const { results } = await env.DB.prepare("SELECT body FROM notes").all();
    expect(results).toEqual([{ body: "welcome" }]);
  });
});
)TS"},
    {"vitest.config.ts", R"TS(import path from "node:path";
import { defineWorkersConfig, readD1Migrations } from "@cloudflare/vitest-pool-workers/config";

export default defineWorkersConfig(async () => {
  const migrations = await readD1Migrations(path.join(__dirname, "migrations"));
  return {
    test: {
      setupFiles: ["./test/apply-migrations.ts"],
      poolOptions: {
        workers: {
          main: "./src/index.ts",
          isolatedStorage: true,
          wrangler: { configPath: "./wrangler.toml" },
          miniflare: { bindings: { TEST_MIGRATIONS: migrations } },
        },
      },
    },
  };
});
)TS"},
};

// Runs each project in turn in the shared directory. The plain run comes second because it relies
// on files the oakhollow run generated, for example kShop's ./wrangler.toml and ./dist/auth.js.
TEST_F(TestPool, DocumentedPatternsPassUnderOakhollowTestAndPlainVitest) {
    struct Example {
        std::string name;
        // A reference is enough, because the project tables are namespace-scope constants that
        // outlive the test.
        const Files& files;
        // Text of Vitest's summary line after colour removal, with two spaces after "Tests"; the
        // count must match the tests in that project's suite.
        std::string passed;
    } examples[] = {
        {"services, Durable Object, queue", kShop, "Tests  3 passed (3)"},
        {"workflow", kWorkflow, "Tests  2 passed (2)"},
        {"D1 migrations in a setup file", kD1, "Tests  3 passed (3)"},
    };
    for (const auto& example : examples) {
        SCOPED_TRACE(example.name);
        // Rewriting clears the previous example's generated files, so each plain run sees only
        // what this example's oakhollow run produced.
        writeProject(example.files);
        // Builds the bundles, writes wrangler.toml and runs the suite through the generated
        // configuration.
        auto ours = runOakhollow({"test"}, options());
        EXPECT_EQ(ours.exitCode, 0) << ours.out << ours.err;
        // Exit status alone is not enough; the summary proves the expected number of tests
        // actually ran and passed.
        EXPECT_NE(withoutColours(ours.out).find(example.passed), std::string::npos) << ours.out << ours.err;

        // The same suite under plain Vitest, on the files `test` generated.
        auto plain = testsupport::runProgram({"npx", "vitest", "run"}, options());
        // Failing here while the oakhollow run passes would mean the suite depends on something
        // only the generated configuration supplies.
        EXPECT_EQ(plain.exitCode, 0) << plain.out << plain.err;
        EXPECT_NE(withoutColours(plain.out).find(example.passed), std::string::npos) << plain.out << plain.err;
    }
}

// The "% Lines" column of one row of Vitest's text coverage report, or -1.
double linesCovered(const std::string& report, const std::string& row) {
    // Receives the captured column text; it is left empty when nothing matches.
    std::string lines;
    // A newline and a space anchor the match to the start of a row. Then come the quoted row name
    // and four pipe-separated number columns, and the fourth (% Lines) is captured. For " src  |
    // 100 |  50 |  100 |  87.5 |" the result is 87.5.
    const std::string pattern =
        "\\n " + RE2::QuoteMeta(row) + R"( *\| *[\d.]+ *\| *[\d.]+ *\| *[\d.]+ *\| *([\d.]+) *\|)";
    // A missing row gives -1, so EXPECT_GT(..., 0) fails for an absent row, and the 0 check for
    // mail requires the row to exist.
    if (!RE2::PartialMatch(report, pattern, &lines)) return -1;
    return std::stod(lines);
}

// A project with no Vitest configuration of its own: coverage counts the
// main worker and every service from their sources, a service module the
// tests import as much as the main one, a service nothing imports at 0 %;
// neither test helpers nor benchmarks, nothing installed or generated.
TEST_F(TestPool, CoverageCountsTheProjectsOwnSources) {
    // Two services, a test helper under __tests__ and a .bench file, with no vitest.config.ts, so
    // oakhollow's default coverage sources apply.
    writeProject({
        {"oakhollow.toml", R"TOML(name = "shop"
main = "src/index.ts"
compatibility_date = "2025-01-01"

[[services]]
name = "auth"
main = "services/auth/index.ts"

[[services]]
name = "mail"
main = "services/mail/index.ts"
)TOML"},
        {"src/index.ts", R"TS(export interface Env {
  AUTH: Fetcher;
}

export default {
  async fetch(request: Request, env: Env): Promise<Response> {
    if (new URL(request.url).pathname === "/auth") return env.AUTH.fetch("http://auth/whoami");
    return new Response("shop");
  },
};
)TS"},
        {"services/auth/index.ts", R"TS(export function greet(name: string): string {
  return `hi ${name}`;
}

export default {
  async fetch(request: Request): Promise<Response> {
    if (new URL(request.url).pathname === "/whoami") return new Response(greet("you"));
    return new Response("not found", { status: 404 });
  },
};
)TS"},
        {"services/mail/index.ts", "export default { async fetch() { return new Response(\"sent\"); } };\n"},
        {"src/__tests__/requests.ts", "export const whoami = () => new Request(\"http://auth/whoami\");\n"},
        {"src/index.bench.ts", "export const cases = [\"/\", \"/auth\"];\n"},
        {"test/shop.test.ts", R"TS(import { SELF } from "cloudflare:test";
import { expect, it } from "vitest";
import auth from "../services/auth/index";
import { whoami } from "../src/__tests__/requests";

it("reaches the auth service through its binding", async () => {
  expect(await (await SELF.fetch("http://localhost/auth")).text()).toBe("hi you");
});
it("unit-tests the auth service's module", async () => {
  expect(await (await auth.fetch(whoami())).text()).toBe("hi you");
});
)TS"},
    });
    // The coverage run uses the istanbul provider installed with the toolchain.
    auto covered = runOakhollow({"test", "--coverage"}, options());
    ASSERT_EQ(covered.exitCode, 0) << covered.out << covered.err;
    const std::string out = withoutColours(covered.out);
    // Everything is measured from the report heading on, so file names in earlier test output
    // cannot match the row patterns below.
    const std::size_t start = out.find("% Coverage report from istanbul");
    ASSERT_NE(start, std::string::npos) << out;
    const std::string report = out.substr(start);
    // The main worker is exercised through SELF, so some of its lines count.
    EXPECT_GT(linesCovered(report, "src"), 0) << report;
    // The auth module is covered both through its binding and by the direct import in the test.
    EXPECT_GT(linesCovered(report, "services/auth"), 0) << report;
    // Exactly zero, and not -1: mail must appear as a row even though nothing imports or calls it.
    EXPECT_EQ(linesCovered(report, "services/mail"), 0) << report;
    // A plain substring search over the whole report, so any row or path that contains one of
    // these names fails the test.
    for (const char* foreign : {"node_modules", ".oakhollow", "dist", "wrangler", "router", "__tests__", "bench"}) {
        EXPECT_EQ(report.find(foreign), std::string::npos) << foreign << report;
    }
}

}  // namespace
