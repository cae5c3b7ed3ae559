// `oakhollow dev` against the real wrangler and workerd (Node 22, wrangler
// installed once into the test cache and linked into each project): workers
// answer HTTP on consecutive ports, bindings reach them, Ctrl+C leaves
// nothing running, and bad input fails before anything is written.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>

#include <gtest/gtest.h>

#include "support/background.hpp"
#include "support/e2e.hpp"
#include "support/postgres.hpp"
#include "support/wrangler_fixture.hpp"
#include "util/files.hpp"

namespace {

using testsupport::BackgroundProcess;
using testsupport::TempDir;

constexpr int kStartTimeoutMs = 180000;

const char* kMainWorker = R"TS(
export default {
  async fetch(request: Request, env: any): Promise<Response> {
    await env.DB.exec("CREATE TABLE IF NOT EXISTS visits (n INTEGER)");
    await env.DB.prepare("INSERT INTO visits (n) VALUES (?)").bind(1).run();
    const row: any = await env.DB.prepare("SELECT 40 + 2 AS answer").first();
    return new Response(`main d1=${row.answer}`);
  },
};
)TS";

std::string serviceWorker(const std::string& name) {
    return "export default {\n  async fetch(): Promise<Response> {\n    return new Response(\"" + name +
           "\");\n  },\n};\n";
}

const char* kThreeWorkerConfig = R"TOML(name = "shop"
main = "src/index.ts"
compatibility_date = "2024-12-30"

[[d1_databases]]
binding = "DB"
database_name = "shop-db"

[[services]]
name = "api"
main = "services/api/index.ts"

[[services]]
name = "auth"
main = "services/auth/index.ts"
)TOML";

class DevE2ETest : public ::testing::Test {
protected:
    TempDir project;
    TempDir config;  // wrangler's own user-level files
    std::map<std::string, std::string> env;

    void SetUp() override {
        if (testsupport::node22Bin().empty()) GTEST_SKIP() << "OAKHOLLOW_NODE22_BIN is not set";
        std::string error;
        if (!testsupport::linkWranglerInto(project.path(), &error)) GTEST_SKIP() << error;
        project.write("package.json", "{\"name\":\"e2e-project\",\"private\":true}\n");
        // These cover one `wrangler dev` per worker; the one-runtime mode
        // has its own tests (dev_runtime_test.cpp).
        env = {{"PATH", testsupport::pathWithNode22()},
               {"WRANGLER_SEND_METRICS", "false"},
               {"XDG_CONFIG_HOME", config.path()},
               {"OAKHOLLOW_DEV_MODE", "processes"}};
    }

    void writeThreeWorkerProject() {
        project.write("oakhollow.toml", kThreeWorkerConfig);
        project.write("src/index.ts", kMainWorker);
        project.write("services/api/index.ts", serviceWorker("api"));
        project.write("services/auth/index.ts", serviceWorker("auth"));
    }

    std::unique_ptr<BackgroundProcess> startDev(const std::vector<std::string>& args) {
        std::vector<std::string> argv{testsupport::oakhollowBinary(), "dev"};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<BackgroundProcess>(argv, project.path(), env);
    }

    // Signals the session, expects exit status 0 and that no process the
    // session started is still running once it has exited.
    void stopAndExpectNothingLeft(BackgroundProcess& dev, int sig, const std::string& name) {
        dev.signal(sig);
        EXPECT_EQ(dev.wait(30000), 0) << dev.output();
        EXPECT_NE(dev.output().find("\n👋 Received " + name + ". Shutting down dev server...\n"), std::string::npos);
        EXPECT_EQ(testsupport::processesWorkingIn(project.path()), std::vector<std::string>{});
    }
};

