// `oakhollow dev` with every worker in one local runtime, against the real
// wrangler, miniflare and workerd of the test fixture: one shared local
// database (the one `wrangler d1 execute --local` reads), service bindings,
// local secrets in a service, reloads on edits under shared/, in a service
// and of any other file a bundle takes in or of .dev.vars, a worker that throws while loading answering 503 while the
// others serve, a failed build keeping the last one, and nothing left running;
// assets, cron handlers and request lines as wrangler dev gives them, and one
// session per project.
#include <dirent.h>
#include <unistd.h>
#include <csignal>
#include <fstream>

#include <gtest/gtest.h>

#include "support/background.hpp"
#include "support/e2e.hpp"
#include "support/wrangler_fixture.hpp"

namespace {

using testsupport::BackgroundProcess;
using testsupport::TempDir;

constexpr int kStartTimeoutMs = 180000;
constexpr int kReloadTimeoutMs = 60000;

const char* kConfig = R"TOML(name = "shop"
main = "src/index.ts"
compatibility_date = "2024-12-30"

[[d1_databases]]
binding = "DB"
database_name = "shop-db"
database_id = "local-shop"

[[services]]
name = "api"
main = "services/api/index.ts"

[[services]]
name = "auth"
main = "services/auth/index.ts"
)TOML";

const char* kMain = R"TS(import { version } from "@shared/version";
import { label } from "../lib/label";

export default {
  async fetch(request: Request, env: any): Promise<Response> {
    const url = new URL(request.url);
    if (url.pathname === "/write") {
      await env.DB.exec("CREATE TABLE IF NOT EXISTS notes (note TEXT)");
      await env.DB.prepare("INSERT INTO notes (note) VALUES (?)").bind(url.searchParams.get("note")).run();
      console.log("wrote", url.searchParams.get("note"));
      return new Response("written");
    }
    if (url.pathname === "/call") {
      const answer = await env.API.fetch("http://api/");
      return new Response("main got: " + (await answer.text()));
    }
    return new Response(label + " " + version);
  },
};
)TS";

std::string apiWorker(const std::string& tag) {
    return R"TS(import { version } from "@shared/version";

export default {
  async fetch(request: Request, env: any): Promise<Response> {
    const { results } = await env.DB.prepare("SELECT note FROM notes").all();
    return new Response(")TS" +
           tag + R"TS( " + results.map((r: any) => r.note).join(",") + " secret=" + env.SECRET_WORD + " " + version);
  },
};
)TS";
}

const char* kThrowingAuth = R"TS(
const ready: boolean = false;
if (!ready) throw new Error("auth cannot start");
export default { async fetch(): Promise<Response> { return new Response("auth"); } };
)TS";

class DevRuntimeE2ETest : public ::testing::Test {
protected:
    TempDir project;
    TempDir config;
    std::map<std::string, std::string> env;

    void SetUp() override {
        if (testsupport::node22Bin().empty()) GTEST_SKIP() << "OAKHOLLOW_NODE22_BIN is not set";
        std::string error;
        if (!testsupport::linkWranglerInto(project.path(), &error)) GTEST_SKIP() << error;
        project.write("package.json", "{\"name\":\"e2e-project\",\"private\":true}\n");
        env = {{"PATH", testsupport::pathWithNode22()},
               {"WRANGLER_SEND_METRICS", "false"},
               {"XDG_CONFIG_HOME", config.path()}};
    }

    std::unique_ptr<BackgroundProcess> startDev(int port) {
        return std::make_unique<BackgroundProcess>(
            std::vector<std::string>{testsupport::oakhollowBinary(), "dev", "-p", std::to_string(port)}, project.path(),
            env);
    }

    // Polls port until its body is want; the last body seen otherwise.
    std::string waitForBody(int port, const std::string& want) {
        std::string body;
        for (int waited = 0; waited < kReloadTimeoutMs; waited += 250) {
            body = testsupport::httpGet(port, "/", 10000).body;
            if (body == want) return body;
            ::usleep(250 * 1000);
        }
        return body;
    }
};

