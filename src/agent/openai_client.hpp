#pragma once
// Chat completions with function tools against OpenAI or any service that
// speaks its wire format, including Azure OpenAI deployments.

#include <string>

#include "agent/chat_model.hpp"

namespace agent {

enum class OpenAIAPIType { OpenAI, Azure };

struct OpenAIOptions {
    std::string token;
    /// OpenAI: the address up to and including the version ("…/v1");
    /// Azure: the resource endpoint.
    std::string baseURL;
    std::string model;
    std::string embeddingModel;  ///< kept for parity; chat never uses it
    OpenAIAPIType apiType = OpenAIAPIType::OpenAI;
    std::string apiVersion;    ///< Azure only
    std::string organization;  ///< OpenAI only, sent when non-empty
};

class OpenAIClient : public ChatModel {
public:
    util::Result<ModelReply> GenerateContent(const std::vector<ConversationMessage>& messages,
                                             const CallOptions& options) override;

    /// The address one chat call is sent to.
    std::string endpoint() const;

private:
    friend util::Result<std::unique_ptr<OpenAIClient>> NewOpenAIClient(OpenAIOptions options);
    explicit OpenAIClient(OpenAIOptions options) : m_options(std::move(options)) {}
    OpenAIOptions m_options;
};

/// Checks the options (a token and an http(s) address are required).
util::Result<std::unique_ptr<OpenAIClient>> NewOpenAIClient(OpenAIOptions options);

/// The request body of one chat call (exposed for tests).
nlohmann::json openAIRequest(const std::string& model, const std::vector<ConversationMessage>& messages,
                             const CallOptions& options);

}  // namespace agent
