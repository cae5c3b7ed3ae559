// auth doctor, store and ui sync run as a user would, with a local
// OpenAI-compatible model.
#include <gtest/gtest.h>

#include "support/e2e.hpp"
#include "support/model_project.hpp"
#include "support/model_server.hpp"

namespace {

using testsupport::ModelServer;
using testsupport::RunOptions;
using testsupport::TempDir;

// The message shown when no model credentials are found. Store commands print it after "Error: ",
// while auth doctor and ui sync put "failed to init AI agent: " in front of it.
constexpr const char* kNoBackend =
    "no API key found. Set AZURE_OPENAI_ENDPOINT + AZURE_OPENAI_API_KEY (same as API), or ANTHROPIC_API_KEY, or "
    "OPENAI_API_KEY, or run 'oakhollow login'";

// Builds on ModelProjectTest, which supplies project, model and options; options(false) is used
// where no backend should be found.
class AiProjectCommandsTest : public testsupport::ModelProjectTest {
protected:
    // Returns the content of the second message in the given recorded request; at() throws if it
    // is missing, which fails the test.
    std::string userPrompt(std::size_t request) const {
        return model.requests().at(request).json.at("messages").at(1).at("content");
    }
};

// With no .env there are three layout issues. Once .env is written there are two, so .env accounts
// for one of them.
TEST_F(AiProjectCommandsTest, AuthDoctorReportsMissingFilesAndHidesEnvValues) {
    model.replyText("Everything looks correct.");
    auto run = testsupport::runOakhollow({"auth", "doctor"}, options(true));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out,
              "🩺 Running Auth Doctor...\n"
              "⚠️  3 issues potentially found with file layout.\n"
              "🧠 Analyzing configuration with Oakhollow AI...\n"
              "🤖 Thinking...\n"
              "🤖 Everything looks correct.\n");

    project.write(".env", "AUTH_SECRET=correct-horse-battery\nEMPTY=\n");
    model.replyText("Fine.");
    auto second = testsupport::runOakhollow({"auth", "doctor"}, options(true));
    EXPECT_EQ(second.exitCode, 0) << second.err;
    EXPECT_NE(second.out.find("⚠️  2 issues potentially found with file layout.\n"), std::string::npos);
    // The raw request body must not contain the secret. The prompt gives its length instead
    // ("correct-horse-battery" is 21 characters) and shows an empty value as <empty>.
    const std::string sent = model.requests().at(1).body;
    EXPECT_EQ(sent.find("correct-horse-battery"), std::string::npos);
    EXPECT_NE(userPrompt(1).find("- [OK] .env found. Content preview:\nAUTH_SECRET=<set, 21 chars>\nEMPTY=<empty>\n"),
              std::string::npos)
        << userPrompt(1);
}

// A plain seed runs locally and sends no model request at all.
TEST_F(AiProjectCommandsTest, StoreCommands) {
    auto standard = testsupport::runOakhollow({"store", "seed"}, options(true));
    EXPECT_EQ(standard.exitCode, 0) << standard.err;
    EXPECT_EQ(standard.out, "🌱 Running standard seed...\n");
    EXPECT_TRUE(model.requests().empty());

    // Two queued replies: a write_file tool call, then the closing text.
    model.replyToolCalls(
        {{"c1", "write_file",
          R"({"path":"packages/api/migrations/0001_add_products.sql","content":"CREATE TABLE p (id INTEGER);\n"})"}});
    model.replyText("Migration written.");
    auto schema = testsupport::runOakhollow({"store", "schema", "add", "products"}, options(true));
    EXPECT_EQ(schema.exitCode, 0) << schema.err;
    EXPECT_EQ(schema.out.rfind("🏗️  Generating schema for: 'add'...\n🤖 Thinking...\n", 0), 0u) << schema.out;
    // Only the first word after "schema", "add", is taken as the intent; "products" is not part of
    // it.
    EXPECT_EQ(userPrompt(0).rfind("You are the Oakhollow Store Architect.\nUser Intent: \"add\"\n\n", 0), 0u);
    EXPECT_EQ(project.read("packages/api/migrations/0001_add_products.sql"), "CREATE TABLE p (id INTEGER);\n");

    model.replyText("Seed written.");
    auto smart = testsupport::runOakhollow({"store", "seed", "--smart"}, options(true));
    EXPECT_EQ(smart.exitCode, 0) << smart.err;
    EXPECT_EQ(smart.out, "🧠 Running Smart Seed...\n🤖 Thinking...\n🤖 Seed written.\n");
}

// Every row runs without a backend. A schema with no intent fails on its missing argument before
// it looks for a backend.
TEST_F(AiProjectCommandsTest, EveryCommandNeedsABackend) {
    struct Row {
        std::vector<std::string> args;
        std::string err;
    } rows[] = {
        {{"store", "seed"}, std::string("Error: ") + kNoBackend + "\n"},
        {{"store", "schema", "x"}, std::string("Error: ") + kNoBackend + "\n"},
        {{"store", "schema"}, "Error: missing argument <intent> (usage: oakhollow store schema [intent])\n"},
        {{"auth", "doctor"}, std::string("Error: failed to init AI agent: ") + kNoBackend + "\n"},
        {{"ui", "sync"}, std::string("Error: failed to init AI agent: ") + kNoBackend + "\n"},
    };
    for (const Row& row : rows) {
        // Failures are labelled with the last argument of the row.
        SCOPED_TRACE(row.args.back());
        auto run = testsupport::runOakhollow(row.args, options(false));
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, row.err);
    }
}

// ui sync copies the theme file into the context with no model request; the printed target path is
// absolute.
TEST_F(AiProjectCommandsTest, UiSyncWritesTheThemeContext) {
    project.write("packages/ui/src/globals.css", "body { color: #111; }\n");
    auto run = testsupport::runOakhollow({"ui", "sync"}, options(true));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const std::string target = project.path() + "/.oakhollow/context/ui_theme.md";
    EXPECT_EQ(run.out, "🎨 Syncing UI Theme Context...\n✔ Found packages/ui/src/globals.css\n✨ UI Context synced to " +
                           target + "\nThe AI Agent will now be aware of your custom colors, fonts, and spacing.\n");
    EXPECT_EQ(project.read(".oakhollow/context/ui_theme.md"),
              "Project UI Theme Configuration:\n\n--- packages/ui/src/globals.css ---\nbody { color: #111; }\n\n");
    EXPECT_TRUE(model.requests().empty());
}

}  // namespace
