/*
 * Tests the wrangler toolchain wrapper by placing shell scripts named node, npx or
 * node_modules/.bin/wrangler where the code under test looks for them. Each test points PATH and
 * the working directory at temporary directories and reads back what the scripts recorded.
 * CheckNode is driven by a table of package.json contents and node outputs. RunWranglerDev and
 * RunWranglerDeploy start real child processes, and the tests compare their arguments, working
 * directory, environment, stdin and process group with expected text. wranglerDevInvocation,
 * wranglerInvocation, hyperdriveEnvVars and parseNodeVersion are checked directly on their return
 * values, and ScopedEnv and ScopedChdir undo their changes when each scope ends.
 */
#include "wrangler/toolchain.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>

#include <gtest/gtest.h>

#include "support/e2e.hpp"
#include "support/scoped_chdir.hpp"
#include "support/scoped_env.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace {

using testsupport::ScopedChdir;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// Writes the body after a sh shebang and sets mode 0755, so the code under test can exec the file
// directly instead of passing it to a shell.
void writeScript(const TempDir& dir, const std::string& relative, const std::string& body) {
    dir.write(relative, "#!/bin/sh\n" + body);
    ::chmod(util::joinPath(dir.path(), relative).c_str(), 0755);
}

// A stand-in that records its arguments (one per line), working directory,
// a few environment variables, whether stdin is empty and its process group.
const char* kRecorder =
    "out=\"$RECORD_TO\"\n"
    "for a in \"$@\"; do echo \"arg=$a\"; done > \"$out.tmp\"\n"
    "echo \"cwd=$(pwd)\" >> \"$out.tmp\"\n"
    "echo \"npx_notifier=$NPX_UPDATE_NOTIFIER\" >> \"$out.tmp\"\n"
    "echo \"api_url=$OAKHOLLOW_API_URL\" >> \"$out.tmp\"\n"
    "echo \"pg=$CLOUDFLARE_HYPERDRIVE_LOCAL_CONNECTION_STRING_PG\" >> \"$out.tmp\"\n"
    "echo \"stdin=$(cat | wc -c)\" >> \"$out.tmp\"\n"
    "echo \"pgid=$(ps -o pgid= -p $$ | tr -d ' ')\" >> \"$out.tmp\"\n"
    "echo \"sid=$(ps -o sid= -p $$ | tr -d ' ')\" >> \"$out.tmp\"\n"
    "echo \"pid=$$\" >> \"$out.tmp\"\n"
    "mv \"$out.tmp\" \"$out\"\n";

// Polls every 20 ms, up to 200 times (about 4 s), for the recorder's output. The recorder writes
// to a .tmp file and renames it only when complete, so a file that exists is whole. Returns an
// empty string if the file never appears or can't be read.
std::string waitForFile(const std::string& path) {
    for (int i = 0; i < 200 && !util::pathExists(path); ++i) ::usleep(20000);
    auto content = util::readFile(path);
    return content ? *content : "";
}

