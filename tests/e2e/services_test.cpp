// A project with two services beside its main worker, shared bindings and
// bindings of each worker's own (the main worker's queue consumer, Durable
// Object, cron and assets; a service's own KV and cron), run as users run
// it: `dev` against the real wrangler/workerd (each worker with the
// project's flags, vars, local secrets and data, one calling another
// through its binding, a queue message reaching the one consumer, a
// service's route served by the main worker, a `shared/` edit picked up),
// then the real `wrangler deploy --dry-run` of every generated worker
// config in every environment: each gets exactly what it declares.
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

[[queues.consumers]]
queue = "jobs"
max_batch_timeout = 1

[[r2_buckets]]
binding = "FILES"
bucket_name = "shop-files"

[triggers]
crons = ["*/5 * * * *"]

[assets]
directory = "public"
binding = "ASSETS"

[[durable_objects.bindings]]
name = "COUNTER"
class_name = "Counter"

[[migrations]]
tag = "v1"
new_sqlite_classes = ["Counter"]

[[postgres_databases]]
binding = "PG"
connection_string = "postgres://shop:pw-Kt2@127.0.0.1:5/shop"

[[services]]
name = "billing"
main = "services/billing/index.ts"
triggers = { crons = ["0 3 * * *"] }

[[services.kv_namespaces]]
binding = "LEDGER"
id = "local-ledger"

[[services]]
name = "auth"
main = "functions/auth.ts"
route = "/auth/*"

[env.staging]
[env.production]
name = "shop-live"
omit = ["r2_buckets"]
)TOML";

const char* kMain = R"TS(
import { DurableObject } from "cloudflare:workers";

export class Counter extends DurableObject {
  async bump(): Promise<number> {
    const n = ((await this.ctx.storage.get<number>("n")) ?? 0) + 1;
    await this.ctx.storage.put("n", n);
    return n;
  }
}

export default {
  async queue(batch: MessageBatch<string>, env: any): Promise<void> {
    for (const m of batch.messages) await env.CACHE.put("consumed", m.body);
  },
  async scheduled(): Promise<void> {},
  async fetch(request: Request, env: any): Promise<Response> {
    const url = new URL(request.url);
    if (url.pathname === "/enqueue") {
      await env.QUEUE.send("message-1");
      return new Response("sent");
    }
    if (url.pathname === "/consumed") return new Response((await env.CACHE.get("consumed")) ?? "none");
    if (url.pathname === "/count") {
      const stub = env.COUNTER.get(env.COUNTER.idFromName("one"));
      return new Response(String(await stub.bump()));
    }
    if (url.pathname === "/asset") return env.ASSETS.fetch(new URL("/hello.txt", url));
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
    if (new URL(request.url).pathname === "/own") {
      return new Response(`${env.LEDGER ? "ledger" : "no-ledger"} ${env.COUNTER ? "counter" : "no-counter"}`);
    }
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
        project.write("public/hello.txt", "hello asset\n");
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

    // Each worker has its own: the service its ledger, the main worker its
    // Durable Object, assets and the queue's one consumer.
    EXPECT_EQ(testsupport::httpGet(port + 1, "/own", 30000).body, "ledger no-counter") << dev.output();
    EXPECT_EQ(testsupport::httpGet(port, "/count", 30000).body, "1") << dev.output();
    EXPECT_EQ(testsupport::httpGet(port, "/asset", 30000).body, "hello asset\n") << dev.output();
    EXPECT_EQ(testsupport::httpGet(port, "/enqueue", 30000).body, "sent") << dev.output();
    std::string consumed;
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
            consumed = testsupport::httpGet(port, "/consumed", 5000).body;
            return consumed == "message-1";
        },
        60000))
        << consumed << "\n"
        << dev.output();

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
    // worker, in each environment, gets the shared bindings and its own,
    // and nothing of another worker's.
    testsupport::RunOptions options;
    options.dir = project.path();
    options.env = env;
    struct Worker {
        std::string config;
        std::vector<std::string> bindings;  // service bindings, named per environment
        std::vector<std::string> own;
        std::vector<std::string> absent;
    };
    const std::vector<Worker> workers = {
        {"wrangler.toml",
         {"env.BILLING (shop-billing", "env.AUTH (shop-auth"},
         {"env.COUNTER (Counter)", "env.ASSETS"},
         {"env.LEDGER"}},
        {".oakhollow/wrangler-billing.toml",
         {"env.AUTH (shop-auth"},
         {"env.LEDGER (local-ledger)"},
         {"env.COUNTER", "env.ASSETS"}},
        {".oakhollow/wrangler-auth.toml",
         {"env.BILLING (shop-billing"},
         {},
         {"env.COUNTER", "env.ASSETS", "env.LEDGER"}},
    };
    for (const Worker& w : workers) {
        const std::string text = project.read(w.config);
        SCOPED_TRACE(w.config);
        for (const char* mainOnly : {"consumers", "[[migrations]]", "durable_objects", "*/5 * * * *"}) {
            EXPECT_EQ(w.config == "wrangler.toml", text.find(mainOnly) != std::string::npos) << mainOnly << "\n"
                                                                                             << text;
        }
        EXPECT_EQ(w.config.find("billing") != std::string::npos, text.find("0 3 * * *") != std::string::npos) << text;
    }
    for (const Worker& w : workers) {
        for (const std::string environment : {"", "staging", "production"}) {
            SCOPED_TRACE(w.config + " --env " + environment);
            std::vector<std::string> argv = {"npx",      "wrangler", "deploy", "--dry-run",
                                             "--outdir", "out",      "-c",     w.config};
            if (!environment.empty()) argv.insert(argv.end(), {"--env", environment});
            auto r = testsupport::runProgram(argv, options);
            const std::string out = r.out + r.err;
            ASSERT_EQ(r.exitCode, 0) << out;
            // wrangler's note on a top-level binding an environment lacks stands
            // only where the project chose that (production omits the bucket).
            const size_t note = out.find("not inherited");
            if (environment == "production") {
                EXPECT_NE(out.find("since \"r2_buckets\" is not inherited"), std::string::npos) << out;
                EXPECT_EQ(out.find("not inherited", note + 1), std::string::npos) << out;
            } else {
                EXPECT_EQ(note, std::string::npos) << out;
            }
            for (const char* binding : {"env.DB (shop-db)", "env.CACHE (local-kv)", "env.QUEUE (jobs)",
                                        "env.PG (local-PG)", "env.GREETING (\"hello\")"}) {
                EXPECT_NE(out.find(binding), std::string::npos) << binding << "\n" << out;
            }
            // Production omits the bucket, as wrangler would without a repeat.
            EXPECT_EQ(out.find("env.FILES (shop-files)") != std::string::npos, environment != "production") << out;
            for (const std::string& binding : w.own) {
                EXPECT_NE(out.find(binding), std::string::npos) << binding << "\n" << out;
            }
            for (const std::string& binding : w.absent) {
                EXPECT_EQ(out.find(binding), std::string::npos) << binding << "\n" << out;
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
