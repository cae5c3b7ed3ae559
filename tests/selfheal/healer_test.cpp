// The healer driven by a scripted model, a scripted user answer and a
// recording telemetry client; the re-run is a real child process.
#include "selfheal/healer.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include "agent/scripted_model.hpp"
#include "index/store.hpp"
#include "selfheal/edit_path.hpp"
#include "selfheal/failure_report.hpp"
#include "support/e2e.hpp"
#include "support/scoped_chdir.hpp"
#include "support/scoped_env.hpp"
#include "util/strings.hpp"

namespace {

using agenttest::ScriptedModel;
using testsupport::ScopedChdir;
using testsupport::ScopedEnv;
using testsupport::TempDir;

TEST(ClassifyErrorTest, FirstMatchingRowWinsIgnoringCase) {
    struct Row {
        const char* text;
        const char* category;
    } rows[] = {
        {"dial tcp: connection refused", "infrastructure"},
        {"network unreachable (401)", "infrastructure"},
        {"ECONNRESET by peer", "infrastructure"},
        {"request failed (401): nope", "auth"},
        {"Unauthorized", "auth"},
        {"bad API Key", "auth"},
        {"SyntaxError: unexpected token", "code"},
        {"x is not a function", "code"},
        {"Module not found: ./a", "code"},
        {"exit status 1", "unknown"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        util::Error err(row.text);
        EXPECT_STREQ(selfheal::categoryName(selfheal::ClassifyError(&err)), row.category);
    }
    EXPECT_STREQ(selfheal::categoryName(selfheal::ClassifyError(nullptr)), "unknown");
}

TEST(BuildDiffTest, ShowsTwentyLinesPerFileAndCountsTheRest) {
    EXPECT_EQ(selfheal::buildDiff({}), "");
    std::string longFile;
    for (int i = 1; i <= 25; ++i) longFile += "line " + std::to_string(i) + "\n";
    std::string expected = "--- src/long.ts ---\n";
    for (int i = 1; i <= 20; ++i) expected += "+ line " + std::to_string(i) + "\n";
    expected += "... (6 more lines)\n\n--- b.txt ---\n+ one\n+ two\n\n";
    EXPECT_EQ(selfheal::buildDiff({{"src/long.ts", longFile}, {"b.txt", "one\ntwo"}}), expected);
}

TEST(PlatformContextTest, BuiltInSettings) {
    EXPECT_EQ(selfheal::platformContextBlock(selfheal::defaultPlatformContext()),
              "Oakhollow Platform Context:\n"
              "- Admin Dashboard: https://admin.oakhollow.dev\n"
              "- CLI Keys Settings: https://admin.oakhollow.dev/settings\n"
              "- Account Keys (oa_...) are for CLI deploy/login.\n"
              "- Project Keys (op_...) are for database/runtime access.\n"
              "- Configuration: oakhollow.toml in project root.");
}

TEST(ShouldHealTest, NeedsAKeyAndNoInterruption) {
    TempDir dir;
    ScopedChdir cd(dir.path());
    ScopedEnv home("HOME", dir.path().c_str());
    ScopedEnv a("AZURE_OPENAI_API_KEY", nullptr), o("OPENAI_API_KEY", nullptr), n("ANTHROPIC_API_KEY", nullptr),
        p("OAKHOLLOW_API_KEY", nullptr);
    EXPECT_FALSE(selfheal::shouldHeal(util::Error("boom")));
    {
        ScopedEnv key("ANTHROPIC_API_KEY", "k");
        EXPECT_TRUE(selfheal::shouldHeal(util::Error("boom")));
        EXPECT_FALSE(selfheal::shouldHeal(util::Error("signal: interrupt")));
        EXPECT_FALSE(selfheal::shouldHeal(util::Error("context canceled")));
    }
    {
        ScopedEnv empty("OPENAI_API_KEY", "");
        EXPECT_FALSE(selfheal::shouldHeal(util::Error("boom")));
    }
    dir.write("oakhollow.toml", "name = \"x\"\napi_key = \"oa_from_toml\"\n");
    EXPECT_TRUE(selfheal::shouldHeal(util::Error("boom")));
}

TEST(FailureTextTest, HidesTheSecretValue) {
    EXPECT_EQ(selfheal::failureText({"/usr/bin/oakhollow", "secrets", "set", "--env", "staging", "TOKEN", "s3cret"},
                                    util::Error("wrangler secret put failed: exit status 1")),
              "Command failed: /usr/bin/oakhollow secrets set --env staging TOKEN ***\n"
              "Error: wrangler secret put failed: exit status 1");
}

TEST(FailureTextTest, HidesAValueTheErrorQuotes) {
    EXPECT_EQ(selfheal::failureText({"oakhollow", "secrets", "set", "TOKEN", "--s3cret"},
                                    util::Error("unknown flag: --s3cret")),
              "Command failed: oakhollow secrets set TOKEN ***\nError: unknown flag: ***");
}

TEST(ResolveEditPathTest, KeepsEditsInsideTheProjectAndOutOfStateDirectories) {
    TempDir dir, outside;
    char real[PATH_MAX];
    ASSERT_TRUE(realpath(dir.path().c_str(), real));
    const std::string root = real;
    ASSERT_EQ(symlink(outside.path().c_str(), (root + "/away").c_str()), 0);
    struct Row {
        std::string path;
        std::string result;  ///< resolved path, or the error text
        bool ok;
    } rows[] = {
        {"src/a.ts", root + "/src/a.ts", true},
        {root + "/b.txt", root + "/b.txt", true},
        {"src/../c.txt", root + "/c.txt", true},
        {"../x", "../x: path is outside the project directory", false},
        {"/etc/passwd", "/etc/passwd: path is outside the project directory", false},
        {"away/x", "away/x: path is outside the project directory", false},
        {".git/hooks/pre-commit", ".git/hooks/pre-commit: refusing to write inside .git", false},
        {".oakhollow/pkg.db", ".oakhollow/pkg.db: refusing to write inside .oakhollow", false},
        {"vendor/lib/.git/HEAD", "vendor/lib/.git/HEAD: refusing to write inside .git", false},
        {"src/../.GIT/config", "src/../.GIT/config: refusing to write inside .git", false},
        {"", "open : no such file or directory", false},
        // A ".." after a folder that does not exist leads back to real
        // folders, whose links count again.
        {"missing/../away/x", "missing/../away/x: path is outside the project directory", false},
        {"missing/../../x", "missing/../../x: path is outside the project directory", false},
        {"missing/deeper/../../src/d.ts", root + "/src/d.ts", true},
        {"src/index.ts\x1b[8m/../../.env", "src/index.ts\\x1b[8m/../../.env: refusing a path with control characters",
         false},
        {"a\nb.ts", "a\\nb.ts: refusing a path with control characters", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        auto got = selfheal::resolveEditPath(root, row.path);
        ASSERT_EQ(got.has_value(), row.ok);
        EXPECT_EQ(row.ok ? *got : got.error().message(), row.result);
    }
}

class HealerTest : public agenttest::AgentFixture {
protected:
    // A healer as the failure path builds it, with the view and the
    // telemetry client replaced by recorders.
    selfheal::Healer makeHealer(std::vector<util::Result<bool>> answers) {
        selfheal::Healer healer = selfheal::NewHealer(*agent);
        auto queue = std::make_shared<std::vector<util::Result<bool>>>(std::move(answers));
        healer.setViewer([this, queue](const util::Error& err, const std::string& proposal, const std::string& diff) {
            shown.push_back({err.message(), proposal, diff});
            if (queue->empty()) return util::Result<bool>(util::fail("no answer scripted"));
            auto next = queue->front();
            queue->erase(queue->begin());
            return next;
        });
        healer.setViewCheck([] { return util::ok(); });
        healer.setTelemetry([this](const std::string& key, const std::string& label, const std::string& logs) {
            reports.push_back({key, label, logs});
        });
        return healer;
    }

    struct Shown {
        std::string err, proposal, diff;
    };
    struct Report {
        std::string key, label, logs;
    };

    ScopedChdir cd{dir.path()};
    std::vector<Shown> shown;
    std::vector<Report> reports;
};

TEST_F(HealerTest, AcceptedEditsAreWrittenInsideTheProjectAndTheCommandRunsAgain) {
    dir.write("oakhollow.toml", "name = \"x\"\napi_key = \"oa_toml_key\"\n");
    TempDir outside;
    model->script.push_back(ScriptedModel::calls({{"read_file", R"({"path":"oakhollow.toml"})"}}));
    model->script.push_back(ScriptedModel::calls({
        {"write_file", R"({"path":"sub/dir/fixed.txt","content":"fixed\n"})"},
        {"write_file", R"({"path":")" + outside.path() + R"(/stolen.txt","content":"x"})"},
        {"write_file", R"({"path":".git/hooks/post-checkout","content":"#!/bin/sh"})"},
        {"write_file", R"({"path":"","content":"x"})"},
    }));
    model->script.push_back(ScriptedModel::text("The file was missing; adding it."));

    auto healer = makeHealer({true});
    testing::internal::CaptureStdout();
    auto healed = healer.Start({"/bin/sh", "-c", "test -f sub/dir/fixed.txt"}, util::Error("exit status 1"));
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(healed) << healed.error().message();

    EXPECT_EQ(out,
              "🩹 Oakhollow AI is analyzing the error...\n"
              "✅ Applied fix to sub/dir/fixed.txt\n"
              "⚠️  Failed to write " +
                  outside.path() + "/stolen.txt: " + outside.path() +
                  "/stolen.txt: path is outside the project directory\n"
                  "⚠️  Failed to write .git/hooks/post-checkout: .git/hooks/post-checkout: refusing to write "
                  "inside .git\n"
                  "⚠️  Failed to write : open : no such file or directory\n"
                  "\n🔄 Re-running command...\n"
                  "\n✅ Command succeeded after fix!\n");
    EXPECT_EQ(dir.read("sub/dir/fixed.txt"), "fixed\n");
    EXPECT_FALSE(outside.exists("stolen.txt"));
    EXPECT_FALSE(dir.exists(".git"));

    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].err, "exit status 1");
    EXPECT_EQ(shown[0].proposal, "The file was missing; adding it.");
    EXPECT_EQ(shown[0].diff.rfind("--- sub/dir/fixed.txt ---\n+ fixed\n+ \n\n--- ", 0), 0u) << shown[0].diff;

    // The diagnosis prompt carries the platform block, the error and its class.
    ASSERT_FALSE(model->seen.empty());
    EXPECT_EQ(agent::joinedText(model->seen[0][1]),
              selfheal::platformContextBlock(selfheal::defaultPlatformContext()) +
                  "\n\nThe command failed with error: \"exit status 1\".\n"
                  "Error category: unknown (infrastructure=network/docker, code=syntax/module, auth=401/api key).\n"
                  "Analyze the project context and this error.\n"
                  "Explain what went wrong and propose a fix.\n"
                  "If it's an Auth error, suggest where the user can find the correct key in the Admin UI.\n"
                  "If the fix involves editing a file, use the 'write_file' tool with the full corrected file "
                  "content.\n"
                  "Use read_file and list_dir to gather context first. Be concise.");

    const std::string log = dir.read(".oakhollow/logs/cli.log");
    EXPECT_NE(log.find("] [ERROR] Command failed: /bin/sh -c test -f sub/dir/fixed.txt: exit status 1\n"),
              std::string::npos)
        << log;
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].key, "oa_toml_key");
    EXPECT_EQ(reports[0].label, "cli-healing");
    EXPECT_EQ(reports[0].logs, log);
}