// The version asked for is the one the project's wrangler declares, the
// pinned release's when npx fetches it, and 18 when the package says nothing.
TEST(CheckNodeTest, NamesTheVersionTheProjectsWranglerNeeds) {
    // Rows show several rules. Blanks around the version are trimmed. Unparsable output such as
    // vNext, and empty output, both pass as the version text. A nonzero exit from node fails even
    // when it prints a high version. Without a local wrangler the 22.19 minimum applies.
    struct Case {
        std::string wranglerPackage;  // node_modules/wrangler/package.json; "none": no local wrangler
        std::string script;           // the fake node
        bool ok;
        std::string text;  // version on success, error otherwise
    } cases[] = {
        {"none", "echo '  v22.19.1  '", true, "v22.19.1"},
        {"none", "echo v22.18.0", false, "Node.js 22.19+ required (found v22.18.0). Install from https://nodejs.org/"},
        {"none", "echo vNext", true, "vNext"},
        {"none", "true", true, ""},
        {"none", "echo v22.20.0; exit 1", false,
         "Node.js is required for 'oakhollow dev' (D1 support). Install Node.js 22.19+ from https://nodejs.org/"},
        {R"({"engines":{"node":">=16.17.0"}})", "echo v20.11.0", true, "v20.11.0"},
        {R"({"engines":{"node":">=16.17.0"}})", "echo v16.3.0", false,
         "Node.js 16.17+ required (found v16.3.0). Install from https://nodejs.org/"},
        {R"({"name":"wrangler"})", "echo v18.0.0", true, "v18.0.0"},
        {R"({"name":"wrangler"})", "echo 18", true, "18"},
        {R"({"name":"wrangler"})", "echo v16.20.2", false,
         "Node.js 18+ required (found v16.20.2). Install from https://nodejs.org/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wranglerPackage + " / " + c.script);
        TempDir project;
        // Both files are needed. The .bin entry makes the project's own wrangler count, and
        // package.json supplies its engines.node range; a package with no engines falls back to
        // 18, so "18" and v18.0.0 pass and v16.20.2 fails.
        if (c.wranglerPackage != "none") {
            project.write("node_modules/.bin/wrangler", "#!/bin/sh\n");
            project.write("node_modules/wrangler/package.json", c.wranglerPackage);
        }
        TempDir bin;
        // The extra stderr line checks that only stdout is taken as the version, since none of the
        // expected texts contain it.
        writeScript(bin, "node", c.script + "\necho noise >&2\n");
        // The script directory comes first on PATH so "node" resolves to the script rather than
        // any installed node.
        ScopedEnv path("PATH", (bin.path() + ":/usr/bin:/bin").c_str());
        auto version = wrangler::CheckNode(project.path());
        EXPECT_EQ(version.has_value(), c.ok);
        // On success the version text is compared, on failure the error message, so one text field
        // covers both outcomes.
        EXPECT_EQ(version ? *version : version.error().message(), c.text);
    }
}

// project holds the config file and any local wrangler, bin holds scripts found through PATH, and
// record() is the file the recorder writes inside project.
class WranglerDevTest : public ::testing::Test {
protected:
    TempDir project;
    TempDir bin;
    std::string record() const { return util::joinPath(project.path(), "record.txt"); }
};

TEST_F(WranglerDevTest, LocalWranglerGetsFiveArgumentsAndTheEnvironment) {
    writeScript(project, "node_modules/.bin/wrangler", kRecorder);
    project.write("wrangler.toml", "");
    ScopedChdir cd(project.path());
    ScopedEnv rec("RECORD_TO", record().c_str());
    ScopedEnv notifier("NPX_UPDATE_NOTIFIER", "true");
    // Passing nullptr unsets the variable, so the child sees the default URL rather than anything
    // inherited.
    ScopedEnv api("OAKHOLLOW_API_URL", nullptr);

    auto child = wrangler::RunWranglerDev("wrangler.toml", 9000, "",
                                          {{"CLOUDFLARE_HYPERDRIVE_LOCAL_CONNECTION_STRING_PG", "postgres://h/db"}});
    ASSERT_TRUE(child) << child.error().message();
    // The record is read only after the child exits, so the recorder has finished and renamed its
    // file.
    auto status = child->wait();
    ASSERT_TRUE(status);
    std::string got = waitForFile(record());
    std::string pid = std::to_string(child->pid());
    EXPECT_EQ(got, "arg=dev\narg=--config\narg=" + project.path() + "/wrangler.toml\narg=--port\narg=9000\n" +
                       "cwd=" + project.path() + "\nnpx_notifier=false\napi_url=http://localhost:8787\n" +
                       "pg=postgres://h/db\nstdin=0\npgid=" + pid + "\nsid=" + pid + "\npid=" + pid + "\n");
}

// With no node_modules/.bin/wrangler, npx runs the pinned release with -y. A non-empty environment
// name adds --remote, --env and the name after the port. A caller's OAKHOLLOW_API_URL is passed on
// unchanged, and the empty map leaves the pg variable unset, which the recorder prints as an empty
// value.
TEST_F(WranglerDevTest, NpxWithRemoteGetsTenArgumentsAndKeepsTheApiUrl) {
    writeScript(bin, "npx", kRecorder);
    project.write(".oakhollow/wrangler-api.toml", "");
    ScopedChdir cd(project.path());
    ScopedEnv rec("RECORD_TO", record().c_str());
    ScopedEnv path("PATH", (bin.path() + ":/usr/bin:/bin").c_str());
    ScopedEnv api("OAKHOLLOW_API_URL", "https://api.example.test");

    auto child = wrangler::RunWranglerDev(".oakhollow/wrangler-api.toml", 8788, "staging", {});
    ASSERT_TRUE(child) << child.error().message();
    ASSERT_TRUE(child->wait());
    std::string got = waitForFile(record());
    // Only the argument lines are compared, cut at the first cwd= line.
    EXPECT_EQ(got.substr(0, got.find("cwd=")),
              "arg=-y\narg=wrangler@4.173.1\narg=dev\narg=--config\narg=" + project.path() +
                  "/.oakhollow/wrangler-api.toml\narg=--port\narg=8788\narg=--remote\narg=--env\narg=staging\n");
    EXPECT_NE(got.find("api_url=https://api.example.test\n"), std::string::npos);
    EXPECT_NE(got.find("pg=\n"), std::string::npos);
}

// The last nine arguments show the option order: port, remote and env first, then --inspector-port
// and --persist-to. A port of 0 is still written out. The new session and null stdin are what the
// live dev run observed as pgid/sid equal to pid and stdin=0.
TEST_F(WranglerDevTest, InspectorPortAndStateDirectoryOptionsAreAppended) {
    auto invocation =
        wrangler::wranglerDevInvocation("x.toml", 8789, "staging", {}, wrangler::WranglerDevOptions{0, "st/api"});
    ASSERT_TRUE(invocation);
    ASSERT_GE(invocation->argv.size(), 9u);
    EXPECT_EQ(std::vector<std::string>(invocation->argv.end() - 9, invocation->argv.end()),
              (std::vector<std::string>{"--port", "8789", "--remote", "--env", "staging", "--inspector-port", "0",
                                        "--persist-to", "st/api"}));
    EXPECT_EQ(invocation->group, util::ProcessGroup::NewSession);
    EXPECT_EQ(invocation->in, util::Stream::Null);
}

// Each binding yields two variables holding the same connection string, one with the CLOUDFLARE_
// prefix and one with WRANGLER_, so two bindings give four entries, which std::map keeps sorted by
// key. An empty list gives an empty map.
TEST(HyperdriveEnvVarsTest, EveryBindingUnderTheNamesOfBothWranglerMajors) {
    project::PostgresDatabase pg, analytics;
    pg.Binding = "PG";
    pg.ConnectionString = "postgres://app:pw@db/shop";
    analytics.Binding = "ANALYTICS";
    analytics.ConnectionString = "postgresql://a@h:5433/stats";
    EXPECT_EQ(wrangler::hyperdriveEnvVars({pg, analytics}),
              (std::map<std::string, std::string>{
                  {"CLOUDFLARE_HYPERDRIVE_LOCAL_CONNECTION_STRING_ANALYTICS", "postgresql://a@h:5433/stats"},
                  {"CLOUDFLARE_HYPERDRIVE_LOCAL_CONNECTION_STRING_PG", "postgres://app:pw@db/shop"},
                  {"WRANGLER_HYPERDRIVE_LOCAL_CONNECTION_STRING_ANALYTICS", "postgresql://a@h:5433/stats"},
                  {"WRANGLER_HYPERDRIVE_LOCAL_CONNECTION_STRING_PG", "postgres://app:pw@db/shop"},
              }));
    EXPECT_TRUE(wrangler::hyperdriveEnvVars({}).empty());
}

// PATH holds only the empty bin directory and project has no local wrangler, so the npx fallback
// can't be found. The exec error is prefixed with "failed to start wrangler: ".
TEST_F(WranglerDevTest, StartFailureIsWrapped) {
    ScopedChdir cd(project.path());
    ScopedEnv path("PATH", bin.path().c_str());
    auto child = wrangler::RunWranglerDev("wrangler.toml", 8787, "", {});
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().message(), "failed to start wrangler: exec: \"npx\": executable file not found in $PATH");
}

