#pragma once
// An in-process ChatModel that answers from a script and keeps every
// conversation it was sent.

#include <deque>
#include <vector>

#include "agent/chat_model.hpp"

namespace agenttest {

class ScriptedModel : public agent::ChatModel {
public:
    util::Result<agent::ModelReply> GenerateContent(const std::vector<agent::ConversationMessage>& messages,
                                                    const agent::CallOptions& options) override {
        seen.push_back(messages);
        toolsSeen.push_back(options.Tools.size());
        if (script.empty()) {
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
            choice.ToolCalls.push_back({"call_" + std::to_string(++n), "function", agent::FunctionCall{name, args}});
        }
        return agent::ModelReply{{choice}};
    }

    std::deque<util::Result<agent::ModelReply>> script;
    std::optional<util::Result<agent::ModelReply>> repeatLast;
    std::vector<std::vector<agent::ConversationMessage>> seen;
    std::vector<std::size_t> toolsSeen;
};

}  // namespace agenttest