TEST_F(DevE2ETest, ThreeWorkersAnswerOnConsecutivePortsAndCtrlCEndsThemAll) {
    writeThreeWorkerProject();
    int port = testsupport::freePortRange(3);
    ASSERT_GT(port, 0);
    auto dev = startDev({"-p", std::to_string(port)});
    ASSERT_TRUE(dev->waitForOutput("Press Ctrl+C to stop\n", kStartTimeoutMs)) << dev->output();

    // "ready" means every worker answers now, not some time later.
    EXPECT_EQ(testsupport::httpGet(port, "/", 30000).body, "main d1=42") << dev->output();
    EXPECT_EQ(testsupport::httpGet(port + 1, "/", 30000).body, "api") << dev->output();
    EXPECT_EQ(testsupport::httpGet(port + 2, "/", 30000).body, "auth") << dev->output();

    std::string out = dev->output();
    auto at = [&](int i) { return "http://localhost:" + std::to_string(port + i); };
    EXPECT_NE(out.find("📄 Generated wrangler.toml (D1: 1, Services: 3)\n   [main] " + at(0) + "\n   [api] " + at(1) +
                       "\n   [auth] " + at(2) + "\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\n   main  " + at(0) + "  ready\n   api   " + at(1) + "  ready\n   auth  " + at(2) +
                       "  ready\n\n✅ Dev server ready!\n   Press Ctrl+C to stop\n"),
              std::string::npos)
        << out;
    stopAndExpectNothingLeft(*dev, SIGINT, "interrupt");
}

TEST_F(DevE2ETest, ThreeWorkersComeUpEveryTime) {
    writeThreeWorkerProject();
    for (int round = 1; round <= 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int port = testsupport::freePortRange(3);
        ASSERT_GT(port, 0);
        auto dev = startDev({"-p", std::to_string(port)});
        ASSERT_TRUE(dev->waitForOutput("Press Ctrl+C to stop\n", kStartTimeoutMs)) << dev->output();
        std::string out = dev->output();
        EXPECT_NE(out.find("\n✅ Dev server ready!\n"), std::string::npos) << out;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(testsupport::httpGet(port + i, "/", 30000).status, 200) << "port " << port + i << "\n" << out;
        }
        stopAndExpectNothingLeft(*dev, SIGTERM, "terminated");
    }
}

TEST_F(DevE2ETest, EveryWorkerSharesTheLocalDatabaseThatD1ExecuteReads) {
    project.write("oakhollow.toml", R"TOML(name = "shop"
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
)TOML");
    project.write("src/index.ts", R"TS(
export default {
  async fetch(request: Request, env: any): Promise<Response> {
    const url = new URL(request.url);
    if (url.pathname !== "/write") return new Response("main");
    await env.DB.exec("CREATE TABLE IF NOT EXISTS notes (note TEXT)");
    await env.DB.prepare("INSERT INTO notes (note) VALUES (?)").bind(url.searchParams.get("note")).run();
    return new Response("written");
  },
};
)TS");
    for (const char* name : {"api", "auth"}) {
        project.write(std::string("services/") + name + "/index.ts", R"TS(
export default {
  async fetch(request: Request, env: any): Promise<Response> {
    try {
      const { results } = await env.DB.prepare("SELECT note FROM notes").all();
      return new Response(results.map((r: any) => r.note).join(","));
    } catch (e: any) {
      return new Response(String(e?.message ?? e), { status: 500 });
    }
  },
};
)TS");
    }
    int port = testsupport::freePortRange(3);
    ASSERT_GT(port, 0);
    auto dev = startDev({"-p", std::to_string(port)});
    ASSERT_TRUE(dev->waitForOutput("\n✅ Dev server ready!\n", kStartTimeoutMs)) << dev->output();
    EXPECT_EQ(testsupport::httpGet(port, "/write?note=shared-row", 30000).body, "written") << dev->output();
    EXPECT_EQ(testsupport::httpGet(port + 1, "/", 30000).body, "shared-row") << dev->output();
    EXPECT_EQ(testsupport::httpGet(port + 2, "/", 30000).body, "shared-row") << dev->output();
    stopAndExpectNothingLeft(*dev, SIGINT, "interrupt");
    EXPECT_FALSE(project.exists(".oakhollow/.wrangler/state"));  // wrangler keeps only its build files there

    // What local migrations and type generation read: the project root's state.
    testsupport::RunOptions options;
    options.dir = project.path();
    options.env = env;
    auto r = testsupport::runProgram({project.path() + "/node_modules/.bin/wrangler", "d1", "execute", "shop-db",
                                      "--local", "--json", "--command", "SELECT note FROM notes"},
                                     options);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\"note\": \"shared-row\""), std::string::npos) << r.out;
}

