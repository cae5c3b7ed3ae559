// The store helpers' prompts and the UI theme sync.
#include <gtest/gtest.h>

#include <sstream>

#include "../agent/scripted_model.hpp"
#include "assist/store/store.hpp"
#include "assist/ui/ui_sync.hpp"
#include "index/store.hpp"
#include "support/e2e.hpp"

namespace {

using agenttest::ScriptedModel;
using testsupport::TempDir;

// AgentFixture is used as is: a temp project, its store, and an agent on a ScriptedModel.
class StoreUiTest : public agenttest::AgentFixture {};

TEST_F(StoreUiTest, SchemaPromptCarriesTheIntent) {
    model->script.push_back(ScriptedModel::text("Done."));
    testing::internal::CaptureStdout();
    // Generate announces the intent on stdout and sends one prompt that embeds it in quotes.
    ASSERT_TRUE(assist::store::NewSchemaAI(*agent).Generate("add products"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "🏗️  Generating schema for: 'add products'...\n");
    EXPECT_EQ(agent::joinedText(model->seen.at(0).at(1)),
              "You are the Oakhollow Store Architect.\nUser Intent: \"add products\"\n\n"
              "Current Schema: (Unknown/Empty)\n\nTask:\n"
              "1. Design the SQL schema changes needed for this feature (SQLite compatible).\n"
              "2. implementation should be in a single .sql file content.\n"
              "3. Suggest a filename for the migration (e.g., 0001_add_users.sql).\n"
              "4. Use the 'write_file' tool to save the migration to 'packages/api/migrations/<filename>'.\n\n"
              "Refer to the D1 documentation for data types (TEXT, INTEGER, REAL, BLOB).");
}

TEST_F(StoreUiTest, StandardSeedOnlyPrintsAndSmartSeedAsksTheAgent) {
    testing::internal::CaptureStdout();
    // Without the smart option Seed only prints and never calls the model, so no reply is queued.
    ASSERT_TRUE(assist::store::NewSeederAI(*agent).Seed(false));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "🌱 Running standard seed...\n");
    EXPECT_TRUE(model->seen.empty());

    // The smart path needs a queued reply and sends a fixed prompt.
    model->script.push_back(ScriptedModel::text("Seeded."));
    testing::internal::CaptureStdout();
    ASSERT_TRUE(assist::store::NewSeederAI(*agent).Seed(true));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "🧠 Running Smart Seed...\n");
    EXPECT_EQ(agent::joinedText(model->seen.at(0).at(1)),
              "You are the Oakhollow Smart Seeder.\n"
              "Analyze the project's SQL migrations in 'packages/api/migrations'.\n"
              "Understand the data model (Products, Users, etc.).\n"
              "Generate a SQL script to insert 5-10 realistic demo records for the main tables.\n"
              "Use the 'write_file' tool to save this to 'packages/api/seed_custom.sql'.\n"
              "Then, instruct the user to run 'npx wrangler d1 execute ...' to apply it.");
}

TEST_F(StoreUiTest, UiSyncCollectsTheThemeFilesFound) {
    testing::internal::CaptureStdout();
    // With no theme files Sync warns, succeeds, and creates nothing under .oakhollow/context.
    ASSERT_TRUE(assist::ui::NewUISync(*agent).Sync(dir.path()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "🎨 Syncing UI Theme Context...\n"
              "⚠️  No UI configuration files found. Agent will use default styling.\n");
    EXPECT_FALSE(dir.exists(".oakhollow/context"));

    // globals.css is written first, yet tailwind.config.js is reported and stored first, so the
    // order comes from Sync's own search, not from the files.
    dir.write("packages/ui/src/globals.css", ":root { --brand: #f0f; }\n");
    dir.write("tailwind.config.js", "module.exports = {};\n");
    testing::internal::CaptureStdout();
    ASSERT_TRUE(assist::ui::NewUISync(*agent).Sync(dir.path()));
    const std::string target = dir.path() + "/.oakhollow/context/ui_theme.md";
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "🎨 Syncing UI Theme Context...\n"
              "✔ Found tailwind.config.js\n"
              "✔ Found packages/ui/src/globals.css\n"
              "✨ UI Context synced to " +
                  target +
                  "\n"
                  "The AI Agent will now be aware of your custom colors, fonts, and spacing.\n");
    // The context file starts with a header line and gives each file under a "--- path ---" line,
    // then its content and a blank line.
    EXPECT_EQ(dir.read(".oakhollow/context/ui_theme.md"),
              "Project UI Theme Configuration:\n"
              "\n--- tailwind.config.js ---\nmodule.exports = {};\n\n"
              "\n--- packages/ui/src/globals.css ---\n:root { --brand: #f0f; }\n\n");
    // Sync reads the files itself and never asks the model.
    EXPECT_TRUE(model->seen.empty());
}

}  // namespace
