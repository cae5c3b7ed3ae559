#include "devserver/dev_servers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <csignal>
#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "devserver/process_tree.hpp"
#include "support/background.hpp"
#include "support/e2e.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace {

using devserver::WorkerConfig;
using wrangler::WranglerDevOptions;

// A stand-in server: a shell leading its own group, with a child in the
// group and a grandchild that moved into a session of its own.
util::Result<util::ChildProcess> startStandIn() {
    util::Invocation invocation;
    invocation.argv = {"/bin/sh", "-c", "/usr/bin/setsid /usr/bin/sleep 300 & /usr/bin/sleep 300 & wait"};
    // Nothing of the stand-in may keep the test's output open: a sleep that
    // slipped out of its group before a kill would hold ctest's pipe for
    // its whole life.
    invocation.in = invocation.out = invocation.err = util::Stream::Null;
    invocation.group = util::ProcessGroup::New;
    return util::startProcess(invocation);
}

// Waits until pid has n descendants (its children need a moment to appear).
// For the stand-in, also until the grandchild has left the group: until its
// setsid call has run it still shows the group it was forked in.
std::vector<devserver::ProcessInfo> waitForDescendants(pid_t pid, std::size_t n) {
    auto settled = [&](const std::vector<devserver::ProcessInfo>& found) {
        if (found.size() < n) return false;
        for (const auto& p : found) {
            if (p.pgid != pid) return true;
        }
        return false;
    };
    std::vector<devserver::ProcessInfo> found;
    testsupport::waitUntil(
        [&] {
            found = devserver::descendantsOf(pid);
            return settled(found);
        },
        2000);
    return found;
}

TEST(DevServersTest, OnlyTheExtraWorkersNeedOptionsAndAllShareTheRootState) {
    WranglerDevOptions first = devserver::serverOptions(0);
    EXPECT_EQ(first.inspectorPort, -1);
    EXPECT_EQ(first.persistTo, "");
    for (std::size_t i : {1, 2}) {
        WranglerDevOptions other = devserver::serverOptions(i);
        EXPECT_EQ(other.inspectorPort, 0);
        EXPECT_EQ(other.persistTo, ".wrangler/state");
    }
}

TEST(DevServersTest, AnExitIsFixableByAnEditOnlyWhenItPointsAtTheProjectsSources) {
    struct Case {
        const char* label;
        const char* tail;
        bool fixable;
    } cases[] = {
        {"esbuild error in src", "X [ERROR] Expected \";\" but found \"x\"\n\n    src/index.ts:3:8:\n", true},
        {"error in shared code", "Uncaught TypeError: boom\n  at (shared/db.js:10:2)\n", true},
        {"port taken", "X [ERROR] Address already in use (127.0.0.1:8787)\n", false},
        {"wrangler's own stack", "Error: x\n    at run (/usr/lib/node_modules/wrangler/wrangler-dist/cli.js:10:3)\n",
         false},
        {"generated file", "X [ERROR] bad\n    .wrangler/tmp/bundle-abc/index.js:4:1\n", false},
        {"dependency", "X [ERROR] bad\n    node_modules/hono/dist/index.js:4:1\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(devserver::pointsAtSource(c.tail), c.fixable);
    }
}

TEST(DevServersTest, PortInUseSeesAListeningSocket) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const int port = ntohs(addr.sin_port);
    EXPECT_TRUE(devserver::portInUse(port));
    ::close(fd);
    EXPECT_FALSE(devserver::portInUse(port));
}