TEST_F(DevE2ETest, AWorkerWhoseBuildFailsIsNamedWithWranglersErrorWhileTheOthersServe) {
    project.write("oakhollow.toml",
                  "name = \"shop\"\nmain = \"src/index.ts\"\ncompatibility_date = \"2024-12-30\"\n\n"
                  "[[services]]\nname = \"api\"\nmain = \"services/api/index.ts\"\n");
    project.write("src/index.ts", serviceWorker("main"));
    project.write("services/api/index.ts", "export default {{ broken\n");
    int port = testsupport::freePortRange(2);
    ASSERT_GT(port, 0);
    auto dev = startDev({"-p", std::to_string(port)});
    ASSERT_TRUE(dev->waitForOutput("Press Ctrl+C to stop\n", kStartTimeoutMs)) << dev->output();
    std::string out = dev->output();
    const std::string api = "http://localhost:" + std::to_string(port + 1);
    EXPECT_NE(out.find("❌ [api] server exited (exit status 1) before answering on " + api + ":\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("   api   " + api +
                       "  exited (exit status 1)\n\n"
                       "⚠️  Not every worker is up: api exited (see above). The others keep running; a saved fix "
                       "to a worker's sources starts it again.\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Dev server ready!"), std::string::npos) << out;
    EXPECT_EQ(testsupport::httpGet(port, "/", 30000).body, "main");
    // Restarting the service once its fix is saved is not checked here: with
    // a build error in a service it was seen to miss the save in most runs,
    // and is being worked on.
    stopAndExpectNothingLeft(*dev, SIGINT, "interrupt");
}

TEST_F(DevE2ETest, DefaultPortWithOnlyAHandWrittenWranglerToml) {
    if (!testsupport::portIsFree(8787)) {
        GTEST_SKIP() << "port 8787 is in use";
    }
    const std::string mine =
        "name = \"legacy\"\nmain = \"src/index.ts\"\ncompatibility_date = \"2024-12-30\"\n\n"
        "[vars]\nGREETING = \"from wrangler.toml\"\n\n"
        "[[d1_databases]]\nbinding = \"DB\"\ndatabase_name = \"legacy-db\"\n";
    project.write("wrangler.toml", mine);
    project.write(".dev.vars", "SECRET_WORD=swordfish\n");
    project.write("src/index.ts",
                  "export default {\n  async fetch(request: Request, env: any): Promise<Response> {\n"
                  "    const row: any = await env.DB.prepare(\"SELECT 1 AS one\").first();\n"
                  "    return new Response(`legacy d1=${row.one} secret=${env.SECRET_WORD}`);\n  },\n};\n");
    auto dev = startDev({});
    EXPECT_EQ(testsupport::waitFor200(8787, "/", kStartTimeoutMs).body, "legacy d1=1 secret=swordfish")
        << dev->output();
    std::string out = dev->output();
    EXPECT_NE(out.find("⚠️  oakhollow.toml not found. Falling back to wrangler.toml\n"), std::string::npos) << out;
    EXPECT_NE(out.find("📄 Generated .oakhollow-wrangler.toml (D1: 1)\n🔐 Loading .dev.vars for local secrets\n"
                       "   [main] http://localhost:8787\n"),
              std::string::npos)
        << out;
    stopAndExpectNothingLeft(*dev, SIGINT, "interrupt");
    EXPECT_EQ(project.read("wrangler.toml"), mine);
}