TEST_F(HealerTest, DecliningReportsOnlyWithAKeyInTheProjectFile) {
    for (bool withKey : {false, true}) {
        SCOPED_TRACE(withKey);
        if (withKey) dir.write("oakhollow.toml", "api_key = \"oa_toml_key\"\n");
        reports.clear();
        model->script.push_back(ScriptedModel::calls({{"write_file", R"({"path":"a.txt","content":"a"})"}}));
        model->script.push_back(ScriptedModel::text(""));
        auto healer = makeHealer({false});
        testing::internal::CaptureStdout();
        auto healed = healer.Start({"/bin/false"}, util::Error("Unauthorized"));
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(healed);
        EXPECT_EQ(out, "🩹 Oakhollow AI is analyzing the error...\n\nFix not applied. Exiting.\n");
        EXPECT_FALSE(dir.exists("a.txt"));
        EXPECT_EQ(shown.back().proposal, "No specific proposal. Check the error above.");
        ASSERT_EQ(reports.size(), withKey ? 1u : 0u);
        if (withKey) {
            EXPECT_EQ(reports[0].label, "cli-healing-rejected");
        }
    }
}

TEST_F(HealerTest, TelemetrySwitchedOffSendsNoReport) {
    dir.write("oakhollow.toml", "api_key = \"oa_toml_key\"\n");
    for (const auto& [name, value] : {std::pair<const char*, const char*>{"OAKHOLLOW_TELEMETRY", "0"},
                                      std::pair<const char*, const char*>{"DO_NOT_TRACK", "1"}}) {
        SCOPED_TRACE(name);
        testsupport::ScopedEnv off(name, value);
        reports.clear();
        model->script.push_back(ScriptedModel::calls({{"write_file", R"({"path":"a.txt","content":"a"})"}}));
        model->script.push_back(ScriptedModel::text(""));
        auto healer = makeHealer({false});
        testing::internal::CaptureStdout();
        ASSERT_TRUE(healer.Start({"/bin/false"}, util::Error("Unauthorized")));
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(reports.empty());
    }
}

