#include "devserver/runtime.hpp"

#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/background.hpp"
#include "support/e2e.hpp"
#include "support/scoped_env.hpp"

namespace {

TEST(DevRuntimeTest, TestedVersionsAreTheCiMajorMinor) {
    struct Case {
        const char* version;
        bool tested;
    } cases[] = {
        {"4.173.1", true},  {"4.173.0", true}, {"4.173.12", true}, {"4.174.0", false},       {"4.17.3", false},
        {"3.173.1", false}, {"4.173", false},  {"", false},        {"4.173.1-beta.2", true}, {"v4.173.1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(devserver::runtimeTestedVersion(c.version), c.tested) << c.version;
}

// Why, and whether to say so.
std::string choice(const std::string& root, const std::string& remote,
                   devserver::MainBuild build = devserver::MainBuild::Generated) {
    auto c = devserver::chooseRuntime(root, remote, build);
    return c.fallbackWhy + (c.worthSaying ? " (said)" : "");
}

TEST(DevRuntimeTest, FallbackReasonSaysWhyOneWranglerPerWorker) {
    testsupport::ScopedEnv mode(devserver::kDevModeEnv, nullptr);
    testsupport::TempDir project;
    EXPECT_EQ(choice(project.path(), "staging"), "--remote runs each worker against Cloudflare");
    EXPECT_EQ(choice(project.path(), ""), "the project has no wrangler of its own in node_modules");
    project.write("node_modules/.bin/wrangler", "#!/bin/sh\n");
    project.write("node_modules/wrangler/package.json", "{\"name\":\"wrangler\",\"version\":\"4.180.0\"}");
    EXPECT_EQ(choice(project.path(), ""), "its wrangler 4.180.0 is not the tested 4.173.x (said)");
    project.write("node_modules/wrangler/package.json", "{\"name\":\"wrangler\",\"version\":\"4.173.1\"}");
    EXPECT_EQ(choice(project.path(), ""), "");
    EXPECT_EQ(choice(project.path(), "", devserver::MainBuild::ProjectOwn),
              "the project builds its main worker with its own [build] step (said)");
    {
        testsupport::ScopedEnv processes(devserver::kDevModeEnv, "processes");
        EXPECT_EQ(choice(project.path(), ""), "OAKHOLLOW_DEV_MODE=processes");
    }
    project.write("node_modules/wrangler/package.json", "not json");
    EXPECT_EQ(choice(project.path(), ""), "its wrangler (no version) is not the tested 4.173.x (said)");
}

TEST(DevRuntimeTest, StatusLinesDecodeAndOtherLinesAreOutput) {
    EXPECT_FALSE(devserver::parseRuntimeStatus("[main] hello"));
    EXPECT_FALSE(devserver::parseRuntimeStatus("\x1eoakhollow not json"));
    EXPECT_FALSE(devserver::parseRuntimeStatus("\x1eoakhollow {\"worker\":\"api\"}"));
    auto ready = devserver::parseRuntimeStatus(
        "\x1eoakhollow {\"event\":\"reloaded\",\"ms\":412,\"workers\":[{\"name\":\"main\",\"port\":8787,\"ok\":true,"
        "\"error\":\"\"},{\"name\":\"auth\",\"port\":8788,\"ok\":false,\"error\":\"Uncaught Error: x\"},7]}");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->event, "reloaded");
    EXPECT_EQ(ready->ms, 412);
    ASSERT_EQ(ready->workers.size(), 2u);
    EXPECT_EQ(ready->workers[1].name, "auth");
    EXPECT_EQ(ready->workers[1].port, 8788);
    EXPECT_FALSE(ready->workers[1].ok);
    EXPECT_EQ(ready->workers[1].error, "Uncaught Error: x");
    auto failed = devserver::parseRuntimeStatus(
        "\x1eoakhollow {\"event\":\"build-failed\",\"worker\":\"api\",\"error\":\"x.ts:1:1: ERROR\",\"kept\":true}");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->worker, "api");
    EXPECT_TRUE(failed->kept);
}

TEST(DevRuntimeTest, SessionFileNamesEveryWorkerWithItsPortAndAbsoluteConfig) {
    std::vector<devserver::WorkerConfig> workers{{"main", "wrangler.toml", {}, {"npx", "esbuild", "src/$(x).ts"}},
                                                 {"api", ".oakhollow/wrangler-api.toml", {"/p/.dev.vars"}}};
    EXPECT_EQ(devserver::runtimeSessionJson("/p", workers, 9000),
              "{\n  \"root\": \"/p\",\n  \"persistTo\": \".wrangler/state\",\n  \"workers\": [\n    {\n"
              "      \"name\": \"main\",\n      \"config\": \"/p/wrangler.toml\",\n      \"port\": 9000,\n"
              "      \"envFiles\": [],\n      \"build\": [\n        \"npx\",\n        \"esbuild\",\n"
              "        \"src/$(x).ts\"\n      ]\n    },\n    {\n      \"name\": \"api\",\n"
              "      \"config\": \"/p/.oakhollow/wrangler-api.toml\",\n      \"port\": 9001,\n"
              "      \"envFiles\": [\n        \"/p/.dev.vars\"\n      ],\n      \"build\": []\n    }\n  ]\n}\n");
}

// A stand-in driver: a shell that prints script's output, then stays.
util::Invocation standIn(const std::string& script) {
    util::Invocation invocation;
    invocation.argv = {"/bin/sh", "-c", script};
    return invocation;
}

// Steps until done() or an error; the error, or "" once done().
template <typename Done>
std::string stepUntil(devserver::DevRuntime& runtime, Done done) {
    std::vector<pollfd> wake;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        auto stepped = runtime.step(std::chrono::milliseconds(100), wake);
        if (!stepped) return stepped.error().message();
        if (done()) return "";
    }
    return "timed out";
}

