#pragma once
// The platform's AI proxy as a chat model, for users logged in to the
// platform who have no provider key of their own.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/chat_model.hpp"

namespace agent {

/// POSTs the conversation to <baseURL>/api/v1/cli/ai/complete with the
/// platform key in X-API-Key. No time limit of its own.
class BackendLLM : public ChatModel {
public:
    BackendLLM(std::string base, std::string key) : baseURL(std::move(base)), apiKey(std::move(key)) {}

    util::Result<ModelReply> GenerateContent(const std::vector<ConversationMessage>& messages,
                                             const CallOptions& options) override;

private:
    std::string baseURL;
    std::string apiKey;
};

BackendLLM NewBackendLLM(const std::string& baseURL, const std::string& apiKey);

/// The proxy's role name for a conversation role.
std::string roleToAPI(const std::string& role);

/// The proxy's message objects, one per message (tool messages that do not
/// hold exactly one part are left out).
nlohmann::json convertToAPIMessages(const std::vector<ConversationMessage>& messages);

/// The proxy's tool objects, one per tool that has a function definition.
nlohmann::json convertToolsToAPI(const std::vector<ToolDefinition>& tools);

}  // namespace agent
