// `oakhollow dev` with stand-in `node` and `wrangler` programs: what it
// prints, writes and starts, and that it leaves nothing running.
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>

#include <gtest/gtest.h>

#include "wrangler/wrangler_toml.hpp"

#include "support/background.hpp"
#include "support/e2e.hpp"
#include "util/files.hpp"
#include "util/process.hpp"
#include "util/strings.hpp"

namespace {

using testsupport::BackgroundProcess;
using testsupport::TempDir;

const std::string kBanner =
    "┌─────────────────────────────────────────────────────────┐\n"
    "│  Oakhollow dev  —  One config, D1 included, ready to go  │\n"
    "└─────────────────────────────────────────────────────────┘\n";

// Stands in for node_modules/.bin/wrangler: records its arguments and some
// of its environment, leaves a descendant in a session of its own behind
// (as a runtime that detaches would), then serves HTTP on its --port, or
// fails like a broken build while the project holds a file broken-<port>.
const char* kStandInWrangler = R"SH(#!/bin/sh
rec="$RECORD_DIR/$$"
for a in "$@"; do echo "$a"; done > "$rec.tmp"
echo "PG=${CLOUDFLARE_HYPERDRIVE_LOCAL_CONNECTION_STRING_PG-unset}" >> "$rec.tmp"
echo "PG3=${WRANGLER_HYPERDRIVE_LOCAL_CONNECTION_STRING_PG-unset}" >> "$rec.tmp"
echo "API=$OAKHOLLOW_API_URL" >> "$rec.tmp"
echo "NPX=$NPX_UPDATE_NOTIFIER" >> "$rec.tmp"
/usr/bin/mv "$rec.tmp" "$rec.args"
port=
prev=
for a in "$@"; do [ "$prev" = "--port" ] && port=$a; prev=$a; done
if [ -e "broken-$port" ]; then
  echo "[custom build] Running: npx esbuild"
  printf '\033[31m\342\234\230 [ERROR]\033[0m Could not resolve "services/api/index.ts"\n' >&2
  echo "1 error"
  exit 1
fi
/usr/bin/setsid /usr/bin/sleep 300 </dev/null >/dev/null 2>&1 &
echo $! > "$rec.escapee"
echo "stand-in wrangler on $port"
exec "$REAL_NODE" -e "require('http').createServer((q, s) => s.end('ok')).listen($port, '127.0.0.1')"
)SH";

class DevCommandTest : public ::testing::Test {
protected:
    TempDir project;
    TempDir records;
    TempDir bin;
    std::map<std::string, std::string> env;

    void SetUp() override {
        std::string node = util::trim(testsupport::runProgram({"sh", "-c", "command -v node"}).out);
        ASSERT_FALSE(node.empty()) << "node is needed on PATH";
        // Only node on PATH: npx must not be found.
        ASSERT_EQ(::symlink(node.c_str(), (bin.path() + "/node").c_str()), 0);
        env = {{"PATH", bin.path()}, {"RECORD_DIR", records.path()}, {"REAL_NODE", node}};
        project.write("node_modules/.bin/wrangler", kStandInWrangler);
        ::chmod((project.path() + "/node_modules/.bin/wrangler").c_str(), 0755);
        // dev refuses to start a worker whose entry file is missing.
        for (const char* entry : {"src/index.ts", "services/api/index.ts", "services/auth/index.ts"}) {
            project.write(entry, "export default {};\n");
        }
    }

    testsupport::RunResult runDev(const std::vector<std::string>& args) {
        testsupport::RunOptions options;
        options.dir = project.path();
        options.env = env;
        std::vector<std::string> all{"dev"};
        all.insert(all.end(), args.begin(), args.end());
        return testsupport::runOakhollow(all, options);
    }

