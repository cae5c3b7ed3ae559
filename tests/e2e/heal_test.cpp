// Failure reporting and self-healing as a user meets them: the real binary,
// a local platform (telemetry), a local OpenAI-compatible model, and the
// proposal view on a real pseudo-terminal.
#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "support/e2e.hpp"
#include "support/model_server.hpp"
#include "support/platform_server.hpp"
#include "support/pty_driver.hpp"

namespace {

using testsupport::ModelServer;
using testsupport::PlatformServer;
using testsupport::PtyProcess;
using testsupport::RunOptions;
using testsupport::TempDir;

constexpr const char* kTelemetryPath = "/api/v1/cli/telemetry/errors";

class HealTest : public ::testing::Test {
protected:
    void SetUp() override { platform.respond("POST", kTelemetryPath, {200, "{}"}); }

    std::map<std::string, std::string> env(bool withModel) const {
        std::map<std::string, std::string> e = {
            {"HOME", home.path()}, {"NO_PROXY", "127.0.0.1,localhost"}, {"OAKHOLLOW_API_URL", platform.url()}};
        if (withModel) {
            e["OPENAI_API_KEY"] = "sk-model-key";
            e["OPENAI_BASE_URL"] = model.origin() + "/v1";
        }
        return e;
    }

    RunOptions options(bool withModel, const std::map<std::string, std::string>& extra = {}) const {
        RunOptions o;
        o.dir = project.path();
        o.cleanEnv = true;
        o.env = env(withModel);
        for (const auto& [k, v] : extra) o.env[k] = v;
        return o;
    }

    std::unique_ptr<PtyProcess> startOnTerminal(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{testsupport::oakhollowBinary()};
        argv.insert(argv.end(), args.begin(), args.end());
        PtyProcess::Options o;
        o.dir = project.path();
        o.env = testsupport::cleanChildEnv(env(true));
        return std::make_unique<PtyProcess>(argv, o);
    }

    std::vector<nlohmann::json> telemetry() const {
        std::vector<nlohmann::json> bodies;
        for (const auto& r : platform.requests()) {
            if (r.path == kTelemetryPath) bodies.push_back(nlohmann::json::parse(r.body));
        }
        return bodies;
    }

    TempDir project;
    TempDir home;
    PlatformServer platform;
    ModelServer model{ModelServer::Format::OpenAI};
};

TEST_F(HealTest, WithoutAnyKeyOnlyTheErrorLineIsPrinted) {
    auto run = testsupport::runOakhollow({"store", "schema"}, options(false));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Error: missing argument <intent> (usage: oakhollow store schema [intent])\n");
    EXPECT_FALSE(project.exists(".oakhollow"));
    EXPECT_FALSE(home.exists(".oakhollow"));
    EXPECT_EQ(platform.requestCount(), 0u);
    EXPECT_TRUE(model.requests().empty());
}

TEST_F(HealTest, TelemetryCarriesTheCommandLineWithoutTheSecretThenTheWholeLog) {
    // The key also makes healing available, but without a terminal it ends
    // before the model (the platform's AI proxy) is asked.
    const std::map<std::string, std::string> key = {{"OAKHOLLOW_API_KEY", "oa_env_key"}};
    auto first =
        testsupport::runOakhollow({"secrets", "set", "--env", "staging", "TOKEN", "s3cret-value"}, options(false, key));
    EXPECT_EQ(first.exitCode, 1);
    EXPECT_EQ(first.out.find("s3cret-value"), std::string::npos);
    EXPECT_NE(first.err.find("\nSelf-healing skipped: standard input is not a terminal\n"), std::string::npos)
        << first.err;

    auto sent = telemetry();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].at("projectId"), "cli-error");
    EXPECT_EQ(sent[0].at("os"), "linux");
    const std::string logs = sent[0].at("logs");
    const std::string commandLine =
        "Command failed: " + testsupport::oakhollowBinary() + " secrets set --env staging TOKEN ***\nError: ";
    EXPECT_EQ(logs.rfind(commandLine, 0), 0u) << logs;
    EXPECT_EQ(platform.lastRequest().header("X-API-Key"), "oa_env_key");

    // The healer logged the attempt; the next failure sends the whole log.
    const std::string log = project.read(".oakhollow/logs/cli.log");
    EXPECT_NE(log.find("[ERROR] Command failed: " + testsupport::oakhollowBinary() +
                       " secrets set --env staging TOKEN ***: "),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("s3cret-value"), std::string::npos);

    auto second = testsupport::runOakhollow({"store", "schema"}, options(false, key));
    EXPECT_EQ(second.exitCode, 1);
    sent = telemetry();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].at("logs"), log);
    EXPECT_EQ(platform.requestCount(), 2u) << "nothing but telemetry reached the platform";
}