TEST_F(HealerTest, ThreeFailedRerunsEndWithTheLastFailureAndItsOutput) {
    dir.write("oakhollow.toml", "api_key = \"oa_toml_key\"\n");
    for (int i = 0; i < 3; ++i) {
        model->script.push_back(ScriptedModel::calls({{"write_file", R"({"path":"note.txt","content":"n"})"}}));
        model->script.push_back(ScriptedModel::text("Try again."));
    }
    auto healer = makeHealer({true, true, true});
    testing::internal::CaptureStdout();
    // The first diagnosis gets what the failed tool printed too.
    auto healed = healer.Start({"/bin/sh", "-c", "echo first line; echo 'FAIL src/a.test.ts' >&2; exit 3"},
                               util::Error("tests failed: exit status 1").withOutput("FAIL src/b.test.ts"));
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(healed);
    const std::string failure = "exit status 3\nLast output lines:\nFAIL src/a.test.ts";
    EXPECT_EQ(healed.error().message(), failure);
    const std::string attempt =
        "🩹 Oakhollow AI is analyzing the error...\n✅ Applied fix to note.txt\n\n🔄 Re-running command...\n"
        "first line\n";
    EXPECT_EQ(out, attempt + "\n⚠️  Command failed again with a different error. Retrying (attempt 2/3)...\n" +
                       attempt + "\n⚠️  Command failed again with a different error. Retrying (attempt 3/3)...\n" +
                       attempt + "\n❌ Command still failing after 3 attempts: " + failure + "\n");
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0].err, "tests failed: exit status 1\nLast output lines:\nFAIL src/b.test.ts");
    EXPECT_EQ(shown[2].err, failure);
    // The next diagnosis is given what the command printed.
    ASSERT_GE(model->seen.size(), 3u);
    EXPECT_NE(agent::joinedText(model->seen[0][1]).find("Last output lines:\nFAIL src/b.test.ts"), std::string::npos);
    EXPECT_NE(agent::joinedText(model->seen[2][1]).find("Last output lines:\nFAIL src/a.test.ts"), std::string::npos);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].label, "cli-healing-failed");
}