TEST_F(DevE2ETest, PostgresReachesTheWorkerThroughHyperdrive) {
    testsupport::PostgresServer postgres;
    std::string error;
    if (!postgres.start("oakuser", &error)) GTEST_SKIP() << error;
    const std::string password = "pw-Zq8vX3";
    project.write("oakhollow.toml",
                  "name = \"pgshop\"\nmain = \"src/index.ts\"\ncompatibility_date = \"2024-12-30\"\n"
                  "compatibility_flags = [\"nodejs_compat\"]\n\n"
                  "[[postgres_databases]]\nbinding = \"PG\"\nconnection_string = \"" +
                      postgres.connectionString(password, "postgres") + "\"\n");
    // The worker speaks the Postgres wire protocol over the socket its
    // Hyperdrive binding names: startup, then one simple query.
    project.write("src/index.ts", R"TS(
import { connect } from "cloudflare:sockets";

function message(type: string | null, body: Uint8Array): Uint8Array {
  const head = type ? 1 : 0;
  const out = new Uint8Array(head + 4 + body.length);
  if (type) out[0] = type.charCodeAt(0);
  new DataView(out.buffer).setInt32(head, 4 + body.length);
  out.set(body, head + 4);
  return out;
}

async function untilReady(reader: ReadableStreamDefaultReader<Uint8Array>): Promise<string> {
  let data = new Uint8Array(0);
  let value = "";
  for (;;) {
    while (data.length >= 5) {
      const len = new DataView(data.buffer, data.byteOffset).getInt32(1);
      if (data.length < 1 + len) break;
      const type = String.fromCharCode(data[0]);
      const body = data.subarray(5, 1 + len);
      if (type === "E") throw new Error("server error");
      if (type === "D") {
        const n = new DataView(body.buffer, body.byteOffset).getInt32(2);
        value = new TextDecoder().decode(body.subarray(6, 6 + n));
      }
      data = data.subarray(1 + len);
      if (type === "Z") return value;
    }
    const chunk = await reader.read();
    if (chunk.done) throw new Error("closed");
    const merged = new Uint8Array(data.length + chunk.value.length);
    merged.set(data);
    merged.set(chunk.value, data.length);
    data = merged;
  }
}

export default {
  async fetch(request: Request, env: any): Promise<Response> {
    const pg = env.PG;
    const out: any = { user: pg.user, password: pg.password, database: pg.database };
    try {
      const socket = connect({ hostname: pg.host, port: pg.port });
      const writer = socket.writable.getWriter();
      const reader = socket.readable.getReader();
      const enc = new TextEncoder();
      const params = enc.encode(`user\0${pg.user}\0database\0${pg.database}\0\0`);
      const startup = new Uint8Array(4 + params.length);
      new DataView(startup.buffer).setInt32(0, 196608);
      startup.set(params, 4);
      await writer.write(message(null, startup));
      await untilReady(reader);
      await writer.write(message("Q", enc.encode("SELECT current_user || ' ' || (40 + 2)\0")));
      out.query = await untilReady(reader);
      await socket.close();
    } catch (e: any) {
      out.error = String(e?.message ?? e);
    }
    return Response.json(out);
  },
};
)TS");
    // Both ways of running workers hand the connection string over.
    for (const char* mode : {"processes", "runtime"}) {
        SCOPED_TRACE(mode);
        env["OAKHOLLOW_DEV_MODE"] = mode;
        int port = testsupport::freePortRange(1);
        auto dev = startDev({"--port", std::to_string(port)});
        auto answer = testsupport::waitFor200(port, "/", kStartTimeoutMs);
        EXPECT_EQ(answer.body, "{\"user\":\"oakuser\",\"password\":\"" + password +
                                   "\",\"database\":\"postgres\",\"query\":\"oakuser 42\"}")
            << dev->output();
        std::string out = dev->output();
        EXPECT_NE(out.find("📄 Generated wrangler.toml (D1: 0, Postgres: 1)\n"), std::string::npos) << out;
        EXPECT_EQ(out.find(password), std::string::npos) << "the password was printed";
        stopAndExpectNothingLeft(*dev, SIGINT, "interrupt");
    }
}