TEST_F(HealTest, AcceptingWritesTheFixAndRunsTheCommandAgain) {
    model.replyToolCalls({{"c1", "write_file", R"({"path":"wrangler.toml","content":"name = \"healed\"\n"})"},
                          {"c2", "write_file", R"({"path":"../outside.txt","content":"x"})"}});
    model.replyText("wrangler.toml was missing; I added one.");
    model.replyText("Compatible");  // the re-run's own compatibility check

    auto view = startOnTerminal({"migrate"});
    ASSERT_TRUE(view->waitFor("Apply this fix? [y/N]", 60000)) << view->output();
    const std::string shown = view->plainOutput();
    EXPECT_NE(shown.find("🚨 Error Detected\n\nno wrangler configuration (wrangler.json, wrangler.jsonc or "
                         "wrangler.toml) found in " +
                         project.path()),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("🤖 AI Proposal:\nwrangler.toml was missing; I added one.\n"), std::string::npos);
    EXPECT_NE(shown.find("│--- wrangler.toml ---"), std::string::npos) << shown;

    // "Y" is not "y": nothing happens.
    view->send("Y");
    view->drain(700);
    EXPECT_FALSE(project.exists("wrangler.toml"));
    EXPECT_EQ(view->plainOutput().find("Applied fix"), std::string::npos);

    view->send("y");
    EXPECT_EQ(view->wait(120000), 1) << view->output();
    const std::string out = view->plainOutput();
    EXPECT_NE(out.find("✅ Applied fix to wrangler.toml\n"), std::string::npos) << out;
    EXPECT_NE(
        out.find("⚠️  Failed to write ../outside.txt: ../outside.txt: path is outside the project directory\n"),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("🔄 Re-running command...\n🔍 Looking for Cloudflare Worker project...\n"
                       "✅ Detected Wrangler project: healed (wrangler.toml)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("🎉 Migration setup complete!"), std::string::npos);
    EXPECT_NE(out.find("\n✅ Command succeeded after fix!\n"), std::string::npos);
    // The re-run migrated the healed file: it is kept aside as the original.
    EXPECT_EQ(project.read("wrangler.toml.orig"), "name = \"healed\"\n");
    EXPECT_NE(project.read("oakhollow.toml").find("name = \"healed\""), std::string::npos);
    EXPECT_FALSE(project.exists("../outside.txt"));
    EXPECT_EQ(model.requests().size(), 3u);
}

TEST_F(HealTest, DecliningSendsTheRejectionReport) {
    project.write("oakhollow.toml", "name = \"app\"\napi_key = \"oa_toml_key\"\n");
    model.replyToolCalls({{"c1", "write_file", R"({"path":"notes.txt","content":"intent\n"})"}});
    model.replyText("Give the command an intent.");

    auto view = startOnTerminal({"store", "schema"});
    ASSERT_TRUE(view->waitFor("Apply this fix? [y/N]", 60000)) << view->output();
    view->send("n");
    EXPECT_EQ(view->wait(60000), 1);
    EXPECT_NE(view->plainOutput().find("\nFix not applied. Exiting.\n"), std::string::npos) << view->output();

    auto sent = telemetry();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].at("projectId"), "cli-error");
    EXPECT_EQ(sent[1].at("projectId"), "cli-healing-rejected");
    EXPECT_EQ(sent[1].at("logs"), project.read(".oakhollow/logs/cli.log"));
    EXPECT_EQ(platform.lastRequest().header("X-API-Key"), "oa_toml_key");
}

TEST_F(HealTest, TheRerunOffersItsOwnRepairBeforeTheNextAttempt) {
    const std::vector<ModelServer::ScriptedToolCall> edit = {
        {"c1", "write_file", R"({"path":"notes.txt","content":"x\n"})"}};
    model.replyToolCalls(edit);
    model.replyText("First idea.");  // the first attempt
    model.replyToolCalls(edit);
    model.replyText("Child idea.");  // the re-run's own failure path
    model.replyToolCalls(edit);
    model.replyText("Second idea.");  // the second attempt

    auto view = startOnTerminal({"store", "schema"});
    const std::string question = "Apply this fix? [y/N]";
    ASSERT_TRUE(view->waitFor(question, 60000)) << view->output();
    view->send("y");
    // The re-run fails the same way and shows its own proposal.
    ASSERT_TRUE(view->waitFor(question, 60000, 2)) << view->output();
    EXPECT_NE(view->plainOutput().find("🤖 AI Proposal:\nChild idea."), std::string::npos);
    view->send("n");
    ASSERT_TRUE(view->waitFor(question, 60000, 3)) << view->output();
    EXPECT_NE(
        view->plainOutput().find("\n⚠️  Command failed again with a different error. Retrying (attempt 2/3)...\n"
                                 "🩹 Oakhollow AI is analyzing the error...\n"),
        std::string::npos)
        << view->output();
    view->send("n");
    EXPECT_EQ(view->wait(60000), 1);
    const std::string out = view->plainOutput();
    EXPECT_EQ(out.rfind("\nFix not applied. Exiting.\n"),
              out.size() - std::string("\nFix not applied. Exiting.\n").size())
        << out;
    EXPECT_EQ(model.requests().size(), 6u);
}

TEST_F(HealTest, WithoutATerminalTheHealerGivesUpAtOnce) {
    const auto start = std::chrono::steady_clock::now();
    auto run = testsupport::runOakhollow({"store", "schema"}, options(true));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "Error: missing argument <intent> (usage: oakhollow store schema [intent])\n"
              "Self-healing skipped: standard input is not a terminal\n");
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_TRUE(model.requests().empty()) << "no diagnosis that nobody could answer";

    // Output on a terminal but an input that never closes: still no wait.
    PtyProcess::Options o;
    o.dir = project.path();
    o.env = testsupport::cleanChildEnv(env(true));
    o.stdinPipe = true;
    PtyProcess piped({testsupport::oakhollowBinary(), "store", "schema"}, o);
    EXPECT_EQ(piped.wait(30000), 1);
    EXPECT_NE(piped.plainOutput().find("Self-healing skipped: standard input is not a terminal"), std::string::npos)
        << piped.output();
    EXPECT_TRUE(model.requests().empty());
}

}  // namespace