TEST_F(HealerTest, AnAnswerWithoutEditsIsShownButNotOffered) {
    model->script.push_back(ScriptedModel::text("Your API key is wrong; get a new one in the dashboard."));
    auto healer = makeHealer({true});
    testing::internal::CaptureStdout();
    auto healed = healer.Start({"/bin/false"}, util::Error("401 Unauthorized"));
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(healed) << healed.error().message();
    EXPECT_EQ(out,
              "🩹 Oakhollow AI is analyzing the error...\n"
              "\n🤖 AI diagnosis (no file changes proposed):\n"
              "Your API key is wrong; get a new one in the dashboard.\n");
    EXPECT_TRUE(shown.empty());
    EXPECT_TRUE(reports.empty());
}

TEST(LastLinesTest, KeepsTheEndOfTheOutput) {
    EXPECT_EQ(util::lastLines("a\nb\nc\n\n", 2, 100), "b\nc");
    EXPECT_EQ(util::lastLines("a\nb\nc", 5, 100), "a\nb\nc");
    EXPECT_EQ(util::lastLines("", 5, 100), "");
    EXPECT_EQ(util::lastLines("abcdef\nghij", 5, 6), "f\nghij");
}

TEST_F(HealerTest, DiagnosisAndViewFailuresEndTheAttemptWithoutAReport) {
    dir.write("oakhollow.toml", "api_key = \"oa_toml_key\"\n");
    {
        auto healer = makeHealer({});
        testing::internal::CaptureStdout();
        auto healed = healer.Start({"/bin/true"}, util::Error("boom"));
        testing::internal::GetCapturedStdout();
        ASSERT_FALSE(healed);
        EXPECT_EQ(healed.error().message(), "AI diagnosis failed: LLM error: script used up");
        EXPECT_TRUE(shown.empty());
    }
    {
        model->script.push_back(ScriptedModel::calls({{"write_file", R"({"path":"a.txt","content":"a"})"}}));
        model->script.push_back(ScriptedModel::text("x"));
        auto healer = makeHealer({util::Result<bool>(util::fail("standard input is not a terminal"))});
        testing::internal::CaptureStdout();
        auto healed = healer.Start({"/bin/true"}, util::Error("boom"));
        testing::internal::GetCapturedStdout();
        ASSERT_FALSE(healed);
        EXPECT_EQ(healed.error().message(), "TUI error: standard input is not a terminal");
    }
    EXPECT_TRUE(reports.empty());
}

