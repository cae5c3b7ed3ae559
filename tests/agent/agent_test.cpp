// The conversation loop of the agent, driven by a scripted model.
#include "agent/agent.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "index/store.hpp"
#include "scripted_model.hpp"
#include "support/e2e.hpp"

namespace {

using agenttest::ScriptedModel;
using testsupport::TempDir;

// Each test works through the fixture's scripted model, agent, captured output agentOut and
// temporary project dir. The model records every conversation it is sent in seen, and the tool
// count of each call in toolsSeen.
class AgentLoopTest : public agenttest::AgentFixture {};

// A plain text reply ends Resolve after one model call. That call carries only two messages, the
// system prompt and the user's question, plus the four tool definitions.
TEST_F(AgentLoopTest, ImmediateAnswerCostsOneCall) {
    model->script.push_back(ScriptedModel::text("All good."));
    ASSERT_TRUE(agent->Resolve("how is it?"));
    EXPECT_EQ(agentOut.str(), "🤖 Thinking...\n🤖 All good.\n");
    ASSERT_EQ(model->seen.size(), 1u);
    const auto& first = model->seen[0];
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].Role, "system");
    EXPECT_EQ(agent::joinedText(first[0]),
              "You are the Oakhollow AI Agent. You are a \"Project-Aware\" CLI tool.\n"
              "Your goal is to help the user understand and modify their project.\n"
              "You have access to tools to read files, list directories, search for symbols, and write files.\n"
              "Use these tools to gather information before answering.\n"
              "If you need to explore the code, start by listing files or searching for relevant symbols.\n"
              "Be concise and direct.");
    EXPECT_EQ(first[1].Role, "human");
    EXPECT_EQ(agent::joinedText(first[1]), "how is it?");
    EXPECT_EQ(model->toolsSeen[0], 4u);
}

// Tool calls run in the order the reply lists them, and each is printed with its raw arguments. A
// success is echoed with the page icon and a failure with the cross. The second request then holds
// five messages: system, human, the ai turn, and one tool message per call.
TEST_F(AgentLoopTest, ToolCallsAreExecutedAndFedBack) {
    dir.write("hello.txt", "hi there");
    model->script.push_back(ScriptedModel::calls({{"read_file", R"({"path":"hello.txt"})"}, {"nope", "{}"}}));
    model->script.push_back(ScriptedModel::text("Done."));
    ASSERT_TRUE(agent->Resolve("read it"));
    EXPECT_EQ(agentOut.str(),
              "🤖 Thinking...\n"
              "🛠️  read_file({\"path\":\"hello.txt\"})\n"
              "📄 hi there\n"
              "🛠️  nope({})\n"
              "❌ Error: unknown tool: nope\n"
              "🤖 Thinking...\n"
              "🤖 Done.\n");
    ASSERT_EQ(model->seen.size(), 2u);
    const auto& second = model->seen[1];
    ASSERT_EQ(second.size(), 5u);
    EXPECT_EQ(second[2].Role, "ai");
    ASSERT_EQ(second[2].Parts.size(), 2u) << "one part per tool call, the text is dropped";
    const auto& call = std::get<agent::MessageToolCall>(second[2].Parts[0]);
    EXPECT_EQ(call.ID, "call_1");
    EXPECT_EQ(call.FunctionCall->Name, "read_file");
    // The id the scripted reply gave the first call comes back both as the ai part's ID and as the
    // matching result's ToolCallID, which pairs each result with its call.
    const auto& result = std::get<agent::MessageToolResult>(second[3].Parts.at(0));
    EXPECT_EQ(second[3].Role, "tool");
    EXPECT_EQ(result.ToolCallID, "call_1");
    EXPECT_EQ(result.Name, "read_file");
    EXPECT_EQ(result.Content, "hi there");
    // An unknown tool name still gets a tool message whose content is the error text, so every
    // call the model made is answered.
    EXPECT_EQ(std::get<agent::MessageToolResult>(second[4].Parts.at(0)).Content, "Error: unknown tool: nope");
}

// A tool call with no function part gets no tool message. The ai turn is still sent, so the second
// request has three messages instead of four.
TEST_F(AgentLoopTest, CallsWithoutFunctionGetNoResult) {
    agent::ReplyChoice choice;
    choice.ToolCalls.push_back({"x", "function", std::nullopt});
    model->script.push_back(agent::ModelReply{{choice}});
    model->script.push_back(ScriptedModel::text("ok"));
    ASSERT_TRUE(agent->Resolve("go"));
    ASSERT_EQ(model->seen[1].size(), 3u);
    EXPECT_EQ(model->seen[1][2].Role, "ai");
}