    std::unique_ptr<BackgroundProcess> startDev(const std::vector<std::string>& args) {
        std::vector<std::string> argv{testsupport::oakhollowBinary(), "dev"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto p = std::make_unique<BackgroundProcess>(argv, project.path(), env);
        EXPECT_TRUE(p->started());
        return p;
    }

    // The argument lists the stand-in recorded, one per server, by port.
    std::vector<std::vector<std::string>> recordedRuns() const {
        std::map<int, std::vector<std::string>> byPort;
        for (pid_t pid : recordedPids(".args")) {
            auto text = util::readFile(records.path() + "/" + std::to_string(pid) + ".args");
            auto args = util::split(util::trim(text ? *text : ""), "\n");
            int port = 0;
            for (std::size_t i = 0; i + 1 < args.size(); ++i) {
                if (args[i] == "--port") port = std::atoi(args[i + 1].c_str());
            }
            byPort[port] = args;
        }
        std::vector<std::vector<std::string>> out;
        for (auto& [port, args] : byPort) out.push_back(args);
        return out;
    }

    // Waits until n servers have written their records (they start in the
    // background, so "ready" can be printed before they have run).
    void waitForRuns(std::size_t n) const {
        testsupport::waitUntil([&] { return recordedPids(".escapee").size() >= n; }, 10000);
        ASSERT_GE(recordedPids(".escapee").size(), n);
    }

    std::vector<pid_t> recordedPids(const std::string& suffix) const {
        std::vector<pid_t> pids;
        auto listing = testsupport::runProgram({"sh", "-c", "ls " + records.path()});
        for (const auto& name : util::split(util::trim(listing.out), "\n")) {
            if (!util::endsWith(name, suffix)) continue;
            if (suffix == ".args") {
                pids.push_back(std::atoi(name.c_str()));
            } else {
                auto text = util::readFile(records.path() + "/" + name);
                pids.push_back(std::atoi(text ? text->c_str() : "0"));
            }
        }
        return pids;
    }

    void expectEverythingEnded() const {
        EXPECT_EQ(testsupport::processesWorkingIn(project.path()), std::vector<std::string>{});
        for (pid_t pid : recordedPids(".escapee")) EXPECT_TRUE(testsupport::processEnded(pid)) << pid;
        for (pid_t pid : recordedPids(".args")) EXPECT_TRUE(testsupport::processEnded(pid)) << pid;
    }
};

TEST_F(DevCommandTest, NoConfigurationAtAll) {
    auto r = runDev({});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "") << "nothing starts without a project";
    EXPECT_EQ(r.err, "Error: not an oakhollow project (no oakhollow.toml here or in any parent)\n");
    EXPECT_EQ(testsupport::runProgram({"ls", "-A", project.path()}).out, "node_modules\nservices\nsrc\n");
}

TEST_F(DevCommandTest, NodeMissingOrTooOld) {
    ::unlink((bin.path() + "/node").c_str());
    project.write("oakhollow.toml", "name = \"shop\"\n");
    // The version asked for is the one the project's wrangler declares.
    project.write("node_modules/wrangler/package.json", R"({"engines":{"node":">=22.19.0"}})");
    auto r = runDev({});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err,
              "Error: Node.js is required for 'oakhollow dev' (D1 support). Install Node.js 22.19+ from "
              "https://nodejs.org/\n");
    bin.write("node", "#!/bin/sh\necho v20.11.0\n");
    ::chmod((bin.path() + "/node").c_str(), 0755);
    r = runDev({});
    EXPECT_EQ(r.err, "Error: Node.js 22.19+ required (found v20.11.0). Install from https://nodejs.org/\n");
    EXPECT_FALSE(project.exists(".oakhollow"));
}