TEST_F(DevRuntimeE2ETest, ThreeWorkersShareOneRuntimeReloadAndIsolateAFailingOne) {
    project.write("oakhollow.toml", kConfig);
    project.write("src/index.ts", kMain);
    project.write("shared/version.ts", "export const version = \"v1\";\n");
    project.write("lib/label.ts", "export const label = \"main\";\n");
    project.write("services/api/index.ts", apiWorker("api"));
    project.write("services/auth/index.ts", kThrowingAuth);
    project.write(".dev.vars", "SECRET_WORD=swordfish\n");
    const int port = testsupport::freePortRange(3);
    ASSERT_GT(port, 0);
    auto dev = startDev(port);
    ASSERT_TRUE(dev->waitForOutput("Press Ctrl+C to stop\n", kStartTimeoutMs)) << dev->output();

    const std::string out = dev->output();
    auto at = [&](int i) { return "http://localhost:" + std::to_string(port + i); };
    EXPECT_NE(out.find("   [auth] " + at(2) + "\n⚡ Every worker in one local runtime\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[auth] failed to load; it answers 503 until an edit fixes it:\n"
                       "[auth] Uncaught Error: auth cannot start\n"
                       "[auth]   at services/auth/index.ts:3:"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\n   main  " + at(0) + "  ready\n   api   " + at(1) + "  ready\n   auth  " + at(2) +
                       "  answers 503: Uncaught Error: auth cannot start\n\n"
                       "⚠️  Not every worker is up: auth answers 503 with its error (see above). The others keep "
                       "running; a saved fix reloads them.\n   Press Ctrl+C to stop\n"),
              std::string::npos)
        << out;

    // One local database for every worker; local secrets reach a service;
    // one worker calls another through its service binding.
    EXPECT_EQ(testsupport::httpGet(port, "/write?note=shared-row", 30000).body, "written") << dev->output();
    EXPECT_EQ(testsupport::httpGet(port + 1, "/", 30000).body, "api shared-row secret=swordfish v1");
    EXPECT_EQ(testsupport::httpGet(port, "/call", 30000).body, "main got: api shared-row secret=swordfish v1");
    auto auth = testsupport::httpGet(port + 2, "/", 30000);
    EXPECT_EQ(auth.status, 503);
    EXPECT_NE(auth.body.find("auth is not running: Uncaught Error: auth cannot start\n  at services/auth/index.ts:3:"),
              std::string::npos)
        << auth.body;
    EXPECT_NE(dev->output().find("[main] wrote shared-row\n"), std::string::npos) << dev->output();

    // An edit under shared/ reaches every worker that imports it.
    project.write("shared/version.ts", "export const version = \"v2\";\n");
    EXPECT_EQ(waitForBody(port + 1, "api shared-row secret=swordfish v2"), "api shared-row secret=swordfish v2")
        << dev->output();
    EXPECT_EQ(testsupport::httpGet(port, "/", 30000).body, "main v2");
    // So does an edit of a file the bundle takes in from anywhere else.
    project.write("lib/label.ts", "export const label = \"relabelled\";\n");
    EXPECT_EQ(waitForBody(port, "relabelled v2"), "relabelled v2") << dev->output();

    // A service edit that does not build keeps the last build serving.
    project.write("services/api/index.ts", "export default {{ broken\n");
    ASSERT_TRUE(dev->waitForOutput("[api] build failed; still serving the last build:\n", kReloadTimeoutMs))
        << dev->output();
    EXPECT_EQ(testsupport::httpGet(port + 1, "/", 30000).body, "api shared-row secret=swordfish v2");
    project.write("services/api/index.ts", apiWorker("api2"));
    EXPECT_EQ(waitForBody(port + 1, "api2 shared-row secret=swordfish v2"), "api2 shared-row secret=swordfish v2")
        << dev->output();

    // So does an edit of the local secrets.
    project.write(".dev.vars", "SECRET_WORD=marlin\n");
    EXPECT_EQ(waitForBody(port + 1, "api2 shared-row secret=marlin v2"), "api2 shared-row secret=marlin v2")
        << dev->output();

    // Fixing the worker that did not load brings it up.
    project.write("services/auth/index.ts", "export default { async fetch() { return new Response(\"auth\"); } };\n");
    EXPECT_EQ(waitForBody(port + 2, "auth"), "auth") << dev->output();
    // Every worker serves again, so the session says it is ready once more.
    EXPECT_TRUE(dev->waitForOutput(
        "✅ [auth] answering on " + at(2) + "\n\n✅ Dev server ready!\n   Press Ctrl+C to stop\n", kReloadTimeoutMs))
        << dev->output();

    dev->signal(SIGINT);
    EXPECT_EQ(dev->wait(30000), 0) << dev->output();
    EXPECT_NE(dev->output().find("\n👋 Received interrupt. Shutting down dev server...\n"), std::string::npos);
    EXPECT_EQ(testsupport::processesWorkingIn(project.path()), std::vector<std::string>{});

    testsupport::RunOptions options;
    options.dir = project.path();
    options.env = env;
    auto r = testsupport::runProgram({project.path() + "/node_modules/.bin/wrangler", "d1", "execute", "shop-db",
                                      "--local", "--json", "--command", "SELECT note FROM notes"},
                                     options);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\"note\": \"shared-row\""), std::string::npos) << r.out;
}