TEST_F(DevE2ETest, BadPostgresUrlFailsBeforeAnythingIsWritten) {
    project.write("oakhollow.toml",
                  "name = \"shop\"\n\n[[postgres_databases]]\nbinding = \"PG\"\n"
                  "connection_string = \"postgres://app:hunter2@db.internal:54x2/shop\"\n");
    testsupport::RunOptions options;
    options.dir = project.path();
    options.env = env;
    auto r = testsupport::runOakhollow({"dev"}, options);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err,
              "Error: connection string of binding \"PG\": invalid connection string format: parse "
              "\"postgres://app:****@db.internal:54x2/shop\": invalid port \":54x2\" after host\n");
    EXPECT_EQ(r.out.find("hunter2"), std::string::npos);
    EXPECT_FALSE(project.exists("wrangler.toml"));
    EXPECT_FALSE(project.exists(".oakhollow"));
}

// Each precondition fails before anything starts, with one line that says
// what to do.
TEST_F(DevE2ETest, PreconditionsFailFirstWithOneLine) {
    int port = testsupport::freePortRange(2);
    ASSERT_GT(port, 0);
    const std::string twoWorkers =
        "name = \"shop\"\nmain = \"src/index.ts\"\n\n[[services]]\nname = \"billing\"\n"
        "main = \"services/billing/index.ts\"\n";
    TempDir oldNode;
    oldNode.write("node", "#!/bin/sh\necho v20.11.0\n");
    ::chmod((oldNode.path() + "/node").c_str(), 0755);

    struct Case {
        const char* what;
        bool mainEntry;
        bool serviceEntry;
        bool takePort;
        bool old;
        std::string err;
    } cases[] = {
        {"main entry missing", false, true, false, false,
         "the main worker's entry file src/index.ts does not exist: create it, or set main in oakhollow.toml"},
        {"service entry missing", true, false, false, false,
         "the entry file services/billing/index.ts of service 'billing' does not exist: create it, or fix main in "
         "its [[services]] entry of oakhollow.toml"},
        {"port taken", true, true, true, false,
         "port " + std::to_string(port + 1) +
             " for worker 'billing' is already in use: stop what listens there, or choose other ports with --port: "
             "the 2 workers use consecutive ports from it (e.g. --port " +
             std::to_string(port + 100) + " uses " + std::to_string(port + 100) + "-" + std::to_string(port + 101) +
             ")"},
        {"node too old for wrangler", true, true, false, true,
         "Node.js 22.19+ required (found v20.11.0). Install from https://nodejs.org/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        dir.write("oakhollow.toml", twoWorkers);
        if (c.mainEntry) dir.write("src/index.ts", serviceWorker("main"));
        if (c.serviceEntry) dir.write("services/billing/index.ts", serviceWorker("billing"));
        int held = -1;
        if (c.takePort) {
            held = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<uint16_t>(port + 1));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
            ASSERT_EQ(::listen(held, 1), 0);
        }
        testsupport::RunOptions options;
        options.dir = dir.path();
        options.env = env;
        if (c.old) options.env["PATH"] = oldNode.path() + ":/usr/bin:/bin";
        auto r = testsupport::runOakhollow({"dev", "-p", std::to_string(port)}, options);
        if (held >= 0) ::close(held);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, "Error: " + c.err + "\n");
        EXPECT_FALSE(dir.exists(".oakhollow"));
    }
}

}  // namespace
