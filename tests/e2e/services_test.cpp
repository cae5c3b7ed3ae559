// A project with two services beside its main worker and every kind of
// binding, run as users run it: `dev` against the real wrangler/workerd
// (each worker with the project's flags, vars, local secrets and data, one
// calling another through its binding, a service's route served by the main
// worker, a `shared/` edit picked up), then the real `wrangler deploy
// --dry-run` of every generated worker config in every environment.
#include <csignal>

#include <gtest/gtest.h>

#include "support/background.hpp"
#include "support/e2e.hpp"
#include "support/wrangler_fixture.hpp"

namespace {

using testsupport::BackgroundProcess;
using testsupport::TempDir;

constexpr int kStartTimeoutMs = 180000;

const char* kProject = R"TOML(name = "shop"
main = "src/index.ts"
compatibility_date = "2024-12-30"
compatibility_flags = ["nodejs_compat"]

[vars]
GREETING = "hello"

[[d1_databases]]
binding = "DB"
database_name = "shop-db"
database_id = "local-shop"

[[kv_namespaces]]
binding = "CACHE"
id = "local-kv"

[[queues.producers]]
binding = "QUEUE"
queue = "jobs"

[[postgres_databases]]
binding = "PG"
connection_string = "postgres://shop:pw-Kt2@127.0.0.1:5/shop"

[[services]]
name = "billing"
main = "services/billing/index.ts"

[[services]]
name = "auth"
main = "functions/auth.ts"
route = "/auth/*"

[env.staging]
[env.production]
name = "shop-live"
)TOML";

const char* kMain = R"TS(
export default {
  async fetch(request: Request, env: any): Promise<Response> {
    const url = new URL(request.url);
    if (url.pathname === "/write") {
      await env.DB.exec("CREATE TABLE IF NOT EXISTS notes (note TEXT)");
      await env.DB.prepare("INSERT INTO notes (note) VALUES (?)").bind("row-1").run();
      await env.CACHE.put("k", "kv-1");
      return new Response("written");
    }
    if (url.pathname === "/billing") return env.BILLING.fetch("http://billing/charge");
    return new Response(`main ${env.GREETING} ${url.pathname}`);
  },
};
)TS";

const char* kBilling = R"TS(
import { Buffer } from "node:buffer";
import { label } from "@shared/label";

export default {
  async fetch(request: Request, env: any): Promise<Response> {
    const { results } = await env.DB.prepare("SELECT note FROM notes").all();
    const kv = await env.CACHE.get("k");
    const pg = typeof env.PG?.connectionString === "string" ? "pg" : "no-pg";
    return new Response(
      `billing ${Buffer.from("ok").toString("base64")} ${env.SECRET_WORD} ${env.GREETING} ${label()} ` +
        `${results.map((r: any) => r.note).join(",")} ${kv} ${pg}`,
    );
  },
};
)TS";

const char* kAuth = R"TS(
export default {
  async fetch(request: Request): Promise<Response> {
    return new Response(`auth ${new URL(request.url).pathname}`);
  },
};
)TS";

class ServicesE2ETest : public ::testing::Test {
protected:
    TempDir project;
    TempDir config;
    std::map<std::string, std::string> env;

    void SetUp() override {
        if (testsupport::node22Bin().empty()) GTEST_SKIP() << "OAKHOLLOW_NODE22_BIN is not set";
        std::string error;
        if (!testsupport::linkWranglerInto(project.path(), &error)) GTEST_SKIP() << error;
        project.write("package.json", "{\"name\":\"shop\",\"private\":true}\n");
        project.write("oakhollow.toml", kProject);
        project.write("src/index.ts", kMain);
        project.write("services/billing/index.ts", kBilling);
        project.write("functions/auth.ts", kAuth);
        project.write("shared/label.ts", "export const label = () => \"v1\";\n");
        project.write(".dev.vars", "SECRET_WORD=swordfish\n");
        env = {{"PATH", testsupport::pathWithNode22()},
               {"WRANGLER_SEND_METRICS", "false"},
               {"XDG_CONFIG_HOME", config.path()}};
    }
};