// Assets as wrangler serves them (a file, the single-page fallback, a path
// the worker runs first for), the cron handler through wrangler's
// documented path, one line per request, and a second session refused.
TEST_F(DevRuntimeE2ETest, AssetsCronRequestLinesAndOneSessionPerProject) {
    project.write("oakhollow.toml", R"TOML(name = "site"
main = "src/index.ts"
compatibility_date = "2025-01-01"

[[kv_namespaces]]
binding = "CACHE"
id = "local-kv"

[assets]
directory = "public"
not_found_handling = "single-page-application"
run_worker_first = ["/api/*"]

[triggers]
crons = ["*/5 * * * *"]
)TOML");
    project.write("src/index.ts", R"TS(import { WorkerEntrypoint } from "cloudflare:workers";

export default class extends WorkerEntrypoint<{ CACHE: KVNamespace }> {
  async fetch(request: Request): Promise<Response> {
    const url = new URL(request.url);
    if (url.pathname === "/api/cron") return new Response((await this.env.CACHE.get("cron")) ?? "not yet");
    return new Response("worker " + url.pathname);
  }
  async scheduled(event: ScheduledController): Promise<void> {
    await this.env.CACHE.put("cron", "ran " + event.cron);
  }
}
)TS");
    project.write("public/hello.txt", "hello asset\n");
    project.write("public/index.html", "<h1>app</h1>\n");
    const int port = testsupport::freePortRange(1);
    ASSERT_GT(port, 0);
    auto dev = startDev(port);
    ASSERT_TRUE(dev->waitForOutput("\n✅ Dev server ready!\n", kStartTimeoutMs)) << dev->output();

    EXPECT_EQ(testsupport::httpGet(port, "/hello.txt", 30000).body, "hello asset\n");
    EXPECT_EQ(testsupport::httpGet(port, "/some/client/route", 30000).body, "<h1>app</h1>\n");
    EXPECT_EQ(testsupport::httpGet(port, "/api/cron", 30000).body, "not yet");
    auto cron = testsupport::httpGet(port, "/cdn-cgi/handler/scheduled?cron=*/5+*+*+*+*", 30000);
    EXPECT_EQ(cron.status, 200) << cron.body;
    EXPECT_EQ(testsupport::httpGet(port, "/api/cron", 30000).body, "ran */5 * * * *");
    ASSERT_TRUE(dev->waitForOutput("[main] GET /api/cron 200 OK (", kReloadTimeoutMs)) << dev->output();
    EXPECT_NE(dev->output().find("[main] GET /hello.txt 200 OK ("), std::string::npos) << dev->output();

    // A second session in the same project is refused before it starts
    // anything, whatever port it asks for.
    testsupport::RunOptions options;
    options.dir = project.path();
    options.env = env;
    const int other = testsupport::freePortRange(1);
    auto second =
        testsupport::runProgram({testsupport::oakhollowBinary(), "dev", "-p", std::to_string(other)}, options);
    EXPECT_EQ(second.exitCode, 1);
    const std::string pid = std::to_string(dev->pid());
    EXPECT_EQ(second.err, "Error: another oakhollow dev (process " + pid +
                              ") is running in this project: stop it first (Ctrl+C in its terminal, or kill " + pid +
                              ")\n");
    EXPECT_EQ(testsupport::httpGet(port, "/hello.txt", 30000).body, "hello asset\n");

    dev->signal(SIGINT);
    EXPECT_EQ(dev->wait(30000), 0) << dev->output();
    EXPECT_EQ(testsupport::processesWorkingIn(project.path()), std::vector<std::string>{});
}