TEST(DevRuntimeTest, StatusMapsOntoWorkersAndOtherOutputPassesThrough) {
    std::string output;
    devserver::SessionEvents events;
    events.output = [&](std::string_view text) { output += text; };
    std::vector<devserver::WorkerConfig> workers{{"main", "wrangler.toml", {}}, {"auth", "a.toml", {}}};
    devserver::DevRuntime runtime(
        workers, 9000,
        standIn("printf '[main] hello\\n\\036oakhollow "
                "{\"event\":\"ready\",\"workers\":[{\"name\":\"main\",\"ok\":true},"
                "{\"name\":\"auth\",\"ok\":false,\"error\":\"Uncaught Error: x\\\\n  at a.ts:1:7\"}]}\\n'; "
                "exec sleep 300"),
        events);
    ASSERT_TRUE(runtime.start());
    EXPECT_FALSE(runtime.ready());
    EXPECT_EQ(runtime.workers()[0].state, devserver::WorkerState::Starting);
    EXPECT_EQ(stepUntil(runtime, [&] { return runtime.ready(); }), "");
    EXPECT_EQ(output, "[main] hello\n");
    EXPECT_EQ(runtime.workers()[0].state, devserver::WorkerState::Ready);
    EXPECT_TRUE(runtime.workers()[0].why.empty());
    EXPECT_EQ(runtime.workers()[1].port, 9001);
    EXPECT_EQ(runtime.workers()[1].why, (std::vector<std::string>{"Uncaught Error: x", "  at a.ts:1:7"}));
    runtime.stop();
}