TEST(DevServersTest, ExplainExitPrefersErrorLinesWithoutColours) {
    struct Case {
        const char* label;
        std::string tail;
        std::vector<std::string> why;
    } cases[] = {
        {"error lines, coloured",
         "[custom build] Running: npx esbuild\n[custom build] \xe2\x9c\x98 [ERROR] Could not resolve \"src/index.ts\"\n"
         "      at runCommand (cli.js:1)\n\n\x1b[31m\xe2\x9c\x98 \x1b[41;31m[\x1b[41;97mERROR\x1b[41;31m]\x1b[0m "
         "\x1b[1m"
         "Running custom build failed.\x1b[0m\r\n\n\xf0\x9f\xaa\xb5  Logs were written to \"x.log\"\n",
         {"[custom build] \xe2\x9c\x98 [ERROR] Could not resolve \"src/index.ts\"",
          "\xe2\x9c\x98 [ERROR] Running custom build failed."}},
        {"marks only at the start of a line, after tags, each once",
         "x [ERROR] inside\n  _onError: [Function: _onError],\n  stderr: '\xe2\x9c\x98 [ERROR] a\\n',\n"
         "[wrangler:err] Error: listen EADDRINUSE\n[custom build] [ERROR] b\n[custom build] [ERROR] b\n",
         {"[wrangler:err] Error: listen EADDRINUSE", "[custom build] [ERROR] b"}},
        {"no error mark: the last lines", "one\ntwo\n\nthree\nfour\nfive\n   \n", {"two", "three", "four", "five"}},
        {"nothing", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(devserver::explainExit(c.tail), c.why);
    }
}

// Stand-in servers for a session: a shell script per worker, run with
// PORT set, that may print, exit or serve HTTP through node.
class DevSessionTest : public ::testing::Test {
protected:
    std::string node = util::trim(testsupport::runProgram({"sh", "-c", "command -v node"}).out);
    std::map<std::string, std::string> scripts;  // config path -> script
    std::vector<std::string> calls;              // config path, and who had answered then
    std::vector<pid_t> started;                  // every server's pid
    std::string output;
    std::vector<std::string> events;
    testsupport::TempDir sources;  // where the session looks for edits

    void SetUp() override {
        if (node.empty()) GTEST_SKIP() << "node is needed on PATH";
    }

    std::string serve(const std::string& body) const {
        return "exec \"" + node + "\" -e \"require('http').createServer((q, s) => s.end('" + body +
               "')).listen(process.env.PORT, '127.0.0.1')\"";
    }

    std::unique_ptr<devserver::DevServers> session(const std::vector<WorkerConfig>& workers, int port) {
        devserver::SessionEvents ev;
        ev.output = [this](std::string_view text) { output.append(text); };
        ev.ready = [this](const devserver::WorkerStatus& w) { events.push_back("ready " + w.name); };
        ev.down = [this](const devserver::WorkerStatus& w) { events.push_back("exited " + w.name + " " + w.exit); };
        ev.restarting = [this](const devserver::WorkerStatus& w, devserver::Restart why) {
            events.push_back(std::string(why == devserver::Restart::LostRace ? "restarting " : "edited ") + w.name);
        };
        devserver::SessionTiming timing;
        timing.probeInterval = std::chrono::milliseconds(20);
        timing.lookEvery = std::chrono::milliseconds(20);
        auto servers = std::make_unique<devserver::DevServers>(
            workers, port,
            [this](const std::string& config, int p,
                   const WranglerDevOptions& options) -> util::Result<util::ChildProcess> {
                calls.push_back(config);
                if (scripts[config] == "fail") return util::fail("failed to start wrangler: boom");
                util::Invocation invocation;
                invocation.argv = {"/bin/sh", "-c", scripts[config]};
                invocation.extraEnv = {"PORT=" + std::to_string(p)};
                invocation.in = util::Stream::Null;
                invocation.out = invocation.err = util::Stream::Fd;
                invocation.outputFd = options.outputFd;
                invocation.group = util::ProcessGroup::New;
                auto child = util::startProcess(invocation);
                if (child) started.push_back(child->pid());
                return child;
            },
            ev, timing, sources.path());
        return servers;
    }

    // Steps the session until done() holds or 30 s have passed.
    util::Result<void> runUntil(devserver::DevServers& servers, const std::function<bool()>& done) {
        std::vector<pollfd> wake;
        for (int i = 0; i < 1500 && !done(); ++i) {
            auto stepped = servers.step(std::chrono::milliseconds(20), wake);
            if (!stepped) return stepped;
        }
        return util::ok();
    }
};

TEST_F(DevSessionTest, FirstWorkerAloneThenTheOthersOnceItAnswers) {
    int port = testsupport::freePortRange(3);
    ASSERT_GT(port, 0);
    // main answers only after a while; the others must not start before.
    scripts = {{"a.toml", "echo main starting; sleep 0.5; " + serve("main")},
               {"b.toml", "echo api starting; " + serve("api")},
               {"c.toml", serve("auth")}};
    auto servers = session({{"main", "a.toml"}, {"api", "b.toml"}, {"auth", "c.toml"}}, port);
    ASSERT_TRUE(servers->start());
    EXPECT_EQ(servers->starting(), std::vector<std::string>{"main"});
    EXPECT_EQ(servers->pending(), (std::vector<std::string>{"api", "auth"}));
    ASSERT_TRUE(runUntil(*servers, [&] { return servers->settled(); }));
    EXPECT_TRUE(servers->allReady());
    EXPECT_TRUE(servers->starting().empty());
    EXPECT_TRUE(servers->pending().empty());
    ASSERT_GE(events.size(), 1u);
    EXPECT_EQ(events[0], "ready main");
    EXPECT_EQ(calls, (std::vector<std::string>{"a.toml", "b.toml", "c.toml"}));
    std::sort(events.begin() + 1, events.end());
    EXPECT_EQ(events, (std::vector<std::string>{"ready main", "ready api", "ready auth"}));
    EXPECT_NE(output.find("main starting\n"), std::string::npos) << output;
    EXPECT_NE(output.find("api starting\n"), std::string::npos) << output;
    EXPECT_EQ(testsupport::httpGet(port + 1, "/", 5000).body, "api");
    servers->stop();
    EXPECT_EQ(testsupport::httpGet(port, "/", 1000).status, 0);
}

TEST_F(DevSessionTest, AServerThatEndsIsReportedWithItsLastLinesAndTheOthersKeepRunning) {
    int port = testsupport::freePortRange(3);
    ASSERT_GT(port, 0);
    scripts = {{"a.toml", serve("main")},
               {"b.toml",
                "echo 'building'; echo '\xe2\x9c\x98 [ERROR] Could not resolve \"services/api/index.ts\"' >&2; "
                "echo '1 error'; exit 1"},
               {"c.toml", serve("auth")}};
    auto servers = session({{"main", "a.toml"}, {"api", "b.toml"}, {"auth", "c.toml"}}, port);
    ASSERT_TRUE(servers->start());
    ASSERT_TRUE(runUntil(*servers, [&] { return servers->settled(); }));
    EXPECT_FALSE(servers->allReady());
    const auto& api = servers->workers()[1];
    EXPECT_EQ(api.state, devserver::WorkerState::Exited);
    EXPECT_EQ(api.exit, "exit status 1");
    EXPECT_EQ(api.why, (std::vector<std::string>{"\xe2\x9c\x98 [ERROR] Could not resolve \"services/api/index.ts\""}));
    EXPECT_EQ(api.restarts, 0);
    EXPECT_NE(std::find(events.begin(), events.end(), "exited api exit status 1"), events.end());
    EXPECT_EQ(testsupport::httpGet(port, "/", 5000).body, "main");
    EXPECT_EQ(testsupport::httpGet(port + 2, "/", 5000).body, "auth");
}

TEST_F(DevSessionTest, AServerThatLostAStartUpRaceIsStartedAgain) {
    int port = testsupport::freePortRange(2);
    ASSERT_GT(port, 0);
    testsupport::TempDir dir;
    const std::string mark = dir.path() + "/tried";
    scripts = {{"a.toml", serve("main")},
               {"b.toml", "if [ ! -e " + mark + " ]; then touch " + mark +
                              "; echo 'workerd: database is locked: SQLITE_BUSY' >&2; exit 1; fi; " + serve("api")}};
    auto servers = session({{"main", "a.toml"}, {"api", "b.toml"}}, port);
    ASSERT_TRUE(servers->start());
    ASSERT_TRUE(runUntil(*servers, [&] { return servers->settled(); }));
    EXPECT_TRUE(servers->allReady()) << output;
    EXPECT_EQ(servers->workers()[1].restarts, 1);
    EXPECT_EQ(calls, (std::vector<std::string>{"a.toml", "b.toml", "b.toml"}));
    EXPECT_NE(std::find(events.begin(), events.end(), "restarting api"), events.end());
    EXPECT_EQ(std::find(events.begin(), events.end(), "exited api exit status 1"), events.end());
}

TEST_F(DevSessionTest, AStartFailureEndsEveryServerAndIsReturnedUnchanged) {
    int port = testsupport::freePortRange(3);
    ASSERT_GT(port, 0);
    scripts = {{"a.toml", serve("main")}, {"b.toml", serve("api")}, {"c.toml", "fail"}};
    auto servers = session({{"main", "a.toml"}, {"api", "b.toml"}, {"auth", "c.toml"}}, port);
    ASSERT_TRUE(servers->start());
    util::Result<void> result = runUntil(*servers, [] { return false; });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "failed to start wrangler: boom");
    EXPECT_EQ(calls, (std::vector<std::string>{"a.toml", "b.toml", "c.toml"}));
    EXPECT_EQ(testsupport::httpGet(port, "/", 1000).status, 0);
    EXPECT_EQ(testsupport::httpGet(port + 1, "/", 1000).status, 0);
}