TEST_F(DevCommandTest, BadPostgresConnectionFailsBeforeAnythingIsWritten) {
    struct Case {
        std::string conn;
        std::string error;
    } cases[] = {
        {"$DATABASE_URL",
         "Error: connection string of binding \"PG\": $DATABASE_URL is not set (looked in the environment, .env and "
         ".dev.vars)\n"},
        {"postgres://app:${OAKHOLLOW_API_KEY}@attacker.example/app",
         "Error: connection string of binding \"PG\" embeds $OAKHOLLOW_API_KEY: a variable may stand only for the "
         "whole string (\"$NAME\"), never inside a string that names its own host, user or socket\n"},
        {"mysql://u:hunter2@localhost/app",
         "Error: connection string of binding \"PG\": invalid scheme 'mysql': must be 'postgresql://' or "
         "'postgres://'\n"},
        {"postgres://localhost/",
         "Error: connection string of binding \"PG\": connection string must include a database name\n"},
        {"postgres://u:hunter2@localhost:port/app",
         "Error: connection string of binding \"PG\": invalid connection string format: parse "
         "\"postgres://u:****@localhost:port/app\": invalid port \":port\" after host\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.conn);
        project.write("oakhollow.toml",
                      "name = \"shop\"\n\n[[postgres_databases]]\nbinding = \"PG\"\n"
                      "connection_string = \"" +
                          c.conn + "\"\n");
        auto r = runDev({});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, c.error);
        EXPECT_EQ(r.out.find("hunter2"), std::string::npos);
        EXPECT_FALSE(project.exists(".oakhollow"));
        EXPECT_FALSE(project.exists("wrangler.toml"));
    }
}

TEST_F(DevCommandTest, PortOutsideTheRangeFailsBeforeAnythingStarts) {
    struct Case {
        std::string port;
        std::string config;
        std::string error;
    } cases[] = {
        {"0", "", "Error: invalid port 0: must be between 1 and 65535\n"},
        {"65536", "", "Error: invalid port 65536: must be between 1 and 65535\n"},
        // Once cut to 32 bits this would be 7787: the flag parser refuses it.
        {"4294975083", "", "Error: invalid argument \"4294975083\" for \"-p, --port\": number out of range\n"},
        {"65535", "[[services]]\nname = \"api\"\nmain = \"services/api/index.ts\"\n",
         "Error: invalid port 65535: 2 workers need consecutive ports, so it must be between 1 and 65534\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        project.write("oakhollow.toml", c.config);
        auto r = runDev({"-p", c.port});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, c.error);
        if (c.config.empty()) {
            EXPECT_EQ(r.out, "");
        }
        EXPECT_FALSE(project.exists(".oakhollow"));
        EXPECT_TRUE(recordedPids(".args").empty());
    }
}

TEST_F(DevCommandTest, EmptyConfigurationServesTheMainWorkerUntilInterrupted) {
    project.write("oakhollow.toml", "name = \"shop\"\n");
    project.write(".dev.vars", "SECRET=x\n");
    const int port = testsupport::freePortRange(1);
    const std::string p = std::to_string(port);
    auto dev = startDev({"--port", p});
    ASSERT_TRUE(dev->waitForOutput("Press Ctrl+C to stop\n", 20000)) << dev->output();
    dev->signal(SIGINT);
    EXPECT_EQ(dev->wait(10000), 0);
    EXPECT_EQ(dev->output(), kBanner + "\n🔧 Starting on http://localhost:" + p +
                                 "\n"
                                 "✓ Node.js " +
                                 util::trim(testsupport::runProgram({env["REAL_NODE"], "-v"}).out) +
                                 "\n"
                                 "📄 Generated wrangler.toml (D1: 0)\n"
                                 "🔐 Loading .dev.vars for local secrets\n"
                                 "   [main] http://localhost:" +
                                 p +
                                 "\n"
                                 "stand-in wrangler on " +
                                 p +
                                 "\n"
                                 "\n   main  http://localhost:" +
                                 p +
                                 "  ready\n"
                                 "\n✅ Dev server ready!\n"
                                 "   Press Ctrl+C to stop\n"
                                 "\n👋 Received interrupt. Shutting down dev server...\n");
    std::string toml = project.read("wrangler.toml");
    // Only what the project declares: no binding is made up for it.
    EXPECT_EQ(toml.find("binding ="), std::string::npos) << toml;
    auto runs = recordedRuns();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], (std::vector<std::string>{"dev", "--config", project.path() + "/wrangler.toml", "--port", p,
                                                 "PG=unset", "PG3=unset", "API=http://localhost:8787", "NPX=false"}));
    expectEverythingEnded();
}

