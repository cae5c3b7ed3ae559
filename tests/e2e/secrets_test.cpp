// `oakhollow secrets list|set` run as a user would, with a recording stand-in
// for npx in place of `wrangler secret`.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/e2e.hpp"
#include "support/recording_npx.hpp"
#include "util/strings.hpp"

namespace {

using testsupport::NpxCall;
using testsupport::RecordingNpx;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::TempDir;

const char* const kConfig = "name = \"shop\"\nmain = \"src/index.ts\"\n[env.staging]\n[env.production]\n";
const char* const kToolLine = "recording npx: wrangler secret done\n";

/// True when value appears in no file under any of dirs (the CLI log and
/// any other state included).
bool inNoFile(const std::string& value, const std::vector<std::string>& dirs) {
    for (const auto& dir : dirs) {
        auto r = testsupport::runProgram({"grep", "-rlF", "--", value, dir});
        if (r.exitCode != 1) return false;  // 0: found, 2: trouble
    }
    return true;
}

class SecretsTest : public ::testing::Test {
protected:
    RecordingNpx npx;
    TempDir project;
    TempDir home;

    void SetUp() override { project.write("oakhollow.toml", kConfig); }

    RunOptions options(const std::string& input = "") const {
        auto o = npx.options(project.path(), home.path());
        o.env["NPX_UPDATE_NOTIFIER"] = "true";  // the children must still see false
        o.input = input;
        return o;
    }
    RunResult run(const std::vector<std::string>& args, const std::string& input = "") {
        return testsupport::runOakhollow(args, options(input));
    }

    /// The one call made so far.
    NpxCall onlyCall() const {
        auto calls = npx.calls();
        EXPECT_EQ(calls.size(), 1u);
        return calls.empty() ? NpxCall{} : calls.front();
    }

    bool storedNowhere(const std::string& value) const { return inNoFile(value, {project.path(), home.path()}); }
};

TEST_F(SecretsTest, ListGeneratesWranglerTomlAndPassesEnvOnlyWhenGiven) {
    auto r = run({"secrets", "list", "extra", "arguments"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, kToolLine);
    NpxCall call = onlyCall();
    EXPECT_EQ(call.args(), "-y wrangler@4.173.1 secret list --config wrangler.toml");
    EXPECT_EQ(call.dir, project.path());
    EXPECT_EQ(call.env.at("NPX_UPDATE_NOTIFIER"), "false");
    const std::string wrangler = project.read("wrangler.toml");
    // Only what the project declares: no implied local database.
    EXPECT_EQ(wrangler.find("d1_databases"), std::string::npos) << wrangler;

    // The file is written afresh from oakhollow.toml, so the secret goes to
    // the worker the project names today; a hand-written one is kept aside.
    project.write("wrangler.toml", "# hand-written\n");
    project.write("oakhollow.toml", "name = \"renamed\"\n[env.staging]\n");
    auto staging = run({"secrets", "list", "--env", "staging"});
    ASSERT_EQ(staging.exitCode, 0) << staging.err;
    EXPECT_EQ(npx.calls().back().args(), "-y wrangler@4.173.1 secret list --config wrangler.toml --env staging");
    EXPECT_EQ(project.read("wrangler.toml.orig"), "# hand-written\n");
    EXPECT_NE(project.read("wrangler.toml").find("name = \"renamed\""), std::string::npos);

    // Only a declared environment: anything else would be a worker nobody has.
    auto other = run({"secrets", "list", "--env", "production"});
    EXPECT_EQ(other.exitCode, 1);
    EXPECT_NE(other.err.find("Error: environment \"production\" is not declared in oakhollow.toml (declared: "
                             "staging)\n"),
              std::string::npos)
        << other.err;
}

TEST_F(SecretsTest, SetFeedsTheValueOnStandardInputOnly) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string input;
        std::string stored;
        std::string toolArgs;
        std::string printed;
    } cases[] = {
        {"argument keeps its blanks",
         {"secrets", "set", "API_KEY", "  s3cr3t-arg  "},
         "",
         "  s3cr3t-arg  ",
         "-y wrangler@4.173.1 secret put API_KEY --config wrangler.toml",
         "✓ Set API_KEY for the top-level worker\n"},
        {"piped value kept byte for byte but its last line break",
         {"secrets", "set", "TOKEN", "--env", "staging"},
         "  piped-s3cr3t \n",
         "  piped-s3cr3t ",
         "-y wrangler@4.173.1 secret put TOKEN --config wrangler.toml --env staging",
         "✓ Set TOKEN for env staging\n"},
        {"empty environment",
         {"secrets", "set", "TOKEN", "empty-env-s3cr3t", "--env", ""},
         "",
         "empty-env-s3cr3t",
         "-y wrangler@4.173.1 secret put TOKEN --config wrangler.toml",
         "✓ Set TOKEN for the top-level worker\n"},
        {"a 10 KB value",
         {"secrets", "set", "CERT", "--env", "production"},
         std::string(10240, 'k') + "\n",
         std::string(10240, 'k'),
         "-y wrangler@4.173.1 secret put CERT --config wrangler.toml --env production",
         "✓ Set CERT for env production\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        dir.write("oakhollow.toml", kConfig);
        RecordingNpx fresh;
        auto o = fresh.options(dir.path(), home.path());
        o.input = c.input;
        auto r = testsupport::runOakhollow(c.args, o);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, kToolLine + c.printed);
        auto calls = fresh.calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].args(), c.toolArgs);
        EXPECT_EQ(calls[0].stdinText, c.stored);
        EXPECT_EQ(calls[0].dir, dir.path());
        EXPECT_EQ(calls[0].env.at("NPX_UPDATE_NOTIFIER"), "false");
        const std::string core = util::trim(c.stored).substr(0, 12);
        EXPECT_EQ(r.out.find(core), std::string::npos);
        EXPECT_EQ(r.err.find(core), std::string::npos);
        EXPECT_TRUE(inNoFile(core, {dir.path(), home.path()}));
    }
}

