// The agent's compatibility check of a migrated entry file.
#include "assist/migration/refactor.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "../agent/scripted_model.hpp"
#include "index/store.hpp"
#include "support/e2e.hpp"

namespace {

using agenttest::ScriptedModel;
using testsupport::TempDir;

TEST(MigrationTest, CompatibilityCheckAsksTheAgentAboutTheEntryFile) {
    TempDir dir;
    auto store = codeindex::NewStore(dir.path());
    ASSERT_TRUE(store);
    auto owned = std::make_unique<ScriptedModel>();
    ScriptedModel* model = owned.get();
    // The agent is built by hand: **store unwraps the Result and then the owning pointer, and out
    // receives what the agent prints.
    agent::Agent agent(std::move(owned), **store, false, dir.path());
    std::ostringstream out;
    agent.setOutput(out);
    model->script.push_back(ScriptedModel::text("Compatible"));
    // The progress line goes to standard output, not to the agent's output stream, so stdout is
    // captured around the call.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(assist::migration::NewRefactorAI(agent).CheckCompatibility("src/index.ts"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "🕵️  Checking code compatibility for src/index.ts...\n");
    // The whole prompt is fixed text with the target path quoted after "Target file:"; it is the
    // second message of the only request.
    EXPECT_EQ(agent::joinedText(model->seen.at(0).at(1)),
              "You are the Oakhollow Migration Assistant.\n"
              "We are migrating a Cloudflare Worker project to the Oakhollow standard.\n"
              "Target file: \"src/index.ts\"\n\n"
              "Task:\n"
              "1. proper check the code for environmental variable usage (process.env vs env object).\n"
              "2. Check for 'wrangler' specific bindings that might need updates.\n"
              "3. If the code looks compatible, say \"Compatible\".\n"
              "4. If changes are needed, use the 'write_file' tool to update the code to be compatible with "
              "standard ES Module Worker syntax (export default { fetch(request, env, ctx) ... }).\n\n"
              "Current context is a standard Cloudflare Worker.");
}

}  // namespace
