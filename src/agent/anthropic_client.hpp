#pragma once
// Anthropic's Messages API with tools, as a chat model.

#include <string>

#include "agent/chat_model.hpp"

namespace agent {

struct AnthropicOptions {
    std::string token;
    std::string baseURL;  ///< without the version path, e.g. "https://api.anthropic.com"
    std::string model;
    int maxTokens = 0;
};

class AnthropicClient : public ChatModel {
public:
    util::Result<ModelReply> GenerateContent(const std::vector<ConversationMessage>& messages,
                                             const CallOptions& options) override;

private:
    friend util::Result<std::unique_ptr<AnthropicClient>> NewAnthropicClient(AnthropicOptions options);
    explicit AnthropicClient(AnthropicOptions options) : m_options(std::move(options)) {}
    AnthropicOptions m_options;
};

/// Checks the options (a token and an http(s) address are required).
util::Result<std::unique_ptr<AnthropicClient>> NewAnthropicClient(AnthropicOptions options);

/// The request body of one call (exposed for tests). System messages become
/// the top-level "system" text; tool calls become "tool_use" blocks of an
/// assistant turn and the tool results that follow become "tool_result"
/// blocks of one user turn, as the API requires.
nlohmann::json anthropicRequest(const AnthropicOptions& options, const std::vector<ConversationMessage>& messages,
                                const CallOptions& callOptions);

}  // namespace agent