TEST_F(SecretsTest, SetReadsAPipeWrittenInPiecesToItsEnd) {
    // The producer writes the value in two pieces 200 ms apart.
    auto o = options();
    auto r = testsupport::runProgram(
        {"sh", "-c", "(printf 'first-half-'; sleep 0.2; printf 'second-half\\n') | \"$0\" secrets set SPLIT",
         testsupport::oakhollowBinary()},
        o);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(onlyCall().stdinText, "first-half-second-half");
    EXPECT_EQ(r.out, std::string(kToolLine) + "✓ Set SPLIT for the top-level worker\n");
    EXPECT_TRUE(storedNowhere("first-half-second-half"));
}

TEST_F(SecretsTest, SetRefusals) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string input;
        bool config;
        std::string err;
    } cases[] = {
        {"three arguments, before the file is looked for",
         {"secrets", "set", "A", "b", "c"},
         "",
         false,
         "Error: accepts between 1 and 2 arg(s), received 3\n"},
        {"no arguments",
         {"secrets", "set"},
         "",
         true,
         "Error: missing argument <key> (usage: oakhollow secrets set [key] [value])\n"},
        {"no oakhollow.toml",
         {"secrets", "set", "A", "b"},
         "",
         false,
         "Error: not an oakhollow project (no oakhollow.toml here or in any parent)\n"},
        {"nothing piped in", {"secrets", "set", "A"}, "", true, "Error: failed to read value from stdin: EOF\n"},
        {"only a line break piped in",
         {"secrets", "set", "A"},
         "\n",
         true,
         "Error: value required: pass as argument or pipe via stdin\n"},
        {"a name that wrangler would take for a flag",
         {"secrets", "set", "--", "--env=production", "V"},
         "",
         true,
         "Error: secret name \"--env=production\" must not start with \"-\"\n"},
        {"more than 1 MiB",
         {"secrets", "set", "A"},
         std::string((1 << 20) + 1, 'x'),
         true,
         "Error: failed to read value from stdin: value on standard input is larger than 1 MiB\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        if (c.config) dir.write("oakhollow.toml", kConfig);
        auto o = npx.options(dir.path(), home.path());
        o.input = c.input;
        auto r = testsupport::runOakhollow(c.args, o);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.err);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_TRUE(npx.calls().empty());
}