// A failed model call is wrapped as "LLM error: <cause>", and a reply with no choices ends with
// its own error. Neither is retried, and each case consumes exactly the one reply it queued.
TEST_F(AgentLoopTest, EndsWithTheModelsErrors) {
    struct Case {
        util::Result<agent::ModelReply> reply;
        std::string expected;
    };
    const Case cases[] = {
        {util::fail("boom"), "LLM error: boom"},
        {agent::ModelReply{}, "no response from LLM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        model->script.push_back(c.reply);
        auto resolved = agent->Resolve("x");
        ASSERT_FALSE(resolved);
        EXPECT_EQ(resolved.error().message(), c.expected);
    }
}

// When the model always asks for a tool, Resolve gives up after fifteen calls. The last request
// holds system and human plus fourteen ai/tool pairs from the earlier turns: 2 + 14 × 2 = 30
// messages.
TEST_F(AgentLoopTest, FifteenTurnsAtMost) {
    model->repeatLast = ScriptedModel::calls({{"list_dir", "{}"}});
    auto resolved = agent->Resolve("loop forever");
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().message(), "max turns exceeded");
    EXPECT_EQ(model->seen.size(), 15u);
    EXPECT_EQ(model->seen.back().size(), 2u + 14u * 2u);
}

// In healing mode write_file records an edit instead of touching disk and reports the byte count
// as if written: "one" is 3 bytes and "two!" is 4. Both edits to the same path are kept in order.
// Empty or ill-typed arguments add no edit. An empty read_file argument reports the parser's
// end-of-input message, unlike write_file's shorter error.
TEST_F(AgentLoopTest, HealingCollectsWritesWithoutTouchingTheDisk) {
    model->script.push_back(ScriptedModel::calls({
        {"write_file", R"({"path":"src/a.ts","content":"one"})"},
        {"write_file", R"({"path":"src/a.ts","content":"two!"})"},
        {"write_file", ""},
        {"write_file", R"({"path":7})"},
        {"read_file", ""},
    }));
    model->script.push_back(ScriptedModel::text("Fixed the import."));
    auto healed = agent->ResolveForHealing("npm failed");
    ASSERT_TRUE(healed) << healed.error().message();
    EXPECT_EQ(healed->proposal, "Fixed the import.");
    ASSERT_EQ(healed->edits.size(), 2u);
    EXPECT_EQ(healed->edits[0].Path, "src/a.ts");
    EXPECT_EQ(healed->edits[0].Content, "one");
    EXPECT_EQ(healed->edits[1].Content, "two!");
    EXPECT_FALSE(dir.exists("src/a.ts"));
    EXPECT_EQ(agentOut.str(), "") << "healing prints nothing";

    // The results start at index 3 because the second request begins with system, human and the ai
    // turn, then has one tool message per call.
    const auto& sent = model->seen[1];
    auto resultAt = [&](std::size_t i) { return std::get<agent::MessageToolResult>(sent.at(i).Parts.at(0)).Content; };
    EXPECT_EQ(resultAt(3), "Successfully wrote 3 bytes to src/a.ts");
    EXPECT_EQ(resultAt(4), "Successfully wrote 4 bytes to src/a.ts");
    EXPECT_EQ(resultAt(5), "Error: failed to parse arguments");
    EXPECT_EQ(resultAt(6), "Error: failed to parse arguments");
    EXPECT_EQ(resultAt(7), "Error: failed to parse arguments: unexpected end of JSON input");
    EXPECT_EQ(agent::joinedText(model->seen[0][0]),
              "You are the Oakhollow AI Agent helping fix a failed command.\n"
              "Analyze the error and project context. If the fix requires editing files, use the write_file tool.\n"
              "Use read_file and list_dir to gather context first. Be concise.");
}

// When healing stops on max turns, the edits collected so far come back through the out pointer,
// one per turn, fifteen in all. When the model itself fails, the pointer stays empty even though a
// write was collected on the first turn.
TEST_F(AgentLoopTest, HealingHandsBackEditsOnlyWhenTurnsRunOut) {
    model->repeatLast = ScriptedModel::calls({{"write_file", R"({"path":"a.txt","content":"x"})"}});
    std::vector<agent::FileEdit> edits;
    auto healed = agent->ResolveForHealing("fix", &edits);
    ASSERT_FALSE(healed);
    EXPECT_EQ(healed.error().message(), "max turns exceeded");
    EXPECT_EQ(edits.size(), 15u);

    // Clearing repeatLast lets the queue run out, so the second model call returns the queued
    // failure.
    model->repeatLast.reset();
    model->script.push_back(ScriptedModel::calls({{"write_file", R"({"path":"a.txt","content":"x"})"}}));
    model->script.push_back(util::fail("quota"));
    edits.clear();
    healed = agent->ResolveForHealing("fix", &edits);
    ASSERT_FALSE(healed);
    EXPECT_EQ(healed.error().message(), "LLM error: quota");
    EXPECT_TRUE(edits.empty());
}

}  // namespace