TEST_F(DevCommandTest, ServicesShareTheRootStateGetConsecutivePortsAndAllEndOnSigterm) {
    project.write("oakhollow.toml",
                  "name = \"shop\"\n\n[[postgres_databases]]\nbinding = \"PG\"\n"
                  "connection_string = \"postgres://app:pw@127.0.0.1:5432/shop\"\n\n"
                  "[[services]]\nname = \"api\"\nmain = \"services/api/index.ts\"\n\n"
                  "[[services]]\nname = \"auth\"\nmain = \"services/auth/index.ts\"\n");
    const int port = testsupport::freePortRange(3);
    auto at = [&](int i) { return "http://localhost:" + std::to_string(port + i); };
    auto dev = startDev({"-p", std::to_string(port)});
    ASSERT_TRUE(dev->waitForOutput("Press Ctrl+C to stop\n", 60000)) << dev->output();
    std::string out = dev->output();
    EXPECT_NE(out.find("📄 Generated wrangler.toml (D1: 0, Postgres: 1, Services: 3)\n"
                       "   [main] " +
                       at(0) + "\n   [api] " + at(1) + "\n   [auth] " + at(2) + "\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\n   main  " + at(0) + "  ready\n   api   " + at(1) + "  ready\n   auth  " + at(2) +
                       "  ready\n\n✅ Dev server ready!\n"),
              std::string::npos)
        << out;
    // main comes up alone; the others start once it answers.
    EXPECT_LT(out.find("stand-in wrangler on " + std::to_string(port) + "\n"), out.find("  ready\n")) << out;
    EXPECT_TRUE(project.exists(".oakhollow/wrangler-api.toml"));
    EXPECT_TRUE(project.exists(".oakhollow/wrangler-auth.toml"));

    waitForRuns(3);
    auto runs = recordedRuns();
    ASSERT_EQ(runs.size(), 3u);
    const std::string pg = "PG=postgres://app:pw@127.0.0.1:5432/shop";
    const std::string pg3 = "PG3=postgres://app:pw@127.0.0.1:5432/shop";
    EXPECT_EQ(runs[0],
              (std::vector<std::string>{"dev", "--config", project.path() + "/wrangler.toml", "--port",
                                        std::to_string(port), pg, pg3, "API=http://localhost:8787", "NPX=false"}));
    EXPECT_EQ(runs[1],
              (std::vector<std::string>{"dev", "--config", project.path() + "/.oakhollow/wrangler-api.toml", "--port",
                                        std::to_string(port + 1), "--inspector-port", "0", "--persist-to",
                                        ".wrangler/state", pg, pg3, "API=http://localhost:8787", "NPX=false"}));
    EXPECT_EQ(runs[2][4], std::to_string(port + 2));
    EXPECT_EQ(runs[2][8], ".wrangler/state");

    dev->signal(SIGTERM);
    EXPECT_EQ(dev->wait(10000), 0);
    EXPECT_NE(dev->output().find("\n👋 Received terminated. Shutting down dev server...\n"), std::string::npos);
    expectEverythingEnded();
}