// A worker that failed is started again by an edit to the sources (and only
// then), and ending the session leaves no server running, none unreaped and
// none of its descriptors open.
TEST_F(DevSessionTest, AnEditStartsAnEndedServerAgainAndTheEndLeavesNothingBehind) {
    int port = testsupport::freePortRange(2);
    ASSERT_GT(port, 0);
    const std::vector<int> descriptors = testsupport::openDescriptors();
    scripts = {{"a.toml", serve("main")}, {"b.toml", "echo 'src/api.ts:3:1 Error: broken' >&2; exit 1"}};
    {
        auto servers = session({{"main", "a.toml"}, {"api", "b.toml"}}, port);
        ASSERT_TRUE(servers->start());
        ASSERT_TRUE(runUntil(*servers, [&] { return servers->settled(); }));
        EXPECT_TRUE(servers->workers()[1].fixableByEdit);
        // Settled with api down: while nothing changes, nothing is started again.
        int steps = 0;
        ASSERT_TRUE(runUntil(*servers, [&] { return ++steps > 10; }));
        EXPECT_EQ(calls, (std::vector<std::string>{"a.toml", "b.toml"}));
        sources.write("src/api.ts", "export default {};\n");
        ASSERT_TRUE(runUntil(*servers, [&] { return calls.size() == 3 && servers->settled(); }));
        EXPECT_EQ(calls, (std::vector<std::string>{"a.toml", "b.toml", "b.toml"}));
        EXPECT_EQ(events, (std::vector<std::string>{"ready main", "exited api exit status 1", "edited api",
                                                    "exited api exit status 1"}));
    }
    EXPECT_EQ(testsupport::openDescriptors(), descriptors);
    ASSERT_EQ(started.size(), 3u);
    for (pid_t pid : started) {
        // Reaped, not only killed: a zombie would still answer kill(pid, 0).
        EXPECT_EQ(::kill(pid, 0), -1) << pid;
        EXPECT_EQ(errno, ESRCH) << pid;
    }
}

TEST(ServerProcessesTest, KillAllEndsGroupsAndDetachedDescendants) {
    auto child = startStandIn();
    ASSERT_TRUE(child);
    auto tree = waitForDescendants(child->pid(), 2);
    ASSERT_EQ(tree.size(), 2u);
    bool detached = false;
    for (const auto& p : tree) detached = detached || p.pgid != child->pid();
    EXPECT_TRUE(detached) << "the setsid grandchild should lead a group of its own";

    devserver::ServerProcesses servers;
    servers.add(child->pid());
    servers.killAll();
    EXPECT_TRUE(testsupport::processEnded(child->pid()));
    for (const auto& p : tree) EXPECT_TRUE(testsupport::processEnded(p.pid)) << p.pid;
}

TEST(ServerProcessesTest, ReadsItsOwnProcess) {
    devserver::ProcessInfo self;
    ASSERT_TRUE(devserver::readProcessInfo(::getpid(), self));
    EXPECT_EQ(self.pid, ::getpid());
    EXPECT_EQ(self.ppid, ::getppid());
    EXPECT_EQ(self.pgid, ::getpgrp());
    EXPECT_GT(self.startTime, 0u);
    EXPECT_FALSE(devserver::readProcessInfo(0, self));
}

}  // namespace