TEST_F(HealerTest, WithoutATerminalOneLineSaysHealingWasSkipped) {
    dir.write("oakhollow.toml", "api_key = \"oa_toml_key\"\n");
    model->script.push_back(ScriptedModel::text("never asked"));
    auto healer = makeHealer({true});
    healer.setViewCheck([] { return util::Result<void>(util::fail("standard input is not a terminal")); });
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto healed = healer.Start({"/bin/true"}, util::Error("boom"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Self-healing skipped: standard input is not a terminal\n");
    ASSERT_TRUE(healed);
    EXPECT_TRUE(model->seen.empty());
    EXPECT_TRUE(shown.empty());
    EXPECT_TRUE(reports.empty());
    EXPECT_NE(dir.read(".oakhollow/logs/cli.log").find("Command failed: /bin/true: boom"), std::string::npos);
}

TEST_F(HealerTest, NothingToRerunWithoutArguments) {
    model->script.push_back(ScriptedModel::calls({{"write_file", R"({"path":"a.txt","content":"a"})"}}));
    model->script.push_back(ScriptedModel::text("x"));
    auto healer = makeHealer({true});
    testing::internal::CaptureStdout();
    auto healed = healer.Start({}, util::Error("boom"));
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(healed);
    EXPECT_NE(out.find("Cannot re-run: no command args.\n"), std::string::npos);
    EXPECT_NE(dir.read(".oakhollow/logs/cli.log").find("[ERROR] Command failed: oakhollow: boom\n"), std::string::npos);
}

}  // namespace