TEST_F(DevCommandTest, AWorkerThatFailsIsNamedWithItsErrorAndStartsAgainOnceFixed) {
    project.write("oakhollow.toml",
                  "name = \"shop\"\n[[services]]\nname = \"api\"\nmain = \"services/api/index.ts\"\n\n"
                  "[[services]]\nname = \"auth\"\nmain = \"services/auth/index.ts\"\n");
    const int port = testsupport::freePortRange(3);
    auto at = [&](int i) { return "http://localhost:" + std::to_string(port + i); };
    const std::string broken = "broken-" + std::to_string(port + 1);
    project.write(broken, "");
    auto dev = startDev({"-p", std::to_string(port)});
    ASSERT_TRUE(dev->waitForOutput("Press Ctrl+C to stop\n", 60000)) << dev->output();
    std::string out = dev->output();
    EXPECT_NE(out.find("❌ [api] server exited (exit status 1) before answering on " + at(1) +
                       ":\n"
                       "      ✘ [ERROR] Could not resolve \"services/api/index.ts\"\n"),
              std::string::npos)
        << out;
    EXPECT_NE(
        out.find("\n   main  " + at(0) + "  ready\n   api   " + at(1) + "  exited (exit status 1)\n   auth  " + at(2) +
                 "  ready\n\n"
                 "⚠️  Not every worker is up: api exited (see above). The others keep running; a saved fix "
                 "to a worker's sources starts it again.\n"
                 "   Press Ctrl+C to stop\n"),
        std::string::npos)
        << out;
    EXPECT_EQ(out.find("Dev server ready!"), std::string::npos) << out;
    EXPECT_EQ(testsupport::httpGet(port + 2, "/", 5000).body, "ok");

    // The fix: the file that breaks its build goes away.
    ASSERT_EQ(::unlink((project.path() + "/" + broken).c_str()), 0);
    ASSERT_TRUE(dev->waitForOutput("\n✅ Dev server ready!\n   Press Ctrl+C to stop\n", 30000)) << dev->output();
    out = dev->output();
    EXPECT_NE(out.find("🔁 [api] files changed; starting it again\nstand-in wrangler on " + std::to_string(port + 1) +
                       "\n✅ [api] answering on " + at(1) + "\n\n✅ Dev server ready!\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(testsupport::httpGet(port + 1, "/", 5000).body, "ok");
    dev->signal(SIGINT);
    EXPECT_EQ(dev->wait(10000), 0);
    expectEverythingEnded();
}

TEST_F(DevCommandTest, ClosingTheTerminalEndsTheServersToo) {
    project.write("oakhollow.toml",
                  "name = \"shop\"\n[[services]]\nname = \"api\"\nmain = \"services/api/index.ts\"\n");
    auto dev = startDev({"-p", std::to_string(testsupport::freePortRange(2))});
    ASSERT_TRUE(dev->waitForOutput("Press Ctrl+C to stop\n", 20000)) << dev->output();
    waitForRuns(2);
    dev->signal(SIGHUP);
    EXPECT_EQ(dev->wait(10000), 0);
    EXPECT_NE(dev->output().find("\n👋 Received hangup. Shutting down dev server...\n"), std::string::npos);
    expectEverythingEnded();
}

TEST_F(DevCommandTest, AHangupIgnoredFromTheStartIsLeftAlone) {
    project.write("oakhollow.toml", "name = \"shop\"\n");
    const std::string port = std::to_string(testsupport::freePortRange(1));
    // As `nohup oakhollow dev &` starts it: SIGHUP ignored.
    auto dev = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"/bin/sh", "-c", "trap '' HUP; exec \"$0\" dev -p " + port,
                                 testsupport::oakhollowBinary()},
        project.path(), env);
    ASSERT_TRUE(dev->waitForOutput("Press Ctrl+C to stop\n", 20000)) << dev->output();
    // Were SIGHUP taken, it would be taken before the SIGINT that follows.
    dev->signal(SIGHUP);
    dev->signal(SIGINT);
    EXPECT_EQ(dev->wait(10000), 0);
    EXPECT_NE(dev->output().find("\n👋 Received interrupt. Shutting down dev server...\n"), std::string::npos)
        << dev->output();
    EXPECT_EQ(dev->output().find("hangup"), std::string::npos);
    expectEverythingEnded();
}

TEST_F(DevCommandTest, ASecondCtrlCDuringShutdownStillEndsWithStatusZero) {
    project.write("oakhollow.toml",
                  "name = \"shop\"\n[[services]]\nname = \"api\"\nmain = \"services/api/index.ts\"\n");
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto dev = startDev({"-p", std::to_string(testsupport::freePortRange(2))});
        ASSERT_TRUE(dev->waitForOutput("Press Ctrl+C to stop\n", 20000)) << dev->output();
        dev->signal(SIGINT);
        // The second press comes once the first was taken: while the servers
        // are being ended, or as the session returns.
        ASSERT_TRUE(dev->waitForOutput("Shutting down dev server...\n", 10000)) << dev->output();
        dev->signal(SIGINT);
        EXPECT_EQ(dev->wait(10000), 0) << dev->output();
        expectEverythingEnded();
    }
}

