#include "devserver/runtime.hpp"

#include <gtest/gtest.h>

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

TEST(DevRuntimeTest, FallbackReasonSaysWhyOneWranglerPerWorker) {
    testsupport::ScopedEnv mode(devserver::kDevModeEnv, nullptr);
    testsupport::TempDir project;
    EXPECT_EQ(devserver::runtimeFallbackReason(project.path(), "staging"),
              "--remote runs each worker against Cloudflare");
    EXPECT_EQ(devserver::runtimeFallbackReason(project.path(), ""),
              "the project has no wrangler of its own in node_modules");
    project.write("node_modules/.bin/wrangler", "#!/bin/sh\n");
    project.write("node_modules/wrangler/package.json", "{\"name\":\"wrangler\",\"version\":\"4.180.0\"}");
    EXPECT_EQ(devserver::runtimeFallbackReason(project.path(), ""), "its wrangler 4.180.0 is not the tested 4.173.x");
    project.write("node_modules/wrangler/package.json", "{\"name\":\"wrangler\",\"version\":\"4.173.1\"}");
    EXPECT_EQ(devserver::runtimeFallbackReason(project.path(), ""), "");
    {
        testsupport::ScopedEnv processes(devserver::kDevModeEnv, "processes");
        EXPECT_EQ(devserver::runtimeFallbackReason(project.path(), ""), "OAKHOLLOW_DEV_MODE=processes");
    }
    project.write("node_modules/wrangler/package.json", "not json");
    EXPECT_EQ(devserver::runtimeFallbackReason(project.path(), ""),
              "its wrangler (no version) is not the tested 4.173.x");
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
    std::vector<devserver::WorkerConfig> workers{{"main", "wrangler.toml", {}},
                                                 {"api", ".oakhollow/wrangler-api.toml", {"/p/.dev.vars"}}};
    EXPECT_EQ(devserver::runtimeSessionJson("/p", workers, 9000),
              "{\n  \"root\": \"/p\",\n  \"persistTo\": \".wrangler/state\",\n  \"workers\": [\n    {\n"
              "      \"name\": \"main\",\n      \"config\": \"/p/wrangler.toml\",\n      \"port\": 9000,\n"
              "      \"envFiles\": []\n    },\n    {\n      \"name\": \"api\",\n"
              "      \"config\": \"/p/.oakhollow/wrangler-api.toml\",\n      \"port\": 9001,\n"
              "      \"envFiles\": [\n        \"/p/.dev.vars\"\n      ]\n    }\n  ]\n}\n");
}

}  // namespace