TEST_F(ServicesE2ETest, EveryWorkerServesAndDeploysWithTheProjectsBindings) {
    const int port = testsupport::freePortRange(3);
    ASSERT_GT(port, 0);
    BackgroundProcess dev({testsupport::oakhollowBinary(), "dev", "-p", std::to_string(port)}, project.path(), env);
    ASSERT_TRUE(dev.waitForOutput("\n✅ Dev server ready!\n", kStartTimeoutMs)) << dev.output();

    EXPECT_EQ(testsupport::httpGet(port, "/", 30000).body, "main hello /") << dev.output();
    EXPECT_EQ(testsupport::httpGet(port, "/write", 30000).body, "written") << dev.output();
    const std::string billing = "billing b2s= swordfish hello v1 row-1 kv-1 pg";
    // Through the main worker's binding, and on the service's own port.
    EXPECT_EQ(testsupport::httpGet(port, "/billing", 30000).body, billing) << dev.output();
    EXPECT_EQ(testsupport::httpGet(port + 1, "/", 30000).body, billing) << dev.output();
    // The route hands /auth/... to the auth worker; nothing else.
    EXPECT_EQ(testsupport::httpGet(port, "/auth/login", 30000).body, "auth /auth/login") << dev.output();
    EXPECT_EQ(testsupport::httpGet(port, "/authors", 30000).body, "main hello /authors") << dev.output();
    EXPECT_EQ(testsupport::httpGet(port + 2, "/x", 30000).body, "auth /x") << dev.output();

    // An edit under shared/ reaches the service that imports it.
    project.write("shared/label.ts", "export const label = () => \"v2\";\n");
    std::string seen;
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
            seen = testsupport::httpGet(port + 1, "/", 5000).body;
            return seen.find(" v2 ") != std::string::npos;
        },
        90000))
        << seen << "\n"
        << dev.output();

    dev.signal(SIGINT);
    EXPECT_EQ(dev.wait(30000), 0) << dev.output();
    EXPECT_EQ(testsupport::waitUntilNoProcessesIn(project.path(), 10000), std::vector<std::string>{});

    // The configs dev wrote are the ones deploy hands to wrangler: each
    // worker, in each environment, gets every binding.
    testsupport::RunOptions options;
    options.dir = project.path();
    options.env = env;
    struct Worker {
        std::string config;
        std::vector<std::string> bindings;
    };
    const std::vector<Worker> workers = {
        {"wrangler.toml", {"env.BILLING (shop-billing", "env.AUTH (shop-auth"}},
        {".oakhollow/wrangler-billing.toml", {"env.AUTH (shop-auth"}},
        {".oakhollow/wrangler-auth.toml", {"env.BILLING (shop-billing"}},
    };
    for (const Worker& w : workers) {
        for (const std::string environment : {"", "staging", "production"}) {
            SCOPED_TRACE(w.config + " --env " + environment);
            std::vector<std::string> argv = {"npx",      "wrangler", "deploy", "--dry-run",
                                             "--outdir", "out",      "-c",     w.config};
            if (!environment.empty()) argv.insert(argv.end(), {"--env", environment});
            auto r = testsupport::runProgram(argv, options);
            const std::string out = r.out + r.err;
            ASSERT_EQ(r.exitCode, 0) << out;
            EXPECT_EQ(out.find("not inherited"), std::string::npos) << out;
            for (const char* binding : {"env.DB (shop-db)", "env.CACHE (local-kv)", "env.QUEUE (jobs)",
                                        "env.PG (local-PG)", "env.GREETING (\"hello\")"}) {
                EXPECT_NE(out.find(binding), std::string::npos) << binding << "\n" << out;
            }
            // Each environment's workers call that environment's others.
            const std::string suffix = environment.empty() ? "" : "-" + environment;
            for (const std::string& binding : w.bindings) {
                EXPECT_NE(out.find(binding + suffix + ")"), std::string::npos) << binding << suffix << "\n" << out;
            }
        }
    }
}

}  // namespace