// Deploy runs in the config file's directory (sub), with the config path made absolute. Unlike dev
// it stays in the test's own process group. A nonzero exit is reported as "wrangler deploy failed:
// exit status N", and a named environment appends --env.
TEST(WranglerDeployTest, RunsInTheConfigDirectoryWithTheProjectsOwnWranglerFirst) {
    TempDir project, bin;
    std::string record = util::joinPath(project.path(), "record.txt");
    // DEPLOY_EXIT picks the script's exit status, defaulting to 0 when unset.
    writeScript(bin, "npx", std::string(kRecorder) + "exit ${DEPLOY_EXIT:-0}\n");
    project.write("sub/wrangler.toml", "");
    ScopedChdir cd(project.path());
    ScopedEnv rec("RECORD_TO", record.c_str());
    ScopedEnv path("PATH", (bin.path() + ":/usr/bin:/bin").c_str());

    ASSERT_TRUE(wrangler::RunWranglerDeploy("sub/wrangler.toml", ""));
    std::string got = waitForFile(record);
    EXPECT_EQ(got.substr(0, got.find("api_url=")),
              "arg=-y\narg=wrangler@4.173.1\narg=deploy\narg=--config\narg=" + project.path() +
                  "/sub/wrangler.toml\ncwd=" + project.path() + "/sub\nnpx_notifier=false\n");
    // Matching the test process's own group shows deploy is not moved into a new session.
    EXPECT_NE(got.find("pgid=" + std::to_string(::getpgrp()) + "\n"), std::string::npos);

    ::unlink(record.c_str());
    // The previous record was removed first, so the poll below can only return this run's output.
    ScopedEnv exitCode("DEPLOY_EXIT", "2");
    auto failed = wrangler::RunWranglerDeploy("sub/wrangler.toml", "production");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "wrangler deploy failed: exit status 2");
    got = waitForFile(record);
    EXPECT_NE(got.find("arg=--env\narg=production\ncwd="), std::string::npos);

    // The project's own wrangler, found in the project root, wins over npx.
    ::unlink(record.c_str());
    writeScript(project, "node_modules/.bin/wrangler", std::string(kRecorder) + "exit 0\n");
    ASSERT_TRUE(wrangler::RunWranglerDeploy("sub/wrangler.toml", ""));
    got = waitForFile(record);
    EXPECT_EQ(got.substr(0, got.find("api_url=")), "arg=deploy\narg=--config\narg=" + project.path() +
                                                       "/sub/wrangler.toml\ncwd=" + project.path() +
                                                       "/sub\nnpx_notifier=false\n");
}

}  // namespace

