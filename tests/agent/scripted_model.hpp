/*
 * Test doubles for the agent tests. ScriptedModel hands out queued results in order and records
 * every request it gets. AgentFixture builds a temp project, opens its store, and gives an Agent
 * ownership of a ScriptedModel. Tests push replies onto model->script before driving the agent,
 * then read model->seen to check the exact messages sent.
 */
#pragma once
// An in-process ChatModel that answers from a script and keeps every
// conversation it was sent.

#include <deque>
#include <memory>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "agent/agent.hpp"
#include "agent/chat_model.hpp"
#include "index/store.hpp"
#include "support/e2e.hpp"

namespace agenttest {

class ScriptedModel : public agent::ChatModel {
public:
    util::Result<agent::ModelReply> GenerateContent(const std::vector<agent::ConversationMessage>& messages,
                                                    const agent::CallOptions& options) override {
        // The request is recorded before the script is consulted, so a failed or exhausted call
        // still appears in seen and toolsSeen.
        seen.push_back(messages);
        toolsSeen.push_back(options.Tools.size());
        if (script.empty()) {
            // Once the queue is empty, repeatLast, if set, answers every further call; without it
            // the call fails.
            if (repeatLast) return *repeatLast;
            return util::fail("script used up");
        }
        auto next = script.front();
        script.pop_front();
        return next;
    }

    static agent::ModelReply text(const std::string& content) { return agent::ModelReply{{{content, {}}}}; }
    static agent::ModelReply calls(std::vector<std::pair<std::string, std::string>> nameAndArgs) {
        agent::ReplyChoice choice;
        choice.Content = "text beside the calls is dropped";
        int n = 0;
        for (auto& [name, args] : nameAndArgs) {
            // Ids are numbered from 1 in argument order, so two calls get call_1 and call_2.
            choice.ToolCalls.push_back({"call_" + std::to_string(++n), "function", agent::FunctionCall{name, args}});
        }
        return agent::ModelReply{{choice}};
    }

    std::deque<util::Result<agent::ModelReply>> script;
    std::optional<util::Result<agent::ModelReply>> repeatLast;
    // There is one entry per GenerateContent call, in call order; seen[i] is the whole
    // conversation of the i-th call.
    std::vector<std::vector<agent::ConversationMessage>> seen;
    std::vector<std::size_t> toolsSeen;
};

/// A project in a temp dir with its store and an agent on a scripted model;
/// what the agent prints goes to agentOut.
class AgentFixture : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = codeindex::NewStore(dir.path());
        ASSERT_TRUE(opened);
        store = std::move(*opened);
        auto owned = std::make_unique<ScriptedModel>();
        // The raw pointer is taken before ownership moves into the Agent, so it is valid only
        // while agent lives.
        model = owned.get();
        agent = std::make_unique<agent::Agent>(std::move(owned), *store, false, dir.path());
        agent->setOutput(agentOut);
    }

    // Members are destroyed in reverse order, so the temp dir outlives the store and agent, and
    // the store outlives the agent that was given *store.
    testsupport::TempDir dir;
    std::unique_ptr<codeindex::Store> store;
    ScriptedModel* model = nullptr;
    std::unique_ptr<agent::Agent> agent;
    std::ostringstream agentOut;
};

}  // namespace agenttest