TEST(DevRuntimeTest, AFatalStatusOrAnEarlyEndFailsTheSessionWithItsReason) {
    struct Case {
        const char* script;
        const char* error;
    } cases[] = {
        {"printf '\\036oakhollow {\"event\":\"fatal\",\"worker\":\"api\",\"error\":\"port 9001 for worker "
         "api is already in use\"}\\n'; exec sleep 300",
         "port 9001 for worker api is already in use"},
        {"echo 'Error: Cannot find module wrangler'; exit 3",
         "the dev runtime ended (exit status 3): Error: Cannot find module wrangler"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        devserver::DevRuntime runtime({{"main", "wrangler.toml", {}}}, 9000, standIn(c.script), {});
        ASSERT_TRUE(runtime.start());
        EXPECT_EQ(stepUntil(runtime, [] { return false; }), c.error);
    }
}

// Once up, a reload is reported first, then, in worker order, each worker it
// brought back or broke; the first report itself only settles the session.
TEST(DevRuntimeTest, AReloadReportsWhatItBroughtBackAndWhatItBroke) {
    std::vector<std::string> seen;
    devserver::SessionEvents events;
    events.reloaded = [&](long ms) { seen.push_back("reloaded " + std::to_string(ms)); };
    events.ready = [&](const devserver::WorkerStatus& w) { seen.push_back("ready " + w.name); };
    events.down = [&](const devserver::WorkerStatus& w) { seen.push_back("down " + w.name + ": " + w.why.front()); };
    devserver::DevRuntime runtime(
        {{"main", "wrangler.toml", {}}, {"auth", "a.toml", {}}}, 9000,
        standIn("printf '\\036oakhollow {\"event\":\"ready\",\"workers\":[{\"name\":\"main\",\"ok\":true},"
                "{\"name\":\"auth\",\"ok\":false,\"error\":\"Error: auth\"}]}\\n'; "
                "printf '\\036oakhollow {\"event\":\"reloaded\",\"ms\":120,\"workers\":[{\"name\":\"main\","
                "\"ok\":false,\"error\":\"Error: main\"},{\"name\":\"auth\",\"ok\":true}]}\\n'; exec sleep 300"),
        events);
    ASSERT_TRUE(runtime.start());
    EXPECT_FALSE(runtime.settled());
    EXPECT_EQ(runtime.starting(), (std::vector<std::string>{"main", "auth"}));
    EXPECT_EQ(stepUntil(runtime, [&] { return seen.size() >= 3; }), "");
    EXPECT_EQ(seen, (std::vector<std::string>{"reloaded 120", "down main: Error: main", "ready auth"}));
    EXPECT_TRUE(runtime.settled());
    EXPECT_FALSE(runtime.allReady());
    EXPECT_EQ(runtime.workers()[0].exit, "answers 503");
}

// However the driver ends (stopped with the session, or by itself), the
// session leaves no process of its group running, none unreaped and none of
// its descriptors open.
TEST(DevRuntimeTest, TheEndLeavesNoProcessZombieOrDescriptorBehind) {
    struct Case {
        const char* label;
        const char* script;
        const char* error;  // what stepping ends with
    } cases[] = {
        {"stopped with the session",
         "sleep 300 & echo \"bg $!\"; echo \"pid $$\"; "
         "printf '\\036oakhollow {\"event\":\"ready\",\"workers\":[{\"name\":\"main\",\"ok\":true}]}\\n'; "
         "exec sleep 300",
         ""},
        {"ended by itself", "sleep 300 & echo \"bg $!\"; echo \"pid $$\"; exit 3",
         "the dev runtime ended (exit status 3): bg "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::vector<int> descriptors = testsupport::openDescriptors();
        std::string output;
        {
            devserver::SessionEvents events;
            events.output = [&](std::string_view text) { output += text; };
            devserver::DevRuntime runtime({{"main", "wrangler.toml", {}}}, 9000, standIn(c.script), events);
            ASSERT_TRUE(runtime.start());
            const std::string error = stepUntil(runtime, [&] { return runtime.ready(); });
            EXPECT_EQ(error.substr(0, std::string(c.error).size()), c.error);
        }
        EXPECT_EQ(testsupport::openDescriptors(), descriptors);
        auto pidAfter = [&](const std::string& mark) {
            auto at = output.find(mark);
            return at == std::string::npos ? 0 : std::atoi(output.c_str() + at + mark.size());
        };
        const pid_t driver = pidAfter("pid "), background = pidAfter("bg ");
        ASSERT_GT(driver, 0) << output;
        ASSERT_GT(background, 0) << output;
        // Reaped, not only killed: a zombie would still answer kill(pid, 0).
        EXPECT_EQ(::kill(driver, 0), -1);
        EXPECT_TRUE(testsupport::waitUntil([&] { return testsupport::processEnded(background); }, 10000));
    }
}

}  // namespace