// A leading v or range operator such as >= or ^ is skipped, and missing minor and patch default to
// 0 (20 gives 20.0.0, ^18.3 gives 18.3.0). Empty text or text with no version number fails to
// parse.
TEST(NodeVersionTest, ParsesNodeOutputAndRangeBounds) {
    struct Case {
        const char* text;
        bool parsed;
        int major, minor, patch;
    } cases[] = {
        {"v22.19.0", true, 22, 19, 0}, {">=22.19.0", true, 22, 19, 0}, {"20", true, 20, 0, 0},
        {"^18.3", true, 18, 3, 0},     {"", false, 0, 0, 0},           {"node", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto v = wrangler::parseNodeVersion(c.text);
        ASSERT_EQ(v.has_value(), c.parsed);
        if (!v) continue;
        EXPECT_EQ(v->major, c.major);
        EXPECT_EQ(v->minor, c.minor);
        EXPECT_EQ(v->patch, c.patch);
    }
}

// Each env file becomes its own --env-file flag followed by the path, and these come last in argv.
TEST_F(WranglerDevTest, EnvFilesArePassedOneFlagEach) {
    wrangler::WranglerDevOptions options;
    options.envFiles = {"/p/.dev.vars"};
    auto invocation = wrangler::wranglerDevInvocation("x.toml", 8788, "", {}, options);
    ASSERT_TRUE(invocation);
    EXPECT_EQ(std::vector<std::string>(invocation->argv.end() - 2, invocation->argv.end()),
              (std::vector<std::string>{"--env-file", "/p/.dev.vars"}));
}

namespace {

// wrangler is found as Node finds a package: the project's node_modules,
// then each parent's; npx fetches the pinned release only when none has it.
TEST(WranglerInvocationTest, FindsHoistedWranglerAndNamesTheGeneratedConfig) {
    // Runs three stages. With no wrangler anywhere the command goes through npx and no --config is
    // added. A wrangler in an ancestor's node_modules is used by absolute path; --config with the
    // project's wrangler.toml is appended and dir is the project. Finally the project's own
    // node_modules wins over the hoisted one, and no second --config is added when the arguments
    // already carry one.
    TempDir root;
    root.write("apps/web/src/index.ts", "");
    const std::string project = root.path() + "/apps/web";

    auto fetched = wrangler::wranglerInvocation(project, {"d1", "create", "shop"});
    EXPECT_EQ(fetched.argv, (std::vector<std::string>{"npx", "-y", "wrangler@4.173.1", "d1", "create", "shop"}));

    writeScript(root, "node_modules/.bin/wrangler", "exit 0\n");
    root.write("apps/web/wrangler.toml", "name = \"web\"\n");
    auto hoisted = wrangler::wranglerInvocation(project, {"d1", "execute", "DB", "--local"});
    EXPECT_EQ(hoisted.argv, (std::vector<std::string>{root.path() + "/node_modules/.bin/wrangler", "d1", "execute",
                                                      "DB", "--local", "--config", project + "/wrangler.toml"}));
    EXPECT_EQ(hoisted.dir, project);

    writeScript(root, "apps/web/node_modules/.bin/wrangler", "exit 0\n");
    auto own = wrangler::wranglerInvocation(project, {"deploy", "--config", "x.toml"});
    EXPECT_EQ(own.argv,
              (std::vector<std::string>{project + "/node_modules/.bin/wrangler", "deploy", "--config", "x.toml"}));
}

}  // namespace