TEST_F(SecretsTest, ToolFailures) {
    auto o = options();
    o.env[RecordingNpx::kFailWranglerEnv] = "1";
    auto list = testsupport::runOakhollow({"secrets", "list"}, o);
    EXPECT_EQ(list.exitCode, 1);
    EXPECT_EQ(list.err.substr(0, list.err.find("Error:")), "recording npx: wrangler secret failed\n");
    EXPECT_NE(list.err.find("Error: wrangler secret list failed: exit status 1\n"), std::string::npos) << list.err;

    o.input = "failing-s3cr3t";
    auto set = testsupport::runOakhollow({"secrets", "set", "K"}, o);
    EXPECT_EQ(set.exitCode, 1);
    EXPECT_NE(set.err.find("Error: wrangler secret put failed: exit status 1\n"), std::string::npos) << set.err;
    EXPECT_EQ(set.out, "");
    EXPECT_EQ(set.err.find("failing-s3cr3t"), std::string::npos);
    EXPECT_TRUE(storedNowhere("failing-s3cr3t"));
}

TEST_F(SecretsTest, AToolThatReadsNothingStillGivesItsExitStatus) {
    // wrangler ending before it has read a 1 MiB value must not take the CLI
    // down with SIGPIPE: the failure is reported like any other.
    TempDir bin;
    bin.write("npx", "#!/bin/sh\nexit 3\n");
    ASSERT_EQ(::chmod((bin.path() + "/npx").c_str(), 0755), 0);
    auto o = options(std::string(1 << 20, 'v'));
    o.env["PATH"] = bin.path() + ":/usr/bin:/bin";
    auto r = testsupport::runOakhollow({"secrets", "set", "BIG"}, o);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), "Error: wrangler secret put failed: exit status 3\n");
}

TEST_F(SecretsTest, Help) {
    auto group = run({"secrets"});
    EXPECT_EQ(group.exitCode, 0);
    EXPECT_EQ(group.out.rfind("Manage Cloudflare Workers secrets.\n"
                              "Local dev: use .dev.vars (never commit). Staging/Prod: use these commands.\n\n"
                              "  oakhollow secrets list [--env <environment>]\n"
                              "  oakhollow secrets set KEY value [--env <environment>]\n",
                              0),
              0u)
        << group.out;
    auto set = run({"secrets", "set", "--help"});
    EXPECT_EQ(set.out.rfind("Set a secret. Value can be passed as argument or via stdin.\n"
                            "  oakhollow secrets set API_KEY xyz-value --env production\n"
                            "  echo -n \"xyz-value\" | oakhollow secrets set API_KEY --env production\n",
                            0),
              0u)
        << set.out;
    EXPECT_NE(set.out.find("--env string   Environment (one oakhollow.toml declares)\n"), std::string::npos) << set.out;
}

TEST_F(SecretsTest, AToolThatExitsZeroWithoutReadingIsAFailure) {
    TempDir bin;
    bin.write("npx", "#!/bin/sh\nexit 0\n");
    ASSERT_EQ(::chmod((bin.path() + "/npx").c_str(), 0755), 0);
    auto o = options(std::string(1 << 20, 'v'));
    o.env["PATH"] = bin.path() + ":/usr/bin:/bin";
    auto r = testsupport::runOakhollow({"secrets", "set", "BIG"}, o);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out.find("Set"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("Error: wrangler secret put failed: wrote "), std::string::npos) << r.err;
}

}  // namespace