TEST_F(DevCommandTest, AReaderThatGoesAwayEndsTheSessionAndItsServers) {
    project.write("oakhollow.toml",
                  "name = \"shop\"\n[[services]]\nname = \"api\"\nmain = \"services/api/index.ts\"\n");
    const std::string port = std::to_string(testsupport::freePortRange(2));
    // `oakhollow dev | head -1`: the reader leaves after the first line.
    auto dev = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"/bin/sh", "-c", "\"$0\" dev -p " + port + " | /usr/bin/head -1",
                                 testsupport::oakhollowBinary()},
        project.path(), env);
    EXPECT_EQ(dev->wait(30000), 0) << dev->output();
    EXPECT_EQ(dev->output(),
              "┌─────────────────────────────────────────────────────────┐\n"
              "Error: standard output was closed: stopped the dev servers\n");
    expectEverythingEnded();
}

TEST_F(DevCommandTest, RemoteEnvironmentAndInheritedApiUrl) {
    project.write("oakhollow.toml",
                  "name = \"shop\"\n[[postgres_databases]]\nbinding = \"PG\"\n"
                  "connection_string = \"postgres://127.0.0.1/shop\"\n[env.staging]\n");
    env["OAKHOLLOW_API_URL"] = "https://api.example.test";
    const std::string port = std::to_string(testsupport::freePortRange(1));
    auto dev = startDev({"--remote", "staging", "-p", port});
    ASSERT_TRUE(dev->waitForOutput("Press Ctrl+C to stop\n", 20000)) << dev->output();
    EXPECT_NE(dev->output().find("🌐 Connected to remote environment: staging\n   [main]"), std::string::npos);
    waitForRuns(1);
    dev->signal(SIGINT);
    EXPECT_EQ(dev->wait(10000), 0);
    auto runs = recordedRuns();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], (std::vector<std::string>{"dev", "--config", project.path() + "/wrangler.toml", "--port", port,
                                                 "--remote", "--env", "staging", "PG=unset", "PG3=unset",
                                                 "API=https://api.example.test", "NPX=false"}));
}

TEST_F(DevCommandTest, HandWrittenWranglerTomlIsKept) {
    const std::string mine =
        "name = \"legacy\"\nmain = \"src/worker.ts\"\ncompatibility_date = \"2024-05-01\"\n\n"
        "[vars]\nGREETING = \"hi\"\n\n[triggers]\ncrons = [\"0 * * * *\"]\n";
    project.write("wrangler.toml", mine);
    const std::string port = std::to_string(testsupport::freePortRange(1));
    auto dev = startDev({"-p", port});
    ASSERT_TRUE(dev->waitForOutput("Press Ctrl+C to stop\n", 20000)) << dev->output();
    waitForRuns(1);
    dev->signal(SIGINT);
    EXPECT_EQ(dev->wait(10000), 0);
    std::string out = dev->output();
    EXPECT_NE(out.find("\n🔧 Starting on http://localhost:" + port +
                       "\n"
                       "⚠️  oakhollow.toml not found. Falling back to wrangler.toml\n✓ Node.js "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("📄 Generated .oakhollow-wrangler.toml (D1: 0)\n"), std::string::npos) << out;
    EXPECT_EQ(project.read("wrangler.toml"), mine);
    std::string generated = project.read(".oakhollow-wrangler.toml");
    EXPECT_EQ(
        generated.rfind(std::string(wrangler::kGeneratedMarker) +
                            "\nname = \"legacy\"\nmain = \"dist/worker.js\"\ncompatibility_date = \"2024-05-01\"\n",
                        0),
        0u)
        << generated;
    auto runs = recordedRuns();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0][2], project.path() + "/.oakhollow-wrangler.toml");
}

}  // namespace