// A path is never shell text: an entry named with $(...) and backticks is
// bundled as that file, by the runtime's driver (argument vectors) and by
// wrangler dev running the generated [build] command (quoted for sh).
TEST_F(DevRuntimeE2ETest, AnEntryPathIsNeverRunByAShell) {
    const std::string entry = "src/$(touch pwned)`touch pwned2`'q'.ts";
    project.write("oakhollow.toml", "name = \"odd\"\nmain = \"" + entry + "\"\ncompatibility_date = \"2024-12-30\"\n");
    project.write(entry, "export default { async fetch() { return new Response(\"odd\"); } };\n");
    for (const char* mode : {"runtime", "processes"}) {
        SCOPED_TRACE(mode);
        env["OAKHOLLOW_DEV_MODE"] = mode;
        const int port = testsupport::freePortRange(1);
        ASSERT_GT(port, 0);
        auto dev = startDev(port);
        ASSERT_TRUE(dev->waitForOutput("\n✅ Dev server ready!\n", kStartTimeoutMs)) << dev->output();
        EXPECT_EQ(testsupport::httpGet(port, "/", 30000).body, "odd");
        dev->signal(SIGINT);
        EXPECT_EQ(dev->wait(30000), 0) << dev->output();
        EXPECT_FALSE(project.exists("pwned"));
        EXPECT_FALSE(project.exists("src/pwned"));
        EXPECT_FALSE(project.exists("pwned2"));
    }
}

// The pid of the driver: the process working in dir whose command line
// runs .oakhollow/dev-driver.mjs.
pid_t driverPid(const std::string& dir) {
    DIR* proc = ::opendir("/proc");
    if (!proc) return -1;
    pid_t found = -1;
    while (dirent* entry = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        std::ifstream in("/proc/" + std::string(entry->d_name) + "/cmdline");
        std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (cmdline.find(dir + "/.oakhollow/dev-driver.mjs") != std::string::npos) found = pid;
    }
    ::closedir(proc);
    return found;
}

TEST_F(DevRuntimeE2ETest, AKilledDriverEndsTheSessionWithNothingLeft) {
    project.write("oakhollow.toml", "name = \"solo\"\nmain = \"src/index.ts\"\ncompatibility_date = \"2024-12-30\"\n");
    project.write("src/index.ts", "export default { async fetch() { return new Response(\"solo\"); } };\n");
    const int port = testsupport::freePortRange(1);
    ASSERT_GT(port, 0);
    auto dev = startDev(port);
    ASSERT_TRUE(dev->waitForOutput("\n✅ Dev server ready!\n", kStartTimeoutMs)) << dev->output();
    EXPECT_EQ(testsupport::httpGet(port, "/", 30000).body, "solo");
    const pid_t driver = driverPid(project.path());
    ASSERT_GT(driver, 0);
    ::kill(driver, SIGKILL);
    EXPECT_EQ(dev->wait(30000), 1) << dev->output();
    EXPECT_NE(dev->output().find("Error: the dev runtime ended (signal: killed)"), std::string::npos) << dev->output();
    EXPECT_EQ(testsupport::processesWorkingIn(project.path()), std::vector<std::string>{});
}

}  // namespace
